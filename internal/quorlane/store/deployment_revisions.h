#pragma once
// Deployment revisions: one row per rollout as it was sent to the agent, with
// the outcome the agent reported. Numbers are allocated under the deployment's
// row lock, so they run 1, 2, 3 ... without gaps.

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

struct DeploymentRevision {
  std::string ID;
  std::string DeploymentID;
  int64_t Revision = 0;
  std::string Action;  // "deploy", "redeploy", "rollback", "scale", "redeploy_service"
  std::string ComposeContent;
  std::optional<std::map<std::string, std::string>> Env;  // absent in lists
  std::map<std::string, int64_t> Scales;
  std::optional<int64_t> ComposeVersion;
  std::string GitRef;
  std::string GitCommit;
  std::string SourceContent;  // the text as written, when ComposeContent has pinned images
  std::string ChangeSummary;
  std::string Strategy;
  std::string Status;  // "dispatched", "running", "healthy", "unhealthy", "failed", ...
  std::string StatusMessage;
  bool AutoRollbackAttempted = false;
  std::optional<std::string> CreatedBy;
  std::optional<std::string> CreatedByEmail;
  std::chrono::system_clock::time_point CreatedAt;
  std::chrono::system_clock::time_point UpdatedAt;

  // SourceContent when set, else ComposeContent.
  const std::string& SourceOf() const {
    return SourceContent.empty() ? ComposeContent : SourceContent;
  }
};
void to_json(nlohmann::json& j, const DeploymentRevision& r);

struct NewRevision {
  std::string DeploymentID;
  std::string Action;
  std::string ComposeContent;
  std::map<std::string, std::string> Env;
  std::map<std::string, int64_t> Scales;
  std::optional<int64_t> ComposeVersion;
  std::string GitRef;
  std::string GitCommit;
  std::string SourceContent;
  std::string ChangeSummary;
  std::string Strategy;   // empty = "recreate"
  std::string CreatedBy;  // empty = none
  // A managed database's settings as JSON ({"version", "memoryMb", "cpus",
  // "storageGb"}); empty = none.
  std::string DatabaseConfig;
};

struct UnhealthyRevisionForAutoRollback {
  std::string DeploymentID;
  int64_t Revision = 0;
};

class RevisionQueries : protected virtual StoreBase {
 public:
  // The revision's database settings (JSON text), empty when it has none.
  Result<std::string> RevisionDatabaseConfig(const Context& ctx, std::string_view deployment_id,
                                             int64_t revision);
  // Gives the revision these settings when it has none yet.
  Status StampRevisionDatabaseConfig(const Context& ctx, std::string_view deployment_id,
                                     int64_t revision, std::string_view config);
  // The deployment's database takes the revision's settings; false when the
  // revision has none (or the deployment is no database's).
  Result<bool> ApplyRevisionDatabaseConfig(const Context& ctx, std::string_view deployment_id,
                                           int64_t revision);
  // The Compose text (as written) of the latest revision before `revision`
  // that ran; ErrNotFound when there is none.
  Result<std::string> LastRunningSourceBefore(const Context& ctx, std::string_view deployment_id,
                                              int64_t revision);
  // Allocates the next number and makes it current (health back to "unknown").
  // ErrNotFound for an unknown deployment; ErrNotActive outside this
  // process's term.
  Result<int64_t> RecordRevision(const Context& ctx, const NewRevision& in);
  // Revision 0: the deployment's current one. Unknown rows change nothing.
  Status UpdateRevisionStatus(const Context& ctx, std::string_view deployment_id, int64_t revision,
                              std::string_view status, std::string_view message);
  Status UpdateCurrentRevisionStatus(const Context& ctx, std::string_view deployment_id,
                                     std::string_view status, std::string_view message);
  // Revision 0 is current without a read; an unknown deployment is an error
  // (the database layer's, not ErrNotFound).
  Result<bool> IsCurrentRevision(const Context& ctx, std::string_view deployment_id,
                                 int64_t revision);
  Result<DeploymentRevision> GetDeploymentRevision(const Context& ctx,
                                                   std::string_view deployment_id,
                                                   int64_t revision);
  // Highest number first, without Compose texts and env.
  Result<std::vector<DeploymentRevision>> ListDeploymentRevisions(const Context& ctx,
                                                                  std::string_view deployment_id);
  // Below `before`: the newest "healthy" one, else the newest "running" one.
  Result<DeploymentRevision> LastGoodRevision(const Context& ctx, std::string_view deployment_id,
                                              int64_t before);
  // Back to the newest earlier usable revision, in one statement; nothing
  // changes when there is none.
  Status RevertToPreviousRevision(const Context& ctx, std::string_view deployment_id);
  Result<std::vector<UnhealthyRevisionForAutoRollback>> ListPendingAutoRollbacks(
      const Context& ctx);
  // Attempted, yet nothing came of it: still current, still unhealthy, no
  // later revision (the server stopped between the mark and the rollback).
  Result<std::vector<UnhealthyRevisionForAutoRollback>> ListInterruptedAutoRollbacks(
      const Context& ctx);
  // Compare-and-set: true for the one call that marked the revision.
  Result<bool> MarkAutoRollbackAttempted(const Context& ctx, std::string_view deployment_id,
                                         int64_t revision);
};

}  // namespace vl::store
