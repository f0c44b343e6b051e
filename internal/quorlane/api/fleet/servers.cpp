// The fleet: servers, their removal, enrollment tokens and stored metrics.
#include <mutex>

#include "internal/quorlane/api/core/answer_cache.h"
#include "internal/quorlane/api/core/audit.h"
#include "internal/quorlane/api/core/records.h"
#include "internal/quorlane/api/fleet/fleet.h"
#include "internal/quorlane/auth/guard.h"
#include "internal/quorlane/auth/passwords.h"
#include "internal/quorlane/httpserver/server.h"
#include "internal/quorlane/store/store.h"
#include "internal/shared/text/duration.h"
#include "internal/shared/text/timefmt.h"

namespace vl::api {

namespace {

void notFound(Response& w) {
  httpserver::Error(w, "server not found", 404);
}

// The `since` window: a duration text, default one hour.
std::optional<std::chrono::system_clock::time_point> sinceCutoff(const Request& r) {
  // A missing or empty parameter keeps the default hour. Text that does not parse gives nullopt,
  // which both metrics handlers turn into 400. A window of 30 minutes asked for at 12:00 gives a
  // cutoff of 11:30.
  std::string since = r.QueryValue("since");
  std::chrono::nanoseconds d = std::chrono::hours(1);
  if (!since.empty()) {
    auto parsed = ParseDuration(since);
    if (!parsed) return std::nullopt;
    d = *parsed;
  }
  // The cast is needed where system_clock ticks more coarsely than a nanosecond: the difference
  // would not convert to its time_point implicitly.
  return std::chrono::system_clock::now() -
         std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

}  // namespace

Handler HandleListServers(store::Store& st, log::Logger log) {
  // The app polls this every 10 s from every window (the status bar too). The
  // list comes from the store's memory, which heartbeats update as they
  // commit; it is rendered again only when that memory has changed. The
  // answer is the same for every role.
  AnswerCache::Options one;
  // One entry is enough, as the handler uses the empty key throughout and tells renderings apart
  // by version.
  one.max_entries = 1;
  // Shared, so that copies of the returned handler use one cache and one encoder.
  auto cache = std::make_shared<AnswerCache>(one);
  // Renderings of the one key never run at the same time; the lock is for
  // the encoder's own sake.
  struct Encoder {
    std::mutex mu;
    ServerListEncoder enc;
  };
  auto encoder = std::make_shared<Encoder>();
  return [&st, log, cache, encoder](Request& r, Response& w) {
    // The handler has two paths: this one answers from the cache or hands the request over, and
    // the one below may read, render and wait.
    if (httpserver::RunsInline(r)) {
      // On the I/O thread only what is rendered already: anything else (a
      // read, a rendering, a wait for either) goes to the pool.
      auto kept = st.KeptServers();
      // Peek is asked for the version the store holds now, so a rendering of an older list does
      // not count. No kept list and no matching text both end in a null body and the hand-over.
      AnswerCache::Body b = kept ? cache->Peek("", kept->Version) : nullptr;
      if (!b) {
        httpserver::HandToPool(r);
        return;
      }
      httpserver::WriteKeptJSONText(w, 200, std::move(b));
      return;
    }
    // Wrapped in a lambda called at once, so a failed read and a failed rendering share the error
    // answer below.
    auto body = [&]() -> Result<AnswerCache::Body> {
      auto servers = st.CurrentServers(r.ctx);
      if (!servers) return Fail(servers.error());
      // The version and the list come from the same read, so the text is filed under the version
      // it shows. If the list moves from version 7 to 8 meanwhile, this text stays under 7 and a
      // request that sees 8 does not get it.
      return cache->Get(r.ctx, "", servers->Version, [&](const Context&) -> Result<std::string> {
        std::lock_guard<std::mutex> g(encoder->mu);
        return encoder->enc.Encode(*servers->Servers);
      });
    }();
    if (!body) {
      log.Error("failed to list servers", {{"error", body.error()}});
      InternalError(w);
      return;
    }
    httpserver::WriteKeptJSONText(w, 200, std::move(*body));
  };
}

Handler HandleCreateEnrollmentToken(store::Store& st, log::Logger log,
                                    std::string install_script_url) {
  return [&st, log, install_script_url](Request& r, Response& w) {
    // The user ID in the claims is stored with the token as its creator.
    auto c = auth::ClaimsFromContext(r);
    if (!c) {
      httpserver::Error(w, "unauthorized", 401);
      return;
    }
    auto token = auth::RandomToken();
    if (!token) {
      log.Error("failed to generate enrollment token", {{"error", token.error()}});
      InternalError(w);
      return;
    }
    // Computed once, so the stored expiry and the one shown to the caller are the same moment.
    auto expires = std::chrono::system_clock::now() + std::chrono::hours(1);
    // Only the hash is stored. The plain token exists in this answer alone and cannot be read back
    // later, so nothing is returned until the insert has succeeded.
    if (auto id = st.CreateEnrollmentToken(r.ctx, auth::HashToken(*token), c->UserID, expires);
        !id) {
      log.Error("failed to persist enrollment token", {{"error", id.error()}});
      InternalError(w);
      return;
    }
    // The hint holds the token: it is shown to the caller and never logged.
    OJson out = OJson::object();
    out["token"] = *token;
    out["expiresAt"] = FormatRFC3339(expires);
    // The host stays a placeholder for the caller to fill in; the script address is the one given
    // when the handler was made.
    out["installHint"] = "curl -fsSL " + install_script_url +
                         " | sudo sh -s -- --server=<control-plane-host>:8443 --token=" + *token;
    httpserver::WriteJSON(w, 200, out);
  };
}

Handler HandleGetServer(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    std::string id(r.PathValue("id"));
    auto server = st.GetServer(r.ctx, id);
    if (!server) {
      if (server.error().Is(store::ErrNotFound)) return notFound(w);
      log.Error("failed to load server", {{"error", server.error()}});
      InternalError(w);
      return;
    }
    // A failed container read fails the whole request, so a server is not shown with an empty list
    // that only means an error.
    auto containers = st.ListContainers(r.ctx, id);
    if (!containers) {
      log.Error("failed to list containers", {{"server_id", id}, {"error", containers.error()}});
      InternalError(w);
      return;
    }
    OJson out = ToJSON(*server);
    out["containers"] = ToJSONList(*containers);
    httpserver::WriteJSON(w, 200, out);
  };
}

Handler HandleRemoveServer(store::Store& st, log::Logger log, ConnectionChecker connected) {
  return [&st, log, connected = std::move(connected)](Request& r, Response& w) {
    std::string id(r.PathValue("id"));
    auto server = st.GetServer(r.ctx, id);
    if (!server) {
      if (server.error().Is(store::ErrNotFound)) return notFound(w);
      log.Error("failed to load server", {{"server_id", id}, {"error", server.error()}});
      InternalError(w);
      return;
    }
    // An empty checker skips this test. The ID comes from the loaded record, so the spelling in
    // the path does not matter to the lookup.
    if (connected && connected(server->ID)) {
      OJson e = OJson::object();
      e["error"] =
          "this server's agent is still connected; stop the agent before removing the server";
      httpserver::WriteJSON(w, 409, e);
      return;
    }
    // The server may have gone since it was loaded above, so not-found is handled here a second
    // time.
    if (auto ok = st.RetireServer(r.ctx, server->ID); !ok) {
      if (ok.error().Is(store::ErrNotFound)) return notFound(w);
      log.Error("failed to remove server", {{"server_id", id}, {"error", ok.error()}});
      InternalError(w);
      return;
    }
    // Recorded only after the removal succeeded, with the name and hostname from the record loaded
    // before it.
    RecordAudit(r, log, st, "server.remove", "server", server->ID, "Removed server " + server->Name,
                nlohmann::json{{"hostname", server->Hostname}});
    log.Info("server removed", {{"server_id", server->ID}, {"name", server->Name}});
    w.status = 204;
  };
}

Handler HandleGetServerMetrics(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    // Checked before the store is asked, so a bad window costs no query.
    auto cutoff = sinceCutoff(r);
    if (!cutoff) {
      httpserver::Error(w, "invalid since duration", 400);
      return;
    }
    std::string id(r.PathValue("id"));
    // The server itself is not looked up, so this handler has no 404: the answer is whatever
    // samples the store lists for the id since the cutoff.
    auto samples = st.ListMetricSamples(r.ctx, id, *cutoff);
    if (!samples) {
      log.Error("failed to list metric samples", {{"server_id", id}, {"error", samples.error()}});
      InternalError(w);
      return;
    }
    httpserver::WriteJSON(w, 200, ToJSONList(*samples));
  };
}

Handler HandleGetContainerMetrics(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    auto cutoff = sinceCutoff(r);
    if (!cutoff) {
      httpserver::Error(w, "invalid since duration", 400);
      return;
    }
    std::string id(r.PathValue("id"));
    std::string container(r.PathValue("containerId"));
    // Limited by server and container together; as with the server metrics, neither is looked up
    // first.
    auto samples = st.ListContainerMetricSamples(r.ctx, id, container, *cutoff);
    if (!samples) {
      log.Error("failed to list container metric samples",
                {{"server_id", id}, {"container_id", container}, {"error", samples.error()}});
      InternalError(w);
      return;
    }
    httpserver::WriteJSON(w, 200, ToJSONList(*samples));
  };
}

}  // namespace vl::api
