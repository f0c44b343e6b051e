/*
 * Runs single psql statements in a managed PostgreSQL instance and starts the restore of a logical
 * backup into an instance of a newer major version. A migration reads target, backup and source
 * from the store, asks PgCommand whether the target is empty, and only then sends the restore
 * command to the target's server. The restore itself goes on after the action has returned. The
 * executor keeps a reference to the exec relay, which has to outlive it.
 */
#include "internal/quorlane/engine/database_migration.h"

#include <charconv>

#include <fmt/format.h>

#include "agent/v1/agent.pb.h"
#include "internal/quorlane/deploy/command_runner.h"
#include "internal/quorlane/store/store.h"

namespace vl::engine {
namespace {

constexpr auto kPgTimeout = std::chrono::seconds(30);
// Both limits are whole MiB (8 << 20 is 8388608 bytes), because the 413 message turns them back
// into a number with >> 20 and would show anything in between rounded down.
constexpr int64_t kCSVLimit = 8 << 20;
constexpr int64_t kTextLimit = 1 << 20;
constexpr auto kRestoreGrant = std::chrono::hours(24);

// The result is a view into s and lives no longer than its text. The early return covers text that
// is empty or all whitespace.
std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The integer before the first "."; nullopt when that is not a number.
std::optional<int> major(std::string_view version) {
  // Without a dot, find gives npos and substr keeps the whole text, so "16" and "16.4" both give
  // 16. In "17beta1" from_chars stops at the b, short of the end, and the result is nullopt.
  auto head = version.substr(0, version.find('.'));
  int v = 0;
  auto [p, ec] = std::from_chars(head.data(), head.data() + head.size(), v);
  if (ec != std::errc() || p != head.data() + head.size() || head.empty()) return std::nullopt;
  return v;
}

// Compares numbers, since as text "9.6" would sort after "16.2". False when either version can't
// be read, and for the same major (16.2 to 16.4), so both cases refuse the migration.
bool olderMajor(const store::DatabaseInstance& source, const store::DatabaseInstance& target) {
  auto s = major(source.Version), t = major(target.Version);
  return s && t && *s < *t;
}

Result<ActionOutcome> executeMigration(ExecRelay& relay, const Context& ctx, const Deployer& e,
                                       const store::Deployment& d, const ActionParams& params,
                                       const Actor& actor) {
  std::optional<DatabaseMigrationParams> p;
  if (params.DatabaseMigration) p = ParseDatabaseMigrationParams(*params.DatabaseMigration);
  if (!p) return Fail(NewActionError(400, "migration request is missing"));
  auto& st = e.st();
  auto target = st.GetDatabaseInstance(ctx, p->TargetID);
  if (!target) return Fail(target.error());
  // The gate decided on deployment d, so a target that belongs to another deployment is refused
  // here.
  if (target->DeploymentID != d.ID || target->Engine != "postgresql" || target->Phase != "running")
    return Fail(NewActionError(409, "migration target is not a running PostgreSQL instance"));
  auto b = st.GetBackup(ctx, p->BackupID);
  if (!b) return Fail(b.error());
  if (b->Status != "completed" || b->Format != "postgres_custom")
    return Fail(NewActionError(409, "migration backup is no longer available"));
  auto source = st.GetDatabaseInstanceByDeployment(ctx, b->DeploymentID);
  if (!source) return Fail(source.error());
  if (source->Engine != "postgresql" || !olderMajor(*source, *target))
    return Fail(NewActionError(409, "migration requires a newer PostgreSQL target"));
  auto count = PgCommand(ctx, e.dispatcher(), relay, *target, "", kUserRelationsSQL, false);
  if (!count) return Fail(count.error());
  // Unaligned, tuples-only output is trimmed to the bare number, which is why comparing with the
  // text "0" is enough.
  if (*count != "0") return Fail(NewActionError(409, "migration target must be empty"));
  std::string url = e.public_url() + "/api/agent/backups/" + b->ID + "/blob";
  // A backup from another server needs a grant before the target's server may fetch it. The grant
  // comes before the send, as the agent may start the download as soon as it has the command.
  if (b->ServerID != target->ServerID) {
    if (auto s = st.GrantBackupRestore(ctx, b->ID, target->ServerID, e.now() + kRestoreGrant); !s)
      return Fail(s.error());
    url += "?serverId=" + target->ServerID;
  }
  agent::v1::ControlMessage msg;
  auto* cmd = msg.mutable_restore();
  cmd->set_backup_id(b->ID);
  cmd->set_deployment_id(target->DeploymentID);
  cmd->set_download_url(url);
  cmd->set_postgres_username(target->AdminUsername);
  cmd->set_postgres_database(target->DatabaseName);
  cmd->set_postgres_logical(true);
  if (auto s = e.dispatcher().Send(target->ServerID, std::move(msg)); !s)
    return Fail(NewActionError(409, "target server not connected"));
  // The command is already on its way, so a failure here is only logged; an error would tell the
  // caller that nothing was started.
  if (auto s = st.StartBackupRestore(ctx, b->ID, target->DeploymentID); !s)
    e.log().Warn("failed to record restore start", {{"backup_id", b->ID}, {"error", s.error()}});
  e.Event(ctx, target->DeploymentID, "pending",
          "PostgreSQL major migration requested from backup " + b->ID, actor.ID);
  e.Audit(ctx, actor, "database.major_migration", "database", target->ID,
          "PostgreSQL logical migration dispatched",
          {{"sourceDatabaseId", source->ID}, {"backupId", b->ID}});
  ActionOutcome out;
  out.DeploymentID = target->DeploymentID;
  out.Status = "dispatched";
  out.Message = "PostgreSQL migration started";
  return out;
}

}  // namespace

Result<std::string> PgCommand(const Context& ctx, deploy::Dispatcher& dispatcher, ExecRelay& relay,
                              const store::DatabaseInstance& inst, std::string_view database,
                              std::string_view sql, bool csv) {
  std::string db(database);
  if (db.empty()) db = inst.DatabaseName;
  if (db.empty()) db = "postgres";
  // -q: without it psql writes each statement's command tag ("DROP TABLE")
  // before the rows, into the CSV.
  std::vector<std::string> argv = {
      "psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-P", "pager=off", "-U", inst.AdminUsername,
      "-d",   db};
  if (csv) {
    argv.insert(argv.end(), {"--csv", "-P", "footer=off"});
  } else {
    argv.insert(argv.end(), {"-A", "-t"});
  }
  argv.insert(argv.end(), {"-c", std::string(sql)});
  const int64_t limit = csv ? kCSVLimit : kTextLimit;
  auto r = deploy::RunCommandWithInput(ctx, dispatcher, relay, inst.ServerID,
                                       "vl-" + inst.DeploymentID + "-" + inst.PrimaryService,
                                       kPgTimeout, argv, "", limit);
  if (!r)
    return Fail(NewActionError(
        502, fmt::format("database command could not run: {}", r.error().Message())));
  // The exit code is looked at before the truncation flag, so a refused statement is answered with
  // psql's own text even when its output was also cut off.
  if (r->ExitCode != 0) {
    std::string_view why = trim(r->Stderr);
    if (why.empty()) why = trim(r->Output);
    return Fail(NewActionError(400, fmt::format("PostgreSQL rejected the command: {}", why)));
  }
  if (r->Truncated)
    return Fail(NewActionError(
        413,
        fmt::format("result exceeds the {} MB download limit; narrow the query", limit >> 20)));
  // Drops each carriage return, one inside a CSV value included, and then trims both ends, so the
  // result can differ from psql's exact bytes.
  std::string out;
  out.reserve(r->Output.size());
  for (char c : r->Output)
    if (c != '\r') out.push_back(c);
  return std::string(trim(out));
}

nlohmann::ordered_json ToJSON(const DatabaseMigrationParams& p) {
  return {{"targetId", p.TargetID}, {"backupId", p.BackupID}};
}

std::optional<DatabaseMigrationParams> ParseDatabaseMigrationParams(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  auto t = j.find("targetId"), b = j.find("backupId");
  if (t == j.end() || b == j.end() || !t->is_string() || !b->is_string()) return std::nullopt;
  return DatabaseMigrationParams{t->get<std::string>(), b->get<std::string>()};
}

DatabaseAction DatabaseMigrationExecutor(ExecRelay& relay) {
  return [&relay](const Context& ctx, const Deployer& e, const store::Deployment& d,
                  const ActionParams& params,
                  const Actor& actor) { return executeMigration(relay, ctx, e, d, params, actor); };
}

}  // namespace vl::engine
