// The image builds of a rollout: planning, one build after another on the
// deployment's server, then the stack.
#include "internal/quorlane/engine/rollout_builds.h"

#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "agent/v1/agent.pb.h"
#include "internal/quorlane/deploy/agent_call.h"
#include "internal/quorlane/deploy/build_bus.h"
#include "internal/quorlane/deploy/dispatcher.h"
#include "internal/quorlane/store/store.h"
#include "internal/shared/gitsource/gitsource.h"
#include "internal/shared/text/duration.h"
#include "internal/shared/text/quote.h"

namespace vl::engine {

namespace {

namespace v1 = agent::v1;
using Steady = std::chrono::steady_clock;

// PlanBuilds knows images built by earlier rollouts by this prefix alone, so it has to match the
// start of the tags that compose::BuildTag makes.
constexpr std::string_view kBuiltPrefix = "vtlw-build/";
constexpr const char* kNoGitSource =
    "services with build: can only be deployed from a Compose file linked to a Git repository — "
    "the image is built from that repository";
constexpr const char* kSupersededBeforeDeploy =
    "a newer rollout replaced it before it was deployed";

// Both links are needed: the deployment to a stored Compose file, and that file to a repository. A
// missing link is a 400 with the same text for either, while store errors are passed on as they
// are.
Result<std::pair<store::ComposeFile, store::GitRepository>> buildSource(
    const Context& ctx, const Deployer& engine, const store::Deployment& d) {
  if (!d.ComposeFileID) return Fail(NewActionError(400, kNoGitSource));
  auto f = engine.st().GetComposeFile(ctx, *d.ComposeFileID);
  if (!f) return Fail(f.error());
  if (!f->GitRepositoryID) return Fail(NewActionError(400, kNoGitSource));
  auto repo = engine.GitRepoFor(ctx, *f);
  if (!repo) return Fail(repo.error());
  return std::pair{std::move(*f), std::move(*repo)};
}

// The directory of a path inside the repository, with one leading slash dropped.
// "/deploy/compose.yaml" gives "deploy"; "compose.yaml" and an empty path give ".", the repository
// root.
std::string gitDirectory(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return ".";
  return std::string(path.substr(0, slash));
}

// The build id doubles as the stream id, so the agent can match the stop to the running build.
void sendStop(const Deployer& engine, std::string_view server_id, const std::string& build_id) {
  deploy::StopStream(engine.dispatcher(), server_id, build_id);
}

// A failed read gives false, the same as a newer revision, so a caller goes on only when the store
// has confirmed the revision.
bool stillCurrent(const Context& ctx, const Deployer& engine, const std::string& id,
                  int64_t revision) {
  auto cur = engine.st().IsCurrentRevision(ctx, id, revision);
  return cur && *cur;
}

void markSuperseded(const Context& ctx, const Deployer& engine, const std::string& id,
                    int64_t revision) {
  (void)engine.st().UpdateRevisionStatus(ctx, id, revision, "superseded", kSupersededBeforeDeploy);
}

}  // namespace

// The stop context hangs off Background and not off a request, so a task outlives the call that
// started it and ends early only through Shutdown.
GitRolloutBuilds::GitRolloutBuilds(log::Logger log, BuildTimings t) : log_(std::move(log)), t_(t) {
  auto [c, cancel] = Context::WithCancel(Context::Background());
  stop_ = c;
  cancel_ = cancel;
}

// Cancelling comes before taking the lock: StartBuildThenDeploy tests stop_ under mu_, so no task
// can be added once the list has been swapped out. The joins run without the lock because each
// task needs mu_ to set its done flag; joining under it would deadlock. A second call finds an
// empty list.
void GitRolloutBuilds::Shutdown() {
  cancel_();
  std::list<Task> tasks;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Swapping std::lists moves no nodes, so the Task reference held by each running thread stays
    // valid until the local list is destroyed after the joins.
    tasks.swap(tasks_);
  }
  for (auto& t : tasks)
    if (t.thread.joinable()) t.thread.join();
}

