// The evaluator over a real PostgreSQL with an injected clock.
#include "internal/quorlane/insights/evaluator.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <numeric>
#include <random>
#include <set>
#include <thread>

#include "internal/quorlane/store/sqlutil.h"
#include "internal/quorlane/store/store_testing.h"
#include "internal/shared/text/timefmt.h"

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
  // Makes the buckets from `since` on open again, as after hours without a
  // close; answers the slices' fill mark.
  std::string Reopen(SysTime since) {
    auto r = Raw().Exec(
        ctx_,
        "WITH h AS (SELECT date_bin('5 minutes', $1::timestamptz, "
        "TIMESTAMPTZ '2000-01-01 00:00:00+00') AS hi), "
        "d AS (DELETE FROM container_metric_closes), "
        "c AS (INSERT INTO container_metric_closes (hi, lo) SELECT hi, '-infinity' FROM h) "
        "UPDATE container_metric_filled SET filled_before = (SELECT hi FROM h) "
        "RETURNING filled_before",
        store::sql::TimeParam(since));
    EXPECT_TRUE(r && !r->empty()) << (r ? "no slice" : r.error().Message());
    if (!r || r->empty()) return "";
    return (*r)[0].Text(0);
  }
  // A server whose id lies in the given slice.
  std::string ServerInSlice(const std::string& host, int slice) {
    std::string id = NewServer(host);
    // The slice is the id's first byte over the slice's width.
    std::string want =
        fmt::format("{:02x}", slice * (256 / store::kAlertSlices) + 1) + id.substr(2);
    auto moved = Raw().Exec(ctx_, "UPDATE servers SET id = $2 WHERE id = $1", id, want);
    EXPECT_TRUE(moved) << moved.error().Message();
    EXPECT_EQ(store::AlertSliceOf(want), slice);
    return want;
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

// The background loop takes the fleet a slice a tick: one pass covers the
// servers of every slice, and says once what it cost.
TEST_F(EvaluatorTest, RunCoversEverySliceInAPass) {
  std::vector<std::string> servers = {server_};
  for (int i = 2; i <= 8; ++i) servers.push_back(NewServer("node-" + std::to_string(i)));
  Rule({.Name = "High CPU", .Threshold = 80, .DurationSeconds = 60});
  for (const auto& s : servers) {
    ASSERT_TRUE(st().ReplaceContainers(
        ctx_, s, {{.ContainerID = "web-1", .Name = "web", .State = "running"}}));
    for (auto age = 100s; age >= 0s; age -= 20s) {
      store::ContainerResourceUsage u{.ContainerID = "web-1", .CPUPercent = 95};
      ASSERT_TRUE(st().InsertContainerMetricSample(ctx_, s, now_ - age, u));
    }
  }
  std::mutex mu;
  std::condition_variable cv;
  int passes = 0;
  Evaluator eval(log::Logger([&](std::string_view line) {
                   if (line.find("msg=\"container alerts evaluated\"") == std::string_view::npos)
                     return;
                   std::lock_guard g(mu);
                   ++passes;
                   cv.notify_all();
                 }),
                 st(), [this] { return now_; });
  auto [run, cancel] = Context::WithCancel(ctx_);
  std::thread loop([&, c = run] { eval.Run(c, 320ms); });
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 60s, [&] { return passes >= 1; }));
  }
  cancel();
  loop.join();
  std::set<std::string> alerted;
  for (const auto& a : Alerts(true)) alerted.insert(a.ServerID);
  EXPECT_EQ(alerted, std::set<std::string>(servers.begin(), servers.end()));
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

// The database refuses every connection for a while: every slice of the loop
// fails, and the log says so once when the outage begins and once when it ends.
TEST_F(EvaluatorTest, AnOutageIsLoggedOnceWhenItBeginsAndOnceWhenItEnds) {
  auto admin_url = schema::TestDatabaseURL();
  ASSERT_TRUE(admin_url);
  std::mutex mu;
  std::condition_variable cv;
  std::string lines;
  int64_t slices = 0;  // each slice reads the clock first
  Evaluator eval(log::Logger([&](std::string_view l) {
                   std::lock_guard<std::mutex> g(mu);
                   lines += l;
                   cv.notify_all();
                 }),
                 st(), [&] {
                   std::lock_guard<std::mutex> g(mu);
                   ++slices;
                   cv.notify_all();
                   return now_;
                 });
  auto admin = pg::Conn::Connect(ctx_, *admin_url);
  ASSERT_TRUE(admin) << admin.error().Message();
  const std::string db = db_->Name();
  auto allow = [&](bool yes) {
    auto r = admin->SimpleQuery(ctx_, fmt::format("ALTER DATABASE \"{}\" ALLOW_CONNECTIONS {}", db,
                                                  yes ? "true" : "false"));
    ASSERT_TRUE(r) << r.error().Message();
    if (yes) return;
    auto ended = admin->Exec(ctx_,
                             "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                             "WHERE datname = $1 AND pid <> pg_backend_pid()",
                             db);
    ASSERT_TRUE(ended) << ended.error().Message();
  };
  auto [run_ctx, stop] = Context::WithCancel(ctx_);
  std::thread loop([&, c = run_ctx] { eval.Run(c, store::kAlertSlices * 20ms); });
  auto waitFor = [&](auto pred) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, 60s, pred);
  };
  ASSERT_TRUE(waitFor([&] { return slices >= 3; }));
  ASSERT_NO_FATAL_FAILURE(allow(false));
  ASSERT_TRUE(waitFor([&] {
    return lines.find("msg=\"container alert evaluation failed\"") != std::string::npos;
  })) << lines;
  int64_t at_first;
  {
    std::lock_guard<std::mutex> g(mu);
    at_first = slices;
  }
  ASSERT_TRUE(waitFor([&] { return slices >= at_first + 5; }));
  ASSERT_NO_FATAL_FAILURE(allow(true));
  ASSERT_TRUE(waitFor([&] {
    return lines.find("msg=\"container alert evaluation recovered\"") != std::string::npos;
  })) << lines;
  stop();
  loop.join();
  size_t errors = 0;
  for (size_t at = lines.find("level=ERROR"); at != std::string::npos;
       at = lines.find("level=ERROR", at + 1))
    ++errors;
  EXPECT_EQ(errors, 1u) << lines;
  auto n = lines.find("failed_slices=");
  ASSERT_NE(n, std::string::npos) << lines;
  EXPECT_GE(std::stoll(lines.substr(n + 14)), 5) << lines;
}

