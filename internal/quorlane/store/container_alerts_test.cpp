/*
 * Runs the container alert queries against a PostgreSQL database, from creating a rule to pruning
 * old alerts. The fixture registers one server per test and builds alerts for it. Opening an alert
 * does not return its id, so the cases read the id back from the list and use it for refresh,
 * resolve and acknowledge. Short database sleeps keep timestamps apart where list order or a kept
 * resolution time is being checked.
 */
#include "internal/quorlane/store/container_alerts.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/quorlane/store/store_testing.h"

namespace vl::store {
namespace {

using testing::StoreTest;
using namespace std::chrono_literals;

class ContainerAlertsTest : public StoreTest {
 protected:
  // A fatal failure or a skip in the base SetUp only returns from that function, so it has to be
  // checked here before a server is created.
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    server_ = NewServer("node-1");
  }
  // Passing a rule id gives a threshold alert with a limit of 80; leaving it out gives a spike
  // anomaly with neither rule nor threshold. The container id is derived from the name, so "web"
  // becomes "web-id", which the filter checks rely on.
  ContainerAlert Alert(const std::string& container, std::optional<std::string> rule = {}) {
    return {.Kind = rule ? "threshold" : "anomaly",
            .RuleID = rule,
            .AnomalyKind = rule ? std::nullopt : std::optional<std::string>("spike"),
            .ServerID = server_,
            .ContainerID = container + "-id",
            .ContainerName = container,
            .Metric = "cpu",
            .Severity = "warning",
            .Threshold = rule ? std::optional<double>(80) : std::nullopt,
            .Value = 91.5,
            .Message = "high"};
  }
  // A failed query is recorded as a test failure and yields an empty list, so the caller goes on
  // without touching a missing value.
  std::vector<ContainerAlert> List(ContainerAlertFilter f = {}) {
    auto l = st().ListContainerAlerts(ctx_, f);
    EXPECT_TRUE(l) << l.error().Message();
    return l.value_or(std::vector<ContainerAlert>{});
  }
  // The id that the database rows refer to, not the display name "node-1".
  std::string server_;
};

TEST_F(ContainerAlertsTest, RulesMatchKeyAndLifecycle) {
  ContainerAlertRule any{.Name = "any"};
  EXPECT_TRUE(any.Matches("s", "web"));
  ContainerAlertRule web{.ServerID = "s", .ContainerName = "web"};
  EXPECT_TRUE(web.Matches("s", "web"));
  EXPECT_FALSE(web.Matches("s", "web-1"));
  EXPECT_FALSE(web.Matches("t", "web"));
  ContainerAlert spike{.Kind = "anomaly",
                       .AnomalyKind = "spike",
                       .ServerID = "s",
                       .ContainerName = "web",
                       .Metric = "cpu"};
  // The absent rule leaves its place empty, hence the two bars in a row; the fields keep their
  // positions.
  EXPECT_EQ(spike.Key(), "anomaly||spike|cpu|s|web");

  std::string user = NewUser("a@example.com");
  auto id = st().CreateContainerAlertRule(ctx_, {.Name = "cpu high",
                                                 .ServerID = server_,
                                                 .Metric = "cpu",
                                                 .Threshold = 80.5,
                                                 .DurationSeconds = 120,
                                                 .Severity = "critical",
                                                 .Enabled = true,
                                                 .CreatedBy = user});
  ASSERT_TRUE(id) << id.error().Message();
  // Disabled, so that the enabled-only listing below has something to drop.
  auto off = st().CreateContainerAlertRule(
      ctx_, {.Name = "off", .Metric = "pids", .Severity = "warning", .Enabled = false});
  ASSERT_TRUE(off);
  auto rule = st().GetContainerAlertRule(ctx_, *id);
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->Threshold, 80.5);
  EXPECT_EQ(rule->ServerID, server_);
  EXPECT_FALSE(rule->ContainerName);
  // An absent optional is left out of the JSON altogether, not written as null.
  EXPECT_FALSE(nlohmann::json(*rule).contains("containerName"));

  EXPECT_EQ(st().ListContainerAlertRules(ctx_, false)->size(), 2u);
  auto enabled = st().ListContainerAlertRules(ctx_, true);
  ASSERT_EQ(enabled->size(), 1u);
  EXPECT_EQ((*enabled)[0].ID, *id);

  rule->Name = "renamed";
  rule->ServerID.reset();
  // Cleared in the record on purpose: the update must ignore it and keep the stored creator.
  rule->CreatedBy.reset();
  ASSERT_TRUE(st().UpdateContainerAlertRule(ctx_, *rule));
  auto updated = st().GetContainerAlertRule(ctx_, *id);
  EXPECT_EQ(updated->Name, "renamed");
  EXPECT_FALSE(updated->ServerID);
  EXPECT_EQ(updated->CreatedBy, user);  // the creator stays

