// Private registries: the records, repository search and tag listing.
#include "internal/quorlane/api/core/fleet_calls.h"
#include "internal/quorlane/api/images/image_handlers.h"
#include "internal/quorlane/registryclient/registryclient.h"

namespace vl::api {

Result<RegistryCreds> ResolveCreds(const Request& r, store::Store& st) {
  std::string id = r.QueryValue("registryId");
  if (id.empty()) return RegistryCreds{};
  auto reg = st.GetRegistry(r.ctx, id);
  if (!reg) return Fail(Error("registry not found"));
  return RegistryCreds{reg->Username, reg->Password, reg->URL, true};
}

Status CheckCredsHost(const RegistryCreds& c, std::string_view ref) {
  if (!c.Found) return Ok();
  auto host = registryclient::ReferenceHost(ref);
  if (!host) return Failf("invalid image reference {:?}: {}", ref, host.error().Message());
  if (!registryclient::SameRegistryHost(*host, c.URL)) {
    return Failf("image {:?} is not on the registry's host {:?}", ref,
                 registryclient::StripScheme(c.URL));
  }
  return Ok();
}

namespace {

bool urlHasUserInfo(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  return url.substr(start, end == std::string_view::npos ? url.npos : end - start).find('@') !=
         std::string_view::npos;
}

}  // namespace

Handler HandleListRegistries(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    auto list = st.ListRegistries(r.ctx);
    if (!list) {
      log.Error("failed to list registries", {{"error", list.error()}});
      InternalError(w);
      return;
    }
    nlohmann::json out = nlohmann::json::array();
    for (const auto& x : *list) out.push_back(x);
    httpserver::WriteJSON(w, 200, out);
  };
}

Handler HandleCreateRegistry(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    auto body = DecodeObject(r);
    std::string name, url, user, password;
    if (!body || !body::String(*body, "name", name) || !body::String(*body, "url", url) ||
        !body::String(*body, "username", user) || !body::String(*body, "password", password) ||
        name.empty() || url.empty()) {
      httpserver::Error(w, "name and url are required", 400);
      return;
    }
    // Credentials belong in their own fields: a URL is shown and logged.
    if (urlHasUserInfo(url)) {
      httpserver::Error(w, "registry URL can't contain a user name or password", 400);
      return;
    }
    auto id = st.CreateRegistry(r.ctx, name, url, user, password);
    if (!id) {
      log.Error("failed to create registry", {{"error", id.error()}});
      InternalError(w);
      return;
    }
    httpserver::WriteJSON(w, 201, nlohmann::json{{"id", *id}});
  };
}

Handler HandleDeleteRegistry(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    if (auto s = st.DeleteRegistry(r.ctx, r.PathValue("id")); !s) {
      log.Error("failed to delete registry", {{"error", s.error()}});
      InternalError(w);
      return;
    }
    w.status = 204;
  };
}

Handler HandleSearchRegistries(store::Store& st, const registryclient::Client& rc,
                               log::Logger log) {
  return [&st, &rc, log](Request& r, Response& w) {
    std::string query = r.QueryValue("query"), registry_id = r.QueryValue("registryId");
    Result<std::vector<registryclient::SearchResult>> found;
    if (!registry_id.empty()) {
      auto reg =
          LoadOr404(w, log, st.GetRegistry(r.ctx, registry_id), "registry not found", "registry");
      if (!reg) return;
      // The record's own URL: an admin named it, so loopback is fine.
      found = rc.SearchCatalog(r.ctx, reg->URL, query,
                               registryclient::Access{reg->Username, reg->Password, true});
      if (!found) {
        log.Warn("private registry search failed",
                 {{"registry_id", registry_id}, {"error", found.error()}});
      }
    } else {
      found = rc.SearchDockerHub(r.ctx, query);
      if (!found) log.Warn("docker hub search failed", {{"error", found.error()}});
    }
    if (!found) {
      httpserver::Error(w, "search failed: " + registryclient::AnswerText(found.error()), 502);
      return;
    }
    nlohmann::json out = nlohmann::json::array();
    for (const auto& x : *found) out.push_back(x);
    httpserver::WriteJSON(w, 200, out);
  };
}

Handler HandleListImageTags(store::Store& st, const registryclient::Client& rc, log::Logger log) {
  return [&st, &rc, log](Request& r, Response& w) {
    std::string image = r.QueryValue("image");
    if (image.empty()) {
      httpserver::Error(w, "image is required", 400);
      return;
    }
    auto creds = ResolveCreds(r, st);
    if (!creds) {
      httpserver::Error(w, creds.error().Message(), 404);
      return;
    }
    if (auto s = CheckCredsHost(*creds, image); !s) {
      httpserver::Error(w, s.error().Message(), 400);
      return;
    }
    auto tags = rc.ListTags(r.ctx, image,
                            registryclient::Access{creds->Username, creds->Password, creds->Found});
    if (!tags) {
      log.Warn("failed to list tags", {{"image", image}, {"error", tags.error()}});
      httpserver::Error(w, "failed to list tags: " + registryclient::AnswerText(tags.error()), 502);
      return;
    }
    httpserver::WriteJSON(w, 200, nlohmann::json(*tags));
  };
}

}  // namespace vl::api
