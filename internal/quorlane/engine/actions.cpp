// Carrying out an action the gate let through: the dispatch by name, the
// whole-stack rollout (resolve the content, check builds and images, record
// the revision, send the stack) and the two one-service actions.
#include <memory>

#include "agent/v1/agent.pb.h"
#include "internal/quorlane/deploy/agent_call.h"
#include "internal/quorlane/deploy/build_bus.h"
#include "internal/quorlane/deploy/dispatcher.h"
#include "internal/quorlane/deploy/waiter.h"
#include "internal/quorlane/engine/database_actions.h"
#include "internal/quorlane/engine/engine.h"
#include "internal/quorlane/engine/image_policy.h"
#include "internal/quorlane/store/store.h"
#include "internal/shared/gitsource/gitsource.h"
#include "internal/shared/text/quote.h"

namespace vl::engine {

namespace {

// Turns the stored row into the form the gitsource calls take. The result carries the repository's
// credentials, and here it is passed to those calls alone.
gitsource::Repo remoteOf(const store::GitRepository& r) {
  return gitsource::Repo{
      .URL = r.URL, .Provider = r.Provider, .Username = r.Username, .Token = r.Token};
}

// Joins a build context and a file inside it. An empty or "." context adds no prefix: "." with
// "Dockerfile" cleans just "Dockerfile", while "api" with "Dockerfile" cleans "api/Dockerfile".
std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() || a == ".") return compose::CleanPath(b);
  return compose::CleanPath(std::string(a) + "/" + std::string(b));
}

}  // namespace

// Picks the handler by the action's name once the deployment is known to still exist. The handlers
// get `d` as the caller passed it; the fresh row serves the phase check.
Result<ActionOutcome> Deployer::Execute(const Context& ctx, const store::Deployment& d,
                                        std::string_view action, const ActionParams& params,
                                        const Actor& actor) const {
  // Held, scheduled and approved requests and automatic rollbacks reach here
  // long after they were asked for: the phase is read afresh.
  auto fresh = d_.st->GetDeployment(ctx, d.ID);
  if (!fresh) return Fail(fresh.error());
  if (fresh->Phase == "removed") return Fail(NewActionError(409, kDeploymentRemoved));
  // The three share one path and differ in which text ResolveRollout picks for them.
  if (action == "deploy" || action == "redeploy" || action == "rollback")
    return ExecuteRollout(ctx, d, action, params, actor);
  if (action == "scale") return ExecuteScale(ctx, d, params, actor);
  if (action == "redeploy_service") return ExecuteServiceRedeploy(ctx, d, params, actor);
  if (action == "database_migration" || action == "database_reconfigure") {
    // The database actions are optional hooks. They receive this Deployer, so a hook can come back
    // to ExecuteRollout, which has a branch of its own for "database_reconfigure".
    const auto& fn =
        action == "database_migration" ? d_.database_migration : d_.database_reconfigure;
    if (!fn)
      return Fail(NewActionError(501, "managed database actions are not available on this server"));
    return fn(ctx, *this, d, params, actor);
  }
  return Fail(NewActionError(400, fmt::format("unknown action {}", Quote(action))));
}

