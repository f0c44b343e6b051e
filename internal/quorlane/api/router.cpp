/*
 * Binds the fixed table of API routes to handlers and wraps them into the one handler the server
 * runs. NewRouter drives it: Routes collects handler factories from the area groups and from the
 * core list, BindRoutes matches them to the rows of RouteTable, and BuildHandler adds body limits
 * and guards, registers the result on a mux and puts the ID check and CORS around it. A mismatch
 * between table and factories throws std::logic_error while the router is being built, before a
 * request is served. The user lookups at the end read role and session version from the store for
 * the authentication code.
 */
#include "internal/quorlane/api/router.h"

#include <map>
#include <memory>
#include <stdexcept>

#include "internal/quorlane/api/core/groups.h"
#include "internal/quorlane/api/core/handlers.h"
#include "internal/quorlane/api/core/layers.h"
#include "internal/quorlane/api/fleet/fleet.h"
#include "internal/quorlane/auth/guard.h"
#include "internal/quorlane/auth/shared_lookup.h"
#include "internal/quorlane/auth/user_cache.h"
#include "internal/quorlane/deploy/dispatcher.h"
#include "internal/quorlane/httpserver/mux.h"
#include "internal/quorlane/httpserver/server.h"
#include "internal/quorlane/store/store.h"

