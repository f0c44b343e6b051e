/*
 * Turns the JSON of a PostgreSQL monitoring answer into the labels and texts of a page, holding no
 * state of its own. Every field is looked up through one helper that treats missing, null and
 * non-object input alike, so incomplete answers give blank or zero texts instead of errors. Values
 * then take one of two paths: shown in their received form, or converted to a number for sizes,
 * ratios and rates. The remaining functions work on plain values: the delete rule, the typed limit
 * and the file name.
 */
#include "app/core/postgres_admin_view.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "app/core/image_records.h"
#include "app/core/json_read.h"
#include "app/core/text_format.h"

namespace vl::app {

namespace {

const std::string kDot = " \u00B7 ";

// The result points into the object passed in, so it must not outlive that object.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Numbers given as strings are not converted. Integers past 2^53 lose digits in a double, so
// counters go through pgShown instead; this serves the ratio, the rate and the test for -1.
std::optional<double> number(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// Fractions of a byte are dropped before formatting, and a missing size is formatted as 0.
std::string bytesOf(const Json& object, std::string_view key) {
  return formatBytes(pgWholePart(object, key));
}

}  // namespace

std::string pgShown(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v ? jsonText(v) : std::string();
}

int64_t pgWholePart(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v || !v->is_number()) return 0;
  // The library's is_number_integer is also true for unsigned values, so those are kept out here
  // and get their own range check below.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    // The check must come before the cast: 18446744073709551615 would otherwise turn into -1.
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(u);
  }
  // Truncation is towards zero, so 1536.7 gives 1536 and -0.9 gives 0.
  double d = std::trunc(v->get<double>());
  // NaN fails both range comparisons below, and casting it to an integer is undefined.
  if (std::isnan(d)) return 0;
  // 2^63 is the first double past the range.
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

std::string pgServerHeading(const Json& overview) {
  return "Server " + pgShown(overview, "serverVersion");
}

// A limit of -1 reads "unlimited", as in "12 / unlimited"; other limits appear as received. The
// comparison is made on a double, so -1.0 counts as well.
std::string pgConnectionsText(const Json& overview) {
  auto limit = number(overview, "connectionLimit");
  return pgShown(overview, "connectionCount") + " / " +
         (limit && *limit == -1 ? std::string("unlimited") : pgShown(overview, "connectionLimit"));
}

std::vector<PgRow> pgOverviewCountersRows(const Json& overview) {
  return {{"Connections", pgConnectionsText(overview)},
          {"Transactions since statistics reset", pgShown(overview, "transactionsTotal")}};
}

std::vector<PgRow> pgOverviewRows(const Json& o) {
  std::vector<PgRow> rows;
  // The ratio arrives as a fraction: 0.98765 becomes 98.765 and shows as "98.8%". A missing ratio
  // shows "0.0%".
  rows.push_back(
      {"Cache hit ratio", formatFixed(number(o, "cacheHitRatio").value_or(0) * 100, 1) + "%"});
  rows.push_back({"Waiting on locks", pgShown(o, "lockWaitCount")});
  rows.push_back({"Deadlocks since statistics reset", pgShown(o, "deadlocksTotal")});
  rows.push_back({"Active queries", pgShown(o, "activeQueryCount")});
  // Presence decides, not the value: a latency of 0 shows "0 ms", and only a missing or null one
  // means no active queries.
  rows.push_back({"Average active query elapsed", member(o, "activeQueryLatencyMs")
                                                      ? pgShown(o, "activeQueryLatencyMs") + " ms"
                                                      : std::string("No active queries")});
  rows.push_back({"Queries over 30 seconds", pgShown(o, "slowQueryCount")});
  rows.push_back({"Transactions over 5 minutes", pgShown(o, "longRunningTransactionCount")});
  rows.push_back({"Database size", bytesOf(o, "databaseBytes")});
  // The first lag present wins, even when it is 0. The standby's figure is used only when
  // replicationLagSeconds is missing or null.
  std::string lag = "No replica reporting";
  if (member(o, "replicationLagSeconds"))
    lag = pgShown(o, "replicationLagSeconds") + " s";
  else if (member(o, "standbyReplayLagSeconds"))
    lag = pgShown(o, "standbyReplayLagSeconds") + " s";
  rows.push_back({"Replication replay lag", lag});
  return rows;
}

std::vector<PgRow> pgMetricsRows(const Json& metrics) {
  return {
      {"Transaction rate", formatFixed(number(metrics, "transactionRate").value_or(0), 2) + " / s"},
      {"Storage growth since last sample", bytesOf(metrics, "storageGrowthBytes")}};
}

std::string pgSessionTitle(const Json& s) {
  return "PID " + pgShown(s, "pid") + kDot + pgShown(s, "user") + kDot + pgShown(s, "state");
}

std::string pgSessionSubtitle(const Json& s) {
  std::string wait = pgShown(s, "waitEventType");
  return pgShown(s, "durationSeconds") + " s" + kDot +
         (member(s, "waitEventType") ? wait : "no wait");
}

// A real or a string is refused rather than converted, so 12.5 never becomes pid 12.
std::optional<int64_t> pgSessionPid(const Json& s) {
  const Json* v = member(s, "pid");
  if (!v || !v->is_number_integer()) return std::nullopt;
  // Without this test an unsigned value past the signed range would wrap to a negative pid.
  if (v->is_number_unsigned() &&
      v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return std::nullopt;
  return v->get<int64_t>();
}

std::string pgSlowQueryTitle(const Json& e) {
  return pgShown(e, "meanMs") + " ms average" + kDot + pgShown(e, "calls") + " calls";
}

std::string pgSlowQueryMax(const Json& e) {
  return pgShown(e, "maxMs") + " ms max";
}

// The template test is on the prefix, so "templates_archive" is kept from deletion too, while
// "app_template" is not.
bool pgCanDeleteDatabase(std::string_view name, std::string_view ownDatabase, bool canAdminister) {
  return canAdminister && name != ownDatabase && name != "postgres" &&
         !name.starts_with("template");
}

std::vector<PgDatabaseRow> pgDatabaseRows(const Json& sizes, std::string_view ownDatabase,
                                          bool canAdminister) {
  std::vector<PgDatabaseRow> rows;
  const Json* list = member(sizes, "databases");
  if (!list || !list->is_array()) return rows;
  for (const Json& d : *list) {
    std::string name = pgShown(d, "name");
    // Must be worked out before the next line moves the name away.
    bool deletable = pgCanDeleteDatabase(name, ownDatabase, canAdminister);
    rows.push_back({std::move(name), bytesOf(d, "bytes"), deletable});
  }
  return rows;
}

std::vector<PgTableRow> pgTableRows(const Json& sizes) {
  std::vector<PgTableRow> rows;
  const Json* list = member(sizes, "tables");
  if (!list || !list->is_array()) return rows;
  for (const Json& t : *list)
    rows.push_back(
        {pgShown(t, "schema") + "." + pgShown(t, "name"),
         "Table " + bytesOf(t, "tableBytes") + kDot + "indexes " + bytesOf(t, "indexBytes"),
         bytesOf(t, "totalBytes")});
  return rows;
}

// Surrounding spaces are not trimmed, so they make the text invalid. No bounds beyond 64 bits are
// applied here.
std::optional<int64_t> pgReadLimit(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = text[0] == '-';
  // A leading plus is dropped because from_chars does not accept one; a minus is put back below.
  std::string_view digits = text[0] == '-' || text[0] == '+' ? text.substr(1) : text;
  if (digits.empty()) return std::nullopt;
  // Allowing only digits after one sign rejects "--1", "1.5" and "1e3" before any parsing.
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // Parsed with the sign so the most negative value still fits.
  std::string signedDigits = (negative ? "-" : "") + std::string(digits);
  int64_t value = 0;
  auto [end, ec] =
      std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
  // Overflow is reported through ec, so 9223372036854775808 gives no value instead of a clamped
  // one.
  if (ec != std::errc() || end != signedDigits.data() + signedDigits.size()) return std::nullopt;
  return value;
}

std::string pgConnectedText(const Json& answer) {
  return "Connected to " + pgShown(answer, "database") + " (" + pgShown(answer, "latencyMs") +
         " ms)";
}

std::string pgCsvFileName(Instant now) {
  int64_t us = now.micros();
  // Rounds down for times before the epoch as well, where plain division rounds towards zero:
  // -1500 us gives -1 - 1 = -2 ms.
  int64_t ms = us / 1000 - (us % 1000 < 0 ? 1 : 0);
  return "query-results-" + std::to_string(ms) + ".csv";
}

}  // namespace vl::app