// Finds the text, variables and scales a rollout is to carry, and stores nothing itself. The first
// matching source wins: for a rollback a revision, then a file version, then a commit; otherwise a
// promotion, the linked stack, and last the Compose file, whose text may be generated, fetched
// from another ref or taken as stored.
Result<Rollout> Deployer::ResolveRollout(const Context& ctx, const store::Deployment& d,
                                         std::string_view action,
                                         const ActionParams& params) const {
  auto& st = *d_.st;
  Rollout r;
  // The deployment's present variables and scales are the starting point. A rollback to a revision
  // replaces both; a promotion fills in the scales when there are none.
  r.Env = d.Env;
  r.Scales = d.Scales;

  if (action == "rollback") {
    // Zero or less means no revision was asked for. When several targets are given, the revision
    // is taken before versionId and gitCommit.
    if (params.Revision > 0) {
      auto rev = st.GetDeploymentRevision(ctx, d.ID, params.Revision);
      if (!rev) {
        // A missing revision is the caller's mistake and becomes a 404; other store errors pass
        // through unchanged.
        if (rev.error().Is(store::ErrNotFound))
          return Fail(NewActionError(404, fmt::format("revision {} not found", params.Revision)));
        return Fail(rev.error());
      }
      auto src = st.ResolveDeploymentSource(ctx, d);
      if (!src) return Fail(src.error());
      // The name comes from the deployment's present source, while the text, variables and scales
      // below come from the revision.
      r.Name = src->Name;
      r.Content = rev->ComposeContent;
      // A revision recorded without variables goes back to an empty set, not to the deployment's
      // present ones.
      r.Env = rev->Env.value_or(std::map<std::string, std::string>{});
      r.Scales = rev->Scales;
      r.ComposeVersion = rev->ComposeVersion;
      r.GitRef = rev->GitRef;
      r.GitCommit = rev->GitCommit;
      r.SourceContent = rev->SourceContent;
      // A database's settings go back with the text that carries them.
      auto config = st.RevisionDatabaseConfig(ctx, d.ID, params.Revision);
      if (!config) return Fail(config.error());
      r.DatabaseConfig = std::move(*config);
      return r;
    }
    if (!params.VersionID.empty()) {
      // Versions are looked up under their Compose file, so a deployment made from a stack has
      // none to go back to.
      if (!d.ComposeFileID)
        return Fail(NewActionError(400,
                                   "rollback to a Compose file version is only supported for "
                                   "deployments sourced from a Compose file"));
      auto v = st.GetComposeFileVersion(ctx, *d.ComposeFileID, params.VersionID);
      if (!v) {
        if (v.error().Is(store::ErrNotFound)) return Fail(NewActionError(404, "version not found"));
        return Fail(v.error());
      }
      // Only the text goes back here: variables and scales stay as the deployment has them now.
      r.Name = v->Name;
      r.Content = v->Content;
      r.ComposeVersion = v->VersionNumber;
      r.GitCommit = v->GitCommit;
      return r;
    }
    if (!params.GitCommit.empty()) {
      if (!d.ComposeFileID)
        return Fail(NewActionError(
            400, "rollback to a commit is only supported for Git-linked Compose files"));
      auto f = st.GetComposeFile(ctx, *d.ComposeFileID);
      if (!f) return Fail(f.error());
      auto repo = GitRepoFor(ctx, *f);
      if (!repo) return Fail(repo.error());
      // The deployment's own ref goes before the file's: "staging" on the deployment beats "main"
      // on the file, and an empty one falls back to "main".
      std::string ref = d.GitRef.empty() ? f->GitRef : d.GitRef;
      // With a path, the Compose text itself is read from the repository at that commit. Without
      // one the text is a generated file kept in the store, and the commit matters for the image
      // build alone.
      if (!f->GitPath.empty()) {
        auto got =
            gitsource::FetchFileAtCommit(ctx, remoteOf(*repo), ref, params.GitCommit, f->GitPath);
        // Failures of the Git host are reported as 502, apart from the 4xx answers for a wrong
        // request.
        if (!got) return Fail(NewActionError(502, got.error().Message()));
        r.Content = got->Content;
        r.GitCommit = got->Commit;
      } else {
        auto specs = compose::BuildSpecs(f->Content, ".", d.Env);
        if (!specs || specs->empty())
          return Fail(NewActionError(400, "generated Compose file has no valid build"));
        // The Dockerfile of the first build is fetched to prove that the commit exists on the ref
        // and holds what the build needs. Its content is not used; the commit it reports is. For
        // context "api" with no dockerfile named, the path is "api/Dockerfile".
        const auto& first = specs->front();
        std::string dockerfile = first.dockerfile.empty() ? "Dockerfile" : first.dockerfile;
        auto got = gitsource::FetchFileAtCommit(ctx, remoteOf(*repo), ref, params.GitCommit,
                                                joinPath(first.context, dockerfile));
        if (!got) return Fail(NewActionError(502, got.error().Message()));
        // The stored text is deployed unchanged; the rollback lies in the commit the images are
        // built from.
        r.Content = f->Content;
        r.GitCommit = got->Commit;
      }
      r.Name = f->Name;
      r.GitRef = ref;
      return r;
    }
    // A rollback without a target stops here. Falling through would deploy the current source
    // under the name of a rollback.
    return Fail(NewActionError(400, "rollback needs a revision, versionId, or gitCommit"));
  }

  // Promotion: the text and its Git details come from another deployment's revision, while the
  // name and the variables stay those of `d`.
  if (!params.FromDeploymentID.empty()) {
    auto rev = st.GetDeploymentRevision(ctx, params.FromDeploymentID, params.FromRevision);
    if (!rev) return Fail(NewActionError(404, "source revision for promotion not found"));
    auto src = st.ResolveDeploymentSource(ctx, d);
    if (!src) return Fail(src.error());
    r.Name = src->Name;
    r.Content = rev->ComposeContent;
    r.ComposeVersion = rev->ComposeVersion;
    r.GitRef = rev->GitRef;
    r.GitCommit = rev->GitCommit;
    r.SourceContent = rev->SourceContent;
    // The target's own scales win as a whole and are not merged: with {web: 3} here and {web: 1,
    // api: 2} in the source revision, the result is {web: 3}.
    if (r.Scales.empty()) r.Scales = rev->Scales;
    return r;
  }
  // A stack brings just a name and a text, so the version and the Git fields of the rollout stay
  // empty.
  if (d.StackID) {
    auto stack = st.GetStack(ctx, *d.StackID);
    if (!stack) return Fail(stack.error());
    r.Name = stack->Name;
    r.Content = stack->ComposeYAML;
    return r;
  }
  if (!d.ComposeFileID) return Failf("deployment has no source");
  auto f = st.GetComposeFile(ctx, *d.ComposeFileID);
  if (!f) return Fail(f.error());
  r.Name = f->Name;
  // A linked repository without a path means a generated text. It is used as stored, and the ref
  // is resolved afresh, so a redeploy builds from the commit the ref points to now.
  if (f->GitRepositoryID && f->GitPath.empty()) {
    auto repo = GitRepoFor(ctx, *f);
    if (!repo) return Fail(repo.error());
    std::string ref = d.GitRef.empty() ? f->GitRef : d.GitRef;
    auto commit = gitsource::ResolveRef(ctx, remoteOf(*repo), ref);
    if (!commit) return Fail(NewActionError(502, commit.error().Message()));
    r.Content = f->Content;
    r.ComposeVersion = f->Version;
    r.GitRef = ref;
    r.GitCommit = *commit;
    return r;
  }
  // The stored text belongs to the file's own ref. A deployment that follows another ref needs the
  // text fetched from there; ComposeVersion stays unset, as that text is not the stored version.
  if (f->GitRepositoryID && !d.GitRef.empty() && d.GitRef != f->GitRef) {
    auto repo = GitRepoFor(ctx, *f);
    if (!repo) return Fail(repo.error());
    auto got = gitsource::FetchFile(ctx, remoteOf(*repo), d.GitRef, f->GitPath);
    if (!got) return Fail(NewActionError(502, got.error().Message()));
    r.Content = got->Content;
    r.GitRef = d.GitRef;
    r.GitCommit = got->Commit;
    return r;
  }
  // What is left is the ordinary case: the stored text with the version, ref and commit recorded
  // beside it, without asking the Git host.
  r.Content = f->Content;
  r.ComposeVersion = f->Version;
  r.GitRef = f->GitRef;
  r.GitCommit = f->GitCommit;
  return r;
}

