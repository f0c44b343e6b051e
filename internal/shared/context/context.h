#pragma once
// Cancellation and deadlines that flow from a request or the process down to
// every wait on a peer. A Context is a cheap, copyable handle; cancelling a
// parent cancels all its children.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/shared/errors/error.h"

namespace vl {

inline const Error ErrCanceled = Error::Fixed("context canceled");
inline const Error ErrDeadlineExceeded = Error::Fixed("context deadline exceeded");

using Clock = std::chrono::steady_clock;

namespace detail {
struct ContextState;
}

// Unregisters a cancel callback when destroyed (or on Release()).
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::weak_ptr<detail::ContextState> st, uint64_t id) : st_(std::move(st)), id_(id) {}
  CancelRegistration(CancelRegistration&& o) noexcept { *this = std::move(o); }
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { Release(); }
  // Unregisters; after it returns the callback is not running and will not run.
  void Release();

 private:
  std::weak_ptr<detail::ContextState> st_;
  uint64_t id_ = 0;
};

class Context;
using CancelFunc = std::function<void()>;

class Context {
 public:
  // Background().
  Context();

  // The root: never cancelled, no deadline.
  static Context Background();

  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; an empty optional before.
  std::optional<Error> Err() const;
  // The context's error, or ErrCanceled when it is not done (for callers that
  // already know it is).
  Error ErrOrCanceled() const;
  std::optional<Clock::time_point> Deadline() const;
  // Time left until the deadline (nullopt when there is none; zero when passed).
  std::optional<Clock::duration> Remaining() const;

  // Blocks until the context is done or `timeout` passes; true when done.
  bool Wait(Clock::duration timeout) const;
  // Blocks until the context is done.
  void Wait() const;

  // Runs `fn` once when the context ends (at once, on this thread, when it already
  // has). The callback runs without any context lock held and must not block long.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

  // Waits on `cv` (with `lock` held on entry and exit) until `pred()` holds or the
  // context ends. Returns true when pred() holds. Callers notify `cv` under the
  // same mutex as usual.
  template <class Pred>
  bool WaitCondition(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Pred pred) const {
    if (pred()) return true;
    if (Done()) return false;
    std::mutex* m = lock.mutex();
    bool result = false;
    {
      // Registering may run the callback at once, and it takes the mutex.
      lock.unlock();
      auto reg = OnCancel([m, &cv] {
        std::lock_guard<std::mutex> g(*m);
        cv.notify_all();
      });
      lock.lock();
      auto dl = Deadline();
      while (!(result = pred()) && !Done()) {
        if (dl) {
          cv.wait_until(lock, *dl);
        } else {
          cv.wait(lock);
        }
      }
      // Release waits for a running callback, which needs the mutex.
      lock.unlock();
    }
    lock.lock();
    return result;
  }

  // Like WaitCondition, but also ends after `timeout`. True when pred() holds.
  template <class Pred>
  bool WaitConditionFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                        Clock::duration timeout, Pred pred) const {
    auto [c, cancel] = WithTimeout(*this, timeout);
    bool ok = c.WaitCondition(lock, cv, pred);
    lock.unlock();
    cancel();
    lock.lock();
    return ok;
  }

 private:
  friend std::pair<Context, CancelFunc> SignalContext(const Context&, std::initializer_list<int>);
  explicit Context(std::shared_ptr<detail::ContextState> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::ContextState> st_;
};

// A context cancelled when the process receives one of `signals` (SIGINT and
// SIGTERM by default). The handler stays installed for the life of the process.
std::pair<Context, CancelFunc> SignalContext(const Context& parent, std::initializer_list<int> signals = {});

}  // namespace vl
