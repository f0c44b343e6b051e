// The deployment engine's building blocks: action errors and their answer, the
// parameter and outcome records, events, audit events, descriptions, the
// Compose loader as the engine uses it and the dispatch of a whole stack.
#include "internal/quorlane/engine/engine.h"
#include "internal/quorlane/engine/database_actions.h"

#include <array>
#include <ctime>

#include "agent/v1/agent.pb.h"
#include "internal/quorlane/deploy/build_bus.h"
#include "internal/quorlane/deploy/dispatcher.h"
#include "internal/quorlane/deploy/waiter.h"
#include "internal/quorlane/link/link.h"
#include "internal/quorlane/store/store.h"
#include "internal/shared/json/json.h"
#include "internal/shared/text/quote.h"
#include "internal/shared/text/timefmt.h"

namespace vl::engine {

// The status rides along as a typed detail of an ordinary Error, so it passes through every Result
// unchanged until AsActionError takes it out again.
Error NewActionError(int status, std::string msg, nlohmann::json extra) {
  Error e(std::move(msg));
  e.WithDetail(ActionErrorDetail{status, std::move(extra)});
  return e;
}

const ActionErrorDetail* AsActionError(const Error& e) {
  return e.Detail<ActionErrorDetail>();
}

// Leaving out zero and empty members loses nothing: ParseActionParams gives an absent key the same
// default. A record that holds a JSON null is treated like one that is not set.
nlohmann::ordered_json ToJSON(const ActionParams& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (p.Revision != 0) j["revision"] = p.Revision;
  if (!p.VersionID.empty()) j["versionId"] = p.VersionID;
  if (!p.GitCommit.empty()) j["gitCommit"] = p.GitCommit;
  if (!p.Service.empty()) j["service"] = p.Service;
  if (p.Replicas != 0) j["replicas"] = p.Replicas;
  if (!p.FromDeploymentID.empty()) j["fromDeploymentId"] = p.FromDeploymentID;
  if (p.FromRevision != 0) j["fromRevision"] = p.FromRevision;
  if (!p.Reason.empty()) j["reason"] = p.Reason;
  if (p.DatabaseConfig && !p.DatabaseConfig->is_null()) j["databaseConfig"] = *p.DatabaseConfig;
  if (p.DatabaseMigration && !p.DatabaseMigration->is_null())
    j["databaseMigration"] = *p.DatabaseMigration;
  if (p.CredentialRestore && !p.CredentialRestore->is_null())
    j["credentialRestore"] = *p.CredentialRestore;
  return j;
}

namespace {

// False means only a value of the wrong kind. An absent or null key is fine and leaves out at its
// default.
bool readInt(const nlohmann::json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
    return true;
  }
  // A whole number written as a float is accepted: 3.0 gives 3, while 3.5 becomes 3 in the cast,
  // no longer equals itself and is refused.
  if (it->is_number_float()) {
    double v = it->get<double>();
    if (v != static_cast<double>(static_cast<int64_t>(v))) return false;
    out = static_cast<int64_t>(v);
    return true;
  }
  return false;
}

bool readText(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

// The JSON text null gives default parameters, as if none had been stored. Any failure returns the
// same message and drops what was read so far.
Result<ActionParams> ParseActionParams(std::string_view json_text) {
  auto j = vl::json::TryParse(json_text);
  if (j.is_discarded()) return Failf("invalid action parameters");
  ActionParams p;
  if (j.is_null()) return p;
  if (!j.is_object()) return Failf("invalid action parameters");
  if (!readInt(j, "revision", p.Revision) || !readText(j, "versionId", p.VersionID) ||
      !readText(j, "gitCommit", p.GitCommit) || !readText(j, "service", p.Service) ||
      !readInt(j, "replicas", p.Replicas) || !readText(j, "fromDeploymentId", p.FromDeploymentID) ||
      !readInt(j, "fromRevision", p.FromRevision) || !readText(j, "reason", p.Reason))
    return Failf("invalid action parameters");
  // The two database records are copied without a look at their shape; their own parse functions
  // check them when the action runs. A credentialRestore that is not an object is skipped instead
  // of failing the parse.
  if (auto it = j.find("databaseConfig"); it != j.end() && !it->is_null()) p.DatabaseConfig = *it;
  if (auto it = j.find("databaseMigration"); it != j.end() && !it->is_null())
    p.DatabaseMigration = *it;
  if (auto it = j.find("credentialRestore"); it != j.end() && it->is_object())
    p.CredentialRestore = *it;
  return p;
}

// The deployment and the status are written even when empty. Success is an optional, so a
// completed action that failed still writes "success": false, while an outcome without a result
// has no such key.
nlohmann::ordered_json ToJSON(const ActionOutcome& o) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["deploymentId"] = o.DeploymentID;
  j["status"] = o.Status;
  if (!o.RequestID.empty()) j["requestId"] = o.RequestID;
  if (o.ScheduledFor) j["scheduledFor"] = FormatRFC3339(*o.ScheduledFor);
  if (o.Revision != 0) j["revision"] = o.Revision;
  if (!o.Message.empty()) j["message"] = o.Message;
  if (o.Success) j["success"] = *o.Success;
  if (!o.Error.empty()) j["error"] = o.Error;
  return j;
}

// Builds the short text for an action from its name and parameters. A name without a case of its
// own comes back as it is.
std::string DescribeAction(std::string_view action, const ActionParams& p) {
  if (action == "deploy") {
    if (p.FromDeploymentID.empty()) return "deploy";
    return fmt::format("deploy (promoted from revision {} of another deployment)", p.FromRevision);
  }
  if (action == "redeploy") return "redeploy";
  if (action == "rollback") {
    // The most specific source wins: a revision number, then a commit, and with neither of them
    // the text speaks of an earlier file version.
    if (p.Revision > 0) return fmt::format("rollback to revision {}", p.Revision);
    if (!p.GitCommit.empty()) return "rollback to commit " + ShortCommit(p.GitCommit);
    return "rollback to an earlier Compose file version";
  }
  if (action == "scale")
    return fmt::format("scale service {} to {} replica(s)", Quote(p.Service), p.Replicas);
  if (action == "redeploy_service") return "redeploy service " + Quote(p.Service);
  if (action == "database_migration") return "migrate PostgreSQL data from a logical backup";
  if (action == "database_reconfigure") return "change PostgreSQL version or resources";
  return std::string(action);
}

// Seven characters or fewer come back whole; from eight on the first seven are kept, so "a1b2c3d4"
// gives "a1b2c3d".
std::string ShortCommit(std::string_view hash) {
  if (hash.size() < 8) return std::string(hash);
  return std::string(hash.substr(0, 7));
}

std::string DeploymentEnvironment(const store::Deployment& d) {
  return d.DeployEnvironment.value_or("");
}

// The names come from fixed English tables and not from strftime, so the process locale can't
// change them.
std::string FormatRFC1123UTC(std::chrono::system_clock::time_point t) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Rounding down explicitly keeps times before 1970 right: half a second before the epoch becomes
  // -1 and prints 23:59:59, not 00:00:00. gmtime_r fills a local tm, which matters because many
  // threads use the engine at once.
  std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} UTC", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Result<compose::Project> LoadComposeProject(std::string_view text,
                                            const std::map<std::string, std::string>& vars,
                                            std::string project_name) {
  compose::LoadOptions opts;
  opts.project_name = std::move(project_name);
  opts.environment = vars;
  return compose::Load(text, opts);
}