// Lists the images to build before the stack can go out; an empty list tells ExecuteRollout to
// send at once. `r` is handed on as non-const, so this has to run before the steps that check,
// describe or store the text.
Result<std::vector<BuildJob>> Deployer::planBuilds(const Context& ctx, const store::Deployment& d,
                                                   Rollout& r) const {
  if (d_.rollout_builds) return d_.rollout_builds->PlanBuilds(ctx, *this, d, r);
  // Without the build subsystem nothing can build an image; a text that asks
  // for one is refused rather than sent to fail on the agent.
  if (compose::HasBuild(r.Content))
    return Fail(NewActionError(501, "image builds of a rollout are not available on this server"));
  return std::vector<BuildJob>{};
}

// The approved-image check fails closed: when the policy is on and the text
// cannot be read for its images, the rollout is refused.
Status Deployer::checkRolloutImages(const Context& ctx, const Rollout& r,
                                    const std::vector<BuildJob>& jobs) const {
  // Images this rollout builds itself are passed as exempt from the approved-image check, by their
  // tags.
  std::vector<std::string> exempt;
  for (const auto& j : jobs) exempt.push_back(j.Tag);
  auto images = ComposeImages(r.Content, r.Env);
  if (!images) {
    // The text could not be read for its images, so the policy's switch decides: off lets the
    // rollout through, and on refuses it. A switch that cannot be read refuses it too.
    auto enabled = d_.st->GetImagePolicyEnabled(ctx);
    if (!enabled) return Fail(NewActionError(403, enabled.error().Message()));
    if (!*enabled) return Ok();
    return Fail(NewActionError(
        403, "the image policy could not check this Compose file: " + images.error().Message()));
  }
  if (auto s = EnforceImagePolicy(ctx, *d_.st, *images, exempt); !s)
    return Fail(NewActionError(403, s.error().Message()));
  return Ok();
}

