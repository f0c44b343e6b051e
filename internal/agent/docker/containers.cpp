/*
 * Turns the engine's JSON about containers into the agent's own records: deployment members, list
 * summaries, inspections and usage figures. The functions that take a client fetch a document with
 * GetJSON and pass it to a matching converter, which itself makes no request. The converters read
 * through the lenient helpers, so an absent member leaves an empty or zero field instead of
 * failing the whole record. The naming rules for a deployment's containers, networks and volumes
 * are here too, and serviceContainerFromJSON works backwards from them when a container has no
 * service label.
 */
#include "internal/agent/docker/containers.h"

#include <cctype>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/shared/json/json.h"
#include "internal/shared/json/lenient.h"
#include "internal/shared/text/timefmt.h"

namespace vl::agent::docker {

using nlohmann::json;

namespace {

// Lenient readers: the engine leaves members out or sends null freely, and a
// missing figure must read as empty, never throw.
using vl::json::lenient::at;
using vl::json::lenient::flag;
using vl::json::lenient::real;
using vl::json::lenient::text;
// Engines write some figures as fractions; they count by their whole part.
int64_t i64(const json& j, std::string_view key) {
  const json& v = at(j, key);
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  return vl::json::lenient::num(j, key);
}
// Elements that aren't strings are skipped, and a missing or null member gives an empty list.
std::vector<std::string> strings(const json& j, std::string_view key) {
  std::vector<std::string> out;
  const json& v = at(j, key);
  if (v.is_array()) {
    for (const auto& e : v)
      if (e.is_string()) out.push_back(e.get<std::string>());
  } else if (v.is_string()) {
    out.push_back(v.get<std::string>());  // older engines send a bare string for Cmd
  }
  return out;
}
// Returned by value, so callers can index the result with []: an absent label then reads as an
// empty string.
std::map<std::string, std::string> labels(const json& j, std::string_view key) {
  std::map<std::string, std::string> out;
  const json& v = at(j, key);
  if (v.is_object())
    for (auto it = v.begin(); it != v.end(); ++it)
      if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
  return out;
}
// The engine lists names with a leading slash, "/vl-d1-web". It has to go, or the prefix test in
// serviceContainerFromJSON would not match.
std::string firstName(const json& entry) {
  auto names = strings(entry, "Names");
  if (names.empty()) return "";
  std::string n = names.front();
  if (!n.empty() && n.front() == '/') n.erase(0, 1);
  return n;
}
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
// Text that can't be parsed becomes the clock's epoch, so a bad time doesn't cost the rest of the
// record.
std::chrono::system_clock::time_point parseTime(const std::string& s) {
  auto t = vl::ParseRFC3339(s);
  return t ? *t : std::chrono::system_clock::time_point{};
}

}  // namespace

// The first replica has no number: deployment d1 and service web give "vl-d1-web", then
// "vl-d1-web-2" for replica 2. serviceContainerFromJSON relies on this prefix, so change both
// together.
std::string containerName(std::string_view deploymentID, std::string_view service, int replica) {
  std::string n = fmt::format("vl-{}-{}", deploymentID, service);
  if (replica > 1) n += fmt::format("-{}", replica);
  return n;
}

// The key "default" stands for the deployment's own network, "vl-d1"; a key "back" gives
// "vl-d1-back".
std::string networkName(std::string_view deploymentID, std::string_view key) {
  if (key == "default") return fmt::format("vl-{}", deploymentID);
  return fmt::format("vl-{}-{}", deploymentID, key);
}

// Unlike networkName, this has no special case: the key "default" gives "vl-d1-default".
std::string volumeName(std::string_view deploymentID, std::string_view key) {
  return fmt::format("vl-{}-{}", deploymentID, key);
}

serviceContainer serviceContainerFromJSON(const json& entry, std::string_view deploymentID) {
  serviceContainer sc;
  sc.ID = text(entry, "Id");
  sc.Name = firstName(entry);
  auto lbl = labels(entry, "Labels");
  sc.Service = lbl[std::string(kLabelService)];
  // Without a service label the name has to serve: the deployment prefix goes, then the set-aside
  // suffix, so "vl-d1-web" plus that suffix gives "web".
  if (sc.Service.empty()) {
    std::string s = sc.Name;
    std::string prefix = fmt::format("vl-{}-", deploymentID);
    if (s.starts_with(prefix)) s.erase(0, prefix.size());
    if (s.size() > kSetAsideSuffix.size() && endsWith(s, kSetAsideSuffix))
      s.resize(s.size() - kSetAsideSuffix.size());
    sc.Service = s;
  }
  const std::string& rep = lbl[std::string(kLabelReplica)];
  int r = 0;
  auto [p, ec] = std::from_chars(rep.data(), rep.data() + rep.size(), r);
  // The whole label must be a number: "3" gives 3, while "3x", an overflowing value or a missing
  // label gives replica 1.
  sc.Replica = (ec == std::errc() && p == rep.data() + rep.size() && !rep.empty()) ? r : 1;
  sc.Running = text(entry, "State") == "running";
  sc.ConfigHash = lbl[std::string(kLabelConfigHash)];
  // Judged by the name alone, whatever the labels say, and this is the flag liveContainers filters
  // on. A name that is nothing but the suffix doesn't count.
  sc.SetAside = sc.Name.size() > kSetAsideSuffix.size() && endsWith(sc.Name, kSetAsideSuffix);
  return sc;
}

Result<std::vector<serviceContainer>> deploymentContainers(const Context& ctx, Client& c,
                                                           std::string_view deploymentID) {
  json filters = {{"label", {fmt::format("{}={}", kLabelDeploymentID, deploymentID)}}};
  // Without "all" the engine lists running containers only, and a deployment's stopped ones would
  // be missed.
  auto list =
      GetJSON(ctx, c, "/containers/json", {{"all", "1"}, {"filters", vl::json::Dump(filters)}});
  if (!list) return Fail(list.error());
  std::vector<serviceContainer> out;
  // An answer that isn't an array counts as no containers here, whereas ListContainers reports it
  // as an error.
  if (list->is_array())
    for (const auto& e : *list) out.push_back(serviceContainerFromJSON(e, deploymentID));
  return out;
}

// Keeps the order of the input and returns copies, so the result doesn't depend on the lifetime of
// `list`.
std::vector<serviceContainer> liveContainers(const std::vector<serviceContainer>& list) {
  std::vector<serviceContainer> out;
  for (const auto& c : list)
    if (!c.SetAside) out.push_back(c);
  return out;
}

ContainerSummary containerSummaryFromJSON(const json& e) {
  ContainerSummary s;
  s.ID = text(e, "Id");
  s.Name = firstName(e);
  s.State = text(e, "State");
  s.DeploymentID = labels(e, "Labels")[std::string(kLabelDeploymentID)];
  s.Image = text(e, "Image");
  s.ImageID = text(e, "ImageID");
  s.CreatedUnix = i64(e, "Created");
  s.Status = text(e, "Status");
  // A port that is exposed but not published has no "PublicPort" and so gets 0.
  if (const json& ports = at(e, "Ports"); ports.is_array()) {
    for (const auto& p : ports) {
      s.Ports.push_back({text(p, "IP"), static_cast<uint16_t>(i64(p, "PrivatePort")),
                         static_cast<uint16_t>(i64(p, "PublicPort")), text(p, "Type")});
    }
  }
  // The network's name is the key of the map; the value holds only its settings.
  if (const json& nets = at(at(e, "NetworkSettings"), "Networks"); nets.is_object()) {
    for (auto it = nets.begin(); it != nets.end(); ++it)
      s.Networks.push_back({it.key(), text(it.value(), "IPAddress")});
  }
  if (const json& mounts = at(e, "Mounts"); mounts.is_array()) {
    for (const auto& m : mounts) {
      s.Mounts.push_back({text(m, "Type"), text(m, "Name"), text(m, "Source"),
                          text(m, "Destination"), flag(m, "RW")});
    }
  }
  return s;
}

Result<std::vector<ContainerSummary>> ListContainers(const Context& ctx, Client& c) {
  auto list = GetJSON(ctx, c, "/containers/json", {{"all", "1"}});
  if (!list) return Fail(list.error());
  if (!list->is_array()) return Failf("unexpected container list: not an array");
  std::vector<ContainerSummary> out;
  out.reserve(list->size());
  for (const auto& e : *list) out.push_back(containerSummaryFromJSON(e));
  return out;
}

std::string HumanDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  const auto seconds = duration_cast<std::chrono::seconds>(d).count();
  // Also catches negative durations.
  if (seconds < 1) return "Less than a second";
  if (seconds == 1) return "1 second";
  if (seconds < 60) return fmt::format("{} seconds", seconds);
  const auto minutes = seconds / 60;
  if (minutes == 1) return "About a minute";
  if (minutes < 60) return fmt::format("{} minutes", minutes);
  // Hours are rounded to the nearest, unlike the truncated minutes above: 89 minutes gives "About
  // an hour", 90 minutes "2 hours". At least 60 minutes have passed here, so the result is never
  // 0.
  const auto hours = static_cast<int64_t>(duration<double, std::ratio<3600>>(d).count() + 0.5);
  if (hours == 1) return "About an hour";
  if (hours < 48) return fmt::format("{} hours", hours);
  // Days, weeks and months each begin at two of their unit, so no singular form is needed: 47
  // hours stay hours, 48 become "2 days", 336 "2 weeks" and 1440 "2 months". The divisions
  // truncate, so 100 hours read as "4 days".
  if (hours < 24 * 7 * 2) return fmt::format("{} days", hours / 24);
  if (hours < 24 * 30 * 2) return fmt::format("{} weeks", hours / 24 / 7);
  if (hours < 24 * 365 * 2) return fmt::format("{} months", hours / 24 / 30);
  return fmt::format("{} years", seconds / 3600 / 24 / 365);
}

