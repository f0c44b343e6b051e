/*
 * Decodes container usage, limits, alerts and alert rules from JSON, writes rules back, and words
 * their conditions. Each fromJson reads its keys through one Reader and hands the record to
 * finish, where a failed read surfaces as the error of the whole record. Several keys are read and
 * their values dropped, so the input is still checked for fields the records do not keep.
 * ContainerInsights nests the other decoders, and conditionLabel relies on formatMetricValue for
 * its threshold.
 */
#include "app/core/insight_records.h"

#include "app/core/json_read.h"
#include "app/core/text_format.h"

namespace vl::app {

Result<UsageStats> UsageStats::fromJson(const Json& j) {
  Reader r(j);
  UsageStats s;
  s.sampleCount = r.integer("sampleCount", 0);
  s.from = r.time("from");
  // The value is dropped, yet the read must stay: it makes a record without "to" fail. The loops
  // below likewise refuse percentiles and maxima of the wrong type.
  r.time("to");
  for (const char* key : {"cpuP50", "cpuP95", "cpuMax"}) r.real(key, 0);
  for (const char* key : {"memBytesP50", "memBytesP95", "memBytesMax", "pidsMax"})
    r.integer(key, 0);
  return r.finish(std::move(s));
}

Result<ResourceLimits> ResourceLimits::fromJson(const Json& j) {
  Reader r(j);
  ResourceLimits l;
  l.nanoCpus = r.integer("nanoCpus", 0);
  l.memoryLimitBytes = r.integer("memoryLimitBytes", 0);
  l.memoryReservationBytes = r.integer("memoryReservationBytes", 0);
  l.pidsLimit = r.integer("pidsLimit", 0);
  return r.finish(std::move(l));
}

Result<ResourceRecommendation> ResourceRecommendation::fromJson(const Json& j) {
  Reader r(j);
  ResourceRecommendation x;
  x.resource = r.text("resource");
  // Required although it is not kept; a recommendation without an action is refused.
  r.text("action");
  x.severity = r.text("severity");
  x.current = r.integer("current", 0);
  x.suggested = r.integer("suggested", 0);
  x.message = r.text("message");
  return r.finish(std::move(x));
}

Result<ResourceAnomaly> ResourceAnomaly::fromJson(const Json& j) {
  Reader r(j);
  ResourceAnomaly a;
  a.metric = r.text("metric");
  a.kind = r.text("kind");
  a.severity = r.text("severity");
  r.real("current", 0);
  r.real("baseline", 0);
  a.message = r.text("message");
  return r.finish(std::move(a));
}

Result<ContainerAlert> ContainerAlert::fromJson(const Json& j) {
  Reader r(j);
  ContainerAlert a;
  a.id = r.text("id");
  a.kind = r.text("kind");
  r.optText("ruleId");
  a.ruleName = r.optText("ruleName");
  a.anomalyKind = r.optText("anomalyKind");
  a.serverId = r.text("serverId");
  // The default makes this key optional, unlike serverId, and a missing name becomes "".
  a.serverName = r.text("serverName", "");
  r.text("containerId");
  a.containerName = r.text("containerName");
  a.metric = r.text("metric");
  a.severity = r.text("severity");
  r.optReal("threshold");
  r.real("value", 0);
  a.message = r.text("message");
  a.startedAt = r.time("startedAt");
  r.time("lastSeenAt");
  a.resolvedAt = r.optTime("resolvedAt");
  a.acknowledgedAt = r.optTime("acknowledgedAt");
  return r.finish(std::move(a));
}

Result<ContainerInsights> ContainerInsights::fromJson(const Json& j) {
  Reader r(j);
  ContainerInsights i;
  i.stats = r.optRecord<UsageStats>("stats");
  i.anomalies = r.list<ResourceAnomaly>("anomalies");
  i.recommendations = r.list<ResourceRecommendation>("recommendations");
  // Read only as a check: a value such as 5 fails the whole answer.
  r.optRecord<ResourceLimits>("currentLimits");
  // Missing suggestions become limits that are all zero, so callers can't tell them from
  // suggestions of zero.
  i.suggestedLimits = r.optRecord<ResourceLimits>("suggestedLimits").value_or(ResourceLimits{});
  i.openAlerts = r.list<ContainerAlert>("openAlerts");
  return r.finish(std::move(i));
}

Result<ContainerAlertRule> ContainerAlertRule::fromJson(const Json& j) {
  Reader r(j);
  ContainerAlertRule x;
  x.id = r.text("id");
  x.name = r.text("name");
  x.serverId = r.optText("serverId");
  x.containerName = r.optText("containerName");
  x.metric = r.text("metric");
  x.threshold = r.real("threshold", 0);
  x.durationSeconds = r.integer("durationSeconds", 0);
  x.severity = r.text("severity");
  // A rule that does not mention the flag counts as switched on.
  x.enabled = r.flag("enabled", true);
  return r.finish(std::move(x));
}

Json ContainerAlertRule::toJson() const {
  Json j = Json::object();
  j["name"] = name;
  // An unset scope is sent as an explicit null, so the key is present in every body.
  j["serverId"] = serverId ? Json(*serverId) : Json(nullptr);
  j["containerName"] = containerName ? Json(*containerName) : Json(nullptr);
  j["metric"] = metric;
  j["threshold"] = threshold;  // a double, so 80 goes out as 80.0
  j["durationSeconds"] = durationSeconds;
  j["severity"] = severity;
  j["enabled"] = enabled;
  return j;
}

// The copy keeps the id and all other fields, and the rule it is called on stays as it was.
ContainerAlertRule ContainerAlertRule::copyWith(bool on) const {
  ContainerAlertRule copy = *this;
  copy.enabled = on;
  return copy;
}

// A metric outside the three known ones is shown by its raw name, and formatMetricValue then gives
// it a percentage.
std::string ContainerAlertRule::conditionLabel() const {
  std::string label = metric == "cpu"      ? "CPU"
                      : metric == "memory" ? "Memory"
                      : metric == "pids"   ? "Processes"
                                           : metric;
  std::string out = label + " > " + formatMetricValue(metric, threshold);
  // A duration of zero adds no "for" part at all.
  if (durationSeconds == 0) return out;
  if (durationSeconds < 60) return out + " for " + std::to_string(durationSeconds) + " s";
  // Whole minutes only, with the rest dropped: 119 seconds read "1 min", and 59 still take the
  // seconds branch above.
  return out + " for " + std::to_string(durationSeconds / 60) + " min";
}

std::string formatCores(double value) {
  // The value is a percentage of one processor, so 25 becomes 0.25 cores.
  return formatFixed(value / 100, 2) + " cores";
}

std::string formatMetricValue(std::string_view metric, double value) {
  if (metric == "pids") return formatFixed(value, 0);
  if (metric == "cpu") return formatCores(value);
  return formatFixed(value, 1) + "%";
}

}  // namespace vl::app
