/*
 * Converts between stored alert rules and the text of the rule dialog, and words the alert cards.
 * A rule opens through initialRuleForm, and buildRule checks the typed fields and returns either a
 * rule or one message. buildRule reopens the original through the same function, so an untouched
 * field is recognised by its text and keeps its stored value. CPU thresholds are stored at 100
 * times the displayed figure, and that factor is applied by moving the decimal point in the text.
 * The functions hold no state and take the server names or current time from the caller.
 */
#include "app/core/alert_view_logic.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "app/core/text_format.h"

namespace vl::app {

namespace {

std::string trimmed(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The shortest fixed-point text that reads back to `v` ("90", "99.9").
std::string shortestFixed(double v) {
  // Fixed notation writes every zero out, so a double near either end of its range needs over 300
  // characters.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : formatFixed(v, 2);
}

// Moves the point of a plain decimal text `places` digits (negative: left).
std::string shiftPoint(std::string digits, int places) {
  std::string sign;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    if (digits[0] == '-') sign = "-";
    digits.erase(0, 1);
  }
  auto dot = digits.find('.');
  std::string whole = dot == std::string::npos ? digits : digits.substr(0, dot);
  std::string frac = dot == std::string::npos ? "" : digits.substr(dot + 1);
  std::string all = whole + frac;
  // Signed, because a left shift can pass the first digit: "5" by -2 gives -1, so one zero goes in
  // front and the result is "0.05".
  long point = static_cast<long>(whole.size()) + places;
  if (point < 0) {
    all.insert(0, static_cast<size_t>(-point), '0');
    point = 0;
  }
  if (point > static_cast<long>(all.size()))
    all.append(static_cast<size_t>(point) - all.size(), '0');
  std::string w = all.substr(0, static_cast<size_t>(point)),
              f = all.substr(static_cast<size_t>(point));
  while (!f.empty() && f.back() == '0') f.pop_back();
  // Leading zeros go, but an empty or all-zero whole part still shows one "0".
  size_t nz = w.find_first_not_of('0');
  w = nz == std::string::npos ? "0" : w.substr(nz);
  return sign + w + (f.empty() ? "" : "." + f);
}

// Guards shiftPoint: exponents and hex, which strtod accepts, are refused here, and so is a lone
// sign or point.
bool plainDecimal(std::string_view s) {
  size_t i = 0, digits = 0;
  bool dot = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  for (; i < s.size(); ++i) {
    if (s[i] >= '0' && s[i] <= '9')
      ++digits;
    else if (s[i] == '.' && !dot)
      dot = true;
    else
      return false;
  }
  return digits > 0;
}

// The whole text as a finite number, or none.
std::optional<double> number(const std::string& s) {
  if (s.empty() || s.size() > 64) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // strtod stops at the first character it can't use, so trailing text such as "5x" fails the end
  // check; "inf" and "nan" fail the finite check.
  if (end != s.c_str() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<int64_t> wholeNumber(const std::string& s) {
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow sets ec, and "5.5" leaves r.ptr at the point, so both give none.
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string defaultThresholdText(std::string_view metric) {
  if (metric == "memory") return "90";
  if (metric == "pids") return "500";
  return "0.9";
}

std::string thresholdText(std::string_view metric, double stored) {
  std::string text = shortestFixed(stored);
  return metric == "cpu" ? shiftPoint(text, -2) : text;
}

std::optional<double> parseThreshold(std::string_view metric, std::string_view text) {
  std::string t = trimmed(text);
  auto v = number(t);
  if (!v) return std::nullopt;
  if (metric != "cpu") return v;
  // Multiplying would round: 0.29 * 100 gives 28.999999999999996, while moving the point gives
  // "29".
  if (plainDecimal(t)) return number(shiftPoint(t, 2));
  // Forms with an exponent, such as "9e-1", have no simple point to move.
  return *v * 100;
}

std::string thresholdAfterMetricChange(std::string_view text, std::string_view fromMetric,
                                       std::string_view toMetric) {
  // Compared as text: "0.9" turns into "90" when CPU changes to memory, but "0.90" counts as typed
  // and stays.
  if (trimmed(text) == defaultThresholdText(fromMetric)) return defaultThresholdText(toMetric);
  return std::string(text);
}

AlertRuleForm initialRuleForm(const std::optional<ContainerAlertRule>& rule,
                              const ServerNames& serverNames) {
  AlertRuleForm f;
  if (!rule) return f;
  f.name = rule->name;
  f.metric = rule->metric;
  f.threshold = thresholdText(rule->metric, rule->threshold);
  // Whole minutes only: 90 seconds opens as "1", which is why buildRule compares texts before
  // converting back.
  f.duration = std::to_string(rule->durationSeconds / 60);
  if (rule->serverId && serverNameOf(serverNames, *rule->serverId)) f.serverId = rule->serverId;
  f.containerName = rule->containerName.value_or("");
  f.severity = rule->severity;
  return f;
}

std::variant<ContainerAlertRule, std::string> buildRule(
    const AlertRuleForm& form, const std::optional<ContainerAlertRule>& original,
    const ServerNames& serverNames) {
  std::optional<AlertRuleForm> opened;
  if (original) opened = initialRuleForm(original, serverNames);
  std::string name = trimmed(form.name);
  std::string thresholdTyped = trimmed(form.threshold), durationTyped = trimmed(form.duration);
  std::optional<double> threshold = parseThreshold(form.metric, thresholdTyped);
  std::optional<int64_t> minutes = wholeNumber(durationTyped);
  if (name.empty()) return std::string("Give the rule a name.");
  if (!threshold || *threshold < 0) return std::string("Threshold must be a non-negative number.");
  // The stored value when the field and metric are as the dialog opened them.
  bool thresholdKept =
      opened && form.metric == original->metric && thresholdTyped == trimmed(opened->threshold);
  // The metric has to match too, since "0.9" stands for 90 under CPU but 0.9 under another metric.
  double stored = thresholdKept ? original->threshold : *threshold;
  if (form.metric == "memory" && stored > 100)
    return std::string("Memory is a percentage of the limit (0–100).");
  // Checked even when the duration is unchanged; the limit also keeps the conversion to seconds
  // small.
  if (!minutes || *minutes < 0 || *minutes > 180)
    return std::string("Duration must be 0–180 minutes.");
  bool durationKept = opened && durationTyped == trimmed(opened->duration);
  ContainerAlertRule r;
  r.id = original ? original->id : "";
  r.name = name;
  r.serverId = form.serverId;
  std::string container = trimmed(form.containerName);
  // Left unset when blank, which ruleScopeText words as "all containers".
  if (!container.empty()) r.containerName = container;
  r.metric = form.metric;
  r.threshold = stored;
  r.durationSeconds = durationKept ? original->durationSeconds : *minutes * 60;
  r.severity = form.severity;
  // The form has no such field, so an edit carries the original's state over and a new rule starts
  // enabled.
  r.enabled = original ? original->enabled : true;
  return r;
}

std::string alertTitle(const ContainerAlert& alert) {
  if (alert.kind == "anomaly") {
    if (alert.anomalyKind == "leak") return "Possible memory leak";
    return "Abnormal " + toLowerText(metricLabel(alert.metric)) + " usage";
  }
  return alert.ruleName.value_or("Deleted rule");
}

std::string alertServerLabel(const ContainerAlert& alert, const ServerNames& names) {
  if (!alert.serverName.empty()) return alert.serverName;
  if (auto* n = serverNameOf(names, alert.serverId)) return *n;
  return alert.serverId;
}

std::string alertDurationText(std::chrono::microseconds span) {
  int64_t s = span.count() / 1'000'000;
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + " min";
  // Hours are the largest unit: 3720 seconds gives "1h 2m", and 90000 gives "25h 0m".
  return std::to_string(s / 3600) + "h " + std::to_string((s % 3600) / 60) + "m";
}

std::string ruleScopeText(const ContainerAlertRule& rule, const ServerNames& names) {
  std::string server = "All servers";
  // No id means the rule covers every server; an id absent from the names is a different case and
  // reads "Removed server".
  if (rule.serverId) {
    auto* n = serverNameOf(names, *rule.serverId);
    server = n ? *n : "Removed server";
  }
  return server + " · " + rule.containerName.value_or("all containers");
}

std::string alertTimeLine(const ContainerAlert& alert, Instant now) {
  if (!alert.resolvedAt) return "Firing since " + formatAgo(alert.startedAt, now);
  return "Resolved " + formatAgo(*alert.resolvedAt, now) + " · lasted " +
         alertDurationText(*alert.resolvedAt - alert.startedAt);
}

}  // namespace vl::app