std::string containerStatusText(const json& state, std::chrono::system_clock::time_point now) {
  if (!state.is_object()) return "";
  const std::string word = text(state, "Status");
  auto since = [&](std::string_view key) {
    auto t = vl::ParseRFC3339(text(state, key));
    // The engine writes a zero time ("0001-01-01T00:00:00Z") for what never happened.
    if (!t || t->time_since_epoch().count() <= 0) return std::string();
    // The start time comes from the engine's clock and may lie ahead of `now`; it then counts as
    // zero elapsed time.
    return HumanDuration(now > *t ? now - *t : std::chrono::nanoseconds(0));
  };
  const int64_t code = i64(state, "ExitCode");
  if (word == "running" || word == "paused") {
    std::string out = "Up";
    if (auto up = since("StartedAt"); !up.empty()) out += " " + up;
    // Returns before the health check, so a paused container never shows its health.
    if (word == "paused") return out + " (Paused)";
    // Other values, such as "none" or an empty text without a health check, add nothing to the
    // status.
    const std::string health = text(at(state, "Health"), "Status");
    if (health == "starting") return out + " (health: starting)";
    if (health == "healthy" || health == "unhealthy") return out + " (" + health + ")";
    return out;
  }
  if (word == "restarting") {
    auto ago = since("FinishedAt");
    return fmt::format("Restarting ({}){}", code, ago.empty() ? "" : " " + ago + " ago");
  }
  if (word == "exited") {
    auto ago = since("FinishedAt");
    // Gives for example "Exited (137) 5 minutes ago", or just "Exited (137)" when the finish time
    // is unusable.
    return fmt::format("Exited ({}){}", code, ago.empty() ? "" : " " + ago + " ago");
  }
  if (word == "created") return "Created";
  if (word == "removing") return "Removal In Progress";
  if (word == "dead") return "Dead";
  // A state word not handled above is passed on unchanged instead of being hidden.
  return word;
}