// The caller must hold mu_. Joining under the lock is brief here, because a thread sets done as
// its last step, under the same mutex, and has nothing left but to return.
void GitRolloutBuilds::reap() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done) {
      if (it->thread.joinable()) it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

// Polls rather than joins, and lets go of mu_ between rounds so that the tasks can set done.
void GitRolloutBuilds::Wait() {
  while (true) {
    {
      std::lock_guard<std::mutex> g(mu_);
      reap();
      if (tasks_.empty()) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Returns the jobs in build order and rewrites r on the way. Build sections come first and are
// replaced by tags; then the resulting text is searched for tags of earlier rollouts. An empty
// result means there is nothing to build.
Result<std::vector<BuildJob>> GitRolloutBuilds::PlanBuilds(const Context& ctx,
                                                           const Deployer& engine,
                                                           const store::Deployment& d, Rollout& r) {
  std::vector<BuildJob> jobs;
  std::set<std::string> planned;
  if (compose::HasBuild(r.Content)) {
    auto src = buildSource(ctx, engine, d);
    if (!src) return Fail(src.error());
    const auto& [file, repo] = *src;
    if (r.GitCommit.empty())
      return Fail(NewActionError(400,
                                 "this Compose file uses build:, but it has no Git commit to build "
                                 "from — sync it from its repository first"));
    auto specs = compose::BuildSpecs(r.Content, gitDirectory(file.GitPath), r.Env);
    if (!specs) return Fail(NewActionError(400, specs.error().Message()));
    std::string ref = r.GitRef.empty() ? file.GitRef : r.GitRef;
    std::map<std::string, std::string> tags;
    for (const auto& spec : *specs) {
      std::string tag = compose::BuildTag(repo.ID, r.GitCommit, spec);
      // Keyed by service, since PinBuiltImages has to put each tag in place of that service's
      // build section.
      tags[spec.service] = tag;
      planned.insert(tag);
      jobs.push_back(BuildJob{.Service = spec.service,
                              .Tag = tag,
                              .Spec = spec,
                              .RepoID = repo.ID,
                              .GitRef = ref,
                              .GitCommit = r.GitCommit});
    }
    auto pinned = compose::PinBuiltImages(r.Content, tags);
    if (!pinned)
      return Fail(NewActionError(
          400, fmt::format("failed to prepare the Compose file: {}", pinned.error().Message())));
    // The text with its build sections is kept in SourceContent before Content is overwritten.
    // From here on Content names only finished tags for these services, and that is what
    // BuildThenDeploy sends to the agent.
    r.SourceContent = r.Content;
    r.Content = std::move(*pinned);
  }
  // Images earlier rollouts built: rebuilt (or reused) so that a rollback or
  // a promotion finds them on a server that no longer has them.
  auto images = ComposeImages(r.Content, r.Env);
  // A text whose images can't be listed does not fail the plan; the jobs found so far still stand.
  if (!images) return jobs;
  for (const auto& image : *images) {
    // The tags pinned above turn up again in this list, and the planned set keeps them from being
    // built twice. It also folds services that share an older tag: two services on
    // "vtlw-build/x:never" give one job.
    if (!image.starts_with(kBuiltPrefix) || planned.contains(image)) continue;
    planned.insert(image);
    auto b = engine.st().LatestBuildForTag(ctx, image);
    if (!b) {
      // No build is on record for this tag, so there are no settings to rebuild it from. The image
      // stays in the text as written.
      if (b.error().Is(store::ErrNotFound)) continue;
      return Fail(b.error());
    }
    // Without a repository there is no source to clone, so this tag gets no job either.
    if (!b->GitRepositoryID) continue;
    // The settings and the commit come from the recorded build, not from this rollout, so the old
    // tag is built again from what it stood for the first time.
    jobs.push_back(BuildJob{.Service = b->Service,
                            .Tag = image,
                            .Spec = compose::BuildSpec{.service = b->Service,
                                                       .context = b->ContextPath,
                                                       .dockerfile = b->Dockerfile,
                                                       .target = b->Target,
                                                       .args = b->BuildArgs,
                                                       .labels = b->Labels,
                                                       .no_cache = b->NoCache},
                            .RepoID = *b->GitRepositoryID,
                            .GitRef = b->GitRef,
                            .GitCommit = b->GitCommit});
  }
  return jobs;
}

void GitRolloutBuilds::StartBuildThenDeploy(const Deployer& engine, store::Deployment d, Rollout r,
                                            std::vector<BuildJob> jobs, int64_t revision,
                                            Actor actor) {
  // Copied first, because d is moved into the task and the refusal below still needs the id.
  const std::string id = d.ID;
  const char* refusal = nullptr;
  {
    std::lock_guard<std::mutex> g(mu_);
    reap();
    // Tested under mu_, which together with Shutdown's order guarantees that each started task is
    // in the list Shutdown joins.
    if (stop_.Done()) {
      refusal = "the server is shutting down";
    } else if (tasks_.size() >= kMaxBuildTasks) {
      refusal = "too many rollouts are building images — try again later";
    } else {
      // A std::list keeps its elements in place, so the thread may hold a reference to this entry
      // while others are added or erased. The thread touches it only under mu_, which is held here
      // until task.thread has been assigned.
      auto& task = tasks_.emplace_back();
      try {
        // The task keeps its own copy of the engine: the caller's may be gone
        // before the builds end.
        task.thread = std::thread([this, &task, engine, d = std::move(d), r = std::move(r),
                                   jobs = std::move(jobs), revision, actor = std::move(actor)] {
          BuildThenDeploy(stop_, engine, d, r, jobs, revision, actor);
          // The flag must stay the last thing the task does: reap() joins as soon as it sees it,
          // while holding mu_.
          std::lock_guard<std::mutex> g(mu_);
          task.done = true;
        });
      } catch (const std::system_error&) {
        // The entry has no thread and would never be marked done, so leaving it would use up a
        // slot and keep Wait() from returning.
        tasks_.pop_back();
        refusal = "no thread to run the image builds";
      }
    }
  }
  // Recorded outside the lock: a slow database must not hold up every other
  // rollout's bookkeeping.
  if (refusal) {
    log_.Error("failed to start image builds", {{"deployment_id", id}, {"error", refusal}});
    FailRollout(Context::Background(), engine, id, revision, refusal);
  }
}

// Builds strictly in order and stops at the first job that does not succeed, so the stack goes out
// only after all of them did. Each early return first records why the revision ended, except on
// shutdown, where the stored state is left alone.
void GitRolloutBuilds::BuildThenDeploy(const Context& ctx, const Deployer& engine,
                                       const store::Deployment& d, const Rollout& r,
                                       const std::vector<BuildJob>& jobs, int64_t revision,
                                       const Actor& actor) const {
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (ctx.Done()) return;
    // Asked again before each build, so a rollout replaced while one image was building does not
    // start the next.
    if (!stillCurrent(ctx, engine, d.ID, revision)) {
      markSuperseded(ctx, engine, d.ID, revision);
      return;
    }
    auto out = RunBuild(ctx, engine, d, revision, i + 1, jobs.size(), jobs[i], actor);
    // This has to come before the status is looked at: an interrupted wait returns an empty
    // status, which would otherwise be reported as a failed build.
    if (ctx.Done()) return;  // shutting down: the start-up sweep ends it
    if (out.status == "succeeded") continue;
    if (out.status == "superseded") {
      markSuperseded(ctx, engine, d.ID, revision);
      return;
    }
    // Reads, for example, image build for service "web" failed: exit status 1. A cancelled build
    // ends here too, with "cancelled" in place of "failed".
    FailRollout(ctx, engine, d.ID, revision,
                fmt::format("image build for service {} {}: {}", Quote(jobs[i].Service), out.status,
                            out.message));
    return;
  }
  // The last build may have run for many minutes, so the revision is checked once more right
  // before the stack is sent. With no jobs this is the only check.
  if (!stillCurrent(ctx, engine, d.ID, revision)) {
    markSuperseded(ctx, engine, d.ID, revision);
    return;
  }
  // The deployment may have been removed while its images were building, and sending the stack
  // then would bring it back.
  if (auto now = engine.st().GetDeployment(ctx, d.ID); now && now->Phase == "removed") {
    (void)engine.st().UpdateRevisionStatus(ctx, d.ID, revision, "failed", kDeploymentRemoved);
    return;
  }
  auto sent = engine.DispatchDeploy(ctx, d.ID, r.Env, d.ServerID, r.Name, r.Content, r.Scales,
                                    d.UpdateStrategy, revision);
  // The images are built but the agent could not be reached, so the revision is failed and the
  // deployment goes back to its previous revision.
  if (!sent) {
    (void)engine.st().UpdateRevisionStatus(ctx, d.ID, revision, "failed", "server not connected");
    (void)engine.st().RevertToPreviousRevision(ctx, d.ID);
  }
}

// Records the build, sends the command and waits for the end. The row is inserted before anything
// is sent, because its id identifies the build in the command, on the bus and in the store.
// Nothing here changes the revision; BuildThenDeploy does that from the Outcome.
GitRolloutBuilds::Outcome GitRolloutBuilds::RunBuild(const Context& ctx, const Deployer& engine,
                                                     const store::Deployment& d, int64_t revision,
                                                     size_t index, size_t count,
                                                     const BuildJob& job,
                                                     const Actor& actor) const {
  auto repo = engine.st().GetGitRepository(ctx, job.RepoID);
  // Returned before a row exists, so a build with no repository leaves no trace in the build list.
  if (!repo) return {"failed", "its Git repository is no longer configured"};
  auto id =
      engine.st().InsertImageBuild(ctx, store::NewImageBuild{.DeploymentID = d.ID,
                                                             .Revision = revision,
                                                             .ServerID = d.ServerID,
                                                             .Service = job.Service,
                                                             .ImageTag = job.Tag,
                                                             .GitRepositoryID = job.RepoID,
                                                             .GitRef = job.GitRef,
                                                             .GitCommit = job.GitCommit,
                                                             .ContextPath = job.Spec.context,
                                                             .Dockerfile = job.Spec.dockerfile,
                                                             .Target = job.Spec.target,
                                                             .BuildArgs = job.Spec.args,
                                                             .Labels = job.Spec.labels,
                                                             .NoCache = job.Spec.no_cache,
                                                             .CreatedBy = actor.ID});
  if (!id) {
    log_.Error("failed to record build", {{"deployment_id", d.ID}, {"error", id.error()}});
    return {"failed", "internal error recording the build"};
  }
  // Works on a copy, so the row keeps only the labels of the spec. The four keys set here replace
  // labels of the same name from the Compose file.
  auto labels = job.Spec.labels;
  labels["vantorelwick.build"] = *id;
  labels["vantorelwick.deployment"] = d.ID;
  labels["vantorelwick.service"] = job.Service;
  labels["vantorelwick.commit"] = job.GitCommit;

  v1::ControlMessage m;
  auto* c = m.mutable_build_image();
  c->set_build_id(*id);
  c->set_deployment_id(d.ID);
  c->set_image_tag(job.Tag);
  c->set_repo_url(repo->URL);
  c->set_git_ref(job.GitRef);
  c->set_git_commit(job.GitCommit);
  // The username is derived only when there is a token to go with it; without one the field stays
  // unset and the token is sent empty.
  if (!repo->Token.empty()) {
    gitsource::Repo remote{
        .URL = repo->URL, .Provider = repo->Provider, .Username = repo->Username};
    c->set_git_username(remote.AuthUsername());
  }
  c->set_git_token(repo->Token);
  c->set_context_path(job.Spec.context);
  c->set_dockerfile(job.Spec.dockerfile);
  c->set_target(job.Spec.target);
  for (const auto& [k, v] : job.Spec.args) (*c->mutable_build_args())[k] = v;
  for (const auto& [k, v] : labels) (*c->mutable_labels())[k] = v;
  c->set_no_cache(job.Spec.no_cache);
  c->set_timeout_seconds(static_cast<int32_t>(t_.agent_limit.count()));
  // Computed from the spec and not from the extended labels above. The build id in those is new on
  // each run, so a key that included it could never match an earlier build.
  c->set_settings_key(compose::SettingsKey(job.Spec));

  // The index counts from 1, so the second of three builds adds " (2 of 3)". A single build gets
  // no suffix.
  std::string progress = count > 1 ? fmt::format(" ({} of {})", index, count) : "";
  engine.Event(ctx, d.ID, "building",
               fmt::format("building image for service {} from {} at {}{}", Quote(job.Service),
                           job.GitRef, ShortCommit(job.GitCommit), progress),
               "");
  auto out = awaitBuild(ctx, engine, d.ServerID, *id, m);
  if (out.status == "succeeded") {
    engine.Event(ctx, d.ID, "building",
                 out.reused
                     ? fmt::format("image for service {} is unchanged — reused {}",
                                   Quote(job.Service), job.Tag)
                     : fmt::format("image for service {} built: {}", Quote(job.Service), job.Tag),
                 "");
  } else if (out.status == "superseded") {
    log_.Info("build superseded", {{"deployment_id", d.ID}, {"build_id", *id}});
  }
  return out;
}

// Ends a build from this side, though the build may have finished in the meantime. Only the call
// that really changed the row stops the agent and wakes the bus. The state is then read back, so a
// success stored just before the timeout is returned as a success. If that read fails, the given
// reason stands.
GitRolloutBuilds::Outcome GitRolloutBuilds::failBuild(const Context& ctx, const Deployer& engine,
                                                      std::string_view server_id,
                                                      const std::string& build_id,
                                                      const std::string& reason) const {
  auto changed = engine.st().FinishImageBuild(ctx, build_id, "failed", reason);
  if (changed && *changed) {
    sendStop(engine, server_id, build_id);
    engine.builds().PublishWakeUp(build_id);
  }
  auto s = engine.st().GetImageBuildState(ctx, build_id);
  if (!s) return {"failed", reason};
  return {s->Status, s->Message, s->Reused};
}

// Waits on whichever comes first: a bus message, the poll, the acknowledgement limit or the
// overall limit. Bus messages only say that something happened; the result is always taken from
// the store, so a lost message costs at most one poll interval.
GitRolloutBuilds::Outcome GitRolloutBuilds::awaitBuild(const Context& ctx, const Deployer& engine,
                                                       std::string_view server_id,
                                                       const std::string& build_id,
                                                       const v1::ControlMessage& cmd) const {
  // Subscribed before the command goes out, since a fast agent could answer before a later
  // subscription exists.
  auto sub = engine.builds().Subscribe(build_id);
  // Taken before Send, so a reconnect at any moment after it shows up as a different generation.
  const uint64_t generation = engine.dispatcher().Connection(server_id).generation;
  if (auto s = engine.dispatcher().Send(server_id, cmd); !s) {
    std::string msg = "server not connected: " + s.error().Message();
    (void)engine.st().FinishImageBuild(ctx, build_id, "failed", msg);
    return {"failed", msg};
  }
  const auto start = Steady::now();
  const auto overall = start + t_.overall_wait;
  const auto ack = start + t_.ack_wait;
  bool ack_pending = true;
  auto tick = start + t_.poll;
  bool acknowledged = false;

  // The stored state: final, or nullopt to keep waiting.
  auto check = [&]() -> std::optional<Outcome> {
    auto s = engine.st().GetImageBuildState(ctx, build_id);
    if (!s) {
      // A read that fails because of shutdown is not worth a log line. Other failures are logged
      // and the wait goes on, bounded by the overall limit.
      if (!ctx.Done())
        log_.Error("failed to check build", {{"build_id", build_id}, {"error", s.error()}});
      return std::nullopt;
    }
    if (store::IsFinalBuildStatus(s->Status)) return Outcome{s->Status, s->Message, s->Reused};
    return std::nullopt;
  };

  while (true) {
    if (ctx.Done()) return {"", "interrupted"};
    auto now = Steady::now();
    // Gives up after overall_wait but names agent_limit in the text. With the defaults that is
    // 1920 s against 1800 s, which leaves the agent 120 s to report its own timeout first.
    if (now >= overall)
      return failBuild(
          ctx, engine, server_id, build_id,
          fmt::format("the build didn't finish within {}", FormatDuration(t_.agent_limit)));
    // Runs once. Silence needs both signs: no phase seen on the bus and a row still "queued". An
    // agent that reported the queued phase itself has set acknowledged and is waited for.
    if (ack_pending && now >= ack) {
      ack_pending = false;
      auto s = engine.st().GetImageBuildState(ctx, build_id);
      if (!acknowledged && s && s->Status == "queued")
        return failBuild(ctx, engine, server_id, build_id,
                         "the server's agent didn't respond to the build — update the agent to a "
                         "version that supports building images");
      continue;
    }
    if (now >= tick) {
      // Counted from now and not from the previous tick, so a slow store read does not cause a
      // burst of overdue polls.
      tick = now + t_.poll;
      auto conn = engine.dispatcher().Connection(server_id);
      // A server that dropped and came back between two polls looks connected, but its generation
      // has moved on, and the new session is not the one that was given this build.
      if (!conn.connected || conn.generation != generation)
        return failBuild(ctx, engine, server_id, build_id,
                         "the server disconnected during the build");
      if (auto out = check()) return *out;
      continue;
    }
    // Sleeps until the nearest deadline. With defaults, right after sending, that is the 5 s poll,
    // ahead of the 60 s and 1920 s limits.
    auto wake = std::min(overall, tick);
    if (ack_pending) wake = std::min(wake, ack);
    auto [wctx, cancel] = Context::WithTimeout(ctx, wake - now);
    auto status = sub.Next(wctx);
    cancel();
    if (!status) continue;  // a timer (or the end of ctx), handled above
    const auto& st = **status;
    if (st.phase() != v1::BUILD_PHASE_UNSPECIFIED) acknowledged = true;
    // Log output can arrive in large amounts and says nothing about the end, so it does not cost a
    // store read.
    if (!st.log().empty()) continue;
    if (auto out = check()) return *out;
  }
}

// The revision is marked failed in any case, but the deployment's phase and current revision are
// touched only while this revision is still the current one. Otherwise a late failure would undo a
// newer rollout.
void GitRolloutBuilds::FailRollout(const Context& ctx, const Deployer& engine,
                                   std::string_view deployment_id, int64_t revision,
                                   const std::string& reason) const {
  (void)engine.st().UpdateRevisionStatus(ctx, deployment_id, revision, "failed", reason);
  std::string text = reason;
  auto cur = engine.st().IsCurrentRevision(ctx, deployment_id, revision);
  if (cur && *cur) {
    (void)engine.st().UpdateDeploymentPhase(ctx, deployment_id, "failed");
    (void)engine.st().RevertToPreviousRevision(ctx, deployment_id);
    auto d = engine.st().GetDeployment(ctx, deployment_id);
    // Read after the revert: a different number means there was an earlier revision to return to.
    // If revision 3 fails and 2 takes over, the event ends with "revision 2 is still running".
    if (d && d->CurrentRevision != revision)
      text += fmt::format(" — revision {} is still running", d->CurrentRevision);
  }
  engine.Event(ctx, deployment_id, "failed",
               fmt::format("revision {} not deployed: {}", revision, text), "");
}

void SweepInterruptedBuilds(const Context& ctx, const Deployer& engine) {
  auto swept = engine.st().FailInterruptedBuilds(ctx, kInterruptedBuildMessage);
  if (!swept) {
    engine.log().Error("failed to sweep interrupted builds", {{"error", swept.error()}});
    return;
  }
  // One event per swept rollout. The revert comes before the read, so that the text can name the
  // revision the deployment went back to.
  for (const auto& r : *swept) {
    (void)engine.st().RevertToPreviousRevision(ctx, r.DeploymentID);
    std::string text = kInterruptedBuildMessage;
    auto d = engine.st().GetDeployment(ctx, r.DeploymentID);
    if (d && d->CurrentRevision != r.Revision)
      text += fmt::format(" — revision {} is still running", d->CurrentRevision);
    engine.Event(ctx, r.DeploymentID, "failed",
                 fmt::format("revision {} not deployed: {}", r.Revision, text), "");
  }
  if (!swept->empty())
    engine.log().Warn("failed rollouts interrupted by a restart", {{"count", swept->size()}});
}

}  // namespace vl::engine
