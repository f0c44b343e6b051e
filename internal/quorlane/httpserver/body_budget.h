#pragma once
// The REST listener's bound on request bodies held in memory at once.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace vl::httpserver {

// Bytes of bodies held in memory at once.
class BodyBudget {
 public:
  // Large bodies are freed into the allocator's per-thread arenas, which keep
  // them: after this many bytes (or a megabyte once no body is held) the pages
  // go back, so a burst of uploads leaves no lasting footprint.
  static constexpr size_t kTrimEveryBytes = 32 << 20;
  static constexpr size_t kTrimIdleBytes = 1 << 20;

  explicit BodyBudget(size_t cap) : cap_(std::max<size_t>(cap, 1)) {}
  // A share larger than the whole budget takes all of it.
  size_t Clamp(size_t n) const { return std::min(n, cap_); }
  bool TryAcquire(size_t n) {
    std::lock_guard<std::mutex> g(mu_);
    if (used_ + n > cap_) return false;
    used_ += n;
    return true;
  }
  bool Acquire(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> g(mu_);
    if (!cv_.wait_for(g, timeout, [&] { return used_ + n <= cap_; })) return false;
    used_ += n;
    return true;
  }
  // True when enough body memory has gone back since the last time that the
  // caller should hand the freed pages back to the system.
  bool Release(size_t n) {
    if (n == 0) return false;
    bool trim = false;
    {
      std::lock_guard<std::mutex> g(mu_);
      used_ -= std::min(n, used_);
      released_ += n;
      if (released_ >= kTrimEveryBytes || (used_ == 0 && released_ >= kTrimIdleBytes)) {
        released_ = 0;
        trim = true;
      }
    }
    cv_.notify_all();
    return trim;
  }

 private:
  const size_t cap_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t used_ = 0;
  size_t released_ = 0;  // since the last trim
};

}  // namespace vl::httpserver
