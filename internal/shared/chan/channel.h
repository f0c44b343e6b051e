#pragma once
// A bounded multi-producer, multi-consumer queue. Producers that must never block
// use TryPush and learn at once that the queue is full; consumers block in Pop
// under a Context. Close wakes everyone: pushes then fail, pops drain what is left.

#include <condition_variable>
#include <cstddef>
#include <deque>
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
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) return PushResult::kClosed;
    if (items_.size() >= capacity_) return PushResult::kFull;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return PushResult::kOk;
  }

  // Blocks while the queue is full. Fails with ErrChannelClosed or the context's error.
  Status Push(const Context& ctx, T value) {
    std::unique_lock<std::mutex> lock(mu_);
    bool ready = ctx.WaitCondition(lock, not_full_, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return Fail(ErrChannelClosed);
    if (!ready) return Fail(ctx.ErrOrCanceled());
    items_.push_back(std::move(value));
    not_empty_.notify_one();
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
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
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

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace vl
