/*
 * Reads and writes database_instances rows, the records behind managed databases. Full reads share
 * one SELECT, joined with the server and the deployment, and one positional scanner; each method
 * adds only its own WHERE and ORDER BY. Edits by id go through changedOne, which reports a missing
 * row as ErrNotFound. For scheduled backups, DueDatabaseBackups finds candidates,
 * ClaimDatabaseBackupRun lets one caller take a given run, and RecordDatabaseBackupRun stores the
 * outcome.
 */
#include "internal/quorlane/store/database_instances.h"

#include <nlohmann/json.hpp>

#include "internal/quorlane/store/sqlutil.h"
#include "internal/shared/json/json.h"
#include "internal/shared/text/timefmt.h"

namespace vl::store {

namespace {

// Callers append conditions that use the aliases d, s and dep, so those names must stay. Both
// joins are inner, so an instance is returned only while its server and deployment rows exist. The
// last column looks up the current revision's message only in phase 'failed' and is '' otherwise,
// also when that revision has no row. The cast on cpus gives r.Double() a float8 to read.
constexpr std::string_view kInstanceSelect =
    "SELECT d.id, d.name, d.engine, d.version, d.deployment_id, d.compose_file_id, d.server_id, "
    "d.primary_service, s.name, COALESCE(s.hostname, ''), d.database_name, d.admin_username, "
    "d.port, d.access, d.profile, d.storage_gb, d.memory_mb, d.cpus::float8, "
    "d.high_availability, d.admin_secret_id, d.backup_cron, d.backup_next_run_at, "
    "d.backup_last_run_at, d.backup_last_status, d.backup_consistent, d.retention_days, "
    "d.retention_count, d.created_by, d.created_at, dep.phase, dep.health_status, "
    "dep.health_message, CASE WHEN dep.phase = 'failed' THEN COALESCE((SELECT r.status_message "
    "FROM deployment_revisions r WHERE r.deployment_id = dep.id AND r.revision = "
    "dep.current_revision), '') ELSE '' END "
    "FROM database_instances d JOIN servers s ON s.id = d.server_id "
    "JOIN deployments dep ON dep.id = d.deployment_id";

// Takes the 33 columns of kInstanceSelect strictly in order. Swapping two neighbours of the same
// type, such as the two retention columns, would still compile and scan but fill the wrong fields,
// so change both places together. The Opt readers are for columns that may be NULL.
Result<DatabaseInstance> scanDatabaseInstance(sql::RowReader& r) {
  DatabaseInstance d;
  d.ID = r.Text();
  d.Name = r.Text();
  d.Engine = r.Text();
  d.Version = r.Text();
  d.DeploymentID = r.Text();
  d.ComposeFileID = r.OptText();
  d.ServerID = r.Text();
  d.PrimaryService = r.Text();
  d.ServerName = r.Text();
  d.ServerHostname = r.Text();
  d.DatabaseName = r.Text();
  d.AdminUsername = r.Text();
  d.Port = r.Int();
  d.Access = r.Text();
  d.Profile = r.Text();
  d.StorageGB = r.Int();
  d.MemoryMB = r.Int();
  d.CPUs = r.Double();
  d.HighAvailability = r.Bool();
  d.AdminSecretID = r.OptText();
  d.BackupCron = r.OptText();
  d.BackupNextRunAt = r.OptTime();
  d.BackupLastRunAt = r.OptTime();
  d.BackupLastStatus = r.OptText();
  d.BackupConsistent = r.Bool();
  d.RetentionDays = r.Int();
  d.RetentionCount = r.Int();
  d.CreatedBy = r.OptText();
  d.CreatedAt = r.Time();
  d.Phase = r.Text();
  d.HealthStatus = r.Text();
  d.HealthMessage = r.Text();
  d.FailureReason = r.Text();
  if (auto st = r.Err(); !st) return Fail(st.error());
  return d;
}

// PostgreSQL counts the rows matched, not the values that differ, so writing the same values again
// is still Ok and zero means the id doesn't exist.
Status changedOne(const Result<pg::Rows>& rows) {
  if (!rows) return Fail(rows.error());
  if (rows->Affected() == 0) return Fail(ErrNotFound);
  return Ok();
}

}  // namespace

void to_json(nlohmann::json& j, const DatabaseInstance& d) {
  j = nlohmann::json::object();
  j["id"] = d.ID;
  j["name"] = d.Name;
  j["engine"] = d.Engine;
  j["version"] = d.Version;
  j["deploymentId"] = d.DeploymentID;
  json::SetOptional(j, "composeFileId", d.ComposeFileID);
  j["serverId"] = d.ServerID;
  j["primaryService"] = d.PrimaryService;
  j["serverName"] = d.ServerName;
  j["serverHostname"] = d.ServerHostname;
  j["databaseName"] = d.DatabaseName;
  j["adminUsername"] = d.AdminUsername;
  j["port"] = d.Port;
  j["access"] = d.Access;
  j["profile"] = d.Profile;
  j["storageGb"] = d.StorageGB;
  j["memoryMb"] = d.MemoryMB;
  j["cpus"] = d.CPUs;
  j["highAvailability"] = d.HighAvailability;
  json::SetOptional(j, "adminSecretId", d.AdminSecretID);
  json::SetOptional(j, "backupCron", d.BackupCron);
  sql::SetTime(j, "backupNextRunAt", d.BackupNextRunAt);
  sql::SetTime(j, "backupLastRunAt", d.BackupLastRunAt);
  json::SetOptional(j, "backupLastStatus", d.BackupLastStatus);
  j["backupConsistent"] = d.BackupConsistent;
  j["retentionDays"] = d.RetentionDays;
  j["retentionCount"] = d.RetentionCount;
  json::SetOptional(j, "createdBy", d.CreatedBy);
  j["createdAt"] = FormatRFC3339(d.CreatedAt);
  j["phase"] = d.Phase;
  j["healthStatus"] = d.HealthStatus;
  // These two keys are left out when empty, so a client can't count on finding them.
  if (!d.HealthMessage.empty()) j["healthMessage"] = d.HealthMessage;
  if (!d.FailureReason.empty()) j["failureReason"] = d.FailureReason;
}

Result<std::string> DatabaseInstanceQueries::InsertDatabaseInstance(const Context& ctx,
                                                                    const NewDatabaseInstance& in) {
  // Arguments bind by position: $5 is ComposeFileID, $17 AdminSecretID, $18 the cron and $23
  // CreatedBy. A new column needs its name, its placeholder and its argument at the same place in
  // all three lists. The plain strings that use empty for none go through NullIfEmpty, while the
  // cron and next run are already optionals.
  auto rows = exec(
      ctx,
      "INSERT INTO database_instances (name, engine, version, deployment_id, compose_file_id, "
      "server_id, primary_service, database_name, admin_username, port, access, profile, "
      "storage_gb, memory_mb, cpus, high_availability, admin_secret_id, backup_cron, "
      "backup_next_run_at, backup_consistent, retention_days, retention_count, created_by) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, "
      "$19, $20, $21, $22, $23) RETURNING id",
      in.Name, in.Engine, in.Version, in.DeploymentID, sql::NullIfEmpty(in.ComposeFileID),
      in.ServerID, in.PrimaryService, in.DatabaseName, in.AdminUsername, in.Port, in.Access,
      in.Profile, in.StorageGB, in.MemoryMB, in.CPUs, in.HighAvailability,
      sql::NullIfEmpty(in.AdminSecretID), in.Backup.Cron, sql::OptTimeParam(in.Backup.NextRunAt),
      in.Backup.Consistent, in.Backup.RetentionDays, in.Backup.RetentionCount,
      sql::NullIfEmpty(in.CreatedBy));
  if (!rows) return Fail(rows.error());
  // A single-row INSERT that succeeds returns exactly one row, so the index needs no check.
  return (*rows)[0].Text(0);
}

Result<DatabaseInstance> DatabaseInstanceQueries::GetDatabaseInstance(const Context& ctx,
                                                                      std::string_view id) {
  return sql::ScanOne<DatabaseInstance>(
      exec(ctx, fmt::format("{} WHERE d.id = $1", kInstanceSelect), id), scanDatabaseInstance,
      ErrNotFound);
}

Result<DatabaseInstance> DatabaseInstanceQueries::GetDatabaseInstanceByDeployment(
    const Context& ctx, std::string_view deployment_id) {
  return sql::ScanOne<DatabaseInstance>(
      exec(ctx, fmt::format("{} WHERE d.deployment_id = $1", kInstanceSelect), deployment_id),
      scanDatabaseInstance, ErrNotFound);
}

Result<std::vector<DatabaseInstance>> DatabaseInstanceQueries::ListDatabaseInstances(
    const Context& ctx) {
  // The filter on removed servers is here and not in kInstanceSelect, because the lookups by id
  // and by deployment must still find such instances. The id settles equal creation times.
  return sql::ScanAll<DatabaseInstance>(
      exec(ctx, fmt::format("{} WHERE s.removed_at IS NULL ORDER BY d.created_at DESC, d.id",
                            kInstanceSelect)),
      scanDatabaseInstance);
}

Result<bool> DatabaseInstanceQueries::DatabaseNameTaken(const Context& ctx, std::string_view name) {
  auto rows = exec(ctx, "SELECT EXISTS (SELECT 1 FROM database_instances WHERE name = $1)", name);
  if (!rows) return Fail(rows.error());
  // SELECT EXISTS gives one row whether or not the name is found.
  return (*rows)[0].Bool(0);
}

Result<PortUse> DatabaseInstanceQueries::DatabasePortTaken(const Context& ctx,
                                                           std::string_view server_id,
                                                           int64_t port) {
  // If several instances share the port, the oldest is named as the holder. Instances are matched
  // on the record alone, whatever the phase of their deployment.
  auto rows = exec(ctx,
                   "SELECT name FROM database_instances WHERE server_id = $1 AND port = $2 "
                   "ORDER BY created_at, id LIMIT 1",
                   server_id, port);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return PortUse{};
  return PortUse{(*rows)[0].Text(0), true};
}

Status DatabaseInstanceQueries::UpdateDatabaseConfiguration(const Context& ctx, std::string_view id,
                                                            std::string_view version,
                                                            int64_t memory_mb, double cpus,
                                                            int64_t storage_gb) {
  // All four values are overwritten, so a caller changing one has to pass the current values of
  // the others.
  return changedOne(exec(ctx,
                         "UPDATE database_instances SET version = $2, memory_mb = $3, cpus = $4, "
                         "storage_gb = $5 WHERE id = $1",
                         id, version, memory_mb, cpus, storage_gb));
}

Status DatabaseInstanceQueries::DeleteDatabaseInstance(const Context& ctx, std::string_view id) {
  return changedOne(exec(ctx, "DELETE FROM database_instances WHERE id = $1", id));
}

Status DatabaseInstanceQueries::UpdateDatabaseBackupPolicy(const Context& ctx, std::string_view id,
                                                           const BackupPolicy& p) {
  // Replaces the policy as a whole, including the next run, so a changed cron needs a newly
  // computed NextRunAt with it. The last run's time and status are kept.
  return changedOne(exec(ctx,
                         "UPDATE database_instances SET backup_cron = $2, backup_next_run_at = $3, "
                         "backup_consistent = $4, retention_days = $5, retention_count = $6 "
                         "WHERE id = $1",
                         id, p.Cron, sql::OptTimeParam(p.NextRunAt), p.Consistent, p.RetentionDays,
                         p.RetentionCount));
}

Result<std::vector<DatabaseInstance>> DatabaseInstanceQueries::DueDatabaseBackups(
    const Context& ctx, std::chrono::system_clock::time_point at) {
  // A row without a next run is never due, since comparing NULL with $1 is not true in SQL.
  // Reading a row here reserves nothing; the caller still has to claim it.
  return sql::ScanAll<DatabaseInstance>(
      exec(ctx,
           fmt::format("{} WHERE d.backup_cron IS NOT NULL AND d.backup_next_run_at <= $1 "
                       "AND s.removed_at IS NULL ORDER BY d.backup_next_run_at, d.id",
                       kInstanceSelect),
           sql::TimeParam(at)),
      scanDatabaseInstance);
}

// Compares and sets in one statement. Say two callers both read 02:00 as due and pass 03:00 as the
// next run: the first moves the row to 03:00, the second still looks for 02:00, matches nothing
// and gets false. `due` must therefore be the BackupNextRunAt that was read, not the current time.
Result<bool> DatabaseInstanceQueries::ClaimDatabaseBackupRun(
    const Context& ctx, std::string_view id, std::chrono::system_clock::time_point due,
    const std::optional<std::chrono::system_clock::time_point>& next_run_at) {
  bool claimed = false;
  auto st = inClaim(ctx, [&](pg::Conn& c) -> Status {
    // Runs on the connection handed in by inClaim, not through exec, so that the update belongs to
    // the claim and its check of the term.
    auto rows = c.Exec(ctx,
                       "UPDATE database_instances SET backup_next_run_at = $3 "
                       "WHERE id = $1 AND backup_cron IS NOT NULL AND backup_next_run_at = $2",
                       id, sql::TimeParam(due), sql::OptTimeParam(next_run_at));
    if (!rows) return Fail(rows.error());
    claimed = rows->Affected() > 0;
    return Ok();
  });
  // Tested before `claimed` is returned: the flag may already be true when inClaim itself fails,
  // and that must not count as a claim.
  if (!st) return Fail(st.error());
  return claimed;
}

Status DatabaseInstanceQueries::RecordDatabaseBackupRun(
    const Context& ctx, std::string_view id, std::string_view status,
    const std::optional<std::chrono::system_clock::time_point>& next_run_at) {
  // Sets the next run without comparing it, so the value given here replaces the one left by
  // ClaimDatabaseBackupRun. The affected count is ignored, which lets an instance deleted during
  // its backup pass without an error.
  auto rows = exec(ctx,
                   "UPDATE database_instances SET backup_last_run_at = now(), "
                   "backup_last_status = $2, backup_next_run_at = $3 WHERE id = $1",
                   id, status, sql::OptTimeParam(next_run_at));
  if (!rows) return Fail(rows.error());
  return Ok();
}

Result<std::vector<DatabaseInstance>> DatabaseInstanceQueries::ListDatabaseInstancesWithRetention(
    const Context& ctx) {
  // Either limit is enough: 0 days with a count of 7 is listed, 0 and 0 is not.
  return sql::ScanAll<DatabaseInstance>(
      exec(ctx, fmt::format("{} WHERE d.retention_days > 0 OR d.retention_count > 0 "
                            "ORDER BY d.created_at, d.id",
                            kInstanceSelect)),
      scanDatabaseInstance);
}

}  // namespace vl::store
