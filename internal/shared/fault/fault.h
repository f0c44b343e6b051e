#pragma once
// Named fault points: tests kill the real process at a chosen step of its work
// and then check what it (and the rest of the system) makes of it on restart.
//
// VL_FAULT_POINT holds one or more names separated by commas. When the running
// code reaches a point whose name is listed, the process ends there with SIGKILL
// (no clean-up, as a crash or a power cut would leave it). "name:stop" stops the
// process with SIGSTOP instead, so a test can look at the half-done state before
// it kills the process itself. The variable is read once; a process started
// without it pays one relaxed atomic load per point.

#include <string_view>

namespace vl::fault {

void Point(std::string_view name);

// The names armed in this process (for a log line at start-up); empty when none.
std::string_view Armed();

}  // namespace vl::fault
