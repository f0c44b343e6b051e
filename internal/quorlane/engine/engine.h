#pragma once
// The deployment engine: every action on a stored deployment (whole-stack
// rollouts, one-service scale and redeploy, the managed-database actions)
// passes the governance gate (Submit) and is then carried out by Execute. The
// engine holds no mutable state: any number of request threads and the
// governance worker use one instance at once, and exactly-once effects rest on
// the store's conditional updates. The deployment routes, the push webhook, the
// managed-database routes and the server's governance worker call it; nothing
// here knows HTTP (an action error carries the status its answer takes).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/quorlane/deploy/deployment_event_bus.h"
#include "internal/quorlane/deploy/rollout_slots.h"
#include "internal/quorlane/engine/actor.h"
#include "internal/quorlane/store/deployment_requests.h"
#include "internal/quorlane/store/deployments.h"
#include "internal/quorlane/store/environment_policies.h"
#include "internal/quorlane/store/git_repositories.h"
#include "internal/shared/compose/compose.h"
#include "internal/shared/compose/project.h"
#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"
#include "internal/shared/log/log.h"

namespace vl::store {
class Store;
struct ComposeFile;
struct FleetContainer;
}  // namespace vl::store
namespace vl::deploy {
class Dispatcher;
class BuildBus;
template <class T>
class Waiter;
}  // namespace vl::deploy
namespace vl::link {
struct Link;
}
namespace agent::v1 {
class ContainerOpResult;
}