// A slice whose buckets cannot be closed (a writer holds the close back past
// its patience) after hours without one reads every sample since its fill
// mark raw: those before the window's start are left out and those inside it
// are the baseline they are. Here the hour before the window is high, so
// counting any of it, or not knowing the baseline, loses the spike.
TEST_F(EvaluatorTest, AnUnfilledSpanLongerThanTheWindowCountsOnlyTheWindow) {
  const std::string mark = Reopen(now_ - 6h);
  ASSERT_FALSE(mark.empty());
  CPU("web-1", 100, 4h, 3h + 20s);
  CPU("web-1", 10, 3h, 5min + 20s);
  CPU("web-1", 40, 5min);

  auto writer = Raw();
  ASSERT_TRUE(writer.SimpleQuery(
      ctx_, "BEGIN; SELECT pg_advisory_xact_lock_shared(container_metric_close_lock())"));
  const int slice = store::AlertSliceOf(server_);
  ASSERT_TRUE(eval_->EvaluateSlice(ctx_, slice));
  ASSERT_TRUE(writer.SimpleQuery(ctx_, "COMMIT"));
  const auto range = store::AlertSliceBounds(slice);
  auto filled = Raw().Exec(ctx_,
                           "SELECT filled_before FROM container_metric_filled "
                           "WHERE first_id = $1 AND last_id = $2",
                           range.FirstID, range.LastID);
  ASSERT_TRUE(filled && filled->size() == 1);
  ASSERT_EQ((*filled)[0].Text(0), mark) << "the slice was filled, so nothing was read raw";

  auto rules = st().ListContainerAlertRules(ctx_, true);
  auto running = st().ListContainersFiltered(ctx_, {.Status = "running"});
  auto samples = st().ListContainerMetricSamplesSince(ctx_, now_ - 3h);
  ASSERT_TRUE(rules && running && samples);
  auto want = Conditions(*rules, *running, *samples, now_);
  ASSERT_EQ(want.size(), 1u);
  EXPECT_EQ(want.begin()->second.Message,
            "CPU usage jumped to 0.40 cores over the last 5 minutes, versus a usual 0.10 cores.");
  auto got = Alerts(true);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Key(), want.begin()->first);
  EXPECT_EQ(got[0].Severity, want.begin()->second.Severity);
  EXPECT_EQ(got[0].Message, want.begin()->second.Message);
}

// A slice whose rows lag the clock still holds in them only buckets wholly
// inside the window, wherever its start falls in a bucket: here the minutes
// just before the window are high, and counting them as its baseline would
// hide the spike of its last minutes. Servers in slices of every lag, the
// window's start 3m50s into a bucket and then later.
TEST_F(EvaluatorTest, ALaggingSliceHoldsOnlyBucketsInsideTheWindow) {
  const auto back = (now_ - 30min - 3h).time_since_epoch();
  const SysTime start = SysTime(back - back % 5min) + 3min + 50s;
  now_ = start + 3h;
  ASSERT_FALSE(Reopen(now_ - 4h).empty());
  std::vector<std::string> servers;
  for (int slice : {1, 2, 3, 4, 5}) {
    server_ = ServerInSlice(fmt::format("lag-{}", slice), slice);
    servers.push_back(server_);
    Running({{"web", "web-" + std::to_string(slice)}});
    const std::string id = "web-" + std::to_string(slice);
    CPU(id, 200, 3h + 30min, 3h + 10s);
    CPU(id, 10, 3h - 10s, 5min + 10s);
    CPU(id, 40, 5min - 10s);
  }
  for (auto step : {0s, 0s, 0s, 0s, 0s, 0s, 0s, 40s, 100s, 200s, 290s}) {
    now_ = start + 3h + step;
    SCOPED_TRACE(FormatRFC3339(now_));
    auto rules = st().ListContainerAlertRules(ctx_, true);
    auto running = st().ListContainersFiltered(ctx_, {.Status = "running"});
    auto samples = st().ListContainerMetricSamplesSince(ctx_, now_ - 3h);
    ASSERT_TRUE(rules && running && samples);
    auto want = Conditions(*rules, *running, *samples, now_);
    ASSERT_EQ(want.size(), servers.size()) << "a spike on each";
    Evaluate();
    std::set<std::string> got;
    for (const auto& a : Alerts(true)) got.insert(a.Key());
    std::set<std::string> wanted;
    for (const auto& [key, _] : want) wanted.insert(key);
    EXPECT_EQ(got, wanted);
  }
}

// A bucket's upkeep is spread over the passes of its five minutes: in passes
// a minute apart from just after a bucket's end, no pass fills or moves the
// window rows of more than half the slices, every slice has filled the
// closed bucket by the third pass (until then it reads those samples raw),
// and in five passes every slice has moved its rows by a bucket and filled
// the bucket, each once.
TEST_F(EvaluatorTest, NoPassFillsOrMovesTheRowsOfEverySlice) {
  // Behind PostgreSQL's clock, which bounds the rows' span; half a minute
  // after a bucket's end, with the buckets of the hour before open.
  const auto back = (now_ - 30min).time_since_epoch();
  now_ = SysTime(back - back % 5min) + 30s;
  ASSERT_FALSE(Reopen(now_ - 1h).empty());
  auto marks = [&] {
    auto r = Raw().Exec(ctx_,
                        "SELECT f.first_id, f.filled_before, s.hi FROM container_metric_filled f "
                        "JOIN container_metric_window_span s USING (first_id, last_id) "
                        "ORDER BY f.first_id");
    EXPECT_TRUE(r) << r.error().Message();
    std::vector<std::pair<std::string, std::string>> out;
    if (r)
      for (const auto& row : *r) out.emplace_back(row.Text(1), row.Text(2));
    return out;
  };
  Evaluate();
  auto last = marks();
  ASSERT_EQ(last.size(), size_t(store::kAlertSlices));
  const auto first = last;
  constexpr size_t kHalf = store::kAlertSlices / 2;
  for (int pass = 1; pass <= 5; ++pass) {
    SCOPED_TRACE(fmt::format("pass {}", pass));
    now_ += 1min;
    Evaluate();
    auto now = marks();
    ASSERT_EQ(now.size(), last.size());
    size_t filled = 0, moved = 0, unfilled = 0;
    for (size_t i = 0; i < now.size(); ++i) {
      filled += now[i].first != last[i].first;
      moved += now[i].second != last[i].second;
      unfilled += now[i].first == first[i].first;
    }
    EXPECT_LE(filled + moved, kHalf);
    if (pass >= 3) {
      EXPECT_EQ(unfilled, 0u) << "slices still reading a closed bucket raw";
    }
    last = std::move(now);
  }
  for (size_t i = 0; i < last.size(); ++i) {
    SCOPED_TRACE(fmt::format("slice {}", i));
    auto bucket = [](const std::string& t) { return store::sql::ParseTimestamp(t).value(); };
    EXPECT_EQ(bucket(last[i].first) - bucket(first[i].first), 5min) << "filled once";
    EXPECT_EQ(bucket(last[i].second) - bucket(first[i].second), 5min) << "moved once";
  }
}

