// The governance gate in front of every action, held deployment requests and
// the background worker that runs the due ones and the automatic rollbacks.
// Nothing here locks: every change of a request's status is one conditional
// update in the store, and the loser of a race is told so.
#include <system_error>
#include <thread>

#include "internal/quorlane/engine/engine.h"
#include "internal/quorlane/engine/runtime_health.h"
#include "internal/quorlane/store/store.h"
#include "internal/shared/scope/scope_exit.h"
#include "internal/shared/text/base64.h"
#include "internal/shared/text/timefmt.h"

namespace vl::engine {

namespace {

// The actor a held request runs with: its requester, with the admin right.
Actor runActor(const store::DeploymentRequest& req) {
  // A request stored without a requester gives an empty ID. Email stays empty too, so text written
  // for this actor has to rely on the ID.
  return Actor{.ID = req.RequestedBy.value_or(""), .Email = "", .IsAdmin = true, .Local = false};
}

// Empty and malformed params both become default params. That leniency suits closing a request,
// where they only feed the description and the credential restore. RunRequest parses strictly
// instead, because there they decide what is run.
ActionParams paramsOrEmpty(const std::string& raw) {
  if (raw.empty()) return {};
  auto p = ParseActionParams(raw);
  return p ? *p : ActionParams{};
}

// Both the precheck and Submit refuse through this function, so a caller sees the same 409 body
// from either. nextWindow is left out when no window lies ahead, so readers must treat it as
// optional.
Error outsideWindowError(const std::string& env, const Actor& actor,
                         const std::optional<std::chrono::system_clock::time_point>& next) {
  nlohmann::json extra = {{"outsideMaintenanceWindow", true}, {"canOverride", actor.IsAdmin}};
  if (next) extra["nextWindow"] = FormatRFC3339(*next);
  return NewActionError(
      409, fmt::format("the {} environment only allows changes during its maintenance window", env),
      std::move(extra));
}

}  // namespace

// An environment without a policy passes. The change request is tested first, so when both
// references are missing only that one is reported.
Status CheckPolicyRequirements(const std::optional<store::EnvironmentPolicy>& policy,
                               std::string_view action, std::string_view change_request,
                               std::string_view rollback_plan) {
  if (!policy) return Ok();
  if (policy->RequireChangeRequest && change_request.empty())
    return Fail(
        NewActionError(400, fmt::format("the {} environment requires a change request reference",
                                        policy->Environment)));
  // The rollback action needs no plan of its own, but it has already had to pass the change
  // request test above.
  if (policy->RequireRollbackPlan && rollback_plan.empty() && action != "rollback")
    return Fail(NewActionError(
        400, fmt::format("the {} environment requires a rollback plan", policy->Environment)));
  return Ok();
}

// Answers the window question without storing a request or writing an event. Its conditions mirror
// those in Submit and have to change together with them, or the two would disagree about the same
// action.
Status Deployer::PrecheckMaintenanceWindow(const std::optional<store::EnvironmentPolicy>& policy,
                                           const Actor& actor, GateOptions gate) const {
  // A policy that requires approval passes here whatever the hour, since Submit holds such an
  // action before it looks at any window.
  if (!policy || policy->RequireApproval || !policy->EnforceMaintenanceWindow) return Ok();
  auto now = d_.now();
  if (store::InMaintenanceWindow(policy->MaintenanceWindows, now)) return Ok();
  if (gate.OverrideMaintenanceWindow && actor.IsAdmin) return Ok();
  auto next = store::NextMaintenanceWindow(policy->MaintenanceWindows, now);
  // Asking to schedule is only enough when a next window exists. With windows that never occur,
  // the call falls through to the refusal.
  if (gate.ScheduleForMaintenanceWindow && next) return Ok();
  return Fail(outsideWindowError(policy->Environment, actor, next));
}

// Ends in one of three ways: held for approval, held for the next window, or passed to Execute at
// once. The policy requirements come before all three, so a request that lacks a required
// reference is never stored. Both held outcomes return success with a RequestID, so callers have
// to read Status to know whether anything ran.
Result<ActionOutcome> Deployer::Submit(const Context& ctx, const store::Deployment& d,
                                       std::string_view action, GateOptions gate, bool first_deploy,
                                       const ActionParams& params, const Actor& actor) const {
  auto& st = *d_.st;
  std::string env = DeploymentEnvironment(d);
  auto policy = st.GetEnvironmentPolicy(ctx, env);
  // A failed lookup stops the action, while an environment without a policy is a successful lookup
  // holding an empty optional. That is why the policy is dereferenced twice below.
  if (!policy) return Fail(policy.error());
  if (auto s = CheckPolicyRequirements(*policy, action, d.ChangeRequest, d.RollbackPlan); !s)
    return Fail(s.error());
  std::string desc = DescribeAction(action, params);
  auto params_json = ToJSON(params);

  // This branch returns before the clock is read, so an admin's override flag has no effect on an
  // action that needs approval and leaves no override audit entry.
  if (*policy && (*policy)->RequireApproval) {
    std::string reason = fmt::format("the {} environment requires approval", env);
    auto id = st.CreateDeploymentRequest(ctx, d.ID, action, params_json, "pending_approval", reason,
                                         actor.ID, std::nullopt);
    // Returning here keeps the phase, the event and the audit entry from describing a request that
    // was never stored.
    if (!id) return Fail(id.error());
    // Only a first deploy shows the hold in its phase; a later action leaves the phase alone. The
    // result is dropped, so a failed phase update does not undo the stored request.
    if (first_deploy) (void)st.UpdateDeploymentPhase(ctx, d.ID, "awaiting_approval");
    Event(ctx, d.ID, "awaiting_approval", desc + " requested — waiting for approval", actor.ID);
    Audit(ctx, actor, "deployment.request_approval", "deployment", d.ID,
          desc + " awaiting approval",
          {{"requestId", *id}, {"action", action}, {"params", params_json}});
    return ActionOutcome{
        .DeploymentID = d.ID, .Status = "pending_approval", .RequestID = *id, .Message = reason};
  }

  auto now = d_.now();
  // The branch dereferences the policy, so it relies on ChangeAllowedNow answering true for an
  // environment that has none.
  if (!store::ChangeAllowedNow(*policy, now)) {
    auto next = store::NextMaintenanceWindow((*policy)->MaintenanceWindows, now);
    // Override is tested before scheduling, so an admin who sends both flags runs now. For anyone
    // else the override flag is ignored, and the action is scheduled if that was asked for and
    // refused otherwise.
    if (gate.OverrideMaintenanceWindow && actor.IsAdmin) {
      // Written before Execute is called, so an override stays on record even when the action then
      // fails.
      Audit(ctx, actor, "deployment.maintenance_window_override", "deployment", d.ID,
            desc + " run outside the maintenance window", {{"action", action}});
    } else if (gate.ScheduleForMaintenanceWindow && next) {
      std::string reason = fmt::format("outside the {} maintenance window", env);
      // The start of the next window becomes the due time that RunDueRequests works from. With a
      // Monday 10:00-12:00 window, an action submitted on Monday 2026-12-14 at 13:00 is stored for
      // 2026-12-21 at 10:00.
      auto id = st.CreateDeploymentRequest(ctx, d.ID, action, params_json, "scheduled", reason,
                                           actor.ID, *next);
      if (!id) return Fail(id.error());
      if (first_deploy) (void)st.UpdateDeploymentPhase(ctx, d.ID, "scheduled");
      Event(ctx, d.ID, "scheduled",
            fmt::format("{} scheduled for the next maintenance window ({})", desc,
                        FormatRFC1123UTC(*next)),
            actor.ID);
      Audit(ctx, actor, "deployment.schedule", "deployment", d.ID,
            desc + " scheduled for the maintenance window",
            {{"requestId", *id}, {"scheduledFor", FormatRFC3339(*next)}});
      return ActionOutcome{.DeploymentID = d.ID,
                           .Status = "scheduled",
                           .RequestID = *id,
                           .ScheduledFor = *next,
                           .Message = reason};
    } else {
      // Also reached when scheduling was asked for but there is no next window to schedule into.
      return Fail(outsideWindowError(env, actor, next));
    }
  }
  return Execute(ctx, d, action, params, actor);
}

// Puts back the sealed secret value that the params carry, for a request that failed or was closed
// without running. It returns nothing: a failed write is only logged, so the caller can still
// finish the request.
void Deployer::RestoreCredential(const Context& ctx, const ActionParams& params) const {
  if (!params.CredentialRestore) return;
  const auto& r = *params.CredentialRestore;
  auto id = r.value("secretId", "");
  auto sealed = Base64Decode(r.value("sealed", ""));
  // Without a secret ID or decodable text nothing is written, and the stored secret keeps its
  // present value.
  if (id.empty() || !sealed) return;
  if (auto s = d_.st->ReplaceSecretValue(ctx, id, *sealed); !s)
    d_.log.Error("failed to restore credential after a failed rotation",
                 {{"secret_id", id}, {"error", s.error()}});
}

// Expects a request the caller has already claimed, as RunDueRequests does. Each way out calls
// FinishDeploymentRequest, with true for a failure, so a claimed request does not stay open after
// this returns.
Result<ActionOutcome> Deployer::RunRequest(const Context& ctx, const store::DeploymentRequest& req,
                                           const Actor& actor) const {
  auto& st = *d_.st;
  auto d = st.GetDeployment(ctx, req.DeploymentID);
  if (!d) {
    (void)st.FinishDeploymentRequest(ctx, req.ID, true, d.error().Message());
    return Fail(d.error());
  }
  ActionParams params;
  // Empty params mean the defaults, but malformed ones fail the request, since running with
  // defaults could do something other than what was requested.
  if (!req.Params.empty()) {
    auto p = ParseActionParams(req.Params);
    if (!p) {
      (void)st.FinishDeploymentRequest(ctx, req.ID, true, "invalid request params");
      return Fail(p.error());
    }
    params = std::move(*p);
  }
  // Goes straight to Execute. Through Submit, a request in an environment that requires approval
  // would be held for approval again.
  auto out = Execute(ctx, *d, req.Action, params, actor);
  if (!out) {
    RestoreCredential(ctx, params);
    (void)st.FinishDeploymentRequest(ctx, req.ID, true, out.error().Message());
    Event(ctx, d->ID, "failed",
          fmt::format("approved {} failed to run: {}", DescribeAction(req.Action, params),
                      out.error().Message()),
          actor.ID);
    // The deployment was loaded before Execute, so zero means it had no current revision when the
    // run began. One that already had a revision keeps its phase after a failed action.
    if (d->CurrentRevision == 0) (void)st.UpdateDeploymentPhase(ctx, d->ID, "failed");
    return Fail(out.error());
  }
  (void)st.FinishDeploymentRequest(ctx, req.ID, false, out->Message);
  return out;
}

// Cleans up after a request that ends without running. The status text is reused as the suffix of
// the audit action and, for a deployment with no revision yet, as its phase. The request's own
// status is not changed here; that belongs to the caller.
void Deployer::CloseRequest(const Context& ctx, const store::DeploymentRequest& req,
                            std::string_view status, std::string_view comment,
                            const Actor& actor) const {
  auto& st = *d_.st;
  auto params = paramsOrEmpty(req.Params);
  RestoreCredential(ctx, params);
  std::string summary =
      fmt::format("{} {} by {}", DescribeAction(req.Action, params), status, actor.Email);
  if (!comment.empty()) summary += fmt::format(": {}", comment);
  // If the deployment cannot be loaded, the phase and the event are skipped, but the audit entry
  // below is still written.
  if (auto d = st.GetDeployment(ctx, req.DeploymentID); d) {
    std::string phase = d->Phase;
    if (d->CurrentRevision == 0) {
      auto open = st.CountOpenRequests(ctx, d->ID);
      // Another open request keeps the phase as it is, and so does a failed count. The request
      // being closed must no longer count as open by now, or zero is never reached.
      if (open && *open == 0) {
        (void)st.UpdateDeploymentPhase(ctx, d->ID, status);
        phase = std::string(status);
      }
    }
    Event(ctx, d->ID, phase, summary, actor.ID);
  }
  Audit(ctx, actor, fmt::format("deployment.request_{}", status), "deployment", req.DeploymentID,
        summary, {{"requestId", req.ID}});
}

void Deployer::RunGovernanceWorker(const Context& ctx) const {
  // A pass over every deployment takes a while at fleet scale: it runs beside
  // the loop, so scheduled requests and automatic rollbacks never wait for it.
  InventoryHealth health(*this);
  auto [hctx, hcancel] = Context::WithCancel(ctx);
  std::thread beside;
  try {
    // The thread holds its own copy of the context but only a reference to health, so it has to be
    // joined before health goes out of scope.
    beside = std::thread([&health, hctx = hctx] {
      for (;;) {
        health.Pass(hctx);
        if (hctx.Wait(kGovernanceInterval)) return;
      }
    });
  } catch (const std::system_error& e) {
    // If no thread could be started, beside stays unjoinable, and the loop below takes that as its
    // cue to run the health pass itself.
    d_.log.Error("health pass runs on the governance loop", {{"error", e.what()}});
  }
  // Declared after health and beside, so it is destroyed before them on every way out. The cancel
  // has to come first: without it the join could wait on a thread that has no reason to stop.
  // Destroying a joinable std::thread would end the process.
  ScopeExit joined([&, cancel = hcancel] {
    cancel();
    if (beside.joinable()) beside.join();
  });
  // Runs once, before this loop has marked any attempt of its own, so what it finds was left by an
  // earlier run.
  RetryInterruptedAutoRollbacks(ctx);
  for (;;) {
    RolloutUpkeep(ctx);
    FailOrphanedBackups(ctx);
    if (!beside.joinable()) health.Pass(ctx);
    RunDueRequests(ctx);
    RunAutoRollbacks(ctx);
    // Waiting at the end of the round lets the first round start at once.
    if (ctx.Wait(kGovernanceInterval)) return;
  }
}

// Requests are handled independently: a failed policy lookup, a lost claim or a failed run moves
// on to the next one.
void Deployer::RunDueRequests(const Context& ctx) const {
  auto& st = *d_.st;
  // One clock reading serves the whole pass, so a long run early in the list does not change the
  // window decision for later requests.
  auto now = d_.now();
  auto due = st.ListDueScheduledRequests(ctx, now);
  if (!due) {
    d_.log.Error("failed to list scheduled deployment requests", {{"error", due.error()}});
    return;
  }
  for (const auto& req : *due) {
    if (ctx.Done()) return;
    auto policy = st.GetEnvironmentPolicy(ctx, req.Environment.value_or(""));
    if (!policy) continue;
    // The approval route sets the scheduled time to the decision time for a
    // request it lets run at once (an override among them): no window check.
    bool run_now = req.DecidedAt && req.ScheduledFor &&
                   *req.ScheduledFor - *req.DecidedAt <= std::chrono::seconds(1);
    // A request decided and scheduled at the same second has a difference of 0 and skips this
    // check. One decided an hour ahead has 3600 seconds and must still find the window open.
    if (!run_now && !store::ChangeAllowedNow(*policy, now)) {
      // Without a next window the stored time is left alone, so a later pass looks at the request
      // again.
      if (auto next = store::NextMaintenanceWindow((*policy)->MaintenanceWindows, now))
        (void)st.RescheduleDeploymentRequest(ctx, req.ID, *next);
      continue;
    }
    // The claim must succeed before anything runs. It only takes a request that is still
    // scheduled, so if the approval route or another pass got there first, this one moves on.
    auto claimed = st.ClaimDeploymentRequest(ctx, req.ID, {"scheduled"});
    if (!claimed || !*claimed) continue;
    d_.log.Info(
        "running scheduled deployment request",
        {{"request_id", req.ID}, {"deployment_id", req.DeploymentID}, {"action", req.Action}});
    if (auto out = RunRequest(ctx, req, runActor(req)); !out)
      d_.log.Warn("scheduled deployment request failed",
                  {{"request_id", req.ID}, {"error", out.error()}});
  }
}

void Deployer::RunAutoRollbacks(const Context& ctx) const {
  auto& st = *d_.st;
  auto pending = st.ListPendingAutoRollbacks(ctx);
  if (!pending) {
    d_.log.Error("failed to list pending auto-rollbacks", {{"error", pending.error()}});
    return;
  }
  for (const auto& p : *pending) {
    if (ctx.Done()) return;
    // Marked before anything is sent, so a revision is rolled back at most once.
    auto marked = st.MarkAutoRollbackAttempted(ctx, p.DeploymentID, p.Revision);
    // False means another pass marked this revision first, and the rollback belongs to that pass.
    if (!marked || !*marked) continue;
    autoRollback(ctx, p.DeploymentID, p.Revision, true);
  }
}

// These attempts already carry their mark, so the rollback is called directly instead of being
// marked again, which would report the revision as taken.
void Deployer::RetryInterruptedAutoRollbacks(const Context& ctx) const {
  auto cut = d_.st->ListInterruptedAutoRollbacks(ctx);
  if (!cut) {
    d_.log.Error("failed to list interrupted auto-rollbacks", {{"error", cut.error()}});
    return;
  }
  for (const auto& p : *cut) {
    if (ctx.Done()) return;
    d_.log.Info("retrying an interrupted auto-rollback",
                {{"deployment_id", p.DeploymentID}, {"from", p.Revision}});
    // A skip was recorded by the first attempt: not again.
    autoRollback(ctx, p.DeploymentID, p.Revision, false);
  }
}

// Leaves the marking to its callers. It calls Execute without passing through Submit, so neither
// an approval policy nor a closed window holds an automatic rollback back.
void Deployer::autoRollback(const Context& ctx, const std::string& deployment_id, int64_t revision,
                            bool record_skip) const {
  auto& st = *d_.st;
  auto d = st.GetDeployment(ctx, deployment_id);
  if (!d) return;
  // The search starts from the failed revision. If 5 failed and 3 was the last healthy one, 3 is
  // the target, and the rollback is recorded as a new revision 6.
  auto target = st.LastGoodRevision(ctx, deployment_id, revision);
  if (!target) {
    if (record_skip)
      Event(ctx, d->ID, d->Phase,
            fmt::format("automatic rollback skipped: no earlier healthy revision to roll back "
                        "to from revision {}",
                        revision),
            "");
    return;
  }
  d_.log.Info("auto-rolling back deployment",
              {{"deployment_id", d->ID}, {"from", revision}, {"to", target->Revision}});
  ActionParams params{
      .Revision = target->Revision,
      .Reason =
          fmt::format("automatic rollback after revision {} failed health verification", revision)};
  if (auto out = Execute(ctx, *d, "rollback", params, Actor{}); !out)
    Event(ctx, d->ID, d->Phase, "automatic rollback failed: " + out.error().Message(), "");
}

// The dependencies are taken by value, so clearing the clock does not touch the caller's copy. The
// temporary Deployer lives until the loop returns, and by then the health thread that uses it has
// been joined.
void RunGovernanceWorker(const Context& ctx, DeployerDeps deps) {
  deps.now = nullptr;
  Deployer(std::move(deps)).RunGovernanceWorker(ctx);
}

}  // namespace vl::engine
