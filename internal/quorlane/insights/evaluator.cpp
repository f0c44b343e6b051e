#include "internal/quorlane/insights/evaluator.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "internal/quorlane/store/store.h"
#include "internal/shared/text/quote.h"

namespace vl::insights {

namespace {

constexpr auto kWindow = std::chrono::hours(3);
constexpr auto kRecentWindow = std::chrono::minutes(5);  // the spike test's recent part
constexpr auto kFreshness = std::chrono::minutes(2);     // a rule needs a sample this new
constexpr size_t kChunk = 256;                           // containers per sample read

}  // namespace

std::string ThresholdMessage(double value, const store::ContainerAlertRule& rule) {
  std::string msg =
      fmt::format("{} is {}, above the {} threshold", MetricLabel(rule.Metric),
                  FormatValue(rule.Metric, value), FormatValue(rule.Metric, rule.Threshold));
  if (rule.DurationSeconds > 0)
    msg += " for " + HumanDuration(std::chrono::seconds(rule.DurationSeconds));
  msg += fmt::format(" (rule {}).", Quote(rule.Name));
  return msg;
}

namespace {

using Desired = std::map<std::string, store::ContainerAlert>;

// The alerts one container's series asks for, entered under their keys (a
// later one of a key replaces an earlier one). Without `anomalies` only the
// rules are tested.
void addConditions(Desired& desired, const std::vector<store::ContainerAlertRule>& rules,
                   const std::string& serverID, const std::string& containerID,
                   const std::string& name, const std::vector<Sample>& series, SysTime now,
                   bool anomalies) {
  auto add = [&](store::ContainerAlert a) {
    std::string key = a.Key();
    desired.insert_or_assign(std::move(key), std::move(a));
  };
  for (const auto& rule : rules) {
    if (!rule.Matches(serverID, name)) continue;
    auto duration = std::min<std::chrono::nanoseconds>(
        std::chrono::seconds(std::max<int64_t>(rule.DurationSeconds, 0)), kWindow);
    auto [breached, value] = EvaluateThreshold(series, rule.Metric, duration, now, rule.Threshold);
    if (!breached) continue;
    add(store::ContainerAlert{
        .Kind = "threshold",
        .RuleID = rule.ID,
        .ServerID = serverID,
        .ContainerID = containerID,
        .ContainerName = name,
        .Metric = rule.Metric,
        .Severity = rule.Severity,
        .Threshold = rule.Threshold,
        .Value = value,
        .Message = ThresholdMessage(value, rule),
    });
  }
  if (!anomalies) return;
  for (auto& a : DetectAnomalies(series, now)) {
    add(store::ContainerAlert{
        .Kind = "anomaly",
        .AnomalyKind = a.kind,
        .ServerID = serverID,
        .ContainerID = containerID,
        .ContainerName = name,
        .Metric = a.metric,
        .Severity = a.severity,
        .Value = a.current,
        .Message = std::move(a.message),
    });
  }
}

void lowest(std::optional<double>& slot, double v) {
  if (!slot || v < *slot) slot = v;
}

}  // namespace

std::map<std::string, store::ContainerAlert> Conditions(
    const std::vector<store::ContainerAlertRule>& rules,
    const std::vector<store::FleetContainer>& containers, const SamplesByContainer& samples,
    SysTime now) {
  Desired desired;
  for (const auto& c : containers) {
    auto it = samples.find(c.ServerID + "|" + c.ContainerID);
    if (it == samples.end() || it->second.empty()) continue;
    addConditions(desired, rules, c.ServerID, c.ContainerID, c.Name, it->second, now, true);
  }
  return desired;
}

Evaluator::Evaluator(log::Logger log, store::Store& st, ClockFunc now)
    : log_(std::move(log)), st_(st), now_(std::move(now)) {}

namespace {
constexpr int kPassIntervals = 5;
}  // namespace

void Evaluator::Run(const Context& ctx, Clock::duration interval) {
  const auto tick = std::max<Clock::duration>(interval / store::kAlertSlices, Clock::duration(1));
  auto next = Clock::now() + interval;
  int slice = 0;
  int64_t missed = 0;  // ticks skipped in this pass
  // Slices failed in a row: an outage of the database fails every one of
  // them, and is said once when it begins and once when it ends.
  int64_t failing = 0;
  Tally pass;
  for (;;) {
    auto wait = next - Clock::now();
    if (ctx.Wait(std::max(wait, Clock::duration::zero()))) return;
    // A slice that the store cannot answer is still bounded.
    auto [bounded, cancel] = Context::WithTimeout(ctx, kPassIntervals * interval);
    auto evaluated = evaluateSlice(bounded, slice, pass);
    cancel();
    if (!evaluated && ctx.Done()) return;
    if (!evaluated) {
      if (failing++ == 0)
        log_.Error("container alert evaluation failed", {{"error", evaluated.error()}});
    } else if (failing > 0) {
      log_.Info("container alert evaluation recovered", {{"failed_slices", failing}});
      failing = 0;
    }
    // Ticks missed while the slice ran are dropped, like a ticker's; the next
    // tick takes the next slice.
    auto now = Clock::now();
    next += tick;
    if (next <= now) {
      auto behind = (now - next) / tick + 1;
      next += behind * tick;
      missed += behind;
    }
    if (++slice == store::kAlertSlices) {
      logPass(pass);
      // Said once a pass, not once a slice.
      if (missed > 0)
        log_.Warn("container alert evaluation skipped: the previous pass ran past its tick",
                  {{"skipped", missed}});
      slice = 0;
      missed = 0;
      pass = Tally{};
    }
  }
}

void Evaluator::logPass(const Tally& tally) {
  // What a pass costs, for whoever sizes the fleet.
  log_.Info("container alerts evaluated",
            {{"candidates", tally.candidates},
             {"alerts", tally.alerts},
             {"duration_ms",
              static_cast<int64_t>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(tally.took).count())}});
}

