#pragma once
// What the managed-database routes share: the handler set, the record
// lookup, the rights rule, the JSON view of a database and the checks of
// creation and reconfiguration. Internal to the api package.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/quorlane/api/core/groups.h"
#include "internal/quorlane/dbcatalog/catalog.h"
#include "internal/quorlane/dbops/dbops.h"
#include "internal/quorlane/engine/engine.h"
#include "internal/quorlane/store/backups.h"
#include "internal/quorlane/store/database_instances.h"
#include "internal/quorlane/store/servers.h"

namespace vl::link {
struct Link;
}

namespace vl::api {

using httpserver::Handler;
using httpserver::Request;
using httpserver::Response;

struct DatabaseAPI {
  log::Logger log;
  store::Store* st = nullptr;
  std::shared_ptr<const engine::Deployer> d;
  vault::Vault* vault = nullptr;
  std::shared_ptr<const dbops::Ops> ops;
  link::Link* link = nullptr;
  std::string publicURL;
  // Creations run one at a time from the name and port checks to the
  // record's insert: the store has no unique rule for either.
  std::shared_ptr<std::timed_mutex> creating = std::make_shared<std::timed_mutex>();
};

// The record of the path value "id", or nullopt after the answer (404 plain
// "database not found", else the action-error answer).
std::optional<store::DatabaseInstance> LoadInstance(const DatabaseAPI& a, Request& r, Response& w);
// An admin, or the user who created it.
bool CanManageInstance(const engine::Actor& actor, const store::DatabaseInstance& inst);
nlohmann::ordered_json DatabaseView(const store::DatabaseInstance& inst);
// "16" and "16.4" give 16; anything else "invalid PostgreSQL version".
Result<int> PostgresMajor(std::string_view version);
// A 400 action error when the server cannot hold the allocation.
Status CheckServerCapacity(const store::Server& server, const dbcatalog::Engine& engine,
                           const dbcatalog::Options& opts);
// Absent `consistent` means true; an empty cron means no schedule.
Result<store::BackupPolicy> BackupPolicyFrom(std::string_view cron, std::optional<bool> consistent,
                                             int64_t retention_days, int64_t retention_count,
                                             bool persistent,
                                             std::chrono::system_clock::time_point now);
std::string ConnectionHost(std::string_view hostname, std::string_view access);
// An answer that carries a credential's value must not be kept.
void NoStore(Response& w);

// The archive URL of `b` for an agent of `target_server`; another server
// than the backup's own gets a restore grant for 24 hours.
Result<std::string> BackupDownloadURL(const DatabaseAPI& a, const Context& ctx,
                                      const store::Backup& b, std::string_view target_server);
// The PostgreSQL record of the path value "id" that is running (with `manage`,
// one the actor may manage), or nullopt after the refusal.
std::optional<store::DatabaseInstance> PostgresInstance(const DatabaseAPI& a, Request& r,
                                                        Response& w, bool manage);
// One psql statement on the instance under the request's context (see
// engine::PgCommand): the output, or an action error with its status.
Result<std::string> PgCommand(const DatabaseAPI& a, const Request& r,
                              const store::DatabaseInstance& inst, std::string_view database,
                              std::string_view sql, bool csv);

// The credential routes and the user directory.
void AddCredentialRoutes(PatternHandlers& out, const std::shared_ptr<const DatabaseAPI>& a);
// Reconfiguration, removal, backup policy and on-demand backup.
void AddLifecycleRoutes(PatternHandlers& out, const std::shared_ptr<const DatabaseAPI>& a);
// Refresh from another database's backup, and logical PostgreSQL backups.
void AddRefreshRoutes(PatternHandlers& out, const std::shared_ptr<const DatabaseAPI>& a);
// Statistics and administration of PostgreSQL databases.
void AddPostgresRoutes(PatternHandlers& out, const std::shared_ptr<const DatabaseAPI>& a);

}  // namespace vl::api

namespace vl::api {
// The members of `j` in the order of `keys` (those present), as ordered JSON.
nlohmann::ordered_json InOrder(const nlohmann::json& j, std::initializer_list<const char*> keys);
nlohmann::ordered_json SecretJSON(const store::Secret& s);
}  // namespace vl::api
