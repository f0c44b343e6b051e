#include "internal/quorlane/app/allocator.h"

#include <malloc.h>

#include <algorithm>

namespace vl::app {

void TuneAllocator() {
  // Request threads build answers of a few hundred kilobytes and the alert
  // evaluator reads hundreds of thousands of samples a pass: with glibc's
  // dynamic thresholds those pages went back to the kernel and were faulted
  // in again every time. Large blocks come from the heap (the largest mmap
  // threshold glibc takes), freed memory is kept up to 256 MiB, the heap
  // grows in 64 MiB steps of address space (pages count once touched), and
  // at most 8 arenas keep per-thread heaps from multiplying that. Measured
  // against jemalloc and mimalloc on the list route (bench/README.md).
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_TOP_PAD, 64 << 20);
  mallopt(M_ARENA_MAX, 8);
}

bool ReturnFreedMemoryOnce(size_t keep) {
  // Pages already handed back still count as free here, so this trims again
  // while much is free.
  if (mallinfo2().fordblks <= keep) return false;
  malloc_trim(keep);
  return true;
}

bool FreedMemoryReturner::ShouldTrim(size_t in_use, size_t free_bytes) {
  peak_in_use_ = std::max(peak_in_use_, in_use);
  // Churn moves in use by tens of megabytes either way; only a fall beyond
  // that is memory that will not be asked for again soon.
  const size_t fall = peak_in_use_ - in_use;
  if (free_bytes <= keep_ || fall <= keep_ || fall <= peak_in_use_ / 8) return false;
  peak_in_use_ = in_use;
  return true;
}

bool FreedMemoryReturner::Pass() {
  // mallinfo2 walks the free lists too, but an arena at a time and in tens of
  // milliseconds, against the trim's seconds.
  struct mallinfo2 mi = mallinfo2();
  if (!ShouldTrim(mi.uordblks + mi.hblkhd, mi.fordblks)) return false;
  malloc_trim(keep_);
  return true;
}

void ReturnFreedMemory(const Context& ctx, std::chrono::seconds period, size_t keep) {
  FreedMemoryReturner returner(keep);
  while (!ctx.Wait(period)) returner.Pass();
}

}  // namespace vl::app
