// Builds of rollouts, Compose files and environment-variable groups.
#include "internal/quorlane/api/groups.h"

namespace vl::api {

PatternHandlers BuildRoutes(const Deps&) {
  return {};
}

}  // namespace vl::api
