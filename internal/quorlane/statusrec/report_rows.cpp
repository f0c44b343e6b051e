#include "internal/quorlane/statusrec/report_rows.h"

#include "internal/quorlane/store/store.h"

namespace vl::statusrec {

namespace {

template <class... A>
Result<pg::Rows> run(store::Store& st, const Context& ctx, std::string_view sql, const A&... args) {
  auto conn = st.pool().Acquire(ctx);
  if (!conn) return Fail(conn.error());
  return (*conn)->Exec(ctx, sql, args...);
}

Status done(const Result<pg::Rows>& rows) {
  if (!rows) return Fail(rows.error());
  return Ok();
}

constexpr std::string_view kFinal = "('succeeded', 'failed', 'cancelled', 'superseded')";

}  // namespace

Status UpdateImageBuild(store::Store& st, const Context& ctx, std::string_view build_id,
                        const BuildUpdate& u) {
  // Every expression sees the row as it was before the statement.
  static const std::string sql = fmt::format(
      "UPDATE image_builds SET "
      "status = CASE WHEN status IN {0} OR $2 = '' THEN status ELSE $2 END, "
      "status_message = CASE WHEN status IN {0} OR $3 = '' THEN status_message ELSE $3 END, "
      "log = CASE WHEN $4 <> '' AND $5::bigint > log_seq THEN right(log || $4, {1}) ELSE log END, "
      "log_seq = GREATEST(log_seq, $5::bigint), "
      "image_id = CASE WHEN $6 <> '' THEN $6 ELSE image_id END, "
      "reused = reused OR $7::boolean, "
      "started_at = CASE WHEN started_at IS NULL AND $2 IN ('cloning', 'building') THEN now() "
      "ELSE started_at END, "
      "finished_at = CASE WHEN finished_at IS NULL AND $2 IN {0} THEN now() ELSE finished_at END "
      "WHERE id = $1",
      kFinal, kBuildLogCap);
  return done(
      run(st, ctx, sql, build_id, u.Status, u.Message, u.Log, u.LogSeq, u.ImageID, u.Reused));
}

Status UpdateBackupStatus(store::Store& st, const Context& ctx, std::string_view backup_id,
                          std::string_view status, std::string_view message) {
  return done(run(st, ctx,
                  "UPDATE backups SET status = $2, message = $3, completed_at = CASE WHEN $2 IN "
                  "('completed', 'failed') THEN now() ELSE completed_at END WHERE id = $1",
                  backup_id, status, message));
}

Status SetDatabaseCloneJobStatusByRestore(store::Store& st, const Context& ctx,
                                          std::string_view deployment_id,
                                          std::string_view backup_id, std::string_view status,
                                          std::string_view message) {
  return done(run(
      st, ctx,
      "UPDATE database_clone_jobs j SET status = $3, message = $4, updated_at = now() "
      "FROM database_instances d WHERE d.id = j.target_database_id AND d.deployment_id = $1 "
      "AND j.backup_id = $2 AND (j.status = 'dispatched' OR (j.status = 'failed' AND j.message "
      "= 'no restore result from the server''s agent; remove this instance and create the clone "
      "again'))",
      deployment_id, backup_id, status, message));
}

Result<bool> BuildOnServer(store::Store& st, const Context& ctx, std::string_view build_id,
                           std::string_view server_id) {
  auto rows =
      run(st, ctx, "SELECT EXISTS (SELECT 1 FROM image_builds WHERE id = $1 AND server_id = $2)",
          build_id, server_id);
  if (!rows) return Fail(rows.error());
  return (*rows)[0].Bool(0);
}

Result<bool> BackupOnServer(store::Store& st, const Context& ctx, std::string_view backup_id,
                            std::string_view server_id) {
  auto rows = run(st, ctx, "SELECT EXISTS (SELECT 1 FROM backups WHERE id = $1 AND server_id = $2)",
                  backup_id, server_id);
  if (!rows) return Fail(rows.error());
  return (*rows)[0].Bool(0);
}

}  // namespace vl::statusrec
