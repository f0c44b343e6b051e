// The live deployment stream: the stored events, then every newer event the
// engine and the agent link record, one JSON text frame each.
#include <system_error>
#include <thread>

#include "internal/quorlane/api/core/handlers.h"
#include "internal/quorlane/api/deployments/deployment_routes.h"
#include "internal/quorlane/auth/token.h"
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
    if (auto c = m.AuthenticateRequest(r, r.QueryValue("token")); !c) {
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
    auto sub = e.events().Subscribe(id);
    auto upgraded = r.UpgradeWebSocket();
    if (!upgraded) {
      e.log().Warn("failed to upgrade deployment stream",
                   {{"deployment_id", id}, {"error", upgraded.error()}});
      return;
    }
    std::unique_ptr<httpserver::WebSocket> ws = std::move(*upgraded);

    auto [ctx, cancel] = Context::WithCancel(r.ctx);
    std::thread reader;
    auto finish = [&] {
      ws->Close();
      cancel();
      if (reader.joinable()) reader.join();
      sub.Unsubscribe();
    };

    int64_t last_sent = 0;
    auto events = e.st().ListDeploymentEvents(r.ctx, id, kMaxDeploymentEvents);
    if (!events) {
      e.log().Error("failed to load deployment events",
                    {{"deployment_id", id}, {"error", events.error()}});
      finish();
      return;
    }
    for (const auto& ev : *events) {
      if (!ws->WriteText(frame(ev))) {
        finish();
        return;
      }
      last_sent = std::max(last_sent, ev.ID);
    }
    // The client sends nothing we need; reading only notices that it left.
    try {
      reader = std::thread([&ws, cancel = cancel] {
        while (ws->Read()) {
        }
        cancel();
      });
    } catch (const std::system_error&) {
      e.log().Warn("failed to start deployment stream reader", {{"deployment_id", id}});
      finish();
      return;
    }
    while (true) {
      auto ev = sub.Next(ctx);
      if (!ev) break;
      if (ev->ID <= last_sent) continue;
      if (!ws->WriteText(frame(*ev))) break;
      last_sent = ev->ID;
    }
    finish();
  };
}

}  // namespace

void AddDeploymentStreamRoute(PatternHandlers& out,
                              const std::shared_ptr<const engine::Deployer>& e,
                              const auth::Manager& m) {
  out["GET /api/deployments/{id}/stream"] = [e, &m] { return handleDeploymentStream(e, m); };
}

}  // namespace vl::api
