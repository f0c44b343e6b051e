#pragma once
// The managed-database reconfiguration as a governed action: its parameters,
// carried (and stored with a held request) as ActionParams::DatabaseConfig,
// and what runs when the gate lets it through.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/quorlane/engine/engine.h"

namespace vl::engine {

struct DatabaseConfigParams {
  std::string InstanceID;
  std::string Version;
  int64_t MemoryMB = 0;
  double CPUs = 0;
  int64_t StorageGB = 0;
  std::string ComposeYAML;
  int64_t ExpectedComposeVersion = 0;
};
nlohmann::ordered_json ToJSON(const DatabaseConfigParams& p);
std::optional<DatabaseConfigParams> ParseDatabaseConfigParams(const nlohmann::json& j);
// The settings a revision carries for its database, as stored with it.
std::string DatabaseConfigJSON(std::string_view version, int64_t memory_mb, double cpus,
                               int64_t storage_gb);

// Stores a new deployment and submits its first deploy: the environment
// policy's requirements and the maintenance-window precheck first (no row on a
// refusal), then the insert, its event and audit, then Submit. `created_id`
// is set once the row exists, also when a later step fails; a failure after
// the insert leaves the deployment "failed" with the reason in its events.
Result<ActionOutcome> CreateDeployment(const Context& ctx, const Deployer& e, const Actor& actor,
                                       const store::NewDeployment& insert, GateOptions gate,
                                       std::string_view summary, std::string& created_id);

// Refuses a stale action (409: the record's deployment or Compose file
// changed since the request), writes the new text and configuration, rolls
// the deployment out, and puts the old text and configuration back when the
// rollout cannot start. The engine's database_reconfigure unless one is given.
Result<ActionOutcome> ExecuteDatabaseReconfigure(const Context& ctx, const Deployer& e,
                                                 const store::Deployment& d,
                                                 const ActionParams& params, const Actor& actor);

}  // namespace vl::engine
