// The builders of the module's tabs whose screens are not in the app yet;
// each issue that brings one replaces its builder's body.

#include "app/features/deployments/docker_compose_screen.h"

namespace vl::app {

QWidget* buildDeploymentHistoryTab(const DeploymentTabContext&) {
  return notAvailableTab("deployment history");
}

QWidget* buildGitReportTab(const DeploymentTabContext&) {
  return notAvailableTab("Git report");
}

QWidget* buildGovernanceTab(const DeploymentTabContext&) {
  return notAvailableTab("governance");
}

}  // namespace vl::app
