// The evaluator over a real PostgreSQL with an injected clock.
#include "internal/quorlane/insights/evaluator.h"

#include <gtest/gtest.h>

#include "internal/quorlane/store/store_testing.h"

namespace vl::insights {
namespace {

using namespace std::chrono_literals;
using store::ContainerAlert;
using store::ContainerAlertRule;

class EvaluatorTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    server_ = NewServer("node-1");
    eval_ = std::make_unique<Evaluator>(log::Logger([this](std::string_view l) { logs_ += l; }),
                                        st(), [this] { return now_; });
    Running({{"web", "web-1"}});
  }

  // The server's whole inventory: running containers as (name, id).
  void Running(const std::vector<std::pair<std::string, std::string>>& containers,
               const std::string& state = "running") {
    std::vector<store::ContainerState> inv;
    for (const auto& [name, id] : containers)
      inv.push_back({.ContainerID = id, .Name = name, .State = state});
    ASSERT_TRUE(st().ReplaceContainers(ctx_, server_, inv));
  }
  // CPU samples every 20 s from `from` to `to` before now (inclusive).
  void CPU(const std::string& container, double value, std::chrono::seconds from,
           std::chrono::seconds to = 0s) {
    for (auto age = from; age >= to; age -= 20s) {
      store::ContainerResourceUsage u{.ContainerID = container, .CPUPercent = value};
      ASSERT_TRUE(st().InsertContainerMetricSample(ctx_, server_, now_ - age, u));
    }
  }
  std::string Rule(ContainerAlertRule r) {
    if (r.Metric.empty()) r.Metric = "cpu";
    if (r.Severity.empty()) r.Severity = "warning";
    r.Enabled = !r.Name.starts_with("disabled");
    auto id = st().CreateContainerAlertRule(ctx_, r);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or("");
  }
  void Evaluate() {
    auto s = eval_->Evaluate(ctx_);
    ASSERT_TRUE(s) << s.error().Message();
  }
  std::vector<ContainerAlert> Alerts(bool open_only) {
    auto l = st().ListContainerAlerts(ctx_, {.OpenOnly = open_only});
    EXPECT_TRUE(l) << l.error().Message();
    return l.value_or(std::vector<ContainerAlert>{});
  }

  // Whole seconds, so that stored sample times compare exactly.
  SysTime now_ = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::string server_;
  std::string logs_;
  std::unique_ptr<Evaluator> eval_;
};

TEST_F(EvaluatorTest, OpensRefreshesFollowsTheContainerAndResolvesForGood) {
  std::string rule = Rule({.Name = "High CPU", .Threshold = 80, .DurationSeconds = 60});
  CPU("web-1", 95, 100s);
  Evaluate();
  auto open = Alerts(true);
  ASSERT_EQ(open.size(), 1u);
  const ContainerAlert first = open[0];
  EXPECT_EQ(first.Kind, "threshold");
  EXPECT_EQ(first.RuleID, rule);
  EXPECT_EQ(first.RuleName, "High CPU");
  EXPECT_EQ(first.ContainerID, "web-1");
  EXPECT_EQ(first.ContainerName, "web");
  EXPECT_EQ(first.Threshold, 80);
  EXPECT_EQ(first.Value, 95);
  EXPECT_EQ(first.Message,
            "CPU is 0.95 cores, above the 0.80 cores threshold for 1 min (rule \"High CPU\").");
  EXPECT_NE(logs_.find("msg=\"container alert opened\""), std::string::npos) << logs_;

  // Still breached, now by a re-created container of the same name.
  now_ += 20s;
  Running({{"web", "web-2"}});
  CPU("web-2", 97, 60s);
  Evaluate();
  open = Alerts(true);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].ID, first.ID);
  EXPECT_EQ(open[0].ContainerID, "web-2");
  EXPECT_EQ(open[0].Value, 97);
  EXPECT_EQ(open[0].StartedAt, first.StartedAt);
  EXPECT_GE(open[0].LastSeenAt, first.LastSeenAt);

  // The value falls: resolved.
  now_ += 20s;
  CPU("web-2", 50, 0s);
  Evaluate();
  EXPECT_TRUE(Alerts(true).empty());

  // It comes back: a new alert, the old one stays resolved.
  now_ += 80s;
  CPU("web-2", 99, 60s);
  Evaluate();
  open = Alerts(true);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_NE(open[0].ID, first.ID);
  auto all = Alerts(false);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].ID, first.ID);
  EXPECT_TRUE(all[1].ResolvedAt);

  // The newest sample grows stale: resolved although its value is high.
  now_ += 121s;
  Evaluate();
  EXPECT_TRUE(Alerts(true).empty());
  EXPECT_EQ(Alerts(false).size(), 2u);
}

TEST_F(EvaluatorTest, BreachNeedsSamplesCoveringHalfTheWindow) {
  Running({{"web", "web-1"}, {"api", "api-1"}, {"db", "db-1"}});
  Rule({.Name = "five minutes", .Threshold = 80, .DurationSeconds = 300});
  CPU("web-1", 90, 180s);  // covers 3 of 5 minutes
  CPU("api-1", 90, 120s);  // covers 2
  CPU("db-1", 90, 600s, 30s);
  CPU("db-1", 70, 20s);  // one sample at or below the threshold
  Evaluate();
  auto open = Alerts(true);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].ContainerName, "web");
  EXPECT_EQ(open[0].Message,
            "CPU is 0.90 cores, above the 0.80 cores threshold for 5 min (rule \"five minutes\").");
}

