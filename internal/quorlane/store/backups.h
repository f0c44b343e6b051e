#pragma once
// Backups of deployments (the archive lives on disk; the row says where),
// retention selection and restore grants that let another server fetch an
// archive for a while.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/quorlane/store/base.h"

namespace vl::store {

// ListBackupsForDeployment returns at most this many, newest first.
inline constexpr int64_t kBackupListMax = 1000;
// ExpiredBackups selects at most this many per call, oldest first; the
// retention pass takes the rest on its next run.
inline constexpr int64_t kExpiredBackupsMax = 500;

struct Backup {
  std::string ID;
  std::string DeploymentID;
  std::string ServerID;
  std::string Status;   // "pending", "running", "completed", "failed"
  std::string Message;  // NULL reads as ""
  std::string Origin;   // "manual", "scheduled"
  bool Quiesced = false;
  std::string Format;  // "volumes", "postgres_custom"
  std::optional<int64_t> SizeBytes;
  std::chrono::system_clock::time_point CreatedAt;
  std::optional<std::chrono::system_clock::time_point> CompletedAt;
  // The latest restore from this backup: "running", "completed", "failed"
  // (empty: never restored), its message and the deployment it went to.
  std::string RestoreStatus;
  std::string RestoreMessage;
  std::string RestoreDeploymentID;
  std::optional<std::chrono::system_clock::time_point> RestoreUpdatedAt;
};
void to_json(nlohmann::json& j, const Backup& b);

// A backup whose command went to an agent session and has not ended.
struct BackupInFlight {
  std::string ID;
  std::string DeploymentID;
  std::string ServerID;
  uint64_t AgentSession = 0;
};

// What the start-up sweep failed.
struct InterruptedTasks {
  std::vector<std::string> BackupIDs;
  // The deployments whose restore was cut off.
  std::vector<std::string> RestoreDeploymentIDs;
};

struct ExpiredBackup {
  std::string ID;
  std::optional<std::string> StoragePath;
};

// The health message of a deployment whose volumes a restore is replacing,
// followed by the backup's id.
inline constexpr std::string_view kRestoringHealthPrefix = "being restored from backup ";

// That message for the restore from this backup.
inline std::string RestoringHealthMessage(std::string_view backup_id) {
  return std::string(kRestoringHealthPrefix) + std::string(backup_id);
}

// The health message of a deployment whose restore failed, by the restore's message.
inline std::string RestoreFailedHealthMessage(std::string_view restore_message) {
  return "restore failed: " + std::string(restore_message);
}

class BackupQueries : protected virtual StoreBase {
 public:
  // Status "pending"; an empty creator is stored as none. Only in this
  // process's term (ErrNotActive otherwise).
  Result<std::string> CreateBackup(const Context& ctx, std::string_view deployment_id,
                                   std::string_view server_id, std::string_view created_by,
                                   std::string_view origin, bool quiesced, std::string_view format);
  Result<Backup> GetBackup(const Context& ctx, std::string_view id);
  Result<std::vector<Backup>> ListBackupsForDeployment(const Context& ctx,
                                                       std::string_view deployment_id);
  // "completed" and "failed" also set the completion time; no row is no error.
  Status UpdateBackupStatus(const Context& ctx, std::string_view id, std::string_view status,
                            std::string_view message);
  // Fails the backup when it is still pending or running; false when it was not.
  Result<bool> FailBackupInFlight(const Context& ctx, std::string_view id,
                                  std::string_view message);
  // The agent session the backup command was queued for.
  Status SetBackupAgentSession(const Context& ctx, std::string_view id, uint64_t session);
  // Pending or running backups that went to a session, oldest first, at most
  // kExpiredBackupsMax.
  Result<std::vector<BackupInFlight>> BackupsInFlight(const Context& ctx);
  // At start-up: every pending or running backup and every running restore is
  // failed with the message (no session of an earlier run reports any more).
  Result<InterruptedTasks> FailInterruptedBackups(const Context& ctx,
                                                  std::string_view backup_message,
                                                  std::string_view restore_message);
  // A restore from the backup into the deployment starts: "running", no message.
  Status StartBackupRestore(const Context& ctx, std::string_view backup_id,
                            std::string_view deployment_id);
  // The same for a restore that replaces the deployment's volumes and
  // redeploys it: the deployment reads "pending" with its health unknown
  // (RestoringHealthMessage of the backup) from the moment the restore is
  // accepted.
  Status StartVolumeRestore(const Context& ctx, std::string_view backup_id,
                            std::string_view deployment_id);
  // A restore from the backup that the agent refused before it changed
  // anything, while the deployment still reads "pending" with that health
  // message: its phase follows what it runs again (running, stopped, or failed
  // when its revision never ran).
  Status EndRefusedRestore(const Context& ctx, std::string_view deployment_id,
                           std::string_view backup_id);
  // The agent's word on that restore; false when the backup's latest restore
  // is one into another deployment (or there is no such backup).
  Result<bool> RecordBackupRestore(const Context& ctx, std::string_view backup_id,
                                   std::string_view deployment_id, std::string_view status,
                                   std::string_view message);
  // Completed with its archive; the message is cleared. No row is no error.
  Status CompleteBackupUpload(const Context& ctx, std::string_view id,
                              std::string_view storage_path, int64_t size_bytes);
  // ErrNotFound when there is no such backup or it has no archive yet.
  Result<std::string> GetBackupStoragePath(const Context& ctx, std::string_view id);
  // Its restore grants go with it.
  Status DeleteBackup(const Context& ctx, std::string_view id);
  // Completed backups of the deployment past the retention limits at `now`
  // (by age when days > 0, by rank among completed ones when count > 0), never
  // the source of a pending or dispatched clone job.
  Result<std::vector<ExpiredBackup>> ExpiredBackups(const Context& ctx,
                                                    std::string_view deployment_id,
                                                    int64_t retention_days, int64_t retention_count,
                                                    std::chrono::system_clock::time_point now);

  // Inserts the grant or replaces the expiry of the pair's grant.
  Status GrantBackupRestore(const Context& ctx, std::string_view backup_id,
                            std::string_view server_id,
                            std::chrono::system_clock::time_point expires_at);
  // An unexpired grant by the database's clock.
  Result<bool> HasBackupRestoreGrant(const Context& ctx, std::string_view backup_id,
                                     std::string_view server_id);
  // Compare-and-set: consumes an unexpired grant; true for the one call that did.
  Result<bool> UseBackupRestoreGrant(const Context& ctx, std::string_view backup_id,
                                     std::string_view server_id);
};

}  // namespace vl::store
