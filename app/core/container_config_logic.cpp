/*
 * Turns container and schedule records into display text, and form text back into checked
 * configuration values. Small parsers return either a number or a message; the form readers gather
 * those messages with their field and row, and hand out a configuration only when there are none.
 * In the forms a zero number is shown as blank and blank is read as zero, so both directions must
 * change together. Schedules go from local weekdays and time to a cron expression in UTC.
 */
#include "app/core/container_config_logic.h"

#include <fmt/format.h>

#include <QDateTime>
#include <QString>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "app/core/image_records.h"
#include "app/core/text_format.h"

namespace vl::app {

namespace {

constexpr int64_t kNanosPerCore = 1'000'000'000;
// Used both to show and to read megabyte fields, so a whole number of MB comes back as the same
// byte count.
constexpr int64_t kBytesPerMB = 1'048'576;
constexpr const char* kDash = "\u2014";

// The casts to unsigned char matter: isspace is undefined for negative char values, which bytes of
// UTF-8 text can be.
std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// A whole number of 0 or more, or the reason it is not one.
std::expected<int64_t, std::string> wholeNumber(std::string_view text) {
  int64_t v = 0;
  // from_chars skips no leading space and takes no plus sign, so callers trim first. Text left
  // over, as in "12a", is caught by comparing end with the end of the input.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) return std::unexpected("Too large");
  if (ec != std::errc() || end != text.data() + text.size())
    return std::unexpected("Not a whole number");
  if (v < 0) return std::unexpected("Must be 0 or more");
  return v;
}

// Blank is 0; else a whole number of 0 or more, times `scale` within range.
std::expected<int64_t, std::string> scaled(std::string_view raw, int64_t scale) {
  std::string t = trim(raw);
  if (t.empty()) return 0;
  auto v = wholeNumber(t);
  if (!v) return v;
  // Dividing the maximum avoids overflowing in the check itself. With the MB scale the largest
  // accepted number is 8796093022207.
  if (*v > std::numeric_limits<int64_t>::max() / scale) return std::unexpected("Too large");
  return *v * scale;
}

// Reads a number of cores into billionths of a core: "1.5" becomes 1500000000. Blank gives 0.
std::expected<int64_t, std::string> nanoCpusFrom(std::string_view raw) {
  std::string t = trim(raw);
  if (t.empty()) return 0;
  bool ok = false;
  // The C locale's reading: "1.5", never "1,5".
  const double cores = QString::fromStdString(t).toDouble(&ok);
  if (!ok || !std::isfinite(cores)) return std::unexpected("Not a number");
  if (cores < 0) return std::unexpected("Must be 0 or more");
  const double nanos = cores * static_cast<double>(kNanosPerCore);
  // The bound lies just under the int64_t maximum of about 9.22e18, so llround cannot overflow.
  if (nanos >= 9.2e18) return std::unexpected("Too large");
  return static_cast<int64_t>(std::llround(nanos));
}

// Every failure, whether text, sign or size, gives the same range message. A lowest of 0 lets a
// host port be 0; container ports start at 1.
std::expected<int64_t, std::string> portFrom(std::string_view raw, int64_t lowest) {
  auto v = wholeNumber(trim(raw));
  if (!v || *v < lowest || *v > 65535)
    return std::unexpected(lowest == 0 ? "Must be 0\u201365535" : "Must be 1\u201365535");
  return *v;
}

std::string cpuInput(int64_t nanoCpus) {
  if (nanoCpus == 0) return "";
  return formatFixed(static_cast<double>(nanoCpus) / kNanosPerCore, 2);
}

// 536870912 bytes show as "512", and 1572864 bytes (1.5 MB) as "1".
std::string mbInput(int64_t bytes) {
  if (bytes == 0) return "";
  // Rounded down: a limit below 1 MB shows as 0.
  return std::to_string(bytes / kBytesPerMB);
}

std::string countInput(int64_t n) {
  return n == 0 ? "" : std::to_string(n);
}

}  // namespace

// ---- Overview

std::string containerUptime(std::optional<Instant> created, Instant now) {
  if (!created) return kDash;
  // A creation time ahead of this clock (skew) reads as just created.
  const int64_t minutes = std::max<int64_t>(0, (now - *created).count() / 60'000'000);
  // Hours and days are totals here; the remainders are taken when formatting. 1500 minutes are 25
  // hours and read "1d 1h"; the minutes are dropped once a full day has passed.
  const int64_t hours = minutes / 60, days = hours / 24;
  if (days >= 1) return fmt::format("{}d {}h", days, hours % 24);
  if (hours >= 1) return fmt::format("{}h {}m", hours, minutes % 60);
  return fmt::format("{}m", minutes);
}

std::string containerDateTime(Instant t) {
  CivilTime c = t.toLocal().civil();
  std::string s = fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", c.year, c.month, c.day,
                              c.hour, c.minute, c.second, c.microsecond / 1000);
  // Digits beyond the milliseconds appear only when they are not zero: 123456 microseconds end in
  // ".123456", 123000 in ".123".
  if (c.microsecond % 1000 != 0) s += fmt::format("{:03}", c.microsecond % 1000);
  return s;
}

