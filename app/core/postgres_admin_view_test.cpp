// The PostgreSQL administration page's texts: monitoring cards from the
// server's JSON as it comes (integers and reals kept apart, large counters
// exact), the rates, replica lag, session and statement lines, sizes, which
// databases may be deleted, the connection limit typed in a prompt and the
// CSV's file name.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/core/postgres_admin_view.h"

namespace vl::app {
namespace {

// Malformed text throws, so a mistake in a test's JSON fails that test instead of reading as an
// empty object.
Json parse(const std::string& text) {
  return Json::parse(text);
}

// Finds rows by label so that cases don't depend on row positions. A missing label returns a
// marker text that matches no expected value and names the label in the failure output.
std::string rowValue(const std::vector<PgRow>& rows, const std::string& label) {
  for (const auto& r : rows)
    if (r.label == label) return r.value;
  return "<no row " + label + ">";
}

// Each case supplies only the fields its row needs and checks that one row. The other rows are
// built from missing fields at the same time, so this also exercises partial answers.
TEST(PostgresAdminTexts, MonitoringTable) {
  struct Case {
    std::string json, label, value;
  } cases[] = {
      {R"({"connectionCount":12,"connectionLimit":-1})", "Connections", "12 / unlimited"},
      {R"({"connectionCount":12,"connectionLimit":100})", "Connections", "12 / 100"},
      // A counter past 2^53 is shown digit for digit, not through a double.
      {R"({"transactionsTotal":9007199254740993})", "Transactions since statistics reset",
       "9007199254740993"},
      {R"({"cacheHitRatio":0.98765})", "Cache hit ratio", "98.8%"},
      {R"({"cacheHitRatio":1})", "Cache hit ratio", "100.0%"},
      {R"({})", "Cache hit ratio", "0.0%"},
      {R"({"cacheHitRatio":null})", "Cache hit ratio", "0.0%"},
      {R"({"lockWaitCount":0})", "Waiting on locks", "0"},
      {R"({"deadlocksTotal":3})", "Deadlocks since statistics reset", "3"},
      {R"({"activeQueryLatencyMs":null})", "Average active query elapsed", "No active queries"},
      {R"({})", "Average active query elapsed", "No active queries"},
      {R"({"activeQueryLatencyMs":12.5})", "Average active query elapsed", "12.5 ms"},
      // A real that came with ".0" keeps it; an integer has none.
      {R"({"activeQueryLatencyMs":7.0})", "Average active query elapsed", "7.0 ms"},
      {R"({"activeQueryLatencyMs":7})", "Average active query elapsed", "7 ms"},
      {R"({"databaseBytes":7741731})", "Database size", "7.4 MB"},
      {R"({})", "Database size", "0 B"},
      {R"({"replicationLagSeconds":null,"standbyReplayLagSeconds":null})", "Replication replay lag",
       "No replica reporting"},
      {R"({})", "Replication replay lag", "No replica reporting"},
      {R"({"replicationLagSeconds":null,"standbyReplayLagSeconds":1.5})", "Replication replay lag",
       "1.5 s"},
      // The primary's own figure wins over the standby's.
      {R"({"replicationLagSeconds":0.25,"standbyReplayLagSeconds":1.5})", "Replication replay lag",
       "0.25 s"},
      {R"({"replicationLagSeconds":0,"standbyReplayLagSeconds":1.5})", "Replication replay lag",
       "0 s"},
      {R"({"slowQueryCount":2})", "Queries over 30 seconds", "2"},
      {R"({"longRunningTransactionCount":1})", "Transactions over 5 minutes", "1"},
  };
  for (const auto& c : cases) {
    Json o = parse(c.json);
    // The rows of both overview functions are joined, so a case can name a label from either
    // without saying which one makes it.
    auto rows = pgOverviewCountersRows(o);
    auto more = pgOverviewRows(o);
    rows.insert(rows.end(), more.begin(), more.end());
    EXPECT_EQ(rowValue(rows, c.label), c.value) << c.json;
  }
  // The raw string needs its own delimiter j because the version text contains a bracket followed
  // by a quote, which would end a plain one.
  EXPECT_EQ(pgServerHeading(parse(R"j({"serverVersion":"15.8 (Debian 15.8-1.pgdg120+1)"})j")),
            "Server 15.8 (Debian 15.8-1.pgdg120+1)");
  // The cards' order on the tab.
  std::vector<std::string> labels;
  // An empty object still yields all nine rows, so the order can be checked without any data.
  for (const auto& r : pgOverviewRows(Json::object())) labels.push_back(r.label);
  EXPECT_EQ(labels, (std::vector<std::string>{
                        "Cache hit ratio", "Waiting on locks", "Deadlocks since statistics reset",
                        "Active queries", "Average active query elapsed", "Queries over 30 seconds",
                        "Transactions over 5 minutes", "Database size", "Replication replay lag"}));
}

TEST(PostgresAdminTexts, MetricsTable) {
  struct Case {
    std::string json, rate, growth;
  } cases[] = {
      {R"({"transactionRate":3,"storageGrowthBytes":0})", "3.00 / s", "0 B"},
      {R"({"transactionRate":0.125,"storageGrowthBytes":2048})", "0.13 / s", "2 KB"},
      // A shrinking database, and a fraction of a byte, read nothing grown.
      {R"({"transactionRate":12.346,"storageGrowthBytes":-8192})", "12.35 / s", "0 B"},
      {R"({"transactionRate":1,"storageGrowthBytes":0.9})", "1.00 / s", "0 B"},
      {R"({"transactionRate":1,"storageGrowthBytes":1536.7})", "1.00 / s", "1.5 KB"},
      {R"({})", "0.00 / s", "0 B"},
  };
  for (const auto& c : cases) {
    auto rows = pgMetricsRows(parse(c.json));
    EXPECT_EQ(rowValue(rows, "Transaction rate"), c.rate) << c.json;
    EXPECT_EQ(rowValue(rows, "Storage growth since last sample"), c.growth) << c.json;
  }
}

TEST(PostgresAdminTexts, SessionsAndStatements) {
  // The two literals are joined into one JSON text. The null waitEventType must read "no wait",
  // the same as the missing one further down.
  Json s = parse(R"({"pid":4242,"user":"app","state":"idle in transaction","durationSeconds":12.3,)"
                 R"("waitEventType":null,"query":"SELECT 1"})");
  EXPECT_EQ(pgSessionTitle(s), "PID 4242 \u00B7 app \u00B7 idle in transaction");
  EXPECT_EQ(pgSessionSubtitle(s), "12.3 s \u00B7 no wait");
  EXPECT_EQ(pgSessionPid(s), 4242);
  // The subtitle reads only the duration and the wait, so user and state can be left out. The
  // duration 0.0 keeps its decimal, while the integer 4 below gets none.
  Json waiting = parse(R"({"pid":7,"durationSeconds":0.0,"waitEventType":"Lock"})");
  EXPECT_EQ(pgSessionSubtitle(waiting), "0.0 s \u00B7 Lock");
  EXPECT_EQ(pgSessionSubtitle(parse(R"({"durationSeconds":4})")), "4 s \u00B7 no wait");
  // Only an integer pid can be ended.
  for (const char* bad : {R"({"pid":12.5})", R"({"pid":"12"})", R"({})", R"({"pid":null})",
                          R"({"pid":18446744073709551615})"})
    EXPECT_FALSE(pgSessionPid(parse(bad))) << bad;

  // The delimiter j is needed again, as the statement text ends in a bracket followed by a quote.
  // Both times are reals and keep their decimals, 4000.0 included; the call count is an integer
  // and shows none.
  Json q = parse(R"j({"meanMs":1250.5,"calls":3,"maxMs":4000.0,"query":"SELECT pg_sleep($1)"})j");
  EXPECT_EQ(pgSlowQueryTitle(q), "1250.5 ms average \u00B7 3 calls");
  EXPECT_EQ(pgSlowQueryMax(q), "4000.0 ms max");
}

// Covers the delete rule by itself first, then the same rule as applied to the rows of a sizes
// answer.
TEST(PostgresAdminTexts, SizesAndDeletableDatabases) {
  struct Case {
    std::string name;
    bool deletable;
  } cases[] = {
      {"app", false},  // the instance's own
      {"postgres", false},     {"template0", false},
      {"template1", false},    {"templates_archive", false},
      {"Template_copy", true},  // the tests are case-sensitive
      {"app_template", true},  {"Postgres", true},
      {"App", true},           {"reports", true},
  };
  for (const auto& c : cases) {
    // "app" plays the instance's own database, which is why it is refused while "App" is allowed:
    // the comparison is exact.
    EXPECT_EQ(pgCanDeleteDatabase(c.name, "app", true), c.deletable) << c.name;
    // Without the right to administer every name is refused, including those allowed just above.
    EXPECT_FALSE(pgCanDeleteDatabase(c.name, "app", false)) << c.name;
  }
  // The table's total is deliberately checked as its own field: 1048576 + 16384 is 1064960, not
  // the 1081344 given here, so a total summed from the two parts would be a different number.
  Json sizes =
      parse(R"({"databases":[{"name":"app","bytes":7741731},{"name":"reports","bytes":512}],)"
            R"("tables":[{"schema":"public","name":"orders","tableBytes":1048576,)"
            R"("indexBytes":16384,"totalBytes":1081344}]})");
  auto dbs = pgDatabaseRows(sizes, "app", true);
  // Stops the test here on a wrong count, since the indexing below would run past the end.
  ASSERT_EQ(dbs.size(), 2u);
  EXPECT_EQ(dbs[0].name, "app");
  // 7741731 / 1048576 is about 7.38, shown with one decimal.
  EXPECT_EQ(dbs[0].size, "7.4 MB");
  EXPECT_FALSE(dbs[0].deletable);
  EXPECT_EQ(dbs[1].size, "512 B");
  EXPECT_TRUE(dbs[1].deletable);
  auto tables = pgTableRows(sizes);
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0].title, "public.orders");
  // Exactly 1048576 bytes reads "1 MB" with no decimal, while the total below, about 1.03 MB,
  // rounds to "1.0 MB". The decimal shows that the size was not a whole number of units.
  EXPECT_EQ(tables[0].detail, "Table 1 MB \u00B7 indexes 16 KB");
  EXPECT_EQ(tables[0].total, "1.0 MB");
  // Missing lists are empty places, not failures.
  EXPECT_TRUE(pgDatabaseRows(Json::object(), "app", true).empty());
  // A null list takes the same path as a missing one, since the lookup makes no difference between
  // them.
  EXPECT_TRUE(pgTableRows(parse(R"({"tables":null})")).empty());
}

// An unset limit in a case means the text must be refused. The two ends of the 64-bit range must
// parse exactly, and one past the upper end must be refused rather than clamped.
TEST(PostgresAdminTexts, LimitAnswerConnectionTestAndFileName) {
  struct Case {
    std::string text;
    std::optional<int64_t> limit;
  } cases[] = {
      {"-1", -1},
      {"0", 0},
      {"+25", 25},
      {"100001", 100001},  // the server decides the bounds
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"--1", std::nullopt},
      {"12a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pgReadLimit(c.text), c.limit) << c.text;

  // The "connected" flag has no effect on this text; only the database and the latency are read.
  EXPECT_EQ(pgConnectedText(parse(R"({"connected":true,"database":"app","latencyMs":4})")),
            "Connected to app (4 ms)");
  // The last 999 microseconds are dropped, not rounded up, so the name ends in 123 and not 124.
  EXPECT_EQ(pgCsvFileName(Instant::fromMicros(1'790'000'000'123'999)),
            "query-results-1790000000123.csv");
}

}  // namespace
}  // namespace vl::app
