#pragma once
// The agent's answers to the server's commands: each kind of reply goes to
// the waiter, and each kind of streamed chunk to the relay, that awaits it
// by request id.

#include <memory>
#include <string>

#include "internal/quorlane/grpcserver/server.h"

namespace agent::v1 {
class AgentMessage;
}

namespace vl::grpcserver {

// Hands the reply or chunk `msg` carries to its waiter or relay, after its
// log line where it has one (chunks and volume file results have none).
// False, doing nothing, when `msg` carries no reply.
bool RouteReply(const Links& links, const log::Logger& log, const std::string& server_id,
                const std::shared_ptr<agent::v1::AgentMessage>& msg);

}  // namespace vl::grpcserver
