#pragma once
// The route binders of the deployment engine's own routes. Internal to the
// api package.

#include <memory>

#include "internal/quorlane/api/core/groups.h"
#include "internal/quorlane/engine/engine.h"

namespace vl::api {

// Deployment requests, environment policies, audit events.
void AddGovernanceRoutes(PatternHandlers& out, const std::shared_ptr<const engine::Deployer>& e);
// Redeploy, service redeploy, scale, rollback.
void AddDeploymentActionRoutes(PatternHandlers& out,
                               const std::shared_ptr<const engine::Deployer>& e);

// The router's engine: the one in deps, else one of its own on the link's
// objects; null without a store or link.
std::shared_ptr<const engine::Deployer> RouterDeployer(const Deps& d);

}  // namespace vl::api
