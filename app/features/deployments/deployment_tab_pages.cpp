// The builders of the module's tabs whose screens are not in the app yet;
// each issue that brings one replaces its builder's body.

#include "app/features/deployments/deployment_history_screen.h"
#include "app/features/deployments/docker_compose_screen.h"

namespace vl::app {

QWidget* buildDeploymentHistoryTab(const DeploymentTabContext& c) {
  return new DeploymentHistoryScreen(c.api, c.isAdmin, c.env);
}

QWidget* buildGitReportTab(const DeploymentTabContext&) {
  return notAvailableTab("Git report");
}

QWidget* buildGovernanceTab(const DeploymentTabContext&) {
  return notAvailableTab("governance");
}

}  // namespace vl::app