// Series shaped to sit on or near one of the tests' boundaries, where sums in
// PostgreSQL and in the evaluator round apart, each repeated on several
// servers with random jitter (the last server's copies stopped), under rules
// of every metric; sample rows are kept as columns for inserting them.
class EvaluatorFleetTest : public EvaluatorTest {
 protected:
  struct Rows {
    std::vector<std::string> sid, cid, at, cpu, mu, ml, mp, pids;
    size_t size() const { return sid.size(); }
  };

  void SetUp() override {
    EvaluatorTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // Slices keep their buckets' upkeep a few minutes behind the clock, each
    // by its own lags: the servers lie in slices of three different lags
    // (for the fill and for the rows' move alike), the second one (whose
    // samples come late in some tests) in the longest of both.
    server_ = ServerInSlice("fleet-1", 0);
    servers_ = {server_, ServerInSlice("fleet-2", 8), ServerInSlice("fleet-3", 4)};
    Rule({.Name = "cpu", .Threshold = 80, .DurationSeconds = 300});
    Rule({.Name = "memory now", .Metric = "memory", .Threshold = 50, .DurationSeconds = 0});
    Rule({.Name = "pids", .Metric = "pids", .Threshold = 100, .DurationSeconds = 60});
    Rule({.Name = "scoped",
          .ServerID = servers_[1],
          .ContainerName = "random-walk",
          .Threshold = 5,
          .DurationSeconds = 0});
    Rule({.Name = "disabled", .Threshold = 0, .DurationSeconds = 0});
    // The template database's buckets were closed when it was made, which is
    // after most of the samples here: as a database that has seen no close
    // for hours, the buckets of the last six hours are open again, so that
    // the passes close and fill them.
    ASSERT_FALSE(Reopen(now_ - 6h).empty());
    rows_ = Shapes();
  }

  Rows Shapes() {
    struct Point {
      double cpu, memPct, pids;
      int64_t usage, limit;
    };
    using Shape = std::function<Point(int i, int n, std::mt19937_64& rng)>;
    auto jitter = [](std::mt19937_64& rng, double w) {
      return std::uniform_real_distribution<double>(-w, w)(rng);
    };
    const int64_t gib = 1 << 30;
    // i counts samples from the oldest (0) to the newest (n - 1), 20 s apart;
    // the last 16 (5 minutes old and newer) are the spike test's recent part.
    auto recent = [](int i, int n) { return i >= n - 16; };
    std::vector<std::pair<std::string, Shape>> shapes = {
        {"flat",
         [](int, int, auto&) {
           return Point{10, 20, 5, 100 << 20, gib};
         }},
        {"cpu-spike",
         [&](int i, int n, auto& rng) {
           return Point{recent(i, n) ? 90 + jitter(rng, 5) : 10 + jitter(rng, 3), 20, 5, 100 << 20,
                        gib};
         }},
        // Rises of exactly the smallest counted delta over a constant baseline.
        {"cpu-delta-edge",
         [&](int i, int n, auto&) {
           return Point{recent(i, n) ? 25.0 : 10.0, 20, 5, 1, gib};
         }},
        {"cpu-below-edge",
         [&](int i, int n, auto&) {
           return Point{recent(i, n) ? std::nextafter(25.0, 0.0) : 10.0, 20, 5, 1, gib};
         }},
        {"mem-delta-edge",
         [&](int i, int n, auto&) {
           return Point{1, recent(i, n) ? 30.0 : 20.0, 5, 1, gib};
         }},
        {"mem-delta-rounding",
         [&](int i, int n, auto&) {
           return Point{1, recent(i, n) ? 30.1 : 20.1, 5, 1, gib};
         }},
        {"pids-half-baseline",
         [&](int i, int n, auto&) {
           return Point{1, 1, recent(i, n) ? 60.0 : 40.0, 1, gib};
         }},
        // z exactly 3 over a noisy baseline: sample deviation is s, so 3s + μ.
        {"cpu-z-edge",
         [&](int i, int n, auto&) {
           double base = (i % 2) ? 30.0 : 10.0;  // μ 20, s about 10
           return Point{
               recent(i, n) ? 20.0 + 3 * 10.0 * std::sqrt(double(n - 16) / (n - 17)) : base, 1, 1,
               1, gib};
         }},
        {"leak",
         [&](int i, int n, auto& rng) {
           double f = double(i) / (n - 1);
           int64_t u = int64_t((100 + 600 * f) * (1 << 20) + jitter(rng, 4 << 20));
           return Point{5, 100.0 * double(u) / double(gib), 5, u, gib};
         }},
        // Growth of exactly a tenth of the limit over the span.
        {"leak-growth-edge",
         [&](int i, int n, auto&) {
           int64_t u = 200'000'000 + int64_t(double(gib) / 10 * i / (n - 1));
           return Point{5, 100.0 * double(u) / double(gib), 5, u, gib};
         }},
        // A fit near r² 0.8.
        {"leak-noisy",
         [&](int i, int n, auto& rng) {
           double f = double(i) / (n - 1);
           int64_t u = int64_t((100 + 400 * f) * (1 << 20) + jitter(rng, 210 << 20));
           return Point{5, 100.0 * double(u) / double(gib), 5, u, gib};
         }},
        {"leak-no-limit",
         [&](int i, int n, auto&) {
           return Point{5, 1, 5, 100'000'000 + int64_t(i) * 2'000'000, i == n - 1 ? 0 : gib};
         }},
        {"hot",
         [&](int i, int n, auto& rng) {
           return Point{i >= n - 20 ? 95 + jitter(rng, 4) : 30, 55 + jitter(rng, 10), 150, 1, gib};
         }},
        {"odd-values",
         [&](int i, int, auto&) {
           double v = i % 7 == 0 ? std::nan("") : i % 11 == 0 ? 1e200 : 10;
           return Point{v, i % 5 == 0 ? -1e300 : 20, 5, 1, gib};
         }},
        // At the window rows' integer ranges: CPU squares a bucket just
        // under 2^36 with every 40th sample past it (its bucket wide), and a
        // leak of memory bytes a bucket crossing 2^40 as it grows (its later
        // buckets wide); their sums are exact up to the limit, and a wide
        // bucket keeps its container for the exact tests.
        {"cpu-scale-limit",
         [&](int i, int n, auto&) {
           double v = recent(i, n)  ? 60'100.0
                      : i % 40 == 0 ? 150'000.0
                      : i % 2       ? 59'990.0
                                    : 60'010.0;
           return Point{v, 1, 1, 1, gib};
         }},
        {"memory-scale-limit",
         [&](int i, int n, auto&) {
           const int64_t limit = 80'000'000'000;
           int64_t u = 69'000'000'000 + int64_t(10'000'000'000.0 * i / (n - 1));
           return Point{5, 100.0 * double(u) / double(limit), 5, u, limit};
         }},
        {"random-walk",
         [&](int, int, auto& rng) {
           return Point{std::abs(jitter(rng, 120)), std::abs(jitter(rng, 60)),
                        std::round(std::abs(jitter(rng, 120))), int64_t(std::abs(jitter(rng, 1e9))),
                        gib};
         }},
    };