namespace vl::engine {

using SysClock = std::function<std::chrono::system_clock::time_point()>;

// The detail of an error that carries its own HTTP answer: the status and the
// members written beside "error" (the error's text).
struct ActionErrorDetail {
  int status = 500;
  nlohmann::json extra = nlohmann::json::object();
};
Error NewActionError(int status, std::string msg, nlohmann::json extra = nlohmann::json::object());
// Null when the error carries no HTTP answer of its own.
const ActionErrorDetail* AsActionError(const Error& e);

// The parameters of an action, stored as JSON with held requests. Every key is
// left out when empty or zero.
struct ActionParams {
  int64_t Revision = 0;
  std::string VersionID;
  std::string GitCommit;
  std::string Service;
  int64_t Replicas = 0;
  std::string FromDeploymentID;
  int64_t FromRevision = 0;
  std::string Reason;
  // The managed-database records, passed through as their JSON objects.
  std::optional<nlohmann::json> DatabaseConfig;
  std::optional<nlohmann::json> DatabaseMigration;
  // A credential rotation that waits for this action: {"secretId", "sealed"
  // (the previous value as the vault sealed it, base64)}. Written back when
  // the held action is closed without running or fails, so that the vault
  // never keeps a value the database did not get.
  std::optional<nlohmann::json> CredentialRestore;
};
nlohmann::ordered_json ToJSON(const ActionParams& p);
// Fails on a value that is not an object or a member of the wrong type.
Result<ActionParams> ParseActionParams(std::string_view json_text);

struct ActionOutcome {
  std::string DeploymentID;
  std::string Status;  // "dispatched", "building", "completed", "pending_approval", "scheduled"
  std::string RequestID;
  std::optional<std::chrono::system_clock::time_point> ScheduledFor;
  int64_t Revision = 0;
  std::string Message;
  std::optional<bool> Success;  // only for "completed"
  std::string Error;            // only for "completed"
};
nlohmann::ordered_json ToJSON(const ActionOutcome& o);

// The two gate flags of governed actions.
struct GateOptions {
  bool OverrideMaintenanceWindow = false;
  bool ScheduleForMaintenanceWindow = false;
};

// The content one rollout deploys.
struct Rollout {
  std::string Name;
  std::string Content;
  std::map<std::string, std::string> Env;
  std::map<std::string, int64_t> Scales;
  std::optional<int64_t> ComposeVersion;
  std::string GitRef;
  std::string GitCommit;
  std::string SourceContent;  // the text as written, when Content has pinned build images
  // A managed database's settings this text carries (JSON); empty = none.
  std::string DatabaseConfig;
};

// One image a rollout builds (or reuses) before its stack is sent.
struct BuildJob {
  std::string Service;
  std::string Tag;
  compose::BuildSpec Spec;
  std::string RepoID;
  std::string GitRef;
  std::string GitCommit;
};

class Deployer;

// The image builds of a rollout: planning (which may pin the rollout's text
// to build tags) and the background task that builds one image after another
// and then sends the stack. Installed by the build subsystem; without it a
// rollout whose text has a build section is refused.
class RolloutBuilds {
 public:
  virtual ~RolloutBuilds() = default;
  virtual Result<std::vector<BuildJob>> PlanBuilds(const Context& ctx, const Deployer& engine,
                                                   const store::Deployment& d, Rollout& r) = 0;
  // Runs on a task of its own that outlives the request; must not block.
  virtual void StartBuildThenDeploy(const Deployer& engine, store::Deployment d, Rollout r,
                                    std::vector<BuildJob> jobs, int64_t revision, Actor actor) = 0;
};

// The managed-database actions the engine hands on; absent until that
// subsystem installs them.
using DatabaseAction = std::function<Result<ActionOutcome>(
    const Context& ctx, const Deployer& engine, const store::Deployment& d,
    const ActionParams& params, const Actor& actor)>;

inline constexpr int kMaxReplicas = compose::kMaxReplicas;
// Nothing runs against a removed deployment.
inline constexpr const char* kDeploymentRemoved = "the deployment has been removed";
// An action started by a request runs to its end under a deadline of its own:
// a client that goes away must not leave a revision recorded but never sent.
inline constexpr std::chrono::minutes kActionTimeout{5};
// A context for that: not cancelled with the request, ended by the deadline
// or when the scope ends.
class ActionScope {
 public:
  ActionScope();
  ~ActionScope() { cancel_(); }
  ActionScope(const ActionScope&) = delete;
  ActionScope& operator=(const ActionScope&) = delete;
  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_;
  CancelFunc cancel_;
};
inline constexpr std::chrono::seconds kGovernanceInterval{20};

std::string DescribeAction(std::string_view action, const ActionParams& params);
std::string ShortCommit(std::string_view hash);
std::string DeploymentEnvironment(const store::Deployment& d);
// "Mon, 02 Jan 2006 15:04:05 UTC".
std::string FormatRFC1123UTC(std::chrono::system_clock::time_point t);

// The Compose loader as the deployment code uses it: one file "compose.yaml",
// the variables as the only interpolation source, the given project name.
Result<compose::Project> LoadComposeProject(std::string_view text,
                                            const std::map<std::string, std::string>& vars,
                                            std::string project_name = "preview");
// The image of every service (empty for one without) of the text.
Result<std::vector<std::string>> ComposeImages(std::string_view text,
                                               const std::map<std::string, std::string>& vars);
Result<compose::Project> LoadProject(std::string_view text,
                                     const std::map<std::string, std::string>& vars);
// The number of containers a service runs: its scale entry, else
// deploy.replicas, else scale:, else one.
int64_t DesiredReplicas(const compose::Service& s, const std::map<std::string, int64_t>& scales);
// The engine's name of a service's container: "vl-<deployment>-<service>",
// with "-<n>" from the second replica on.
std::string ServiceContainerName(std::string_view deployment_id, std::string_view service,
                                 int64_t replica);
// 400 when a service would run more than kMaxReplicas containers.
Status ValidateReplicaCounts(const compose::Project& p,
                             const std::map<std::string, int64_t>& scales = {});
// Nothing, or the 404/400 action error of an unknown service, a count outside
// 1..50 or a fixed host port with more than one replica.
Status ValidateScale(const compose::Project& p, std::string_view service, int64_t replicas);

// Whether a policy's change-request and rollback-plan requirements hold.
Status CheckPolicyRequirements(const std::optional<store::EnvironmentPolicy>& policy,
                               std::string_view action, std::string_view change_request,
                               std::string_view rollback_plan);

struct DeployerDeps {
  log::Logger log;
  store::Store* st = nullptr;
  deploy::Dispatcher* dispatcher = nullptr;
  deploy::EventBus* events = nullptr;
  deploy::Waiter<agent::v1::ContainerOpResult>* op_waiter = nullptr;
  deploy::BuildBus* builds = nullptr;
  std::string public_url;
  SysClock now;  // the system clock when empty
  RolloutBuilds* rollout_builds = nullptr;
  // Rollouts in flight per server; without it no server is ever refused.
  deploy::RolloutSlots* rollout_slots = nullptr;
  // How long a service action waits for the agent's answer.
  std::chrono::steady_clock::duration agent_reply_timeout = std::chrono::seconds(60);
  DatabaseAction database_reconfigure;
  DatabaseAction database_migration;
};
// The deps of an engine on the link's objects.
DeployerDeps DeployerDepsFromLink(log::Logger log, store::Store& st, link::Link& link,
                                  std::string public_url);

class Deployer {
 public:
  explicit Deployer(DeployerDeps d);

