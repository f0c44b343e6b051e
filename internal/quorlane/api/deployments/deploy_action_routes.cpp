// The four governed actions on a stored deployment. They check their own
// input and hand the action to the gate; the engine does the work.
#include "internal/quorlane/api/core/engine_answers.h"
#include "internal/quorlane/api/core/handlers.h"
#include "internal/quorlane/api/deployments/deployment_routes.h"
#include "internal/quorlane/api/deployments/engine_routes.h"
#include "internal/quorlane/store/store.h"
#include "internal/shared/json/json.h"

namespace vl::api {

namespace {

// A required body: one JSON object.
std::optional<nlohmann::json> requiredBody(const Request& r) {
  // Malformed text shows up as a discarded value, not as an exception. Valid JSON that is no
  // object, such as [1] or 5, is refused too, because the readers look fields up by key.
  auto j = vl::json::TryParse(r.body);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// Redeploy and service redeploy: an optional body with the gate flags.
Handler handleOptionalBodyAction(std::shared_ptr<const engine::Deployer> ep, std::string action) {
  // Both captures are copies: the handler outlives this call, and the shared pointer keeps the
  // deployer alive for as long as the handler exists.
  return [ep, action](Request& r, Response& w) {
    const engine::Deployer& e = *ep;
    auto d = LoadDeploymentOr404(e, r, w);
    if (!d) return;
    engine::GateOptions gate;
    auto body = DecodeOptionalBody(r);
    if (!body || !ReadGateOptions(*body, gate))
      return httpserver::Error(w, "invalid request body", 400);
    engine::ActionParams params;
    // Only the service route has {service} in its path. For a whole redeploy Service stays empty.
    if (action == "redeploy_service") params.Service = std::string(r.PathValue("service"));
    SubmitAndRespond(e, r, w, *d, action, gate, params);
  };
}

// Checks the request in steps, each of which ends it with an answer: the body, the current
// content, the loaded project, then the replica count. Only a request that passes them all reaches
// SubmitAndRespond.
Handler handleScaleService(std::shared_ptr<const engine::Deployer> ep) {
  return [ep](Request& r, Response& w) {
    const engine::Deployer& e = *ep;
    auto d = LoadDeploymentOr404(e, r, w);
    if (!d) return;
    engine::GateOptions gate;
    engine::ActionParams params{.Service = std::string(r.PathValue("service"))};
    auto body = requiredBody(r);
    if (!body || !ReadGateOptions(*body, gate) || !body::Int(*body, "replicas", params.Replicas))
      return httpserver::Error(w, "invalid request body", 400);
    // The service and count are judged against what the deployment holds now. Text and environment
    // are loaded together, since variables can change what the text means.
    auto cur = e.CurrentContent(r.ctx, *d);
    if (!cur) return WriteActionError(w, e.log(), cur.error());
    auto project = engine::LoadProject(cur->Compose, cur->Env);
    if (!project)
      return httpserver::Error(w, "failed to parse compose file: " + project.error().Message(),
                               400);
    if (auto s = engine::ValidateScale(*project, params.Service, params.Replicas); !s)
      return WriteActionError(w, e.log(), s.error());
    SubmitAndRespond(e, r, w, *d, "scale", gate, params);
  };
}

Handler handleRollbackDeployment(std::shared_ptr<const engine::Deployer> ep) {
  return [ep](Request& r, Response& w) {
    const engine::Deployer& e = *ep;
    auto d = LoadDeploymentOr404(e, r, w);
    if (!d) return;
    engine::GateOptions gate;
    engine::ActionParams params;
    auto body = requiredBody(r);
    if (!body || !ReadGateOptions(*body, gate) || !body::Int(*body, "revision", params.Revision) ||
        !body::String(*body, "versionId", params.VersionID) ||
        !body::String(*body, "gitCommit", params.GitCommit))
      return httpserver::Error(w, "invalid request body", 400);
    // Counts the targets by adding up booleans. A revision of 3 with a gitCommit gives 1 + 0 + 1 =
    // 2 and is refused, and an empty object gives 0 and is refused. A revision of -1 with a
    // versionId gives 0 + 1 + 0 = 1 and passes, which is why the revision is reset below.
    int targets = (params.Revision > 0) + !params.VersionID.empty() + !params.GitCommit.empty();
    if (targets != 1)
      return httpserver::Error(w, "exactly one of revision, versionId, gitCommit is required", 400);
    // A negative revision is no target; it must not travel as one.
    if (params.Revision < 0) params.Revision = 0;
    SubmitAndRespond(e, r, w, *d, "rollback", gate, params);
  };
}

}  // namespace

// Each entry is a factory that builds the handler when called, not the handler itself. The lambdas
// copy the shared pointer, so they don't depend on the caller's reference.
void AddDeploymentActionRoutes(PatternHandlers& out,
                               const std::shared_ptr<const engine::Deployer>& e) {
  out["POST /api/deployments/{id}/redeploy"] = [e] {
    return handleOptionalBodyAction(e, "redeploy");
  };
  out["POST /api/deployments/{id}/services/{service}/redeploy"] = [e] {
    return handleOptionalBodyAction(e, "redeploy_service");
  };
  out["POST /api/deployments/{id}/services/{service}/scale"] = [e] {
    return handleScaleService(e);
  };
  out["POST /api/deployments/{id}/rollback"] = [e] { return handleRollbackDeployment(e); };
}

}  // namespace vl::api