// Carries a rollout from the request to a sent stack or a started build. Whatever can refuse it
// (source, replica bound, build rights, image policy, a place on the server) runs before
// RecordRevision, so a refusal leaves no revision behind. From there on a failure has to be
// written back to the store, as the branch after DispatchDeploy does.
Result<ActionOutcome> Deployer::ExecuteRollout(const Context& ctx, const store::Deployment& d,
                                               std::string_view action, const ActionParams& params,
                                               const Actor& actor) const {
  auto& st = *d_.st;
  auto resolved = ResolveRollout(ctx, d, action, params);
  if (!resolved) return Fail(resolved.error());
  Rollout r = std::move(*resolved);
  // Execute does not route this action here; it arrives through the database hook. Settings that
  // parse replace those ResolveRollout found, and so are recorded with the new revision.
  if (action == "database_reconfigure" && params.DatabaseConfig) {
    if (auto c = ParseDatabaseConfigParams(*params.DatabaseConfig))
      r.DatabaseConfig = DatabaseConfigJSON(c->Version, c->MemoryMB, c->CPUs, c->StorageGB);
  }
  // A text that loads is held to the replica bound; one that does not is the agent's to report.
  if (auto p = LoadProject(r.Content, r.Env)) {
    if (auto rc = ValidateReplicaCounts(*p, r.Scales); !rc) return Fail(rc.error());
  }
  auto jobs = planBuilds(ctx, d, r);
  if (!jobs) return Fail(jobs.error());
  // Holds for actors with an ID. A rollout that carries no actor ID passes, whether or not it
  // builds.
  if (!jobs->empty() && !actor.ID.empty() && !actor.IsAdmin)
    return Fail(NewActionError(403, "only admins can deploy services with build:"));
  if (auto s = checkRolloutImages(ctx, r, *jobs); !s) return Fail(s.error());

  // A rollout sent at once needs a place on its server before its revision
  // is stored; one that builds first is counted when its stack is sent.
  deploy::RolloutSlots::Claim slot;
  if (jobs->empty()) {
    auto c = TakeRolloutSlot(d.ServerID, d.ID, actor);
    if (!c) return Fail(c.error());
    // Kept outside the block so that the place is held until DispatchDeploy has run. On an earlier
    // return the claim's destructor gives it back.
    slot = std::move(*c);
  }
  // Stored in the revision as its change summary, so it has to be worked out before the revision
  // is recorded.
  std::string changes = DescribeChanges(ctx, d, r);
  // A snapshot of what is deployed. ResolveRollout reads the text, variables, scales and Git
  // details back from it for a rollback, which therefore does not depend on later edits of the
  // source.
  store::NewRevision nr{.DeploymentID = d.ID,
                        .Action = std::string(action),
                        .ComposeContent = r.Content,
                        .Env = r.Env,
                        .Scales = r.Scales,
                        .ComposeVersion = r.ComposeVersion,
                        .GitRef = r.GitRef,
                        .GitCommit = r.GitCommit,
                        .SourceContent = r.SourceContent,
                        .ChangeSummary = changes,
                        .Strategy = d.UpdateStrategy,
                        .CreatedBy = actor.ID,
                        .DatabaseConfig = r.DatabaseConfig};
  auto revision = st.RecordRevision(ctx, nr);
  if (!revision) return Fail(revision.error());
  // The two phases are told apart later: RolloutUpkeep treats "pending" as a stack out on its
  // agent, but not "building".
  std::string phase = jobs->empty() ? "pending" : "building";
  (void)st.UpdateDeploymentPhase(ctx, d.ID, phase);

  // The parts are appended in a fixed order. A rolling redeploy as revision 7 with the reason
  // "hotfix" and no commit ends in "— revision 7 (rolling update) — hotfix", followed by the
  // changes if there are some.
  std::string summary = fmt::format("{} — revision {}", DescribeAction(action, params), *revision);
  if (!r.GitCommit.empty()) summary += ", commit " + ShortCommit(r.GitCommit);
  if (d.UpdateStrategy == "rolling" && action != "deploy") summary += " (rolling update)";
  if (!params.Reason.empty()) summary += " — " + params.Reason;
  if (!changes.empty()) summary += " — changes: " + changes;

  Event(ctx, d.ID, phase, summary, actor.ID);
  nlohmann::json details = {
      {"revision", *revision},
      {"gitCommit", r.GitCommit},
      {"composeVersion", r.ComposeVersion ? nlohmann::json(*r.ComposeVersion) : nlohmann::json()},
      {"params", ToJSON(params)}};
  Audit(ctx, actor, "deployment." + std::string(action), "deployment", d.ID, summary, details);
  // Needs the new revision's number, which the stopped builds name as their replacement, and comes
  // before this rollout starts builds of its own.
  SupersedeBuilds(ctx, d.ID, *revision);

  if (!jobs->empty()) {
    // The builder is there for certain: planBuilds returns jobs only through it. The jobs are
    // moved away, and the call returns with status "building" before a stack is sent; `slot` is
    // still empty on this path.
    d_.rollout_builds->StartBuildThenDeploy(*this, d, r, std::move(*jobs), *revision, actor);
    return ActionOutcome{
        .DeploymentID = d.ID, .Status = "building", .Revision = *revision, .Message = summary};
  }
  auto sent = DispatchDeploy(ctx, d.ID, r.Env, d.ServerID, r.Name, r.Content, r.Scales,
                             d.UpdateStrategy, *revision);
  // The order matters: the status update names no revision and works on the current one, so it has
  // to come before the deployment is set back to the previous revision.
  if (!sent) {
    (void)st.UpdateCurrentRevisionStatus(ctx, d.ID, "failed", "server not connected");
    (void)st.RevertToPreviousRevision(ctx, d.ID);
    return Fail(NewActionError(409, "server not connected", {{"deploymentId", d.ID}}));
  }
  return ActionOutcome{
      .DeploymentID = d.ID, .Status = "dispatched", .Revision = *revision, .Message = summary};
}

