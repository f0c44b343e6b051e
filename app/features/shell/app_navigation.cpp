/*
 * Fills a Navigation with functions that open one area's screens on behalf of another. The page
 * openers push a new screen on the caller's Navigator and pass on the callback for its result; the
 * others start a flow or a dialog. installAppNavigation() hands the filled table to
 * installNavigation().
 */
#include "app/features/shell/app_navigation.h"

#include <utility>

#include "app/features/app_env.h"
#include "app/features/backups/backups_screen.h"
#include "app/features/containers/container_openers.h"
#include "app/features/deploy/deploy_flow.h"
#include "app/features/deploy/deploy_from_repository.h"
#include "app/features/deploy/stack_catalog.h"
#include "app/features/deployments/deployment_status_screen.h"

namespace vl::app {

Navigation appNavigation() {
  Navigation n;
  n.openDeployment = [](Navigator* nav, ApiClient* api, const DeploymentLink& link, bool isAdmin,
                        const AppEnv& env, Navigator::ResultCallback onClosed) {
    // Tested before the page is created, so without a navigator nothing is built and onClosed is
    // not called.
    if (!nav) return;
    nav->push(new DeploymentStatusScreen(api, link.deploymentId, link.serviceNames,
                                         link.composeFileId, isAdmin, env),
              std::move(onClosed));
  };
  n.openBackups = [](Navigator* nav, ApiClient* api, const std::string& deploymentId,
                     const AppEnv& env, Navigator::ResultCallback onClosed) {
    if (!nav) return;
    nav->push(new BackupsScreen(api, deploymentId, env), std::move(onClosed));
  };
  n.deployComposeFile = [](QWidget* tab, ApiClient* api, const ComposeFile& file, bool isAdmin,
                           const AppEnv& env, std::function<void()> finished) {
    deployComposeFile(tab, api, file, isAdmin, env, std::move(finished));
  };
  n.deployFromRepository = [](QWidget* parent, ApiClient* api, const GitRepository& repo,
                              std::function<void(std::optional<std::string>)> done) {
    auto* d = new DeployFromRepositoryDialog(api, repo, parent);
    // The dialog's yes or no is ignored: done gets whatever deploymentId() holds at closing, also
    // after a cancel. An empty done is allowed.
    openDialog(d, [d, done = std::move(done)](std::optional<bool>) {
      if (done) done(d->deploymentId());
    });
  };
  n.deployFromCatalog = deployFromCatalog;
  n.openContainer = openContainerDetail;
  n.createContainer = showCreateContainerDialog;
  return n;
}

void installAppNavigation() {
  installNavigation(appNavigation());
}

}  // namespace vl::app
