// The HTTP answers of the deployment engine's outcomes and errors.
#include "internal/quorlane/api/core/engine_answers.h"

#include "internal/quorlane/deploy/dispatcher.h"
#include "internal/quorlane/store/store.h"
#include "internal/shared/json/json.h"

namespace vl::api {

// Checks run from the most specific error to the least: an action error brings its own status, and
// only an error no case recognises is logged and answered with a generic 500.
void WriteActionError(httpserver::Response& w, const log::Logger& log, const Error& e) {
  if (const auto* a = engine::AsActionError(e)) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["error"] = e.Message();
    // Extra fields are written after "error", so an extra key of that name replaces the message.
    if (a->extra.is_object())
      for (const auto& [k, v] : a->extra.items()) body[k] = v;
    httpserver::WriteJSON(w, a->status, body);
    return;
  }
  if (e.Is(store::ErrNotFound)) {
    httpserver::WriteJSON(w, 404, nlohmann::json{{"error", "not found"}});
    return;
  }
  // The agent is away: the way out is on its side, not an internal error.
  if (e.Is(deploy::ErrAgentNotConnected)) {
    httpserver::WriteJSON(w, 409, nlohmann::json{{"error", "server not connected"}});
    return;
  }
  log.Error("deployment action failed", {{"error", e}});
  httpserver::WriteJSON(w, 500, nlohmann::json{{"error", "internal server error"}});
}

// Nothing sent, blank text and a JSON null all give an empty object; nullopt is kept for malformed
// JSON and for other non-objects such as `[1]`.
std::optional<nlohmann::json> DecodeOptionalBody(const httpserver::Request& r) {
  auto declared = r.headers.Find("Content-Length");
  if (declared && *declared == "0") return nlohmann::json::object();
  // An empty body counts as blank too, as the search then also finds nothing.
  bool blank = r.body.find_first_not_of(" \t\r\n") == std::string::npos;
  if (blank) return nlohmann::json::object();
  auto j = vl::json::TryParse(r.body);
  if (j.is_discarded()) return std::nullopt;
  if (j.is_null()) return nlohmann::json::object();
  if (!j.is_object()) return std::nullopt;
  return j;
}

// On nullopt the response is already written, so the caller must return without answering again.
std::optional<store::Deployment> LoadDeploymentOr404(const engine::Deployer& e, Request& r,
                                                     Response& w) {
  auto d = e.st().GetDeployment(r.ctx, r.PathValue("id"));
  if (!d) {
    if (d.error().Is(store::ErrNotFound))
      httpserver::Error(w, "deployment not found", 404);
    else
      WriteActionError(w, e.log(), d.error());
    return std::nullopt;
  }
  return std::move(*d);
}

void SubmitAndRespond(const engine::Deployer& e, Request& r, Response& w,
                      const store::Deployment& d, std::string_view action, engine::GateOptions gate,
                      const engine::ActionParams& params) {
  engine::ActionScope scope;
  // Submit runs under the scope's context rather than r.ctx, so the scope has to stay alive until
  // it returns.
  auto out = e.Submit(scope.ctx(), d, action, gate, false, params, ActorFromRequest(r));
  if (!out) {
    WriteActionError(w, e.log(), out.error());
    return;
  }
  // Only "completed" answers 200; any other status, such as "building", answers 202 because the
  // work is accepted but not finished.
  httpserver::WriteJSON(w, out->Status == "completed" ? 200 : 202, ToJSON(*out));
}

}  // namespace vl::api