namespace {
// Phases between sending a stack and the agent's last report of it.
bool inFlightPhase(std::string_view phase) {
  // "building" is not in the list, since no stack has gone out at that point.
  return phase == "pending" || phase == "pulling" || phase == "creating" || phase == "running" ||
         phase == "verifying";
}
}  // namespace

// Settles the rollouts that will not be reported any more, then sends the stacks that waited
// behind finished or lost ones. The failure of the old revision is thus recorded before its
// successor goes out.
void Deployer::RolloutUpkeep(const Context& ctx) const {
  if (!d_.rollout_slots) return;
  auto& st = *d_.st;
  for (const auto& l : d_.rollout_slots->TakeLost()) {
    if (ctx.Done()) return;
    auto rev = st.GetDeploymentRevision(ctx, l.deployment_id, l.revision);
    // Reported meanwhile (a last report can cross the session's end).
    if (!rev || (rev->Status != "dispatched" && rev->Status != "running")) continue;
    // An error here is logged and the remaining steps go on, so one bad row does not hold up the
    // other rollouts.
    if (auto s = st.UpdateRevisionStatus(ctx, l.deployment_id, l.revision, "failed", l.reason); !s)
      d_.log.Error("failed to update revision status",
                   {{"deployment_id", l.deployment_id}, {"error", s.error()}});
    auto d = st.GetDeployment(ctx, l.deployment_id);
    // The phase describes the current revision. If revision 5 is lost while 6 is already current,
    // 5 is marked failed and the phase is left to 6. A phase that is no longer in flight is not
    // overwritten either.
    if (d && d->CurrentRevision == l.revision && inFlightPhase(d->Phase))
      (void)st.UpdateDeploymentPhase(ctx, l.deployment_id, "failed");
    d_.log.Warn("rollout lost", {{"deployment_id", l.deployment_id},
                                 {"server_id", l.server_id},
                                 {"revision", l.revision},
                                 {"reason", l.reason}});
    Event(ctx, l.deployment_id, "failed",
          fmt::format("revision {} failed: {}", l.revision, l.reason), "");
  }
  (void)d_.rollout_slots->Pump();
}

