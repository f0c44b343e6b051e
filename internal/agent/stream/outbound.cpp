#include <utility>

#include "internal/agent/stream/runner.h"

namespace vl::agent::stream {

using ::agent::v1::AgentMessage;

bool Outbound::Put(const Context& ctx, AgentMessage m) {
  // Registered before the lock is taken: the callback takes it, and may run at once.
  auto reg = ctx.OnCancel([this] {
    std::lock_guard<std::mutex> g(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return q_.size() < cap_ || ctx.Done(); });
  if (ctx.Done()) return false;
  q_.push_back(std::move(m));
  cv_.notify_all();
  return true;
}

void Outbound::Refresh() {
  std::lock_guard<std::mutex> g(mu_);
  refresh_ = true;
  ++asked_;
  cv_.notify_all();
}

uint64_t Outbound::PutAfterRefresh(const Context& ctx, std::optional<AgentMessage> m) {
  std::lock_guard<std::mutex> g(mu_);
  refresh_ = true;
  ++asked_;
  if (m && !ctx.Done()) held_.emplace_back(asked_, std::move(*m));
  cv_.notify_all();
  return asked_;
}

void Outbound::WaitReleased(const Context& ctx, uint64_t n) {
  auto reg = ctx.OnCancel([this] {
    std::lock_guard<std::mutex> g(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return releasedUpTo_ >= n || ctx.Done(); });
}

void Outbound::PutHeartbeat(AgentMessage m) {
  std::lock_guard<std::mutex> g(mu_);
  built_ = std::move(m);
  cv_.notify_all();
}

void Outbound::ReleaseHeld(uint64_t n) {
  std::lock_guard<std::mutex> g(mu_);
  releasedUpTo_ = std::max(releasedUpTo_, n);
  while (!held_.empty() && held_.front().first <= n) {
    released_.push_back(std::move(held_.front().second));
    held_.pop_front();
  }
  cv_.notify_all();
}

void Outbound::ReceiverFailed(Error e) {
  std::lock_guard<std::mutex> g(mu_);
  if (!recvErr_) recvErr_ = std::move(e);
  cv_.notify_all();
}

Outbound::Event Outbound::Next(const Context& root, Clock::time_point tick) {
  auto reg = root.OnCancel([this] {
    std::lock_guard<std::mutex> g(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    if (recvErr_) return {Kind::kReceiverError, {}, *recvErr_};
    if (root.Done()) return {Kind::kDone, {}, root.ErrOrCanceled()};
    // A built heartbeat goes first, then the reports that waited for it.
    if (built_) {
      Event e{Kind::kHeartbeat, std::move(*built_), {}};
      built_.reset();
      return e;
    }
    if (!released_.empty()) {
      Event e{Kind::kMessage, std::move(released_.front()), {}};
      released_.pop_front();
      return e;
    }
    // A heartbeat that takes longer than the interval to build leaves the timer
    // always due; the replies must not starve behind it.
    // Each heartbeat lets the replies queued behind it go first.
    const bool due = Clock::now() >= tick;
    if (due && (drainLeft_ == 0 || q_.empty())) {
      drainLeft_ = q_.size();
      return {Kind::kTimer, {}, {}};
    }
    if (refresh_ && !due) {
      refresh_ = false;
      return {Kind::kRefresh, {}, {}, asked_};
    }
    if (!q_.empty()) {
      if (drainLeft_ > 0) --drainLeft_;
      Event e{Kind::kMessage, std::move(q_.front()), {}};
      q_.pop_front();
      cv_.notify_all();  // a handler may wait for room
      return e;
    }
    if (refresh_) {
      refresh_ = false;
      return {Kind::kRefresh, {}, {}, asked_};
    }
    cv_.wait_until(lk, tick);
  }
}

}  // namespace vl::agent::stream
