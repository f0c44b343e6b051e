// Filling a PostgreSQL database from backups: a refresh from another
// database's consistent volume backup, the logical (custom-format) backup, and
// the migration that loads one into a database of a newer major version.
#include "agent/v1/agent.pb.h"
#include "internal/quorlane/api/core/audit.h"
#include "internal/quorlane/api/core/body_fields.h"
#include "internal/quorlane/api/core/engine_answers.h"
#include "internal/quorlane/api/databases/databases.h"
#include "internal/quorlane/backup/restore_command.h"
#include "internal/quorlane/backup/start.h"
#include "internal/quorlane/engine/database_migration.h"
#include "internal/quorlane/link/link.h"
#include "internal/quorlane/store/errors.h"
#include "internal/quorlane/store/store.h"
#include "internal/quorlane/vault/vault.h"
#include "internal/shared/json/json.h"
#include "internal/shared/text/ids.h"

namespace vl::api {
namespace {

using engine::NewActionError;

// Counted from the moment BackupDownloadURL stores the grant, not from when the agent begins its
// download.
constexpr auto kRestoreGrant = std::chrono::hours(24);

// The backupId member of the body; empty when the body is not JSON or lacks it.
std::string backupIDFrom(const Request& r) {
  auto j = vl::json::TryParse(r.body);
  if (j.is_discarded() || !j.is_object()) return "";
  auto it = j.find("backupId");
  // A member that is not a string, such as the number 5, counts as missing too. Callers then need
  // a single test for emptiness.
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The backup of `id`, or nullopt after the answer (404 plain "backup not found").
std::optional<store::Backup> loadBackup(const DatabaseAPI& a, const Context& ctx,
                                        const std::string& id, Response& w) {
  // An id that is not a UUID never reaches the store. It is turned into the same ErrNotFound, so
  // malformed and unknown ids get the same 404.
  auto b = IsUUID(id) ? a.st->GetBackup(ctx, id) : Result<store::Backup>(Fail(store::ErrNotFound));
  if (!b) {
    if (b.error().Is(store::ErrNotFound)) {
      httpserver::Error(w, "backup not found", 404);
    } else {
      WriteActionError(w, a.log, b.error());
    }
    return std::nullopt;
  }
  return std::move(*b);
}

// A version that cannot be read makes the result false, so two unreadable versions do not count as
// equal.
bool samePostgresMajor(const store::DatabaseInstance& a, const store::DatabaseInstance& b) {
  auto ma = PostgresMajor(a.Version), mb = PostgresMajor(b.Version);
  return ma && mb && *ma == *mb;
}

// Replaces the target's data with a volume backup of another database. The checks run from the
// target to the backup to its source, and the command is then sent to the agent without waiting
// for its outcome, hence the 202.
Handler handleRefreshFromBackup(std::shared_ptr<const DatabaseAPI> a) {
  return [a](Request& r, Response& w) {
    auto target = LoadInstance(*a, r, w);
    if (!target) return;
    const engine::Actor actor = ActorFromRequest(r);
    if (!CanManageInstance(actor, *target))
      return httpserver::Error(w, "only the database owner or an admin can refresh it", 403);
    if (target->Engine != "postgresql")
      return httpserver::Error(w, "refresh currently supports PostgreSQL", 501);
    std::string backup_id = backupIDFrom(r);
    if (backup_id.empty()) return httpserver::Error(w, "backupId is required", 400);
    auto b = loadBackup(*a, r.ctx, backup_id, w);
    if (!b) return;
    // The volumes are taken over as files, so the backup must have been made while the database
    // was quiesced; a logical backup has another format and is refused here.
    if (b->Status != "completed" || b->Format != "volumes" || !b->Quiesced)
      return httpserver::Error(w, "refresh requires a completed, consistent backup", 409);
    if (b->DeploymentID == target->DeploymentID)
      return httpserver::Error(w, "use restore for a backup of this same instance", 400);
    auto source = a->st->GetDatabaseInstanceByDeployment(r.ctx, b->DeploymentID);
    if (!source)
      return WriteActionError(w, a->log, NewActionError(404, "source database is unavailable"));
    // The refresh brings the source's data into the target, so the right to manage the target is
    // not enough.
    if (!CanManageInstance(actor, *source))
      return httpserver::Error(w, "access to the source database is required", 403);
    // A volume brings its whole cluster along, roles and database names included, and PostgreSQL
    // cannot open a data directory of another major version. The target's stored user and database
    // names would no longer fit if they differed from the source's.
    if (source->Engine != "postgresql" || !samePostgresMajor(*source, *target) ||
        source->AdminUsername != target->AdminUsername ||
        source->DatabaseName != target->DatabaseName)
      return httpserver::Error(w,
                               "source and target must have the same PostgreSQL major version, "
                               "administrator, and primary database name",
                               409);
    auto dep = a->st->GetDeployment(r.ctx, target->DeploymentID);
    if (!dep) return WriteActionError(w, a->log, dep.error());
    auto src = a->st->ResolveDeploymentSource(r.ctx, *dep);
    if (!src) return WriteActionError(w, a->log, src.error());
    auto env = a->vault->ResolveEnv(r.ctx, dep->Env);
    if (!env) return WriteActionError(w, a->log, env.error());
    // This has to be checked before env is moved into the command below. A missing password and an
    // empty one are refused alike.
    if (auto pw = env->find("DB_PASSWORD"); pw == env->end() || pw->second.empty())
      return httpserver::Error(w, "target has no administrator password", 409);
    // The target's server id is passed because the backup may lie with another server, in which
    // case this call also stores a grant.
    auto url = BackupDownloadURL(*a, r.ctx, *b, target->ServerID);
    if (!url) return WriteActionError(w, a->log, url.error());
    auto msg =
        backup::RefreshCommand(*b, source->DeploymentID, *target, *src, std::move(*env), *url);
    // Send succeeds or fails at once, and the restore, the event and the audit entry are recorded
    // after it. With the server disconnected, the target therefore keeps its phase.
    if (auto s = a->link->dispatcher.Send(target->ServerID, std::move(msg)); !s)
      return WriteActionError(w, a->log, NewActionError(409, "target server not connected"));
    // The database is being replaced from now on: it says so at once, not
    // once the agent's redeploy reports.
    if (auto s = a->st->StartVolumeRestore(r.ctx, b->ID, target->DeploymentID); !s)
      a->log.Warn("failed to record restore start", {{"backup_id", b->ID}, {"error", s.error()}});
    // The event belongs to the target's deployment; the audit entry below also names the source,
    // so both ends of the copy can be traced.
    a->d->Event(r.ctx, target->DeploymentID, "pending", "refresh requested from backup " + b->ID,
                actor.ID);
    a->d->Audit(r.ctx, actor, "database.refresh", "database", target->ID,
                "database refresh requested",
                nlohmann::json{{"sourceDatabaseId", source->ID}, {"backupId", b->ID}});
    httpserver::WriteJSON(
        w, 202, nlohmann::json{{"deploymentId", target->DeploymentID}, {"backupId", b->ID}});
  };
}

// Starts the kind of backup that handlePostgresMigrate accepts. It goes through the same
// backup::Start as the volume backup, with the logical flag and the database's own administrator
// and name added.
Handler handlePostgresLogicalBackup(std::shared_ptr<const DatabaseAPI> a) {
  return [a](Request& r, Response& w) {
    const engine::Actor actor = ActorFromRequest(r);
    auto inst = PostgresInstance(*a, r, w, true);
    if (!inst) return;
    auto d = a->st->GetDeployment(r.ctx, inst->DeploymentID);
    if (!d) return WriteActionError(w, a->log, d.error());
    // Members not named here, Quiesce among them, keep their defaults. The names must stay in the
    // order of the struct's declaration, as C++ demands of designated initializers. Deployment
    // points into d, which has to outlive Start.
    backup::StartRequest req{.Deployment = &*d,
                             .CreatedBy = actor.ID,
                             .Origin = "manual",
                             .PostgresLogical = true,
                             .PostgresUsername = inst->AdminUsername,
                             .PostgresDatabase = inst->DatabaseName};
    auto id = backup::Start(r.ctx, a->log, *a->st, a->link->dispatcher, a->publicURL, req);
    if (!id) return WriteActionError(w, a->log, id.error());
    a->d->Audit(r.ctx, actor, "database.logical_backup", "database", inst->ID,
                "logical PostgreSQL backup requested", nlohmann::json{{"backupId", *id}});
    httpserver::WriteJSON(w, 202, nlohmann::json{{"backupId", *id}});
  };
}

// Checks that the backup, its source and the target fit together, then submits a
// "database_migration" action. Unlike the refresh, it loads into a newer major version and goes
// through the governed path with its maintenance-window options.
Handler handlePostgresMigrate(std::shared_ptr<const DatabaseAPI> a) {
  return [a](Request& r, Response& w) {
    const engine::Actor actor = ActorFromRequest(r);
    auto target = PostgresInstance(*a, r, w, true);
    if (!target) return;
    auto j = vl::json::TryParse(r.body);
    engine::GateOptions gate;
    std::string backup_id;
    if (j.is_object()) {
      backup_id = backupIDFrom(r);
      // A window option of the wrong type clears the id, so the request falls into the 400 below.
      // A body that is not an object gets there as well, since the id was never set.
      if (!body::Bool(j, "overrideMaintenanceWindow", gate.OverrideMaintenanceWindow) ||
          !body::Bool(j, "scheduleForMaintenanceWindow", gate.ScheduleForMaintenanceWindow))
        backup_id.clear();
    }
    if (backup_id.empty()) return httpserver::Error(w, "backupId is required", 400);
    auto b = loadBackup(*a, r.ctx, backup_id, w);
    if (!b) return;
    if (b->Status != "completed" || b->Format != "postgres_custom")
      return httpserver::Error(w, "a completed PostgreSQL logical backup is required", 409);
    auto source = a->st->GetDatabaseInstanceByDeployment(r.ctx, b->DeploymentID);
    if (!source) return httpserver::Error(w, "source database is unavailable", 404);
    if (!CanManageInstance(actor, *source))
      return httpserver::Error(w, "access to the source database is required", 403);
    // The major must rise: from 15 to 16 goes on, 16 to 16 and 17 to 16 are refused. Both
    // optionals are tested before they are dereferenced.
    auto sm = PostgresMajor(source->Version), tm = PostgresMajor(target->Version);
    if (source->Engine != "postgresql" || !sm || !tm || *sm >= *tm)
      return httpserver::Error(w, "target must run a newer PostgreSQL major version", 409);
    // Asks the running target itself how many user relations it holds. The answer comes back as
    // text, hence the comparison with "0"; a failed query ends the request and is not taken for an
    // empty database.
    auto count = PgCommand(*a, r, *target, "", engine::kUserRelationsSQL, false);
    if (!count) return WriteActionError(w, a->log, count.error());
    if (*count != "0") return httpserver::Error(w, "migration target must be empty", 409);
    auto d = a->st->GetDeployment(r.ctx, target->DeploymentID);
    if (!d) return WriteActionError(w, a->log, d.error());
    engine::ActionParams params;
    // Just the two ids travel with the action; the backup and the target are not copied into its
    // parameters.
    params.DatabaseMigration =
        nlohmann::json(engine::ToJSON(engine::DatabaseMigrationParams{target->ID, b->ID}));
    engine::ActionScope scope;
    auto out = a->d->Submit(scope.ctx(), *d, "database_migration", gate, false, params, actor);
    if (!out) return WriteActionError(w, a->log, out.error());
    httpserver::WriteJSON(w, 202, engine::ToJSON(*out));
  };
}

}  // namespace

// Gives the address from which the target's agent fetches the backup. On the backup's own server
// the plain address is enough. For a target on another server, such as a backup of s1 going to s2,
// a 24-hour grant is stored and ?serverId=s2 is appended.
Result<std::string> BackupDownloadURL(const DatabaseAPI& a, const Context& ctx,
                                      const store::Backup& b, std::string_view target_server) {
  std::string url = a.publicURL + "/api/agent/backups/" + b.ID + "/blob";
  if (target_server == b.ServerID) return url;
  // The grant is written before the address is handed out. If that fails the caller gets the error
  // and no address, and so sends no command.
  if (auto s = a.st->GrantBackupRestore(ctx, b.ID, target_server,
                                        std::chrono::system_clock::now() + kRestoreGrant);
      !s)
    return Fail(s.error());
  return url + "?serverId=" + std::string(target_server);
}

// As with the lifecycle routes, these entries build their handlers on demand and share the one API
// object.
void AddRefreshRoutes(PatternHandlers& out, const std::shared_ptr<const DatabaseAPI>& a) {
  out["POST /api/databases/{id}/refresh-from-backup"] = [a] { return handleRefreshFromBackup(a); };
  out["POST /api/databases/{id}/logical-backups"] = [a] { return handlePostgresLogicalBackup(a); };
  out["POST /api/databases/{id}/migrate-from-backup"] = [a] { return handlePostgresMigrate(a); };
}

}  // namespace vl::api
