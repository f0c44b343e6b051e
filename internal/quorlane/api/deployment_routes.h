#pragma once
// The deployment routes' shared pieces: the governance fields of creation and
// of the metadata route, and the binders of each file. Internal to the api
// package.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/quorlane/api/deploy_engine.h"
#include "internal/quorlane/api/groups.h"

namespace vl::api {

// The newest events the detail and the stream replay carry: a long-lived
// deployment's log must not make one answer unbounded.
inline constexpr int kMaxDeploymentEvents = 500;

// The governance members of the create request and of PATCH metadata.
struct GovernanceFields {
  std::string Environment;
  std::vector<std::string> Tags;
  std::string ChangeRequest;
  std::string Notes;
  std::string RollbackPlan;
  bool AutoRollback = false;
  std::string UpdateStrategy;
  bool AutoDeploy = false;
  std::string GitRef;

  // Nothing, or the 400 action error of an unknown environment or strategy.
  Status Validate() const;
  // The environment name; none when empty.
  std::optional<std::string> EnvironmentName() const;
};
// False when a member has the wrong type; absent members keep their zero value.
bool ReadGovernanceFields(const nlohmann::json& j, GovernanceFields& out);
bool ReadGateOptions(const nlohmann::json& j, GateOptions& out);

// Whether the request's caller is a viewer.
bool IsViewerRequest(const httpserver::Request& r);

// List, detail, metadata, revisions.
void AddDeploymentReadRoutes(PatternHandlers& out, const std::shared_ptr<const Deployer>& e);
// The live event stream.
void AddDeploymentStreamRoute(PatternHandlers& out, const std::shared_ptr<const Deployer>& e,
                              const auth::Manager& m);

}  // namespace vl::api
