#pragma once
// What a host metric card shows for its samples, window and reference time,
// worked out apart from the painting so it can be checked without a display.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/core/instant.h"
#include "app/core/status_format.h"

namespace vl::app {

struct MetricPoint {
  Instant time;
  double value = 0;  // a percentage
};

struct MetricCardModel {
  struct Pill {
    std::string label;
    StatusTone tone;
  };
  std::optional<Pill> pill;
  std::string value;  // "—" without a latest point
  bool percentSign = false;
  bool mutedValue = false;
  std::string caption;
  // The chart's text when there is no line to draw.
  std::optional<std::string> chartText;
  // The line: x in whole seconds from the window's start, y within 0 and 100.
  std::vector<std::pair<double, double>> line;
  double xMax = 0;
  uint32_t lineColor = 0;  // ARGB
  std::string footerLeft, footerRight;
};

MetricCardModel metricCardModel(const std::vector<MetricPoint>& points,
                                std::chrono::microseconds window, Instant now, bool disconnected);

}  // namespace vl::app