    std::mt19937_64 rng(40);
    Rows rows;
    auto num = [](double v) {
      if (std::isnan(v)) return std::string("NaN");
      return fmt::format("{}", v);
    };
    for (size_t k = 0; k < servers_.size(); ++k) {
      std::vector<store::ContainerState> inv;
      for (const auto& [name, shape] : shapes) {
        std::string id = name + "-" + std::to_string(k);
        // The last server's copies are stopped: never looked at.
        inv.push_back({.ContainerID = id, .Name = name, .State = k == 2 ? "exited" : "running"});
        // Series of different lengths: the span and baseline tests move with them.
        int n = 100 + int(rng() % 460);
        for (int i = 0; i < n; ++i) {
          Point p = shape(i, n, rng);
          rows.sid.push_back(servers_[k]);
          rows.cid.push_back(id);
          rows.at.push_back(FormatRFC3339(now_ - std::chrono::seconds(20 * (n - 1 - i))));
          rows.cpu.push_back(num(p.cpu));
          rows.mp.push_back(num(p.memPct));
          rows.pids.push_back(num(p.pids));
          rows.mu.push_back(std::to_string(p.usage));
          rows.ml.push_back(std::to_string(p.limit));
        }
      }
      EXPECT_TRUE(st().ReplaceContainers(ctx_, servers_[k], inv));
    }
    return rows;
  }

  // The rows at `which`, in that order, in one statement.
  void Insert(const std::vector<size_t>& which) {
    Rows part;
    for (size_t i : which) {
      part.sid.push_back(rows_.sid[i]);
      part.cid.push_back(rows_.cid[i]);
      part.at.push_back(rows_.at[i]);
      part.cpu.push_back(rows_.cpu[i]);
      part.mu.push_back(rows_.mu[i]);
      part.ml.push_back(rows_.ml[i]);
      part.mp.push_back(rows_.mp[i]);
      part.pids.push_back(rows_.pids[i]);
    }
    auto c = Raw();
    auto ins = c.Exec(ctx_,
                      "INSERT INTO container_metric_samples (server_id, container_id, recorded_at, "
                      "cpu_percent, mem_usage_bytes, mem_limit_bytes, mem_percent, net_rx_bytes, "
                      "net_tx_bytes, block_read_bytes, block_write_bytes, pids) "
                      "SELECT DISTINCT ON (s, c, t) s, c, t, cp, u, l, m, 0, 0, 0, 0, "
                      "p::float8::bigint FROM unnest("
                      "$1::uuid[], $2::text[], $3::timestamptz[], $4::float8[], $5::int8[], "
                      "$6::int8[], $7::float8[], $8::float8[]) AS x(s, c, t, cp, u, l, m, p) "
                      // A replayed sample is stored once.
                      "WHERE NOT EXISTS (SELECT 1 FROM container_metric_samples o "
                      "WHERE o.server_id = x.s AND o.recorded_at = x.t AND o.container_id = x.c)",
                      store::sql::ArrayParam(part.sid), store::sql::ArrayParam(part.cid),
                      store::sql::ArrayParam(part.at), store::sql::ArrayParam(part.cpu),
                      store::sql::ArrayParam(part.mu), store::sql::ArrayParam(part.ml),
                      store::sql::ArrayParam(part.mp), store::sql::ArrayParam(part.pids));
    ASSERT_TRUE(ins) << ins.error().Message();
  }
  void InsertAll() {
    std::vector<size_t> all(rows_.size());
    std::iota(all.begin(), all.end(), 0);
    Insert(all);
  }
  // Closes the rollup buckets that end before `before` and fills every slice.
  void CloseAndFill(SysTime before) {
    for (int slice = 0; slice < store::kAlertSlices; ++slice) {
      auto filled = st().FillContainerMetricRollups(ctx_, slice, before);
      ASSERT_TRUE(filled) << filled.error().Message();
    }
  }

  // One pass opens exactly the alerts Conditions asks for over every running
  // container and every sample of the window; returns how many there are.
  size_t ExpectAlertsOfTheWholeFleetRead(bool everyKind) {
    auto rules = st().ListContainerAlertRules(ctx_, true);
    auto running = st().ListContainersFiltered(ctx_, {.Status = "running"});
    auto samples = st().ListContainerMetricSamplesSince(ctx_, now_ - 3h);
    EXPECT_TRUE(rules && running && samples);
    if (!rules || !running || !samples) return 0;
    auto want = Conditions(*rules, *running, *samples, now_);
    if (everyKind) {
      // Every kind of condition is in play, so the comparison means something.
      std::set<std::string> kinds;
      for (const auto& [_, a] : want) kinds.insert(a.Kind + a.AnomalyKind.value_or("") + a.Metric);
      EXPECT_EQ(kinds, (std::set<std::string>{"anomalyleakmemory", "anomalyspikecpu",
                                              "anomalyspikememory", "anomalyspikepids",
                                              "thresholdcpu", "thresholdmemory", "thresholdpids"}));
    }

    Evaluate();
    std::map<std::string, ContainerAlert> got;
    for (auto& a : Alerts(true)) got.emplace(a.Key(), std::move(a));
    EXPECT_EQ(got.size(), want.size());
    for (const auto& [key, w] : want) {
      auto it = got.find(key);
      if (it == got.end()) {
        ADD_FAILURE() << "missing " << key;
        continue;
      }
      const auto& g = it->second;
      EXPECT_EQ(g.ContainerID, w.ContainerID) << key;
      EXPECT_EQ(g.Severity, w.Severity) << key;
      EXPECT_EQ(g.Message, w.Message) << key;
      if (std::isnan(w.Value))
        EXPECT_TRUE(std::isnan(g.Value)) << key;
      else
        EXPECT_EQ(g.Value, w.Value) << key;
    }
    return want.size();
  }

  std::vector<std::string> servers_;
  Rows rows_;
};

