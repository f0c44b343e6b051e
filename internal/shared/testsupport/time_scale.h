#pragma once
// Time limits of tests on a machine that may be busy. Tests and their
// fixtures (any thread) call these where they give asynchronous work a limit:
// a limit is what the work takes on a quiet machine with room to spare, and
// VL_TEST_TIME_SCALE (a positive number, default 1; scripts/test sets it from
// the machine's load) stretches every such limit at once. Values below 1 read
// as 1: a limit is never shortened. A test waits for the event it needs with
// WaitFor; a limit is only how long it gives up after, never how long it waits.

#include <chrono>
#include <functional>

namespace vl::testsupport {

// VL_TEST_TIME_SCALE as read at the first call.
double TimeScale();

// `limit` stretched by TimeScale().
std::chrono::milliseconds Scaled(std::chrono::milliseconds limit);

// Polls `done` (every few milliseconds, backing off to 20 ms) until it holds
// or Scaled(limit) has passed; whether it held.
bool WaitFor(std::chrono::milliseconds limit, const std::function<bool()>& done);

}  // namespace vl::testsupport