// Splits at the first '=' only, so "A=b=c" gives "A" and "b=c". An entry without '=' is all name,
// with an empty value.
std::pair<std::string, std::string> containerEnvSplit(std::string_view entry) {
  const size_t eq = entry.find('=');
  if (eq == std::string_view::npos) return {std::string(entry), ""};
  return {std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1))};
}

ContainerDetailRow containerPortRow(const ContainerPort& p) {
  const std::string label = std::to_string(p.privatePort) + "/" + p.type;
  // A public port of 0 means the port is not published on the host.
  if (p.publicPort == 0) return {label, "not published"};
  std::string all;
  for (const std::string& ip : p.hostIps)
    all += (all.empty() ? "" : "\n") + portAddress(ip, p.publicPort);
  // The third field lists all host addresses, one per line, and stays empty unless there is more
  // than one.
  return {label, portAddress(p.ip, p.publicPort), p.hostIps.size() > 1 ? all : std::string()};
}

ContainerDetailRow containerNetworkRow(const ContainerNetworkInfo& n) {
  return {n.name, n.ipAddress.empty() ? kDash : n.ipAddress};
}

ContainerDetailRow containerMountRow(const ContainerMountInfo& m) {
  return {m.name.empty() ? m.source : m.name, m.destination + (m.readWrite ? " (rw)" : " (ro)")};
}

std::string containerCpuLimitText(int64_t nanoCpus) {
  if (nanoCpus == 0) return "unlimited";
  return formatFixed(static_cast<double>(nanoCpus) / kNanosPerCore, 2) + " cores";
}

// The caller supplies the word for zero because its meaning differs: no limit for the memory
// limit, no reservation for the reservation.
std::string containerMemoryText(int64_t bytes, const char* whenZero) {
  return bytes == 0 ? whenZero : formatBytes(bytes);
}

std::vector<ContainerDetailRow> containerRestartRows(const ContainerDetail& d) {
  std::vector<ContainerDetailRow> rows{
      {"Policy", d.restartPolicyName.empty() ? kDash : d.restartPolicyName}};
  // The retry row is left out at 0, while the restart count is shown even then.
  if (d.restartPolicyMaxRetryCount > 0)
    rows.push_back({"Max retries", std::to_string(d.restartPolicyMaxRetryCount)});
  rows.push_back({"Restart count", std::to_string(d.restartCount)});
  return rows;
}

std::vector<ContainerDetailRow> containerLimitRows(const ContainerDetail& d) {
  return {{"CPU", containerCpuLimitText(d.nanoCpus)},
          {"Memory limit", containerMemoryText(d.memoryLimitBytes, "unlimited")},
          {"Memory reservation", containerMemoryText(d.memoryReservationBytes, "none")},
          {"Process limit", d.pidsLimit == 0 ? "unlimited" : std::to_string(d.pidsLimit)}};
}

std::vector<ContainerDetailRow> containerHealthRows(const ContainerDetail& d) {
  std::vector<ContainerDetailRow> rows{
      {"Status", d.healthStatus.empty() ? "no healthcheck configured" : d.healthStatus}};
  if (d.healthFailingStreak > 0)
    rows.push_back({"Failing streak", std::to_string(d.healthFailingStreak)});
  return rows;
}

std::vector<ContainerDetailRow> containerHealthLogRows(const ContainerDetail& d) {
  std::vector<ContainerDetailRow> rows;
  // Walks the log backwards, so the last stored entry becomes the first row.
  for (auto it = d.healthLog.rbegin(); it != d.healthLog.rend(); ++it) {
    std::string value = "exit " + std::to_string(it->exitCode);
    // Trimmed before the test, so output of only whitespace adds neither text nor a dangling dash.
    if (std::string out = trim(it->output); !out.empty()) value += " \u2014 " + out;
    rows.push_back({it->startedAt ? containerDateTime(*it->startedAt) : kDash, value});
  }
  return rows;
}

