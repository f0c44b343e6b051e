#pragma once
// gRPC's own tasks and timers on a fixed number of threads.

#include <cstddef>

namespace vl::grpcserver {

// The engine gRPC makes for its tasks and timers runs them on `threads`
// threads (0: half the cores, 4 to 8) and one timer thread, whatever the burst: the built-in one
// grew by a thread whenever a burst of expired timers (the agent connections' idle checks,
// thousands a second at fleet scale) found fewer idle threads than timers, and never shrank under
// that load. Call before the first gRPC object is made (Server::Start also calls it); later calls
// do nothing.
void BoundEventEngineThreads(size_t threads = 0);

}  // namespace vl::grpcserver
