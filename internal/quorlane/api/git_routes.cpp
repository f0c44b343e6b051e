// Git repositories, Compose files from Git, push webhooks and the fleet Git report.
#include "internal/quorlane/api/groups.h"

namespace vl::api {

PatternHandlers GitRoutes(const Deps& d) {
  return GitRepositoryRoutes(d);
}

}  // namespace vl::api
