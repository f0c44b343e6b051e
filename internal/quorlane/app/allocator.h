#pragma once
// The server's allocator settings, made once at start-up before any thread.

namespace vl::app {

// Keeps freed memory in the process for the next large read instead of
// handing it back to the kernel and faulting it in again: the alert
// evaluator materialises the fleet's whole 3-hour sample window (about
// 400 MB for 1,000 containers) every minute, and without this a pass spends
// most of its time in page faults and heap growth.
void TuneAllocator();

}  // namespace vl::app