// One entry per service in the project's order, repeats included, so an image that two services
// share is listed twice. A text that doesn't load gives the loader's error.
Result<std::vector<std::string>> ComposeImages(std::string_view text,
                                               const std::map<std::string, std::string>& vars) {
  auto p = LoadComposeProject(text, vars, "policy-check");
  if (!p) return Fail(p.error());
  std::vector<std::string> images;
  images.reserve(p->services.size());
  for (const auto& s : p->services) images.push_back(s.image);
  return images;
}

Result<compose::Project> LoadProject(std::string_view text,
                                     const std::map<std::string, std::string>& vars) {
  return LoadComposeProject(text, vars, "validate");
}

int64_t DesiredReplicas(const compose::Service& s, const std::map<std::string, int64_t>& scales) {
  return compose::DesiredReplicas(s, scales);
}

// Wraps the Compose package's message in a 400, so that the caller gets an answer with a status
// and not a plain error.
Status ValidateReplicaCounts(const compose::Project& p,
                             const std::map<std::string, int64_t>& scales) {
  if (auto st = compose::CheckReplicaCounts(p, scales); !st)
    return Fail(NewActionError(400, st.error().Message()));
  return Ok();
}

Status ValidateScale(const compose::Project& p, std::string_view service, int64_t replicas) {
  const auto* svc = p.Find(service);
  if (!svc)
    return Fail(NewActionError(
        404, fmt::format("service {} not found in this deployment", Quote(service))));
  // Zero is refused as well as too many; running none is what the stop action is for, as the
  // message says.
  if (replicas < 1 || replicas > kMaxReplicas)
    return Fail(NewActionError(
        400,
        fmt::format("replicas must be between 1 and {} (use stop to run none)", kMaxReplicas)));
  if (replicas > 1) {
    for (const auto& port : svc->ports) {
      // Two containers can't bind the same host port. A port without a published part has no fixed
      // number, and a range such as "8000-8010" leaves room for more, so only a single number such
      // as "8080" is refused. With one replica the ports are not looked at.
      if (port.published.empty() || port.published.find('-') != std::string::npos) continue;
      return Fail(NewActionError(
          400, fmt::format("service {} publishes fixed host port {}, so it can't run more than "
                           "one replica — remove the host port or use a port range",
                           Quote(service), port.published)));
    }
  }
  return Ok();
}

