/*
 * Turns a metric's samples into the texts, colours and chart points of its card. The newest sample
 * sets the value and the alert tone, while the samples inside the window feed the average, peak
 * and line. A disconnected card keeps its last value but loses its alert.
 */
#include "app/core/metric_card_model.h"

#include <algorithm>
#include <cmath>

namespace vl::app {

namespace {
// Nearest whole number, an exact half up.
std::string whole(double v) {
  // Gives 3 for 2.5 and -2 for -2.5.
  return std::to_string(static_cast<long long>(std::floor(v + 0.5)));
}
}  // namespace

MetricCardModel metricCardModel(const std::vector<MetricPoint>& points,
                                std::chrono::microseconds window, Instant now, bool disconnected) {
  MetricCardModel m;
  Instant start = Instant::fromMicros(now.micros() - window.count());
  std::vector<const MetricPoint*> visible;
  for (auto& p : points)
    if (p.time >= start) visible.push_back(&p);
  // Relies on `points` being in time order, and may lie before the window.
  const MetricPoint* latest = points.empty() ? nullptr : &points.back();
  std::optional<StatusTone> tone;
  if (latest) tone = usageTone(latest->value);
  bool alerting = !disconnected && tone && *tone != StatusTone::healthy;

  if (disconnected)
    m.pill = MetricCardModel::Pill{"Stale", StatusTone::neutral};
  else if (alerting)
    m.pill = MetricCardModel::Pill{*tone == StatusTone::failed ? "Critical" : "High", *tone};

  m.value = latest ? whole(latest->value) : "—";
  m.percentSign = latest != nullptr;
  m.mutedValue = disconnected;

  std::string range = formatRange(window);
  if (!latest) {
    m.caption = "No data yet";
  } else if (disconnected) {
    m.caption = "Last known value · " + formatAgo(latest->time, now);
  } else if (!visible.empty()) {
    double sum = 0, peak = visible.front()->value;
    for (auto* p : visible) {
      sum += p->value;
      peak = std::max(peak, p->value);
    }
    m.caption = "Avg " + whole(sum / static_cast<double>(visible.size())) + "% · peak " +
                whole(peak) + "% · last " + range;
  } else {
    m.caption = "No samples in the last " + range;
  }

  // Integer division drops part seconds, as for the x values below.
  m.xMax = static_cast<double>(window.count() / 1'000'000);
  // A line needs two points; a single sample still gets its average and peak.
  if (visible.size() > 1) {
    // Only the line is clamped: a sample of 130 draws at 100 while the caption says 130%.
    for (auto* p : visible)
      m.line.emplace_back(static_cast<double>((p->time - start).count() / 1'000'000),
                          std::clamp(p->value, 0.0, 100.0));
  } else {
    m.chartText = disconnected ? "Disconnected" : "Waiting for data…";
  }
  // Swaps the alpha byte for 153, which is 0.6 × 255.
  m.lineColor = disconnected ? (kNeutralColor & 0x00FFFFFF) | (153u << 24)  // 60 %
                : alerting   ? toneColor(*tone)
                             : 0xFF9FB3C8;
  m.footerLeft = range + " ago";
  m.footerRight = disconnected ? "disconnected" : "now";
  return m;
}

}  // namespace vl::app
