// The resources, insights and events rules: chart scale and history bound,
// tile texts, limit formatting, labels and empty texts, event colours,
// symbols and times.

#include <gtest/gtest.h>

#include "app/core/container_usage_view.h"

namespace vl::app {
namespace {

TEST(ContainerUsageView, ChartsAndTiles) {
  // Both values are under 100, so the floor of 100 decides the top: 100 × 1.1 = 110.
  EXPECT_DOUBLE_EQ(chartTop({10, 99}, std::nullopt), 110);
  EXPECT_DOUBLE_EQ(chartTop({10, 250}, std::nullopt), 275);
  // The given maximum wins over the larger 250 and gets no headroom.
  EXPECT_DOUBLE_EQ(chartTop({10, 250}, 100.0), 100);
  EXPECT_DOUBLE_EQ(chartTop({}, std::nullopt), 110);
  ChartSeries s;
  // Five more than the bound, so 0 to 4 are dropped and 5 becomes the oldest.
  for (int i = 0; i < 1'005; ++i) s.add(i);
  ASSERT_EQ(s.values().size(), 1'000u);
  EXPECT_EQ(s.values().front(), 5);

  ContainerResourceUsage u;
  u.memUsageBytes = 1024 * 1024;
  // No limit, which must give the infinity sign rather than a size.
  u.memLimitBytes = 0;
  u.memPercent = 3.45;
  u.netRxBytes = 2048;
  u.netTxBytes = 0;
  u.blockReadBytes = 1;
  u.blockWriteBytes = 2;
  EXPECT_EQ(memoryTileValue(u), "1 MB / ∞");
  // 3.45 is rounded to one decimal, not cut to 3.4.
  EXPECT_EQ(memoryTileSecondary(u), "3.5%");
  EXPECT_EQ(networkTileValue(u), "↓ 2 KB / ↑ 0 B");
  EXPECT_EQ(blockTileValue(u), "R 1 B / W 2 B");
  EXPECT_EQ(formatPercent(42.6), "43%");

  // The entry with an empty id comes first and must be passed over. Then a and b share the id "c",
  // and the CPU value 1 proves that the earlier one is returned.
  ServerUpdate up;
  ContainerResourceUsage a, b;
  a.containerId = b.containerId = "c";
  a.cpuPercent = 1;
  b.cpuPercent = 2;
  up.containerStats = {ContainerResourceUsage{}, a, b};
  // Asserted, not just expected, because the next line reads through the pointer.
  ASSERT_TRUE(statsFor(up, "c"));
  EXPECT_EQ(statsFor(up, "c")->cpuPercent, 1);
  EXPECT_FALSE(statsFor(up, "missing"));
}

TEST(ContainerUsageView, InsightTexts) {
  // A table of resource, raw value and expected text. It covers both words for an unset limit, a
  // negative value, and the three ways to print a set one: cores, bytes and a plain count.
  struct Limit {
    const char* resource;
    int64_t value;
    const char* want;
  } limits[] = {
      {"cpu", 1'500'000'000, "1.50 cores"},
      {"memoryReservation", 0, "none"},
      {"pids", 0, "unlimited"},
      {"pids", 512, "512"},
      {"memory", 1024, "1 KB"},
      {"cpu", -1, "unlimited"},
  };
  // The resource is added to the failure message, since the line number is the same for every row.
  for (const auto& l : limits) EXPECT_EQ(formatLimit(l.resource, l.value), l.want) << l.resource;

  EXPECT_EQ(severityPill("critical"), (StatusLabel{"Critical", StatusTone::failed}));
  EXPECT_EQ(severityPill("warning"), (StatusLabel{"Warning", StatusTone::warning}));
  EXPECT_EQ(severityPill("low"), (StatusLabel{"Low", StatusTone::neutral}));

  EXPECT_EQ(anomalyTitle({"memory", "leak", "warning", ""}), "Possible memory leak");
  // A leak on the cpu metric gives the same title, which shows that the kind is decisive and not
  // the metric.
  EXPECT_EQ(anomalyTitle({"cpu", "leak", "warning", ""}), "Possible memory leak");
  EXPECT_EQ(anomalyTitle({"pids", "spike", "warning", ""}), "Processes spike");
  // The two numbers are the current and the suggested value: 0 turns into "none" and 2048 into "2
  // KB".
  EXPECT_EQ(recommendationTitle({"memoryReservation", "warning", 0, 2048, ""}),
            "Memory reservation: none → 2 KB");
  // One alert is changed step by step: an anomaly first, then a rule without a name, then the same
  // rule with one. The order matters, as each check builds on the fields set before it.
  ContainerAlert alert;
  alert.kind = "anomaly";
  alert.metric = "cpu";
  EXPECT_EQ(insightAlertTitle(alert), "Abnormal cpu usage");
  alert.kind = "rule";
  EXPECT_EQ(insightAlertTitle(alert), "Alert rule breached");
  alert.ruleName = "Hot CPU";
  EXPECT_EQ(insightAlertTitle(alert), "Hot CPU");

  ContainerInsights none;
  EXPECT_EQ(abnormalEmptyText(none), "No usage history yet.");
  EXPECT_EQ(recommendedEmptyText(none), "Recommendations need about 30 minutes of usage history.");
  ContainerInsights some;
  // 89 is the last count that is too small and 90 below the first that is enough, so the pair pins
  // the threshold. The baseline text needs only that stats exist, so it already shows at 89.
  some.stats = UsageStats{89, Instant::fromMicros(0)};
  EXPECT_EQ(abnormalEmptyText(some),
            "Nothing unusual — usage is in line with its recent baseline.");
  EXPECT_EQ(recommendedEmptyText(some), "Recommendations need about 30 minutes of usage history.");
  some.stats->sampleCount = 90;
  EXPECT_EQ(recommendedEmptyText(some), "Current limits fit observed usage well.");
}

TEST(ContainerUsageView, Events) {
  using S = EventSymbol;
  // Symbol and colour stand side by side because two separate functions choose them. The rows show
  // where they part: "stop" and "die" share a symbol but not a colour. The last row is an action
  // neither function knows.
  struct Case {
    const char* action;
    S symbol;
    std::optional<uint32_t> color;
  } cases[] = {
      {"start", S::play, kHealthyColor},
      {"stop", S::stop, std::nullopt},
      {"die", S::stop, kFailedColor},
      {"kill", S::danger, kFailedColor},
      {"oom", S::memory, kFailedColor},
      {"restart", S::restart, std::nullopt},
      {"pause", S::pause, std::nullopt},
      {"unpause", S::playCircle, std::nullopt},
      {"destroy", S::bin, std::nullopt},
      {"health_status: healthy", S::checkCircle, kHealthyColor},
      {"health_status: unhealthy", S::errorCircle, kFailedColor},
      {"exec_start: sh -c ls", S::circle, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(eventSymbol(c.action), c.symbol) << c.action;
    EXPECT_EQ(eventColor(c.action), c.color) << c.action;
  }
  // Whole seconds, so the milliseconds must read .000. The expected text is built from the
  // instant's own local fields instead of a fixed string, so the test passes in any time zone;
  // under UTC it reads 2024-05-01 13:45:10.000.
  Instant t = Instant::fromMicros(1'714'571'110'000'000, false);
  CivilTime c = t.civil();
  char want[40];
  std::snprintf(want, sizeof want, "%04d-%02d-%02d %02d:%02d:%02d.000", c.year, c.month, c.day,
                c.hour, c.minute, c.second);
  EXPECT_EQ(eventTimeText(t), want);
}

}  // namespace
}  // namespace vl::app
