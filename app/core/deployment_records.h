#pragma once
// Deployment records: the deployment, its list row, revisions, timeline
// events, action outcomes and the governance metadata the app sends; with the
// small display functions the deployment screens share.

#include <optional>
#include <string>
#include <vector>

#include "app/core/record_types.h"

namespace vl::app {

// Governance metadata the app writes; never read from JSON.
struct DeploymentMetadata {
  std::optional<std::string> environment;
  std::vector<std::string> tags;
  std::string changeRequest;
  std::string notes;
  std::string rollbackPlan;
  bool autoRollback = false;
  std::string updateStrategy;
  std::string gitRef;
  bool autoDeploy = false;
  Json toJson() const;
};

struct Deployment {
  std::string id;
  std::optional<std::string> stackId;
  std::optional<std::string> composeFileId;
  std::string serverId;
  std::string phase = "pending";
  std::optional<std::string> deployEnvironment;
  std::vector<std::string> tags;
  std::string changeRequest;
  std::string notes;
  std::string rollbackPlan;
  bool autoRollback = false;
  IntegerMap scales;  // replicas per service
  std::string updateStrategy = "recreate";
  std::string gitRef;
  bool autoDeploy = false;
  std::string healthStatus = "unknown";
  std::string healthMessage;
  std::optional<Instant> healthCheckedAt;
  int64_t currentRevision = 0;
  std::optional<std::string> promotedFrom;
  Instant createdAt;
  static Result<Deployment> fromJson(const Json& j);
  // This deployment with the metadata's governance fields.
  Deployment copyWithMetadata(const DeploymentMetadata& metadata) const;
};

struct DeploymentSummary {
  Deployment deployment;
  std::string serverName;
  std::string sourceName;
  std::optional<std::string> createdByEmail;
  int64_t pendingRequests = 0;
  std::string latestGitCommit;
  static Result<DeploymentSummary> fromJson(const Json& j);
};

struct DeploymentRevision {
  int64_t revision = 0;
  std::string action;
  std::string composeContent;
  std::optional<int64_t> composeVersion;
  std::string gitRef;
  std::string gitCommit;
  std::string strategy = "recreate";
  std::string status;
  std::string statusMessage;
  std::optional<std::string> createdByEmail;
  Instant createdAt;
  // Revisions the rollback picker offers.
  bool isRollbackCandidate() const;
  static Result<DeploymentRevision> fromJson(const Json& j);
};

struct DeploymentEvent {
  int64_t id = 0;
  std::string phase;
  std::string message;
  std::optional<std::string> triggeredByEmail;
  std::string service;  // empty for the whole stack
  Instant createdAt;
  bool isInProgress() const;
  static Result<DeploymentEvent> fromJson(const Json& j);
};

struct ServiceProgress {
  std::string service;
  std::string phase;
  std::string message;
};

struct DeploymentActionOutcome {
  std::string deploymentId;
  std::string status;  // pending_approval, scheduled, completed, dispatched
  std::optional<Instant> scheduledFor;
  int64_t revision = 0;
  std::string message;
  std::optional<bool> success;
  std::string error;
  bool isQueued() const { return status == "pending_approval" || status == "scheduled"; }
  // What a screen shows after the action.
  std::string describe() const;
  static Result<DeploymentActionOutcome> fromJson(const Json& j);
};

// "2026-03-05 09:07" in the computer's local time zone.
std::string formatTimestamp(Instant t);
// The first 7 characters of a commit hash.
std::string shortCommit(std::string_view commit);
// Per service, the latest progress of the latest rollout (events oldest first).
std::vector<ServiceProgress> latestServiceProgress(const std::vector<DeploymentEvent>& events);

}  // namespace vl::app
