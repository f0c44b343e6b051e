// A database after its creation: reconfiguration (a governed action),
// removal, backup policy and on-demand backup.
#include <fmt/format.h>

#include "agent/v1/agent.pb.h"
#include "internal/quorlane/api/core/audit.h"
#include "internal/quorlane/api/core/body_fields.h"
#include "internal/quorlane/api/core/engine_answers.h"
#include "internal/quorlane/api/databases/databases.h"
#include "internal/quorlane/backup/start.h"
#include "internal/quorlane/deploy/agent_call.h"
#include "internal/quorlane/engine/database_actions.h"
#include "internal/quorlane/link/link.h"
#include "internal/quorlane/store/store.h"
#include "internal/shared/json/json.h"
#include "internal/shared/scope/scope_exit.h"

namespace vl::api {
namespace {

using OJ = nlohmann::ordered_json;
using engine::NewActionError;

// Read by handleCreateBackup alone. The comparison there is "greater than", so a body of exactly
// 4096 bytes still passes and one of 4097 is answered with 400.
constexpr size_t kBackupBodyLimit = 4096;

nlohmann::json errorJSON(std::string_view msg) {
  return nlohmann::json{{"error", msg}};
}

// The edition of a SQL Server database, as its Compose text holds it.
std::string editionFrom(std::string_view compose) {
  // The first occurrence of the key counts, and its value runs to the end of that line or of the
  // text. A line MSSQL_PID: "Express" gives Express, and a text without the key gives an empty
  // string.
  constexpr std::string_view key = "MSSQL_PID: ";
  auto at = compose.find(key);
  if (at == std::string_view::npos) return "";
  auto end = compose.find('\n', at);
  std::string v(compose.substr(at + key.size(), end == std::string_view::npos
                                                    ? std::string_view::npos
                                                    : end - at - key.size()));
  // Quotes come off as a pair: "Express" with its quotes is 9 characters, and substr(1, 7) leaves
  // the word. The size test comes first because front() needs a character and size() - 2 would
  // wrap round for a value of one character.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
  return v;
}

// Merges the request with the stored settings, renders a new Compose text from the result and
// submits it as a "database_reconfigure" action. The handler itself writes nothing to the store,
// so a refusal at any check before Submit leaves the database as it was. Success is 202, since the
// action is handed over here and not awaited as a finished change.
Handler handleReconfigure(std::shared_ptr<const DatabaseAPI> a) {
  return [a](Request& r, Response& w) {
    auto inst = LoadInstance(*a, r, w);
    if (!inst) return;
    const engine::Actor actor = ActorFromRequest(r);
    if (!CanManageInstance(actor, *inst))
      return httpserver::Error(w, "only the database owner or an admin can change it", 403);
    // A failed change leaves the earlier containers running: changing again
    // (or back) is the way out of it.
    if (inst->Phase != "running" && inst->Phase != "failed")
      return httpserver::Error(w, "database must be running", 409);
    auto j = vl::json::TryParse(r.body);
    engine::GateOptions gate;
    std::string version;
    int64_t memory = 0, storage = 0;
    double cpus = 0;
    // TryParse reports bad JSON as a discarded value, so that is tested before any member is read.
    // The helpers fill the variables in place, and a member of the wrong type ends in the same 400
    // as broken JSON.
    if (j.is_discarded() || !j.is_object() ||
        !body::Bool(j, "overrideMaintenanceWindow", gate.OverrideMaintenanceWindow) ||
        !body::Bool(j, "scheduleForMaintenanceWindow", gate.ScheduleForMaintenanceWindow) ||
        !body::String(j, "version", version) || !body::Int(j, "memoryMb", memory) ||
        !body::Int(j, "storageGb", storage))
      return httpserver::Error(w, "invalid request", 400);
    // CPU counts may be fractions such as 1.5, so the member is read as a double. The is_number
    // test has to precede get<double>, which throws on a string.
    if (const auto* c = body::member(j, "cpus")) {
      if (!c->is_number()) return httpserver::Error(w, "invalid request", 400);
      cpus = c->get<double>();
    }
    // Zero and the empty text mean "keep what is stored". A body with just memoryMb 4096 therefore
    // keeps version, CPUs and storage, and an explicit 0 acts like a missing member. The checks
    // below rely on all four values being filled in.
    if (version.empty()) version = inst->Version;
    if (memory == 0) memory = inst->MemoryMB;
    if (cpus == 0) cpus = inst->CPUs;
    if (storage == 0) storage = inst->StorageGB;
    // This compares the whole version text, so a step from 16.2 to 16.4 counts as a change
    // although the major version stays the same.
    const bool versionChanges = version != inst->Version;
    // PostgreSQL may change its version within one major: 16.2 to 16.4 goes on, 16.2 to 17.0 is
    // answered with 409. For the other engines any difference in the version text is answered with
    // 501, while memory, CPU and storage changes go on.
    if (inst->Engine == "postgresql") {
      auto cur = PostgresMajor(inst->Version);
      // An unreadable stored version is not the caller's mistake, so it goes through
      // WriteActionError, whereas an unreadable requested one is a plain 400.
      if (!cur) return WriteActionError(w, a->log, cur.error());
      auto next = PostgresMajor(version);
      if (!next) return httpserver::Error(w, "invalid PostgreSQL version", 400);
      if (*cur != *next)
        return httpserver::WriteJSON(
            w, 409,
            errorJSON("major-version changes require a controlled migration into a new instance; "
                      "an in-place image swap is unsafe"));
    } else if (versionChanges) {
      return httpserver::WriteJSON(
          w, 501,
          errorJSON("version changes for this engine require an engine-specific upgrade path"));
    }
    // Equal is allowed, which lets a request that leaves storage out pass. With 20 GB stored, 20
    // and 30 go on and 10 is refused.
    if (storage < inst->StorageGB)
      return httpserver::Error(w, "storage allocation cannot be reduced", 400);
    // Just PostgreSQL minor changes get here, because other engines have returned already. Changes
    // of memory, CPUs or storage alone need no backup.
    if (versionChanges) {
      auto backups = a->st->ListBackupsForDeployment(r.ctx, inst->DeploymentID);
      if (!backups) return WriteActionError(w, a->log, backups.error());
      const auto since = std::chrono::system_clock::now() - std::chrono::hours(24);
      bool recent = false;
      // One single backup must meet all four conditions; a quiesced one from two days ago and an
      // unquiesced one from today do not add up. Logical backups have another format and do not
      // count. One created 23 hours ago is recent enough, one created 25 hours ago is not.
      for (const auto& b : *backups)
        recent |=
            b.Status == "completed" && b.Quiesced && b.Format == "volumes" && b.CreatedAt > since;
      if (!recent)
        return httpserver::WriteJSON(
            w, 409,
            errorJSON("take a completed consistent volume backup within the past 24 hours before "
                      "changing the PostgreSQL image"));
    }
    const auto* e = dbcatalog::Get(inst->Engine);
    if (!e) return httpserver::Error(w, "unknown engine", 500);
    // The file id is optional and is dereferenced on the next line, so a database without one has
    // to leave here.
    if (!inst->ComposeFileID) return httpserver::Error(w, "database has no Compose source", 409);
    auto file = a->st->GetComposeFile(r.ctx, *inst->ComposeFileID);
    if (!file) return WriteActionError(w, a->log, file.error());
    // Name, credentials, port, access and profile are copied from the stored instance, and the
    // four values below come from the merged request. A field left out here would be rendered with
    // its default and alter the database without anyone asking for it.
    dbcatalog::Options o;
    o.Name = inst->Name;
    o.DatabaseName = inst->DatabaseName;
    o.Username = inst->AdminUsername;
    o.Port = inst->Port;
    o.Access = inst->Access;
    o.HighAvailability = inst->HighAvailability;
    o.Profile = inst->Profile;
    o.Version = version;
    o.MemoryMB = memory;
    o.CPUs = cpus;
    o.StorageGB = storage;
    // The edition stays what the running text has; the licence was accepted
    // when the database was created.
    o.Edition = editionFrom(file->Content);
    o.AcceptLicense = true;
    // From here on the normalized options n are used and not o: capacity, rendering and the action
    // parameters must all see the same numbers.
    auto n = e->Normalize(o);
    if (!n) return httpserver::Error(w, n.error().Message(), 400);
    auto server = a->st->GetServer(r.ctx, inst->ServerID);
    if (!server) return WriteActionError(w, a->log, server.error());
    if (auto s = CheckServerCapacity(*server, *e, *n); !s)
      return WriteActionError(w, a->log, s.error());
    // A rendering error is wrapped as a 400, as it stems from the chosen options and not from the
    // store.
    auto plan = e->Render(*n);
    if (!plan) return WriteActionError(w, a->log, NewActionError(400, plan.error().Message()));
    auto d = a->st->GetDeployment(r.ctx, inst->DeploymentID);
    if (!d) return WriteActionError(w, a->log, d.error());
    // The values go in by position, so their order must follow the struct. The last one is the
    // version of the Compose file from which the edition was read, which ties the new text to the
    // text it was based on.
    engine::DatabaseConfigParams p{inst->ID,     n->Version,        n->MemoryMB,  n->CPUs,
                                   n->StorageGB, plan->ComposeYAML, file->Version};
    engine::ActionParams params;
    params.DatabaseConfig = nlohmann::json(engine::ToJSON(p));
    // Submit gets the context of this scope and not r.ctx, which the reads above use. The scope
    // has to stay alive until Submit has returned.
    engine::ActionScope scope;
    auto out = a->d->Submit(scope.ctx(), *d, "database_reconfigure", gate, false, params, actor);
    if (!out) return WriteActionError(w, a->log, out.error());
    // The answer carries null and not an empty array when the plan has no warnings.
    OJ warnings = OJ::array();
    for (const auto& s : plan->Warnings) warnings.push_back(s);
    httpserver::WriteJSON(w, 202,
                          OJ{{"deployment", engine::ToJSON(*out)},
                             {"warnings", plan->Warnings.empty() ? OJ(nullptr) : warnings}});
  };
}

// Takes the stack down through the agent first and changes the records afterwards. If the agent
// cannot be reached or refuses, the records are untouched and the database stays visible and can
// be removed by a later request.
Handler handleRemoveDatabase(std::shared_ptr<const DatabaseAPI> a) {
  return [a](Request& r, Response& w) {
    auto inst = LoadInstance(*a, r, w);
    if (!inst) return;
    const engine::Actor actor = ActorFromRequest(r);
    if (!CanManageInstance(actor, *inst))
      return httpserver::Error(w, "only the database owner or an admin can remove it", 403);
    deploy::Command cmd(inst->ServerID);
    cmd.Payload(&agent::v1::ControlMessage::mutable_undeploy)
        ->set_deployment_id(inst->DeploymentID);
    auto res = deploy::SendAndAwait(r.ctx, a->link->dispatcher, a->link->op_waiter, std::move(cmd));
    // Two kinds of failure are told apart: no result from the agent at all gives 502, while a
    // result that reports failure gives 409 with the agent's own message.
    if (!res)
      return httpserver::WriteJSON(
          w, 502, errorJSON(fmt::format("could not remove database stack: {}", res.error())));
    if (!(*res)->success())
      return httpserver::WriteJSON(
          w, 409,
          errorJSON(fmt::format("could not remove database stack: {}", (*res)->error_message())));
    // The stack is gone: what follows runs to its end.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), engine::kActionTimeout);
    // Releases the timeout context on each way out, including the early error returns. That
    // context comes from Background and not from r.ctx, so a client that hangs up does not stop
    // the clean-up; kActionTimeout limits it instead.
    ScopeExit cancelOnExit(cancel);
    // The phase is written before the instance is deleted. Should this write fail, the instance is
    // still there for LoadInstance to find.
    if (auto s = a->st->UpdateDeploymentPhase(ctx, inst->DeploymentID, "removed"); !s)
      return WriteActionError(w, a->log, s.error());
    if (auto s = a->st->DeleteDatabaseInstance(ctx, inst->ID); !s)
      return WriteActionError(w, a->log, s.error());
    // Its name is free for a new database: the file is hidden as an unused one is, its history
    // kept for the removed deployment that refers to it.
    if (inst->ComposeFileID) {
      // A file that is already gone counts as released. Other errors are logged and the handler
      // goes on, because the database itself is removed by now and the answer should say so.
      if (auto s = a->st->DeleteComposeFile(ctx, *inst->ComposeFileID);
          !s && !s.error().Is(store::ErrNotFound))
        a->log.Warn("failed to release the removed database's compose file",
                    {{"database_id", inst->ID}, {"error", s.error()}});
    }
    // The event belongs to the deployment, whose record remains, and the audit entry names the
    // database by its id, whose record has just been deleted.
    a->d->Event(ctx, inst->DeploymentID, "removed",
                "database removed; volumes and backups retained", actor.ID);
    a->d->Audit(ctx, actor, "database.remove", "database", inst->ID,
                "database instance removed; volumes and backups retained",
                nlohmann::json::object());
    w.status = 204;
  };
}

// Builds a complete policy from the body and stores it in place of the old one: the previous
// values are not merged in, unlike in handleReconfigure. Validation is left to BackupPolicyFrom,
// whose error becomes the answer.
Handler handleUpdateBackupPolicy(std::shared_ptr<const DatabaseAPI> a) {
  return [a](Request& r, Response& w) {
    const engine::Actor actor = ActorFromRequest(r);
    auto inst = LoadInstance(*a, r, w);
    if (!inst) return;
    if (!CanManageInstance(actor, *inst))
      return httpserver::Error(
          w, "only the database's owner or an admin can change its backup policy", 403);
    auto j = vl::json::TryParse(r.body);
    std::string cron;
    bool consistent = true;
    int64_t days = 0, count = 0;
    if (j.is_discarded() || !j.is_object() || !body::String(j, "cron", cron) ||
        !body::Bool(j, "consistent", consistent) || !body::Int(j, "retentionDays", days) ||
        !body::Int(j, "retentionCount", count))
      return httpserver::Error(w, "invalid request body", 400);
    // The flag separates "not given" from an explicit true or false, so the initial true of the
    // variable never reaches the policy on its own. A body without the member passes nullopt on.
    std::optional<bool> flag;
    if (body::member(j, "consistent")) flag = consistent;
    const auto* e = dbcatalog::Get(inst->Engine);
    // An engine missing from the catalog is treated as one that keeps data on disk. The time comes
    // from the engine's clock, not straight from the system clock.
    auto policy = BackupPolicyFrom(cron, flag, days, count, e ? e->Persistent : true, a->d->now());
    if (!policy) return WriteActionError(w, a->log, policy.error());
    if (auto s = a->st->UpdateDatabaseBackupPolicy(r.ctx, inst->ID, *policy); !s)
      return WriteActionError(w, a->log, s.error());
    a->d->Audit(r.ctx, actor, "database.backup_policy", "database", inst->ID,
                "backup policy of database " + inst->Name + " updated",
                {{"cron", policy->Cron ? nlohmann::json(*policy->Cron) : nlohmann::json(nullptr)},
                 {"consistent", policy->Consistent},
                 {"retentionDays", policy->RetentionDays},
                 {"retentionCount", policy->RetentionCount}});
    // The instance is read again because inst still holds the policy from before the update.
    auto fresh = a->st->GetDatabaseInstance(r.ctx, inst->ID);
    if (!fresh) return WriteActionError(w, a->log, fresh.error());
    httpserver::WriteJSON(w, 200, DatabaseView(*fresh));
  };
}

// Starts a manual backup with the consistency setting of the stored policy, which a body may
// override for this one run. The policy itself is not changed.
Handler handleCreateBackup(std::shared_ptr<const DatabaseAPI> a) {
  return [a](Request& r, Response& w) {
    const engine::Actor actor = ActorFromRequest(r);
    auto inst = LoadInstance(*a, r, w);
    if (!inst) return;
    const auto* e = dbcatalog::Get(inst->Engine);
    if (e && !e->Persistent)
      return httpserver::Error(
          w, "this engine keeps no data on disk, so there is nothing to back up", 400);
    bool consistent = inst->BackupConsistent;
    auto declared = r.headers.Find("Content-Length");
    // A declared length other than 0 leads into the parsing even when the body is empty. With no
    // body and a Content-Length of 0, or none, the stored setting is used as it is.
    if (!r.body.empty() || (declared && *declared != "0")) {
      if (r.body.size() > kBackupBodyLimit)
        return httpserver::Error(w, "invalid backup request", 400);
      auto j = DecodeOptionalBody(r);
      // Starting from the stored setting means a body without the member leaves it unchanged.
      bool value = consistent;
      if (!j || !body::Bool(*j, "consistent", value))
        return httpserver::Error(w, "invalid backup request", 400);
      // Naming the member is what needs the right to manage the database, even if the value equals
      // the stored one.
      if (body::member(*j, "consistent")) {
        if (!CanManageInstance(actor, *inst))
          return httpserver::Error(
              w, "only the database owner or an admin can override backup consistency", 403);
        consistent = value;
      }
    }
    auto d = a->st->GetDeployment(r.ctx, inst->DeploymentID);
    if (!d) return WriteActionError(w, a->log, d.error());
    backup::StartRequest req;
    // The request holds a pointer into d, so d must outlive the call to Start.
    req.Deployment = &*d;
    req.CreatedBy = actor.ID;
    req.Origin = "manual";
    req.Quiesce = consistent;
    auto id = backup::Start(r.ctx, a->log, *a->st, a->link->dispatcher, a->publicURL, req);
    if (!id) {
      // This error carries the id of a backup, which is passed to the client along with the 409 so
      // that it can look the backup up.
      if (const auto* nc = backup::AsServerNotConnected(id.error()))
        return httpserver::WriteJSON(
            w, 409, nlohmann::json{{"error", "server not connected"}, {"backupId", nc->BackupID}});
      return WriteActionError(w, a->log, id.error());
    }
    httpserver::WriteJSON(w, 202, nlohmann::json{{"backupId", *id}});
  };
}

}  // namespace

// The map holds factories: a handler is built when its entry is called, and the captured shared
// pointer keeps the API object alive until then.
void AddLifecycleRoutes(PatternHandlers& out, const std::shared_ptr<const DatabaseAPI>& a) {
  out["PATCH /api/databases/{id}/configuration"] = [a] { return handleReconfigure(a); };
  out["DELETE /api/databases/{id}"] = [a] { return handleRemoveDatabase(a); };
  out["PUT /api/databases/{id}/backup-policy"] = [a] { return handleUpdateBackupPolicy(a); };
  out["POST /api/databases/{id}/backups"] = [a] { return handleCreateBackup(a); };
}

}  // namespace vl::api
