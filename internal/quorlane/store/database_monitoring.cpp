/*
 * Stores and reads two kinds of rows, metric samples and alerts, and turns both into JSON. Writes
 * bind their values as parameters, and reads pass each row through a scan function that takes the
 * columns by position, so a SELECT list and its scanner have to change together. Samples are only
 * added and pruned by age, while an alert row is opened, refreshed and finally resolved in place.
 * A failed statement or an undecodable column goes back to the caller as an error.
 */
#include "internal/quorlane/store/database_monitoring.h"

#include <nlohmann/json.hpp>

#include "internal/quorlane/store/sqlutil.h"
#include "internal/shared/json/json.h"
#include "internal/shared/text/timefmt.h"

namespace vl::store {

namespace {

// Used by the insert and by both sample queries. Its order must match the bound values in
// InsertDatabaseMetricSample and the reads in scanDatabaseMetric; swapping two integer columns in
// one place alone would mix up values without any error.
constexpr std::string_view kSampleColumns =
    "database_id, recorded_at, connection_count, transactions_total, cache_hit_ratio, "
    "deadlocks_total, lock_wait_count, database_bytes, active_query_count, "
    "long_running_transaction_count, replication_lag_seconds";

// Each read takes the next column, so the statements here follow kSampleColumns. Err is asked once
// after the last read, and a bad column discards the whole sample.
Result<DatabaseMetricSample> scanDatabaseMetric(sql::RowReader& r) {
  DatabaseMetricSample s;
  s.DatabaseID = r.Text();
  s.RecordedAt = r.Time();
  s.ConnectionCount = r.Int();
  s.TransactionsTotal = r.Int();
  s.CacheHitRatio = r.Double();
  s.DeadlocksTotal = r.Int();
  s.LockWaitCount = r.Int();
  s.DatabaseBytes = r.Int();
  s.ActiveQueryCount = r.Int();
  s.LongRunningTransactionCount = r.Int();
  s.ReplicationLagSeconds = r.OptDouble();
  if (auto st = r.Err(); !st) return Fail(st.error());
  return s;
}

// Follows the column list written out in ListDatabaseAlerts, which is not shared through a
// constant. resolved_at is read as optional because it is null while the alert is open.
Result<DatabaseAlert> scanDatabaseAlert(sql::RowReader& r) {
  DatabaseAlert a;
  a.ID = r.Int();
  a.DatabaseID = r.Text();
  a.Kind = r.Text();
  a.Severity = r.Text();
  a.Message = r.Text();
  a.FirstSeenAt = r.Time();
  a.LastSeenAt = r.Time();
  a.ResolvedAt = r.OptTime();
  if (auto st = r.Err(); !st) return Fail(st.error());
  return a;
}

}  // namespace

void to_json(nlohmann::json& j, const DatabaseMetricSample& s) {
  j = nlohmann::json::object();
  j["databaseId"] = s.DatabaseID;
  j["recordedAt"] = FormatRFC3339(s.RecordedAt);
  j["connectionCount"] = s.ConnectionCount;
  j["transactionsTotal"] = s.TransactionsTotal;
  j["cacheHitRatio"] = s.CacheHitRatio;
  j["deadlocksTotal"] = s.DeadlocksTotal;
  j["lockWaitCount"] = s.LockWaitCount;
  j["databaseBytes"] = s.DatabaseBytes;
  j["activeQueryCount"] = s.ActiveQueryCount;
  j["longRunningTransactionCount"] = s.LongRunningTransactionCount;
  // Without a lag the key is left out, so readers must test for its presence and not take a
  // missing value for zero.
  json::SetOptional(j, "replicationLagSeconds", s.ReplicationLagSeconds);
}

void to_json(nlohmann::json& j, const DatabaseAlert& a) {
  j = nlohmann::json::object();
  j["id"] = a.ID;
  j["databaseId"] = a.DatabaseID;
  j["kind"] = a.Kind;
  j["severity"] = a.Severity;
  j["message"] = a.Message;
  j["firstSeenAt"] = FormatRFC3339(a.FirstSeenAt);
  j["lastSeenAt"] = FormatRFC3339(a.LastSeenAt);
  // The key exists only on resolved alerts, so its absence marks an open one.
  if (a.ResolvedAt) j["resolvedAt"] = FormatRFC3339(*a.ResolvedAt);
}

Status DatabaseMonitoringQueries::InsertDatabaseMetricSample(const Context& ctx,
                                                             const DatabaseMetricSample& s) {
  // Only the constant column list is formatted into the text; the eleven values are bound, in the
  // same order as the columns.
  auto rows =
      exec(ctx,
           fmt::format("INSERT INTO database_metric_samples ({}) VALUES ($1, $2, $3, $4, "
                       "$5, $6, $7, $8, $9, $10, $11)",
                       kSampleColumns),
           s.DatabaseID, sql::TimeParam(s.RecordedAt), s.ConnectionCount, s.TransactionsTotal,
           s.CacheHitRatio, s.DeadlocksTotal, s.LockWaitCount, s.DatabaseBytes, s.ActiveQueryCount,
           s.LongRunningTransactionCount, s.ReplicationLagSeconds);
  if (!rows) return Fail(rows.error());
  return Ok();
}

Result<std::vector<DatabaseMetricSample>> DatabaseMonitoringQueries::ListDatabaseMetricSamples(
    const Context& ctx, std::string_view database_id, std::chrono::system_clock::time_point since) {
  // The inner query picks the newest rows and the outer one puts them back in ascending order. A
  // limit on an ascending query would keep the oldest instead: with 6000 matching samples, this
  // drops the oldest 1000 and returns the other 5000, oldest first.
  return sql::ScanAll<DatabaseMetricSample>(
      exec(ctx,
           fmt::format("SELECT {0} FROM (SELECT {0} FROM database_metric_samples "
                       "WHERE database_id = $1 AND recorded_at >= $2 "
                       "ORDER BY recorded_at DESC LIMIT {1}) newest ORDER BY recorded_at",
                       kSampleColumns, kDatabaseSampleListMax),
           database_id, sql::TimeParam(since)),
      scanDatabaseMetric);
}

Result<std::optional<DatabaseMetricSample>> DatabaseMonitoringQueries::LatestDatabaseMetricSample(
    const Context& ctx, std::string_view database_id) {
  auto rows = exec(ctx,
                   fmt::format("SELECT {} FROM database_metric_samples WHERE database_id = $1 "
                               "ORDER BY recorded_at DESC LIMIT 1",
                               kSampleColumns),
                   database_id);
  if (!rows) return Fail(rows.error());
  // A database without samples is a success with an empty optional, distinct from a failed query.
  // The check has to come before the access to row 0.
  if (rows->empty()) return std::optional<DatabaseMetricSample>();
  sql::RowReader r((*rows)[0]);
  auto s = scanDatabaseMetric(r);
  if (!s) return Fail(s.error());
  return std::optional<DatabaseMetricSample>(std::move(*s));
}

Status DatabaseMonitoringQueries::PruneDatabaseMetricSamplesOlderThan(
    const Context& ctx, std::chrono::system_clock::time_point cutoff) {
  // Prunes the samples of all databases at once. The comparison is strict, so a sample taken
  // exactly at the cutoff stays.
  auto rows = exec(ctx, "DELETE FROM database_metric_samples WHERE recorded_at < $1",
                   sql::TimeParam(cutoff));
  if (!rows) return Fail(rows.error());
  return Ok();
}

// Severity and message matter only when `active` is true. A refresh leaves first_seen_at and the
// id alone, so an open alert keeps its age; after a resolve, the next raise inserts a new row.
// Because the insert and the refresh are one statement, concurrent raises of one kind end in a
// single open alert and not in a unique violation.
Status DatabaseMonitoringQueries::SetDatabaseAlert(const Context& ctx, std::string_view database_id,
                                                   std::string_view kind, std::string_view severity,
                                                   std::string_view message, bool active) {
  // The conflict target is the partial unique index over open alerts, so a
  // resolved alert never blocks a new one.
  auto rows = active
                  ? exec(ctx,
                         "INSERT INTO database_alerts (database_id, kind, severity, message) "
                         "VALUES ($1, $2, $3, $4) "
                         "ON CONFLICT (database_id, kind) WHERE resolved_at IS NULL "
                         "DO UPDATE SET severity = EXCLUDED.severity, message = EXCLUDED.message, "
                         "last_seen_at = now()",
                         database_id, kind, severity, message)
                  : exec(ctx,
                         "UPDATE database_alerts SET resolved_at = now() "
                         "WHERE database_id = $1 AND kind = $2 AND resolved_at IS NULL",
                         database_id, kind);
  // The number of affected rows is not looked at, so resolving when nothing is open counts as
  // success.
  if (!rows) return Fail(rows.error());
  return Ok();
}

Result<std::vector<DatabaseAlert>> DatabaseMonitoringQueries::ListDatabaseAlerts(
    const Context& ctx, std::string_view database_id, bool include_resolved) {
  // The trailing space in the optional filter keeps it apart from ORDER BY. Sorting by id as well
  // gives alerts with the same first_seen_at a fixed order, and so a fixed cut at the limit.
  return sql::ScanAll<DatabaseAlert>(
      exec(ctx,
           fmt::format("SELECT id, database_id, kind, severity, message, first_seen_at, "
                       "last_seen_at, resolved_at FROM database_alerts WHERE database_id = $1 {}"
                       "ORDER BY first_seen_at DESC, id DESC LIMIT {}",
                       include_resolved ? "" : "AND resolved_at IS NULL ", kDatabaseAlertListMax),
           database_id),
      scanDatabaseAlert);
}

}  // namespace vl::store
