// The builders of the module's tabs whose screens live in other folders.

#include "app/features/deployments/deployment_history_screen.h"
#include "app/features/governance/git_report_screen.h"
#include "app/features/governance/governance_screen.h"
#include "app/features/shell/docker_compose_screen.h"

namespace vl::app {

QWidget* buildDeploymentHistoryTab(const DeploymentTabContext& c) {
  return new DeploymentHistoryScreen(c.api, c.isAdmin, c.env);
}

QWidget* buildGitReportTab(const DeploymentTabContext& c) {
  return new GitReportScreen(c.api, c.isAdmin, c.env);
}

QWidget* buildGovernanceTab(const DeploymentTabContext& c) {
  return new GovernanceScreen(c.api, c.isAdmin, c.env);
}

}  // namespace vl::app
