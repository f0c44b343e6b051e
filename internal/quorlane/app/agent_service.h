#pragma once
// The agent gRPC service of the agent link, behind the start-up's AgentService hook.

#include "internal/quorlane/app/run.h"

namespace vl::app {

// Builds and starts the gRPC agent service on the configured address with the
// shared link objects; a bind or key-pair failure is the factory's error.
AgentServiceFactory GrpcAgentService();

}  // namespace vl::app
