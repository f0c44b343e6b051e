#pragma once
// The "Deployment Management" module: a page titled "Deployments" whose tab
// bar carries the Compose files, history, Git report, configuration, Git and
// governance pages (admins all six, viewers the three read-mostly ones).

#include <QTabWidget>
#include <functional>
#include <vector>

#include "app/core/api_client.h"
#include "app/features/app_env.h"
#include "app/widgets/scaffold.h"

namespace vl::app {

// What every tab page is built from.
struct DeploymentTabContext {
  ApiClient* api = nullptr;
  bool isAdmin = false;
  // Rebuilds the Compose files tab, which lists its files anew.
  std::function<void()> composeFilesChanged;
  // The clock and timers of the screens the tabs open.
  AppEnv env;
};

// One tab of the module, in order. Later screens fill in their builder.
struct DeploymentTab {
  QString label;
  bool forViewers = false;
  std::function<QWidget*(const DeploymentTabContext&)> build;
};
// The module's tabs in their fixed order.
const std::vector<DeploymentTab>& deploymentTabs();

// The tab builders of the screens that live elsewhere (deployment history,
// Git report, governance).
QWidget* buildDeploymentHistoryTab(const DeploymentTabContext& ctx);
QWidget* buildGitReportTab(const DeploymentTabContext& ctx);
QWidget* buildGovernanceTab(const DeploymentTabContext& ctx);

class DockerComposeScreen : public Page {
 public:
  DockerComposeScreen(ApiClient* api, bool isAdmin, AppEnv env = {}, QWidget* parent = nullptr);
  QTabWidget* tabs() const { return tabs_; }
  QStringList tabLabels() const;
  // The page of the tab labelled `label` (none when the user doesn't have it).
  QWidget* page(const QString& label) const;
  int composeFilesGeneration() const { return generation_; }
  void composeFilesChanged();

 private:
  ApiClient* api_;
  bool isAdmin_;
  AppEnv env_;
  QTabWidget* tabs_;
  int generation_ = 0;
  int composeIndex_ = -1;
};

}  // namespace vl::app
