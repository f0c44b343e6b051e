// Promotion: what a deployment runs now, carried into another environment as
// a new deployment under that environment's governance.
#include <fmt/format.h>

#include "internal/quorlane/api/core/engine_answers.h"
#include "internal/quorlane/api/core/handlers.h"
#include "internal/quorlane/api/deployments/deployment_routes.h"
#include "internal/quorlane/store/store.h"
#include "internal/shared/json/json.h"

namespace vl::api {

namespace {

// Validates the request, applies the target environment's gates, then stores a new deployment and
// submits its "deploy" action, answering 202. The order matters: each refusal up to the preflight
// comes before the insert and leaves no row behind, while a failure after it goes through `fail`,
// which marks the new row as failed.
Handler handlePromoteDeployment(std::shared_ptr<const engine::Deployer> ep) {
  return [ep](Request& r, Response& w) {
    const engine::Deployer& e = *ep;
    auto src = LoadDeploymentOr404(e, r, w);
    if (!src) return;
    engine::Actor actor = ActorFromRequest(r);
    auto body = vl::json::TryParse(r.body);
    GovernanceFields g;
    engine::GateOptions gate;
    std::string server_id;
    std::optional<std::map<std::string, std::string>> env;
    bool ok = !body.is_discarded() && body.is_object() && ReadGovernanceFields(body, g) &&
              ReadGateOptions(body, gate) && body::String(body, "serverId", server_id);
    // A present "env" (even empty) replaces the source's variables.
    if (ok) {
      // A null counts as absent. So {"env": {}} promotes with no variables, while leaving `env`
      // out or null carries over the source's.
      if (auto it = body.find("env"); it != body.end() && !it->is_null())
        ok = body::StringMap(body, "env", env.emplace());
    }
    if (!ok) return httpserver::Error(w, "invalid request body", 400);
    if (server_id.empty() || g.Environment.empty())
      return httpserver::Error(w, "serverId and environment are required", 400);
    if (auto s = g.Validate(); !s) return WriteActionError(w, e.log(), s.error());
    // Revision 0 means nothing has been deployed, so there is no content to carry over.
    if (src->CurrentRevision == 0)
      return httpserver::Error(w, "the source deployment hasn't been deployed yet", 409);

    // The policy is that of the target environment, not of the source: a promotion into production
    // must meet production's rules.
    auto policy = e.st().GetEnvironmentPolicy(r.ctx, g.Environment);
    if (!policy) return WriteActionError(w, e.log(), policy.error());
    if (auto s =
            engine::CheckPolicyRequirements(*policy, "deploy", g.ChangeRequest, g.RollbackPlan);
        !s)
      return WriteActionError(w, e.log(), s.error());
    if (auto s = e.PrecheckMaintenanceWindow(*policy, actor, gate); !s)
      return WriteActionError(w, e.log(), s.error());

    std::map<std::string, std::string> vars = env ? *env : src->Env;
    // An empty strategy in the request falls back to the source's.
    std::string strategy = g.UpdateStrategy.empty() ? src->UpdateStrategy : g.UpdateStrategy;
    // Reads the revision the source runs now, so later edits to its stack or Compose file don't
    // enter the preflight.
    auto rev = e.st().GetDeploymentRevision(r.ctx, src->ID, src->CurrentRevision);
    if (!rev) return WriteActionError(w, e.log(), rev.error());
    if (auto s = PreflightNewDeployment(r.ctx, e, server_id, rev->ComposeContent, vars); !s)
      return WriteActionError(w, e.log(), s.error());

    // Governance fields come from the request; scales, Git reference and origin come from the
    // source. Auto-deploy starts off whatever the body says. Designated initializers must follow
    // the struct's declaration order.
    store::NewDeployment n{.StackID = src->StackID,
                           .ComposeFileID = src->ComposeFileID,
                           .ServerID = server_id,
                           .Env = vars,
                           .CreatedBy = actor.ID,
                           .Environment = g.Environment,
                           .Tags = g.Tags,
                           .ChangeRequest = g.ChangeRequest,
                           .Notes = g.Notes,
                           .RollbackPlan = g.RollbackPlan,
                           .AutoRollback = g.AutoRollback,
                           .Scales = src->Scales,
                           .UpdateStrategy = strategy,
                           .GitRef = src->GitRef,
                           .AutoDeploy = false,
                           .PromotedFrom = src->ID};
    // From here on the calls use the scope's context instead of the request's.
    engine::ActionScope scope;
    const Context& ctx = scope.ctx();
    auto id = e.st().InsertDeployment(ctx, n);
    if (!id) return WriteActionError(w, e.log(), id.error());
    std::string src_env = engine::DeploymentEnvironment(*src);
    std::string summary =
        fmt::format("promoted from deployment {} ({}, revision {})", src->ID.substr(0, 8),
                    src_env.empty() ? "no environment" : src_env, src->CurrentRevision);
    // The promotion is recorded on both sides: here on the new deployment, next on the source,
    // whose phase is passed unchanged. Ids are cut to their first eight characters for reading.
    e.Event(ctx, *id, "pending", summary, actor.ID);
    e.Event(ctx, src->ID, src->Phase,
            fmt::format("revision {} promoted to {} as deployment {}", src->CurrentRevision,
                        g.Environment, id->substr(0, 8)),
            actor.ID);
    e.Audit(
        ctx, actor, "deployment.promote", "deployment", *id, summary,
        {{"from", src->ID}, {"revision", src->CurrentRevision}, {"environment", g.Environment}});

    // Like creation: a promoted deployment never stays "pending" with nothing behind it.
    auto fail = [&](const Error& err) {
      (void)e.st().UpdateDeploymentPhase(ctx, *id, "failed");
      e.Event(ctx, *id, "failed", err.Message(), actor.ID);
      // An action error keeps its status and extra fields and gains the new deployment's id, so
      // the client can find the failed row. Other errors are written as they are.
      if (const auto* a = engine::AsActionError(err)) {
        auto extra = a->extra;
        extra["deploymentId"] = *id;
        return WriteActionError(w, e.log(),
                                engine::NewActionError(a->status, err.Message(), extra));
      }
      WriteActionError(w, e.log(), err);
    };
    // Reads the row back, so `Submit` works on the deployment as stored and not on the values sent
    // to the insert.
    auto d = e.st().GetDeployment(ctx, *id);
    if (!d) return fail(d.error());
    // Tells the action which deployment and revision it starts from.
    engine::ActionParams params{.FromDeploymentID = src->ID, .FromRevision = src->CurrentRevision};
    auto out = e.Submit(ctx, *d, "deploy", gate, true, params, actor);
    if (!out) return fail(out.error());
    httpserver::WriteJSON(w, 202, ToJSON(*out));
  };
}

}  // namespace

void AddDeploymentPromoteRoute(PatternHandlers& out,
                               const std::shared_ptr<const engine::Deployer>& e) {
  // The entry is a factory: the handler is built when it is called, and the captured pointer keeps
  // the deployer alive until then.
  out["POST /api/deployments/{id}/promote"] = [e] { return handlePromoteDeployment(e); };
}

}  // namespace vl::api
