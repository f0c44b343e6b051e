#include "internal/quorlane/grpcserver/auth.h"

#include "internal/quorlane/store/store.h"
#include "internal/shared/text/ids.h"

namespace vl::grpcserver {

namespace {

// grpc::StatusCode numbers, kept here so this file needs no gRPC header.
constexpr int kInvalidArgument = 3;
constexpr int kUnauthenticated = 16;
constexpr int kInternal = 13;

std::unexpected<Refusal> refuse(int code, std::string message) {
  return std::unexpected<Refusal>(Refusal{code, std::move(message)});
}

constexpr std::string_view kBearer = "Bearer ";

}  // namespace

std::expected<Enrolled, Refusal> Enroll(const Context& ctx, store::Store& st,
                                        const log::Logger& log, const EnrollInput& in) {
  if (in.token.empty()) return refuse(kInvalidArgument, "token is required");
  const std::string token_hash = Sha256Hex(in.token);
  auto made = TryRandomHex(32);
  if (!made) return refuse(kInternal, "failed to generate agent credential");
  std::string credential = std::move(*made);

  auto id = st.EnrollServer(ctx, token_hash,
                            {.Hostname = in.hostname,
                             .OS = in.os,
                             .Arch = in.arch,
                             .AgentVersion = in.agent_version,
                             .AgentTokenHash = Sha256Hex(credential)});
  if (!id) {
    if (id.error().Is(store::ErrEnrollmentTokenInvalid))
      return refuse(kUnauthenticated, "enrollment token invalid or expired");
    if (id.error().Is(store::ErrEnrollServerNotPersisted)) {
      log.Error("failed to persist enrolled server", {{"error", id.error()}});
      return refuse(kInternal, "failed to persist server");
    }
    log.Error("failed to consume enrollment token", {{"error", id.error()}});
    return refuse(kInternal, "failed to validate enrollment token");
  }
  log.Info("agent enrolled", {{"server_id", *id},
                              {"hostname", in.hostname},
                              {"os", in.os},
                              {"arch", in.arch},
                              {"agent_version", in.agent_version}});
  return Enrolled{.server_id = std::move(*id), .credential = std::move(credential)};
}

std::expected<std::string, Refusal> Authenticate(const Context& ctx, store::Store& st,
                                                 const SessionCredentials& creds) {
  if (!creds.authorization) return refuse(kUnauthenticated, "missing authorization metadata");
  const std::string& auth = *creds.authorization;
  if (auth.size() <= kBearer.size() || auth.compare(0, kBearer.size(), kBearer) != 0)
    return refuse(kUnauthenticated, "malformed authorization metadata");
  const std::string_view credential = std::string_view(auth).substr(kBearer.size());
  if (!creds.server_id) return refuse(kUnauthenticated, "missing x-server-id metadata");

  auto stored = st.GetAgentTokenHash(ctx, *creds.server_id);
  if (!stored) {
    if (stored.error().Is(store::ErrNotFound)) return refuse(kUnauthenticated, "unknown server");
    return refuse(kInternal, "failed to validate credential");
  }
  // Digests of equal length: the comparison's time tells nothing about the secret.
  if (!ConstantTimeEqual(Sha256Hex(credential), *stored))
    return refuse(kUnauthenticated, "invalid credential");
  return *creds.server_id;
}

}  // namespace vl::grpcserver
