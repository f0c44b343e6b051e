/*
 * Keeps the database side of a backup's life: creation as pending, status reports, the arrival of
 * the archive, restores into deployments, retention and restore grants. A restore is recorded on
 * the backup's own row, so a new restore replaces what was known of the previous one. Restores
 * that replace volumes also mark the deployment, and the health message holding the backup's id
 * later shows whether the deployment still waits for that very restore. Most state changes put
 * their condition into the WHERE clause of a single statement, so a late or competing report
 * changes no row instead of overwriting newer state.
 */
#include "internal/quorlane/store/backups.h"

#include <nlohmann/json.hpp>

#include "internal/quorlane/store/sqlutil.h"
#include "internal/shared/json/json.h"
#include "internal/shared/text/timefmt.h"

namespace vl::store {

namespace {

// scanBackup reads these by position, so a column added or moved here needs the same change there.
// The COALESCE columns may be NULL in the table and are read as plain text; size_bytes,
// completed_at and restore_updated_at stay NULL and are read as optionals.
constexpr std::string_view kBackupColumns =
    "id, deployment_id, server_id, status, COALESCE(message, ''), origin, quiesced, format, "
    "size_bytes, created_at, completed_at, COALESCE(restore_status, ''), "
    "COALESCE(restore_message, ''), COALESCE(restore_deployment_id::text, ''), "
    "restore_updated_at";

Result<Backup> scanBackup(sql::RowReader& r) {
  Backup b;
  b.ID = r.Text();
  b.DeploymentID = r.Text();
  b.ServerID = r.Text();
  b.Status = r.Text();
  b.Message = r.Text();
  b.Origin = r.Text();
  b.Quiesced = r.Bool();
  b.Format = r.Text();
  b.SizeBytes = r.OptInt();
  b.CreatedAt = r.Time();
  b.CompletedAt = r.OptTime();
  b.RestoreStatus = r.Text();
  b.RestoreMessage = r.Text();
  b.RestoreDeploymentID = r.Text();
  b.RestoreUpdatedAt = r.OptTime();
  // A column that could not be read fails the whole backup, so no half-filled one is returned.
  if (auto st = r.Err(); !st) return Fail(st.error());
  return b;
}

}  // namespace

void to_json(nlohmann::json& j, const Backup& b) {
  j = nlohmann::json::object();
  j["id"] = b.ID;
  j["deploymentId"] = b.DeploymentID;
  j["serverId"] = b.ServerID;
  j["status"] = b.Status;
  j["message"] = b.Message;
  j["origin"] = b.Origin;
  j["quiesced"] = b.Quiesced;
  j["format"] = b.Format;
  json::SetOptional(j, "sizeBytes", b.SizeBytes);
  j["createdAt"] = FormatRFC3339(b.CreatedAt);
  if (b.CompletedAt) j["completedAt"] = FormatRFC3339(*b.CompletedAt);
  // A backup that was never restored has an empty status here and gets none of the restore keys,
  // whereas "message" is written even when empty.
  if (!b.RestoreStatus.empty()) {
    j["restoreStatus"] = b.RestoreStatus;
    j["restoreMessage"] = b.RestoreMessage;
    if (!b.RestoreDeploymentID.empty()) j["restoreDeploymentId"] = b.RestoreDeploymentID;
    if (b.RestoreUpdatedAt) j["restoreUpdatedAt"] = FormatRFC3339(*b.RestoreUpdatedAt);
  }
}

Result<std::string> BackupQueries::CreateBackup(const Context& ctx, std::string_view deployment_id,
                                                std::string_view server_id,
                                                std::string_view created_by,
                                                std::string_view origin, bool quiesced,
                                                std::string_view format) {
  // The record comes right before the command goes out: a backup is made
  // only in this process's term.
  std::string id;
  // The insert runs inside inClaim, which ties it to this process's term. The id is filled in by
  // the callback but returned only when inClaim as a whole succeeded.
  auto st = inClaim(ctx, [&](pg::Conn& c) -> Status {
    auto rows =
        c.Exec(ctx,
               "INSERT INTO backups (deployment_id, server_id, status, created_by, origin, "
               "quiesced, format) VALUES ($1, $2, 'pending', $3, $4, $5, $6) RETURNING id",
               deployment_id, server_id, sql::NullIfEmpty(created_by), origin, quiesced, format);
    if (!rows) return Fail(rows.error());
    // An insert of one row without a conflict clause either fails or returns that row, so index 0
    // exists here.
    id = (*rows)[0].Text(0);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return id;
}

// Only the constant column list is formatted into the SQL text; the id is passed as a parameter.
// No matching row becomes ErrNotFound.
Result<Backup> BackupQueries::GetBackup(const Context& ctx, std::string_view id) {
  return sql::ScanOne<Backup>(
      exec(ctx, fmt::format("SELECT {} FROM backups WHERE id = $1", kBackupColumns), id),
      scanBackup, ErrNotFound);
}

Result<std::vector<Backup>> BackupQueries::ListBackupsForDeployment(
    const Context& ctx, std::string_view deployment_id) {
  // The id breaks ties between equal creation times, so the order, and with it the cut at the
  // limit, stays the same from call to call.
  return sql::ScanAll<Backup>(exec(ctx,
                                   fmt::format("SELECT {} FROM backups WHERE deployment_id = $1 "
                                               "ORDER BY created_at DESC, id LIMIT {}",
                                               kBackupColumns, kBackupListMax),
                                   deployment_id),
                              scanBackup);
}

// A "running" report keeps completed_at as it was, while "completed" and "failed" set it to the
// database's current time. $2 is cast to text because it is both assigned and compared, and
// PostgreSQL must settle on one type for it.
Status BackupQueries::UpdateBackupStatus(const Context& ctx, std::string_view id,
                                         std::string_view status, std::string_view message) {
  return sql::Done(
      exec(ctx,
           "UPDATE backups SET status = $2::text, message = $3, completed_at = "
           "CASE WHEN $2::text IN ('completed', 'failed') THEN now() ELSE completed_at END "
           // A late report never moves a backup whose archive arrived.
           "WHERE id = $1 AND status <> 'completed'",
           id, status, message));
}

// The test and the change are one statement, so this cannot overwrite a backup that completed in
// the meantime, and of two competing calls only one gets true. An unknown id also gives false.
Result<bool> BackupQueries::FailBackupInFlight(const Context& ctx, std::string_view id,
                                               std::string_view message) {
  auto rows = exec(ctx,
                   "UPDATE backups SET status = 'failed', message = $2, completed_at = now() "
                   "WHERE id = $1 AND status IN ('pending', 'running')",
                   id, message);
  if (!rows) return Fail(rows.error());
  return rows->Affected() > 0;
}

// The session number is unsigned but is passed to the database as a signed 64-bit value.
// BackupsInFlight casts it back, and the round trip loses nothing: 18446744073709551615 goes in as
// -1 and comes out unchanged.
Status BackupQueries::SetBackupAgentSession(const Context& ctx, std::string_view id,
                                            uint64_t session) {
  return sql::Done(exec(ctx, "UPDATE backups SET agent_session = $2 WHERE id = $1", id,
                        static_cast<int64_t>(session)));
}

// A backup that was created but has no session recorded yet is left out, so the session column
// read below is never NULL. Callers that handle more than the limit have to call again once the
// oldest ones have ended.
Result<std::vector<BackupInFlight>> BackupQueries::BackupsInFlight(const Context& ctx) {
  auto rows =
      exec(ctx, fmt::format("SELECT id, deployment_id, server_id, agent_session FROM backups "
                            "WHERE status IN ('pending', 'running') AND agent_session IS NOT "
                            "NULL ORDER BY created_at, id LIMIT {}",
                            kExpiredBackupsMax));
  if (!rows) return Fail(rows.error());
  std::vector<BackupInFlight> out;
  for (const auto& row : *rows)
    out.push_back({.ID = row.Text(0),
                   .DeploymentID = row.Text(1),
                   .ServerID = row.Text(2),
                   .AgentSession = static_cast<uint64_t>(row.Int(3))});
  return out;
}

// Three updates in a fixed order: backups in flight, running restores, then the deployments
// waiting for those restores. The last one looks for the failed status and message that the second
// one writes, so it would find nothing if it ran first.
Result<InterruptedTasks> BackupQueries::FailInterruptedBackups(const Context& ctx,
                                                               std::string_view backup_message,
                                                               std::string_view restore_message) {
  InterruptedTasks out;
  // No session condition here, unlike in BackupsInFlight: a backup that was never assigned to a
  // session is failed too.
  auto b = exec(ctx,
                "UPDATE backups SET status = 'failed', message = $1, completed_at = now() "
                "WHERE status IN ('pending', 'running') RETURNING id",
                backup_message);
  if (!b) return Fail(b.error());
  for (const auto& row : *b) out.BackupIDs.push_back(row.Text(0));
  // COALESCE turns a missing deployment into an empty string, which the loop at the end leaves out
  // of the result.
  auto r = exec(ctx,
                "UPDATE backups SET restore_status = 'failed', restore_message = $1, "
                "restore_updated_at = now() WHERE restore_status = 'running' "
                "RETURNING COALESCE(restore_deployment_id::text, '')",
                restore_message);
  if (!r) return Fail(r.error());
  // A deployment that was waiting for such a restore no longer is: what it
  // runs now is unknown, and the restore failed.
  auto d =
      exec(ctx,
           "UPDATE deployments d SET phase = 'failed', health_status = 'unhealthy', "
           "health_message = $3, health_checked_at = now(), "
           "updated_at = now() FROM backups b WHERE b.restore_deployment_id = d.id "
           "AND b.restore_status = 'failed' AND b.restore_message = $1 "
           "AND d.phase = 'pending' AND d.health_message = $2 || b.id::text",
           restore_message, kRestoringHealthPrefix, RestoreFailedHealthMessage(restore_message));
  if (!d) return Fail(d.error());
  // Lists the deployment of each restore that was cut off, whether or not the update above changed
  // that deployment. Backups that were restoring into the same deployment add its id more than
  // once.
  for (const auto& row : *r)
    if (!row.Text(0).empty()) out.RestoreDeploymentIDs.push_back(row.Text(0));
  return out;
}

// Touches only the backup's row. Replacing restore_deployment_id also decides which reports count
// from now on, as RecordBackupRestore turns away those for another deployment.
Status BackupQueries::StartBackupRestore(const Context& ctx, std::string_view backup_id,
                                         std::string_view deployment_id) {
  return sql::Done(exec(ctx,
                        "UPDATE backups SET restore_status = 'running', restore_message = NULL, "
                        "restore_deployment_id = $2, restore_updated_at = now() WHERE id = $1",
                        backup_id, deployment_id));
}

// Both rows change in one transaction. With only the first, the deployment would still show its
// old phase during the restore; with only the second, it would wait for a restore that no backup
// knows of.
Status BackupQueries::StartVolumeRestore(const Context& ctx, std::string_view backup_id,
                                         std::string_view deployment_id) {
  return inTx(ctx, [&](pg::Conn& c) -> Status {
    auto b = c.Exec(ctx,
                    "UPDATE backups SET restore_status = 'running', restore_message = NULL, "
                    "restore_deployment_id = $2, restore_updated_at = now() WHERE id = $1",
                    backup_id, deployment_id);
    if (!b) return Fail(b.error());
    // The health message is more than display text: EndRefusedRestore and FailInterruptedBackups
    // compare it, backup id included, to find the deployments that still wait. Its wording must
    // therefore come from the shared helper and prefix.
    auto d = c.Exec(ctx,
                    "UPDATE deployments SET phase = 'pending', health_status = 'unknown', "
                    "health_message = $2, health_checked_at = now(), updated_at = now() "
                    "WHERE id = $1",
                    deployment_id, RestoringHealthMessage(backup_id));
    if (!d) return Fail(d.error());
    return Ok();
  });
}

// The WHERE clause makes a stale refusal harmless: if the message already names backup b2, a
// refusal for b1 matches no row. A deployment without a matching current revision gets NULL from
// the subquery, which is not in the list, and so ends as failed.
Status BackupQueries::EndRefusedRestore(const Context& ctx, std::string_view deployment_id,
                                        std::string_view backup_id) {
  // Nothing was changed: the deployment's containers are as they were, so is
  // the revision they run. That revision ran (its verdict is there) and some
  // container runs: running; it ran and none does: stopped; it did not: failed.
  return sql::Done(exec(
      ctx,
      "UPDATE deployments d SET phase = CASE "
      "  WHEN (SELECT r.status FROM deployment_revisions r WHERE r.deployment_id = d.id "
      "        AND r.revision = d.current_revision) IN ('healthy', 'unhealthy', 'running') THEN "
      "    CASE WHEN EXISTS (SELECT 1 FROM server_containers c WHERE c.deployment_id = d.id "
      "                      AND c.state = 'running') THEN 'running' ELSE 'stopped' END "
      "  ELSE 'failed' END, updated_at = now() "
      "WHERE d.id = $1 AND d.phase = 'pending' AND d.health_message = $2",
      deployment_id, RestoringHealthMessage(backup_id)));
}

// After a start into deployment d2, a report about d1 changes nothing and gives false. When no
// start was recorded, the report itself fills in the deployment. Only the backup's row changes
// here; the deployment's phase is left to other calls.
Result<bool> BackupQueries::RecordBackupRestore(const Context& ctx, std::string_view backup_id,
                                                std::string_view deployment_id,
                                                std::string_view status, std::string_view message) {
  // A report without a recorded start (a restore sent by an earlier build)
  // still lands; one about an older restore into another deployment does not.
  auto rows = exec(ctx,
                   "UPDATE backups SET restore_status = $3, restore_message = $4, "
                   "restore_deployment_id = $2, restore_updated_at = now() WHERE id = $1 AND "
                   "(restore_deployment_id IS NULL OR restore_deployment_id = $2)",
                   backup_id, deployment_id, status, message);
  if (!rows) return Fail(rows.error());
  return rows->Affected() > 0;
}

// There is no condition on the current status, so an archive that arrives after the backup was
// marked failed still makes it completed. From then on UpdateBackupStatus and FailBackupInFlight
// leave the row alone.
Status BackupQueries::CompleteBackupUpload(const Context& ctx, std::string_view id,
                                           std::string_view storage_path, int64_t size_bytes) {
  return sql::Done(
      exec(ctx,
           "UPDATE backups SET status = 'completed', storage_path = $2, size_bytes = $3, "
           "completed_at = now(), message = NULL WHERE id = $1",
           id, storage_path, size_bytes));
}

Result<std::string> BackupQueries::GetBackupStoragePath(const Context& ctx, std::string_view id) {
  auto rows = exec(ctx, "SELECT storage_path FROM backups WHERE id = $1", id);
  if (!rows) return Fail(rows.error());
  // The row count is tested first because index 0 exists only when the backup does. An empty path
  // counts as no archive.
  if (rows->empty() || (*rows)[0].Text(0).empty()) return Fail(ErrNotFound);
  return (*rows)[0].Text(0);
}

// Deletes the row but not the archive on disk. The storage path is gone with the row, so a caller
// that has to remove the archive must read the path beforehand.
Status BackupQueries::DeleteBackup(const Context& ctx, std::string_view id) {
  return sql::Done(exec(ctx, "DELETE FROM backups WHERE id = $1", id));
}

// Either limit is enough to expire a backup, and a limit of 0 is off, so with both at 0 nothing is
// selected. With a count of 3 and five completed backups, the newest has rank 1 and those ranked 4
// and 5 are selected. Age is measured from the caller's `now`, not from the database's clock.
Result<std::vector<ExpiredBackup>> BackupQueries::ExpiredBackups(
    const Context& ctx, std::string_view deployment_id, int64_t retention_days,
    int64_t retention_count, std::chrono::system_clock::time_point now) {
  // Ranks are computed in the inner query because a window function cannot stand in WHERE. The
  // clone job test comes after the ranking, so a backup held by a job still takes up its rank and
  // does not cause a newer one to be kept or dropped in its place.
  auto rows = exec(
      ctx,
      fmt::format(
          "SELECT id, storage_path FROM ("
          "SELECT b.id, b.storage_path, b.created_at, "
          "row_number() OVER (ORDER BY b.created_at DESC, b.id) AS rank "
          "FROM backups b WHERE b.deployment_id = $1 AND b.status = 'completed') ranked "
          "WHERE (($2::int > 0 AND created_at < $4::timestamptz - make_interval(days => $2::int)) "
          "OR ($3::bigint > 0 AND rank > $3::bigint)) "
          "AND NOT EXISTS (SELECT 1 FROM database_clone_jobs j WHERE j.backup_id = ranked.id "
          "AND j.status IN ('pending', 'dispatched')) "
          "ORDER BY created_at, id LIMIT {}",
          kExpiredBackupsMax),
      deployment_id, retention_days, retention_count, sql::TimeParam(now));
  if (!rows) return Fail(rows.error());
  std::vector<ExpiredBackup> out;
  // The path stays optional, so a completed row without one can be told apart from one with a
  // path.
  for (const auto& row : *rows) out.push_back({row.Text(0), row.Value(1)});
  return out;
}

// A second grant for the same pair overwrites the expiry even when the new time is earlier, so it
// can shorten a grant as well as extend it.
Status BackupQueries::GrantBackupRestore(const Context& ctx, std::string_view backup_id,
                                         std::string_view server_id,
                                         std::chrono::system_clock::time_point expires_at) {
  return sql::Done(exec(ctx,
                        "INSERT INTO backup_restore_grants (backup_id, server_id, expires_at) "
                        "VALUES ($1, $2, $3) ON CONFLICT (backup_id, server_id) "
                        "DO UPDATE SET expires_at = EXCLUDED.expires_at",
                        backup_id, server_id, sql::TimeParam(expires_at)));
}

// Only looks and consumes nothing, so a true answer does not promise that a later
// UseBackupRestoreGrant succeeds: the grant may expire or be used in between.
Result<bool> BackupQueries::HasBackupRestoreGrant(const Context& ctx, std::string_view backup_id,
                                                  std::string_view server_id) {
  auto rows = exec(ctx,
                   "SELECT EXISTS (SELECT 1 FROM backup_restore_grants WHERE backup_id = $1 "
                   "AND server_id = $2 AND expires_at > now())",
                   backup_id, server_id);
  if (!rows) return Fail(rows.error());
  // SELECT EXISTS yields exactly one row whether or not a grant was found, so index 0 is there.
  return (*rows)[0].Bool(0);
}

// Deleting the row is what claims the grant: of two calls at the same moment, one removes it and
// the other finds nothing left. An expired grant does not match, so it gives false and its row
// stays.
Result<bool> BackupQueries::UseBackupRestoreGrant(const Context& ctx, std::string_view backup_id,
                                                  std::string_view server_id) {
  auto rows = exec(ctx,
                   "DELETE FROM backup_restore_grants WHERE backup_id = $1 AND server_id = $2 "
                   "AND expires_at > now()",
                   backup_id, server_id);
  if (!rows) return Fail(rows.error());
  // The conflict target in GrantBackupRestore requires the pair to be unique, so the count is 0 or
  // 1.
  return rows->Affected() == 1;
}

}  // namespace vl::store