ContainerInspection containerInspectionFromJSON(const json& doc) {
  ContainerInspection r;
  // Set only on this path. When the request fails, InspectContainer returns a record in which it
  // has filled in nothing but the error text.
  r.Found = true;
  r.State = text(at(doc, "State"), "Status");
  r.Status = containerStatusText(at(doc, "State"), std::chrono::system_clock::now());
  r.RestartCount = i64(doc, "RestartCount");
  if (const json& health = at(at(doc, "State"), "Health"); health.is_object()) {
    r.HealthStatus = text(health, "Status");
    r.HealthFailingStreak = i64(health, "FailingStreak");
    if (const json& log = at(health, "Log"); log.is_array()) {
      for (const auto& e : log) {
        r.HealthLog.push_back({parseTime(text(e, "Start")), parseTime(text(e, "End")),
                               i64(e, "ExitCode"), text(e, "Output")});
      }
    }
  }
  if (const json& hc = at(doc, "HostConfig"); hc.is_object()) {
    const json& rp = at(hc, "RestartPolicy");
    r.RestartPolicyName = text(rp, "Name");
    r.RestartPolicyMaxRetryCount = i64(rp, "MaximumRetryCount");
    r.NanoCPUs = i64(hc, "NanoCpus");
    r.MemoryLimitBytes = i64(hc, "Memory");
    r.MemoryReservationBytes = i64(hc, "MemoryReservation");
    r.PidsLimit = i64(hc, "PidsLimit");  // null (unset) reads as 0
  }
  if (const json& cfg = at(doc, "Config"); cfg.is_object()) {
    r.Env = strings(cfg, "Env");
    r.Command = strings(cfg, "Cmd");
    r.Entrypoint = strings(cfg, "Entrypoint");
    r.WorkingDir = text(cfg, "WorkingDir");
    r.Labels = labels(cfg, "Labels");
    r.Image = text(cfg, "Image");
  }
  return r;
}

