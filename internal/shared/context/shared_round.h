#pragma once
// Callers that each need a fresh answer share one: a caller gets the result of
// a round that began after it called, so it never sees a stale answer, and a
// burst of callers costs one round (a round trip to a database, say) instead
// of one each.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

#include "internal/shared/context/context.h"

namespace vl {

// T is a Status or Result; the caller's mutex guards the state.
template <class T>
class SharedRound {
 public:
  explicit SharedRound(T initial) : last_(std::move(initial)) {}

  bool Running() const { return running_; }

  // With `l` locked (and locked again on return): the answer of the first
  // round that begins from now on, running `fn` unlocked when no round runs.
  // A round ended by its own caller's context answers nobody else: a waiter
  // takes a round begun since, or begins one. `fn` must not throw.
  template <class Fn>
  T Run(const Context& ctx, std::unique_lock<std::mutex>& l, Fn&& fn) {
    uint64_t need = started_ + 1;
    for (;;) {
      if (finished_ >= need && !abandoned_) return last_;
      if (finished_ >= need) need = running_ ? started_ : started_ + 1;
      if (!running_) break;
      if (!ctx.WaitCondition(l, cv_, [&] { return !running_ || finished_ >= need; }))
        return Fail(ctx.ErrOrCanceled());
    }
    running_ = true;
    const uint64_t mine = ++started_;
    l.unlock();
    T r = std::forward<Fn>(fn)();
    l.lock();
    running_ = false;
    finished_ = mine;
    abandoned_ = !r && ctx.Err().has_value();
    last_ = r;
    cv_.notify_all();
    return r;
  }

 private:
  std::condition_variable cv_;
  uint64_t started_ = 0;   // rounds begun so far
  uint64_t finished_ = 0;  // the number of the last round that ended
  bool running_ = false;
  bool abandoned_ = false;  // the last one ended by its own caller's context
  T last_;
};

}  // namespace vl
