#pragma once
// Why gRPC closed an agent's connection, where its API does not say: a call
// whose transport went away only learns that it was cancelled. The transport
// does log a keepalive timeout, with the peer's address; those lines are read
// here and kept for a short while, so the session that ends next can name its
// cause.

#include <optional>
#include <string>
#include <string_view>

namespace vl::grpcserver {

// Starts reading gRPC's log (once per process; later calls do nothing). gRPC's
// own lines still reach its default log as GRPC_VERBOSITY asks.
void WatchTransportCloses();

// The cause of a close of the connection from `peer` (gRPC's "ipv4:addr:port"
// form) seen within the last minute, such as "keepalive watchdog timeout".
std::optional<std::string> TransportCloseCause(std::string_view peer);

// Records a cause as the log reader does: for tests of the lookup.
void NoteTransportClose(std::string_view peer, std::string_view cause);

}  // namespace vl::grpcserver