ContainerInspection InspectContainer(const Context& ctx, Client& c, std::string_view idOrName) {
  auto doc = GetJSON(ctx, c, "/containers/" + EscapePathSegment(idOrName) + "/json");
  // The failure travels inside the record, not as a Result, so callers must look at it before
  // using the other fields. An unknown container and an unreachable engine differ only in that
  // text.
  if (!doc) {
    ContainerInspection r;
    r.Error = doc.error().Message();
    return r;
  }
  return containerInspectionFromJSON(*doc);
}

ContainerStats statsFromJSON(const json& doc) {
  ContainerStats s;
  const json& mem = at(doc, "memory_stats");
  double usage = real(mem, "usage");
  const json& ms = at(mem, "stats");
  double inUse = usage;
  // The usage figure includes file cache that the kernel can reclaim, so the inactive part is
  // taken off: usage 100 with 30 inactive counts as 70. The key is "total_inactive_file" under
  // cgroup v1 and "inactive_file" under v2. The comparison with usage keeps the result above zero.
  const json& tif = at(ms, "total_inactive_file");
  const json& inf = at(ms, "inactive_file");
  if (tif.is_number() && tif.get<double>() < usage) {
    inUse = usage - tif.get<double>();
  } else if (inf.is_number() && inf.get<double>() < usage) {
    inUse = usage - inf.get<double>();
  }
  s.MemUsageBytes = static_cast<int64_t>(inUse);
  s.MemLimitBytes = i64(mem, "limit");
  // A missing or zero limit gives 0 percent instead of a division by zero.
  s.MemPercent = s.MemLimitBytes > 0 ? inUse / static_cast<double>(s.MemLimitBytes) * 100.0 : 0.0;

  // Adds up the traffic of each network the container is attached to; with no such map both totals
  // stay as they were initialised.
  if (const json& nets = at(doc, "networks"); nets.is_object()) {
    for (auto it = nets.begin(); it != nets.end(); ++it) {
      s.NetRxBytes += i64(it.value(), "rx_bytes");
      s.NetTxBytes += i64(it.value(), "tx_bytes");
    }
  }
  if (const json& blk = at(at(doc, "blkio_stats"), "io_service_bytes_recursive"); blk.is_array()) {
    for (const auto& e : blk) {
      std::string op = text(e, "op");
      // The case of the operation name differs between engines ("Read" or "read"). Other
      // operations, such as a total, are ignored so that bytes aren't counted twice.
      for (auto& ch : op) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (op == "read") s.BlockReadBytes += i64(e, "value");
      if (op == "write") s.BlockWriteBytes += i64(e, "value");
    }
  }
  const json& cpu = at(doc, "cpu_stats");
  const json& pre = at(doc, "precpu_stats");
  // Both counters only accumulate, so the load is the growth since the previous sample, as a share
  // of the growth in system time, times the CPU count. Growth of 50 against 400 on 4 CPUs gives 50
  // percent, and a container using several CPUs can exceed 100.
  double cpuDelta =
      real(at(cpu, "cpu_usage"), "total_usage") - real(at(pre, "cpu_usage"), "total_usage");
  double sysDelta = real(cpu, "system_cpu_usage") - real(pre, "system_cpu_usage");
  // Without growth in both counters there is no usable ratio, and the percentage keeps its initial
  // value.
  if (cpuDelta > 0 && sysDelta > 0) {
    double online = static_cast<double>(i64(cpu, "online_cpus"));
    // When the count of online CPUs is absent, the length of the per-CPU list stands in for it,
    // and failing that 1, so the load isn't multiplied by zero.
    if (online == 0) {
      const json& per = at(at(cpu, "cpu_usage"), "percpu_usage");
      online = per.is_array() ? static_cast<double>(per.size()) : 0;
    }
    if (online == 0) online = 1;
    s.CPUPercent = cpuDelta / sysDelta * online * 100.0;
  }
  s.PIDs = i64(at(doc, "pids_stats"), "current");
  return s;
}

Result<ContainerStats> CollectContainerStats(const Context& ctx, Client& c,
                                             std::string_view idOrName) {
  // With "stream" off the engine sends one document and closes, where it would otherwise keep
  // sending samples.
  auto doc =
      GetJSON(ctx, c, "/containers/" + EscapePathSegment(idOrName) + "/stats", {{"stream", "0"}});
  if (!doc) return Fail(doc.error());
  return statsFromJSON(*doc);
}

}  // namespace vl::agent::docker
