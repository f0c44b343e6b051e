/*
 * Stores clone jobs as rows of database_clone_jobs and moves them between states, one SQL
 * statement per method. A job starts as 'pending', is read back through a shared column list and
 * scanner, and is then updated either by target id whatever its state, or by a restore result
 * whose WHERE clause decides whether it may land. The stale pass and the restore update are tied
 * together by kCloneJobStaleMessage: one writes it, the other matches on it.
 */
#include "internal/quorlane/store/database_clone_jobs.h"

#include <nlohmann/json.hpp>

#include "internal/quorlane/store/sqlutil.h"

namespace vl::store {

namespace {

// scanCloneJob reads these by position, so a column added or moved here has to be added or moved
// there as well.
constexpr std::string_view kJobColumns = "target_database_id, backup_id, status, message";

Result<DatabaseCloneJob> scanCloneJob(sql::RowReader& r) {
  DatabaseCloneJob c;
  c.TargetDatabaseID = r.Text();
  c.BackupID = r.Text();
  c.Status = r.Text();
  c.Message = r.Text();
  // Asked once, after the last column, so a bad read fails the whole row instead of returning a
  // half-filled job.
  if (auto st = r.Err(); !st) return Fail(st.error());
  return c;
}

}  // namespace

void to_json(nlohmann::json& j, const DatabaseCloneJob& c) {
  j = nlohmann::json::object();
  j["targetDatabaseId"] = c.TargetDatabaseID;
  j["backupId"] = c.BackupID;
  j["status"] = c.Status;
  j["message"] = c.Message;
}

Status DatabaseCloneJobQueries::CreateDatabaseCloneJob(const Context& ctx,
                                                       std::string_view target_database_id,
                                                       std::string_view backup_id) {
  auto rows = exec(ctx,
                   "INSERT INTO database_clone_jobs (target_database_id, backup_id, status) "
                   "VALUES ($1, $2, 'pending')",
                   target_database_id, backup_id);
  if (!rows) return Fail(rows.error());
  return Ok();
}

Result<std::vector<DatabaseCloneJob>> DatabaseCloneJobQueries::PendingDatabaseCloneJobs(
    const Context& ctx) {
  // One job per target makes target_database_id a full tie-break, so the LIMIT cuts at the same
  // place on each call. With 150 jobs pending, the 50 newest stay out until older ones leave
  // 'pending'.
  return sql::ScanAll<DatabaseCloneJob>(
      exec(ctx, fmt::format("SELECT {} FROM database_clone_jobs WHERE status = 'pending' "
                            "ORDER BY created_at, target_database_id LIMIT {}",
                            kJobColumns, kPendingCloneJobsMax)),
      scanCloneJob);
}

Result<std::optional<DatabaseCloneJob>> DatabaseCloneJobQueries::GetDatabaseCloneJob(
    const Context& ctx, std::string_view target_database_id) {
  auto rows = exec(
      ctx,
      fmt::format("SELECT {} FROM database_clone_jobs WHERE target_database_id = $1", kJobColumns),
      target_database_id);
  if (!rows) return Fail(rows.error());
  // Success with an empty optional: callers have to test the Result first and then the optional
  // inside it.
  if (rows->empty()) return std::optional<DatabaseCloneJob>();
  sql::RowReader r((*rows)[0]);
  auto c = scanCloneJob(r);
  if (!c) return Fail(c.error());
  return std::optional<DatabaseCloneJob>(std::move(*c));
}

Status DatabaseCloneJobQueries::SetDatabaseCloneJobStatus(const Context& ctx,
                                                          std::string_view target_database_id,
                                                          std::string_view status,
                                                          std::string_view message) {
  auto rows = exec(ctx,
                   "UPDATE database_clone_jobs SET status = $2, message = $3, updated_at = now() "
                   "WHERE target_database_id = $1",
                   target_database_id, status, message);
  if (!rows) return Fail(rows.error());
  return Ok();
}

Result<bool> DatabaseCloneJobQueries::SetDatabaseCloneJobStatusByRestore(
    const Context& ctx, std::string_view deployment_id, std::string_view backup_id,
    std::string_view status, std::string_view message) {
  // The result names a deployment but jobs are keyed by instance, hence the join. The state test
  // sits in the UPDATE itself, so when two results race, PostgreSQL makes the second wait for the
  // row and test it again, and it finds the job already settled.
  auto rows = exec(ctx,
                   "UPDATE database_clone_jobs j SET status = $3, message = $4, updated_at = now() "
                   "FROM database_instances d "
                   "WHERE d.id = j.target_database_id AND d.deployment_id = $1 "
                   "AND j.backup_id = $2 "
                   "AND (j.status = 'dispatched' OR (j.status = 'failed' AND j.message = $5))",
                   deployment_id, backup_id, status, message, kCloneJobStaleMessage);
  if (!rows) return Fail(rows.error());
  return rows->Affected() > 0;
}

Result<int64_t> DatabaseCloneJobQueries::FailStaleDatabaseCloneJobs(
    const Context& ctx, std::chrono::system_clock::time_point cutoff) {
  // The update takes the row out of 'dispatched', so a second pass with the same cutoff doesn't
  // count it again.
  auto rows = exec(ctx,
                   "UPDATE database_clone_jobs SET status = 'failed', message = $2, "
                   "updated_at = now() WHERE status = 'dispatched' AND updated_at < $1",
                   sql::TimeParam(cutoff), kCloneJobStaleMessage);
  if (!rows) return Fail(rows.error());
  return rows->Affected();
}

}  // namespace vl::store