std::vector<ContainerDetailRow> containerConfigurationRows(const ContainerDetail& d) {
  auto orDash = [](std::string s) { return s.empty() ? std::string(kDash) : s; };
  std::vector<ContainerDetailRow> rows{{"Image", orDash(d.image)},
                                       {"Command", orDash(joined(d.command))},
                                       {"Entrypoint", orDash(joined(d.entrypoint))},
                                       {"Working dir", orDash(d.workingDir)}};
  // A container without labels still gets one row, so the table says so explicitly.
  if (d.labels.empty()) rows.push_back({"Labels", "none"});
  for (const auto& [k, v] : d.labels) rows.push_back({"Label: " + k, v});
  return rows;
}

// ---- Recreate

ContainerConfig containerRecreatePrefill(const ContainerInfo& c, const ContainerDetail& d,
                                         const std::string& name) {
  // Image, ports and mounts come from the list record, environment, restart policy and limits from
  // the detail. The command is deliberately not filled in; containerRecreateLeftOut tells the user
  // about it.
  ContainerConfig cfg;
  cfg.image = c.image.value_or("");
  cfg.name = name;
  cfg.env = d.env;
  std::set<std::string> seen;
  for (const auto& p : c.ports) {
    if (p.privatePort == 0) continue;
    const std::string protocol = p.type.empty() ? "tcp" : p.type;
    // One entry per host address is one port of the container.
    if (!seen.insert(fmt::format("{}:{}/{}", p.privatePort, p.publicPort, protocol)).second)
      continue;
    cfg.ports.push_back({p.privatePort, p.publicPort, protocol});
  }
  // Only named mounts become volumes. Note the flip from readWrite to readOnly.
  for (const auto& m : c.mounts)
    if (!m.name.empty() && !m.destination.empty())
      cfg.volumes.push_back({m.name, m.destination, !m.readWrite});
  cfg.restartPolicyName = d.restartPolicyName.empty() ? "no" : d.restartPolicyName;
  cfg.restartPolicyMaxRetryCount = d.restartPolicyMaxRetryCount;
  cfg.nanoCpus = d.nanoCpus;
  cfg.memoryLimitBytes = d.memoryLimitBytes;
  cfg.memoryReservationBytes = d.memoryReservationBytes;
  cfg.pidsLimit = d.pidsLimit;
  return cfg;
}

// Companion of containerRecreatePrefill: names what that function drops, so a change to what it
// copies needs a matching change here.
std::vector<std::string> containerRecreateLeftOut(const ContainerInfo& c,
                                                  const ContainerDetail& d) {
  std::vector<std::string> out;
  for (const auto& m : c.mounts)
    if (m.name.empty())
      out.push_back("Bind mount " + m.source + " \u2192 " + m.destination + " is not kept.");
  if (!d.command.empty())
    out.push_back("The command (" + joined(d.command) +
                  ") is not carried over; enter it again to keep it.");
  return out;
}

// ---- Configuration form

ContainerFormTexts containerFormTexts(const ContainerConfig& c) {
  // The reverse of containerConfigFrom. Zero limits, retries and host ports become blank fields,
  // which that function reads back as 0.
  ContainerFormTexts t;
  t.image = c.image;
  t.name = c.name;
  t.command = joined(c.command);
  for (const auto& e : c.env) t.env.push_back(containerEnvSplit(e));
  for (const auto& p : c.ports)
    t.ports.push_back({std::to_string(p.containerPort),
                       p.hostPort == 0 ? "" : std::to_string(p.hostPort),
                       p.protocol.empty() ? "tcp" : p.protocol});
  for (const auto& v : c.volumes) t.volumes.push_back({v.volumeName, v.target, v.readOnly});
  t.restartPolicy = c.restartPolicyName.empty() ? "no" : c.restartPolicyName;
  t.maxRetry = countInput(c.restartPolicyMaxRetryCount);
  t.cpu = cpuInput(c.nanoCpus);
  t.memoryLimit = mbInput(c.memoryLimitBytes);
  t.memoryReservation = mbInput(c.memoryReservationBytes);
  t.pids = countInput(c.pidsLimit);
  return t;
}

