// Containers: operations, configuration, terminals, image rollback, schedules, logs and events.
#include "internal/quorlane/api/containers/containers.h"

namespace vl::api {

PatternHandlers ContainerRoutes(const Deps& d) {
  PatternHandlers all;
  for (auto* group : {ContainerOperationRoutes, ContainerConfigRoutes, RollbackRoutes, ExecRoutes,
                      LogRoutes, ScheduleRoutes}) {
    for (auto& [pattern, make] : group(d)) all.emplace(pattern, std::move(make));
  }
  return all;
}

}  // namespace vl::api
