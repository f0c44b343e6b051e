#pragma once
// Route groups: each part of the API binds the handlers of its own routes,
// keyed by route pattern ("GET /api/containers"), so that handler names that
// repeat across groups never mix. A route no group binds answers 501.
// Internal to the api package.

#include <functional>
#include <map>
#include <string>

#include "internal/quorlane/api/router.h"

namespace vl::api {

using PatternHandlers = std::map<std::string, std::function<httpserver::Handler()>, std::less<>>;

// Each is called once per router with deps that outlive it; a group whose
// objects are absent from `d` binds nothing.
PatternHandlers ImagePolicyRoutes(const Deps& d);  // image_policy.cpp
PatternHandlers ContainerRoutes(const Deps& d);    // container_routes.cpp
PatternHandlers ImageRoutes(const Deps& d);        // image_routes.cpp
PatternHandlers MonitoringRoutes(const Deps& d);   // monitoring_routes.cpp
PatternHandlers EngineRoutes(const Deps& d);       // engine_routes.cpp
PatternHandlers DeploymentRoutes(const Deps& d);   // deployment_routes.cpp
PatternHandlers BuildRoutes(const Deps& d);        // build_routes.cpp
PatternHandlers ComposeFileRoutes(const Deps& d);  // compose_file_routes.cpp, through BuildRoutes
PatternHandlers EnvVarGroupRoutes(const Deps& d);  // env_var_group_routes.cpp, through BuildRoutes
PatternHandlers GitRoutes(const Deps& d);          // git_routes.cpp
PatternHandlers GitRepositoryRoutes(const Deps& d);  // git_repo_routes.cpp, through GitRoutes
PatternHandlers ComposeGitRoutes(const Deps& d);     // compose_git_routes.cpp, through GitRoutes
PatternHandlers GitReportRoutes(const Deps& d);      // git_report.cpp, through GitRoutes
PatternHandlers GitWebhookRoutes(const Deps& d);     // git_webhook.cpp, through GitRoutes

}  // namespace vl::api
