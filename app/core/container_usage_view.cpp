/*
 * Turns usage samples, insights and container events into the texts, tones, symbols and colours of
 * the resources, insights and events tabs. Apart from ChartSeries, which holds a chart's history,
 * these are free functions that keep no state. Raw words from the server, such as a metric or
 * severity, are matched exactly for labels and tones, and unknown ones get a neutral result or
 * pass through unchanged. The titles are built from the smaller helpers, so a changed label or
 * unit shows in each title that uses it. Where an age is shown, the caller passes in the current
 * time.
 */
#include "app/core/container_usage_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/core/image_records.h"
#include "app/core/text_format.h"

namespace vl::app {

// Each call adds one value, so dropping one is enough to hold the bound: after 0 to 1004 the
// series starts at 5.
void ChartSeries::add(double v) {
  values_.push_back(v);
  if (values_.size() > kMaxPoints) values_.pop_front();
}

double chartTop(const std::deque<double>& values, std::optional<double> maximum) {
  // A given maximum is used as it is, without the tenth of headroom and even when values lie above
  // it: {10, 250} with 100 gives 100, without it 275.
  if (maximum) return *maximum;
  // Starting from 100 keeps the scale steady for small values and gives an empty chart a top of
  // 110.
  double top = 100;
  // One infinite value would otherwise make the whole scale infinite.
  for (double v : values)
    if (std::isfinite(v)) top = std::max(top, v);
  return top * 1.1;
}

std::string memoryTileValue(const ContainerResourceUsage& u) {
  // A limit of 0 means no limit, hence the infinity sign in place of "0 B".
  return formatBytes(u.memUsageBytes) + " / " +
         (u.memLimitBytes == 0 ? std::string("∞") : formatBytes(u.memLimitBytes));
}

std::string memoryTileSecondary(const ContainerResourceUsage& u) {
  return formatFixed(u.memPercent, 1) + "%";
}

std::string networkTileValue(const ContainerResourceUsage& u) {
  return "↓ " + formatBytes(u.netRxBytes) + " / ↑ " + formatBytes(u.netTxBytes);
}

std::string blockTileValue(const ContainerResourceUsage& u) {
  return "R " + formatBytes(u.blockReadBytes) + " / W " + formatBytes(u.blockWriteBytes);
}

std::string formatPercent(double value) {
  return formatFixed(value, 0) + "%";
}

// The pointer leads into the update's own list, so it must not outlive that update or a change to
// its containerStats. Null means the frame has no entry for this container.
const ContainerResourceUsage* statsFor(const ServerUpdate& update, std::string_view containerId) {
  for (const auto& s : update.containerStats)
    if (s.containerId == containerId) return &s;
  return nullptr;
}

std::string formatLimit(std::string_view resource, int64_t value) {
  // Zero and negative values both mean that nothing is set, so this is tested before any unit is
  // chosen. A missing reservation reads "none", since it is not a cap that could be unlimited.
  if (value <= 0) return resource == "memoryReservation" ? "none" : "unlimited";
  // CPU limits are in billionths of a core: 1500000000 / 1e9 gives "1.50 cores".
  if (resource == "cpu") return formatFixed(static_cast<double>(value) / 1e9, 2) + " cores";
  if (resource == "memory" || resource == "memoryReservation") return formatBytes(value);
  // What is left, such as pids, is a plain count without a unit.
  return std::to_string(value);
}

std::string metricLabel(std::string_view metric) {
  if (metric == "cpu") return "CPU";
  if (metric == "memory") return "Memory";
  if (metric == "pids") return "Processes";
  // An unknown metric shows its raw name, so titles built from it still say something.
  return std::string(metric);
}

std::string resourceLabel(std::string_view resource) {
  if (resource == "cpu") return "CPU limit";
  if (resource == "memory") return "Memory limit";
  if (resource == "memoryReservation") return "Memory reservation";
  if (resource == "pids") return "Process limit";
  return std::string(resource);
}

StatusTone severityTone(std::string_view severity) {
  if (severity == "critical") return StatusTone::failed;
  if (severity == "warning") return StatusTone::warning;
  // Any other word, "low" for instance, gets the neutral tone rather than an error.
  return StatusTone::neutral;
}

StatusLabel severityPill(std::string_view severity) {
  return {upperFirst(severity), severityTone(severity)};
}

std::string anomalyTitle(const ResourceAnomaly& a) {
  // The kind alone decides this title and the metric is ignored; every other kind is titled as a
  // spike of its metric.
  if (a.kind == "leak") return "Possible memory leak";
  return metricLabel(a.metric) + " spike";
}

// The same resource picks the label and both units, so the two sides of the arrow match:
// memoryReservation from 0 to 2048 gives "Memory reservation: none → 2 KB".
std::string recommendationTitle(const ResourceRecommendation& r) {
  return resourceLabel(r.resource) + ": " + formatLimit(r.resource, r.current) + " → " +
         formatLimit(r.resource, r.suggested);
}

std::string insightAlertTitle(const ContainerAlert& a) {
  // An anomaly takes its title from the metric even if a rule name is set. The label is lowered
  // because it stands mid-sentence, so "CPU" becomes "cpu".
  if (a.kind == "anomaly") return "Abnormal " + toLowerText(metricLabel(a.metric)) + " usage";
  // The optional is tested before it is read, and an empty name falls through to the general
  // title.
  if (a.ruleName && !a.ruleName->empty()) return *a.ruleName;
  return "Alert rule breached";
}

std::string alertMessage(const ContainerAlert& a, Instant now) {
  return a.message + " Firing since " + formatAgo(a.startedAt, now) + ".";
}

std::string insightsBasis(const UsageStats& stats, Instant now) {
  return "Based on " + std::to_string(stats.sampleCount) + " samples since " +
         formatAgo(stats.from, now) + ".";
}

std::string abnormalEmptyText(const ContainerInsights& i) {
  return i.stats ? "Nothing unusual — usage is in line with its recent baseline."
                 : "No usage history yet.";
}

std::string recommendedEmptyText(const ContainerInsights& i) {
  // The test for missing stats must come first, since the count is read through the optional. 89
  // samples still ask for more history, 90 are enough.
  if (!i.stats || i.stats->sampleCount < 90)
    return "Recommendations need about 30 minutes of usage history.";
  return "Current limits fit observed usage well.";
}

// Compares the whole action, so one with extra text, such as "exec_start: sh -c ls", ends up as
// the plain circle.
EventSymbol eventSymbol(std::string_view action) {
  if (action == "start") return EventSymbol::play;
  if (action == "stop" || action == "die") return EventSymbol::stop;
  if (action == "kill") return EventSymbol::danger;
  if (action == "restart") return EventSymbol::restart;
  if (action == "pause") return EventSymbol::pause;
  if (action == "unpause") return EventSymbol::playCircle;
  if (action == "health_status: healthy") return EventSymbol::checkCircle;
  if (action == "health_status: unhealthy") return EventSymbol::errorCircle;
  if (action == "oom") return EventSymbol::memory;
  if (action == "destroy") return EventSymbol::bin;
  return EventSymbol::circle;
}

std::optional<uint32_t> eventColor(std::string_view action) {
  // Health results are searched for inside the action, while the other words must match in full. A
  // "stop" gets no colour although it shares its symbol with "die", which is marked as failed.
  if (action.find("unhealthy") != std::string_view::npos || action == "die" || action == "oom" ||
      action == "kill")
    return kFailedColor;
  if (action == "start" || action.find("health_status: healthy") != std::string_view::npos)
    return kHealthyColor;
  return std::nullopt;
}

std::string eventTimeText(Instant t) {
  CivilTime c = t.toLocal().civil();
  char buf[40];
  // Dividing by 1000 cuts to whole milliseconds, so 999999 µs shows as .999 and never carries into
  // the next second.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", c.year, c.month, c.day,
                c.hour, c.minute, c.second, c.microsecond / 1000);
  return buf;
}

}  // namespace vl::app