// Checks the whole form before failing, so the user sees every problem at once rather than one per
// attempt.
std::expected<ContainerConfig, std::vector<ConfigFieldError>> containerConfigFrom(
    const ContainerFormTexts& t) {
  std::vector<ConfigFieldError> errors;
  // On an error the 0 returned is only a filler: c is discarded when errors is not empty. Row -1
  // marks a field that is not part of a table.
  auto take = [&](std::expected<int64_t, std::string> v, ConfigField f, int row = -1) -> int64_t {
    if (v) return *v;
    errors.push_back({f, row, v.error()});
    return 0;
  };
  ContainerConfig c;
  c.image = trim(t.image);
  c.name = trim(t.name);
  if (c.image.empty()) errors.push_back({ConfigField::image, -1, "Required"});
  if (c.name.empty()) errors.push_back({ConfigField::name, -1, "Required"});
  {
    const std::string cmd = trim(t.command);
    size_t i = 0;
    while (i < cmd.size()) {
      while (i < cmd.size() && std::isspace(static_cast<unsigned char>(cmd[i]))) ++i;
      size_t j = i;
      while (j < cmd.size() && !std::isspace(static_cast<unsigned char>(cmd[j]))) ++j;
      // Words are cut at runs of whitespace, so several spaces between two words yield no empty
      // word.
      if (j > i) c.command.push_back(cmd.substr(i, j - i));
      i = j;
    }
  }
  // The name is trimmed but the value is kept exactly, since its spaces may matter. A row with a
  // blank name is dropped without an error.
  for (const auto& [k, v] : t.env)
    if (std::string key = trim(k); !key.empty()) c.env.push_back(key + "=" + v);
  // Errors carry the index of the form row, not of c.ports; the two differ once a blank row has
  // been skipped.
  for (size_t i = 0; i < t.ports.size(); ++i) {
    const auto& p = t.ports[i];
    // A blank container port skips the whole row, whatever its host port says.
    if (trim(p.containerPort).empty()) continue;
    const int row = static_cast<int>(i);
    ContainerPortSpec spec;
    spec.containerPort = take(portFrom(p.containerPort, 1), ConfigField::containerPort, row);
    // Blank is tested first because portFrom would reject it; here it means 0, the same as an
    // entered 0.
    spec.hostPort =
        trim(p.hostPort).empty() ? 0 : take(portFrom(p.hostPort, 0), ConfigField::hostPort, row);
    spec.protocol = p.protocol.empty() ? "tcp" : p.protocol;
    c.ports.push_back(spec);
  }
  for (const auto& v : t.volumes) {
    // A volume needs both name and target; a half-filled row is skipped without an error.
    std::string name = trim(v.name), target = trim(v.target);
    if (!name.empty() && !target.empty()) c.volumes.push_back({name, target, v.readOnly});
  }
  c.restartPolicyName = t.restartPolicy.empty() ? "no" : t.restartPolicy;
  // Needs the policy settled above, since the retry text counts only for one policy.
  if (auto r = containerRetryFrom(c.restartPolicyName, t.maxRetry))
    c.restartPolicyMaxRetryCount = *r;
  else
    errors.push_back({ConfigField::maxRetry, -1, r.error()});
  c.nanoCpus = take(nanoCpusFrom(t.cpu), ConfigField::cpu);
  c.memoryLimitBytes = take(scaled(t.memoryLimit, kBytesPerMB), ConfigField::memoryLimit);
  c.memoryReservationBytes =
      take(scaled(t.memoryReservation, kBytesPerMB), ConfigField::memoryReservation);
  // A scale of 1 makes this a plain count, with blank still read as 0.
  c.pidsLimit = take(scaled(t.pids, 1), ConfigField::pids);
  if (!errors.empty()) return std::unexpected(std::move(errors));
  return c;
}

// Pairs of stored value and shown label. The list is built on first use and lives until the
// program ends, so callers may keep the reference.
const std::vector<std::pair<std::string, std::string>>& containerRestartPolicies() {
  static const std::vector<std::pair<std::string, std::string>> policies{
      {"no", "No"},
      {"on-failure", "On failure"},
      {"always", "Always"},
      {"unless-stopped", "Unless stopped"}};
  return policies;
}

// Compares with the stored values, not the labels. An empty or unlisted name becomes "no", so the
// result is always one of the listed choices.
std::string containerKnownPolicy(std::string_view name) {
  for (const auto& [value, label] : containerRestartPolicies())
    if (value == name) return value;
  return "no";
}

// ---- Dialogs