// The pass reads only the containers the store's aggregation keeps; its
// alerts must be those of Conditions over every running container and every
// sample of the window.
TEST_F(EvaluatorFleetTest, AlertsEqualThoseOfTheWholeFleetRead) {
  InsertAll();
  ExpectAlertsOfTheWholeFleetRead(true);
}

// A bucket past the window rows' integer ranges adds nothing to their sums
// and is counted as wide instead; every other bucket, also one just under
// the ranges, is summed.
TEST_F(EvaluatorFleetTest, BucketsPastTheRowsIntegerRangesAreCountedAsWide) {
  InsertAll();
  ExpectAlertsOfTheWholeFleetRead(false);
  auto c = Raw();
  auto r = c.Exec(ctx_,
                  "SELECT split_part(container_id, '-scale-limit', 1), bool_and(wide > 0), "
                  "bool_or(wide > 0), min(n) FROM container_metric_windows "
                  "GROUP BY 1");
  ASSERT_TRUE(r) << r.error().Message();
  // Whether every copy of a container has a wide bucket in its row, and
  // whether any has; NaN and values beyond 1e100 make their buckets wide
  // too (they are odd as well).
  std::map<std::string, std::string> got;
  for (const auto& row : *r) got[row.Text(0)] = row.Text(1) + row.Text(2);
  EXPECT_EQ(got["cpu"], "tt") << "CPU squares past 2^36 in a bucket";
  EXPECT_EQ(got["memory"], "tt") << "memory bytes past 2^40 in a bucket";
  for (const auto& [name, wide] : got) {
    if (name == "cpu" || name == "memory") continue;
    EXPECT_EQ(wide, name.starts_with("odd-values") ? "tt" : "ff") << name;
  }
  EXPECT_GT(got.size(), 10u);
}

// The aggregation is kept per 5-minute bucket: filled from its samples when
// the bucket closes, and added to by the samples that come after. Samples
// arriving in any order and batching (half of them before the close, the rest
// after it, late into buckets already filled, replays of stored ones) leave
// the same buckets as one ordered insert after the close, and the alerts stay
// those of the raw window wherever the window's edges fall in the buckets,
// also after old buckets are pruned.
TEST_F(EvaluatorFleetTest, RollupsFollowTheSamplesWhateverTheirArrival) {
  std::mt19937_64 rng(59);
  std::vector<size_t> order(rows_.size());
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), rng);
  const SysTime close = now_ - 1min;
  for (size_t from = 0; from < order.size();) {
    size_t to = std::min(order.size(), from + 1 + rng() % 2000);
    if (from < order.size() / 2 && to >= order.size() / 2) CloseAndFill(close);
    Insert({order.begin() + long(from), order.begin() + long(to)});
    from = to;
  }
  std::vector<size_t> replay(order.begin(), order.begin() + long(order.size() / 10));
  Insert(replay);
  // One sample long before the window: its bucket is pruned below.
  store::ContainerResourceUsage old{.ContainerID = "flat-0", .CPUPercent = 99};
  ASSERT_TRUE(st().InsertContainerMetricSample(ctx_, server_, now_ - 5h, old));

  auto c = Raw();
  auto snap = c.SimpleQuery(ctx_, "CREATE TABLE arrived AS SELECT * FROM container_metric_rollups");
  ASSERT_TRUE(snap) << snap.error().Message();
  // The same samples stored again in one ordered statement.
  auto again = c.SimpleQuery(
      ctx_,
      "CREATE TABLE kept AS SELECT * FROM container_metric_samples ORDER BY recorded_at; "
      "DELETE FROM container_metric_samples; DELETE FROM container_metric_rollups; "
      "INSERT INTO container_metric_samples SELECT * FROM kept");
  ASSERT_TRUE(again) << again.error().Message();
  // Counts, times and extremes exactly; sums up to their order of addition.
  std::string differs =
      "(a.n, a.t_min, a.t_max, a.lim_min, a.lim_max, a.odd) IS DISTINCT FROM "
      "(b.n, b.t_min, b.t_max, b.lim_min, b.lim_max, b.odd)";
  for (const char* col : {"c_min", "c_max", "m_min", "m_max", "p_min", "p_max", "y_min", "y_max"})
    differs += fmt::format(" OR a.{0} <> b.{0}", col);
  for (const char* col : {"c_sum", "c_sq", "m_sum", "m_sq", "p_sum", "p_sq", "x_sum", "x_sq",
                          "y_sum", "y_sq", "xy_sum"})
    differs += fmt::format(" OR abs(a.{0} - b.{0}) > 1e-12 * (abs(b.{0}) + 1)", col);
  auto diff = c.Exec(ctx_, "SELECT count(*) FILTER (WHERE " + differs +
                               "), count(*) FROM arrived a FULL JOIN container_metric_rollups b "
                               "USING (server_id, container_id, bucket)");
  ASSERT_TRUE(diff) << diff.error().Message();
  EXPECT_EQ((*diff)[0].Text(0), "0");
  EXPECT_GT(std::stoi((*diff)[0].Text(1)), 300);

  // The window's start and the spike test's cut-off move through the buckets.
  const SysTime start = now_;
  for (auto step : {0s, 47s, 113s, 173s, 251s, 300s}) {
    now_ = start + step;
    SCOPED_TRACE(FormatRFC3339(now_));
    ExpectAlertsOfTheWholeFleetRead(false);
  }
  // Flat series are no candidates: the buckets do filter.
  auto candidates = st().ListAlertCandidates(
      ctx_, {.Since = now_ - 3h, .RecentSince = now_ - 5min, .FreshSince = now_ - 2min});
  ASSERT_TRUE(candidates);
  for (const auto& cand : *candidates)
    EXPECT_FALSE(cand.ContainerID.starts_with("flat")) << cand.ContainerID;

  // Pruning keeps every bucket that still holds a sample of the window, and
  // none that ended before it; the bucket the start falls in stays whole even
  // where the start falls after its last sample.
  ASSERT_TRUE(st().PruneContainerMetricRollupsOlderThan(ctx_, now_ - 3h));
  // A bucket's samples lie across the window's start only where the samples
  // of that bucket do (the start may fall before its first sample or after
  // its last).
  const std::string bin = "date_bin('5 minutes', {}, TIMESTAMPTZ '2000-01-01 00:00:00+00')";
  auto left = c.Exec(ctx_,
                     "SELECT count(*) FILTER (WHERE t_max < $1 AND bucket < $1::timestamptz - "
                     "interval '5 minutes'), count(*) FILTER (WHERE t_min < $1 AND t_max >= $1), "
                     "(SELECT count(*) FROM (SELECT 1 FROM container_metric_samples WHERE " +
                         fmt::format(fmt::runtime(bin), "recorded_at") + " = " +
                         fmt::format(fmt::runtime(bin), "$1::timestamptz") +
                         " GROUP BY server_id, container_id "
                         "HAVING min(recorded_at) < $1 AND max(recorded_at) >= $1) x) "
                         "FROM container_metric_rollups",
                     store::sql::TimeParam(now_ - 3h));
  ASSERT_TRUE(left) << left.error().Message();
  EXPECT_EQ((*left)[0].Text(0), "0");
  EXPECT_EQ((*left)[0].Text(1) != "0", (*left)[0].Text(2) != "0")
      << "the bucket across the window's start";
  ExpectAlertsOfTheWholeFleetRead(false);

  // A retired server's buckets go with its samples.
  ASSERT_TRUE(st().RetireServer(ctx_, servers_[1]));
  auto gone = c.Exec(ctx_, "SELECT count(*) FROM container_metric_rollups WHERE server_id = $1",
                     servers_[1]);
  ASSERT_TRUE(gone) << gone.error().Message();
  EXPECT_EQ((*gone)[0].Text(0), "0");
}