  // A fresh id turns the same valid record into an update of a row that does not exist.
  rule->ID = NewUUID();
  EXPECT_TRUE(st().UpdateContainerAlertRule(ctx_, *rule).error().Is(ErrNotFound));
  EXPECT_TRUE(st().GetContainerAlertRule(ctx_, NewUUID()).error().Is(ErrNotFound));
  // The table's checks hold.
  EXPECT_FALSE(
      st().CreateContainerAlertRule(ctx_, {.Name = "x", .Metric = "disk", .Severity = "warning"}));
  // The metric and severity are valid here, so the negative threshold is what gets refused.
  EXPECT_FALSE(st().CreateContainerAlertRule(
      ctx_, {.Name = "x", .Metric = "cpu", .Threshold = -1, .Severity = "warning"}));
}

TEST_F(ContainerAlertsTest, DeletingARuleResolvesItsAlerts) {
  auto rule = st().CreateContainerAlertRule(
      ctx_, {.Name = "r", .Metric = "cpu", .Threshold = 80, .Severity = "warning"});
  ASSERT_TRUE(rule);
  ASSERT_TRUE(st().OpenContainerAlert(ctx_, Alert("web", *rule)));
  ASSERT_TRUE(st().OpenContainerAlert(ctx_, Alert("db")));
  auto before = List();
  ASSERT_EQ(before.size(), 2u);
  // Told apart by the rule id, so this does not depend on which of the two open alerts is listed
  // first.
  auto ruled = before[0].RuleID ? before[0] : before[1];
  // Alert() sets neither name; both are filled in by the store from the rule and the server.
  EXPECT_EQ(ruled.RuleName, "r");
  EXPECT_EQ(ruled.ServerName, "node-1");

  // A failed delete must not resolve anything, so both alerts are still open afterwards.
  EXPECT_TRUE(st().DeleteContainerAlertRule(ctx_, NewUUID()).error().Is(ErrNotFound));
  EXPECT_EQ(List({.OpenOnly = true}).size(), 2u);

  ASSERT_TRUE(st().DeleteContainerAlertRule(ctx_, *rule));
  EXPECT_TRUE(st().GetContainerAlertRule(ctx_, *rule).error().Is(ErrNotFound));
  auto open = List({.OpenOnly = true});
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].Kind, "anomaly");
  auto all = List();
  ASSERT_EQ(all.size(), 2u);
  const auto& resolved = all[1];  // open ones come first
  EXPECT_TRUE(resolved.ResolvedAt);
  // The alert outlives its rule as a resolved record that no longer refers to it.
  EXPECT_FALSE(resolved.RuleID);
  EXPECT_FALSE(resolved.RuleName);
  auto j = nlohmann::json(resolved);
  EXPECT_FALSE(j.contains("ruleId"));
  EXPECT_FALSE(j.contains("ruleName"));
  // The limit belongs to the alert itself, so it remains after the rule is gone; the anomaly never
  // had one.
  EXPECT_TRUE(j.contains("threshold"));
  EXPECT_FALSE(nlohmann::json(all[0]).contains("threshold"));
}

TEST_F(ContainerAlertsTest, ResolvedAlertsStayResolved) {
  ASSERT_TRUE(st().OpenContainerAlert(ctx_, Alert("web")));
  std::string id = List()[0].ID;

  // A recreated container under the same name: the alert follows it.
  ASSERT_TRUE(st().RefreshContainerAlert(ctx_, id, "new-id", "critical", 99, "higher"));
  auto a = List()[0];
  EXPECT_EQ(a.ContainerID, "new-id");
  EXPECT_EQ(a.Severity, "critical");
  EXPECT_EQ(a.Value, 99);
  // The container filter sees only the current id; the one the alert was opened with no longer
  // finds it.
  EXPECT_EQ(List({.ContainerID = "new-id"}).size(), 1u);
  EXPECT_TRUE(List({.ContainerID = "web-id"}).empty());

  ASSERT_TRUE(st().ResolveContainerAlert(ctx_, id));
  auto first = List()[0].ResolvedAt;
  ASSERT_TRUE(first);
  // Moves the database clock on, so a second resolve that overwrote the time would give a
  // different value.
  Sql("SELECT pg_sleep(0.01)");
  ASSERT_TRUE(st().ResolveContainerAlert(ctx_, id));
  ASSERT_TRUE(st().RefreshContainerAlert(ctx_, id, "new-id", "warning", 1, "late refresh"));
  auto after = List()[0];
  EXPECT_EQ(after.ResolvedAt, first);  // neither a second resolve nor a refresh reopens it
  EXPECT_EQ(after.Message, "late refresh");
  EXPECT_TRUE(List({.OpenOnly = true}).empty());

  // Unknown ids are no error for refresh and resolve.
  EXPECT_TRUE(st().RefreshContainerAlert(ctx_, NewUUID(), "x", "warning", 1, "m"));
  EXPECT_TRUE(st().ResolveContainerAlert(ctx_, NewUUID()));
  // Checks hold for alerts too.
  auto bad = Alert("web");
  // The one change to an otherwise valid alert, so the kind is what gets refused.
  bad.Kind = "other";
  EXPECT_FALSE(st().OpenContainerAlert(ctx_, bad));
}

