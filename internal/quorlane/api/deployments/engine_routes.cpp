// The deployment engine's routes: redeploy, service redeploy, scale,
// rollback, and governance.
#include "internal/quorlane/api/deployments/engine_routes.h"
#include "internal/quorlane/store/store.h"

namespace vl::api {

// Builds the engine's route table around one shared Deployer; without one the table stays empty
// and none of these routes exist.
std::shared_ptr<const engine::Deployer> RouterDeployer(const Deps& d) {
  // Built on an empty owner, this pointer never deletes the deployer, so d.deployer has to outlive
  // the routes.
  if (d.deployer)
    return std::shared_ptr<const engine::Deployer>(std::shared_ptr<void>(), d.deployer);
  if (!d.st || !d.link) return nullptr;
  return std::make_shared<const engine::Deployer>(
      engine::DeployerDepsFromLink(d.log, *d.st, *d.link, d.public_url));
}

PatternHandlers EngineRoutes(const Deps& d) {
  PatternHandlers out;
  auto e = RouterDeployer(d);
  if (!e) return out;
  AddGovernanceRoutes(out, e);
  AddDeploymentActionRoutes(out, e);
  return out;
}

}  // namespace vl::api
