// The live server stream: a snapshot from the store, then every update the
// agent link publishes for the server, as JSON text frames.

#include "internal/quorlane/api/core/records.h"
#include "internal/quorlane/api/fleet/fleet.h"
#include "internal/quorlane/auth/guard.h"
#include "internal/quorlane/store/store.h"
#include "internal/shared/json/json.h"
#include "internal/shared/text/timefmt.h"

namespace vl::api {

namespace {

// A list the heartbeat did not carry ("no new figures") is null; an empty
// one ("none") is [].
template <class T>
OJson listOrNull(const std::shared_ptr<const std::vector<T>>& list) {
  return list ? ToJSONList(*list) : OJson(nullptr);
}

// Both the opening snapshot and the later updates are built here, so a client finds the same four
// keys in each message. The lists come in by value and are moved into the object, which spares a
// copy of each.
std::string frame(const store::ResourceSnapshot& resources, OJson containers, OJson stats,
                  std::chrono::system_clock::time_point at) {
  OJson f = OJson::object();
  f["resources"] = ToJSON(resources);
  f["containers"] = std::move(containers);
  f["containerStats"] = std::move(stats);
  f["updatedAt"] = FormatRFC3339(at);
  return httpserver::EncodeJSON(f);
}

}  // namespace

Handler HandleServerStream(const auth::Manager& m, store::Store& st, log::Logger log,
                           livestate::EventBus& bus) {
  return [&m, &st, log, &bus](Request& r, Response& w) {
    // A browser's WebSocket API cannot set request headers, so the token travels in the query
    // string.
    std::string token = r.QueryValue("token");
    if (token.empty()) {
      auth::WriteAuthError(w, auth::ErrInvalidToken);
      return;
    }
    if (auto c = auth::AuthenticateRequest(m, r, token); !c) {
      auth::WriteAuthError(w, c.error());
      return;
    }
    // Looked up before the upgrade, while a failure can still be answered with an HTTP status;
    // after it, closing the stream is what is left.
    auto server = st.GetServer(r.ctx, r.PathValue("id"));
    if (!server) {
      if (server.error().Is(store::ErrNotFound)) {
        httpserver::Error(w, "server not found", 404);
        return;
      }
      log.Error("failed to load server", {{"error", server.error()}});
      InternalError(w);
      return;
    }
    const std::string id = server->ID;
    // Subscribed before the upgrade, so nothing published from now on is missed.
    auto sub = std::make_shared<Subscription<livestate::ServerUpdate>>(bus.Subscribe(id));
    auto opened = r.OpenStream();
    if (!opened) {
      log.Warn("failed to upgrade server stream", {{"server_id", id}, {"error", opened.error()}});
      return;
    }
    std::shared_ptr<httpserver::LiveStream> ws = std::move(*opened);

    // An update published during this read waits in the subscription and goes out after the
    // snapshot.
    auto containers = st.ListContainers(r.ctx, id);
    if (!containers) {
      log.Error("failed to list containers", {{"server_id", id}, {"error", containers.error()}});
      ws->Close();
      return;
    }
    // Default figures are sent when the stored text is absent, empty, not a JSON object or of the
    // wrong shape, so a bad record does not end the stream.
    store::ResourceSnapshot resources;
    if (server->LastResources && !server->LastResources->empty()) {
      auto j = vl::json::TryParse(*server->LastResources);
      if (j.is_object()) {
        try {
          resources = j.get<store::ResourceSnapshot>();
        } catch (const std::exception&) {
          resources = {};
        }
      }
    }
    // Sent before Watch starts, so the snapshot is the first frame. The store read gives no
    // container stats, hence null, and updatedAt is the time of sending.
    ws->Send(frame(resources, ToJSONList(*containers), nullptr, std::chrono::system_clock::now()));
    // Empties the queue on each call, since several updates may have gathered by then.
    ws->Watch(*sub, [ws, sub] {
      while (auto update = sub->TryNext()) {
        ws->Send(frame(update->Resources, listOrNull(update->Containers),
                       listOrNull(update->ContainerStats), update->UpdatedAt));
      }
    });
  };
}

}  // namespace vl::api
