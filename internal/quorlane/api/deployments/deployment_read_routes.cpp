// The deployment list, detail, governance metadata and revision history.
#include <charconv>

#include "internal/quorlane/api/core/engine_answers.h"
#include "internal/quorlane/api/core/handlers.h"
#include "internal/quorlane/api/deployments/deployment_routes.h"
#include "internal/quorlane/auth/guard.h"
#include "internal/quorlane/store/store.h"
#include "internal/shared/json/json.h"

namespace vl::api {

// Checks the two fields with a fixed set of values. Empty passes for both, so a caller that needs
// an environment, as promotion does, must test for that itself.
Status GovernanceFields::Validate() const {
  if (!Environment.empty() && Environment != "development" && Environment != "test" &&
      Environment != "staging" && Environment != "production")
    return Fail(engine::NewActionError(400,
                                       "environment must be one of development, test, staging, "
                                       "production"));
  if (!UpdateStrategy.empty() && UpdateStrategy != "recreate" && UpdateStrategy != "rolling")
    return Fail(engine::NewActionError(400, "updateStrategy must be recreate or rolling"));
  return {};
}

// Turns "" into an absent value, so the store is told that there is no environment instead of
// being given an empty name.
std::optional<std::string> GovernanceFields::EnvironmentName() const {
  if (Environment.empty()) return std::nullopt;
  return Environment;
}

// Stops at the first field that can't be read and returns false. `out` may be partly filled by
// then, so callers must drop it. Values aren't judged here; `Validate` does that as a second step.
bool ReadGovernanceFields(const nlohmann::json& j, GovernanceFields& out) {
  if (!body::String(j, "environment", out.Environment) ||
      !body::String(j, "changeRequest", out.ChangeRequest) ||
      !body::String(j, "notes", out.Notes) || !body::String(j, "rollbackPlan", out.RollbackPlan) ||
      !body::String(j, "updateStrategy", out.UpdateStrategy) ||
      !body::String(j, "gitRef", out.GitRef) || !body::Bool(j, "autoRollback", out.AutoRollback) ||
      !body::Bool(j, "autoDeploy", out.AutoDeploy))
    return false;
  return body::Strings(j, "tags", out.Tags);
}

// Returns false if either flag can't be read; the second isn't tried after the first fails.
bool ReadGateOptions(const nlohmann::json& j, engine::GateOptions& out) {
  return body::Bool(j, "overrideMaintenanceWindow", out.OverrideMaintenanceWindow) &&
         body::Bool(j, "scheduleForMaintenanceWindow", out.ScheduleForMaintenanceWindow);
}

// True when the request carries claims whose role is exactly "viewer". The deployment list, the
// detail and the revision list use it to blank out variables.
bool IsViewerRequest(const httpserver::Request& r) {
  auto c = auth::ClaimsFromContext(r);
  return c && c->Role == "viewer";
}

namespace {

// Query parameters go into the filter as plain text, without validation here, and the matching
// deployments come back as an array, which is empty when there are none.
Handler handleListDeployments(std::shared_ptr<const engine::Deployer> ep) {
  return [ep](Request& r, Response& w) {
    const engine::Deployer& e = *ep;
    store::DeploymentFilter f;
    f.Environment = r.QueryValue("environment");
    f.ServerID = r.QueryValue("serverId");
    f.ComposeFileID = r.QueryValue("composeFileId");
    f.Phase = r.QueryValue("phase");
    f.Search = r.QueryValue("q");
    // Anything other than the exact text "true" leaves removed deployments out of the request to
    // the store.
    f.IncludeRemoved = r.QueryValue("includeRemoved") == "true";
    std::string limit = r.QueryValue("limit");
    int n = 0;
    auto [p, ec] = std::from_chars(limit.data(), limit.data() + limit.size(), n);
    // The whole text must be a number: "50" gives 50, while "", "50x" or a value too large for an
    // int gives 0. A bad limit is therefore no error, unlike a bad revision number further down.
    if (ec != std::errc() || p != limit.data() + limit.size()) n = 0;
    f.Limit = n;
    auto list = e.st().ListDeployments(r.ctx, f);
    if (!list) return WriteActionError(w, e.log(), list.error());
    bool viewer = IsViewerRequest(r);
    nlohmann::json out = nlohmann::json::array();
    for (const auto& d : *list) {
      nlohmann::json j = d;
      // The key stays with a null value, so viewers get the same shape as everyone else.
      if (viewer) j["env"] = nullptr;
      out.push_back(std::move(j));
    }
    httpserver::WriteJSON(w, 200, out);
  };
}

// A revision as the detail shows it: without its texts and variables.
nlohmann::json revisionSummary(const store::DeploymentRevision& rev) {
  nlohmann::json j = rev;
  j.erase("composeContent");
  j.erase("sourceContent");
  j.erase("env");
  return j;
}

// Returns null, not an empty list, when parsing yields no names. The detail handler relies on that
// to decide whether to try another text.
nlohmann::json serviceNamesOf(std::string_view text) {
  auto parsed = compose::Parse(text);
  if (parsed.service_names.empty()) return nullptr;
  return parsed.service_names;
}

// Builds the detail from several lookups of unequal weight. Failing to read the deployment, its
// events, open requests or policy fails the request; a missing revision, rollback target or source
// just leaves its part out or empty.
Handler handleGetDeployment(std::shared_ptr<const engine::Deployer> ep) {
  return [ep](Request& r, Response& w) {
    const engine::Deployer& e = *ep;
    auto d = e.st().GetDeployment(r.ctx, r.PathValue("id"));
    if (!d) {
      if (d.error().Is(store::ErrNotFound))
        return httpserver::Error(w, "deployment not found", 404);
      return WriteActionError(w, e.log(), d.error());
    }
    auto events = e.st().ListDeploymentEvents(r.ctx, d->ID, kMaxDeploymentEvents);
    if (!events) return WriteActionError(w, e.log(), events.error());
    nlohmann::json out = *d;
    if (IsViewerRequest(r)) out["env"] = nullptr;
    out["events"] = *events;

    nlohmann::json requests = nlohmann::json::array();
    // One query per status, joined into a single list: requests awaiting approval first, then the
    // scheduled ones.
    for (const char* status : {"pending_approval", "scheduled"}) {
      auto list = e.st().ListDeploymentRequests(r.ctx, status, d->ID);
      if (!list) return WriteActionError(w, e.log(), list.error());
      for (const auto& q : *list) requests.push_back(q);
    }
    out["openRequests"] = std::move(requests);

    // A deployment without an environment has no policy to look up. The inner test is for an
    // environment with no policy stored, in which case the key is absent.
    if (auto env = engine::DeploymentEnvironment(*d); !env.empty()) {
      auto policy = e.st().GetEnvironmentPolicy(r.ctx, env);
      if (!policy) return WriteActionError(w, e.log(), policy.error());
      if (*policy) out["policy"] = **policy;
    }

    // Empty list: nothing parsed yet; null: parsed, no service names.
    nlohmann::json names = nlohmann::json::array();
    bool parsed = false;
    // Revision 0 means nothing has been deployed, so there is neither a current revision nor one
    // to go back to.
    if (d->CurrentRevision > 0) {
      if (auto cur = e.st().GetDeploymentRevision(r.ctx, d->ID, d->CurrentRevision)) {
        // Names are taken from the deployed text first, since the stack or Compose file may have
        // changed after that revision.
        names = serviceNamesOf(cur->ComposeContent);
        parsed = true;
        out["currentRevisionDetail"] = revisionSummary(*cur);
      }
      if (auto good = e.st().LastGoodRevision(r.ctx, d->ID, d->CurrentRevision))
        out["rollbackTarget"] = revisionSummary(*good);
    }
    std::string source_name;
    // The source supplies its name, and the service names when no revision was read or the
    // revision's text gave none. If it can't be resolved, `sourceName` is an empty string.
    if (auto src = e.st().ResolveDeploymentSource(r.ctx, *d)) {
      source_name = src->Name;
      if (!parsed || names.is_null()) names = serviceNamesOf(src->Compose);
    }
    out["sourceName"] = source_name;
    out["serviceNames"] = std::move(names);
    httpserver::WriteJSON(w, 200, out);
  };
}

// Replaces the governance fields as a set: all of them go to the store together, not just those
// present in the body. The steps run from parsing through validation and the Git check to the
// write, so a refusal changes nothing.
Handler handleUpdateDeploymentMetadata(std::shared_ptr<const engine::Deployer> ep) {
  return [ep](Request& r, Response& w) {
    const engine::Deployer& e = *ep;
    auto d = LoadDeploymentOr404(e, r, w);
    if (!d) return;
    auto body = vl::json::TryParse(r.body);
    GovernanceFields g;
    if (body.is_discarded() || !body.is_object() || !ReadGovernanceFields(body, g))
      return httpserver::Error(w, "invalid request body", 400);
    if (auto s = g.Validate(); !s) return WriteActionError(w, e.log(), s.error());
    // Checked when the reference changes. Sending back the stored value, or an empty one, needs no
    // Git link, so a client can return what it read.
    if (!g.GitRef.empty() && g.GitRef != d->GitRef) {
      bool linked = false;
      if (d->ComposeFileID) {
        auto f = e.st().GetComposeFile(r.ctx, *d->ComposeFileID);
        // A Compose file that can't be loaded counts as not linked, and the request ends in the
        // 400 below.
        linked = f && f->GitRepositoryID && !f->GitRepositoryID->empty();
      }
      if (!linked)
        return httpserver::Error(w, "gitRef is only valid for a Git-linked Compose file", 400);
    }
    // Designated initializers must follow the struct's declaration order, so a field added there
    // needs its matching place here.
    store::DeploymentMetadata m{.Environment = g.EnvironmentName(),
                                .Tags = g.Tags,
                                .ChangeRequest = g.ChangeRequest,
                                .Notes = g.Notes,
                                .RollbackPlan = g.RollbackPlan,
                                .AutoRollback = g.AutoRollback,
                                .UpdateStrategy = g.UpdateStrategy,
                                .AutoDeploy = g.AutoDeploy,
                                .GitRef = g.GitRef};
    if (auto s = e.st().UpdateDeploymentMetadata(r.ctx, d->ID, m); !s)
      return WriteActionError(w, e.log(), s.error());
    // The environment starts as null and is filled in below if there is one, so the audit entry
    // has the key in both cases.
    nlohmann::json details = {{"environment", nullptr},
                              {"changeRequest", g.ChangeRequest},
                              {"rollbackPlan", g.RollbackPlan},
                              {"autoRollback", g.AutoRollback},
                              {"updateStrategy", g.UpdateStrategy},
                              {"autoDeploy", g.AutoDeploy},
                              {"gitRef", g.GitRef},
                              {"tags", g.Tags}};
    if (m.Environment) details["environment"] = *m.Environment;
    // Reached after a successful write, so the audit log doesn't list refused or failed updates.
    e.Audit(r.ctx, ActorFromRequest(r), "deployment.update_metadata", "deployment", d->ID,
            "deployment metadata updated", details);
    // Success carries no body; a client that wants the new state has to fetch the detail.
    w.status = 204;
  };
}

// Lists the revisions as the store returns them, texts included, unlike the shortened form used in
// the detail.
Handler handleListDeploymentRevisions(std::shared_ptr<const engine::Deployer> ep) {
  return [ep](Request& r, Response& w) {
    const engine::Deployer& e = *ep;
    auto list = e.st().ListDeploymentRevisions(r.ctx, r.PathValue("id"));
    if (!list) return WriteActionError(w, e.log(), list.error());
    if (IsViewerRequest(r))
      for (auto& rev : *list) rev.Env.reset();
    nlohmann::json out = nlohmann::json::array();
    for (const auto& rev : *list) out.push_back(rev);
    httpserver::WriteJSON(w, 200, out);
  };
}

// Returns one revision in full. The number is parsed strictly before the store is asked, so
// malformed input gets a 400 and an unknown revision a 404.
Handler handleGetDeploymentRevision(std::shared_ptr<const engine::Deployer> ep) {
  return [ep](Request& r, Response& w) {
    const engine::Deployer& e = *ep;
    std::string_view text = r.PathValue("revision");
    int64_t n = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // `from_chars` stops at the first character it can't use without calling that an error, so the
    // end pointer has to be compared as well: "12" passes, "12a" doesn't.
    if (text.empty() || ec != std::errc() || p != text.data() + text.size())
      return httpserver::Error(w, "invalid revision", 400);
    auto rev = e.st().GetDeploymentRevision(r.ctx, r.PathValue("id"), n);
    if (!rev) {
      if (rev.error().Is(store::ErrNotFound))
        return httpserver::Error(w, "revision not found", 404);
      return WriteActionError(w, e.log(), rev.error());
    }
    httpserver::WriteJSON(w, 200, nlohmann::json(*rev));
  };
}

}  // namespace

// Each entry maps a method and path to a factory for its handler. The names in braces must match
// those the handlers pass to `PathValue`, here "id" and "revision". Each factory holds its own
// shared pointer to the deployer.
void AddDeploymentReadRoutes(PatternHandlers& out,
                             const std::shared_ptr<const engine::Deployer>& e) {
  out["GET /api/deployments"] = [e] { return handleListDeployments(e); };
  out["GET /api/deployments/{id}"] = [e] { return handleGetDeployment(e); };
  out["PATCH /api/deployments/{id}/metadata"] = [e] { return handleUpdateDeploymentMetadata(e); };
  out["GET /api/deployments/{id}/revisions"] = [e] { return handleListDeploymentRevisions(e); };
  out["GET /api/deployments/{id}/revisions/{revision}"] = [e] {
    return handleGetDeploymentRevision(e);
  };
}

}  // namespace vl::api
