#pragma once
// Container resource insights, alert rules and alerts, and the metric
// formatters their screens share.

#include <optional>
#include <string>
#include <vector>

#include "app/core/record_types.h"

namespace vl::app {

struct UsageStats {
  int64_t sampleCount = 0;
  Instant from;
  static Result<UsageStats> fromJson(const Json& j);
};

struct ResourceLimits {
  int64_t nanoCpus = 0;
  int64_t memoryLimitBytes = 0;
  int64_t memoryReservationBytes = 0;
  int64_t pidsLimit = 0;
  static Result<ResourceLimits> fromJson(const Json& j);
};

struct ResourceRecommendation {
  std::string resource;
  std::string severity;
  int64_t current = 0;
  int64_t suggested = 0;
  std::string message;
  static Result<ResourceRecommendation> fromJson(const Json& j);
};

struct ResourceAnomaly {
  std::string metric;
  std::string kind;
  std::string severity;
  std::string message;
  static Result<ResourceAnomaly> fromJson(const Json& j);
};

struct ContainerAlert {
  std::string id;
  std::string kind;
  std::optional<std::string> ruleName;
  std::optional<std::string> anomalyKind;
  std::string serverId;
  std::string serverName;
  std::string containerName;
  std::string metric;
  std::string severity;
  std::string message;
  Instant startedAt;
  std::optional<Instant> resolvedAt;
  std::optional<Instant> acknowledgedAt;
  static Result<ContainerAlert> fromJson(const Json& j);
};

struct ContainerInsights {
  std::optional<UsageStats> stats;
  std::vector<ResourceAnomaly> anomalies;
  std::vector<ResourceRecommendation> recommendations;
  ResourceLimits suggestedLimits;
  std::vector<ContainerAlert> openAlerts;
  static Result<ContainerInsights> fromJson(const Json& j);
};

struct ContainerAlertRule {
  std::string id;
  std::string name;
  std::optional<std::string> serverId;
  std::optional<std::string> containerName;
  std::string metric;  // cpu, memory or pids
  double threshold = 0;
  int64_t durationSeconds = 0;
  std::string severity;
  bool enabled = true;
  static Result<ContainerAlertRule> fromJson(const Json& j);
  // The create and update body (the id goes in the update's path).
  Json toJson() const;
  ContainerAlertRule copyWith(bool enabled) const;
  // "Memory > 80.0% for 5 min".
  std::string conditionLabel() const;
};

// Percent of one processor as cores: 150 gives "1.50 cores".
std::string formatCores(double value);
// pids as a whole number, cpu as cores, anything else as a percentage.
std::string formatMetricValue(std::string_view metric, double value);

}  // namespace vl::app
