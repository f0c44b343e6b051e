// Putting a recreated container back on the image it ran before.
#include <algorithm>
#include <tuple>

#include "internal/quorlane/api/containers/containers.h"
#include "internal/quorlane/api/core/handlers.h"

namespace vl::api {

namespace v1 = agent::v1;

// The stored inventory lags a recreate by up to one heartbeat.
inline constexpr auto kInventoryWait = std::chrono::seconds(25);
// One lookup per second over the 25-second wait gives roughly 26 lookups before
// AwaitContainerState gives up.
inline constexpr auto kInventoryPoll = std::chrono::seconds(1);

// The container's inventory entry, polled until it appears (about 25 seconds).
Result<store::ContainerState> AwaitContainerState(const Context& ctx, store::Store& st,
                                                  std::string_view server_id,
                                                  std::string_view container_id) {
  // A steady clock measures the wait, so a change to the system time can neither shorten nor
  // stretch it.
  auto first = std::chrono::steady_clock::now();
  for (;;) {
    auto s = FindContainerState(ctx, st, server_id, container_id);
    if (s) return s;
    // The limit is tested after a lookup, so at least one lookup is made even if time is already
    // short, and what the caller receives at the end is the error of the last real lookup rather
    // than a separate timeout.
    if (std::chrono::steady_clock::now() - first > kInventoryWait) return s;
    // The pause ends early when the request's context does, and the caller then gets the context's
    // error instead of the lookup's.
    if (ctx.Wait(kInventoryPoll)) return Fail(ctx.ErrOrCanceled());
  }
}

// The configuration that recreates the container on `image`: its published
// ports (once per triple) and named volumes from the inventory, its
// environment, restart policy and limits from the inspection.
v1::ContainerConfig ContainerConfigFromState(const store::ContainerState& s,
                                             const v1::ContainerDetail* d,
                                             const std::string& image) {
  v1::ContainerConfig c;
  c.set_image(image);
  c.set_name(s.Name);
  // A plain list searched in sequence keeps the ports in inventory order, which a sorted set would
  // not.
  std::vector<std::tuple<uint32_t, uint32_t, std::string>> seen;
  for (const auto& p : s.Ports) {
    if (p.PublicPort == 0) continue;
    // The protocol is part of the key: 80 to 8080 over tcp listed twice gives one port, while the
    // same pair over udp is kept as a second one.
    std::tuple<uint32_t, uint32_t, std::string> key{p.PrivatePort, p.PublicPort, p.Type};
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    auto* spec = c.add_ports();
    spec->set_container_port(p.PrivatePort);
    spec->set_host_port(p.PublicPort);
    spec->set_protocol(p.Type);
  }
  for (const auto& m : s.Mounts) {
    // Mounts of another type, and volumes without a name, are not carried over to the new
    // container.
    if (m.Type != "volume" || m.Name.empty()) continue;
    auto* v = c.add_volumes();
    v->set_volume_name(m.Name);
    v->set_target(m.Destination);
    // The inventory records whether a mount is writable and the configuration whether it is
    // read-only, so the flag is inverted.
    v->set_read_only(!m.ReadWrite);
  }
  // Without an inspection the environment, restart policy and limits stay at the message's
  // defaults; the rollback handler below passes one that was found.
  if (d) {
    for (const auto& e : d->env()) c.add_env(e);
    c.set_restart_policy_name(d->restart_policy_name());
    c.set_restart_policy_max_retry_count(d->restart_policy_max_retry_count());
    c.set_nano_cpus(d->nano_cpus());
    c.set_memory_limit_bytes(d->memory_limit_bytes());
    c.set_memory_reservation_bytes(d->memory_reservation_bytes());
    c.set_pids_limit(d->pids_limit());
  }
  return c;
}

namespace {

Handler handleListImageRollbackHistory(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    auto list = st.ListImageRollbackHistory(r.ctx, r.PathValue("id"), r.PathValue("containerId"));
    if (!list) {
      log.Error("failed to load image rollback history", {{"error", list.error()}});
      InternalError(w);
      return;
    }
    // Starting from an explicit array makes an empty history come out as [], where a default json
    // value would be null.
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : *list) out.push_back(e);
    httpserver::WriteJSON(w, 200, out);
  };
}

