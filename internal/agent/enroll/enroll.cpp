/*
 * Sends the agent's token and host details in one blocking gRPC call and returns the identity from
 * the reply. Cancelling the caller's context cancels the call, and a gRPC failure is turned into
 * an error text built from the code name and the server's message.
 */
#include "internal/agent/enroll/enroll.h"

#include <grpcpp/client_context.h>

namespace vl::agent::enroll {

// Returns string literals, so the pointer stays valid for the whole run. A value outside the
// listed codes falls to the default and reads "Unknown", the same as UNKNOWN itself.
const char* CodeName(grpc::StatusCode c) {
  switch (c) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Unknown";
  }
}

vl::Error RPCError(const grpc::Status& st) {
  return vl::Errorf("rpc error: code = {} desc = {}", CodeName(st.error_code()),
                    st.error_message());
}

Result<state::Identity> Enroll(const Context& ctx, ::agent::v1::AgentSession::StubInterface& client,
                               const std::string& token, const std::string& hostname,
                               const std::string& os, const std::string& arch,
                               const std::string& agentVersion) {
  ::agent::v1::EnrollRequest req;
  req.set_token(token);
  req.set_hostname(hostname);
  req.set_os(os);
  req.set_arch(arch);
  req.set_agent_version(agentVersion);
  ::agent::v1::EnrollResponse resp;
  grpc::ClientContext cc;
  // The hook holds cc by reference, so it must not outlive cc. Declaring reg after cc and
  // releasing it as soon as the blocking call returns keeps that order.
  auto reg = ctx.OnCancel([&cc] { cc.TryCancel(); });
  grpc::Status st = client.Enroll(&cc, req, &resp);
  reg.Release();
  if (!st.ok()) {
    // A cancelled context surfaces from gRPC as a failed status; the context's own error is
    // returned instead, so the caller can tell its own cancellation from a server failure.
    if (auto e = ctx.Err()) return Fail(*e);
    return Fail(RPCError(st));
  }
  return state::Identity{resp.server_id(), resp.agent_credential()};
}

}  // namespace vl::agent::enroll