// Each container's window row holds its buckets wholly inside the window,
// moved forward as the window moves. Over 20 minutes of passes (the rows
// growing back half an hour a pass, both edges crossing several buckets, a
// 36th of the rows rebuilt at each step) with new samples on time, late ones
// into buckets the rows already hold and a pass whose window jumps by hours,
// the rows' sums stay exactly those of their buckets, and the alerts those of
// the raw window.
TEST_F(EvaluatorFleetTest, WindowRowsFollowTheWindowAndLateSamples) {
  // Half an hour back: the rows hold buckets ending 5 minutes before
  // PostgreSQL's now at the latest, and here the pass's clock leads.
  now_ -= 30min;
  rows_ = Shapes();
  InsertAll();
  auto c = Raw();
  auto exact = [&](int held) {
    // As the candidate statement reads them, the sums of a row without wide
    // buckets are those of the buckets in its span, times from the row's
    // anchor, to within the scales' rounding (a unit too many anywhere is
    // far outside it).
    auto r = c.Exec(
        ctx_,
        "WITH got AS (SELECT * FROM container_metric_windows WHERE n <> 0 AND wide = 0), "
        "b AS (SELECT r.*, date_part('epoch', r.bucket - TIMESTAMPTZ '2000-01-01 00:00:00+00') "
        "    - 300 * g.a AS d FROM container_metric_rollups r "
        "    JOIN container_metric_window_span s ON r.server_id BETWEEN s.first_id AND s.last_id "
        "     AND r.bucket >= s.lo AND r.bucket < s.hi JOIN got g USING (server_id, "
        "container_id)), "
        "want AS (SELECT server_id, container_id, sum(n) AS n, "
        "  ARRAY[sum(c_sum), sum(c_sq), sum(m_sum), sum(m_sq), sum(p_sum), sum(p_sq), "
        "        sum(x_sum + n * d), sum(x_sq + 2 * d * x_sum + n * d * d), sum(y_sum), "
        "        sum(y_sq), sum(xy_sum + d * y_sum)] AS v FROM b GROUP BY 1, 2), "
        "read AS (SELECT server_id, container_id, n, "
        "  ARRAY[c1 / 1048576.0, c2 / 1048576.0, m1 / 1048576.0, m2 / 1048576.0, p1, p2, "
        "        x1 / 4096.0, x2 / 4096.0, y1, y2h * 4294967296.0 + y2l, xy]::float8[] AS v "
        "  FROM got) "
        "SELECT (SELECT count(*) FROM want w FULL JOIN read g USING (server_id, container_id) "
        "         WHERE w.n IS DISTINCT FROM g.n OR EXISTS (SELECT 1 FROM unnest(w.v, g.v) AS "
        "           u(a, b) WHERE NOT abs(a - b) <= 1e-9 * abs(a) + 4 * w.n)), "
        "       (SELECT count(*) FROM got), "
        "       (SELECT min(extract(epoch FROM hi - lo) / 300) FROM container_metric_window_span)");
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return;
    EXPECT_EQ((*r)[0].Text(0), "0") << "rows that differ from their buckets";
    EXPECT_GT(std::stoi((*r)[0].Text(1)), 30);
    EXPECT_GE(std::stod((*r)[0].Text(2)), held) << "buckets held";
    // Exactly: every row is what rebuilding it from its buckets gives (every
    // container marked, the spans kept), however many moves it has had.
    ASSERT_TRUE(c.SimpleQuery(ctx_,
                              "BEGIN; CREATE TEMP TABLE moved ON COMMIT DROP AS "
                              "SELECT * FROM container_metric_windows; "
                              "INSERT INTO container_metric_late SELECT server_id, container_id "
                              "FROM container_metric_windows ON CONFLICT DO NOTHING; "
                              "SELECT advance_container_metric_windows(lo, hi, first_id, last_id) "
                              "FROM container_metric_window_span"));
    // The sums, that is: the extremes of a moved row still cover what left
    // it, and its times count from the anchor of its last move (so they are
    // compared from the rebuilt row's).
    auto same =
        c.Exec(ctx_,
               "SELECT count(*) FROM moved m FULL JOIN container_metric_windows r "
               "    ON r.server_id = m.server_id AND r.container_id = m.container_id, "
               "  LATERAL (SELECT 300 * (r.a - m.a)::numeric AS d) z "
               " WHERE m.server_id IS NULL OR (r.server_id IS NULL AND (m.n <> 0 OR m.wide <> 0)) "
               "    OR (r.server_id IS NOT NULL AND NOT (m.n = r.n AND m.c1 = r.c1 AND m.c2 = r.c2 "
               "        AND m.m1 = r.m1 AND m.m2 = r.m2 AND m.p1 = r.p1 AND m.p2 = r.p2 "
               "        AND m.y1 = r.y1 AND m.y2h = r.y2h AND m.y2l = r.y2l AND m.wide = r.wide "
               "        AND m.x1 - m.n * d * 4096 = r.x1 "
               "        AND m.x2 - 2 * d * m.x1 + m.n * d * d * 4096 = r.x2 "
               "        AND m.xy - d * m.y1 = r.xy))");
    ASSERT_TRUE(c.SimpleQuery(ctx_, "ROLLBACK"));
    ASSERT_TRUE(same) << same.error().Message();
    EXPECT_EQ((*same)[0].Text(0), "0") << "rows that a rebuild changes";
  };

  std::mt19937_64 rng(36);
  auto value = [&](double w) {
    return fmt::format("{}", std::uniform_real_distribution(0.0, w)(rng));
  };
  const SysTime start = now_;
  for (int step = 1; step <= 12; ++step) {
    SysTime before = now_;
    now_ = start + std::chrono::seconds(100 * step);
    SCOPED_TRACE(FormatRFC3339(now_));
    // On time: samples since the last pass, newer than any bucket held. To
    // PostgreSQL they are already late, so their marks are taken away as
    // they would not be there.
    rows_ = Rows{};
    for (size_t k = 0; k < 2; ++k) {
      for (const char* id : {"random-walk-", "cpu-spike-", "leak-"}) {
        for (auto t = before + 20s; t <= now_; t += 20s) {
          rows_.sid.push_back(servers_[k]);
          rows_.cid.push_back(id + std::to_string(k));
          rows_.at.push_back(FormatRFC3339(t));
          rows_.cpu.push_back(value(step > 9 && k == 0 ? 400 : 40));
          rows_.mp.push_back(value(60));
          rows_.pids.push_back(value(120));
          rows_.mu.push_back(std::to_string(int64_t(1e8) + step * int64_t(2e7)));
          rows_.ml.push_back(std::to_string(int64_t(1) << 30));
        }
      }
    }
    InsertAll();
    ASSERT_TRUE(c.SimpleQuery(ctx_, "DELETE FROM container_metric_late"));
    // Late: into buckets an hour and two hours old, held by the rows.
    if (step % 4 == 2) {
      for (auto age : {1h, 2h}) {
        store::ContainerResourceUsage u{.ContainerID = "flat-1",
                                        .CPUPercent = 60.0 + step,
                                        .MemUsageBytes = 5 << 20,
                                        .MemLimitBytes = 1 << 30,
                                        .PIDs = 7};
        ASSERT_TRUE(st().InsertContainerMetricSample(ctx_, servers_[1], now_ - age - 7s, u));
      }
    }
    ExpectAlertsOfTheWholeFleetRead(false);
    // The first pass builds the rows for the window's last half hour, and
    // each after grows them back by as much.
    exact(std::min(6 * step, 30));
  }

  // The window jumps by hours, then back: every row is rebuilt, again half
  // an hour at first.
  for (auto jump : {-4h, 4h}) {
    now_ += jump;
    ExpectAlertsOfTheWholeFleetRead(false);
  }
  exact(6);
  for (int grow = 0; grow < 5; ++grow) ExpectAlertsOfTheWholeFleetRead(false);
  exact(33);

  // Pruning a bucket the rows hold has the next pass rebuild them.
  ASSERT_TRUE(st().PruneContainerMetricRollupsOlderThan(ctx_, now_ - 2h));
  auto span = c.Exec(ctx_, "SELECT count(*) FROM container_metric_window_span");
  ASSERT_TRUE(span) << span.error().Message();
  EXPECT_EQ((*span)[0].Text(0), "0");
  Evaluate();
  exact(6);

  // A retired server's rows go with its buckets.
  ASSERT_TRUE(st().RetireServer(ctx_, servers_[0]));
  auto gone = c.Exec(ctx_,
                     "SELECT (SELECT count(*) FROM container_metric_windows WHERE server_id = $1) "
                     "+ (SELECT count(*) FROM container_metric_late WHERE server_id = $1)",
                     servers_[0]);
  ASSERT_TRUE(gone) << gone.error().Message();
  EXPECT_EQ((*gone)[0].Text(0), "0");
}