// Only pointers to the store and to the link's members are kept, so both must outlive the engine.
// The build subsystem and the migration action stay unset here and are installed by the caller.
DeployerDeps DeployerDepsFromLink(log::Logger log, store::Store& st, link::Link& link,
                                  std::string public_url) {
  DeployerDeps d;
  d.log = std::move(log);
  d.st = &st;
  d.dispatcher = &link.dispatcher;
  d.events = &link.deployment_events;
  d.op_waiter = &link.op_waiter;
  d.builds = &link.build_bus;
  d.rollout_slots = &link.rollout_slots;
  d.public_url = std::move(public_url);
  return d;
}

// Fills in what has a sensible default. The migration action gets none, because its executor needs
// an exec relay that the engine doesn't have.
Deployer::Deployer(DeployerDeps d) : d_(std::move(d)) {
  if (!d_.now) d_.now = [] { return std::chrono::system_clock::now(); };
  if (!d_.database_reconfigure) d_.database_reconfigure = ExecuteDatabaseReconfigure;
}

// Stores the event first and publishes the stored record, so a listener is not shown an event that
// the store refused.
void Deployer::Event(const Context& ctx, std::string_view deployment_id, std::string_view phase,
                     std::string_view message, std::string_view triggered_by) const {
  auto ev = d_.st->AddDeploymentEvent(ctx, deployment_id, phase, message, triggered_by);
  if (!ev) {
    d_.log.Error("failed to record deployment event",
                 {{"deployment_id", deployment_id}, {"error", ev.error()}});
    return;
  }
  d_.events->Publish(deployment_id, *ev);
}

void Deployer::Audit(const Context& ctx, const Actor& actor, std::string_view action,
                     std::string_view entity_type, std::string_view entity_id,
                     std::string_view summary, const nlohmann::json& details) const {
  auto s = d_.st->RecordAudit(ctx, actor.ID, actor.Local, action, entity_type, entity_id, summary,
                              details);
  if (!s) d_.log.Error("failed to record audit event", {{"action", action}, {"error", s.error()}});
}

// A file without a repository link is the caller's mistake and gets a 400; a failed lookup of the
// linked one returns the store's error as it is.
Result<store::GitRepository> Deployer::GitRepoFor(const Context& ctx,
                                                  const store::ComposeFile& f) const {
  if (!f.GitRepositoryID)
    return Fail(NewActionError(
        400, fmt::format("compose file {} isn't linked to a Git repository", Quote(f.Name))));
  return d_.st->GetGitRepository(ctx, *f.GitRepositoryID);
}

