/*
 * Checks how a failed command's message is built, how a PostgreSQL reading goes from text to
 * struct and on to JSON and the stored sample, and what temporary login names look like. These
 * tests work on values in memory, with kPrimaryReading as the full sample for decoding. One
 * further test runs the statistics statement on a real server over three connections, since its
 * result depends on when transactions and queries begin.
 */
#include "internal/quorlane/dbops/dbops.h"
#include "internal/quorlane/dbops/postgres_monitor.h"
#include "internal/schema/testdb.h"
#include "internal/shared/context/context.h"
#include "internal/shared/pg/pg.h"
#include "internal/shared/text/timefmt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

namespace vl::dbops {
namespace {

// Output of nothing but whitespace adds no colon or text, and other output is trimmed. Long output
// keeps its end: of 2000 bytes, 1500 a's and then 500 b's, the message carries the last 500.
TEST(CommandError, Message) {
  struct Case {
    int64_t code;
    std::string output, want;
  };
  const std::string tail(500, 'b');
  for (const auto& c : std::vector<Case>{
           {3, " \n\t ", "command exited with status 3"},
           {1, "  ERROR: no\n", "command exited with status 1: ERROR: no"},
           {2, std::string(1500, 'a') + tail, "command exited with status 2: " + tail},
       })
    EXPECT_EQ((CommandError{c.code, c.output}.Message()), c.want);
  auto e = NewCommandError(4, "x");
  ASSERT_NE(AsCommandError(e), nullptr);
  // The exit code must still be found after a caller adds context with Wrap, while an error
  // without this detail gives null.
  EXPECT_EQ(AsCommandError(Wrap(e, "rotating"))->ExitCode, 4);
  EXPECT_EQ(AsCommandError(Error("plain")), nullptr);
}

// As psql prints the statement's jsonb on a primary without standbys.
constexpr std::string_view kPrimaryReading =
    R"j({"sampledAt": "2026-12-16T16:37:17.123456+01:00", "statsReset": null, )j"
    R"j("databaseBytes": 7701283, "lockWaitCount": 0, "cacheHitRatio": 0.9987, )j"
    R"j("serverVersion": "15.10 (Debian 15.10-1.pgdg120+1)", "deadlocksTotal": 2, )j"
    R"j("slowQueryCount": 0, "connectionCount": 1, "connectionLimit": -1, )j"
    R"j("activeQueryCount": 0, "transactionsTotal": 1234, "activeQueryLatencyMs": null, )j"
    R"j("replicationLagSeconds": null, "standbyReplayLagSeconds": null, )j"
    R"j("longRunningTransactionCount": 0, "somethingNew": [1]})j";

TEST(PostgresOverview, DecodesTheReadingAndWritesEveryKey) {
  auto o = ParsePostgresOverview(kPrimaryReading);
  ASSERT_TRUE(o) << o.error().Message();
  // The offset is applied and the microseconds are kept: 16:37:17 at +01:00 is 15:37:17 in UTC.
  EXPECT_EQ(FormatRFC3339(o->SampledAt), "2026-12-16T15:37:17.123456Z");
  EXPECT_EQ(o->ConnectionLimit, -1);
  EXPECT_EQ(o->CacheHitRatio, 0.9987);
  EXPECT_EQ(o->TransactionsTotal, 1234);
  EXPECT_FALSE(o->ActiveQueryLatencyMs);
  EXPECT_FALSE(o->StatsReset);
  // Comparing the whole text pins the key order and the written nulls as well as the values. The
  // input lists its keys in another order, and its unknown key does not come through.
  EXPECT_EQ(ToJSON(*o).dump(),
            R"j({"sampledAt":"2026-12-16T15:37:17.123456Z","serverVersion":"15.10 (Debian )j"
            R"j(15.10-1.pgdg120+1)","connectionCount":1,"connectionLimit":-1,)j"
            R"j("transactionsTotal":1234,"cacheHitRatio":0.9987,"deadlocksTotal":2,)j"
            R"j("lockWaitCount":0,"databaseBytes":7701283,"activeQueryCount":0,)j"
            R"j("activeQueryLatencyMs":null,"slowQueryCount":0,"longRunningTransactionCount":0,)j"
            R"j("replicationLagSeconds":null,"standbyReplayLagSeconds":null,"statsReset":null})j");
  auto m = o->Metric("db-1");
  EXPECT_EQ(m.DatabaseID, "db-1");
  EXPECT_EQ(m.RecordedAt, o->SampledAt);
  EXPECT_EQ(m.DatabaseBytes, 7701283);
  EXPECT_EQ(m.DeadlocksTotal, 2);
  EXPECT_FALSE(m.ReplicationLagSeconds);

