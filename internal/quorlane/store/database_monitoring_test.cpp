/*
 * Checks the sample and alert queries against a database, with one managed instance created before
 * each test for the rows to belong to. The sample test writes a series of known ages and reads it
 * back by latest, by range and after pruning. The alert tests walk through raise, refresh, resolve
 * and raise again, then raise one kind from several threads and fill the lists past their limit.
 */
#include "internal/quorlane/store/database_monitoring.h"

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/quorlane/store/store_testing.h"

namespace vl::store {
namespace {

using testing::StoreTest;
using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

class MonitoringTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal assertion or a skip in the base SetUp only leaves that function, so without this
    // check the code would go on with a fixture that is not ready.
    if (HasFatalFailure() || IsSkipped()) return;
    std::string server = NewServer();
    auto id = st().InsertDatabaseInstance(ctx_, {.Name = "db",
                                                 .Engine = "postgres",
                                                 .Version = "16",
                                                 .DeploymentID = NewDeployment(server),
                                                 .ServerID = server,
                                                 .PrimaryService = "db",
                                                 .Port = 5432,
                                                 .Access = "local",
                                                 .Profile = "development"});
    ASSERT_TRUE(id) << id.error().Message();
    db_ = *id;
  }
  // With `all` set, resolved alerts are included. EXPECT is used because ASSERT cannot be used in
  // a function that returns a value; after a failure the caller gets an empty list.
  std::vector<DatabaseAlert> Alerts(bool all) {
    auto l = st().ListDatabaseAlerts(ctx_, db_, all);
    EXPECT_TRUE(l) << l.error().Message();
    return l.value_or(std::vector<DatabaseAlert>{});
  }
  std::string db_;
};

TEST_F(MonitoringTest, SamplesListLatestAndPruneByAge) {
  // The query itself succeeds here; what is false is the empty optional inside the result.
  EXPECT_FALSE(st().LatestDatabaseMetricSample(ctx_, db_).value());
  auto now = std::chrono::floor<std::chrono::microseconds>(SysClock::now());
  // Samples are 0, 10, 20, 30 and 40 hours old and are written newest first, so the ascending
  // order expected below cannot come from insertion order. The transaction totals do not fit in 32
  // bits.
  for (int i = 0; i < 5; ++i) {
    DatabaseMetricSample s{.DatabaseID = db_,
                           .RecordedAt = now - std::chrono::hours(10 * i),
                           .ConnectionCount = i,
                           .TransactionsTotal = 1000000000000 + i,
                           .CacheHitRatio = 0.99};
    // Only the newest sample has a lag, which lets the JSON checks below cover both the present
    // and the absent key.
    if (i == 0) s.ReplicationLagSeconds = 1.5;
    ASSERT_TRUE(st().InsertDatabaseMetricSample(ctx_, s));
  }
  // Same database and same time as the first sample, so the insert is rejected.
  EXPECT_FALSE(st().InsertDatabaseMetricSample(ctx_, {.DatabaseID = db_, .RecordedAt = now}));

  auto latest = st().LatestDatabaseMetricSample(ctx_, db_);
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->RecordedAt, now);
  EXPECT_EQ((*latest)->ReplicationLagSeconds, 1.5);
  EXPECT_EQ((*latest)->TransactionsTotal, 1000000000000);

  // Oldest first, `since` inclusive.
  auto since = st().ListDatabaseMetricSamples(ctx_, db_, now - 20h);
  ASSERT_TRUE(since);
  ASSERT_EQ(since->size(), 3u);
  EXPECT_EQ((*since)[0].RecordedAt, now - 20h);
  EXPECT_EQ((*since)[2].RecordedAt, now);
  EXPECT_FALSE(nlohmann::json((*since)[0]).contains("replicationLagSeconds"));
  EXPECT_TRUE(nlohmann::json((*since)[2]).contains("replicationLagSeconds"));

  ASSERT_TRUE(st().PruneDatabaseMetricSamplesOlderThan(ctx_, now - 24h));
  auto left = st().ListDatabaseMetricSamples(ctx_, db_, now - 1000h);
  ASSERT_EQ(left->size(), 3u);  // 0h, 10h and 20h old stay; 30h and 40h are gone
  EXPECT_EQ((*left)[0].RecordedAt, now - 20h);
}

TEST_F(MonitoringTest, AlertsRaiseRefreshResolve) {
  ASSERT_TRUE(st().SetDatabaseAlert(ctx_, db_, "connections", "warning", "80%", true));
  auto first = Alerts(false);
  ASSERT_EQ(first.size(), 1u);
  // Puts at least 10 ms between the two now() values, so that the later last-seen time is strictly
  // greater.
  Sql("SELECT pg_sleep(0.01)");
  ASSERT_TRUE(st().SetDatabaseAlert(ctx_, db_, "connections", "critical", "95%", true));
  auto second = Alerts(false);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].ID, first[0].ID);
  EXPECT_EQ(second[0].FirstSeenAt, first[0].FirstSeenAt);
  EXPECT_GT(second[0].LastSeenAt, first[0].LastSeenAt);
  EXPECT_EQ(second[0].Severity, "critical");
  EXPECT_EQ(second[0].Message, "95%");
  EXPECT_FALSE(nlohmann::json(second[0]).contains("resolvedAt"));

  ASSERT_TRUE(st().SetDatabaseAlert(ctx_, db_, "connections", "", "", false));
  EXPECT_TRUE(Alerts(false).empty());
  ASSERT_TRUE(st().SetDatabaseAlert(ctx_, db_, "connections", "", "", false));  // nothing open
  ASSERT_TRUE(st().SetDatabaseAlert(ctx_, db_, "connections", "warning", "again", true));
  // Newest first: index 0 is the alert raised again, with an id of its own, and index 1 is the
  // resolved one.
  auto all = Alerts(true);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_NE(all[0].ID, first[0].ID);
  EXPECT_FALSE(all[0].ResolvedAt);
  EXPECT_TRUE(all[1].ResolvedAt);
}

TEST_F(MonitoringTest, ConcurrentRaisesKeepOneOpenAlertAndListsStopAtAHundred) {
  constexpr int kN = 12;
  std::vector<std::thread> ts;
  for (int i = 0; i < kN; ++i) {
    // `i` is copied because the loop changes it while the threads run. The rest is captured by
    // reference, which holds because the threads are joined before the test ends.
    ts.emplace_back([&, i] {
      EXPECT_TRUE(st().SetDatabaseAlert(ctx_, db_, "locks", "warning", fmt::format("{}", i), true));
    });
  }
  for (auto& t : ts) t.join();
  // All twelve raises use the kind "locks": one opens the alert and the other eleven refresh it.
  EXPECT_EQ(Alerts(false).size(), 1u);

  // With "locks" still open this makes 111 open alerts, so both lists are cut at 100, with and
  // without resolved ones.
  for (int i = 0; i < 110; ++i) {
    ASSERT_TRUE(st().SetDatabaseAlert(ctx_, db_, fmt::format("k{}", i), "warning", "m", true));
  }
  EXPECT_EQ(Alerts(false).size(), 100u);
  EXPECT_EQ(Alerts(true).size(), 100u);
}

}  // namespace
}  // namespace vl::store