namespace vl::api {

// The route groups of every area (from their vl_api_area lines).
#define VL_API_GROUP(fn) PatternHandlers fn(const Deps& d);
#include "api_groups.inc"
#undef VL_API_GROUP

namespace {

using GroupFunc = PatternHandlers (*)(const Deps&);
// The same list is included a second time, now expanding to bare function names with a comma. One
// entry in it therefore both declares a group and gets it called.
#define VL_API_GROUP(fn) fn,
// ImagePolicyRoutes is written out by hand in front of the generated names. If the list named it
// as well, its routes would be bound twice and start-up would stop.
constexpr GroupFunc kGroups[] = {
    ImagePolicyRoutes,
#include "api_groups.inc"
};
#undef VL_API_GROUP

}  // namespace

// Built once, on the first call, and never changed, so the reference stays good for the rest of
// the program. A new route needs a row here and a factory under the same pattern in a group, or
// under the handler name in coreHandlers. Names need not be unique: workload serves both POST and
// PUT. BuildHandler puts no token check on a Guard::kOpen row, so whatever check such a route
// needs has to sit in its handler.
const std::vector<RouteSpec>& RouteTable() {
  // Registration order; the name is the handler that serves the route.
  static const std::vector<RouteSpec> table = {
      {"GET /api/health", Guard::kOpen, "handleReadiness"},
      {"POST /api/auth/login", Guard::kOpen, "handleLogin"},
      {"POST /api/auth/local-session", Guard::kOpen, "handleLocalSession"},
      {"GET /api/settings/access", Guard::kAdmin, "handleGetAccessSettings"},
      {"PUT /api/settings/access", Guard::kAdmin, "handleUpdateAccessSettings"},
      {"GET /api/auth/me", Guard::kAuth, "handleGetMe"},
      {"POST /api/auth/change-password", Guard::kAuth, "handleChangePassword"},
      {"GET /api/users", Guard::kAdmin, "handleListUsers"},
      {"POST /api/users", Guard::kAdmin, "handleCreateUser"},
      {"PATCH /api/users/{id}/role", Guard::kAdmin, "handleUpdateUserRole"},
      {"POST /api/users/{id}/reset-password", Guard::kAdmin, "handleResetUserPassword"},
      {"DELETE /api/users/{id}", Guard::kAdmin, "handleDeleteUser"},
      {"GET /api/servers", Guard::kAuth, "handleListServers"},
      {"POST /api/servers/enroll-token", Guard::kAuth, "handleCreateEnrollmentToken"},
      {"DELETE /api/servers/{id}", Guard::kAdmin, "handleRemoveServer"},
      {"GET /api/servers/{id}", Guard::kAuth, "handleGetServer"},
      {"GET /api/servers/{id}/metrics", Guard::kAuth, "handleGetServerMetrics"},
      {"GET /api/servers/{id}/stream", Guard::kOpen, "handleServerStream"},
      {"GET /api/stacks", Guard::kAuth, "handleListStacks"},
      {"GET /api/kubernetes/clusters", Guard::kAuth, "listClusters"},
      {"POST /api/kubernetes/clusters", Guard::kAdmin, "createCluster"},
      {"POST /api/kubernetes/local-clusters", Guard::kAdmin, "createLocalCluster"},
      {"DELETE /api/kubernetes/local-clusters/{id}", Guard::kAdmin, "deleteLocalCluster"},
      {"DELETE /api/kubernetes/clusters/{id}", Guard::kAdmin, "deleteCluster"},
      {"GET /api/kubernetes/clusters/{id}/overview", Guard::kAuth, "overview"},
      {"GET /api/kubernetes/clusters/{id}/pods/{namespace}/{pod}/logs", Guard::kAuth, "podLogs"},
      {"POST /api/kubernetes/clusters/{id}/workloads", Guard::kAdmin, "workload"},
      {"PUT /api/kubernetes/clusters/{id}/workloads/{namespace}/{name}", Guard::kAdmin, "workload"},
      {"GET /api/kubernetes/clusters/{id}/workloads/{namespace}/{name}/revisions", Guard::kAuth,
       "revisions"},
      {"POST /api/kubernetes/clusters/{id}/workloads/{namespace}/{name}/rollback", Guard::kAdmin,
       "rollbackWorkload"},
      {"DELETE /api/kubernetes/clusters/{id}/workloads/{namespace}/{name}", Guard::kAdmin,
       "deleteWorkload"},
      {"POST /api/kubernetes/clusters/{id}/ai/ollama", Guard::kAdmin, "deployOllama"},
      {"GET /api/kubernetes/clusters/{id}/helm", Guard::kAuth, "listHelm"},
      {"POST /api/kubernetes/clusters/{id}/helm", Guard::kAdmin, "helmInstallOrUpgrade"},
      {"GET /api/kubernetes/clusters/{id}/helm/{namespace}/{name}/history", Guard::kAuth,
       "helmHistory"},
      {"POST /api/kubernetes/clusters/{id}/helm/{namespace}/{name}/rollback", Guard::kAdmin,
       "helmRollback"},
      {"DELETE /api/kubernetes/clusters/{id}/helm/{namespace}/{name}", Guard::kAdmin,
       "helmUninstall"},
      {"GET /api/compose-files", Guard::kAuth, "handleListComposeFiles"},
      {"POST /api/compose-files", Guard::kAuth, "handleCreateComposeFile"},
      {"POST /api/compose-files/parse", Guard::kAuth, "handleParseComposeYAML"},
      {"POST /api/compose-files/render", Guard::kAuth, "handleRenderComposeYAML"},
      {"GET /api/compose-files/{id}", Guard::kAuth, "handleGetComposeFile"},
      {"PATCH /api/compose-files/{id}", Guard::kAuth, "handleUpdateComposeFile"},
      {"DELETE /api/compose-files/{id}", Guard::kAuth, "handleDeleteComposeFile"},
      {"GET /api/compose-files/{id}/versions", Guard::kAuth, "handleListComposeFileVersions"},
      {"GET /api/compose-files/{id}/versions/{versionId}", Guard::kAuth,
       "handleGetComposeFileVersion"},
      {"POST /api/compose-files/{id}/versions/{versionId}/restore", Guard::kAuth,
       "handleRestoreComposeFileVersion"},
      {"GET /api/env-var-groups", Guard::kAuth, "handleListEnvVarGroups"},
      {"POST /api/env-var-groups", Guard::kAuth, "handleCreateEnvVarGroup"},
      {"GET /api/env-var-groups/{id}", Guard::kAuth, "handleGetEnvVarGroup"},
      {"PATCH /api/env-var-groups/{id}", Guard::kAuth, "handleUpdateEnvVarGroup"},
      {"DELETE /api/env-var-groups/{id}", Guard::kAuth, "handleDeleteEnvVarGroup"},
      {"POST /api/deployments/preview", Guard::kAuth, "handlePreviewDeployment"},
      {"GET /api/deployments", Guard::kAuth, "handleListDeployments"},
      {"POST /api/deployments", Guard::kAuth, "handleCreateDeployment"},
      {"GET /api/deployments/{id}", Guard::kAuth, "handleGetDeployment"},
      {"PATCH /api/deployments/{id}/metadata", Guard::kAuth, "handleUpdateDeploymentMetadata"},
      {"POST /api/deployments/{id}/redeploy", Guard::kAuth, "handleRedeployDeployment"},
      {"POST /api/deployments/{id}/services/{service}/redeploy", Guard::kAuth,
       "handleRedeployService"},
      {"POST /api/deployments/{id}/services/{service}/scale", Guard::kAuth, "handleScaleService"},
      {"POST /api/deployments/{id}/rollback", Guard::kAuth, "handleRollbackDeployment"},
      {"POST /api/deployments/{id}/promote", Guard::kAuth, "handlePromoteDeployment"},
      {"POST /api/deployments/{id}/action", Guard::kAuth, "handleDeploymentAction"},
      {"GET /api/deployments/{id}/revisions", Guard::kAuth, "handleListDeploymentRevisions"},
      {"GET /api/deployments/{id}/revisions/{revision}", Guard::kAuth,
       "handleGetDeploymentRevision"},
      {"GET /api/deployments/{id}/drift", Guard::kAuth, "handleDeploymentDrift"},
      {"GET /api/deployments/git-report", Guard::kAuth, "handleDeploymentGitReport"},
      {"GET /api/deployments/{id}/builds", Guard::kAuth, "handleListDeploymentBuilds"},
      {"GET /api/builds/{id}", Guard::kAuth, "handleGetBuild"},
      {"POST /api/builds/{id}/cancel", Guard::kAdmin, "handleCancelBuild"},
      {"POST /api/builds/{id}/push", Guard::kAdmin, "handlePushBuild"},
      {"GET /api/builds/{id}/stream", Guard::kOpen, "handleBuildStream"},
      {"GET /api/deployment-requests", Guard::kAuth, "handleListDeploymentRequests"},
      {"POST /api/deployment-requests/{id}/approve", Guard::kAdmin,
       "handleApproveDeploymentRequest"},
      {"POST /api/deployment-requests/{id}/reject", Guard::kAdmin, "handleRejectDeploymentRequest"},
      {"POST /api/deployment-requests/{id}/cancel", Guard::kAuth, "handleCancelDeploymentRequest"},
      {"GET /api/environment-policies", Guard::kAuth, "handleListEnvironmentPolicies"},
      {"PUT /api/environment-policies/{environment}", Guard::kAdmin,
       "handleUpdateEnvironmentPolicy"},
      {"GET /api/audit-events", Guard::kAdmin, "handleListAuditEvents"},
      {"GET /api/database-engines", Guard::kAuth, "handleListEngines"},
      {"POST /api/databases/preview", Guard::kAuth, "handlePreview"},
      {"GET /api/databases", Guard::kAuth, "handleList"},
      {"POST /api/databases", Guard::kAuth, "handleCreate"},
      {"GET /api/databases/{id}", Guard::kAuth, "handleGet"},
      {"PATCH /api/databases/{id}/configuration", Guard::kAuth, "handleReconfigure"},
      {"DELETE /api/databases/{id}", Guard::kAuth, "handleRemoveDatabase"},
      {"PUT /api/databases/{id}/backup-policy", Guard::kAuth, "handleUpdateBackupPolicy"},
      {"POST /api/databases/{id}/backups", Guard::kAuth, "handleCreateBackup"},
      {"POST /api/databases/{id}/refresh-from-backup", Guard::kAuth, "handleRefreshFromBackup"},
      {"POST /api/databases/{id}/logical-backups", Guard::kAuth, "handlePostgresLogicalBackup"},
      {"POST /api/databases/{id}/migrate-from-backup", Guard::kAuth, "handlePostgresMigrate"},
      {"GET /api/databases/{id}/credentials", Guard::kAuth, "handleListCredentials"},
      {"POST /api/databases/{id}/temporary-credentials", Guard::kAuth, "handleCreateTemporary"},
      {"GET /api/databases/{id}/postgres/overview", Guard::kAuth, "handlePostgresOverview"},
      {"GET /api/databases/{id}/postgres/metrics", Guard::kAuth, "handlePostgresMetrics"},
      {"GET /api/databases/{id}/postgres/alerts", Guard::kAuth, "handlePostgresAlerts"},
      {"GET /api/databases/{id}/postgres/sessions", Guard::kAuth, "handlePostgresSessions"},
      {"GET /api/databases/{id}/postgres/slow-queries", Guard::kAuth, "handlePostgresSlowQueries"},
      {"POST /api/databases/{id}/postgres/query-insights/enable", Guard::kAuth,
       "handleEnablePostgresInsights"},
      {"GET /api/databases/{id}/postgres/sizes", Guard::kAuth, "handlePostgresSizes"},
      {"POST /api/databases/{id}/postgres/query", Guard::kAuth, "handlePostgresQuery"},
      {"POST /api/databases/{id}/postgres/connection-test", Guard::kAuth,
       "handlePostgresConnectionTest"},
      {"POST /api/databases/{id}/postgres/databases", Guard::kAuth, "handlePostgresCreateDatabase"},
      {"DELETE /api/databases/{id}/postgres/databases/{name}", Guard::kAuth,
       "handlePostgresDeleteDatabase"},
      {"POST /api/databases/{id}/postgres/users", Guard::kAuth, "handlePostgresCreateUser"},
      {"PUT /api/databases/{id}/postgres/users/{name}/permissions", Guard::kAuth,
       "handlePostgresPermissions"},
      {"POST /api/databases/{id}/postgres/sessions/{pid}/terminate", Guard::kAuth,
       "handlePostgresTerminateSession"},
      {"PUT /api/databases/{id}/postgres/connection-limit", Guard::kAuth,
       "handlePostgresConnectionLimit"},
      {"POST /api/secrets/{id}/reveal", Guard::kAuth, "handleReveal"},
      {"POST /api/secrets/{id}/download", Guard::kAuth, "handleDownload"},
      {"POST /api/secrets/{id}/rotate", Guard::kAuth, "handleRotate"},
      {"POST /api/secrets/{id}/revoke", Guard::kAuth, "handleRevoke"},
      {"GET /api/secrets/{id}/grants", Guard::kAuth, "handleListGrants"},
      {"PUT /api/secrets/{id}/grants/{userId}", Guard::kAuth, "handlePutGrant"},
      {"DELETE /api/secrets/{id}/grants/{userId}", Guard::kAuth, "handleDeleteGrant"},
      {"GET /api/users/directory", Guard::kAuth, "handleUserDirectory"},
      {"GET /api/git-repositories", Guard::kAuth, "handleListGitRepositories"},
      {"POST /api/git-repositories", Guard::kAdmin, "handleCreateGitRepository"},
      {"PATCH /api/git-repositories/{id}", Guard::kAdmin, "handleUpdateGitRepository"},
      {"DELETE /api/git-repositories/{id}", Guard::kAdmin, "handleDeleteGitRepository"},
      {"GET /api/git-repositories/{id}/webhook", Guard::kAdmin, "handleGetGitWebhook"},
      {"POST /api/git-repositories/{id}/webhook/rotate", Guard::kAdmin,
       "handleRotateGitWebhookSecret"},
      {"GET /api/git-repositories/{id}/refs", Guard::kAuth, "handleListGitRefs"},
      {"GET /api/git-repositories/{id}/file", Guard::kAuth, "handlePreviewGitFile"},
      {"POST /api/git-repositories/{id}/import", Guard::kAdmin, "handleImportGitComposeFile"},
      {"POST /api/git-repositories/{id}/generate-compose", Guard::kAdmin,
       "handleGenerateGitComposeFile"},
      {"POST /api/compose-files/{id}/git/sync", Guard::kAdmin, "handleSyncComposeFile"},
      {"PUT /api/compose-files/{id}/git", Guard::kAdmin, "handleSetComposeFileGitLink"},
      {"GET /api/compose-files/{id}/git/commits", Guard::kAuth, "handleListComposeFileCommits"},
      {"POST /api/webhooks/git/{repoId}", Guard::kOpen, "handleGitWebhook"},
      {"GET /api/deployments/{id}/stream", Guard::kOpen, "handleDeploymentStream"},
      {"GET /api/containers", Guard::kAuth, "handleListContainers"},
      {"POST /api/servers/{id}/containers/{containerId}/inspect", Guard::kAuth,
       "handleInspectContainer"},
      {"POST /api/servers/{id}/containers", Guard::kAuth, "handleCreateContainer"},
      {"POST /api/servers/{id}/containers/{containerId}/action", Guard::kAuth,
       "handleContainerAction"},
      {"POST /api/containers/bulk-action", Guard::kAuth, "handleBulkContainerAction"},
      {"POST /api/servers/{id}/containers/{containerId}/rename", Guard::kAuth,
       "handleRenameContainer"},
      {"POST /api/servers/{id}/containers/{containerId}/clone", Guard::kAuth,
       "handleCloneContainer"},
      {"POST /api/servers/{id}/containers/{containerId}/recreate", Guard::kAuth,
       "handleRecreateContainer"},
      {"PATCH /api/servers/{id}/containers/{containerId}/restart-policy", Guard::kAuth,
       "handleUpdateRestartPolicy"},
      {"PATCH /api/servers/{id}/containers/{containerId}/resources", Guard::kAuth,
       "handleUpdateResourceLimits"},
      {"GET /api/servers/{id}/containers/{containerId}/metrics", Guard::kAuth,
       "handleGetContainerMetrics"},
      {"GET /api/servers/{id}/containers/{containerId}/insights", Guard::kAuth,
       "handleContainerInsights"},
      {"GET /api/container-alert-rules", Guard::kAuth, "handleListContainerAlertRules"},
      {"POST /api/container-alert-rules", Guard::kAuth, "handleCreateContainerAlertRule"},
      {"PUT /api/container-alert-rules/{id}", Guard::kAuth, "handleUpdateContainerAlertRule"},
      {"DELETE /api/container-alert-rules/{id}", Guard::kAuth, "handleDeleteContainerAlertRule"},
      {"GET /api/container-alerts", Guard::kAuth, "handleListContainerAlerts"},
      {"POST /api/container-alerts/{id}/acknowledge", Guard::kAuth,
       "handleAcknowledgeContainerAlert"},
      {"GET /api/servers/{id}/containers/{containerId}/rollback-history", Guard::kAuth,
       "handleListImageRollbackHistory"},
      {"POST /api/servers/{id}/containers/{containerId}/rollback", Guard::kAuth,
       "handleRollbackContainer"},
      {"GET /api/servers/{id}/containers/{containerId}/logs/stream", Guard::kOpen,
       "handleContainerLogsStream"},
      {"GET /api/servers/{id}/containers/{containerId}/logs/download", Guard::kAuth,
       "handleDownloadContainerLogs"},
      {"POST /api/servers/{id}/containers/{containerId}/logs/analyze", Guard::kAuth,
       "handleAnalyzeContainerLogs"},
      {"GET /api/servers/{id}/containers/{containerId}/events", Guard::kAuth,
       "handleListContainerEvents"},
      {"GET /api/servers/{id}/exec", Guard::kOpen, "handleHostExec"},
      {"GET /api/servers/{id}/containers/{containerId}/exec", Guard::kOpen, "handleContainerExec"},
      {"GET /api/ai/status", Guard::kAuth, "handleAIStatus"},
      {"GET /api/images", Guard::kAuth, "handleListImages"},
      {"GET /api/images/newer", Guard::kAuth, "handleImageUpdateAvailable"},
      {"POST /api/images/scan", Guard::kAuth, "handleScanImage"},
      {"GET /api/images/scan", Guard::kAuth, "handleGetImageScan"},
      {"GET /api/servers/{id}/images/{imageId}/inspect", Guard::kAuth, "handleInspectImage"},
      {"POST /api/servers/{id}/images/pull", Guard::kAuth, "handlePullImage"},
      {"DELETE /api/servers/{id}/images/{imageId}", Guard::kAuth, "handleRemoveImage"},
      {"POST /api/servers/{id}/images/prune", Guard::kAuth, "handlePruneImages"},
      {"GET /api/networks", Guard::kAuth, "handleListNetworks"},
      {"POST /api/servers/{id}/networks", Guard::kAuth, "handleCreateNetwork"},
      {"DELETE /api/servers/{id}/networks/{networkId}", Guard::kAuth, "handleRemoveNetwork"},
      {"POST /api/servers/{id}/networks/{networkId}/connect", Guard::kAuth,
       "handleConnectContainerToNetwork"},
      {"POST /api/servers/{id}/networks/{networkId}/disconnect", Guard::kAuth,
       "handleDisconnectContainerFromNetwork"},
      {"GET /api/volumes", Guard::kAuth, "handleListVolumes"},
      {"POST /api/servers/{id}/volumes", Guard::kAuth, "handleCreateVolume"},
      {"GET /api/servers/{id}/volumes/{name}", Guard::kAuth, "handleInspectVolume"},
      {"DELETE /api/servers/{id}/volumes/{name}", Guard::kAuth, "handleRemoveVolume"},
      {"GET /api/servers/{id}/volumes/{name}/files", Guard::kAuth, "handleListVolumeFiles"},
      {"GET /api/servers/{id}/volumes/{name}/files/content", Guard::kAuth, "handleReadVolumeFile"},
      {"PUT /api/servers/{id}/volumes/{name}/files/content", Guard::kAdmin,
       "handleWriteVolumeFile"},
      {"POST /api/servers/{id}/volumes/{name}/clone", Guard::kAdmin, "handleCloneVolume"},
      {"GET /api/servers/{id}/ports/check", Guard::kAuth, "handleCheckPortConflict"},
      {"GET /api/registries", Guard::kAdmin, "handleListRegistries"},
      {"POST /api/registries", Guard::kAdmin, "handleCreateRegistry"},
      {"DELETE /api/registries/{id}", Guard::kAdmin, "handleDeleteRegistry"},
      {"GET /api/registries/search", Guard::kAuth, "handleSearchRegistries"},
      {"GET /api/registries/tags", Guard::kAuth, "handleListImageTags"},
      {"GET /api/image-policies", Guard::kAdmin, "handleListApprovedImages"},
      {"POST /api/image-policies", Guard::kAdmin, "handleCreateApprovedImage"},
      {"DELETE /api/image-policies/{id}", Guard::kAdmin, "handleDeleteApprovedImage"},
      {"GET /api/image-policies/settings", Guard::kAuth, "handleGetImagePolicySettings"},
      {"PATCH /api/image-policies/settings", Guard::kAdmin, "handleUpdateImagePolicySettings"},
      {"GET /api/schedules", Guard::kAuth, "handleListSchedules"},
      {"POST /api/schedules", Guard::kAuth, "handleCreateSchedule"},
      {"PATCH /api/schedules/{id}", Guard::kAuth, "handleUpdateSchedule"},
      {"DELETE /api/schedules/{id}", Guard::kAuth, "handleDeleteSchedule"},
      {"POST /api/deployments/{id}/backups", Guard::kAuth, "handleCreateBackup"},
      {"GET /api/deployments/{id}/backups", Guard::kAuth, "handleListBackups"},
      {"GET /api/backups/{id}", Guard::kAuth, "handleGetBackup"},
      {"POST /api/backups/{id}/restore", Guard::kAuth, "handleRestoreBackup"},
      {"PUT /api/agent/backups/{id}/blob", Guard::kOpen, "handleUploadBackupBlob"},
      {"GET /api/agent/backups/{id}/blob", Guard::kOpen, "handleDownloadBackupBlob"},
  };
  return table;
}

namespace {

// The core handlers, by the name the table gives them; the areas bind theirs
// by pattern in their route groups.
PatternHandlers coreHandlers(const Deps& d, store::Store& st, ConnectionChecker connected) {
  // The factories run later, in BindRoutes, when this call is over. They may refer to d, st and
  // log because those live outside it, but connected is a parameter held by value, so the one
  // factory that needs it captures a copy.
  const log::Logger& log = d.log;
  return {
      {"handleReadiness",
       [&] {
         // These two lambdas stay inside the finished handler and run for requests, so the store
         // has to outlive the router and not just the binding.
         return HandleReadiness([&st](const Context& c) { return st.Ping(c); },
                                [&st](const Context& c) { return st.DialOwn(c); });
       }},
      {"handleLogin", [&] { return HandleLogin(st, log, *d.manager); }},
      {"handleLocalSession",
       [&] { return HandleLocalSession(*d.manager, d.loopback_listener, log, st); }},
      {"handleGetAccessSettings",
       [&] { return HandleGetAccessSettings(st, log, d.loopback_listener); }},
      {"handleUpdateAccessSettings",
       [&] { return HandleUpdateAccessSettings(st, log, *d.manager, d.loopback_listener); }},
      {"handleGetMe", [&] { return HandleGetMe(st, log); }},
      {"handleChangePassword", [&] { return HandleChangePassword(st, log, *d.manager); }},
      {"handleListUsers", [&] { return HandleListUsers(st, log); }},
      {"handleCreateUser", [&] { return HandleCreateUser(st, log); }},
      {"handleUpdateUserRole", [&] { return HandleUpdateUserRole(st, log); }},
      {"handleResetUserPassword", [&] { return HandleResetUserPassword(st, log); }},
      {"handleDeleteUser", [&] { return HandleDeleteUser(st, log); }},
      {"handleListServers", [&] { return HandleListServers(st, log); }},
      {"handleCreateEnrollmentToken",
       [&] { return HandleCreateEnrollmentToken(st, log, d.agent_install_script_url); }},
      {"handleRemoveServer", [&, connected] { return HandleRemoveServer(st, log, connected); }},
      {"handleGetServer", [&] { return HandleGetServer(st, log); }},
      {"handleGetServerMetrics", [&] { return HandleGetServerMetrics(st, log); }},
      {"handleServerStream",
       [&]() -> Handler {
         // Without an event source the route is bound all the same, to a 501. Since it counts as
         // bound, the completeness check in BindRoutes does not notice the missing object.
         if (!d.server_events) return NotImplemented();
         return HandleServerStream(*d.manager, st, log, *d.server_events);
       }},
      {"handleListStacks", [&] { return HandleListStacks(st, log); }},
      {"handleGetContainerMetrics", [&] { return HandleGetContainerMetrics(st, log); }},
  };
}

}  // namespace

// Joins all groups into one map by pattern, then walks the table and picks for each row the
// group's factory or, failing that, the core factory with the row's handler name. The factories
// are run here, and the result has the rows of the table in the same order. With complete set to
// false a row without a factory gets a 501 handler; duplicates and unknown patterns throw in
// either mode.
std::vector<Route> BindRoutes(const std::vector<RouteSpec>& table,
                              const std::vector<PatternHandlers>& groups,
                              const PatternHandlers& named, bool complete) {
  // Every one of these is a programming error that start-up must not survive:
  // two groups binding one route, a bound route not in the table, and, once
  // every group has what it needs, a route of the table that nothing binds (it
  // would answer 501 unnoticed).
  PatternHandlers bound;
  // emplace keeps the entry that is already there and reports false, so a second binding can never
  // silently replace the first. The order of the groups has no effect on the outcome.
  for (const auto& group : groups)
    for (const auto& [pattern, make] : group)
      if (!bound.emplace(pattern, make).second)
        throw std::logic_error("route bound twice: " + pattern);
  std::vector<Route> out;
  out.reserve(table.size());
  for (const auto& spec : table) {
    Handler h;
    if (auto g = bound.find(spec.pattern); g != bound.end()) {
      // The factory has to run before the erase, which destroys the map entry it is stored in.
      h = g->second();
      // Removing what was used leaves in bound exactly the patterns that no row asked for, which
      // the check after the loop depends on.
      bound.erase(g);
    } else if (auto it = named.find(spec.handler); it != named.end()) {
      // Named entries are not used up: one name can serve several rows, and a name that no row
      // mentions passes without an error.
      h = it->second();
    } else if (complete) {
      throw std::logic_error("route not bound: " + spec.pattern);
    } else {
      h = NotImplemented();
    }
    out.push_back({spec.pattern, spec.guard, std::move(h)});
  }
  // The message names one leftover pattern even if there are several. If a group misspells a
  // pattern, a complete build usually stops earlier with "route not bound" for the intended row,
  // and this check catches the misspelling in a partial build.
  if (!bound.empty()) throw std::logic_error("route not in the table: " + bound.begin()->first);
  return out;
}

// Produces one route for each row of the table, whatever d contains; what is missing from d shows
// up as 501 handlers, not as missing routes. So paths, guards and ID checks behave the same in a
// partly built router.
std::vector<Route> Routes(const Deps& d) {
  // The code below dereferences the store, and core factories such as the one for handleLogin
  // dereference the manager, so neither can be absent past this point. The route table test uses
  // this branch to get patterns and guards without any objects.
  if (!d.st || !d.manager) {
    // A table built without a store and a token authority binds no handler.
    std::vector<Route> out;
    out.reserve(RouteTable().size());
    for (const auto& spec : RouteTable())
      out.push_back({spec.pattern, spec.guard, NotImplemented()});
    return out;
  }
  // A checker given in d wins over the dispatcher. With neither, connected stays empty and
  // HandleRemoveServer is handed an empty checker.
  ConnectionChecker connected = d.connection_checker;
  if (!connected && d.dispatcher) {
    // The pointer is copied so that the lambda does not refer to d. The dispatcher itself must
    // live as long as the handlers that ask it.
    deploy::Dispatcher* disp = d.dispatcher;
    connected = [disp](std::string_view id) { return disp->IsConnected(id); };
  }
  std::vector<PatternHandlers> groups;
  groups.reserve(std::size(kGroups));
  // Each group is called once and only returns factories; no handler of a group is made until
  // BindRoutes runs them.
  for (auto* group : kGroups) groups.push_back(group(d));
  // Tests build the table from part of the objects; a group then binds only
  // what they allow, and its other routes answer 501. The server has them all.
  const bool complete = d.link && d.vault && d.deployer && d.registry && d.blobs;
  return BindRoutes(RouteTable(), groups, coreHandlers(d, *d.st, connected), complete);
}

// Chooses the largest body a route accepts; nullopt means that BuildHandler adds no body wrapper
// and the handler reads the body itself. Patterns are compared as whole strings, method and
// wildcard names included, so renaming a wildcard in the route table without changing it here
// drops the route to the plain JSON limit with no error.
std::optional<size_t> BodyLimit(std::string_view pattern) {
  // Uploads stream their bodies themselves.
  static constexpr std::string_view kStreamed[] = {
      "PUT /api/agent/backups/{id}/blob",
      // Read only after the repository is known, up to its own cap.
      "POST /api/webhooks/git/{repoId}",
  };
  // Routes that carry whole documents (Compose files, file contents).
  static constexpr std::string_view kDocuments[] = {
      "POST /api/compose-files",
      "PATCH /api/compose-files/{id}",
      "POST /api/compose-files/parse",
      "POST /api/compose-files/render",
      "POST /api/deployments/preview",
      "POST /api/deployments",
      "POST /api/env-var-groups",
      "PATCH /api/env-var-groups/{id}",
      "PUT /api/servers/{id}/volumes/{name}/files/content",
      "POST /api/kubernetes/clusters",
      "POST /api/databases/{id}/postgres/query",
  };
  for (auto p : kStreamed) {
    if (p == pattern) return std::nullopt;
  }
  for (auto p : kDocuments) {
    if (p == pattern) return kDocumentBodyLimit;
  }
  // Only the install or upgrade route matches. The longer rollback pattern under helm is a
  // different string and gets the JSON limit.
  if (pattern == "POST /api/kubernetes/clusters/{id}/helm") return kChartBodyLimit;
  // The default for every pattern not named above, reads included, so a new route has a limit
  // without an entry here.
  return kJSONBodyLimit;
}

// Wraps from the inside out, so a request meets the layers in reverse: CORS, ID check, guard, body
// limit, handler. This order decides which answer wins when several things are wrong. A bad path
// ID gives 400 even without a token, and a caller without a token gets 401 from a guarded route
// whatever the size of the body.
httpserver::Handler BuildHandler(std::vector<Route> routes, const auth::Manager& manager) {
  // Shared ownership lets the returned handler keep the mux alive after this function ends.
  auto mux = std::make_shared<httpserver::ServeMux>();
  for (auto& r : routes) {
    // Only the handler is moved out of the route; its pattern and guard are still read below.
    httpserver::Handler h = std::move(r.handler);
    // Inside the guards: a body is read only for a caller they let through.
    if (auto limit = BodyLimit(r.pattern)) {
      // The work value is derived from the limit and not from the pattern. If another limit were
      // ever set to the same number as kDocumentBodyLimit, its routes would get kDocumentWork too.
      size_t work = *limit == kDocumentBodyLimit ? kDocumentWork : 1;
      if (r.pattern == "POST /api/kubernetes/clusters/{id}/helm") {
        // The chart route answers an oversized request as it answers a bad one.
        h = httpserver::WithBody(*limit, work, 400, "invalid or oversized chart request",
                                 std::move(h));
      } else {
        // Here WithBody gets no status or message, so these routes use its own answer for a body
        // over the limit.
        h = httpserver::WithBody(*limit, work, std::move(h));
      }
    }
    // At most one of the two guards is added. Guard::kOpen matches neither test, so streams such
    // as the server stream, the agent's blob routes and login go to the mux without a token check.
    if (r.guard == Guard::kAuth) h = auth::RequireAuth(manager, std::move(h));
    if (r.guard == Guard::kAdmin) h = auth::RequireAdmin(manager, std::move(h));
    // The table is fixed at build time; a clash is a programming error.
    if (auto st = mux->Handle(r.pattern, std::move(h)); !st)
      throw std::logic_error(st.error().Message());
  }
  // CORS is outermost so that answers from the inner layers, such as 400, 401, 404 and 405, carry
  // its headers too, and so that an OPTIONS request is answered without a token. The ID check
  // wraps the mux because the guards sit inside it; the other way round a bad ID without a token
  // would get a 401.
  return WithCORS(WithPathIDValidation(std::move(mux)), manager);
}

// True only for GET and HEAD on two exact paths. /api/servers qualifies, but /api/servers/
// followed by an id does not, and neither does POST on either path. The query does not matter,
// since it is kept apart from the path in the request.
bool RunsInline(const httpserver::Request& r) {
  return (r.method == "GET" || r.method == "HEAD") &&
         (r.path == "/api/health" || r.path == "/api/servers");
}

// Puts a UserCache in front of the live lookup, which is first wrapped in SharedLookup. The two
// callbacks let the cache ask the store for the version of its user rows and whether it follows
// writes from outside. All of them hold the store by reference, so it must outlive the returned
// cache.
std::shared_ptr<auth::UserCache> KeptUserLookup(store::Store& st) {
  return std::make_shared<auth::UserCache>(
      auth::SharedLookup(LiveUserLookup(st)), [&st] { return st.UserRowsVersion(); },
      [&st] { return st.FollowsOutsideWrites(); });
}

// The returned function has three outcomes that callers must keep apart: a filled state for an
// existing user, an empty state for no such user, and an error when the store could not answer. It
// keeps only a reference to the store, which must therefore outlive it.
auth::UserLookup LiveUserLookup(store::Store& st) {
  return [&st](const Context& c, std::string_view id) -> Result<auth::UserState> {
    // Not a user id at all: no such user (the database would refuse the text).
    if (!IsUUID(id)) return auth::UserState{};
    // Runs on every call, with nothing remembered here, so a changed role or session version shows
    // in the next lookup. KeptUserLookup is the variant with a cache.
    auto u = st.GetUserByID(c, id);
    if (!u) {
      // Only "not found" is turned into the empty state. Any other error is passed on, so that a
      // failing database is not mistaken for a deleted user.
      if (u.error().Is(store::ErrNotFound)) return auth::UserState{};
      return Fail(u.error());
    }
    // Both values come from the same row read, so role and session version belong together.
    return auth::UserState{u->Role, u->SessionVersion};
  };
}

// deps.manager must be set, since it is dereferenced here whatever Routes decides, and it must
// outlive the handler. The store may be absent; every route then answers 501 behind its usual
// guard. Throws std::logic_error if table and factories do not match or the mux refuses a pattern.
httpserver::Handler NewRouter(const Deps& deps) {
  return BuildHandler(Routes(deps), *deps.manager);
}

}  // namespace vl::api
