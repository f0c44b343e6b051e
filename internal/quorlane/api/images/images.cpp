// Images across the fleet: the list, inspection, pulls, removal, pruning and
// the check for a newer published image.
#include "internal/quorlane/api/core/fleet_calls.h"
#include "internal/quorlane/api/images/image_handlers.h"
#include "internal/quorlane/engine/image_policy.h"
#include "internal/quorlane/registryclient/registryclient.h"

namespace vl::api {

namespace v1 = agent::v1;

namespace {

// Answers the image routes by turning requests into commands for a server's agent and mapping the
// replies to JSON. The fleet list first resolves its servers, then gathers their replies and
// leaves out those that give none. The single-server handlers build a deploy::Command and pass it,
// with a waiter, to a helper that sends it and writes any error. Checks that can refuse a request,
// such as the image policy and the registry host, run before the command is sent. Pull, remove and
// prune share image_op_waiter and imageOpResponse.
constexpr std::chrono::minutes kPullTimeout{10};
// Bounds removal and pruning. A pull gets the longer kPullTimeout because it may have to download
// whole layers.
constexpr std::chrono::seconds kImageOpTimeout{60};

// A failed operation is still a regular reply: the agent's error travels beside "success": false
// under the 200 that the callers pass. Empty and zero fields are dropped, so a prune that freed 0
// bytes has no reclaimedBytes key.
nlohmann::json imageOpResponse(const v1::ImageOpResult& r) {
  nlohmann::json j{{"success", r.success()}};
  if (!r.error_message().empty()) j["error"] = r.error_message();
  if (!r.image_id().empty()) j["imageId"] = r.image_id();
  if (r.reclaimed_bytes() != 0) j["reclaimedBytes"] = r.reclaimed_bytes();
  return j;
}

// Empty tag and digest lists come out as null, not as [], so clients must expect "repoTags": null
// for an untagged image.
nlohmann::json imageSummaryToResponse(const store::Server& s, const v1::ImageSummary& i) {
  return nlohmann::json{{"serverId", s.ID},
                        {"serverName", s.Name},
                        {"id", i.id()},
                        {"repoTags", ListOrNull(i.repo_tags())},
                        {"repoDigests", ListOrNull(i.repo_digests())},
                        {"sizeBytes", i.size_bytes()},
                        {"createdUnix", i.created_unix()},
                        {"dangling", i.dangling()},
                        {"containersCount", i.containers_count()}};
}

// A repository digest ("name@sha256:…") names the digest when it ends with it.
bool containsDigest(std::string_view repo_digest, std::string_view digest) {
  // "nginx@sha256:111" matches "sha256:111" whatever the repository is called, so the same content
  // under another name still counts as equal.
  return repo_digest.ends_with(digest);
}

}  // namespace

// Fills out with the servers a fleet list covers: the one named by serverId, or all that the store
// lists. False means the response is already written (404 for an unknown id, 500 when listing
// fails), so the caller must return without writing again.
bool FleetServers(Request& r, Response& w, store::Store& st, const log::Logger& log,
                  std::vector<store::Server>& out) {
  std::string one = r.QueryValue("serverId");
  if (!one.empty()) {
    auto s = LoadOr404(w, log, st.GetServer(r.ctx, one), "server not found", "server");
    if (!s) return false;
    out = {std::move(*s)};
    return true;
  }
  auto all = st.ListServers(r.ctx);
  if (!all) {
    log.Error("failed to list servers", {{"error", all.error()}});
    InternalError(w);
    return false;
  }
  out = std::move(*all);
  return true;
}

// why runs parallel to servers and must be at least as long; an empty entry marks a server that
// did answer. To keep a large outage from flooding the log, only the first kNamedLeftOut failures
// get a line of their own. With kNamedLeftOut + 2 failures, one further line reports the remaining
// 2.
void LogLeftOut(const log::Logger& log, std::string_view what,
                const std::vector<store::Server>& servers, const std::vector<std::string>& why) {
  size_t named = 0, more = 0;
  for (size_t i = 0; i < servers.size(); ++i) {
    if (why[i].empty()) continue;
    if (named == kNamedLeftOut) {
      ++more;
      continue;
    }
    ++named;
    log.Warn("server left out of fleet list",
             {{"list", what}, {"server_id", servers[i].ID}, {"error", why[i]}});
  }
  if (more > 0)
    log.Warn("more servers left out of fleet list", {{"list", what}, {"servers", more}});
}

// WriteFleetList gets two callbacks: the first builds the request for one server, the second turns
// that server's reply into rows. A server can add many rows or none, and each row names its
// server, since the result is one flat array.
Handler HandleListImages(store::Store& st, link::Link& l, log::Logger log) {
  return [&st, &l, log](Request& r, Response& w) {
    std::vector<store::Server> servers;
    if (!FleetServers(r, w, st, log, servers)) return;
    WriteFleetList<v1::ImageListResult>(
        w, l.dispatcher, l.image_list_waiter, servers, log, "images",
        [](const std::string& id, const std::string& server) {
          // The agent repeats this request id in its reply, which ties the reply to the call that
          // waits for it.
          v1::ControlMessage m;
          m.mutable_list_images()->set_request_id(id);
          m.mutable_list_images()->set_server_id(server);
          return m;
        },
        [](const store::Server& s, const v1::ImageListResult& reply, nlohmann::json& rows) {
          for (const auto& i : reply.images()) rows.push_back(imageSummaryToResponse(s, i));
        });
  };
}

Handler HandleInspectImage(link::Link& l) {
  return [&l](Request& r, Response& w) {
    deploy::Command cmd(r.PathValue("id"));
    cmd.Payload(&v1::ControlMessage::mutable_inspect_image)
        ->set_image_id(std::string(r.PathValue("imageId")));
    auto d = InspectCall(r, w, l.dispatcher, l.image_detail_waiter, std::move(cmd), true);
    if (!d) return;
    // Here the agent did answer but does not have the image, so its own error text becomes the 404
    // body. When no reply was obtained, InspectCall has already written the response.
    if (!d->found()) {
      httpserver::WriteJSON(w, 404, nlohmann::json{{"error", d->error_message()}});
      return;
    }
    nlohmann::json layers = nlohmann::json::array();
    for (const auto& x : d->layers())
      layers.push_back(nlohmann::json{{"digest", x.digest()}, {"sizeBytes", x.size_bytes()}});
    httpserver::WriteJSON(w, 200,
                          nlohmann::json{{"id", d->id()},
                                         {"repoTags", ListOrNull(d->repo_tags())},
                                         {"repoDigests", ListOrNull(d->repo_digests())},
                                         {"sizeBytes", d->size_bytes()},
                                         {"createdUnix", d->created_unix()},
                                         {"architecture", d->architecture()},
                                         {"os", d->os()},
                                         {"layers", layers},
                                         {"env", ListOrNull(d->env())},
                                         {"labels", MapOrNull(d->labels())}});
  };
}

Handler HandlePullImage(store::Store& st, link::Link& l, log::Logger log) {
  return [&st, &l, log](Request& r, Response& w) {
    auto body = DecodeObject(r);
    std::string ref, registry_id;
    // An absent registryId is accepted: it leaves registry_id empty, and the pull goes out without
    // credentials.
    if (!body || !body::String(*body, "imageRef", ref) ||
        !body::String(*body, "registryId", registry_id) || ref.empty()) {
      httpserver::Error(w, "imageRef is required", 400);
      return;
    }
    // The policy comes before the registry lookup, so a refused image never causes a password to
    // be loaded or a command to be sent.
    if (auto s = engine::EnforceImagePolicy(r.ctx, st, {ref}, {}); !s) {
      httpserver::WriteJSON(w, 403, nlohmann::json{{"error", s.error().Message()}});
      return;
    }
    deploy::Command cmd(r.PathValue("id"));
    auto* c = cmd.Payload(&v1::ControlMessage::mutable_pull_image);
    if (!registry_id.empty()) {
      auto reg =
          LoadOr404(w, log, st.GetRegistry(r.ctx, registry_id), "registry not found", "registry");
      if (!reg) return;
      RegistryCreds creds{reg->Username, reg->Password, reg->URL, true};
      // This must pass before the password is copied into the command, or one registry's
      // credentials would go to whatever host ref names. With a record for reg.example.com:5000,
      // the reference evil.example.com/team/app:1 ends in a 400.
      if (auto s = CheckCredsHost(creds, ref); !s) {
        httpserver::Error(w, s.error().Message(), 400);
        return;
      }
      c->mutable_auth()->set_username(reg->Username);
      c->mutable_auth()->set_password(reg->Password);
    }
    c->set_image_ref(ref);
    WriteOpResult(w, l.dispatcher, l.image_op_waiter, std::move(cmd), kPullTimeout, 200,
                  imageOpResponse);
  };
}

Handler HandleRemoveImage(link::Link& l) {
  return [&l](Request& r, Response& w) {
    deploy::Command cmd(r.PathValue("id"));
    auto* c = cmd.Payload(&v1::ControlMessage::mutable_remove_image);
    c->set_image_id(std::string(r.PathValue("imageId")));
    // Only the exact text "true" forces the removal; "TRUE", "1" or no value leave it unforced.
    c->set_force(r.QueryValue("force") == "true");
    WriteOpResult(w, l.dispatcher, l.image_op_waiter, std::move(cmd), kImageOpTimeout, 200,
                  imageOpResponse);
  };
}

Handler HandlePruneImages(link::Link& l) {
  return [&l](Request& r, Response& w) {
    // An empty or broken body prunes dangling images only.
    bool all = false;
    if (auto body = DecodeObject(r)) {
      // A value of another type, such as the string "true", is ignored, so the wider prune needs
      // an explicit boolean.
      if (auto it = body->find("all"); it != body->end() && it->is_boolean()) all = it->get<bool>();
    }
    deploy::Command cmd(r.PathValue("id"));
    cmd.Payload(&v1::ControlMessage::mutable_prune_images)->set_all(all);
    WriteOpResult(w, l.dispatcher, l.image_op_waiter, std::move(cmd), kImageOpTimeout, 200,
                  imageOpResponse);
  };
}

// Compares the digest the registry publishes for ref with the one the agent reports for imageId.
// The registry is asked first, so when it fails the agent is not contacted at all. A missing
// parameter or a foreign host gives 400, an unknown registry 404, and a failed registry call 502.
Handler HandleImageUpdateAvailable(store::Store& st, link::Link& l,
                                   const registryclient::Client& rc, log::Logger log) {
  return [&st, &l, &rc, log](Request& r, Response& w) {
    std::string server = r.QueryValue("serverId"), image = r.QueryValue("imageId"),
                ref = r.QueryValue("ref");
    if (server.empty() || image.empty() || ref.empty()) {
      httpserver::Error(w, "serverId, imageId, and ref are required", 400);
      return;
    }
    auto creds = ResolveCreds(r, st);
    if (!creds) {
      httpserver::Error(w, creds.error().Message(), 404);
      return;
    }
    if (auto s = CheckCredsHost(*creds, ref); !s) {
      httpserver::Error(w, s.error().Message(), 400);
      return;
    }
    // Found tells the client whether a registry record backs this call. Without a record, an
    // address such as loopback is refused, which leads to the special answer below.
    auto remote = rc.ResolveDigest(
        r.ctx, ref, registryclient::Access{creds->Username, creds->Password, creds->Found});
    if (!remote) {
      log.Warn("failed to resolve remote digest", {{"ref", ref}, {"error", remote.error()}});
      // The way out of an address refusal is on the user's side: record the registry.
      if (registryclient::IsAddressRefusal(remote.error())) {
        httpserver::Error(
            w,
            "failed to resolve remote digest: " + registryclient::ViewerText(remote.error()) +
                "; record the registry under Registries to check its images",
            502);
        return;
      }
      httpserver::Error(
          w, "failed to resolve remote digest: " + registryclient::AnswerText(remote.error()), 502);
      return;
    }
    deploy::Command cmd(server);
    cmd.Payload(&v1::ControlMessage::mutable_inspect_image)->set_image_id(image);
    auto d = InspectCall(r, w, l.dispatcher, l.image_detail_waiter, std::move(cmd), false);
    if (!d) return;
    // An image the agent does not have simply has no local digest.
    std::string local = d->repo_digests().empty() ? "" : d->repo_digests(0);
    // An image without a local digest counts as not up to date, and localDigest is then left out
    // of the answer.
    nlohmann::json out{{"upToDate", !local.empty() && containsDigest(local, *remote)}};
    if (!local.empty()) out["localDigest"] = local;
    if (!remote->empty()) out["remoteDigest"] = *remote;
    httpserver::WriteJSON(w, 200, out);
  };
}

}  // namespace vl::api
