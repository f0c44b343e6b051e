#pragma once
// Enrolled servers and the one-time enrollment tokens of their agents.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/quorlane/store/base.h"

namespace vl::store {

// Host resources of one heartbeat; kept as JSON in servers.last_resources.
struct ResourceSnapshot {
  double CPUPercent = 0;
  double MemPercent = 0;
  double DiskPercent = 0;
  uint64_t TotalMemoryBytes = 0;  // omitted when 0
  uint32_t NumCPUs = 0;           // omitted when 0
  uint64_t TotalDiskBytes = 0;    // omitted when 0
  std::optional<uint64_t> UsedMemoryBytes;
  std::optional<uint64_t> UsedDiskBytes;
};
void to_json(nlohmann::json& j, const ResourceSnapshot& s);
void from_json(const nlohmann::json& j, ResourceSnapshot& s);
// The snapshot's JSON text; fails on a percentage that is not a finite number.
Result<std::string> EncodeSnapshot(const ResourceSnapshot& s);

struct Server {
  std::string ID;
  std::string Name;
  std::string Hostname;
  std::string OS;
  std::string Arch;
  std::string AgentVersion;
  std::string Status;  // "online" or "removed" as written by the store
  std::optional<std::chrono::system_clock::time_point> LastHeartbeatAt;
  std::optional<std::string> LastResources;  // raw JSON text
  std::chrono::system_clock::time_point CreatedAt;
  bool operator==(const Server&) const = default;
};
void to_json(nlohmann::json& j, const Server& s);

// The server list as kept in memory (server_rows.h).
struct ServerListView {
  std::shared_ptr<const std::vector<Server>> Servers;
  uint64_t Version = 0;  // higher after any change
};

// What an agent reports about itself when it enrolls.
struct EnrollingAgent {
  std::string Hostname;
  std::string OS;
  std::string Arch;
  std::string AgentVersion;
  std::string AgentTokenHash;  // digest of the agent's new credential
};

class ServerQueries : protected virtual StoreBase {
 public:
  // name and hostname are both `hostname`; status "online".
  Result<std::string> CreateServer(const Context& ctx, std::string_view hostname,
                                   std::string_view os, std::string_view arch,
                                   std::string_view agent_version,
                                   std::string_view agent_token_hash,
                                   const std::optional<std::string>& enrolled_by);
  // ErrNotFound for an unknown or retired server.
  Result<std::string> GetAgentTokenHash(const Context& ctx, std::string_view server_id);
  // Marks a server online with its latest snapshot; a retired or unknown server
  // is left alone without an error.
  Status RecordHeartbeat(const Context& ctx, std::string_view server_id,
                         const ResourceSnapshot& snapshot);
  // Retired servers included.
  Result<Server> GetServer(const Context& ctx, std::string_view server_id);
  // Not retired, newest first.
  Result<std::vector<Server>> ListServers(const Context& ctx);
  // What ListServers reads, from memory: read again only after a write of
  // this handle other than a heartbeat batch (those update it as they
  // commit). Writes of other processes are not seen.
  Result<ServerListView> CurrentServers(const Context& ctx);
  // The same when it is in memory already, without reading; nullopt otherwise.
  std::optional<ServerListView> KeptServers() const;
  // Marks the server removed and deletes its inventory, samples and schedules
  // in one transaction; ErrNotFound when it is unknown or already retired.
  Status RetireServer(const Context& ctx, std::string_view server_id);

  Result<std::string> CreateEnrollmentToken(const Context& ctx, std::string_view token_hash,
                                            std::string_view created_by,
                                            std::chrono::system_clock::time_point expires_at);
  // Compare-and-set: ErrEnrollmentTokenInvalid unless an unconsumed, unexpired
  // token with this digest was consumed by this very call.
  Status ConsumeEnrollmentToken(const Context& ctx, std::string_view token_hash);

  // Whether a token with this digest could enroll now (unconsumed, unexpired),
  // read without taking it: one index lookup.
  Result<bool> EnrollmentTokenUsable(const Context& ctx, std::string_view token_hash);

  // Enrollment as one transaction: consumes the token, creates the server (no
  // enrolling user) and links the token to it. Any failure leaves the token
  // unconsumed. Returns the new server's id. A failure after the token was
  // accepted also carries ErrEnrollServerNotPersisted.
  Result<std::string> EnrollServer(const Context& ctx, std::string_view token_hash,
                                   const EnrollingAgent& agent);
};

}  // namespace vl::store