// RolloutSlots keeps its rollouts in memory, so after a restart TakeLost knows nothing of the
// earlier ones and the store has to be swept instead. The store gets just the reason and no list
// of live rollouts, which makes this a step for startup, before new stacks go out.
void Deployer::FailInterruptedRollouts(const Context& ctx) const {
  static constexpr const char* kText =
      "the server restarted before the agent reported how the rollout ended";
  auto swept = d_.st->FailInterruptedRollouts(ctx, kText);
  if (!swept) {
    d_.log.Error("failed to sweep interrupted rollouts", {{"error", swept.error()}});
    return;
  }
  // A row without a positive revision gets the plain reason, so that no "revision 0" shows up in
  // the event.
  for (const auto& r : *swept)
    Event(ctx, r.DeploymentID, "failed",
          r.Revision > 0 ? fmt::format("revision {} failed: {}", r.Revision, kText)
                         : std::string(kText),
          "");
  if (!swept->empty())
    d_.log.Warn("failed rollouts interrupted by a restart", {{"count", swept->size()}});
}

// The counterpart for backups and restores, with a text for either kind. Restores also get an
// event on their deployment; interrupted backups show up here as a count in the log.
void Deployer::FailInterruptedBackups(const Context& ctx) const {
  static constexpr const char* kBackupText = "the server restarted before the backup finished";
  static constexpr const char* kRestoreText = "the server restarted before the restore finished";
  auto swept = d_.st->FailInterruptedBackups(ctx, kBackupText, kRestoreText);
  if (!swept) {
    d_.log.Error("failed to sweep interrupted backups", {{"error", swept.error()}});
    return;
  }
  for (const auto& id : swept->RestoreDeploymentIDs)
    Event(ctx, id, "restore_failed", kRestoreText, "");
  if (!swept->BackupIDs.empty() || !swept->RestoreDeploymentIDs.empty())
    d_.log.Warn(
        "failed backups and restores interrupted by a restart",
        {{"backups", swept->BackupIDs.size()}, {"restores", swept->RestoreDeploymentIDs.size()}});
}

// Fails the backups whose agent session is gone. A backup carries the session it was started in:
// one from session 4 is left alone while the server is connected as 4, and failed once it is
// disconnected or connected as 5.
void Deployer::FailOrphanedBackups(const Context& ctx) const {
  static constexpr const char* kText = "the agent's session ended before the backup finished";
  // Without a dispatcher there is no way to tell which sessions live, so nothing is failed.
  if (!d_.dispatcher) return;
  auto list = d_.st->BackupsInFlight(ctx);
  if (!list) {
    d_.log.Error("failed to list backups in flight", {{"error", list.error()}});
    return;
  }
  for (const auto& b : *list) {
    if (ctx.Done()) return;
    auto conn = d_.dispatcher->Connection(b.ServerID);
    if (conn.connected && conn.generation == b.AgentSession) continue;
    auto failed = d_.st->FailBackupInFlight(ctx, b.ID, kText);
    if (!failed) {
      // Three outcomes: an error is logged, true means the backup was failed now, and false is
      // passed over in silence because this call changed nothing.
      d_.log.Error("failed to fail backup", {{"backup_id", b.ID}, {"error", failed.error()}});
    } else if (*failed) {
      d_.log.Warn("backup lost with its agent session",
                  {{"backup_id", b.ID}, {"server_id", b.ServerID}});
    }
  }
}

