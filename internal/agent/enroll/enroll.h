#pragma once
// Enrollment: one unary call that trades a one-time token for the agent's
// identity. Also the text form of gRPC failures used across the agent.

#include <string>

#include <grpcpp/support/status.h>

#include "agent/v1/agent.grpc.pb.h"
#include "internal/agent/state/state.h"
#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"

namespace vl::agent::enroll {

// "rpc error: code = Unauthenticated desc = enrollment token invalid or expired".
vl::Error RPCError(const grpc::Status& st);
// The canonical name of a status code ("Unavailable", "DeadlineExceeded", ...).
const char* CodeName(grpc::StatusCode c);

// Calls Enroll under `ctx` (no deadline of its own); errors are returned as they are.
Result<state::Identity> Enroll(const Context& ctx, ::agent::v1::AgentSession::StubInterface& client,
                               const std::string& token, const std::string& hostname,
                               const std::string& os, const std::string& arch,
                               const std::string& agentVersion);

}  // namespace vl::agent::enroll
