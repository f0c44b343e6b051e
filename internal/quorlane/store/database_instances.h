#pragma once
// Managed databases: the thin record on top of a Compose deployment (engine,
// login, port, sizing, the administrator secret and the backup policy), read
// back joined with its server and its deployment's phase and health.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/quorlane/store/base.h"

namespace vl::store {

struct BackupPolicy {
  std::optional<std::string> Cron;  // five-field, UTC; absent: no scheduled backups
  std::optional<std::chrono::system_clock::time_point> NextRunAt;
  bool Consistent = false;  // take scheduled backups quiesced
  int64_t RetentionDays = 0;
  int64_t RetentionCount = 0;
};

struct DatabaseInstance {
  std::string ID;
  std::string Name;
  std::string Engine;
  std::string Version;
  std::string DeploymentID;
  std::optional<std::string> ComposeFileID;
  std::string ServerID;
  std::string PrimaryService;
  std::string ServerName;
  std::string ServerHostname;
  std::string DatabaseName;
  std::string AdminUsername;
  int64_t Port = 0;
  std::string Access;   // "local", "remote"
  std::string Profile;  // "development", "production"
  int64_t StorageGB = 0;
  int64_t MemoryMB = 0;
  double CPUs = 0;
  bool HighAvailability = false;
  std::optional<std::string> AdminSecretID;
  std::optional<std::string> BackupCron;
  std::optional<std::chrono::system_clock::time_point> BackupNextRunAt;
  std::optional<std::chrono::system_clock::time_point> BackupLastRunAt;
  std::optional<std::string> BackupLastStatus;
  bool BackupConsistent = false;
  int64_t RetentionDays = 0;
  int64_t RetentionCount = 0;
  std::optional<std::string> CreatedBy;
  std::chrono::system_clock::time_point CreatedAt;
  std::string Phase;
  std::string HealthStatus;
  std::string HealthMessage;
  // Why the deployment failed (its current revision's message), while failed.
  std::string FailureReason;
};
void to_json(nlohmann::json& j, const DatabaseInstance& d);

struct NewDatabaseInstance {
  std::string Name;
  std::string Engine;
  std::string Version;
  std::string DeploymentID;
  std::string ComposeFileID;  // empty: none
  std::string ServerID;
  std::string PrimaryService;
  std::string DatabaseName;
  std::string AdminUsername;
  int64_t Port = 0;
  std::string Access;
  std::string Profile;
  int64_t StorageGB = 0;
  int64_t MemoryMB = 0;
  double CPUs = 0;
  bool HighAvailability = false;
  std::string AdminSecretID;  // empty: none
  BackupPolicy Backup;
  std::string CreatedBy;  // empty: none
};

// Who holds a host port on a server.
struct PortUse {
  std::string Holder;  // empty when free
  bool Taken = false;
};

class DatabaseInstanceQueries : protected virtual StoreBase {
 public:
  Result<std::string> InsertDatabaseInstance(const Context& ctx, const NewDatabaseInstance& in);
  // Found whatever the state of its server.
  Result<DatabaseInstance> GetDatabaseInstance(const Context& ctx, std::string_view id);
  Result<DatabaseInstance> GetDatabaseInstanceByDeployment(const Context& ctx,
                                                           std::string_view deployment_id);
  // On servers that are not removed, newest first.
  Result<std::vector<DatabaseInstance>> ListDatabaseInstances(const Context& ctx);
  // Exact and case-sensitive, on any server.
  Result<bool> DatabaseNameTaken(const Context& ctx, std::string_view name);
  Result<PortUse> DatabasePortTaken(const Context& ctx, std::string_view server_id, int64_t port);
  Status UpdateDatabaseConfiguration(const Context& ctx, std::string_view id,
                                     std::string_view version, int64_t memory_mb, double cpus,
                                     int64_t storage_gb);
  // Its secrets, clone job, samples and alerts go with it; the deployment and
  // the backups stay.
  Status DeleteDatabaseInstance(const Context& ctx, std::string_view id);

  // Backup policy, on the same rows.
  Status UpdateDatabaseBackupPolicy(const Context& ctx, std::string_view id,
                                    const BackupPolicy& policy);
  // With a cron and a next run at or before `at`, on servers not removed; soonest first.
  Result<std::vector<DatabaseInstance>> DueDatabaseBackups(
      const Context& ctx, std::chrono::system_clock::time_point at);
  // The scheduled backup read as due at `due` (its next run then), claimed
  // once before it is started: its next run moves to `next_run_at` (absent:
  // none), only while it is still due at that time and only in this process's
  // term (ErrNotActive otherwise, nothing changed). False when another run (or
  // a change of the policy) came first.
  Result<bool> ClaimDatabaseBackupRun(
      const Context& ctx, std::string_view id, std::chrono::system_clock::time_point due,
      const std::optional<std::chrono::system_clock::time_point>& next_run_at);
  // Last run now with `status`, next run as given (absent: none). No row is no error.
  Status RecordDatabaseBackupRun(
      const Context& ctx, std::string_view id, std::string_view status,
      const std::optional<std::chrono::system_clock::time_point>& next_run_at);
  // Retention by days or count set, on any server.
  Result<std::vector<DatabaseInstance>> ListDatabaseInstancesWithRetention(const Context& ctx);
};

}  // namespace vl::store
