// The deployment engine's routes: redeploy, rollback, scale, and governance.
#include "internal/quorlane/api/groups.h"

namespace vl::api {

PatternHandlers EngineRoutes(const Deps&) {
  return {};
}

}  // namespace vl::api