  // The governance gate: runs the action now, holds it as a request awaiting
  // approval or scheduled for the next window, or refuses it.
  Result<ActionOutcome> Submit(const Context& ctx, const store::Deployment& d,
                               std::string_view action, GateOptions gate, bool first_deploy,
                               const ActionParams& params, const Actor& actor) const;
  // Creation and promotion ask this before they store a new deployment.
  Status PrecheckMaintenanceWindow(const std::optional<store::EnvironmentPolicy>& policy,
                                   const Actor& actor, GateOptions gate) const;
  Result<ActionOutcome> RunRequest(const Context& ctx, const store::DeploymentRequest& req,
                                   const Actor& actor) const;
  // Writes back the credential a held rotation replaced (params'
  // CredentialRestore); failures are logged.
  void RestoreCredential(const Context& ctx, const ActionParams& params) const;
  void CloseRequest(const Context& ctx, const store::DeploymentRequest& req,
                    std::string_view status, std::string_view comment, const Actor& actor) const;

  // The worker: both passes at once and then every 20 seconds until ctx ends,
  // with the health pass on a thread of its own at the same pace.
  void RunGovernanceWorker(const Context& ctx) const;
  void RunDueRequests(const Context& ctx) const;
  void RunAutoRollbacks(const Context& ctx) const;
  // Once at start: the rollbacks a stop cut off between their mark and their
  // new revision run again.
  void RetryInterruptedAutoRollbacks(const Context& ctx) const;
  // Every pass of the worker: rollouts whose agent will never report (its
  // session ended, or the rollout ran past its deadline) are failed with the
  // reason in their events, and stacks that waited behind a rollout that
  // ended go out.
  void RolloutUpkeep(const Context& ctx) const;
  // Once at start, before any rollout: the rollouts the previous run had sent
  // and not seen end are failed (their agents ended them with the session).
  void FailInterruptedRollouts(const Context& ctx) const;
  // Once at start: the backups and restores the previous run had sent and
  // not seen end are failed (their uploads and reports went with it).
  void FailInterruptedBackups(const Context& ctx) const;
  // Every pass of the worker: backups whose agent session ended before they
  // finished are failed (the agent ends a dead session's work).
  void FailOrphanedBackups(const Context& ctx) const;
  // The health of each deployment that is meant to run follows its server's
  // latest inventory and session; a stopped one is not healthy. One pass of
  // InventoryHealth (runtime_health.h) with nothing cached; the worker runs
  // its own on a thread beside its loop.
  void HealthFromInventory(const Context& ctx) const;

