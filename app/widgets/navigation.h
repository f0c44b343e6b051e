#pragma once
// How a screen opens a screen of another area. Areas never include each
// other: each reaches the others' pages only through these openers, which the
// shell (the one place that sees every area) fills in once before the first
// screen is built. An opener the shell left empty means the page is not part
// of this build; callers then do nothing.

#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/core/api_client.h"
#include "app/core/server_records.h"
#include "app/core/source_records.h"
#include "app/widgets/navigator.h"

namespace vl::app {

struct AppEnv;  // app/features/app_env.h

// The deployment to open, and what the caller already knows of it.
struct DeploymentLink {
  std::string deploymentId;
  std::vector<std::string> serviceNames;
  std::optional<std::string> composeFileId;
};

struct CreateContainerRequest {
  // The server to create on; none lets the user choose.
  std::optional<std::string> serverId;
  std::optional<std::string> serverName;
  // Prefills the image field (running an image from the images screen).
  std::optional<std::string> initialImage;
};

struct Navigation {
  // "Open deployment": pushes the deployment's status page on `nav`;
  // `onClosed` as Navigator::push.
  std::function<void(Navigator* nav, ApiClient* api, const DeploymentLink& link, bool isAdmin,
                     const AppEnv& env, Navigator::ResultCallback onClosed)>
      openDeployment;
  // A deployment's backups page; its result is true when a restore ran.
  std::function<void(Navigator* nav, ApiClient* api, const std::string& deploymentId,
                     const AppEnv& env, Navigator::ResultCallback onClosed)>
      openBackups;
  // Deploys a stored Compose file from `tab` (setup, preview, gate, then the
  // status page); `finished` runs once the flow ends, whichever way.
  std::function<void(QWidget* tab, ApiClient* api, const ComposeFile& file, bool isAdmin,
                     const AppEnv& env, std::function<void()> finished)>
      deployComposeFile;
  // "Deploy from repository": the dialog over `parent`; `done` gets the new
  // deployment's id, or none when dismissed.
  std::function<void(QWidget* parent, ApiClient* api, const GitRepository& repo,
                     std::function<void(std::optional<std::string> deploymentId)> done)>
      deployFromRepository;
  // The stack catalog for one server, then the status page of what it started.
  std::function<void(Navigator* nav, ApiClient* api, const AppEnv& env, const std::string& serverId,
                     const std::string& serverName, bool isAdmin)>
      deployFromCatalog;
  // "Open container": the container's detail page on tab `initialTab`;
  // `onClosed` gets true when the page reports a change.
  std::function<void(Navigator* nav, ApiClient* api, const AppEnv& env, const std::string& serverId,
                     const std::string& serverName, const ContainerInfo& container, bool isAdmin,
                     int initialTab, std::function<void(bool changed)> onClosed)>
      openContainer;
  // The create-container sheet over `context`'s window; `done` gets the new
  // container's id, or none when dismissed.
  std::function<void(QWidget* context, ApiClient* api, const AppEnv& env,
                     CreateContainerRequest request,
                     std::function<void(std::optional<std::string> id)> done)>
      createContainer;
};

// The app's openers. Set and read on the GUI thread only.
const Navigation& navigation();
void installNavigation(Navigation openers);

}  // namespace vl::app
