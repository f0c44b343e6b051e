// Containers: operations, configuration, terminals, image rollback, schedules, logs and events.
#include "internal/quorlane/api/groups.h"

namespace vl::api {

PatternHandlers ContainerRoutes(const Deps&) {
  return {};
}

}  // namespace vl::api
