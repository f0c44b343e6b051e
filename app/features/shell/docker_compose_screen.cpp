/*
 * Fills the deployments page with tabs from one shared table, leaving out those a viewer may not
 * have. Each page is built from a context that carries the client, the role, the environment and a
 * callback. That callback leads back to composeFilesChanged(), which swaps the Compose files page
 * for a new one in the same position.
 */
#include "app/features/shell/docker_compose_screen.h"

#include <QTabBar>

#include "app/features/compose/compose_files_tab.h"
#include "app/features/compose/env_var_groups.h"
#include "app/features/git/git_repositories.h"

namespace vl::app {

// Built once, on the first call. "Compose files" must stay first, because composeFilesChanged()
// takes entry 0 as its builder.
const std::vector<DeploymentTab>& deploymentTabs() {
  static const std::vector<DeploymentTab> tabs = {
      {"Compose files", false,
       [](const DeploymentTabContext& c) -> QWidget* {
         return new ComposeFilesTab(c.api, c.isAdmin);
       }},
      {"History", true, buildDeploymentHistoryTab},
      {"Git report", true, buildGitReportTab},
      {"Config", false,
       [](const DeploymentTabContext& c) -> QWidget* { return new ConfigurationTab(c.api); }},
      {"Git", false,
       [](const DeploymentTabContext& c) -> QWidget* {
         return new GitRepositoriesScreen(c.api, c.isAdmin, c.composeFilesChanged);
       }},
      {"Governance", true, buildGovernanceTab},
  };
  return tabs;
}

DockerComposeScreen::DockerComposeScreen(ApiClient* api, bool isAdmin, AppEnv env, QWidget* parent)
    : Page("Deployments", parent), api_(api), isAdmin_(isAdmin), env_(std::move(env)) {
  tabs_ = new QTabWidget(this);
  tabs_->setObjectName("deploymentTabs");
  tabs_->setDocumentMode(true);
  tabs_->tabBar()->setExpanding(false);
  tabs_->tabBar()->setUsesScrollButtons(true);
  DeploymentTabContext ctx{api_, isAdmin_, [this] { composeFilesChanged(); }, env_};
  // Tab i always shows page i: labels and pages come from the same list.
  for (const DeploymentTab& t : deploymentTabs()) {
    if (!isAdmin_ && !t.forViewers) continue;
    // The count before adding is the index the new tab gets. Viewers never reach this line for
    // that tab, so their index stays -1.
    if (t.label == "Compose files") composeIndex_ = tabs_->count();
    tabs_->addTab(t.build(ctx), t.label);
  }
  body()->addWidget(tabs_, 1);
}

QStringList DockerComposeScreen::tabLabels() const {
  QStringList out;
  for (int i = 0; i < tabs_->count(); ++i) out << tabs_->tabText(i);
  return out;
}

QWidget* DockerComposeScreen::page(const QString& label) const {
  for (int i = 0; i < tabs_->count(); ++i)
    if (tabs_->tabText(i) == label) return tabs_->widget(i);
  return nullptr;
}

void DockerComposeScreen::composeFilesChanged() {
  if (composeIndex_ < 0) return;
  // A fresh page under a new generation: it loads its list again.
  ++generation_;
  const DeploymentTab& t = deploymentTabs()[0];
  QWidget* old = tabs_->widget(composeIndex_);
  // Removing the tab on show makes Qt select another, so the index is kept and set again after the
  // insertion.
  int current = tabs_->currentIndex();
  DeploymentTabContext ctx{api_, isAdmin_, [this] { composeFilesChanged(); }, env_};
  tabs_->removeTab(composeIndex_);
  tabs_->insertTab(composeIndex_, t.build(ctx), t.label);
  tabs_->setCurrentIndex(current);
  // removeTab does not delete the page; deletion waits for the event loop, in case the old page is
  // still running code.
  old->deleteLater();
}

}  // namespace vl::app