// The evaluation as the alert rules state it, kept in memory: every running
// container with every sample of its 3-hour window, Conditions over them,
// then the alerts opened, refreshed and resolved by key.
class LiteralEvaluation {
 public:
  struct Alert {
    ContainerAlert last;
    bool resolved = false;
  };

  void Pass(store::Store& st, const Context& ctx, SysTime now) {
    auto rules = st.ListContainerAlertRules(ctx, true);
    auto running = st.ListContainersFiltered(ctx, {.Status = "running"});
    auto samples = st.ListContainerMetricSamplesSince(ctx, now - 3h);
    ASSERT_TRUE(rules && running && samples);
    auto desired = Conditions(*rules, *running, *samples, now);
    for (auto& [key, want] : desired) {
      auto it = open_.find(key);
      if (it == open_.end()) {
        open_.emplace(key, history_.size());
        history_.push_back({.last = want});
      } else {
        history_[it->second].last = want;
      }
    }
    for (auto it = open_.begin(); it != open_.end();) {
      if (desired.contains(it->first)) {
        ++it;
        continue;
      }
      history_[it->second].resolved = true;
      it = open_.erase(it);
    }
  }
  const std::vector<Alert>& History() const { return history_; }

 private:
  std::map<std::string, size_t> open_;  // key → its alert in history_
  std::vector<Alert> history_;          // every alert opened, in order
};

