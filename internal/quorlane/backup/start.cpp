/*
 * Creates the backup record first and then sends the agent its command, because both the command
 * and its upload URL contain the record's id. When the send fails, the id travels back inside the
 * error, where AsServerNotConnected finds it.
 */
#include "internal/quorlane/backup/start.h"

#include "agent/v1/agent.pb.h"
#include "internal/quorlane/deploy/dispatcher.h"
#include "internal/quorlane/store/store.h"

namespace vl::backup {

// The kind is tested first, so an error of another kind gives nullptr without its detail being
// read.
const ServerNotConnected* AsServerNotConnected(const Error& e) {
  if (!e.Is(ErrServerNotConnected)) return nullptr;
  return e.Detail<ServerNotConnected>();
}

Result<std::string> Start(const Context& ctx, const log::Logger& log, store::Store& st,
                          deploy::Dispatcher& dispatcher, std::string_view public_url,
                          const StartRequest& req) {
  // The caller must set req.Deployment: it defaults to nullptr and is dereferenced at once.
  const auto& d = *req.Deployment;
  auto id = st.CreateBackup(ctx, d.ID, d.ServerID, req.CreatedBy, req.Origin, req.Quiesce,
                            req.PostgresLogical ? "postgres_custom" : "volumes");
  if (!id) return Fail(id.error());
  agent::v1::ControlMessage msg;
  auto* b = msg.mutable_backup();
  b->set_backup_id(*id);
  b->set_deployment_id(d.ID);
  b->set_upload_url(std::string(public_url) + "/api/agent/backups/" + *id + "/blob");
  b->set_quiesce(req.Quiesce);
  b->set_postgres_logical(req.PostgresLogical);
  b->set_postgres_username(req.PostgresUsername);
  b->set_postgres_database(req.PostgresDatabase);
  if (auto s = dispatcher.Send(d.ServerID, std::move(msg)); !s) {
    log.Warn("failed to dispatch backup command", {{"backup_id", *id}, {"error", s.error()}});
    (void)st.UpdateBackupStatus(ctx, *id, "failed", "server not connected: " + s.error().Message());
    Error e(Wrap(s.error(), "server not connected"));
    e.Also(ErrServerNotConnected);
    e.WithDetail(ServerNotConnected{*id});
    return Fail(e);
  }
  // Read after the send: a session that replaced the one it went to between
  // the two is missed (the backup may still end well), never one blamed wrongly.
  if (auto s = st.SetBackupAgentSession(ctx, *id, dispatcher.Connection(d.ServerID).generation); !s)
    log.Warn("failed to record the backup's agent session",
             {{"backup_id", *id}, {"error", s.error()}});
  // The command has already gone out here, so a session that could not be recorded is only logged
  // and the caller still gets the id.
  return *id;
}

}  // namespace vl::backup