TEST_F(EvaluatorTest, RulesScopesStatesAndAnomalies) {
  std::string other = NewServer("node-2");
  Running({{"web", "web-1"}, {"batch", "batch-1"}});
  ASSERT_TRUE(st().ReplaceContainers(ctx_, other,
                                     {{.ContainerID = "x-1", .Name = "web", .State = "exited"}}));
  std::string a = Rule({.Name = "a", .Threshold = 80, .DurationSeconds = 0});
  std::string b =
      Rule({.Name = "b", .Threshold = 50, .DurationSeconds = 300, .Severity = "critical"});
  Rule({.Name = "disabled", .Threshold = 10, .DurationSeconds = 0});
  Rule({.Name = "other server", .ServerID = other, .Threshold = 10, .DurationSeconds = 0});
  Rule({.Name = "other name", .ContainerName = "api", .Threshold = 10, .DurationSeconds = 0});
  // web: a steady baseline, then a jump in the last minute (a spike too).
  CPU("web-1", 10, 1200s, 360s);
  CPU("web-1", 90, 60s);
  // batch: no sample in the last 3 hours.
  store::ContainerResourceUsage old{.ContainerID = "batch-1", .CPUPercent = 99};
  ASSERT_TRUE(st().InsertContainerMetricSample(ctx_, server_, now_ - 3h - 1s, old));
  // The stopped container on the other server is never looked at.
  CPU("x-1", 99, 60s);
  Evaluate();

  std::map<std::string, ContainerAlert> byKey;
  for (auto& al : Alerts(true)) byKey[al.Key()] = al;
  std::vector<std::string> keys;
  for (const auto& [k, _] : byKey) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"anomaly||spike|cpu|" + server_ + "|web",
                                            "threshold|" + a + "||cpu|" + server_ + "|web"}))
      << "rule b's 300 s window is not covered yet";
  EXPECT_EQ(byKey.begin()->second.Message,
            "CPU usage jumped to 0.90 cores over the last 5 minutes, versus a usual 0.10 cores.");
  EXPECT_EQ(byKey.begin()->second.Severity, "critical");
  EXPECT_FALSE(byKey.begin()->second.Threshold);

  // Once covered, the second rule on the same metric is an alert of its own.
  now_ += 120s;
  CPU("web-1", 90, 100s);
  Evaluate();
  EXPECT_EQ(Alerts(true).size(), 3u);
}

TEST_F(EvaluatorTest, DuplicateOpenAlertsOfOneKeyMoveTogether) {
  std::string rule = Rule({.Name = "r", .Threshold = 80, .DurationSeconds = 0});
  ContainerAlert dup{.Kind = "threshold",
                     .RuleID = rule,
                     .ServerID = server_,
                     .ContainerID = "old",
                     .ContainerName = "web",
                     .Metric = "cpu",
                     .Severity = "warning",
                     .Threshold = 80,
                     .Value = 1,
                     .Message = "old"};
  ASSERT_TRUE(st().OpenContainerAlert(ctx_, dup));
  ASSERT_TRUE(st().OpenContainerAlert(ctx_, dup));
  CPU("web-1", 95, 0s);
  Evaluate();
  auto open = Alerts(true);
  ASSERT_EQ(open.size(), 2u);
  for (const auto& al : open) {
    EXPECT_EQ(al.Value, 95);
    EXPECT_EQ(al.ContainerID, "web-1");
  }
  Running({});  // the container is gone
  Evaluate();
  EXPECT_TRUE(Alerts(true).empty());
  EXPECT_EQ(Alerts(false).size(), 2u);
}

TEST_F(EvaluatorTest, AFailedReadChangesNothingAndSaysWhich) {
  st().Close();
  auto s = eval_->Evaluate(ctx_);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("list rules: ")) << s.error().Message();
}

TEST(ThresholdMessageTest, WithAndWithoutDuration) {
  ContainerAlertRule r{
      .Name = "High CPU", .Metric = "cpu", .Threshold = 80, .DurationSeconds = 300};
  EXPECT_EQ(ThresholdMessage(150, r),
            "CPU is 1.50 cores, above the 0.80 cores threshold for 5 min (rule \"High CPU\").");
  r.DurationSeconds = 0;
  r.Metric = "memory";
  r.Name = "mem \"x\"";
  EXPECT_EQ(ThresholdMessage(93.5, r),
            "Memory is 93.5%, above the 80.0% threshold (rule \"mem \\\"x\\\"\").");
  r.Metric = "pids";
  r.DurationSeconds = 10800;
  EXPECT_EQ(ThresholdMessage(300, r),
            "Process count is 300 processes, above the 80 processes threshold for 3.0 h (rule "
            "\"mem \\\"x\\\"\").");
}

}  // namespace
}  // namespace vl::insights
