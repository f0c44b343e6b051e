#pragma once
// Clone jobs: restoring another database's backup into a new instance once it
// runs. One job per target instance; while pending or dispatched its source
// backup is exempt from retention.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/quorlane/store/base.h"

namespace vl::store {

inline constexpr int64_t kPendingCloneJobsMax = 100;
// Written by FailStaleDatabaseCloneJobs; a late result still settles such a job.
inline constexpr std::string_view kCloneJobStaleMessage =
    "no restore result from the server's agent; remove this instance and create the clone again";

struct DatabaseCloneJob {
  std::string TargetDatabaseID;
  std::string BackupID;
  std::string Status;  // "pending", "dispatched", "completed", "failed"
  std::string Message;
};
void to_json(nlohmann::json& j, const DatabaseCloneJob& c);

class DatabaseCloneJobQueries : protected virtual StoreBase {
 public:
  // "pending"; a second job for one instance fails with the unique violation.
  Status CreateDatabaseCloneJob(const Context& ctx, std::string_view target_database_id,
                                std::string_view backup_id);
  // The oldest kPendingCloneJobsMax pending jobs.
  Result<std::vector<DatabaseCloneJob>> PendingDatabaseCloneJobs(const Context& ctx);
  // No job is no error.
  Result<std::optional<DatabaseCloneJob>> GetDatabaseCloneJob(const Context& ctx,
                                                              std::string_view target_database_id);
  // Whatever the previous status.
  Status SetDatabaseCloneJobStatus(const Context& ctx, std::string_view target_database_id,
                                   std::string_view status, std::string_view message);
  // The agent's restore result, by the deployment restored into and the backup:
  // lands only on a dispatched job or one the staleness pass gave up on. True
  // when it landed.
  Result<bool> SetDatabaseCloneJobStatusByRestore(const Context& ctx,
                                                  std::string_view deployment_id,
                                                  std::string_view backup_id,
                                                  std::string_view status,
                                                  std::string_view message);
  // Dispatched jobs last changed before the cutoff fail with kCloneJobStaleMessage.
  Result<int64_t> FailStaleDatabaseCloneJobs(const Context& ctx,
                                             std::chrono::system_clock::time_point cutoff);
};

}  // namespace vl::store
