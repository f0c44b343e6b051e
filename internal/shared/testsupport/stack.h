#pragma once
// Test support: running code on a thread with a stack of a chosen size, to
// show that deep input fails with an error instead of exhausting the stack of
// the threads that meet it.

#include <cstddef>
#include <functional>

namespace vl::testsupport {

// The agent's threads (its main sets this as the default for every thread).
inline constexpr size_t kAgentStackBytes = 256 * 1024;

// The stack every std::thread of this process gets, as the REST server's
// handler threads do.
size_t DefaultThreadStackBytes();

// Runs `fn` on a new thread with exactly `bytes` of stack and waits for it.
// A stack overflow kills the test binary, which is the failure it shows.
void RunWithStack(size_t bytes, const std::function<void()>& fn);

}  // namespace vl::testsupport
