// Images across the fleet, registries, scanning, networks, volumes and volume files.
#include "internal/quorlane/api/groups.h"

namespace vl::api {

PatternHandlers ImageRoutes(const Deps&) {
  return {};
}

}  // namespace vl::api
