#pragma once
// What the alerts screens show and save, without widgets: the rule form's
// texts and the rule it saves (fields left as they opened keep the stored
// values), and an alert card's title, server label and durations.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/core/container_usage_view.h"  // metricLabel
#include "app/core/image_view_logic.h"
#include "app/core/insight_records.h"

namespace vl::app {

// The threshold field's text when a metric is first chosen.
std::string defaultThresholdText(std::string_view metric);
// A stored threshold as the field shows it: CPU in cores. The shortest decimal
// that reads back to exactly the stored value (99.9 → "0.999", 200 → "2").
std::string thresholdText(std::string_view metric, double stored);
// The stored value of a typed threshold (CPU ×100, shifting the decimal
// point so "0.9" stores 90 exactly); none when it is not a number.
std::optional<double> parseThreshold(std::string_view metric, std::string_view text);
// The threshold text after the metric changes: a default follows the metric.
std::string thresholdAfterMetricChange(std::string_view text, std::string_view fromMetric,
                                       std::string_view toMetric);

// The dialog's fields as typed.
struct AlertRuleForm {
  std::string name;
  std::string metric = "cpu";
  std::string threshold = "0.9";
  std::string duration = "5";
  std::optional<std::string> serverId;
  std::string containerName;
  std::string severity = "warning";
};
// The fields a rule opens with (`serverNames` decides whether its server is offered).
AlertRuleForm initialRuleForm(const std::optional<ContainerAlertRule>& rule,
                              const ServerNames& serverNames);
// The rule to save, or the message of the first failing check. A threshold or
// duration text equal to what the dialog opened with (same metric) saves the
// stored value.
std::variant<ContainerAlertRule, std::string> buildRule(
    const AlertRuleForm& form, const std::optional<ContainerAlertRule>& original,
    const ServerNames& serverNames);

// The card's title: anomalies by kind, threshold alerts by their rule.
std::string alertTitle(const ContainerAlert& alert);
// The alert's serverName, the list's name for its server, or its id.
std::string alertServerLabel(const ContainerAlert& alert, const ServerNames& names);
// "45s", "10 min", "1h 2m" (whole units, truncated).
std::string alertDurationText(std::chrono::microseconds span);
// "All servers" / the name / "Removed server", " · ", the container or "all containers".
std::string ruleScopeText(const ContainerAlertRule& rule, const ServerNames& names);
// "Firing since 5 min ago" or "Resolved 2 h ago · lasted 1h 2m".
std::string alertTimeLine(const ContainerAlert& alert, Instant now);

}  // namespace vl::app