// Gathers three inputs before acting: the history entry naming the earlier image, the inventory
// state, and an inspection by the agent. RecreateContainer runs only once all three are present,
// so an early return leaves the container as it is.
Handler handleRollbackContainer(store::Store& st, link::Link& link, log::Logger log) {
  return [&st, &link, log](Request& r, Response& w) {
    // Owned copies are taken because the container id may be replaced below, and each later step
    // must then use the replacement.
    std::string server(r.PathValue("id")), container(r.PathValue("containerId"));
    auto entry = st.LatestImageRollbackHistory(r.ctx, server, container);
    if (!entry && entry.error().Is(store::ErrNotFound)) {
      // Asked by the id the container had before a recreate (the caller's
      // list lags it by a heartbeat): its history went with it.
      if (auto moved = st.RecreatedContainerID(r.ctx, server, container)) {
        container = std::move(*moved);
        // The second lookup overwrites the first error, so the check below judges whichever lookup
        // ran last. If no newer id is known, the original ErrNotFound remains and gives the 404.
        entry = st.LatestImageRollbackHistory(r.ctx, server, container);
      }
    }
    if (!entry) {
      if (entry.error().Is(store::ErrNotFound)) {
        httpserver::Error(w, "no rollback history for this container", 404);
        return;
      }
      log.Error("failed to load rollback history", {{"error", entry.error()}});
      InternalError(w);
      return;
    }
    // This can hold the request for about 25 seconds when the container was recreated moments ago
    // and its new id has not reached the inventory.
    auto state = AwaitContainerState(r.ctx, st, server, container);
    if (!state) {
      httpserver::Error(w, "container not found", 404);
      return;
    }
    auto detail = AwaitInspect(link.dispatcher, link.inspect_waiter, server, container);
    if (!detail) {
      httpserver::WriteJSON(w, 409, nlohmann::json{{"error", detail.error().Message()}});
      return;
    }
    // Absence shows in two ways, a null detail or one marked not found; the null test must come
    // first because the second reads through the pointer.
    if (!*detail || !(*detail)->found()) {
      httpserver::Error(w, "container not found on agent", 404);
      return;
    }
    // Two images are in play. With the container on web:2 and an entry naming web:1, the
    // configuration asks for web:1 while the recreate record carries web:2 as its previous image.
    // Both container ids start out as the current one, since no new id is known before the call.
    auto reply = RecreateContainer(
        st, link, log, ContainerConfigFromState(*state, detail->get(), entry->PreviousImage),
        store::ContainerRecreate{.ServerID = server,
                                 .OldContainerID = container,
                                 .NewContainerID = container,
                                 .ConsumeEntryID = entry->ID,
                                 .PreviousImage = state->Image,
                                 .Keep = 5});
    if (!reply) {
      WriteAgentCallError(w, reply.error());
      return;
    }
    httpserver::WriteJSON(w, 200, ContainerOpResponse(**reply));
  };
}

}  // namespace

PatternHandlers RollbackRoutes(const Deps& d) {
  // Both the store and the link are needed, so if either is absent neither route is registered,
  // not even the history one that uses the store alone.
  if (!d.st || !d.link) return {};
  // The handlers capture the store and link objects by reference, not the Deps value, so Deps may
  // go away after this call but those two objects must outlive the routes.
  store::Store& st = *d.st;
  link::Link& link = *d.link;
  log::Logger log = d.log;
  return {
      {"GET /api/servers/{id}/containers/{containerId}/rollback-history",
       [&st, log] { return handleListImageRollbackHistory(st, log); }},
      {"POST /api/servers/{id}/containers/{containerId}/rollback",
       [&st, &link, log] { return handleRollbackContainer(st, link, log); }},
  };
}

}  // namespace vl::api
