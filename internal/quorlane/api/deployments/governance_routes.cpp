// The governance routes: held deployment requests (list, approve, reject,
// cancel), environment policies and the audit trail.
#include "internal/quorlane/api/core/engine_answers.h"
#include "internal/quorlane/api/deployments/engine_routes.h"

#include <charconv>

#include "internal/quorlane/api/core/handlers.h"
#include "internal/quorlane/store/store.h"
#include "internal/shared/json/json.h"
#include "internal/shared/text/timefmt.h"

namespace vl::api {

namespace {

// Serves the held deployment requests, the policies of the environments and the audit list, all
// through one shared Deployer that supplies the store, clock and log. Approving, rejecting and
// cancelling each rest on a store call that reports whether it took effect, and a false answer
// becomes a 409. An approval either runs the action within the call or leaves it scheduled for the
// next maintenance window. Rejecting and cancelling share one wrapper and differ only in the
// function given to it. A policy update is decoded and checked in full before it is stored.
struct Decision {
  std::string Comment;
  bool OverrideMaintenanceWindow = false;
};

// An empty result stands for a malformed body, which the callers answer with 400. An absent or
// null overrideMaintenanceWindow means false, but another type, such as the string "true", is
// refused and not quietly read as no override.
std::optional<Decision> decodeDecision(const Request& r) {
  auto body = DecodeOptionalBody(r);
  if (!body) return std::nullopt;
  Decision d;
  if (!body::String(*body, "comment", d.Comment)) return std::nullopt;
  if (auto it = body->find("overrideMaintenanceWindow"); it != body->end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    d.OverrideMaintenanceWindow = it->get<bool>();
  }
  return d;
}

template <class T>
nlohmann::json listJSON(const std::vector<T>& items) {
  // Set to an array explicitly because a default json value is null; an empty list must come out
  // as [].
  nlohmann::json out = nlohmann::json::array();
  for (const auto& i : items) out.push_back(i);
  return out;
}

// The request of the path, or the answer given.
std::optional<store::DeploymentRequest> loadRequest(const engine::Deployer& e, Request& r,
                                                    Response& w) {
  auto req = e.st().GetDeploymentRequest(r.ctx, r.PathValue("id"));
  if (!req) {
    if (req.error().Is(store::ErrNotFound))
      httpserver::Error(w, "request not found", 404);
    else
      WriteActionError(w, e.log(), req.error());
    return std::nullopt;
  }
  return std::move(*req);
}

// Serves only to word the audit and event texts, so params that don't parse fall back to defaults
// instead of blocking the approval. RunRequest is given the stored request itself.
engine::ActionParams paramsOf(const store::DeploymentRequest& req) {
  if (req.Params.empty()) return {};
  auto p = engine::ParseActionParams(req.Params);
  return p ? *p : engine::ActionParams{};
}

Handler handleListDeploymentRequests(std::shared_ptr<const engine::Deployer> ep) {
  return [ep](Request& r, Response& w) {
    const engine::Deployer& e = *ep;
    auto list =
        e.st().ListDeploymentRequests(r.ctx, r.QueryValue("status"), r.QueryValue("deploymentId"));
    if (!list) return WriteActionError(w, e.log(), list.error());
    httpserver::WriteJSON(w, 200, listJSON(*list));
  };
}

Handler handleApproveDeploymentRequest(std::shared_ptr<const engine::Deployer> ep) {
  return [ep](Request& r, Response& w) {
    const engine::Deployer& e = *ep;
    // The policy lookup, the decision and the run use this scope's context and not r.ctx; scope
    // has to live as long as ctx is used.
    engine::ActionScope scope;
    const Context& ctx = scope.ctx();
    engine::Actor actor = ActorFromRequest(r);
    auto req = loadRequest(e, r, w);
    if (!req) return;
    // Gives an early answer that names the status. The status can still change before the decision
    // is stored, so the result of DecideDeploymentRequest is checked as well.
    if (req->Status != "pending_approval")
      return httpserver::Error(w, "request is not awaiting approval (status " + req->Status + ")",
                               409);
    // Here the body is read after the request, so an unknown or already decided request is
    // answered before a malformed body. The reject and cancel routes do it the other way round.
    auto decision = decodeDecision(r);
    if (!decision) return httpserver::Error(w, "invalid request body", 400);
    std::string env = req->Environment.value_or("");
    // The result has two layers: a store error, or success with no policy for this environment.
    auto policy = e.st().GetEnvironmentPolicy(ctx, env);
    if (!policy) return WriteActionError(w, e.log(), policy.error());
    // An environment without a policy refuses self-approval too. A request with no recorded
    // requester passes, as there is nobody to compare with.
    if (req->RequestedBy && *req->RequestedBy == actor.ID &&
        (!*policy || !(*policy)->AllowSelfApproval))
      return httpserver::Error(
          w, "you can't approve your own request in this environment — another admin has to", 403);

    // Read once, so that the window check and the scheduled time rest on the same moment.
    auto now = e.now();
    bool allowed = store::ChangeAllowedNow(*policy, now);
    bool run_now = allowed || decision->OverrideMaintenanceWindow;
    auto scheduled = now;
    if (!run_now) {
      // Having no next window ends the call before anything is stored, so the request stays
      // pending and can be approved again later.
      auto next = store::NextMaintenanceWindow((*policy)->MaintenanceWindows, now);
      if (!next)
        return httpserver::Error(
            w, "the environment enforces a maintenance window but has none configured", 409);
      scheduled = *next;
    }
    // Stored as "scheduled" even when it is to run at once, with the time set to now; the claim
    // further down relies on finding that status.
    auto decided = e.st().DecideDeploymentRequest(ctx, req->ID, "scheduled", actor.ID,
                                                  decision->Comment, scheduled);
    if (!decided) return WriteActionError(w, e.log(), decided.error());
    if (!*decided) return httpserver::Error(w, "request was already decided", 409);

    auto params = paramsOf(*req);
    std::string desc = engine::DescribeAction(req->Action, params);
    std::string comment = decision->Comment.empty() ? "" : ": " + decision->Comment;
    // Written only once the decision is stored, so an approval that came too late leaves no audit
    // entry.
    e.Audit(ctx, actor, "deployment.approve", "deployment", req->DeploymentID,
            desc + " approved" + comment, {{"requestId", req->ID}});
    // Recorded only when the override made a difference: setting it while changes are allowed
    // anyway adds no second entry.
    if (decision->OverrideMaintenanceWindow && !allowed)
      e.Audit(ctx, actor, "deployment.maintenance_window_override", "deployment", req->DeploymentID,
              desc + " approved to run outside the maintenance window", {{"requestId", req->ID}});

    // The answer both for a request that waits for its window and for one whose claim below is not
    // won.
    engine::ActionOutcome held{
        .DeploymentID = req->DeploymentID, .Status = "scheduled", .RequestID = req->ID};
    if (run_now) {
      e.Event(ctx, req->DeploymentID, "pending",
              fmt::format("{} approved by {}{}", desc, actor.Email, comment), actor.ID);
      // The claim takes the request only from "scheduled" and must be won before running it.
      // Without it the approval still stands, so the answer is 200 and not an error.
      auto claimed = e.st().ClaimDeploymentRequest(ctx, req->ID, {"scheduled"});
      if (!claimed || !*claimed) return httpserver::WriteJSON(w, 200, ToJSON(held));
      // The action runs under the requester's ID, not the approver's, but with admin rights. A
      // request without a requester runs with an empty ID.
      engine::Actor run{.ID = req->RequestedBy.value_or(""), .IsAdmin = true};
      auto out = e.RunRequest(ctx, *req, run);
      // The decision is stored and the request claimed by now, so an error answer here does not
      // mean that the approval was undone.
      if (!out) return WriteActionError(w, e.log(), out.error());
      out->RequestID = req->ID;
      return httpserver::WriteJSON(w, 200, ToJSON(*out));
    }
    e.Event(ctx, req->DeploymentID, "scheduled",
            fmt::format("{} approved by {}{} — scheduled for the next maintenance window ({})",
                        desc, actor.Email, comment, engine::FormatRFC1123UTC(scheduled)),
            actor.ID);
    // Only a deployment that has no revision yet takes the phase "scheduled"; one with a revision
    // keeps the phase it has. A failure here does not fail the approval.
    if (auto d = e.st().GetDeployment(ctx, req->DeploymentID); d && d->CurrentRevision == 0)
      (void)e.st().UpdateDeploymentPhase(ctx, d->ID, "scheduled");
    held.ScheduledFor = scheduled;
    httpserver::WriteJSON(w, 200, ToJSON(held));
  };
}

// What closing a held request starts from, in the order its answers come: the
// body's decision (400), then the request of the path (404).
struct Closing {
  // All four members refer to locals of closeRequest's handler, so a close function must not keep
  // them after it returns.
  const Context& ctx;
  const engine::Actor& actor;
  const store::DeploymentRequest& req;
  const Decision& decision;
};

// The close step is a plain function pointer, so the lambdas passed in can't capture anything;
// what they need has to come through Closing.
Handler closeRequest(std::shared_ptr<const engine::Deployer> ep,
                     void (*close)(const engine::Deployer&, const Closing&, Response&)) {
  return [ep, close](Request& r, Response& w) {
    const engine::Deployer& e = *ep;
    engine::ActionScope scope;
    engine::Actor actor = ActorFromRequest(r);
    auto decision = decodeDecision(r);
    if (!decision) return httpserver::Error(w, "invalid request body", 400);
    auto req = loadRequest(e, r, w);
    if (!req) return;
    close(e, Closing{scope.ctx(), actor, *req, *decision}, w);
  };
}

Handler handleRejectDeploymentRequest(std::shared_ptr<const engine::Deployer> ep) {
  return closeRequest(ep, [](const engine::Deployer& e, const Closing& c, Response& w) {
    auto decided = e.st().DecideDeploymentRequest(c.ctx, c.req.ID, "rejected", c.actor.ID,
                                                  c.decision.Comment, std::nullopt);
    if (!decided) return WriteActionError(w, e.log(), decided.error());
    if (!*decided) return httpserver::Error(w, "request is not awaiting approval", 409);
    // Reached only when the store accepted the decision, so a repeated reject ends at the 409 and
    // does not close the request twice.
    e.CloseRequest(c.ctx, c.req, "rejected", c.decision.Comment, c.actor);
    w.status = 204;
  });
}

Handler handleCancelDeploymentRequest(std::shared_ptr<const engine::Deployer> ep) {
  return closeRequest(ep, [](const engine::Deployer& e, const Closing& c, Response& w) {
    // An admin may cancel any request, others only their own. A request with no recorded requester
    // is therefore left to admins.
    if (!c.actor.IsAdmin && (!c.req.RequestedBy || *c.req.RequestedBy != c.actor.ID))
      return httpserver::Error(w, "only the requester or an admin can cancel this request", 403);
    auto cancelled =
        e.st().CancelDeploymentRequest(c.ctx, c.req.ID, c.actor.ID, c.decision.Comment);
    if (!cancelled) return WriteActionError(w, e.log(), cancelled.error());
    if (!*cancelled) return httpserver::Error(w, "request is no longer pending", 409);
    e.CloseRequest(c.ctx, c.req, "cancelled", c.decision.Comment, c.actor);
    w.status = 204;
  });
}

Handler handleListEnvironmentPolicies(std::shared_ptr<const engine::Deployer> ep) {
  return [ep](Request& r, Response& w) {
    const engine::Deployer& e = *ep;
    auto list = e.st().ListEnvironmentPolicies(r.ctx);
    if (!list) return WriteActionError(w, e.log(), list.error());
    auto now = e.now();
    nlohmann::json out = nlohmann::json::array();
    for (const auto& p : *list) {
      // The window fields are worked out for this answer and added to a copy, all from one reading
      // of the clock. nextWindow is left out when there is none.
      nlohmann::json j = p;
      j["inMaintenanceWindow"] = store::InMaintenanceWindow(p.MaintenanceWindows, now);
      if (auto next = store::NextMaintenanceWindow(p.MaintenanceWindows, now))
        j["nextWindow"] = FormatRFC3339(*next);
      out.push_back(std::move(j));
    }
    httpserver::WriteJSON(w, 200, out);
  };
}

// The policy of a PUT body; nullopt when it does not decode.
std::optional<store::EnvironmentPolicy> decodePolicy(const Request& r) {
  auto j = vl::json::TryParse(r.body);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  // Starts from defaults and not from the stored policy, so nothing here carries over an old value
  // that the body leaves out.
  store::EnvironmentPolicy p;
  if (!body::Bool(j, "requireApproval", p.RequireApproval) ||
      !body::Bool(j, "allowSelfApproval", p.AllowSelfApproval) ||
      !body::Bool(j, "requireChangeRequest", p.RequireChangeRequest) ||
      !body::Bool(j, "requireRollbackPlan", p.RequireRollbackPlan) ||
      !body::Bool(j, "enforceMaintenanceWindow", p.EnforceMaintenanceWindow))
    return std::nullopt;
  if (auto it = j.find("maintenanceWindows"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& wj : *it) {
      if (!wj.is_object()) return std::nullopt;
      store::MaintenanceWindow mw;
      auto days = wj.find("days");
      if (days != wj.end() && !days->is_null()) {
        if (!days->is_array()) return std::nullopt;
        for (const auto& d : *days) {
          // A number written as 1.0 is refused too, since the parser holds it as a float.
          if (!d.is_number_integer()) return std::nullopt;
          auto v = d.get<int64_t>();
          // A bound for the cast, not a rule about days: where int has 32 bits, 4294967297 would
          // otherwise turn into 1 and look like a real day.
          if (v < -1000000 || v > 1000000) return std::nullopt;
          mw.Days.push_back(static_cast<int>(v));
        }
      }
      if (!body::String(wj, "start", mw.Start) || !body::String(wj, "end", mw.End))
        return std::nullopt;
      p.MaintenanceWindows.push_back(std::move(mw));
    }
  }
  return p;
}

Handler handleUpdateEnvironmentPolicy(std::shared_ptr<const engine::Deployer> ep) {
  return [ep](Request& r, Response& w) {
    const engine::Deployer& e = *ep;
    engine::Actor actor = ActorFromRequest(r);
    std::string env(r.PathValue("environment"));
    // The match is exact, so "Production" gets a 400.
    if (env != "development" && env != "test" && env != "staging" && env != "production")
      return httpserver::Error(
          w, "environment must be one of development, test, staging, production", 400);
    auto p = decodePolicy(r);
    if (!p) return httpserver::Error(w, "invalid request body", 400);
    // The environment comes from the path alone; decodePolicy doesn't read one from the body.
    p->Environment = env;
    for (const auto& mw : p->MaintenanceWindows)
      if (auto s = mw.Validate(); !s) return httpserver::Error(w, s.error().Message(), 400);
    // Such a policy would leave a held request with no next window to be scheduled in, and its
    // approval would end in a 409 unless overridden.
    if (p->EnforceMaintenanceWindow && p->MaintenanceWindows.empty())
      return httpserver::Error(w, "enforcing a maintenance window needs at least one window", 400);
    if (auto s = e.st().UpsertEnvironmentPolicy(r.ctx, *p, actor.ID); !s)
      return WriteActionError(w, e.log(), s.error());
    // The audit entry holds the complete new policy, not just what changed, and is written only
    // after the store has accepted it.
    nlohmann::json details = {{"environment", env},
                              {"requireApproval", p->RequireApproval},
                              {"allowSelfApproval", p->AllowSelfApproval},
                              {"requireChangeRequest", p->RequireChangeRequest},
                              {"requireRollbackPlan", p->RequireRollbackPlan},
                              {"enforceMaintenanceWindow", p->EnforceMaintenanceWindow},
                              {"maintenanceWindows", p->MaintenanceWindows}};
    e.Audit(r.ctx, actor, "environment_policy.update", "environment", env, env + " policy updated",
            details);
    w.status = 204;
  };
}

// ok is true only when the whole text is a number that fits: "12" gives 12, while "", "12x", "+5"
// and an overflow fail. Check ok before the value, since "12x" still returns 12.
int64_t parseInt(std::string_view s, bool& ok) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  ok = !s.empty() && ec == std::errc() && end == s.data() + s.size();
  return v;
}

Handler handleListAuditEvents(std::shared_ptr<const engine::Deployer> ep) {
  return [ep](Request& r, Response& w) {
    const engine::Deployer& e = *ep;
    store::AuditFilter f{.EntityType = r.QueryValue("entityType"),
                         .EntityID = r.QueryValue("entityId"),
                         .ActorID = r.QueryValue("actorId"),
                         .Search = r.QueryValue("q")};
    bool ok = false;
    auto before = parseInt(r.QueryValue("before"), ok);
    // A missing or unreadable "before" is ignored, not refused, and the list then has no such
    // bound.
    if (ok) f.Before = before;
    auto limit = parseInt(r.QueryValue("limit"), ok);
    // A limit out of range falls back to 100 and is not clamped: 500 stays 500, but 0, 501 and
    // "abc" all give 100. The range test comes before the cast, so the value fits an int.
    f.Limit = ok && limit >= 1 && limit <= 500 ? static_cast<int>(limit) : 100;
    auto list = e.st().ListAuditEvents(r.ctx, f);
    if (!list) return WriteActionError(w, e.log(), list.error());
    httpserver::WriteJSON(w, 200, listJSON(*list));
  };
}

}  // namespace

// Each factory holds its own copy of the shared pointer. The names in braces must match the
// PathValue calls in the handlers, and a pattern already in the table would be replaced.
void AddGovernanceRoutes(PatternHandlers& out, const std::shared_ptr<const engine::Deployer>& e) {
  out["GET /api/deployment-requests"] = [e] { return handleListDeploymentRequests(e); };
  out["POST /api/deployment-requests/{id}/approve"] = [e] {
    return handleApproveDeploymentRequest(e);
  };
  out["POST /api/deployment-requests/{id}/reject"] = [e] {
    return handleRejectDeploymentRequest(e);
  };
  out["POST /api/deployment-requests/{id}/cancel"] = [e] {
    return handleCancelDeploymentRequest(e);
  };
  out["GET /api/environment-policies"] = [e] { return handleListEnvironmentPolicies(e); };
  out["PUT /api/environment-policies/{environment}"] = [e] {
    return handleUpdateEnvironmentPolicy(e);
  };
  out["GET /api/audit-events"] = [e] { return handleListAuditEvents(e); };
}

}  // namespace vl::api
