#pragma once
// Admission of agents: the one-time enrollment and the check every session
// passes first. Both answer with a gRPC status code and a short text; they
// know nothing of gRPC's types, so they can be called from the worker pool.

#include <chrono>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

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
  std::string peer;  // the client's address, without its port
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

// Failed enrollments by client address, so that guessing tokens is seen and
// slow. Each failure is logged, rate-limited per address (its first line,
// then at most one every kLogEvery with the count since) and across all
// addresses; an address with kMaxFailures failures (refusals included)
// within kWindow is refused before its token is looked up, until a window
// passes with fewer. The addresses kept are bounded.
class EnrollGuard {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxFailures = 20;
  static constexpr Clock::duration kWindow = std::chrono::minutes(1);
  static constexpr Clock::duration kLogEvery = std::chrono::seconds(10);
  static constexpr size_t kLinesPerSecond = 20;
  static constexpr size_t kMaxAddresses = 4096;

  // Whether `peer` may try a token now.
  bool Allowed(const std::string& peer, Clock::time_point now);
  // Counts a failure of `peer`; when a line is due, the failures it reports
  // (this one and those not yet logged), else 0.
  size_t Failed(const std::string& peer, Clock::time_point now);

 private:
  struct Entry {
    Clock::time_point window_start;
    size_t failures = 0;
    Clock::time_point logged;
    bool ever_logged = false;
    size_t unlogged = 0;
  };
  Entry* entry(const std::string& peer, Clock::time_point now);

  std::mutex mu_;
  std::unordered_map<std::string, Entry> by_peer_;
  Clock::time_point second_;
  size_t lines_in_second_ = 0;
};

// "127.0.0.1" of gRPC's "ipv4:127.0.0.1:5555" ("::1" of "ipv6:[::1]:5555").
std::string PeerAddress(std::string_view grpc_peer);

// Trades a one-time token for a new server and its agent credential. The token
// is consumed and the server created in one transaction, so a failed write
// leaves the token usable. With a guard, failures are logged and counted by
// the client's address, and an address past its rate is refused.
std::expected<Enrolled, Refusal> Enroll(const Context& ctx, store::Store& st,
                                        const log::Logger& log, const EnrollInput& in,
                                        EnrollGuard* guard = nullptr);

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
