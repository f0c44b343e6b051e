// Whole-stack container actions (start, stop, restart) and removal. They act
// at once, outside the governance gate, and record no revision.
#include <map>

#include "internal/quorlane/api/core/agent_calls.h"
#include "internal/quorlane/api/core/container_actions.h"
#include "internal/quorlane/api/core/engine_answers.h"
#include "internal/quorlane/api/core/handlers.h"
#include "internal/quorlane/api/deployments/deployment_routes.h"
#include "internal/quorlane/deploy/dispatcher.h"
#include "internal/quorlane/link/link.h"
#include "internal/quorlane/engine/runtime_health.h"
#include "internal/quorlane/store/store.h"
#include "internal/shared/json/json.h"

namespace vl::api {

namespace {

// Applies one action to a whole deployment and answers within the same request. The handler loads
// the deployment, reads the action from the JSON body and splits: removal goes to the agent as a
// single undeploy command, while start, stop and restart are looked up in a phase table and sent
// to each stored container. What the agent reports decides the phase, event and audit entry that
// follow. Store updates that fail after the agent has acted are logged and do not change the
// answer, because the containers have already changed.
struct StackPhase {
  const char* phase;
  const char* text;
  // The health the stack has after the action: no verdict from before it holds.
  std::string_view health;
};

// Removal has no row because the handler branches off before the lookup. The map is static, so an
// iterator into it stays valid for the whole request.
const std::map<std::string, StackPhase, std::less<>>& stackActionPhases() {
  static const std::map<std::string, StackPhase, std::less<>> m = {
      {"start", {"running", "stack started", engine::kHealthStarted}},
      {"stop", {"stopped", "stack stopped", engine::kHealthStopped}},
      {"restart", {"running", "stack restarted", engine::kHealthRestarted}},
  };
  return m;
}

void handleUndeployAction(Response& w, const Request& r, const engine::Deployer& e,
                          link::Link& link, const store::Deployment& d) {
  // A stack waiting behind a running rollout would bring the deployment back.
  if (int64_t held = link.rollout_slots.Drop(d.ServerID, d.ID); held > 0)
    (void)e.st().UpdateRevisionStatus(r.ctx, d.ID, held, "superseded",
                                      "the deployment was removed");
  deploy::Command cmd(d.ServerID);
  cmd.Payload(&agent::v1::ControlMessage::mutable_undeploy)->set_deployment_id(d.ID);
  auto res = SendAndAwaitContainerOp(link.dispatcher, link.op_waiter, std::move(cmd));
  // Without a reply nobody knows whether the containers are gone, so the phase, event and audit
  // entry stay untouched.
  if (!res) return WriteAgentCallError(w, res.error());
  const auto& reply = **res;
  if (reply.success()) {
    if (auto s = e.st().UpdateDeploymentPhase(r.ctx, d.ID, "removed"); !s)
      e.log().Error("failed to update deployment phase", {{"error", s.error()}});
    // Held and scheduled requests would bring the stack back.
    if (auto c = e.st().CancelOpenDeploymentRequests(r.ctx, d.ID, "the deployment was removed"); !c)
      e.log().Error("failed to cancel open deployment requests", {{"error", c.error()}});
    engine::Actor actor = ActorFromRequest(r);
    e.Event(r.ctx, d.ID, "removed", "stack removed", actor.ID);
    e.Audit(r.ctx, actor, "deployment.remove", "deployment", d.ID, "stack removed", nullptr);
  }
  // A refusal by the agent is also answered with 200; the caller has to read "success" and "error"
  // to tell the two apart.
  httpserver::WriteJSON(
      w, 200,
      nlohmann::json{{"success", reply.success()}, {"error", std::string(reply.error_message())}});
}

// The shared pointer is copied into the handler and keeps the deployer alive; the link is a raw
// pointer and must outlive the handler.
Handler handleDeploymentAction(std::shared_ptr<const engine::Deployer> ep, link::Link* link) {
  return [ep, link](Request& r, Response& w) {
    const engine::Deployer& e = *ep;
    auto d = LoadDeploymentOr404(e, r, w);
    if (!d) return;
    engine::Actor actor = ActorFromRequest(r);
    auto body = vl::json::TryParse(r.body);
    std::string action;
    if (body.is_discarded() || !body.is_object() || !body::String(body, "action", action))
      return httpserver::Error(w, "invalid request body", 400);
    // Taken before the container lookup, so a deployment with no stored containers can still be
    // removed instead of getting the 404 below.
    if (action == "remove") return handleUndeployAction(w, r, e, *link, *d);
    auto row = stackActionPhases().find(action);
    if (row == stackActionPhases().end())
      return httpserver::Error(w, "action must be one of start, stop, restart, remove", 400);
    auto proto = ParseContainerAction(action);
    if (!proto) return WriteActionError(w, e.log(), proto.error());
    // The filter names only the deployment; each target carries the server ID of its own container
    // row.
    store::ContainerFilter f;
    f.DeploymentID = d->ID;
    auto containers = e.st().ListContainersFiltered(r.ctx, f);
    if (!containers) return WriteActionError(w, e.log(), containers.error());
    // Must stay ahead of the dispatch: with an empty result list the phase test below would
    // compare 0 with 0 and record "failed".
    if (containers->empty())
      return httpserver::Error(w, "deployment has no containers to act on", 404);
    std::vector<BulkActionTarget> targets;
    for (const auto& c : *containers) targets.push_back({c.ServerID, c.ContainerID});
    auto results =
        BulkDispatch(e.log(), link->dispatcher, link->op_waiter, targets, *proto, 0, false);

    // For a stop of three containers, one failure gives phase "stopped" with the warning added to
    // the text, and three failures give phase "failed" with the same text.
    size_t failed = 0;
    for (const auto& res : results) failed += !res.Success;
    std::string text = row->second.text;
    if (failed > 0) text += " (some containers failed — see results)";
    // Nothing that ran says the stack runs: a stack whose every action failed
    // is failed, not "running" or "stopped".
    std::string phase = failed == results.size() ? "failed" : row->second.phase;
    if (auto s = e.st().UpdateDeploymentPhase(r.ctx, d->ID, phase); !s)
      e.log().Error("failed to update deployment phase", {{"error", s.error()}});
    // Judged again from the inventories that follow the action, as after a
    // container started or stopped behind the platform's back.
    if (failed < results.size())
      if (auto s = e.st().UpdateDeploymentHealth(r.ctx, d->ID, "unknown", row->second.health); !s)
        e.log().Error("failed to update deployment health", {{"error", s.error()}});
    // The event carries the computed phase, so a start that failed everywhere is logged as
    // "failed", while the audit entry keeps the requested action, such as "deployment.start".
    e.Event(r.ctx, d->ID, phase, text, actor.ID);
    e.Audit(r.ctx, actor, "deployment." + action, "deployment", d->ID, text, nullptr);
    nlohmann::json list = nlohmann::json::array();
    for (const auto& res : results) list.push_back(ToJSON(res));
    httpserver::WriteJSON(w, 200, nlohmann::json{{"results", std::move(list)}});
  };
}

}  // namespace

void AddDeploymentStackActionRoute(PatternHandlers& out,
                                   const std::shared_ptr<const engine::Deployer>& e,
                                   link::Link* link) {
  // The entry is a function that makes the handler, not the handler itself. Both captures are
  // copies, since the reference parameter ends with this call.
  out["POST /api/deployments/{id}/action"] = [e, link] { return handleDeploymentAction(e, link); };
}

}  // namespace vl::api
