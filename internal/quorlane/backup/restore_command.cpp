/*
 * Builds the agent message that loads one database's backup into another: the backup id and the
 * source deployment id say where the data comes from, while the stack name, Compose text and
 * Postgres names are the target's.
 */
#include "internal/quorlane/backup/restore_command.h"

namespace vl::backup {

agent::v1::ControlMessage RefreshCommand(const store::Backup& b,
                                         const std::string& source_deployment_id,
                                         const store::DatabaseInstance& target,
                                         const store::DeploymentSource& target_source,
                                         std::map<std::string, std::string> env,
                                         const std::string& download_url) {
  agent::v1::ControlMessage msg;
  auto* cmd = msg.mutable_restore();
  cmd->set_backup_id(b.ID);
  cmd->set_deployment_id(target.DeploymentID);
  cmd->set_download_url(download_url);
  cmd->set_stack_name(target_source.Name);
  cmd->set_compose_yaml(target_source.Compose);
  // env arrives by value, so its values can be moved out; map keys are const and are copied.
  for (auto& [k, v] : env) (*cmd->mutable_env())[k] = std::move(v);
  cmd->set_source_deployment_id(source_deployment_id);
  cmd->set_sync_postgres_password(true);
  cmd->set_postgres_username(target.AdminUsername);
  cmd->set_postgres_database(target.DatabaseName);
  return msg;
}

}  // namespace vl::backup
