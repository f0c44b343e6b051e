/*
 * Keeps container schedules in the container_schedules table and renders them as JSON. Reads that
 * return a Schedule select one shared column list and go through one row scanner. For a run,
 * DueSchedules finds candidates, ClaimRun takes one by the due time that was read and returns a
 * start stamp, and RecordRunOutcome needs that stamp to write the result. RecordRun writes a run
 * without any claim.
 */
#include "internal/quorlane/store/schedules.h"

#include <nlohmann/json.hpp>

#include "internal/quorlane/store/sqlutil.h"
#include "internal/shared/json/json.h"
#include "internal/shared/text/timefmt.h"

namespace vl::store {

namespace {

// The order is a contract with scanSchedule, which reads by position: a column added or moved here
// must be added or moved there too.
constexpr std::string_view kScheduleColumns =
    "id, server_id, container_id, container_name, action, schedule_type, cron_expr, run_once_at, "
    "next_run_at, last_run_at, last_run_status, enabled, created_by, created_at";

Result<Schedule> scanSchedule(sql::RowReader& r) {
  Schedule s;
  s.ID = r.Text();
  s.ServerID = r.Text();
  s.ContainerID = r.Text();
  s.ContainerName = r.Text();
  s.Action = r.Text();
  s.ScheduleType = r.Text();
  s.CronExpr = r.OptText();
  s.RunOnceAt = r.OptTime();
  s.NextRunAt = r.Time();
  s.LastRunAt = r.OptTime();
  s.LastRunStatus = r.OptText();
  s.Enabled = r.Bool();
  s.CreatedBy = r.OptText();
  s.CreatedAt = r.Time();
  // Read errors are checked once, after the last column, so s must not be used before this point.
  if (auto st = r.Err(); !st) return Fail(st.error());
  return s;
}

// For statements aimed at one id: no affected row means the id does not exist. PostgreSQL also
// counts a row updated to the value it already had, so setting the same state twice still
// succeeds.
Status changedOne(const Result<pg::Rows>& rows) {
  if (!rows) return Fail(rows.error());
  if (rows->Affected() == 0) return Fail(ErrNotFound);
  return Ok();
}

}  // namespace

void to_json(nlohmann::json& j, const Schedule& s) {
  j = nlohmann::json::object();
  j["id"] = s.ID;
  j["serverId"] = s.ServerID;
  j["containerId"] = s.ContainerID;
  j["containerName"] = s.ContainerName;
  j["action"] = s.Action;
  j["scheduleType"] = s.ScheduleType;
  json::SetOptional(j, "cronExpr", s.CronExpr);
  // An unset time leaves its key out instead of writing null.
  if (s.RunOnceAt) j["runOnceAt"] = FormatRFC3339(*s.RunOnceAt);
  j["nextRunAt"] = FormatRFC3339(s.NextRunAt);
  if (s.LastRunAt) j["lastRunAt"] = FormatRFC3339(*s.LastRunAt);
  json::SetOptional(j, "lastRunStatus", s.LastRunStatus);
  j["enabled"] = s.Enabled;
  json::SetOptional(j, "createdBy", s.CreatedBy);
  j["createdAt"] = FormatRFC3339(s.CreatedAt);
}

// The statement names neither enabled nor created_at, so the table supplies both, and the new id
// comes back through RETURNING.
Result<std::string> ScheduleQueries::CreateSchedule(const Context& ctx, const NewSchedule& s) {
  auto rows = exec(ctx,
                   "INSERT INTO container_schedules (server_id, container_id, container_name, "
                   "action, schedule_type, cron_expr, run_once_at, next_run_at, created_by) "
                   "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) RETURNING id",
                   s.ServerID, s.ContainerID, s.ContainerName, s.Action, s.ScheduleType, s.CronExpr,
                   sql::OptTimeParam(s.RunOnceAt), sql::TimeParam(s.NextRunAt), s.CreatedBy);
  if (!rows) return Fail(rows.error());
  // An INSERT of one VALUES row either fails or returns that row, so index 0 exists here.
  return (*rows)[0].Text(0);
}

Result<Schedule> ScheduleQueries::GetSchedule(const Context& ctx, std::string_view id) {
  return sql::ScanOne<Schedule>(
      exec(ctx, fmt::format("SELECT {} FROM container_schedules WHERE id = $1", kScheduleColumns),
           id),
      scanSchedule, ErrNotFound);
}

Result<std::vector<Schedule>> ScheduleQueries::ListSchedules(const Context& ctx,
                                                             const ScheduleFilter& f) {
  std::string q = fmt::format("SELECT {} FROM container_schedules", kScheduleColumns);
  pg::Params params;
  std::vector<std::string> where;
  if (!f.ServerID.empty()) {
    // The value is pushed before the placeholder is written, so params.size() is its 1-based
    // number. With only ContainerID set, the clause becomes container_id = $1; with both set, it
    // is $2.
    params.push_back(f.ServerID);
    where.push_back(fmt::format("server_id = ${}", params.size()));
  }
  if (!f.ContainerID.empty()) {
    params.push_back(f.ContainerID);
    where.push_back(fmt::format("container_id = ${}", params.size()));
  }
  if (!where.empty()) q += fmt::format(" WHERE {}", fmt::join(where, " AND "));
  // The id breaks ties between equal creation times, which keeps the order stable from call to
  // call.
  q += " ORDER BY created_at DESC, id";
  return sql::ScanAll<Schedule>(query(ctx, q, params), scanSchedule);
}

Result<std::vector<Schedule>> ScheduleQueries::DueSchedules(
    const Context& ctx, std::chrono::system_clock::time_point at) {
  return sql::ScanAll<Schedule>(
      exec(ctx,
           fmt::format("SELECT {} FROM container_schedules WHERE enabled AND next_run_at <= $1",
                       kScheduleColumns),
           sql::TimeParam(at)),
      scanSchedule);
}

// Leaves next_run_at alone, so a schedule enabled again after its time has passed is due at once.
Status ScheduleQueries::UpdateScheduleEnabled(const Context& ctx, std::string_view id,
                                              bool enabled) {
  return changedOne(
      exec(ctx, "UPDATE container_schedules SET enabled = $2 WHERE id = $1", id, enabled));
}

// Takes a run by a conditional update: the row must still be enabled and still carry the due time
// the caller read. Say due is 10:00 and next_run_at 11:00: the first claim moves the row to 11:00,
// so a second one for 10:00 matches nothing. Without a next time the row keeps its old one but is
// disabled, which also stops a second claim.
Result<std::optional<std::chrono::system_clock::time_point>> ScheduleQueries::ClaimRun(
    const Context& ctx, std::string_view id, std::chrono::system_clock::time_point due,
    std::string_view status,
    const std::optional<std::chrono::system_clock::time_point>& next_run_at) {
  std::optional<std::chrono::system_clock::time_point> run_at;
  auto st = inClaim(ctx, [&](pg::Conn& c) -> Status {
    auto rows = c.Exec(ctx,
                       "UPDATE container_schedules SET last_run_at = now(), last_run_status = $3, "
                       "next_run_at = COALESCE($4, next_run_at), enabled = $4 IS NOT NULL "
                       "WHERE id = $1 AND enabled AND next_run_at = $2 RETURNING last_run_at",
                       id, sql::TimeParam(due), status, sql::OptTimeParam(next_run_at));
    if (!rows) return Fail(rows.error());
    // No match is not an error: run_at stays empty, telling the caller that this run is not its to
    // start.
    if (rows->empty()) return Ok();
    sql::RowReader r((*rows)[0]);
    run_at = r.Time();
    return r.Err();
  });
  if (!st) return Fail(st.error());
  return run_at;
}

// Matches on the stamp ClaimRun returned, so a late result cannot overwrite a newer run's status.
// The update moves last_run_at to the finish time, which uses the stamp up. Matching no row still
// returns success.
Status ScheduleQueries::RecordRunOutcome(const Context& ctx, std::string_view id,
                                         std::chrono::system_clock::time_point run_at,
                                         std::string_view status) {
  auto rows = exec(ctx,
                   "UPDATE container_schedules SET last_run_at = now(), last_run_status = $3 "
                   "WHERE id = $1 AND last_run_at = $2",
                   id, sql::TimeParam(run_at), status);
  if (!rows) return Fail(rows.error());
  return Ok();
}

// Unlike ClaimRun, this checks neither the due time nor enabled. Without a next time it disables
// the schedule and keeps the old next_run_at; an unknown id is not reported.
Status ScheduleQueries::RecordRun(
    const Context& ctx, std::string_view id, std::string_view status,
    const std::optional<std::chrono::system_clock::time_point>& next_run_at) {
  Result<pg::Rows> rows =
      next_run_at
          ? exec(ctx,
                 "UPDATE container_schedules SET last_run_at = now(), last_run_status = $2, "
                 "next_run_at = $3 WHERE id = $1",
                 id, status, sql::TimeParam(*next_run_at))
          : exec(ctx,
                 "UPDATE container_schedules SET last_run_at = now(), last_run_status = $2, "
                 "enabled = false WHERE id = $1",
                 id, status);
  if (!rows) return Fail(rows.error());
  return Ok();
}

Status ScheduleQueries::DeleteSchedule(const Context& ctx, std::string_view id) {
  return changedOne(exec(ctx, "DELETE FROM container_schedules WHERE id = $1", id));
}

}  // namespace vl::store
