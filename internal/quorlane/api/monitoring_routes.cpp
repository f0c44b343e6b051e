// Monitoring: log analysis, insights, alert rules and alerts.
#include "internal/quorlane/api/groups.h"

namespace vl::api {

PatternHandlers MonitoringRoutes(const Deps&) {
  return {};
}

}  // namespace vl::api
