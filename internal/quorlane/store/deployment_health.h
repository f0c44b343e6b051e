#pragma once
// What the health pass over the inventories reads and writes: the deployments
// it may judge, page by page on their ids, their containers as the servers
// last reported them (a page's in one statement), the revisions' texts it has
// not parsed yet, and a health update that holds only while the row is still
// the one that was judged. Called by the engine's health pass, on its thread.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/quorlane/store/base.h"

namespace vl::store {

// A deployment the pass may judge: one meant to run (running, healthy,
// unhealthy or rolled back, with a revision), or a stopped one whose health
// does not say so yet.
struct HealthCandidate {
  std::string ID;
  std::string ServerID;
  std::string Phase;
  std::string HealthStatus;
  std::string HealthMessage;
  int64_t CurrentRevision = 0;
  std::map<std::string, int64_t> Scales;
  std::chrono::system_clock::time_point UpdatedAt;
  std::optional<std::chrono::system_clock::time_point> LastHeartbeatAt;  // the server's
  std::string RevisionStatus;  // of the current revision; empty when there is none
};

// One stored container of a deployment.
struct DeploymentContainer {
  std::string DeploymentID;
  std::string Name;  // as the engine names it, without a leading "/"
  std::string State;
  std::string Status;
};

// A revision's text and the variables it was rolled out with.
struct RevisionContent {
  std::string DeploymentID;
  int64_t Revision = 0;
  std::string ComposeContent;
  std::map<std::string, std::string> Env;
};

// The health a conditional update expects to find (what the pass read).
struct HealthSeen {
  std::string Phase;
  int64_t CurrentRevision = 0;
  std::string HealthStatus;
  std::string HealthMessage;
};

class DeploymentHealthQueries : protected virtual StoreBase {
 public:
  static constexpr int kHealthPageMax = 1000;
  // Candidates with an id above `after` (empty: from the start), by id, at
  // most `limit` (1..kHealthPageMax).
  Result<std::vector<HealthCandidate>> ListHealthCandidates(const Context& ctx,
                                                            std::string_view after, int limit);
  // Every stored container of these deployments, by deployment.
  Result<std::vector<DeploymentContainer>> ListDeploymentContainers(
      const Context& ctx, const std::vector<std::string>& deployment_ids);
  // The texts of these (deployment, revision) pairs; pairs without a row are left out.
  Result<std::vector<RevisionContent>> ListRevisionContents(
      const Context& ctx, const std::vector<std::pair<std::string, int64_t>>& keys);
  // Sets the health (as UpdateDeploymentHealth) only while phase, revision and
  // health are still `seen`: a verdict that a report or an action wrote
  // meanwhile is never overwritten. False when the row had moved on.
  Result<bool> UpdateDeploymentHealthIf(const Context& ctx, std::string_view id,
                                        const HealthSeen& seen, std::string_view status,
                                        std::string_view message);
};

}  // namespace vl::store
