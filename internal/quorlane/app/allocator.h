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
// stay at its peak. Every `period` until `ctx` ends, when more than `keep`
// bytes lie free in the heaps, their free pages go back to the kernel
// (malloc_trim); `keep` is left for the hot paths.
void ReturnFreedMemory(const Context& ctx, std::chrono::seconds period = std::chrono::seconds(30),
                       size_t keep = kKeptFreeBytes);
// One pass of that loop; true when it trimmed.
bool ReturnFreedMemoryOnce(size_t keep = kKeptFreeBytes);

}  // namespace vl::app
