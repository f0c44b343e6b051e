#pragma once
// The server's allocator settings, made once at start-up before any thread,
// and the loop that hands freed memory back to the kernel.

#include <chrono>
#include <cstddef>

#include "internal/shared/context/context.h"

namespace vl::app {

// Keeps freed memory in the process for the next large read instead of
// handing it back to the kernel and faulting it in again: the alert
// evaluator materialises the fleet's whole 3-hour sample window (about
// 400 MB for 1,000 containers) every minute, and without this a pass spends
// most of its time in page faults and heap growth.
void TuneAllocator();

// Free heap memory kept for the hot paths when the rest is handed back.
inline constexpr size_t kKeptFreeBytes = size_t{64} << 20;

// What the settings above keep would stay with the process for good: after
// thousands of agent sessions ended, or a large pass finished, the RSS would
// stay at its peak. A trim is not free, though: it holds each arena's lock
// while it walks every free chunk, up to two seconds with 15,000 sessions'
// heaps, and every allocation waits meanwhile. So it runs only once memory
// in use has fallen from its highest since the last trim by more than `keep`
// and more than an eighth (sessions ended, a pass let go of its reads), not
// while in use stays level.
class FreedMemoryReturner {
 public:
  explicit FreedMemoryReturner(size_t keep = kKeptFreeBytes) : keep_(keep) {}
  // Whether figures read now call for a trim; a yes starts the count again.
  bool ShouldTrim(size_t in_use, size_t free_bytes);
  // Reads glibc's figures and trims when they call for it; true when it trimmed.
  bool Pass();

 private:
  size_t keep_;
  size_t peak_in_use_ = 0;
};

// Every `period` until `ctx` ends, one FreedMemoryReturner pass.
void ReturnFreedMemory(const Context& ctx, std::chrono::seconds period = std::chrono::seconds(30),
                       size_t keep = kKeptFreeBytes);
// Hands the free pages of every heap back now, leaving `keep`, whatever the
// figures; true when there was more than `keep` free.
bool ReturnFreedMemoryOnce(size_t keep = kKeptFreeBytes);

}  // namespace vl::app
