// Deployments: preview and creation, detail, stream, promotion, drift, whole-stack actions.
#include "internal/quorlane/api/deployments/deployment_routes.h"

#include "internal/quorlane/api/deployments/engine_routes.h"

namespace vl::api {

// Builds the pattern-to-handler table for deployments: each binder adds its routes to one map and
// shares the same deployer, so without a deployer the map stays empty and none of these routes
// exist.
PatternHandlers DeploymentRoutes(const Deps& d) {
  PatternHandlers out;
  auto e = RouterDeployer(d);
  if (!e) return out;
  AddDeploymentReadRoutes(out, e);
  AddDeploymentCreateRoutes(out, e, d.registry);
  AddDeploymentPromoteRoute(out, e);
  AddDeploymentDriftRoute(out, e);
  if (d.link) AddDeploymentStackActionRoute(out, e, d.link);
  if (d.manager) AddDeploymentStreamRoute(out, e, *d.manager);
  return out;
}

}  // namespace vl::api
