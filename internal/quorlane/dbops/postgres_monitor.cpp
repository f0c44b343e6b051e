/*
 * Takes a statistics reading by running one SQL statement through psql in the database's container
 * and turning the single JSON object it prints into a PostgresOverview. Ops::PostgresOverview runs
 * the command and sorts out its failures, then hands the cleaned text to ParsePostgresOverview,
 * which fills the struct key by key. From there ToJSON writes the full reading and Metric reduces
 * it to the stored sample. The key names in the statement, the parser and ToJSON must agree: a key
 * renamed in the statement alone is not an error, its figure just stays zero or absent.
 */
#include "internal/quorlane/dbops/postgres_monitor.h"

#include <fmt/format.h>

#include "internal/quorlane/dbops/dbops.h"
#include "internal/quorlane/deploy/command_runner.h"
#include "internal/shared/json/json.h"
#include "internal/shared/text/timefmt.h"

namespace vl::dbops {

// Ages are measured against clock_timestamp(): now() is when the statement's
// transaction began, before pg_stat_activity is read, so a query that started
// in between would get a negative age.
const std::string_view kPostgresOverviewSQL =
    "SELECT jsonb_build_object(\n"
    " 'sampledAt', now(),\n"
    " 'serverVersion', current_setting('server_version'),\n"
    " 'connectionCount', (SELECT count(*) FROM pg_stat_activity WHERE "
    "datname=current_database()),\n"
    " 'connectionLimit', (SELECT datconnlimit FROM pg_database WHERE "
    "datname=current_database()),\n"
    " 'transactionsTotal', (SELECT xact_commit+xact_rollback FROM pg_stat_database WHERE "
    "datname=current_database()),\n"
    " 'cacheHitRatio', (SELECT CASE WHEN blks_hit+blks_read=0 THEN 1 ELSE "
    "round(blks_hit::numeric/(blks_hit+blks_read),4) END FROM pg_stat_database WHERE "
    "datname=current_database()),\n"
    " 'deadlocksTotal', (SELECT deadlocks FROM pg_stat_database WHERE "
    "datname=current_database()),\n"
    " 'lockWaitCount', (SELECT count(*) FROM pg_stat_activity WHERE datname=current_database() "
    "AND wait_event_type='Lock'),\n"
    " 'databaseBytes', pg_database_size(current_database()),\n"
    " 'activeQueryCount', (SELECT count(*) FROM pg_stat_activity WHERE "
    "datname=current_database() AND state='active' AND pid<>pg_backend_pid()),\n"
    " 'activeQueryLatencyMs', (SELECT round(avg(extract(epoch FROM "
    "clock_timestamp()-query_start)*1000)::numeric,1) FROM pg_stat_activity WHERE "
    "datname=current_database() AND state='active' AND pid<>pg_backend_pid()),\n"
    " 'slowQueryCount', (SELECT count(*) FROM pg_stat_activity WHERE datname=current_database() "
    "AND state='active' AND query_start<clock_timestamp()-interval '30 seconds' AND "
    "pid<>pg_backend_pid()),\n"
    " 'longRunningTransactionCount', (SELECT count(*) FROM pg_stat_activity WHERE "
    "datname=current_database() AND xact_start<clock_timestamp()-interval '5 minutes' AND "
    "pid<>pg_backend_pid()),\n"
    " 'replicationLagSeconds', (SELECT max(extract(epoch FROM replay_lag)) FROM "
    "pg_stat_replication),\n"
    " 'standbyReplayLagSeconds', CASE WHEN pg_is_in_recovery() THEN extract(epoch FROM "
    "now()-pg_last_xact_replay_timestamp()) ELSE NULL END,\n"
    " 'statsReset', (SELECT stats_reset FROM pg_stat_database WHERE "
    "datname=current_database())\n"
    ")";

namespace {

// The result is a view into the argument and lives no longer than it. For " {}\n" b is 1 and e is
// 2, so two characters remain; a text of whitespace alone gives an empty view.
std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// For figures that have a default: an absent key leaves `into` as it was, so the struct's initial
// value stands, while a value of the wrong type is an error.
template <class T>
Status field(const nlohmann::json& j, std::string_view key, T& into) {
  auto v = json::GetOptional<T>(j, key);
  if (!v) return Fail(v.error());
  if (*v) into = std::move(**v);
  return Ok();
}

// Unlike field, this overwrites `into` even when there is no value, so absent stays distinct from
// zero.
template <class T>
Status optionalField(const nlohmann::json& j, std::string_view key, std::optional<T>& into) {
  auto v = json::GetOptional<T>(j, key);
  if (!v) return Fail(v.error());
  into = std::move(*v);
  return Ok();
}

// The time is first read as a string, so a number under this key fails as a wrong type. Text that
// is not RFC 3339 fails with the key's name added to the error; an absent or null value leaves
// `into` untouched.
Status timeField(const nlohmann::json& j, std::string_view key,
                 std::optional<std::chrono::system_clock::time_point>& into) {
  std::optional<std::string> text;
  if (auto s = optionalField(j, key, text); !s) return s;
  if (!text) return Ok();
  auto t = ParseRFC3339(*text);
  if (!t) return Fail(Wrap(t.error(), fmt::format("field \"{}\"", key)));
  into = *t;
  return Ok();
}

// Assigning null creates the key, so a reader finds it even when there is no value.
template <class J, class T>
void setOrNull(J& j, const char* key, const std::optional<T>& v) {
  if (v) {
    j[key] = *v;
  } else {
    j[key] = nullptr;
  }
}

}  // namespace

// The lag is chosen by presence, so a primary-side lag of 0 wins over a standby lag of 4.5.
// Figures not named here, such as the server version and the slow query count, are left out of the
// sample. Designated initializers must follow the order in which the sample declares its fields.
store::DatabaseMetricSample PostgresOverview::Metric(std::string database_id) const {
  return {.DatabaseID = std::move(database_id),
          .RecordedAt = SampledAt,
          .ConnectionCount = ConnectionCount,
          .TransactionsTotal = TransactionsTotal,
          .CacheHitRatio = CacheHitRatio,
          .DeadlocksTotal = DeadlocksTotal,
          .LockWaitCount = LockWaitCount,
          .DatabaseBytes = DatabaseBytes,
          .ActiveQueryCount = ActiveQueryCount,
          .LongRunningTransactionCount = LongRunningTransactionCount,
          .ReplicationLagSeconds =
              ReplicationLagSeconds ? ReplicationLagSeconds : StandbyReplayLagSeconds};
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the
// output, which a test compares as text.
nlohmann::ordered_json ToJSON(const PostgresOverview& o) {
  nlohmann::ordered_json j;
  j["sampledAt"] = FormatRFC3339(o.SampledAt);
  j["serverVersion"] = o.ServerVersion;
  j["connectionCount"] = o.ConnectionCount;
  j["connectionLimit"] = o.ConnectionLimit;
  j["transactionsTotal"] = o.TransactionsTotal;
  j["cacheHitRatio"] = o.CacheHitRatio;
  j["deadlocksTotal"] = o.DeadlocksTotal;
  j["lockWaitCount"] = o.LockWaitCount;
  j["databaseBytes"] = o.DatabaseBytes;
  j["activeQueryCount"] = o.ActiveQueryCount;
  setOrNull(j, "activeQueryLatencyMs", o.ActiveQueryLatencyMs);
  j["slowQueryCount"] = o.SlowQueryCount;
  j["longRunningTransactionCount"] = o.LongRunningTransactionCount;
  setOrNull(j, "replicationLagSeconds", o.ReplicationLagSeconds);
  setOrNull(j, "standbyReplayLagSeconds", o.StandbyReplayLagSeconds);
  // Formatted into an optional string first, so that a missing reset time takes the same null path
  // as the other absent values.
  std::optional<std::string> reset;
  if (o.StatsReset) reset = FormatRFC3339(*o.StatsReset);
  setOrNull(j, "statsReset", reset);
  return j;
}

Result<PostgresOverview> ParsePostgresOverview(std::string_view text) {
  auto j = json::Parse(text);
  if (!j) return Fail(j.error());
  // Valid JSON of another kind, such as [1], is refused here before any key is looked up.
  if (!j->is_object()) return Failf("PostgreSQL overview is not a JSON object");
  PostgresOverview o;
  std::optional<std::chrono::system_clock::time_point> sampled;
  // The list is built in full before the loop starts, so every field is read, from left to right,
  // and the first failure in that order is the one reported. The partly filled struct is then
  // dropped.
  for (auto s :
       {timeField(*j, "sampledAt", sampled), field(*j, "serverVersion", o.ServerVersion),
        field(*j, "connectionCount", o.ConnectionCount),
        field(*j, "connectionLimit", o.ConnectionLimit),
        field(*j, "transactionsTotal", o.TransactionsTotal),
        field(*j, "cacheHitRatio", o.CacheHitRatio), field(*j, "deadlocksTotal", o.DeadlocksTotal),
        field(*j, "lockWaitCount", o.LockWaitCount), field(*j, "databaseBytes", o.DatabaseBytes),
        field(*j, "activeQueryCount", o.ActiveQueryCount),
        optionalField(*j, "activeQueryLatencyMs", o.ActiveQueryLatencyMs),
        field(*j, "slowQueryCount", o.SlowQueryCount),
        field(*j, "longRunningTransactionCount", o.LongRunningTransactionCount),
        optionalField(*j, "replicationLagSeconds", o.ReplicationLagSeconds),
        optionalField(*j, "standbyReplayLagSeconds", o.StandbyReplayLagSeconds),
        timeField(*j, "statsReset", o.StatsReset)}) {
    if (!s) return Fail(s.error());
  }
  // SampledAt is not optional, so a document without that key leaves it at the clock's epoch.
  if (sampled) o.SampledAt = *sampled;
  return o;
}

// Inside the class this method's name hides the struct of the same name, which is why the header
// writes dbops::PostgresOverview. The container's name is put together from the instance:
// deployment "d1" with primary service "db" gives "vl-d1-db".
Result<PostgresOverview> Ops::PostgresOverview(const vl::Context& ctx,
                                               const store::DatabaseInstance& inst) const {
  if (inst.Engine != "postgresql")
    return Failf("PostgreSQL overview unsupported for {}", inst.Engine);
  // The size and the per-database counts describe the database psql connects to, so this choice
  // decides what is measured.
  const std::string db = inst.DatabaseName.empty() ? "postgres" : inst.DatabaseName;
  // -X skips the user's psql startup file, which could change the output; -A and -t drop
  // alignment, headers and the row count, leaving just the JSON value.
  const std::vector<std::string> argv = {"psql", "-X", "-v", "ON_ERROR_STOP=1",
                                         "-A",   "-t", "-U", inst.AdminUsername,
                                         "-d",   db,   "-c", std::string(kPostgresOverviewSQL)};
  // Without a terminal: notices go to stderr and never into the JSON.
  auto r = deploy::RunCommandWithInput(ctx, *dispatcher_, *relay_, inst.ServerID,
                                       "vl-" + inst.DeploymentID + "-" + inst.PrimaryService,
                                       kOverviewTimeout, argv, "", kOverviewOutputLimit);
  if (!r) return Fail(r.error());
  // Checked before truncation, so that a failed run reports psql's own reason even if its output
  // was cut. Stderr is preferred, and stdout is used when stderr is blank.
  if (r->ExitCode != 0) {
    std::string_view why = trim(r->Stderr);
    if (why.empty()) why = trim(r->Output);
    return Failf("PostgreSQL overview failed: {}", why);
  }
  // JSON cut off at the limit would otherwise fail below as malformed, hiding the real cause.
  if (r->Truncated) return Failf("PostgreSQL overview output exceeded 1 MB");
  std::string out;
  out.reserve(r->Output.size());
  // JSON escapes control characters inside strings, so a raw carriage return can only stand
  // between tokens, and dropping it changes no value.
  for (char c : r->Output)
    if (c != '\r') out.push_back(c);
  return ParsePostgresOverview(trim(out));
}

}  // namespace vl::dbops
