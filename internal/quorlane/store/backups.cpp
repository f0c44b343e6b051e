#include "internal/quorlane/store/backups.h"

#include <nlohmann/json.hpp>

#include "internal/quorlane/store/sqlutil.h"
#include "internal/shared/json/json.h"
#include "internal/shared/text/timefmt.h"

namespace vl::store {

namespace {

constexpr std::string_view kBackupColumns =
    "id, deployment_id, server_id, status, COALESCE(message, ''), origin, quiesced, format, "
    "size_bytes, created_at, completed_at";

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
  if (auto st = r.Err(); !st) return Fail(st.error());
  return b;
}

Status done(const Result<pg::Rows>& rows) {
  if (!rows) return Fail(rows.error());
  return Ok();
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
}

Result<std::string> BackupQueries::CreateBackup(const Context& ctx, std::string_view deployment_id,
                                                std::string_view server_id,
                                                std::string_view created_by,
                                                std::string_view origin, bool quiesced,
                                                std::string_view format) {
  auto rows =
      exec(ctx,
           "INSERT INTO backups (deployment_id, server_id, status, created_by, origin, "
           "quiesced, format) VALUES ($1, $2, 'pending', $3, $4, $5, $6) RETURNING id",
           deployment_id, server_id, sql::NullIfEmpty(created_by), origin, quiesced, format);
  if (!rows) return Fail(rows.error());
  return (*rows)[0].Text(0);
}

Result<Backup> BackupQueries::GetBackup(const Context& ctx, std::string_view id) {
  return sql::ScanOne<Backup>(
      exec(ctx, fmt::format("SELECT {} FROM backups WHERE id = $1", kBackupColumns), id),
      scanBackup, ErrNotFound);
}

Result<std::vector<Backup>> BackupQueries::ListBackupsForDeployment(
    const Context& ctx, std::string_view deployment_id) {
  return sql::ScanAll<Backup>(exec(ctx,
                                   fmt::format("SELECT {} FROM backups WHERE deployment_id = $1 "
                                               "ORDER BY created_at DESC, id LIMIT {}",
                                               kBackupColumns, kBackupListMax),
                                   deployment_id),
                              scanBackup);
}

Status BackupQueries::UpdateBackupStatus(const Context& ctx, std::string_view id,
                                         std::string_view status, std::string_view message) {
  return done(exec(ctx,
                   "UPDATE backups SET status = $2::text, message = $3, completed_at = "
                   "CASE WHEN $2::text IN ('completed', 'failed') THEN now() ELSE completed_at END "
                   // A late report never moves a backup whose archive arrived.
                   "WHERE id = $1 AND status <> 'completed'",
                   id, status, message));
}

Status BackupQueries::CompleteBackupUpload(const Context& ctx, std::string_view id,
                                           std::string_view storage_path, int64_t size_bytes) {
  return done(exec(ctx,
                   "UPDATE backups SET status = 'completed', storage_path = $2, size_bytes = $3, "
                   "completed_at = now(), message = NULL WHERE id = $1",
                   id, storage_path, size_bytes));
}

Result<std::string> BackupQueries::GetBackupStoragePath(const Context& ctx, std::string_view id) {
  auto rows = exec(ctx, "SELECT storage_path FROM backups WHERE id = $1", id);
  if (!rows) return Fail(rows.error());
  if (rows->empty() || (*rows)[0].Text(0).empty()) return Fail(ErrNotFound);
  return (*rows)[0].Text(0);
}

Status BackupQueries::DeleteBackup(const Context& ctx, std::string_view id) {
  return done(exec(ctx, "DELETE FROM backups WHERE id = $1", id));
}

Result<std::vector<ExpiredBackup>> BackupQueries::ExpiredBackups(
    const Context& ctx, std::string_view deployment_id, int64_t retention_days,
    int64_t retention_count, std::chrono::system_clock::time_point now) {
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
  for (const auto& row : *rows) out.push_back({row.Text(0), row.Value(1)});
  return out;
}

Status BackupQueries::GrantBackupRestore(const Context& ctx, std::string_view backup_id,
                                         std::string_view server_id,
                                         std::chrono::system_clock::time_point expires_at) {
  return done(exec(ctx,
                   "INSERT INTO backup_restore_grants (backup_id, server_id, expires_at) "
                   "VALUES ($1, $2, $3) ON CONFLICT (backup_id, server_id) "
                   "DO UPDATE SET expires_at = EXCLUDED.expires_at",
                   backup_id, server_id, sql::TimeParam(expires_at)));
}

Result<bool> BackupQueries::HasBackupRestoreGrant(const Context& ctx, std::string_view backup_id,
                                                  std::string_view server_id) {
  auto rows = exec(ctx,
                   "SELECT EXISTS (SELECT 1 FROM backup_restore_grants WHERE backup_id = $1 "
                   "AND server_id = $2 AND expires_at > now())",
                   backup_id, server_id);
  if (!rows) return Fail(rows.error());
  return (*rows)[0].Bool(0);
}

Result<bool> BackupQueries::UseBackupRestoreGrant(const Context& ctx, std::string_view backup_id,
                                                  std::string_view server_id) {
  auto rows = exec(ctx,
                   "DELETE FROM backup_restore_grants WHERE backup_id = $1 AND server_id = $2 "
                   "AND expires_at > now()",
                   backup_id, server_id);
  if (!rows) return Fail(rows.error());
  return rows->Affected() == 1;
}

}  // namespace vl::store
