// Container insights, alert rules and alerts, and the metric formatters.

#include "app/core/insight_records.h"
#include "app/core/test_util.h"

namespace vl::app {
namespace {

using testing::decodeError;
using testing::mustDecode;

// Null and missing keys behave alike: no stats, empty lists, and suggested limits left at zero.
TEST(InsightRecords, InsightsAnswer) {
  auto none = mustDecode<ContainerInsights>(R"({"stats": null, "anomalies": null})");
  EXPECT_FALSE(none.stats);
  EXPECT_TRUE(none.anomalies.empty());
  EXPECT_EQ(none.suggestedLimits.nanoCpus, 0);
  EXPECT_EQ(none.suggestedLimits.pidsLimit, 0);

  // "cpuP95" and "memBytesMax" are present to show that keys which are checked but not stored do
  // not disturb decoding.
  auto full = mustDecode<ContainerInsights>(R"({
    "stats": {"sampleCount": 120, "from": "2026-01-01T00:00:00Z", "to": "2026-01-01T01:00:00Z",
              "cpuP95": 12.5, "memBytesMax": 1048576},
    "anomalies": [{"metric": "memory", "kind": "leak", "severity": "warning", "message": "m"}],
    "recommendations": [{"resource": "cpu", "action": "raise", "severity": "info",
                         "current": 0, "suggested": 500000000, "message": "m"}],
    "currentLimits": {"nanoCpus": 1}, "suggestedLimits": {"memoryLimitBytes": 2.5}})");
  ASSERT_TRUE(full.stats);
  EXPECT_EQ(full.stats->sampleCount, 120);
  EXPECT_EQ(full.anomalies[0].kind, "leak");
  EXPECT_EQ(full.recommendations[0].suggested, 500000000);
  // A fraction in this integer field is cut, so 2.5 decodes as 2 and is not an error.
  EXPECT_EQ(full.suggestedLimits.memoryLimitBytes, 2);

  // Each error names the path to the failing key, through nested records and list positions. Three
  // of the four cases hit keys whose values are not stored ("currentLimits", "pidsMax" and
  // "action"), which guards the reads that look useless in the decoder.
  struct Bad {
    const char* json;
    const char* want;
  } bad[] = {
      {R"({"stats": {"sampleCount": 1}})", "stats: from: required, missing or null"},
      {R"({"currentLimits": 5})", "currentLimits: expected an object, got number"},
      {R"({"stats": {"from": "2026-01-01T00:00:00Z", "to": "2026-01-01T00:00:00Z",
          "pidsMax": "9"}})",
       "stats: pidsMax: expected a number, got string"},
      {R"({"recommendations": [{"resource": "cpu", "severity": "info", "message": "m"}]})",
       "recommendations[0]: action: required, missing or null"},
  };
  for (auto& b : bad) EXPECT_EQ(decodeError<ContainerInsights>(b.json), b.want);
}

TEST(InsightRecords, Alerts) {
  // Left open without its last brace, so that a check can add keys. It lacks "lastSeenAt", which
  // is required.
  const char* base = R"({"id": "a", "kind": "rule", "serverId": "s", "containerId": "c",
    "containerName": "web", "metric": "cpu", "severity": "warning", "message": "high",
    "startedAt": "2026-01-01T00:00:00Z")";
  auto a = mustDecode<ContainerAlert>(std::string(base) + R"(, "lastSeenAt": "2026-01-01T00:01:00Z",
    "threshold": 80, "value": 91.5})");
  // The base names no server, which gives an empty string, while an alert without "resolvedAt" has
  // no value there.
  EXPECT_EQ(a.serverName, "");
  EXPECT_FALSE(a.resolvedAt);
  // Closing the base at once leaves "lastSeenAt" out, so the alert is refused although its record
  // has no such field.
  EXPECT_EQ(decodeError<ContainerAlert>(std::string(base) + "}"),
            "lastSeenAt: required, missing or null");
}

TEST(InsightRecords, RuleBodyAndCopy) {
  auto rule = mustDecode<ContainerAlertRule>(R"({"id": "r", "name": "High memory",
    "metric": "memory", "threshold": 80, "durationSeconds": 300, "severity": "warning"})");
  EXPECT_TRUE(rule.enabled);
  // Compares the whole text, so it fixes the order of the keys, the nulls for an unset scope, the
  // absence of the id and the threshold written as 80.0.
  EXPECT_EQ(rule.toJson().dump(),
            R"({"name":"High memory","serverId":null,"containerName":null,"metric":"memory",)"
            R"("threshold":80.0,"durationSeconds":300,"severity":"warning","enabled":true})");
  auto off = rule.copyWith(false);
  EXPECT_FALSE(off.enabled);
  // Name and threshold stand for the fields that copyWith must carry over unchanged.
  EXPECT_EQ(off.name, rule.name);
  EXPECT_EQ(off.threshold, rule.threshold);
  rule.serverId = "s";
  rule.containerName = "web";
  // Once set, the two scope fields replace their nulls with strings and stay next to each other in
  // the body.
  EXPECT_NE(rule.toJson().dump().find(R"("serverId":"s","containerName":"web")"),
            std::string::npos);
}

// The durations sit on both sides of the change of unit: 59 stays in seconds, 60 becomes "1 min",
// and 90 and 119 still read "1 min" because partial minutes are dropped. "disk" shows the fallback
// for an unknown metric.
TEST(InsightRecords, ConditionLabelsAndFormatters) {
  struct Case {
    const char* metric;
    double threshold;
    int64_t duration;
    const char* want;
  } cases[] = {
      {"memory", 80, 300, "Memory > 80.0% for 5 min"},
      {"cpu", 150, 45, "CPU > 1.50 cores for 45 s"},
      {"pids", 500, 90, "Processes > 500 for 1 min"},
      {"memory", 80, 0, "Memory > 80.0%"},
      {"memory", 80, 59, "Memory > 80.0% for 59 s"},
      {"memory", 80, 60, "Memory > 80.0% for 1 min"},
      {"memory", 80, 119, "Memory > 80.0% for 1 min"},
      {"disk", 12, 0, "disk > 12.0%"},
  };
  for (auto& c : cases)
    EXPECT_EQ((ContainerAlertRule{
                  .metric = c.metric, .threshold = c.threshold, .durationSeconds = c.duration}
                   .conditionLabel()),
              c.want);
  EXPECT_EQ(formatCores(150), "1.50 cores");
  EXPECT_EQ(formatCores(25), "0.25 cores");
  EXPECT_EQ(formatCores(12.5), "0.13 cores");  // 0.125 is exact: the half goes up
  EXPECT_EQ(formatMetricValue("pids", 12), "12");
  // 2.5 and, below, 0.25 are exact in binary, so they are true ties. They must round up to "3" and
  // "0.3%", where rounding to even would give 2 and 0.2.
  EXPECT_EQ(formatMetricValue("pids", 2.5), "3");
  EXPECT_EQ(formatMetricValue("disk", 12), "12.0%");
  EXPECT_EQ(formatMetricValue("memory", 0.25), "0.3%");
}

}  // namespace
}  // namespace vl::app
