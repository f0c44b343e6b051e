/*
 * Keeps container alert rules and the alerts themselves in PostgreSQL and turns both into JSON.
 * Reads pair a fixed column list with a scan function that takes the columns by position, so the
 * two must change together. An alert is opened as a row, refreshed while its condition lasts and
 * closed by setting resolved_at; it counts as open exactly while that column is null.
 * Acknowledging is a separate mark that does not close it. Resolved rows stay for listing until
 * they are pruned by age.
 */
#include "internal/quorlane/store/container_alerts.h"

#include <nlohmann/json.hpp>

#include "internal/quorlane/store/sqlutil.h"
#include "internal/shared/json/json.h"
#include "internal/shared/text/timefmt.h"

namespace vl::store {

namespace {

// The order must match the reads in scanContainerAlertRule; a column added to one side alone
// shifts the fields after it.
constexpr std::string_view kRuleColumns =
    "id, name, server_id, container_name, metric, threshold, duration_seconds, severity, enabled, "
    "created_by, created_at";

// Left joins keep alerts that have no matching rule or server row. The rule name may then be null
// and is read as optional, while a missing server name becomes '' because ServerName is a plain
// string. ListContainerAlerts appends its conditions to this text and relies on the alias a.
constexpr std::string_view kAlertSelect =
    "SELECT a.id, a.kind, a.rule_id, r.name, a.anomaly_kind, a.server_id, COALESCE(s.name, ''), "
    "a.container_id, a.container_name, a.metric, a.severity, a.threshold, a.value, a.message, "
    "a.started_at, a.last_seen_at, a.resolved_at, a.acknowledged_at, a.acknowledged_by "
    "FROM container_alerts a "
    "LEFT JOIN container_alert_rules r ON r.id = a.rule_id "
    "LEFT JOIN servers s ON s.id = a.server_id";

Result<ContainerAlertRule> scanContainerAlertRule(sql::RowReader& r) {
  ContainerAlertRule x;
  x.ID = r.Text();
  x.Name = r.Text();
  x.ServerID = r.OptText();
  x.ContainerName = r.OptText();
  x.Metric = r.Text();
  x.Threshold = r.Double();
  x.DurationSeconds = r.Int();
  x.Severity = r.Text();
  x.Enabled = r.Bool();
  x.CreatedBy = r.OptText();
  x.CreatedAt = r.Time();
  // Checked once after the last column, so a failed read returns the error and not a partly filled
  // rule.
  if (auto st = r.Err(); !st) return Fail(st.error());
  return x;
}

// Follows the column order of kAlertSelect. The optional reads mark the columns that may be null,
// such as the threshold or the resolution time.
Result<ContainerAlert> scanContainerAlert(sql::RowReader& r) {
  ContainerAlert a;
  a.ID = r.Text();
  a.Kind = r.Text();
  a.RuleID = r.OptText();
  a.RuleName = r.OptText();
  a.AnomalyKind = r.OptText();
  a.ServerID = r.Text();
  a.ServerName = r.Text();
  a.ContainerID = r.Text();
  a.ContainerName = r.Text();
  a.Metric = r.Text();
  a.Severity = r.Text();
  a.Threshold = r.OptDouble();
  a.Value = r.Double();
  a.Message = r.Text();
  a.StartedAt = r.Time();
  a.LastSeenAt = r.Time();
  a.ResolvedAt = r.OptTime();
  a.AcknowledgedAt = r.OptTime();
  a.AcknowledgedBy = r.OptText();
  if (auto st = r.Err(); !st) return Fail(st.error());
  return a;
}

}  // namespace

// An unset server or container matches everything, and set ones must be equal exactly. A rule with
// only the container "db" matches "db" on each server. Enabled is not looked at, so the caller has
// to leave out disabled rules.
bool ContainerAlertRule::Matches(std::string_view server_id,
                                 std::string_view container_name) const {
  if (ServerID && *ServerID != server_id) return false;
  if (ContainerName && *ContainerName != container_name) return false;
  return true;
}

// Identifies the same condition across refreshes. It uses the container's name and not its ID, so
// a recreated container keeps its key, and it leaves out severity and value, which a refresh may
// change. Missing parts become empty but keep their separator, so an alert without a rule cannot
// run its fields together.
std::string ContainerAlert::Key() const {
  return fmt::format("{}|{}|{}|{}|{}|{}", Kind, RuleID.value_or(""), AnomalyKind.value_or(""),
                     Metric, ServerID, ContainerName);
}

void to_json(nlohmann::json& j, const ContainerAlertRule& r) {
  j = nlohmann::json::object();
  j["id"] = r.ID;
  j["name"] = r.Name;
  json::SetOptional(j, "serverId", r.ServerID);
  json::SetOptional(j, "containerName", r.ContainerName);
  j["metric"] = r.Metric;
  j["threshold"] = r.Threshold;
  j["durationSeconds"] = r.DurationSeconds;
  j["severity"] = r.Severity;
  j["enabled"] = r.Enabled;
  json::SetOptional(j, "createdBy", r.CreatedBy);
  j["createdAt"] = FormatRFC3339(r.CreatedAt);
}

// The server name is written even when empty, which is what the select yields for an alert without
// a server row.
void to_json(nlohmann::json& j, const ContainerAlert& a) {
  j = nlohmann::json::object();
  j["id"] = a.ID;
  j["kind"] = a.Kind;
  json::SetOptional(j, "ruleId", a.RuleID);
  json::SetOptional(j, "ruleName", a.RuleName);
  json::SetOptional(j, "anomalyKind", a.AnomalyKind);
  j["serverId"] = a.ServerID;
  j["serverName"] = a.ServerName;
  j["containerId"] = a.ContainerID;
  j["containerName"] = a.ContainerName;
  j["metric"] = a.Metric;
  j["severity"] = a.Severity;
  json::SetOptional(j, "threshold", a.Threshold);
  j["value"] = a.Value;
  j["message"] = a.Message;
  j["startedAt"] = FormatRFC3339(a.StartedAt);
  j["lastSeenAt"] = FormatRFC3339(a.LastSeenAt);
  sql::SetTime(j, "resolvedAt", a.ResolvedAt);
  sql::SetTime(j, "acknowledgedAt", a.AcknowledgedAt);
  json::SetOptional(j, "acknowledgedBy", a.AcknowledgedBy);
}

// The id and creation time are left to the database; values for them in r are ignored. A
// successful insert of one row returns exactly one id, so reading row 0 is valid.
Result<std::string> ContainerAlertQueries::CreateContainerAlertRule(const Context& ctx,
                                                                    const ContainerAlertRule& r) {
  auto rows = exec(ctx,
                   "INSERT INTO container_alert_rules (name, server_id, container_name, metric, "
                   "threshold, duration_seconds, severity, enabled, created_by) "
                   "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) RETURNING id",
                   r.Name, r.ServerID, r.ContainerName, r.Metric, r.Threshold, r.DurationSeconds,
                   r.Severity, r.Enabled, r.CreatedBy);
  if (!rows) return Fail(rows.error());
  return (*rows)[0].Text(0);
}

Result<ContainerAlertRule> ContainerAlertQueries::GetContainerAlertRule(const Context& ctx,
                                                                        std::string_view id) {
  return sql::ScanOne<ContainerAlertRule>(
      exec(ctx, fmt::format("SELECT {} FROM container_alert_rules WHERE id = $1", kRuleColumns),
           id),
      scanContainerAlertRule, ErrNotFound);
}

// The id breaks ties between rules created at the same instant, which keeps the order stable
// between calls. The space after "WHERE enabled" separates it from ORDER BY.
Result<std::vector<ContainerAlertRule>> ContainerAlertQueries::ListContainerAlertRules(
    const Context& ctx, bool enabled_only) {
  return sql::ScanAll<ContainerAlertRule>(
      exec(ctx, fmt::format("SELECT {} FROM container_alert_rules {}ORDER BY created_at DESC, id",
                            kRuleColumns, enabled_only ? "WHERE enabled " : "")),
      scanContainerAlertRule);
}

// Writes all editable columns, so r must be the complete rule: an unset server or container is
// stored as null and widens the rule to all of them. The creator and creation time are not
// changed.
Status ContainerAlertQueries::UpdateContainerAlertRule(const Context& ctx,
                                                       const ContainerAlertRule& r) {
  auto rows = exec(ctx,
                   "UPDATE container_alert_rules SET name = $2, server_id = $3, "
                   "container_name = $4, metric = $5, threshold = $6, duration_seconds = $7, "
                   "severity = $8, enabled = $9 WHERE id = $1",
                   r.ID, r.Name, r.ServerID, r.ContainerName, r.Metric, r.Threshold,
                   r.DurationSeconds, r.Severity, r.Enabled);
  if (!rows) return Fail(rows.error());
  // PostgreSQL counts matched rows even when the values stay the same, so 0 means that the rule
  // does not exist, not that nothing changed.
  if (rows->Affected() == 0) return Fail(ErrNotFound);
  return Ok();
}

// Open alerts are found by their rule_id, so they are resolved before the rule goes. One
// transaction covers both steps, so that a failed deletion does not leave the alerts closed under
// a rule that still exists.
Status ContainerAlertQueries::DeleteContainerAlertRule(const Context& ctx, std::string_view id) {
  return inTx(ctx, [&](pg::Conn& c) -> Status {
    auto resolved = c.Exec(ctx,
                           "UPDATE container_alerts SET resolved_at = now() "
                           "WHERE rule_id = $1 AND resolved_at IS NULL",
                           id);
    if (!resolved) return Fail(resolved.error());
    auto deleted = c.Exec(ctx, "DELETE FROM container_alert_rules WHERE id = $1", id);
    if (!deleted) return Fail(deleted.error());
    if (deleted->Affected() == 0) return Fail(ErrNotFound);
    return Ok();
  });
}

// Names only the columns that the caller decides. The id and the start and last-seen times in a
// are not used; the table supplies them.
Status ContainerAlertQueries::OpenContainerAlert(const Context& ctx, const ContainerAlert& a) {
  return sql::Done(
      exec(ctx,
           "INSERT INTO container_alerts (kind, rule_id, anomaly_kind, server_id, "
           "container_id, container_name, metric, severity, threshold, value, message) "
           "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)",
           a.Kind, a.RuleID, a.AnomalyKind, a.ServerID, a.ContainerID, a.ContainerName, a.Metric,
           a.Severity, a.Threshold, a.Value, a.Message));
}

// The container ID is written too, since a container recreated under the same name gets a new one
// while the alert goes on. The start time and threshold stay as they were at opening.
Status ContainerAlertQueries::RefreshContainerAlert(const Context& ctx, std::string_view id,
                                                    std::string_view container_id,
                                                    std::string_view severity, double value,
                                                    std::string_view message) {
  return sql::Done(exec(ctx,
                        "UPDATE container_alerts SET last_seen_at = now(), container_id = $2, "
                        "severity = $3, value = $4, message = $5 WHERE id = $1",
                        id, container_id, severity, value, message));
}

// The null check keeps the first resolution time when an alert is resolved twice; otherwise a
// repeat would postpone its pruning.
Status ContainerAlertQueries::ResolveContainerAlert(const Context& ctx, std::string_view id) {
  return sql::Done(exec(
      ctx, "UPDATE container_alerts SET resolved_at = now() WHERE id = $1 AND resolved_at IS NULL",
      id));
}

// True when this call set the mark, false when the alert already had one. If two users acknowledge
// the same alert, one gets count 1 and true, the other count 0 and false, and the first name
// stays. A resolved alert can be acknowledged as well.
Result<bool> ContainerAlertQueries::AcknowledgeContainerAlert(const Context& ctx,
                                                              std::string_view id,
                                                              std::string_view user_id) {
  // One statement: the update's guard decides the winner, and the existence
  // check reads the row as it was before, so "already acknowledged" and "no such
  // alert" are told apart without a second round trip.
  auto rows = exec(ctx,
                   "WITH ack AS (UPDATE container_alerts SET acknowledged_at = now(), "
                   "acknowledged_by = $2 WHERE id = $1 AND acknowledged_at IS NULL RETURNING 1) "
                   "SELECT (SELECT count(*) FROM ack), "
                   "EXISTS (SELECT 1 FROM container_alerts WHERE id = $1)",
                   id, user_id);
  if (!rows) return Fail(rows.error());
  // Existence is tested before the count, because a count of 0 alone would also fit an id that is
  // not there.
  if (!(*rows)[0].Bool(1)) return Fail(ErrNotFound);
  return (*rows)[0].Int(0) == 1;
}

// Builds the query from the filters that are set. Each value is pushed before its condition is
// written, so params.size() is its placeholder number. With a server, a server range and a limit,
// these are $1, $2 and $3, and $4.
Result<std::vector<ContainerAlert>> ContainerAlertQueries::ListContainerAlerts(
    const Context& ctx, const ContainerAlertFilter& f) {
  std::string q(kAlertSelect);
  pg::Params params;
  std::vector<std::string> where;
  if (f.OpenOnly) where.push_back("a.resolved_at IS NULL");
  if (!f.ServerID.empty()) {
    params.push_back(f.ServerID);
    where.push_back(fmt::format("a.server_id = ${}", params.size()));
  }
  if (!f.ContainerID.empty()) {
    params.push_back(f.ContainerID);
    where.push_back(fmt::format("a.container_id = ${}", params.size()));
  }
  // Selects a span of server ids, both ends included. A missing end is filled with the lowest or
  // highest UUID, so one bound alone leaves the other side open. Two values are pushed at once,
  // hence size() - 1 for the first placeholder.
  if (!f.FirstServerID.empty() || !f.LastServerID.empty()) {
    params.push_back(f.FirstServerID.empty() ? "00000000-0000-0000-0000-000000000000"
                                             : f.FirstServerID);
    params.push_back(f.LastServerID.empty() ? "ffffffff-ffff-ffff-ffff-ffffffffffff"
                                            : f.LastServerID);
    where.push_back(fmt::format("a.server_id BETWEEN ${}::uuid AND ${}::uuid", params.size() - 1,
                                params.size()));
  }
  if (!where.empty()) q += " WHERE " + fmt::format("{}", fmt::join(where, " AND "));
  // False sorts before true, so DESC puts open alerts first, then the newest. The id settles equal
  // start times, so a limit cuts at a definite place.
  q += " ORDER BY (a.resolved_at IS NULL) DESC, a.started_at DESC, a.id";
  // A limit of zero or less means no limit.
  if (f.Limit > 0) {
    params.push_back(std::to_string(f.Limit));
    q += fmt::format(" LIMIT ${}", params.size());
  }
  return sql::ScanAll<ContainerAlert>(query(ctx, q, params), scanContainerAlert);
}

// Age counts from the resolution, not the start, and open alerts stay however old they are. An
// alert resolved exactly at the cutoff is kept.
Status ContainerAlertQueries::PruneResolvedContainerAlertsOlderThan(
    const Context& ctx, std::chrono::system_clock::time_point cutoff) {
  return sql::Done(
      exec(ctx, "DELETE FROM container_alerts WHERE resolved_at IS NOT NULL AND resolved_at < $1",
           sql::TimeParam(cutoff)));
}

}  // namespace vl::store
