// Builds of rollouts, Compose files and environment-variable groups.
#include "internal/quorlane/api/groups.h"

namespace vl::api {

PatternHandlers BuildImageRoutes(const Deps& d);  // build_handlers.cpp

PatternHandlers BuildRoutes(const Deps& d) {
  PatternHandlers out = ComposeFileRoutes(d);
  out.merge(EnvVarGroupRoutes(d));
  out.merge(BuildImageRoutes(d));
  return out;
}

}  // namespace vl::api