Status Evaluator::Evaluate(const Context& ctx) {
  Tally tally;
  for (int slice = 0; slice < store::kAlertSlices; ++slice) {
    if (auto s = evaluateSlice(ctx, slice, tally); !s) return s;
  }
  logPass(tally);
  return Ok();
}

Status Evaluator::EvaluateSlice(const Context& ctx, int slice) {
  Tally tally;
  return evaluateSlice(ctx, slice, tally);
}

Status Evaluator::evaluateSlice(const Context& ctx, int slice, Tally& tally) {
  SysTime now = now_();
  const auto began = Clock::now();
  auto rules = st_.ListContainerAlertRules(ctx, true);
  if (!rules) return Fail(Wrap(rules.error(), "list rules"));
  // Only the containers whose window can hold a condition come back, and
  // their samples are read a chunk at a time: the pass's memory is a chunk's
  // series, whatever the fleet's size.
  store::AlertCandidateQuery q{.Since = now - kWindow,
                               .RecentSince = now - kRecentWindow,
                               .FreshSince = now - kFreshness,
                               .Slice = slice,
                               // A minute's grace for the samples of a
                               // bucket's last seconds still on their way.
                               .CloseBefore = now - std::chrono::minutes(1)};
  auto ruleWindow = std::chrono::nanoseconds(kFreshness + std::chrono::minutes(1));
  for (const auto& r : *rules) {
    if (r.Metric == "cpu") lowest(q.MinCPU, r.Threshold);
    if (r.Metric == "memory") lowest(q.MinMemory, r.Threshold);
    if (r.Metric == "pids") lowest(q.MinPIDs, r.Threshold);
    ruleWindow = std::max<std::chrono::nanoseconds>(
        ruleWindow, std::min<std::chrono::nanoseconds>(
                        std::chrono::seconds(std::max<int64_t>(r.DurationSeconds, 0)), kWindow));
  }
  auto candidates = st_.ListAlertCandidates(ctx, q);
  if (!candidates) return Fail(Wrap(candidates.error(), "list samples"));
  Desired desired;
  for (size_t from = 0; from < candidates->size(); from += kChunk) {
    size_t to = std::min(candidates->size(), from + kChunk);
    std::vector<std::pair<std::string, std::string>> whole, recent;
    for (size_t i = from; i < to; ++i) {
      const auto& c = (*candidates)[i];
      (c.Anomaly ? whole : recent).emplace_back(c.ServerID, c.ContainerID);
    }
    auto wholeSeries = st_.ListContainerMetricSamplesOf(ctx, whole, now - kWindow);
    if (!wholeSeries) return Fail(Wrap(wholeSeries.error(), "list samples"));
    // A rule looks at its own duration only, so a container no anomaly test
    // can flag needs no more of its series than the longest rule's.
    auto recentSeries = st_.ListContainerMetricSamplesOf(ctx, recent, now - ruleWindow);
    if (!recentSeries) return Fail(Wrap(recentSeries.error(), "list samples"));
    for (size_t i = from; i < to; ++i) {
      const auto& c = (*candidates)[i];
      const auto& series = c.Anomaly ? *wholeSeries : *recentSeries;
      auto it = series.find(c.ServerID + "|" + c.ContainerID);
      if (it == series.end() || it->second.empty()) continue;
      addConditions(desired, *rules, c.ServerID, c.ContainerID, c.Name, it->second, now, c.Anomaly);
    }
  }
  // The slice's own open alerts only: every slice reading the fleet's would
  // read each open alert once a slice.
  const auto range = store::AlertSliceBounds(slice);
  auto open = st_.ListContainerAlerts(
      ctx, store::ContainerAlertFilter{
               .OpenOnly = true, .FirstServerID = range.FirstID, .LastServerID = range.LastID});
  if (!open) return Fail(Wrap(open.error(), "list open alerts"));

  // Normally one open alert per key; should two exist, both follow the
  // condition. An alert's server id names its slice; other slices' alerts are
  // theirs to follow.
  std::multimap<std::string, const store::ContainerAlert*> existing;
  for (const auto& a : *open)
    if (store::AlertSliceOf(a.ServerID) == slice) existing.emplace(a.Key(), &a);

  for (const auto& [key, want] : desired) {
    auto [b, e] = existing.equal_range(key);
    if (b == e) {
      if (auto s = st_.OpenContainerAlert(ctx, want); !s) {
        log_.Error(
            "failed to open container alert",
            {{"container", want.ContainerName}, {"metric", want.Metric}, {"error", s.error()}});
      } else {
        log_.Info("container alert opened", {{"server_id", want.ServerID},
                                             {"container", want.ContainerName},
                                             {"kind", want.Kind},
                                             {"metric", want.Metric},
                                             {"message", want.Message}});
      }
      continue;
    }
    for (auto it = b; it != e; ++it) {
      if (auto s = st_.RefreshContainerAlert(ctx, it->second->ID, want.ContainerID, want.Severity,
                                             want.Value, want.Message);
          !s) {
        log_.Error("failed to refresh container alert",
                   {{"alert_id", it->second->ID}, {"error", s.error()}});
      }
    }
  }
  for (const auto& [key, a] : existing) {
    if (desired.contains(key)) continue;
    if (auto s = st_.ResolveContainerAlert(ctx, a->ID); !s)
      log_.Error("failed to resolve container alert", {{"alert_id", a->ID}, {"error", s.error()}});
  }
  tally.candidates += static_cast<int64_t>(candidates->size());
  tally.alerts += static_cast<int64_t>(desired.size());
  tally.took += Clock::now() - began;
  return Ok();
}

}  // namespace vl::insights
