#pragma once
// A bounded multi-producer, multi-consumer queue. Producers that must never block
// use TryPush and learn at once that the queue is full; consumers block in Pop
// under a Context. Close wakes everyone: pushes then fail, pops drain what is left.
// A consumer that holds no thread while it waits sets a waker instead of popping
// under a Context, and takes what is there with TryPop when woken.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"

namespace vl {

inline const Error ErrChannelClosed = Error::Fixed("channel closed");

enum class PushResult { kOk, kFull, kClosed };

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  PushResult TryPush(T value) {
    Waker w;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (closed_) return PushResult::kClosed;
      if (items_.size() >= capacity_) return PushResult::kFull;
      items_.push_back(std::move(value));
      not_empty_.notify_one();
      w = waker_;
    }
    if (w) (*w)();
    return PushResult::kOk;
  }

  // Runs `fn` after every push and at the close, on that thread without the
  // queue's lock held; it must not block. With values already waiting it runs
  // once at once. nullptr removes it (a call already under way may still run).
  void SetWaker(std::function<void()> fn) {
    Waker w;
    {
      std::lock_guard<std::mutex> g(mu_);
      waker_ = fn ? std::make_shared<const std::function<void()>>(std::move(fn)) : nullptr;
      if (waker_ && (!items_.empty() || closed_)) w = waker_;
    }
    if (w) (*w)();
  }

  // Blocks while the queue is full. Fails with ErrChannelClosed or the context's error.
  Status Push(const Context& ctx, T value) {
    std::unique_lock<std::mutex> lock(mu_);
    bool ready = ctx.WaitCondition(lock, not_full_, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return Fail(ErrChannelClosed);
    if (!ready) return Fail(ctx.ErrOrCanceled());
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    Waker w = waker_;
    lock.unlock();
    if (w) (*w)();
    return Ok();
  }

  // Blocks until an item is there. Fails with ErrChannelClosed once closed and
  // drained, or with the context's error.
  Result<T> Pop(const Context& ctx) {
    std::unique_lock<std::mutex> lock(mu_);
    bool ready = ctx.WaitCondition(lock, not_empty_, [&] { return closed_ || !items_.empty(); });
    if (!items_.empty()) return take();
    if (closed_) return Fail(ErrChannelClosed);
    (void)ready;
    return Fail(ctx.ErrOrCanceled());
  }

  std::optional<T> TryPop() {
    std::lock_guard<std::mutex> g(mu_);
    if (items_.empty()) return std::nullopt;
    return take();
  }

  void Close() {
    Waker w;
    {
      std::lock_guard<std::mutex> g(mu_);
      closed_ = true;
      not_empty_.notify_all();
      not_full_.notify_all();
      w = waker_;
    }
    if (w) (*w)();
  }

  bool Closed() const {
    std::lock_guard<std::mutex> g(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard<std::mutex> g(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  T take() {
    T v = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return v;
  }

  using Waker = std::shared_ptr<const std::function<void()>>;
  const size_t capacity_;
  Waker waker_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace vl
