#include "internal/quorlane/insights/evaluator.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/quorlane/store/store.h"
#include "internal/shared/text/quote.h"

namespace vl::insights {

namespace {

constexpr auto kWindow = std::chrono::hours(3);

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

std::map<std::string, store::ContainerAlert> Conditions(
    const std::vector<store::ContainerAlertRule>& rules,
    const std::vector<store::FleetContainer>& containers, const SamplesByContainer& samples,
    SysTime now) {
  std::map<std::string, store::ContainerAlert> desired;
  auto add = [&](store::ContainerAlert a) {
    std::string key = a.Key();
    desired.insert_or_assign(std::move(key), std::move(a));
  };
  for (const auto& c : containers) {
    auto it = samples.find(c.ServerID + "|" + c.ContainerID);
    if (it == samples.end() || it->second.empty()) continue;
    const auto& series = it->second;
    for (const auto& rule : rules) {
      if (!rule.Matches(c.ServerID, c.Name)) continue;
      auto duration = std::min<std::chrono::nanoseconds>(
          std::chrono::seconds(std::max<int64_t>(rule.DurationSeconds, 0)), kWindow);
      auto [breached, value] =
          EvaluateThreshold(series, rule.Metric, duration, now, rule.Threshold);
      if (!breached) continue;
      add(store::ContainerAlert{
          .Kind = "threshold",
          .RuleID = rule.ID,
          .ServerID = c.ServerID,
          .ContainerID = c.ContainerID,
          .ContainerName = c.Name,
          .Metric = rule.Metric,
          .Severity = rule.Severity,
          .Threshold = rule.Threshold,
          .Value = value,
          .Message = ThresholdMessage(value, rule),
      });
    }
    for (auto& a : DetectAnomalies(series, now)) {
      add(store::ContainerAlert{
          .Kind = "anomaly",
          .AnomalyKind = a.kind,
          .ServerID = c.ServerID,
          .ContainerID = c.ContainerID,
          .ContainerName = c.Name,
          .Metric = a.metric,
          .Severity = a.severity,
          .Value = a.current,
          .Message = std::move(a.message),
      });
    }
  }
  return desired;
}

Evaluator::Evaluator(log::Logger log, store::Store& st, ClockFunc now)
    : log_(std::move(log)), st_(st), now_(std::move(now)) {}

void Evaluator::Run(const Context& ctx, Clock::duration interval) {
  auto next = Clock::now() + interval;
  for (;;) {
    auto wait = next - Clock::now();
    if (ctx.Wait(std::max(wait, Clock::duration::zero()))) return;
    if (auto s = Evaluate(ctx); !s)
      log_.Error("container alert evaluation failed", {{"error", s.error()}});
    // Ticks missed while the pass ran are dropped, like a ticker's.
    auto now = Clock::now();
    next += interval;
    if (next <= now) next += ((now - next) / interval + 1) * interval;
  }
}

Status Evaluator::Evaluate(const Context& ctx) {
  SysTime now = now_();
  auto rules = st_.ListContainerAlertRules(ctx, true);
  if (!rules) return Fail(Wrap(rules.error(), "list rules"));
  auto containers = st_.ListContainersFiltered(ctx, store::ContainerFilter{.Status = "running"});
  if (!containers) return Fail(Wrap(containers.error(), "list containers"));
  auto samples = st_.ListContainerMetricSamplesSince(ctx, now - kWindow);
  if (!samples) return Fail(Wrap(samples.error(), "list samples"));
  auto open = st_.ListContainerAlerts(ctx, store::ContainerAlertFilter{.OpenOnly = true});
  if (!open) return Fail(Wrap(open.error(), "list open alerts"));

  auto desired = Conditions(*rules, *containers, *samples, now);
  // Normally one open alert per key; should two exist, both follow the condition.
  std::multimap<std::string, const store::ContainerAlert*> existing;
  for (const auto& a : *open) existing.emplace(a.Key(), &a);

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
  return Ok();
}

}  // namespace vl::insights
