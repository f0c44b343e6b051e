#pragma once
// The resources, insights and events tabs' rules without widgets: the chart
// scale and its bounded history, the tiles' texts, the insights' labels and
// empty texts, and the events' colours, symbols and times.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/container_records.h"
#include "app/core/insight_records.h"
#include "app/core/server_records.h"
#include "app/core/status_format.h"

namespace vl::app {

// One chart's values, oldest first; only the newest kMaxPoints are kept.
class ChartSeries {
 public:
  static constexpr size_t kMaxPoints = 1'000;
  void add(double v);
  const std::deque<double>& values() const { return values_; }

 private:
  std::deque<double> values_;
};

// The top of a chart's scale: the given maximum, else 1.1 × the largest of
// 100 and the values.
double chartTop(const std::deque<double>& values, std::optional<double> maximum);

inline constexpr uint32_t kChartColor = 0xFF9FB3C8;

// The tiles of a sample.
std::string memoryTileValue(const ContainerResourceUsage& u);      // "12 MB / ∞"
std::string memoryTileSecondary(const ContainerResourceUsage& u);  // "3.4%"
std::string networkTileValue(const ContainerResourceUsage& u);     // "↓ 1 KB / ↑ 2 KB"
std::string blockTileValue(const ContainerResourceUsage& u);       // "R 1 KB / W 2 KB"
// The memory chart's label: whole percents and "%".
std::string formatPercent(double value);

// The first statistics entry of this container in a live frame, if any.
const ContainerResourceUsage* statsFor(const ServerUpdate& update, std::string_view containerId);

inline constexpr const char* kNotRunningText =
    "This container isn't running — start it to see live resource usage.";

// Insights.
std::string formatLimit(std::string_view resource, int64_t value);
std::string metricLabel(std::string_view metric);
std::string resourceLabel(std::string_view resource);
// A finding's pill: the severity with a capital, its tone.
StatusLabel severityPill(std::string_view severity);
StatusTone severityTone(std::string_view severity);
std::string anomalyTitle(const ResourceAnomaly& a);
std::string recommendationTitle(const ResourceRecommendation& r);
std::string insightAlertTitle(const ContainerAlert& a);
std::string alertMessage(const ContainerAlert& a, Instant now);
std::string insightsBasis(const UsageStats& stats, Instant now);
std::string abnormalEmptyText(const ContainerInsights& i);
std::string recommendedEmptyText(const ContainerInsights& i);

// Events.
enum class EventSymbol {
  play,
  stop,
  danger,
  restart,
  pause,
  playCircle,
  checkCircle,
  errorCircle,
  memory,
  bin,
  circle
};
EventSymbol eventSymbol(std::string_view action);
std::optional<uint32_t> eventColor(std::string_view action);
// "2024-05-01 13:45:10.000", local.
std::string eventTimeText(Instant t);

}  // namespace vl::app
