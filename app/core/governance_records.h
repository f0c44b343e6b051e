#pragma once
// Governance records: deployment requests, environment policies with their
// maintenance windows, audit entries, and the deployment detail view.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/deployment_records.h"
#include "app/core/record_types.h"

namespace vl::app {

struct DeploymentRequest {
  std::string id;
  std::string deploymentId;
  std::string action;            // deploy, redeploy, rollback, scale, redeploy_service, ...
  // As the server stored them, none when it sent none. Behind a pointer, so
  // that this header (and every screen that includes the API client) needs
  // no more of the JSON library than its declarations.
  std::shared_ptr<const Json> params;
  std::string status;  // pending_approval, scheduled, executed, failed, rejected, cancelled
  std::string reason;
  std::optional<std::string> requestedByEmail;
  Instant requestedAt;
  std::optional<std::string> decidedByEmail;
  std::string decisionComment;
  std::optional<Instant> scheduledFor;
  std::string resultMessage;
  std::string sourceName;
  std::string serverName;
  std::optional<std::string> environment;
  std::string changeRequest;
  // One line naming the requested change.
  std::string summary() const;
  bool isOpen() const { return status == "pending_approval" || status == "scheduled"; }
  static Result<DeploymentRequest> fromJson(const Json& j);
};

// One weekly window, in UTC.
struct MaintenanceWindow {
  std::vector<int64_t> days;  // 0 = Sunday .. 6 = Saturday
  std::string start = "00:00";
  std::string end = "00:00";
  // "Mon, Fri 22:00–23:30 UTC".
  std::string describe() const;
  Json toJson() const;
  static Result<MaintenanceWindow> fromJson(const Json& j);
};

struct EnvironmentPolicy {
  std::string environment;
  bool requireApproval = false;
  bool allowSelfApproval = true;
  bool requireChangeRequest = false;
  bool requireRollbackPlan = false;
  bool enforceMaintenanceWindow = false;
  std::vector<MaintenanceWindow> maintenanceWindows;
  bool inMaintenanceWindow = false;   // only in the policy list
  std::optional<Instant> nextWindow;  // only in the policy list
  std::vector<std::string> ruleLabels() const;
  // The update body; the environment names the policy in the path.
  Json toJson() const;
  static Result<EnvironmentPolicy> fromJson(const Json& j);
};

struct AuditEvent {
  int64_t id = 0;
  std::optional<std::string> actorEmail;
  bool localSession = false;
  std::string action;
  std::string entityType;
  std::string summary;
  Instant createdAt;
  // "system", or the e-mail with " (local session)" when it was one.
  std::string actor() const;
  static Result<AuditEvent> fromJson(const Json& j);
};

struct DeploymentDetail {
  Deployment deployment;
  std::vector<DeploymentRequest> openRequests;
  std::optional<EnvironmentPolicy> policy;
  std::optional<DeploymentRevision> rollbackTarget;
  std::optional<DeploymentRevision> currentRevisionDetail;
  std::string sourceName;
  std::vector<std::string> serviceNames;
  static Result<DeploymentDetail> fromJson(const Json& j);
};

}  // namespace vl::app
