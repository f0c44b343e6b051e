#pragma once
// Handlers of the monitoring routes: container alert rules and alerts,
// container insights and the log analysis. Internal to the api package.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/quorlane/api/core/agent_calls.h"
#include "internal/quorlane/api/core/handlers.h"
#include "internal/quorlane/store/container_alerts.h"

namespace vl::ai {
class Client;
}
namespace vl::link {
struct Link;
}

namespace vl::api {

// The body of rule create and update, validated: the rule without id and
// creator, or the 400 message.
Result<store::ContainerAlertRule> ToAlertRule(const nlohmann::json& body);

Handler HandleListContainerAlertRules(store::Store& st, log::Logger log);
Handler HandleCreateContainerAlertRule(store::Store& st, log::Logger log);
Handler HandleUpdateContainerAlertRule(store::Store& st, log::Logger log);
Handler HandleDeleteContainerAlertRule(store::Store& st, log::Logger log);
Handler HandleListContainerAlerts(store::Store& st, log::Logger log);
Handler HandleAcknowledgeContainerAlert(store::Store& st, log::Logger log);

Handler HandleContainerInsights(store::Store& st, log::Logger log);

// `ai` may be absent (the feature is off).
Handler HandleAnalyzeContainerLogs(store::Store& st, log::Logger log, const ai::Client* ai,
                                   link::Link& link, SecretSource secrets);
Handler HandleAIStatus(const ai::Client* ai);

}  // namespace vl::api