// Over a quarter of an hour of passes, with conditions coming and going
// (phases of high and low values, a container that stops, a server whose
// samples stop, a rule disabled and enabled again), the evaluator from
// rollups and window rows, slice by slice, opens, refreshes and resolves
// exactly the alerts of the literal evaluation over the raw samples.
TEST_F(EvaluatorFleetTest, FiresAndResolvesAsTheLiteralEvaluationOverRawSamples) {
  now_ -= 30min;  // the pass's clock leads PostgreSQL's, as in production
  rows_ = Shapes();
  InsertAll();
  auto rules = st().ListContainerAlertRules(ctx_, false);
  ASSERT_TRUE(rules);
  auto pidsRule = std::find_if(rules->begin(), rules->end(),
                               [](const ContainerAlertRule& r) { return r.Name == "pids"; });
  ASSERT_NE(pidsRule, rules->end());

  LiteralEvaluation literal;
  std::mt19937_64 rng(77);
  size_t resolvedSeen = 0;
  std::set<std::string> kinds;
  for (int step = 0; step < 15; ++step) {
    SCOPED_TRACE(fmt::format("step {}", step));
    SysTime before = now_;
    now_ += 60s;
    rows_ = Rows{};
    for (size_t k = 0; k < 2; ++k) {
      if (k == 1 && step >= 9) continue;  // server 2 falls silent
      auto inv = st().ListContainers(ctx_, servers_[k]);
      ASSERT_TRUE(inv);
      // The second server's samples arrive two and a half minutes late, so
      // each batch holds samples of buckets closed already and of buckets
      // that close at a later pass.
      const auto late = k == 1 ? 150s : 0s;
      for (const auto& c : *inv) {
        // Each container's own phase of high and low values, 4 minutes each.
        bool high = ((step + std::hash<std::string>{}(c.Name) % 8) / 4) % 2 == 1;
        for (auto t = before + 20s - late; t <= now_ - late; t += 20s) {
          double jitter = std::uniform_real_distribution(-2.0, 2.0)(rng);
          rows_.sid.push_back(servers_[k]);
          rows_.cid.push_back(c.ContainerID);
          rows_.at.push_back(FormatRFC3339(t));
          rows_.cpu.push_back(fmt::format("{}", (high ? 95.0 : 10.0) + jitter));
          rows_.mp.push_back(fmt::format("{}", (high ? 70.0 : 20.0) + jitter));
          rows_.pids.push_back(high ? "150" : "5");
          rows_.mu.push_back(std::to_string(int64_t(1e8) + step * int64_t(3e7)));
          rows_.ml.push_back(std::to_string(int64_t(1) << 30));
        }
      }
    }
    InsertAll();
    if (step == 5) {
      // A container stops: its alerts resolve.
      auto inv = st().ListContainers(ctx_, servers_[0]);
      ASSERT_TRUE(inv);
      for (auto& c : *inv)
        if (c.Name == "hot") c.State = "exited";
      ASSERT_TRUE(st().ReplaceContainers(ctx_, servers_[0], *inv));
    }
    if (step == 7 || step == 11) {
      // A rule disabled, then enabled again: its alerts resolve, then new ones open.
      ContainerAlertRule r = *pidsRule;
      r.Enabled = step == 11;
      ASSERT_TRUE(st().UpdateContainerAlertRule(ctx_, r));
    }

    literal.Pass(st(), ctx_, now_);
    Evaluate();

    auto got = Alerts(false);
    const auto& want = literal.History();
    std::map<std::string, std::vector<const ContainerAlert*>> byKey;
    for (const auto& a : got) byKey[a.Key()].push_back(&a);
    ASSERT_EQ(got.size(), want.size()) << "alerts opened in all";
    size_t resolved = 0;
    for (const auto& w : want) {
      std::string key = w.last.Key();
      kinds.insert(w.last.Kind + w.last.AnomalyKind.value_or("") + w.last.Metric);
      auto& rows = byKey[key];
      ASSERT_FALSE(rows.empty()) << "missing " << key;
      // Alerts of one key open one after another; the open one, if any, is last.
      std::sort(rows.begin(), rows.end(), [](auto* a, auto* b) {
        return std::pair(!a->ResolvedAt.has_value(), a->StartedAt) <
               std::pair(!b->ResolvedAt.has_value(), b->StartedAt);
      });
      const ContainerAlert* g = rows.front();
      rows.erase(rows.begin());
      EXPECT_EQ(g->ResolvedAt.has_value(), w.resolved) << key;
      resolved += w.resolved;
      if (w.resolved) continue;
      EXPECT_EQ(g->ContainerID, w.last.ContainerID) << key;
      EXPECT_EQ(g->Severity, w.last.Severity) << key;
      EXPECT_EQ(g->Message, w.last.Message) << key;
      if (std::isnan(w.last.Value))
        EXPECT_TRUE(std::isnan(g->Value)) << key;
      else
        EXPECT_EQ(g->Value, w.last.Value) << key;
    }
    resolvedSeen = resolved;
  }
  // The passes did fire and resolve alerts of every kind.
  EXPECT_GT(resolvedSeen, 10u);
  // And closed buckets as they went.
  auto closes = Raw().SimpleQuery(
      ctx_, "SELECT count(*) FROM container_metric_closes WHERE snap IS NOT NULL");
  ASSERT_TRUE(closes) << closes.error().Message();
  EXPECT_GE(std::stoi((*closes)[0].Text(0)), 3);
  EXPECT_EQ(kinds, (std::set<std::string>{"anomalyleakmemory", "anomalyspikecpu",
                                          "anomalyspikememory", "anomalyspikepids", "thresholdcpu",
                                          "thresholdmemory", "thresholdpids"}));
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
