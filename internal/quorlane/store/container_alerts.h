#pragma once
// Threshold rules on container resource usage and the alerts that rules and
// the anomaly detection raise. Rules match containers by name, so a rule
// survives the container's recreation.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/quorlane/store/base.h"

namespace vl::store {

struct ContainerAlertRule {
  std::string ID;
  std::string Name;
  std::optional<std::string> ServerID;       // absent: every server
  std::optional<std::string> ContainerName;  // absent: every container
  std::string Metric;                        // "cpu", "memory", "pids"
  double Threshold = 0;
  int64_t DurationSeconds = 0;
  std::string Severity;  // "warning", "critical"
  bool Enabled = false;
  std::optional<std::string> CreatedBy;
  std::chrono::system_clock::time_point CreatedAt;

  // Exact, case-sensitive: "web" does not match "web-1".
  bool Matches(std::string_view server_id, std::string_view container_name) const;
};
void to_json(nlohmann::json& j, const ContainerAlertRule& r);

struct ContainerAlert {
  std::string ID;
  std::string Kind;  // "threshold", "anomaly"
  std::optional<std::string> RuleID;
  std::optional<std::string> RuleName;
  std::optional<std::string> AnomalyKind;  // "spike", "leak"
  std::string ServerID;
  std::string ServerName;
  std::string ContainerID;
  std::string ContainerName;
  std::string Metric;
  std::string Severity;
  std::optional<double> Threshold;
  double Value = 0;
  std::string Message;
  std::chrono::system_clock::time_point StartedAt;
  std::chrono::system_clock::time_point LastSeenAt;
  std::optional<std::chrono::system_clock::time_point> ResolvedAt;  // absent: open
  std::optional<std::chrono::system_clock::time_point> AcknowledgedAt;
  std::optional<std::string> AcknowledgedBy;

  // The condition's identity across evaluations (the container id is not part
  // of it): kind|rule|anomaly kind|metric|server|container name.
  std::string Key() const;
};
void to_json(nlohmann::json& j, const ContainerAlert& a);

struct ContainerAlertFilter {
  bool OpenOnly = false;
  std::string ServerID;     // empty: any
  std::string ContainerID;  // empty: any
  int64_t Limit = 0;        // 0 or less: no limit
  // The alerts of the servers whose ids lie in [FirstServerID, LastServerID]
  // (one slice of the alert evaluator's); empty: any.
  std::string FirstServerID, LastServerID;
};

class ContainerAlertQueries : protected virtual StoreBase {
 public:
  // Inserts name to creator of the record; its ID and CreatedAt are not used.
  Result<std::string> CreateContainerAlertRule(const Context& ctx, const ContainerAlertRule& r);
  Result<ContainerAlertRule> GetContainerAlertRule(const Context& ctx, std::string_view id);
  // Newest first.
  Result<std::vector<ContainerAlertRule>> ListContainerAlertRules(const Context& ctx,
                                                                  bool enabled_only);
  // Everything but the creator and the creation time; ErrNotFound for no row.
  Status UpdateContainerAlertRule(const Context& ctx, const ContainerAlertRule& r);
  // Resolves the rule's open alerts and deletes it, in one transaction;
  // ErrNotFound (and nothing changed) when there is no such rule.
  Status DeleteContainerAlertRule(const Context& ctx, std::string_view id);

  // A new open alert; id and times come from the database.
  Status OpenContainerAlert(const Context& ctx, const ContainerAlert& a);
  // Last seen now, with the given container, severity, value and message; an
  // unknown id changes nothing and is no error.
  Status RefreshContainerAlert(const Context& ctx, std::string_view id,
                               std::string_view container_id, std::string_view severity,
                               double value, std::string_view message);
  // Keeps the first resolution time; an unknown id is no error.
  Status ResolveContainerAlert(const Context& ctx, std::string_view id);
  // Compare-and-set: true for the one call that acknowledged it, false when it
  // already was (the first time and user stay); ErrNotFound for no alert.
  Result<bool> AcknowledgeContainerAlert(const Context& ctx, std::string_view id,
                                         std::string_view user_id);
  // Open alerts first, then newest start first.
  Result<std::vector<ContainerAlert>> ListContainerAlerts(const Context& ctx,
                                                          const ContainerAlertFilter& f);
  // Deletes alerts resolved before the cutoff; open alerts stay, however old.
  Status PruneResolvedContainerAlertsOlderThan(const Context& ctx,
                                               std::chrono::system_clock::time_point cutoff);
};

}  // namespace vl::store
