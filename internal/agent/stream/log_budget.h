#pragma once
// The memory that log reads (downloads and live streams) may hold on the agent
// at once: lines read from the engine and not yet handed to the session. Each
// stream holds at most a few MiB of it and all of them together at most the
// cap; a read past either waits its turn (the engine's socket then waits too),
// so many parallel reads of a large log cost the cap, not one copy per read.

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "internal/shared/context/context.h"

namespace vl::agent::stream {

class LogBudget {
 public:
  static constexpr size_t kDefaultTotal = 16u << 20;
  static constexpr size_t kDefaultPerStream = 2u << 20;
  // Freed log memory goes back to the system once this much has been released
  // and no log read holds any.
  static constexpr size_t kTrimAfterBytes = 4u << 20;

  explicit LogBudget(size_t total = kDefaultTotal, size_t perStream = kDefaultPerStream)
      : total_(total), perStream_(perStream) {}

  // Takes `n` bytes for a stream that holds `held` now (and updates it);
  // waits for room. A stream holding nothing always gets its first line,
  // however long, once the others leave room for it. False when `ctx` ended.
  bool Acquire(const Context& ctx, size_t& held, size_t n);
  // Gives back `n` of a stream's `held` bytes.
  void Release(size_t& held, size_t n);

  size_t Used() const {
    std::lock_guard g(mu_);
    return used_;
  }

 private:
  const size_t total_, perStream_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t used_ = 0;
  size_t released_ = 0;  // since the last trim
};

}  // namespace vl::agent::stream
