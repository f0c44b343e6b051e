#include "internal/agent/stream/log_budget.h"

#include <malloc.h>

#include <algorithm>

namespace vl::agent::stream {

bool LogBudget::Acquire(const Context& ctx, size_t& held, size_t n) {
  std::unique_lock lk(mu_);
  // The held count is written under the lock only, so the predicate can read it.
  auto room = [&] {
    if (held == 0) return used_ == 0 || used_ + n <= total_;
    return held + n <= perStream_ && used_ + n <= total_;
  };
  if (!ctx.WaitCondition(lk, cv_, room)) return false;
  used_ += n;
  held += n;
  return true;
}

void LogBudget::Release(size_t& held, size_t n) {
  bool trim = false;
  {
    std::lock_guard g(mu_);
    n = std::min(n, held);
    held -= n;
    used_ -= std::min(n, used_);
    released_ += n;
    if (used_ == 0 && released_ >= kTrimAfterBytes) {
      released_ = 0;
      trim = true;
    }
  }
  cv_.notify_all();
  // Lines of a large log are freed into the allocator's arenas, which would
  // keep the pages: the agent's host is small.
  if (trim) ::malloc_trim(0);
}

}  // namespace vl::agent::stream