LimitTexts containerLimitTexts(const ResourceLimits& l) {
  // Same text rules as the full form, so containerLimitsFrom can read these fields back.
  return {cpuInput(l.nanoCpus), mbInput(l.memoryLimitBytes), mbInput(l.memoryReservationBytes),
          countInput(l.pidsLimit)};
}

std::expected<ResourceLimits, std::vector<ConfigFieldError>> containerLimitsFrom(
    const LimitTexts& t) {
  std::vector<ConfigFieldError> errors;
  // Works like the helper in containerConfigFrom, but the row is always -1 because this dialog has
  // no tables.
  auto take = [&](std::expected<int64_t, std::string> v, ConfigField f) -> int64_t {
    if (v) return *v;
    errors.push_back({f, -1, v.error()});
    return 0;
  };
  ResourceLimits l;
  l.nanoCpus = take(nanoCpusFrom(t.cpu), ConfigField::cpu);
  l.memoryLimitBytes = take(scaled(t.memoryLimit, kBytesPerMB), ConfigField::memoryLimit);
  l.memoryReservationBytes =
      take(scaled(t.memoryReservation, kBytesPerMB), ConfigField::memoryReservation);
  l.pidsLimit = take(scaled(t.pids, 1), ConfigField::pids);
  if (!errors.empty()) return std::unexpected(std::move(errors));
  return l;
}

std::expected<int64_t, std::string> containerRetryFrom(std::string_view policy,
                                                       std::string_view text) {
  // Under another policy the text is not parsed at all, so a leftover invalid entry raises no
  // error and the count is 0.
  if (policy != "on-failure") return 0;
  return scaled(text, 1);
}

// ---- Schedules

std::string scheduleCronAtOffset(const std::set<int>& days, int hour, int minute,
                                 int offsetSeconds) {
  const int local = hour * 60 + minute;
  // The offset is seconds ahead of UTC, so it is subtracted. 01:30 at +7200 gives 90 - 120 = -30
  // minutes; the loop turns that into 1410 (23:30) with a shift of -1 day.
  int utc = local - offsetSeconds / 60;
  int shift = 0;
  while (utc < 0) {
    utc += 1440;
    --shift;
  }
  while (utc >= 1440) {
    utc -= 1440;
    ++shift;
  }
  std::set<int> cronDays;
  // Day 0 of the input is Monday, while cron counts from Sunday as 0, hence the + 1. The final + 7
  // keeps a negative shift from giving a negative day. In the example above, Monday becomes 1 - 1
  // = 0, so the result is "30 23 * * 0".
  for (int i : days) cronDays.insert((((i + 1) % 7 + shift) % 7 + 7) % 7);
  std::string list;
  // The set has sorted the days, so the list is ascending whatever the shift did to their order.
  for (int d : cronDays) list += (list.empty() ? "" : ",") + std::to_string(d);
  return fmt::format("{} {} * * {}", utc % 60, utc / 60, list);
}

std::string scheduleCron(const std::set<int>& days, QTime time, QDate today) {
  // The offset is the one in force on this date at this time, so daylight saving is counted as it
  // applies then.
  const QDateTime local(today, time, Qt::LocalTime);
  return scheduleCronAtOffset(days, time.hour(), time.minute(), local.offsetFromUtc());
}

std::string scheduleTimeText(Instant t) {
  // Shown in local time and cut to milliseconds; finer digits are dropped, unlike in
  // containerDateTime.
  CivilTime c = t.toLocal().civil();
  return fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, c.microsecond / 1000);
}

std::string scheduleDescription(const Schedule& s) {
  if (s.scheduleType == "once")
    return "Once at " + (s.runOnceAt ? scheduleTimeText(*s.runOnceAt) : std::string(kDash));
  // The expression is shown as stored, so the text names UTC; the one-time case above is shown in
  // local time.
  return "Recurring (" + s.cronExpr.value_or("") + ", UTC)";
}

std::string scheduleRunLine(const Schedule& s) {
  const std::string next = scheduleTimeText(s.nextRunAt);
  if (!s.lastRunAt) return "Never run \u2022 next: " + next;
  // A missing status and an empty one both show as a dash.
  const std::string status =
      s.lastRunStatus && !s.lastRunStatus->empty() ? *s.lastRunStatus : std::string(kDash);
  return "Last run: " + scheduleTimeText(*s.lastRunAt) + " (" + status + ") \u2022 next: " + next;
}

}  // namespace vl::app