  // Carries out an action that the gate let through.
  Result<ActionOutcome> Execute(const Context& ctx, const store::Deployment& d,
                                std::string_view action, const ActionParams& params,
                                const Actor& actor) const;
  Result<ActionOutcome> ExecuteRollout(const Context& ctx, const store::Deployment& d,
                                       std::string_view action, const ActionParams& params,
                                       const Actor& actor) const;
  Result<Rollout> ResolveRollout(const Context& ctx, const store::Deployment& d,
                                 std::string_view action, const ActionParams& params) const;
  Result<ActionOutcome> ExecuteScale(const Context& ctx, const store::Deployment& d,
                                     const ActionParams& params, const Actor& actor) const;
  Result<ActionOutcome> ExecuteServiceRedeploy(const Context& ctx, const store::Deployment& d,
                                               const ActionParams& params,
                                               const Actor& actor) const;

  struct Content {
    std::string Name;
    std::string Compose;
    std::map<std::string, std::string> Env;
  };
  // What the deployment runs now: its current revision's text and variables,
  // else its source's text and its own variables.
  Result<Content> CurrentContent(const Context& ctx, const store::Deployment& d) const;

  // A place for one more rollout on the server, taken before anything of the
  // rollout is stored: 429 at the server's bound, 503 while its agent's
  // command queue is full. The system's own rollouts (an automatic rollback,
  // a push) are never refused; they count once sent.
  Result<deploy::RolloutSlots::Claim> TakeRolloutSlot(std::string_view server_id,
                                                      std::string_view deployment_id,
                                                      const Actor& actor) const;
  // Queues the whole stack; on failure the deployment is marked failed with an
  // event, and the dispatcher's error is returned.
  Status DispatchDeploy(const Context& ctx, std::string_view deployment_id,
                        const std::map<std::string, std::string>& env, std::string_view server_id,
                        std::string_view stack_name, std::string_view content,
                        const std::map<std::string, int64_t>& scales, std::string_view strategy,
                        int64_t revision) const;
  std::string DescribeChanges(const Context& ctx, const store::Deployment& d,
                              const Rollout& r) const;
  void SupersedeBuilds(const Context& ctx, std::string_view deployment_id, int64_t revision) const;
  Result<store::GitRepository> GitRepoFor(const Context& ctx, const store::ComposeFile& f) const;

  // Best effort: failures are logged, never returned.
  void Event(const Context& ctx, std::string_view deployment_id, std::string_view phase,
             std::string_view message, std::string_view triggered_by) const;
  void Audit(const Context& ctx, const Actor& actor, std::string_view action,
             std::string_view entity_type, std::string_view entity_id, std::string_view summary,
             const nlohmann::json& details) const;

  std::chrono::system_clock::time_point now() const { return d_.now(); }
  const log::Logger& log() const { return d_.log; }
  store::Store& st() const { return *d_.st; }
  deploy::Dispatcher& dispatcher() const { return *d_.dispatcher; }
  deploy::EventBus& events() const { return *d_.events; }
  deploy::BuildBus& builds() const { return *d_.builds; }
  const std::string& public_url() const { return d_.public_url; }

 private:
  Result<std::vector<BuildJob>> planBuilds(const Context& ctx, const store::Deployment& d,
                                           Rollout& r) const;
  Result<std::shared_ptr<const agent::v1::ContainerOpResult>> sendServiceCommand(
      const Context& ctx, const store::Deployment& d, std::string_view stack_name,
      std::string_view content, const std::map<std::string, std::string>& env,
      std::string_view service, int64_t replicas, bool scale_only) const;
  Status checkRolloutImages(const Context& ctx, const Rollout& r,
                            const std::vector<BuildJob>& jobs) const;
  void autoRollback(const Context& ctx, const std::string& deployment_id, int64_t revision,
                    bool record_skip) const;

  friend class InventoryHealth;
  DeployerDeps d_;
};

// The worker of the server's start-up: its own engine on the same objects,
// with the system clock, until ctx ends.
void RunGovernanceWorker(const Context& ctx, DeployerDeps deps);

}  // namespace vl::engine
