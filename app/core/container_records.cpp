/*
 * Turns JSON into typed container records and writes the bodies the app sends as JSON. Every
 * fromJson here takes the same course: wrap the object in a Reader, pull the fields into a fresh
 * record, and let finish return either the record or the error met on the way, so no read is
 * checked on its own. A scalar read without a default demands its field, one with a default
 * accepts a missing value, and an opt read yields an empty optional. Some reads drop their value
 * and serve only to reject wrong input. The toJson methods go the other way and mostly leave out
 * what is not set.
 */
#include "app/core/container_records.h"

#include "app/core/json_read.h"

namespace vl::app {

Result<FleetContainer> FleetContainer::fromJson(const Json& j) {
  Reader r(j);
  FleetContainer c;
  c.serverId = r.text("serverId");
  c.serverName = r.text("serverName");
  // The container's own fields lie beside serverId in the same flat object, not under a key of
  // their own, so the nested record is decoded from the whole object.
  c.info = r.self<ContainerInfo>();
  // Not kept in the record, but a stackId of the wrong type still fails the row: 3 gives "stackId:
  // expected a string, got number".
  r.optText("stackId");
  c.stackName = r.optText("stackName");
  c.ownerId = r.optText("ownerId");
  c.ownerEmail = r.optText("ownerEmail");
  c.environment = r.optText("environment");
  c.tags = r.textList("tags");
  return r.finish(std::move(c));
}

Json BulkActionTarget::toJson() const {
  Json j = Json::object();
  j["serverId"] = serverId;
  j["containerId"] = containerId;
  return j;
}

Result<BulkActionResult> BulkActionResult::fromJson(const Json& j) {
  Reader r(j);
  BulkActionResult b;
  b.serverId = r.text("serverId");
  b.containerId = r.text("containerId");
  // A missing flag counts as failure, so an entry that holds nothing but ids and an error never
  // passes for a success.
  b.success = r.flag("success", false);
  b.error = r.optText("error");
  return r.finish(std::move(b));
}

Result<ContainerOpResult> ContainerOpResult::fromJson(const Json& j) {
  Reader r(j);
  ContainerOpResult o;
  o.success = r.flag("success", false);
  o.error = r.optText("error");
  o.containerId = r.optText("containerId");
  return r.finish(std::move(o));
}

Result<HealthCheckEntry> HealthCheckEntry::fromJson(const Json& j) {
  Reader r(j);
  HealthCheckEntry h;
  // Both a missing start and 0 leave startedAt empty, while 86400 becomes 1970-01-02T00:00:00Z,
  // held as local time. Without the test for 0 an unset time would show as 1970.
  if (auto s = r.optInteger("startUnix"); s && *s != 0) h.startedAt = Instant::fromUnixSeconds(*s);
  r.optInteger("endUnix");
  h.exitCode = r.integer("exitCode", 0);
  h.output = r.text("output", "");
  return r.finish(std::move(h));
}

Result<ContainerDetail> ContainerDetail::fromJson(const Json& j) {
  Reader r(j);
  ContainerDetail d;
  // Required although the record does not store it: an object without containerId is refused
  // rather than decoded into a detail full of defaults.
  r.text("containerId");
  d.env = r.textList("env");
  d.restartPolicyName = r.text("restartPolicyName", "");
  d.restartPolicyMaxRetryCount = r.integer("restartPolicyMaxRetryCount", 0);
  d.healthStatus = r.text("healthStatus", "");
  d.healthFailingStreak = r.integer("healthFailingStreak", 0);
  d.restartCount = r.integer("restartCount", 0);
  d.healthLog = r.list<HealthCheckEntry>("healthLog");
  d.command = r.textList("command");
  d.entrypoint = r.textList("entrypoint");
  d.workingDir = r.text("workingDir", "");
  d.labels = r.textMap("labels");
  d.image = r.text("image", "");
  d.nanoCpus = r.integer("nanoCpus", 0);
  d.memoryLimitBytes = r.integer("memoryLimitBytes", 0);
  d.memoryReservationBytes = r.integer("memoryReservationBytes", 0);
  d.pidsLimit = r.integer("pidsLimit", 0);
  d.state = r.text("state", "");
  // An empty status is treated like a missing one, so a set optional always holds text. The string
  // is moved only after the test has looked at it.
  if (std::string st = r.text("status", ""); !st.empty()) d.status = std::move(st);
  return r.finish(std::move(d));
}

Json ContainerPortSpec::toJson() const {
  Json j = Json::object();
  j["containerPort"] = containerPort;
  // 0 stands for no host port here, so the key is left out instead of being sent as port 0.
  if (hostPort != 0) j["hostPort"] = hostPort;
  j["protocol"] = protocol;
  return j;
}

Json ContainerVolumeSpec::toJson() const {
  Json j = Json::object();
  j["volumeName"] = volumeName;
  j["target"] = target;
  if (readOnly) j["readOnly"] = true;
  return j;
}

// Keys come out in the order they are assigned, and the tests compare the dumped text, so moving a
// line changes the expected output. The image, name and restart policy name are written even when
// empty; lists, labels and numbers are written only when not empty or not 0.
Json ContainerConfig::toJson() const {
  Json j = Json::object();
  j["image"] = image;
  j["name"] = name;
  if (!command.empty()) j["command"] = command;
  if (!env.empty()) j["env"] = env;
  if (!ports.empty()) {
    Json a = Json::array();
    for (auto& p : ports) a.push_back(p.toJson());
    j["ports"] = std::move(a);
  }
  if (!volumes.empty()) {
    Json a = Json::array();
    for (auto& v : volumes) a.push_back(v.toJson());
    j["volumes"] = std::move(a);
  }
  j["restartPolicyName"] = restartPolicyName;
  if (restartPolicyMaxRetryCount != 0) j["restartPolicyMaxRetryCount"] = restartPolicyMaxRetryCount;
  if (!labels.empty()) {
    Json m = Json::object();
    for (auto& [k, v] : labels) m[k] = v;
    j["labels"] = std::move(m);
  }
  if (nanoCpus != 0) j["nanoCpus"] = nanoCpus;
  if (memoryLimitBytes != 0) j["memoryLimitBytes"] = memoryLimitBytes;
  if (memoryReservationBytes != 0) j["memoryReservationBytes"] = memoryReservationBytes;
  if (pidsLimit != 0) j["pidsLimit"] = pidsLimit;
  return j;
}

Result<ContainerEvent> ContainerEvent::fromJson(const Json& j) {
  Reader r(j);
  ContainerEvent e;
  // A missing time falls back to 0, so unlike a log line's timestamp this one is always set.
  e.timestamp = Instant::fromUnixSeconds(r.integer("timestampUnix", 0));
  r.optText("type");
  e.action = r.text("action", "");
  r.optText("containerId");
  r.optText("containerName");
  return r.finish(std::move(e));
}

Result<LogLine> LogLine::fromJson(const Json& j) {
  Reader r(j);
  LogLine l;
  // Instants count microseconds, so nanoseconds are divided by 1000 and the rest is cut off: 1500
  // becomes 1. The false marks the instant as local. A missing or 0 value leaves the timestamp
  // empty.
  if (int64_t ns = r.integer("timestampUnixNano", 0); ns != 0)
    l.timestamp = Instant::fromMicros(ns / 1000, false);
  l.containerId = r.text("containerId", "");
  r.optText("stream");
  l.message = r.text("message", "");
  return r.finish(std::move(l));
}

Result<LogChunk> LogChunk::fromJson(const Json& j) {
  Reader r(j);
  LogChunk c;
  r.optText("containerId");
  c.lines = r.list<LogLine>("lines");
  // The flag's type is checked and its value dropped, so code using LogChunk cannot learn from the
  // record that the stream is done.
  r.optFlag("done");
  c.error = r.optText("error");
  return r.finish(std::move(c));
}

Result<LogAnalysis> LogAnalysis::fromJson(const Json& j) {
  Reader r(j);
  LogAnalysis a;
  a.summary = r.text("summary", "");
  a.rootCause = r.text("rootCause", "");
  a.recommendation = r.text("recommendation", "");
  return r.finish(std::move(a));
}

Result<Schedule> Schedule::fromJson(const Json& j) {
  Reader r(j);
  Schedule s;
  s.id = r.text("id");
  // Both ids must be present for the schedule to decode, though neither is stored.
  r.text("serverId");
  r.text("containerId");
  s.containerName = r.text("containerName");
  s.action = r.text("action");
  s.scheduleType = r.text("scheduleType");
  s.cronExpr = r.optText("cronExpr");
  s.runOnceAt = r.optTime("runOnceAt");
  // The one required time: a schedule without nextRunAt fails to decode, while runOnceAt and
  // lastRunAt may be missing.
  s.nextRunAt = r.time("nextRunAt");
  s.lastRunAt = r.optTime("lastRunAt");
  s.lastRunStatus = r.optText("lastRunStatus");
  // A missing flag means enabled, the opposite of the success flags above, which fall back to
  // false.
  s.enabled = r.flag("enabled", true);
  return r.finish(std::move(s));
}

}  // namespace vl::app