  // Missing keys stay zero or absent; a member of another type or a
  // malformed time fails.
  auto empty = ParsePostgresOverview("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->DatabaseBytes, 0);
  EXPECT_FALSE(empty->ReplicationLagSeconds);
  for (std::string_view bad : {R"j({"databaseBytes": "7"})j", R"j({"cacheHitRatio": true})j",
                               R"j({"sampledAt": "yesterday"})j", R"j([1])j", "{", ""})
    EXPECT_FALSE(ParsePostgresOverview(bad)) << bad;
}

// Presence decides, not the value: a primary-side lag of 0.0 is a reading and must come out as
// 0.0, not as absent.
TEST(PostgresOverview, SampleTakesThePrimarySideLagFirst) {
  struct Case {
    std::optional<double> primary, standby, want;
  };
  for (const auto& c : std::vector<Case>{
           {std::nullopt, std::nullopt, std::nullopt},
           {std::nullopt, 4.5, 4.5},
           {1.25, 4.5, 1.25},
           {0.0, std::nullopt, 0.0},
       }) {
    PostgresOverview o;
    o.ReplicationLagSeconds = c.primary;
    o.StandbyReplayLagSeconds = c.standby;
    EXPECT_EQ(o.Metric("x").ReplicationLagSeconds, c.want);
  }
}

// The overview's statement on a real PostgreSQL, read inside a transaction
// that began before another session's query started (as the statement itself
// begins before it reads the activity): that query's age is not negative.
TEST(PostgresOverview, QueryStartedAfterTheReadingBeganHasNoNegativeAge) {
  using namespace std::chrono_literals;
  VL_REQUIRE_TEST_DATABASE(url);
  const Context ctx = Context::Background();
  auto reader = pg::Conn::Connect(ctx, url), sleeper = pg::Conn::Connect(ctx, url),
       watcher = pg::Conn::Connect(ctx, url);
  ASSERT_TRUE(reader && sleeper && watcher);
  // The first statement fixes now() for the whole transaction. With the pause below, the sleeper's
  // query starts at least 200 ms later, so an age measured against now() would be negative.
  ASSERT_TRUE(reader->SimpleQuery(ctx, "BEGIN; SELECT now()"));
  std::this_thread::sleep_for(200ms);
  // Read before the thread starts, because from then on the thread is using this connection.
  const int pid = sleeper->BackendPid();
  std::thread sleeping([&] { (void)sleeper->SimpleQuery(ctx, "SELECT pg_sleep(60)"); });
  bool active = false;
  // The reading is useful once the server reports the sleeper as active. 500 tries with 10 ms
  // pauses give it about five seconds, plus the time of the queries.
  for (int i = 0; i < 500 && !active; ++i) {
    auto r = watcher->Exec(ctx, "SELECT state FROM pg_stat_activity WHERE pid = $1", pid);
    active = r && !r->empty() && (*r)[0].Text(0) == "active";
    if (!active) std::this_thread::sleep_for(10ms);
  }
  auto rows = reader->SimpleQuery(ctx, kPostgresOverviewSQL);
  (void)watcher->Exec(ctx, "SELECT pg_cancel_backend($1)", pid);
  // The cancel above ends the 60-second sleep so that this join returns soon. The assertions wait
  // until after it: a failed ASSERT leaves the function, and destroying a thread that is still
  // joinable terminates the process.
  sleeping.join();
  ASSERT_TRUE(active);
  ASSERT_TRUE(rows && rows->size() == 1) << (rows ? "" : rows.error().Message());
  auto o = ParsePostgresOverview((*rows)[0].Text(0));
  ASSERT_TRUE(o) << o.error().Message();
  // At least one, not exactly one, as other sessions may be active in the same database.
  EXPECT_GE(o->ActiveQueryCount, 1);
  ASSERT_TRUE(o->ActiveQueryLatencyMs);
  EXPECT_GE(*o->ActiveQueryLatencyMs, 0) << (*rows)[0].Text(0);
  EXPECT_EQ(o->SlowQueryCount, 0);
}

// Four characters of prefix and ten random ones make 14. The alphabet has 33 characters, so there
// are about 1.5e15 names, and a repeat among 200 points to a broken random choice rather than to
// chance.
TEST(TemporaryUsername, FormAndAlphabet) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto u = TemporaryUsername();
    ASSERT_TRUE(u);
    ASSERT_EQ(u->size(), 14u);
    EXPECT_EQ(u->rfind("tmp_", 0), 0u);
    EXPECT_EQ(u->substr(4).find_first_not_of("abcdefghijkmnopqrstuvwxyz23456789"),
              std::string::npos);
    EXPECT_TRUE(dbcatalog::MatchesIdentifierPattern(*u));
    seen.insert(*u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace vl::dbops
