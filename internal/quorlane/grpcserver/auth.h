#pragma once
// Admission of agents: the one-time enrollment and the check every session
// passes first. Both answer with a gRPC status code and a short text; they
// know nothing of gRPC's types, so they can be called from the worker pool.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "internal/shared/context/context.h"
#include "internal/shared/log/log.h"

namespace vl::store {
class Store;
}

namespace vl::grpcserver {

// A refusal: a gRPC status code number (grpc::StatusCode) and its message.
struct Refusal {
  int code = 0;
  std::string message;
};

struct EnrollInput {
  std::string token;
  std::string hostname;
  std::string os;
  std::string arch;
  std::string agent_version;
};

struct Enrolled {
  std::string server_id;
  std::string credential;  // 64 hex; leaves the server once, never logged or stored
};

// Trades a one-time token for a new server and its agent credential. The token
// is consumed and the server created in one transaction, so a failed write
// leaves the token usable.
std::expected<Enrolled, Refusal> Enroll(const Context& ctx, store::Store& st,
                                        const log::Logger& log, const EnrollInput& in);

// The first values of the session's "authorization" and "x-server-id" metadata
// (nullopt: the key is absent).
struct SessionCredentials {
  std::optional<std::string> authorization;
  std::optional<std::string> server_id;
};

// The authenticated server id. Writes no log line.
std::expected<std::string, Refusal> Authenticate(const Context& ctx, store::Store& st,
                                                 const SessionCredentials& creds);

}  // namespace vl::grpcserver
