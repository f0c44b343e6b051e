#pragma once
// The restore of another database's consistent volume backup into a target
// database (refreshes and clones): the target keeps its own deployment,
// Compose text and environment, and its administrator's password is set to
// the environment's again once the source's volumes are in place.

#include <map>
#include <string>

#include "agent/v1/agent.pb.h"
#include "internal/quorlane/store/backups.h"
#include "internal/quorlane/store/database_instances.h"
#include "internal/quorlane/store/deployments.h"

namespace vl::backup {

agent::v1::ControlMessage RefreshCommand(const store::Backup& b,
                                         const std::string& source_deployment_id,
                                         const store::DatabaseInstance& target,
                                         const store::DeploymentSource& target_source,
                                         std::map<std::string, std::string> env,
                                         const std::string& download_url);

}  // namespace vl::backup