// Hands the stack to the agent or leaves it with the rollout slots to wait its turn. Ok therefore
// means sent or waiting, not running.
Status Deployer::DispatchDeploy(const Context& ctx, std::string_view deployment_id,
                                const std::map<std::string, std::string>& env,
                                std::string_view server_id, std::string_view stack_name,
                                std::string_view content,
                                const std::map<std::string, int64_t>& scales,
                                std::string_view strategy, int64_t revision) const {
  agent::v1::ControlMessage msg;
  auto* c = msg.mutable_deploy_stack();
  c->set_deployment_id(std::string(deployment_id));
  c->set_stack_name(std::string(stack_name));
  c->set_compose_yaml(std::string(content));
  for (const auto& [k, v] : env) (*c->mutable_env())[k] = v;
  for (const auto& [k, v] : scales) (*c->mutable_replicas())[k] = static_cast<int32_t>(v);
  c->set_strategy(std::string(strategy));
  c->set_revision(static_cast<int32_t>(revision));
  // The message becomes shared and constant, so the slots can keep it for later or the dispatcher
  // can queue it without building it twice.
  auto stack = std::make_shared<const agent::v1::ControlMessage>(std::move(msg));
  if (d_.rollout_slots) {
    auto h = d_.rollout_slots->Hold(server_id, deployment_id, revision, stack);
    if (h.held) {
      // The slots name the revision that lost its place, or 0 for none. If 7 waits and 8 arrives,
      // replaced is 7 and it is marked as superseded by revision 8. If 8 waits and 7 arrives,
      // replaced is 7 again but equals the revision passed in, so the newcomer itself is dropped.
      if (h.replaced > 0) {
        std::string why = h.replaced == revision
                              ? "a newer revision is already waiting"
                              : fmt::format("superseded by revision {}", revision);
        (void)d_.st->UpdateRevisionStatus(ctx, deployment_id, h.replaced, "superseded", why);
        Event(ctx, deployment_id, "pending",
              fmt::format("revision {} will not be deployed: {}", h.replaced, why), "");
      }
      // A revision that was just dropped must not also be announced as waiting.
      if (h.replaced != revision)
        Event(ctx, deployment_id, "pending",
              fmt::format("revision {} waits for the rollout in progress to finish", revision), "");
      return Ok();
    }
  }
  // A queue that is full only for a moment is waited on: the rollout was
  // accepted, so it is carried out if the agent takes commands at all.
  auto [wait, cancel] = Context::WithTimeout(ctx, deploy::kCommandQueueWait);
  auto sent = d_.dispatcher->Send(wait, server_id, stack);
  cancel();
  if (sent) {
    // Reported only after a successful send, so a command that never left is not counted as a
    // rollout in flight.
    if (d_.rollout_slots) d_.rollout_slots->Sent(server_id, deployment_id, revision);
    return Ok();
  }
  d_.log.Warn(
      "failed to dispatch deploy command",
      {{"deployment_id", deployment_id}, {"server_id", server_id}, {"error", sent.error()}});
  (void)d_.st->UpdateDeploymentPhase(ctx, deployment_id, "failed");
  // The reason goes into the event and the deployment is marked failed, but both are best effort;
  // the dispatcher's error is returned whether or not they were stored.
  auto ev = d_.st->AddDeploymentEvent(ctx, deployment_id, "failed",
                                      "server not connected: " + sent.error().Message(), "");
  if (ev) d_.events->Publish(deployment_id, *ev);
  return Fail(sent.error());
}

Result<deploy::RolloutSlots::Claim> Deployer::TakeRolloutSlot(std::string_view server_id,
                                                              std::string_view deployment_id,
                                                              const Actor& actor) const {
  // An empty actor ID marks the system's own rollouts. They get an empty claim, as does an engine
  // without slots, and so are not refused here.
  if (!d_.rollout_slots || actor.ID.empty()) return deploy::RolloutSlots::Claim{};
  auto c = d_.rollout_slots->Take(server_id, deployment_id);
  if (c) return c;
  // Only these two errors become action errors with a status of their own; any other is passed on
  // unchanged.
  if (c.error().Is(deploy::ErrTooManyRollouts))
    return Fail(NewActionError(
        429,
        "too many rollouts in progress on this server — try again when one of them has "
        "finished"));
  if (c.error().Is(deploy::ErrCommandQueueFull))
    return Fail(NewActionError(503,
                               "the server's agent has too many commands waiting — try "
                               "again in a few seconds"));
  return Fail(c.error());
}

// Starting from Background and not from the request's context is what cuts the tie to the client.
// The cancel function is kept for the destructor, which ends the context before the deadline when
// the scope is left early.
ActionScope::ActionScope() {
  auto [c, cancel] = Context::WithTimeout(Context::Background(), kActionTimeout);
  ctx_ = std::move(c);
  cancel_ = std::move(cancel);
}

}  // namespace vl::engine
