// The live deployment stream: the stored events, then every newer event the
// engine and the agent link record, one JSON text frame each.

#include "internal/quorlane/api/core/handlers.h"
#include "internal/quorlane/api/deployments/deployment_routes.h"
#include "internal/quorlane/auth/guard.h"
#include "internal/quorlane/store/store.h"

namespace vl::api {

namespace {

std::string frame(const store::DeploymentEvent& ev) {
  return httpserver::EncodeJSON(nlohmann::json(ev));
}

Handler handleDeploymentStream(std::shared_ptr<const engine::Deployer> ep, const auth::Manager& m) {
  return [ep, &m](Request& r, Response& w) {
    const engine::Deployer& e = *ep;
    // The token travels in the query (browsers cannot set headers on a
    // WebSocket); it is never logged.
    if (auto c = auth::AuthenticateRequest(m, r, r.QueryValue("token")); !c) {
      auth::WriteAuthError(w, c.error());
      return;
    }
    auto d = e.st().GetDeployment(r.ctx, r.PathValue("id"));
    if (!d) {
      if (d.error().Is(store::ErrNotFound))
        return httpserver::Error(w, "deployment not found", 404);
      e.log().Error("failed to load deployment", {{"error", d.error()}});
      return InternalError(w);
    }
    const std::string id = d->ID;
    // Subscribed before anything is read, so no event falls between the
    // replay and the live events; duplicates are dropped by id below.
    auto sub = std::make_shared<Subscription<store::DeploymentEvent>>(e.events().Subscribe(id));
    auto opened = r.OpenStream();
    if (!opened) {
      e.log().Warn("failed to upgrade deployment stream",
                   {{"deployment_id", id}, {"error", opened.error()}});
      return;
    }
    std::shared_ptr<httpserver::LiveStream> ws = std::move(*opened);

    auto events = e.st().ListDeploymentEvents(r.ctx, id, kMaxDeploymentEvents);
    if (!events) {
      e.log().Error("failed to load deployment events",
                    {{"deployment_id", id}, {"error", events.error()}});
      ws->Close();
      return;
    }
    auto last_sent = std::make_shared<int64_t>(0);
    for (const auto& ev : *events) {
      ws->Send(frame(ev));
      *last_sent = std::max(*last_sent, ev.ID);
    }
    // Live events by id: one published while the replay was read is dropped.
    ws->Watch(*sub, [ws, sub, last_sent] {
      while (auto ev = sub->TryNext()) {
        if (ev->ID <= *last_sent) continue;
        ws->Send(frame(*ev));
        *last_sent = ev->ID;
      }
    });
  };
}

}  // namespace

void AddDeploymentStreamRoute(PatternHandlers& out,
                              const std::shared_ptr<const engine::Deployer>& e,
                              const auth::Manager& m) {
  out["GET /api/deployments/{id}/stream"] = [e, &m] { return handleDeploymentStream(e, m); };
}

}  // namespace vl::api