// Compares the planned rollout with the current revision. An empty result means there was nothing
// to compare with, which differs from the fixed sentence for two equal revisions. Otherwise the
// parts are joined with " · ", and config items among themselves with "; ".
std::string Deployer::DescribeChanges(const Context& ctx, const store::Deployment& d,
                                      const Rollout& r) const {
  if (d.CurrentRevision <= 0) return "";
  auto cur = d_.st->GetDeploymentRevision(ctx, d.ID, d.CurrentRevision);
  if (!cur) return "";
  std::vector<std::string> parts;
  // Both commits have to be known; going from a text without a commit to one with a commit is not
  // listed as a commit change.
  if (!cur->GitCommit.empty() && !r.GitCommit.empty() && cur->GitCommit != r.GitCommit)
    parts.push_back(
        fmt::format("commit {} → {}", ShortCommit(cur->GitCommit), ShortCommit(r.GitCommit)));
  // The source text is preferred over the text to be sent, so a difference between those two is
  // not listed as a config change.
  const std::string& next = r.SourceContent.empty() ? r.Content : r.SourceContent;
  auto items = compose::DescribeChanges(cur->SourceOf(), next);
  if (!items.empty()) parts.push_back("config: " + fmt::format("{}", fmt::join(items, "; ")));
  // A revision recorded without variables is compared as an empty set, so the rollout's variables
  // then count as new.
  auto env =
      compose::DescribeEnvChanges(cur->Env.value_or(std::map<std::string, std::string>{}), r.Env);
  if (!env.empty()) parts.push_back("environment variables: " + env);
  if (parts.empty()) return "no changes to the commit or configuration";
  return fmt::format("{}", fmt::join(parts, " · "));
}

void Deployer::SupersedeBuilds(const Context& ctx, std::string_view deployment_id,
                               int64_t revision) const {
  // The store stops the builds first and returns them; the agents and the listeners are told
  // afterwards. A failure is logged and ends just this step, so the rollout that called it goes
  // on.
  auto stopped = d_.st->SupersedeActiveBuilds(ctx, deployment_id, revision,
                                              fmt::format("superseded by revision {}", revision));
  if (!stopped) {
    d_.log.Error("failed to supersede builds",
                 {{"deployment_id", deployment_id}, {"error", stopped.error()}});
    return;
  }
  for (const auto& b : *stopped) {
    // The wake-up carries no more than the build's id, so a listener has to look the state up; by
    // now the store already holds it.
    deploy::StopStream(*d_.dispatcher, b.ServerID, b.ID);
    d_.builds->PublishWakeUp(b.ID);
  }
  if (!stopped->empty())
    Event(ctx, deployment_id, "building",
          fmt::format("stopped {} image build(s) of an older revision — revision {} replaces it",
                      stopped->size(), revision),
          "");
}

// Gives the text and variables the one-service actions work on. The current revision goes before
// the source, which may have been edited since: scaling a service must not bring in edits nobody
// has deployed. Without a readable revision, the source and the deployment's variables are used.
Result<Deployer::Content> Deployer::CurrentContent(const Context& ctx,
                                                   const store::Deployment& d) const {
  auto src = d_.st->ResolveDeploymentSource(ctx, d);
  if (!src) return Fail(src.error());
  Content c{.Name = src->Name, .Compose = src->Compose, .Env = d.Env};
  if (d.CurrentRevision > 0) {
    if (auto rev = d_.st->GetDeploymentRevision(ctx, d.ID, d.CurrentRevision); rev) {
      c.Compose = rev->ComposeContent;
      c.Env = rev->Env.value_or(std::map<std::string, std::string>{});
    }
  }
  return c;
}

// Sends one command about a single service and waits for the agent's answer within the reply
// timeout. An error from here means there was no answer; an agent that tried and failed comes back
// as a value whose success() is false, which the callers have to check.
Result<std::shared_ptr<const agent::v1::ContainerOpResult>> Deployer::sendServiceCommand(
    const Context& ctx, const store::Deployment& d, std::string_view stack_name,
    std::string_view content, const std::map<std::string, std::string>& env,
    std::string_view service, int64_t replicas, bool scale_only) const {
  deploy::Command cmd(d.ServerID);
  // Points into `cmd`, so the fields have to be filled in before the command is moved into
  // SendAndAwait.
  auto* c = cmd.Payload(&agent::v1::ControlMessage::mutable_deploy_service);
  c->set_deployment_id(d.ID);
  c->set_stack_name(std::string(stack_name));
  c->set_compose_yaml(std::string(content));
  for (const auto& [k, v] : env) (*c->mutable_env())[k] = v;
  c->set_service_name(std::string(service));
  c->set_replicas(static_cast<int32_t>(replicas));
  c->set_scale_only(scale_only);
  auto res = deploy::SendAndAwait(ctx, *d_.dispatcher, *d_.op_waiter, std::move(cmd),
                                  d_.agent_reply_timeout);
  if (!res) {
    // A server that is not connected is a conflict the user can act on (409); other errors of the
    // call, such as the deadline, become 504.
    if (res.error().Is(deploy::ErrAgentNotConnected))
      return Fail(NewActionError(409, "server not connected"));
    return Fail(NewActionError(504, res.error().Message()));
  }
  return *res;
}

