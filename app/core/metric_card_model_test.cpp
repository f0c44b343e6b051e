// The host metric card's texts, pill, chart and line colour.

#include <gtest/gtest.h>

#include "app/core/metric_card_model.h"

namespace vl::app {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// A fixed clock, 100,000,000 seconds after the epoch, so ages and captions come out the same on
// every run.
const Instant kNow = Instant::fromMicros(100'000'000'000'000);
// Samples are placed by their age: at(60, 75) is the value 75 taken one minute before kNow.
MetricPoint at(int64_t secondsAgo, double v) {
  return {Instant::fromMicros(kNow.micros() - secondsAgo * 1'000'000), v};
}

// Each case gives the samples and the connection state, then the texts the card must show for
// them. An unset pill means no pill, and an unset chart text means the chart itself is drawn.
TEST(MetricCardModel, CasesByData) {
  struct Case {
    const char* name;
    std::vector<MetricPoint> points;
    bool disconnected;
    std::optional<std::string> pill;
    std::string value, caption;
    std::optional<std::string> chart;
  } cases[] = {
      {"empty", {}, false, std::nullopt, "—", "No data yet", "Waiting for data…"},
      {"empty, disconnected", {}, true, "Stale", "—", "No data yet", "Disconnected"},
      {"only old samples",
       {at(7200, 80)},
       false,
       "High",
       "80",
       "No samples in the last 1 h",
       "Waiting for data…"},
      {"one visible",
       {at(60, 23.4)},
       false,
       std::nullopt,
       "23",
       "Avg 23% · peak 23% · last 1 h",
       "Waiting for data…"},
      {"two visible",
       {at(600, 10), at(60, 71)},
       false,
       std::nullopt,
       "71",
       "Avg 41% · peak 71% · last 1 h",
       std::nullopt},
      {"critical at 89.5",
       {at(600, 10), at(60, 89.5)},
       false,
       "Critical",
       "90",
       "Avg 50% · peak 90% · last 1 h",
       std::nullopt},
      {"high at 75",
       {at(60, 75)},
       false,
       "High",
       "75",
       "Avg 75% · peak 75% · last 1 h",
       "Waiting for data…"},
      {"74.4 no pill",
       {at(60, 74.4)},
       false,
       std::nullopt,
       "74",
       "Avg 74% · peak 74% · last 1 h",
       "Waiting for data…"},
      {"disconnected with samples",
       {at(600, 20), at(300, 30)},
       true,
       "Stale",
       "30",
       "Last known value · 5 min ago",
       std::nullopt},
      {"unclamped value",
       {at(600, 120), at(60, 130)},
       false,
       "Critical",
       "130",
       "Avg 125% · peak 130% · last 1 h",
       std::nullopt},
  };
  for (auto& c : cases) {
    // The window is one hour throughout, so the 7200-second-old sample lies outside it. That
    // sample still supplies the value "80" and the "High" pill, while the caption and chart treat
    // the window as empty.
    auto m = metricCardModel(c.points, hours(1), kNow, c.disconnected);
    // Only the pill's label is compared. The mapping to an optional lets "no pill" be compared
    // without dereferencing an unset one.
    EXPECT_EQ(m.pill ? std::optional(m.pill->label) : std::nullopt, c.pill) << c.name;
    EXPECT_EQ(m.value, c.value) << c.name;
    // The percent sign depends on having any sample at all, even one outside the window; the bare
    // dash goes without it.
    EXPECT_EQ(m.percentSign, !c.points.empty()) << c.name;
    EXPECT_EQ(m.caption, c.caption) << c.name;
    EXPECT_EQ(m.chartText, c.chart) << c.name;
    EXPECT_EQ(m.footerRight, c.disconnected ? "disconnected" : "now") << c.name;
  }
}

TEST(MetricCardModel, LineGeometryAndColour) {
  // Positions are seconds from the window's left edge: a sample 3000 s old in a 3600 s window sits
  // at 600. Heights are held to 0..100, so 150 draws at 100 and -5 at 0, though the value text is
  // not clamped.
  auto m = metricCardModel({at(3000, 150), at(1200, -5), at(30, 50)}, hours(1), kNow, false);
  EXPECT_EQ(m.xMax, 3600);
  ASSERT_EQ(m.line.size(), 3u);
  EXPECT_EQ(m.line[0], (std::pair{600.0, 100.0}));
  EXPECT_EQ(m.line[1], (std::pair{2400.0, 0.0}));
  EXPECT_EQ(m.line[2], (std::pair{3570.0, 50.0}));
  EXPECT_EQ(m.lineColor, 0xFF9FB3C8u);
  EXPECT_EQ(m.footerLeft, "1 h ago");
  // The same two samples are used twice, so the connection flag alone accounts for the different
  // colour.
  EXPECT_EQ(metricCardModel({at(60, 1), at(30, 95)}, minutes(15), kNow, false).lineColor,
            0xFFF0625Au);
  EXPECT_EQ(metricCardModel({at(60, 1), at(30, 95)}, minutes(15), kNow, true).lineColor,
            0x998D98A5u);
  EXPECT_EQ(metricCardModel({}, minutes(15), kNow, false).footerLeft, "15 min ago");
}

}  // namespace
}  // namespace vl::app
