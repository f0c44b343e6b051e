#pragma once
// Deployments (a catalog stack or a stored Compose file on one server) and
// their append-only event log.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/quorlane/store/base.h"

namespace vl::store {

struct Deployment {
  std::string ID;
  std::optional<std::string> StackID;
  std::optional<std::string> ComposeFileID;
  std::string ServerID;
  std::map<std::string, std::string> Env;
  std::string Phase;
  std::optional<std::string> CreatedBy;
  std::optional<std::string> DeployEnvironment;
  std::vector<std::string> Tags;
  std::string ChangeRequest;
  std::string Notes;
  std::string RollbackPlan;
  bool AutoRollback = false;
  std::map<std::string, int64_t> Scales;  // never absent once read
  std::string UpdateStrategy;
  std::string GitRef;
  bool AutoDeploy = false;
  std::string HealthStatus;
  std::string HealthMessage;
  std::optional<std::chrono::system_clock::time_point> HealthCheckedAt;
  int64_t CurrentRevision = 0;  // 0 until the first revision
  std::optional<std::string> PromotedFrom;
  std::chrono::system_clock::time_point CreatedAt;
  std::chrono::system_clock::time_point UpdatedAt;
};
void to_json(nlohmann::json& j, const Deployment& d);

// A row of the deployment list: the deployment's keys at the same level, then these.
struct DeploymentSummary : Deployment {
  std::string ServerName;
  std::string SourceName;
  std::optional<std::string> CreatedByEmail;
  int64_t PendingRequests = 0;
  std::string LatestGitCommit;
  std::optional<std::chrono::system_clock::time_point> LatestRevisionAt;
};
void to_json(nlohmann::json& j, const DeploymentSummary& d);

// Empty texts set no condition.
struct DeploymentFilter {
  std::string Environment;
  std::string ServerID;
  std::string ComposeFileID;
  std::string Phase;
  std::string Search;  // case-insensitive, in the source name or the change request
  bool IncludeRemoved = false;
  int Limit = 0;  // 1..500, else 200
};

struct NewDeployment {
  std::optional<std::string> StackID;
  std::optional<std::string> ComposeFileID;
  std::string ServerID;
  std::map<std::string, std::string> Env;
  std::string CreatedBy;  // empty = none
  std::optional<std::string> Environment;
  std::vector<std::string> Tags;
  std::string ChangeRequest;
  std::string Notes;
  std::string RollbackPlan;
  bool AutoRollback = false;
  std::map<std::string, int64_t> Scales;
  std::string UpdateStrategy;  // empty = "recreate"
  std::string GitRef;
  bool AutoDeploy = false;
  std::optional<std::string> PromotedFrom;
  std::string Phase;  // empty = "pending"
};

struct DeploymentMetadata {
  std::optional<std::string> Environment;
  std::vector<std::string> Tags;
  std::string ChangeRequest;
  std::string Notes;
  std::string RollbackPlan;
  bool AutoRollback = false;
  std::string UpdateStrategy;  // empty = "recreate"
  bool AutoDeploy = false;
  std::string GitRef;
};

// One stored event; also the item of the deployment event bus.
struct DeploymentEvent {
  int64_t ID = 0;
  std::string DeploymentID;
  std::string Phase;
  std::string Message;
  std::optional<std::string> TriggeredBy;
  std::optional<std::string> TriggeredByEmail;  // filled by the list only
  std::string Service;                          // empty for the whole stack
  std::chrono::system_clock::time_point CreatedAt;
  // The revision whose rollout reported it, when that was not the current one.
  std::optional<int64_t> Revision;
};
void to_json(nlohmann::json& j, const DeploymentEvent& e);

// What a deployment runs from.
struct DeploymentSource {
  std::string Name;
  std::string Compose;
};

class DeploymentQueries : protected virtual StoreBase {
 public:
  Result<std::string> InsertDeployment(const Context& ctx, const NewDeployment& in);
  Result<Deployment> GetDeployment(const Context& ctx, std::string_view id);
  // Newest first.
  Result<std::vector<DeploymentSummary>> ListDeployments(const Context& ctx,
                                                         const DeploymentFilter& f);
  // The deployments of the Compose file that a push redeploys.
  Result<std::vector<Deployment>> ListAutoDeployDeployments(const Context& ctx,
                                                            std::string_view compose_file_id);
  // Marks that a push of `commit` to `ref` redeploys the deployment: false when that push was
  // already applied (the mark exists), so the caller starts nothing. Keeps the newest 100 marks
  // of a deployment.
  Result<bool> ClaimPushCommit(const Context& ctx, std::string_view deployment_id,
                               std::string_view ref, std::string_view commit);
  // Takes a claim back when the redeploy it was for did not start.
  Status ReleasePushCommit(const Context& ctx, std::string_view deployment_id,
                           std::string_view ref, std::string_view commit);
  // The stack's YAML, or the Compose file's text (the current revision's pinned
  // text when it has one). A hidden Compose file is ErrNotFound.
  Result<DeploymentSource> ResolveDeploymentSource(const Context& ctx, const Deployment& d);
  // Whether the deployment exists and runs on the server.
  Result<bool> DeploymentOnServer(const Context& ctx, std::string_view id,
                                  std::string_view server_id);

  // Removes a deployment that never got a revision (nothing of it was sent
  // to an agent) with its events; false when it has one, or a backup, and stays.
  Result<bool> DeleteUnsentDeployment(const Context& ctx, std::string_view id);
  // Updates by id; an unknown id changes nothing and succeeds.
  Status UpdateDeploymentPhase(const Context& ctx, std::string_view id, std::string_view phase);
  Status UpdateDeploymentMetadata(const Context& ctx, std::string_view id,
                                  const DeploymentMetadata& m);
  Status UpdateDeploymentScales(const Context& ctx, std::string_view id,
                                const std::map<std::string, int64_t>& scales);
  Status UpdateDeploymentHealth(const Context& ctx, std::string_view id, std::string_view status,
                                std::string_view message);

  // Empty user id: no triggering user.
  Result<DeploymentEvent> AddDeploymentEvent(const Context& ctx, std::string_view deployment_id,
                                             std::string_view phase, std::string_view message,
                                             std::string_view triggered_by);
  // An event reported by the rollout of `revision` (a stale one): its message
  // as the agent sent it, the revision in its own field.
  Result<DeploymentEvent> AddRevisionDeploymentEvent(const Context& ctx,
                                                     std::string_view deployment_id,
                                                     int64_t revision, std::string_view phase,
                                                     std::string_view message);
  Result<DeploymentEvent> AddServiceDeploymentEvent(const Context& ctx,
                                                    std::string_view deployment_id,
                                                    std::string_view service,
                                                    std::string_view phase,
                                                    std::string_view message);
  // Oldest first; with a limit above 0, only the newest `limit` events.
  Result<std::vector<DeploymentEvent>> ListDeploymentEvents(const Context& ctx,
                                                            std::string_view deployment_id,
                                                            int limit = 0);
};

}  // namespace vl::store