// Changes the replica count of one service without recording a revision. The new count is checked
// against the text of the current revision before the agent is asked.
Result<ActionOutcome> Deployer::ExecuteScale(const Context& ctx, const store::Deployment& d,
                                             const ActionParams& params, const Actor& actor) const {
  auto cur = CurrentContent(ctx, d);
  if (!cur) return Fail(cur.error());
  auto project = LoadProject(cur->Compose, cur->Env);
  if (!project)
    return Fail(NewActionError(400, "failed to parse compose file: " + project.error().Message()));
  if (auto s = ValidateScale(*project, params.Service, params.Replicas); !s) return Fail(s.error());
  auto res = sendServiceCommand(ctx, d, cur->Name, cur->Compose, cur->Env, params.Service,
                                params.Replicas, true);
  if (!res) return Fail(res.error());
  const auto& result = **res;
  std::string text = DescribeAction("scale", params);
  if (result.success()) {
    // Stored only after the agent succeeded, so a failed scale leaves the old count.
    // ResolveRollout starts from these scales, which is how the count outlives the next deploy:
    // {web: 1} scaled to 3 is stored as {web: 3}, and other services keep theirs.
    auto scales = d.Scales;
    scales[params.Service] = params.Replicas;
    if (auto s = d_.st->UpdateDeploymentScales(ctx, d.ID, scales); !s) return Fail(s.error());
  } else {
    text += " failed: " + result.error_message();
  }
  // Recorded for a failure as well, under the phase the deployment already had, as scaling does
  // not move it.
  Event(ctx, d.ID, d.Phase, text, actor.ID);
  Audit(ctx, actor, "deployment.scale", "deployment", d.ID, text, ToJSON(params));
  // "completed" says that the agent answered; whether it worked is in Success and Error.
  return ActionOutcome{.DeploymentID = d.ID,
                       .Status = "completed",
                       .Message = text,
                       .Success = result.success(),
                       .Error = result.error_message()};
}

// Runs one service of the current revision again, without a new revision. Unlike ExecuteScale it
// sends scale_only as false and leaves the stored scales alone.
Result<ActionOutcome> Deployer::ExecuteServiceRedeploy(const Context& ctx,
                                                       const store::Deployment& d,
                                                       const ActionParams& params,
                                                       const Actor& actor) const {
  auto cur = CurrentContent(ctx, d);
  if (!cur) return Fail(cur.error());
  auto project = LoadProject(cur->Compose, cur->Env);
  if (!project)
    return Fail(NewActionError(400, "failed to parse compose file: " + project.error().Message()));
  // Caught here so that a misspelled service gets a 404 at once instead of a round trip to the
  // agent.
  if (!project->Find(params.Service))
    return Fail(
        NewActionError(404, fmt::format("service {} not found in this deployment's compose file",
                                        Quote(params.Service))));
  // With scales {web: 3}, a redeploy of web sends 3, so that an earlier scaling is kept; a service
  // without a stored count sends 0.
  int64_t replicas = 0;
  if (auto it = d.Scales.find(params.Service); it != d.Scales.end()) replicas = it->second;
  auto res = sendServiceCommand(ctx, d, cur->Name, cur->Compose, cur->Env, params.Service, replicas,
                                false);
  if (!res) return Fail(res.error());
  // Two steps, through the Result and through the shared pointer. The reference is good as long as
  // `res` lives.
  const auto& result = **res;
  std::string text = result.success() ? fmt::format("service {} redeployed", Quote(params.Service))
                                      : fmt::format("service {} redeploy failed: {}",
                                                    Quote(params.Service), result.error_message());
  // As with scaling, a failed attempt is recorded too and the phase is repeated unchanged.
  Event(ctx, d.ID, d.Phase, text, actor.ID);
  Audit(ctx, actor, "deployment.redeploy_service", "deployment", d.ID, text, ToJSON(params));
  return ActionOutcome{.DeploymentID = d.ID,
                       .Status = "completed",
                       .Message = text,
                       .Success = result.success(),
                       .Error = result.error_message()};
}

}  // namespace vl::engine
