// Monitoring: log analysis, insights, alert rules and alerts.
#include "internal/quorlane/api/core/groups.h"
#include "internal/quorlane/api/monitoring/monitoring.h"
#include "internal/quorlane/link/link.h"

namespace vl::api {

// Each entry holds a factory, not a finished handler; BindRoutes runs it later, after this
// function has returned. The lambdas capture by reference, so d and the objects it points to must
// still be alive then. Without a store nothing is bound.
PatternHandlers MonitoringRoutes(const Deps& d) {
  if (!d.st) return {};
  store::Store& st = *d.st;
  const log::Logger& log = d.log;
  PatternHandlers out{
      {"GET /api/container-alert-rules", [&] { return HandleListContainerAlertRules(st, log); }},
      {"POST /api/container-alert-rules", [&] { return HandleCreateContainerAlertRule(st, log); }},
      {"PUT /api/container-alert-rules/{id}",
       [&] { return HandleUpdateContainerAlertRule(st, log); }},
      {"DELETE /api/container-alert-rules/{id}",
       [&] { return HandleDeleteContainerAlertRule(st, log); }},
      {"GET /api/container-alerts", [&] { return HandleListContainerAlerts(st, log); }},
      {"POST /api/container-alerts/{id}/acknowledge",
       [&] { return HandleAcknowledgeContainerAlert(st, log); }},
      {"GET /api/servers/{id}/containers/{containerId}/insights",
       [&] { return HandleContainerInsights(st, log); }},
      {"GET /api/ai/status", [&] { return HandleAIStatus(d.ai); }},
  };
  // The analysis fetches the logs over the agent link.
  if (d.link) {
    // Without a link the pattern stays out of the map. Routes then also counts the table as
    // incomplete, so BindRoutes gives this route a 501 instead of throwing.
    out.emplace("POST /api/servers/{id}/containers/{containerId}/logs/analyze", [&] {
      return HandleAnalyzeContainerLogs(st, log, d.ai, *d.link, VaultSecretSource(d.vault, log));
    });
  }
  return out;
}

}  // namespace vl::api