TEST_F(ContainerAlertsTest, ConcurrentAcknowledgementsHaveOneWinner) {
  ASSERT_TRUE(st().OpenContainerAlert(ctx_, Alert("web")));
  std::string id = List()[0].ID;
  ASSERT_TRUE(st().ResolveContainerAlert(ctx_, id));  // resolved alerts can be acknowledged
  constexpr int kN = 12;
  std::vector<std::string> users;
  for (int i = 0; i < kN; ++i) users.push_back(NewUser(fmt::format("u{}@example.com", i)));
  std::atomic<int> won{0};
  std::atomic<int> winner{-1};
  std::vector<std::thread> ts;
  for (int i = 0; i < kN; ++i) {
    // The index is captured by value because the loop variable changes while the threads run.
    ts.emplace_back([&, i] {
      auto r = st().AcknowledgeContainerAlert(ctx_, id, users[i]);
      EXPECT_TRUE(r) << r.error().Message();
      // Success of the call and winning are separate: a losing call also succeeds, but carries
      // false.
      if (r && *r) {
        ++won;
        winner = i;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(won, 1);
  auto a = List()[0];
  ASSERT_TRUE(a.AcknowledgedAt);
  // The stored user must be the one whose call returned true, not merely one of the twelve.
  EXPECT_EQ(a.AcknowledgedBy, users[winner]);
  EXPECT_FALSE(st().AcknowledgeContainerAlert(ctx_, id, users[0]).value());
  EXPECT_TRUE(st().AcknowledgeContainerAlert(ctx_, NewUUID(), users[0]).error().Is(ErrNotFound));
}

TEST_F(ContainerAlertsTest, ListOrderFiltersLimitAndPrune) {
  std::string other = NewServer("node-2");
  // c0 to c2 go to the first server and c3 to the second; the sleep gives each a distinct start
  // time.
  for (int i = 0; i < 4; ++i) {
    auto a = Alert(fmt::format("c{}", i));
    if (i == 3) a.ServerID = other;
    ASSERT_TRUE(st().OpenContainerAlert(ctx_, a));
    Sql("SELECT pg_sleep(0.01)");
  }
  // c3 is the newest; resolving c2 sorts it after every open alert.
  auto all = List();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].ContainerName, "c3");
  // Newest first gives c3, c2, c1, c0, so index 1 is c2.
  std::string c2 = all[1].ID;
  ASSERT_TRUE(st().ResolveContainerAlert(ctx_, c2));
  all = List();
  EXPECT_EQ(all[0].ContainerName, "c3");
  EXPECT_EQ(all[1].ContainerName, "c1");
  EXPECT_EQ(all[2].ContainerName, "c0");
  EXPECT_EQ(all[3].ContainerName, "c2");
  EXPECT_EQ(List({.Limit = 2}).size(), 2u);
  EXPECT_EQ(List({.Limit = 0}).size(), 4u);
  // The first server has c0 and c1 open, fewer than the limit of 5.
  auto mine = List({.OpenOnly = true, .ServerID = server_, .Limit = 5});
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].ContainerName, "c1");
  EXPECT_EQ(List({.ServerID = other, .ContainerID = "c3-id"}).size(), 1u);
  // A range of server ids, both ends included; an end left empty is open.
  const auto& [lo, hi] = std::minmax(server_, other);
  // The ids are generated, so either server may have the lower one. This range holds a single
  // server and counts its resolved c2 as well, hence 3.
  EXPECT_EQ(List({.FirstServerID = server_, .LastServerID = server_}).size(), 3u);
  EXPECT_EQ(List({.OpenOnly = true, .FirstServerID = lo, .LastServerID = hi}).size(), 3u);
  // From the higher id upwards only one server is left: 1 alert if it is the second server, 3 if
  // it is the first.
  EXPECT_EQ(List({.FirstServerID = hi}).size(), hi == other ? 1u : 3u);
  EXPECT_EQ(List({.LastServerID = lo}).size(), lo == other ? 1u : 3u);

  // Prune: only resolved alerts older than the cutoff go; old open alerts stay.
  Sql("UPDATE container_alerts SET started_at = now() - interval '90 days'");
  // Sets the resolution 31 days back, between the two cutoffs used below.
  Sql(("UPDATE container_alerts SET resolved_at = now() - interval '31 days' WHERE id = '" + c2 +
       "'")
          .c_str());
  // The cutoff lies 32 days back, so an alert resolved 31 days ago is not old enough and all four
  // stay.
  ASSERT_TRUE(st().PruneResolvedContainerAlertsOlderThan(
      ctx_, std::chrono::system_clock::now() - 24h * 32));
  EXPECT_EQ(List().size(), 4u);
  // With the cutoff 30 days back c2 goes, while the open alerts that started 90 days ago stay.
  ASSERT_TRUE(st().PruneResolvedContainerAlertsOlderThan(
      ctx_, std::chrono::system_clock::now() - 24h * 30));
  all = List();
  ASSERT_EQ(all.size(), 3u);
  for (const auto& a : all) EXPECT_FALSE(a.ResolvedAt);
}

}  // namespace
}  // namespace vl::store
