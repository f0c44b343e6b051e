// Deployments: preview and creation, detail, stream, promotion, drift, whole-stack actions.
#include "internal/quorlane/api/groups.h"

namespace vl::api {

PatternHandlers DeploymentRoutes(const Deps&) {
  return {};
}

}  // namespace vl::api
