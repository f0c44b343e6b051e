#include "internal/quorlane/app/allocator.h"

#include <malloc.h>

namespace vl::app {

void TuneAllocator() {
  // Large blocks from the heap rather than from mmap (the largest threshold
  // glibc takes), freed memory kept up to 1 GiB, and the heap grown in steps
  // of 256 MiB of address space (pages count only once touched).
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_TOP_PAD, 256 << 20);
}

}  // namespace vl::app
