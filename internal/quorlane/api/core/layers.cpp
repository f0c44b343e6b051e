/*
 * Wraps request handling with cross-origin headers and ID checks. The CORS layer sets its headers
 * first, answers OPTIONS itself and passes every other request on. The validating layer looks the
 * route up once, refuses malformed IDs in the path or query with 400, and then serves through the
 * same match. Handlers behind it can therefore rely on the checked parameters having the form of a
 * UUID, though not on the ID existing.
 */
#include "internal/quorlane/api/core/layers.h"

#include <vector>

#include "internal/quorlane/auth/guard.h"
#include "internal/shared/text/ids.h"

namespace vl::api {

namespace {

// Slashes at the ends are dropped but inner empty segments stay, so "/a//b/" gives "a", "", "b"
// and positions still line up. An empty input gives one empty segment. The views point into the
// argument, which must outlive them.
std::vector<std::string_view> splitTrimmed(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  std::vector<std::string_view> out;
  while (true) {
    auto slash = s.find('/');
    out.push_back(s.substr(0, slash));
    if (slash == std::string_view::npos) break;
    s.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

// The vl:: is needed: an unqualified call would find this function again and recurse without end.
bool IsUUID(std::string_view s) {
  return vl::IsUUID(s);
}

// Pairs pattern and path by position. For "GET /api/image-policies/{id}" the method is cut off and
// the third segments meet, so "abc" there is returned with the name "id". The first bad value ends
// the search; nullopt means none was found.
std::optional<std::pair<std::string, std::string>> InvalidUUIDParam(std::string_view pattern,
                                                                    std::string_view path) {
  if (auto blank = pattern.find(' '); blank != std::string_view::npos)
    pattern = pattern.substr(blank + 1);
  auto ps = splitTrimmed(pattern);
  auto rs = splitTrimmed(path);
  // Stops at the shorter of the two, so differing lengths are no error here.
  for (size_t i = 0; i < ps.size() && i < rs.size(); ++i) {
    std::string_view seg = ps[i];
    if (seg.size() < 2 || seg.front() != '{' || seg.back() != '}') continue;
    std::string_view name = seg.substr(1, seg.size() - 2);
    bool checked = false;
    for (auto n : kUUIDPathParams) checked = checked || n == name;
    if (!checked) continue;
    // The segment as the multiplexer hands it to the handler.
    std::string value = httpserver::Unescape(rs[i], false).value_or(std::string(rs[i]));
    if (!IsUUID(value)) return std::make_pair(std::string(name), value);
  }
  return std::nullopt;
}

// Keeps a reference to the manager, which must outlive the handler.
httpserver::Handler WithCORS(httpserver::Handler next, const auth::Manager& manager) {
  return [next = std::move(next), &manager](httpserver::Request& r, httpserver::Response& w) {
    if (r.path != "/api/auth/local-session") {
      w.headers.Set("Access-Control-Allow-Origin", "*");
    } else {
      std::string_view origin = r.headers.Get("Origin");
      // Only a page served on this computer from a dashboard origin may read
      // the local session token.
      if (!origin.empty() && auth::IsLocalRequest(manager, r)) {
        w.headers.Set("Access-Control-Allow-Origin", origin);
        // The answer depends on the Origin header, so a cache must not hand it to a page from
        // another origin.
        w.headers.Set("Vary", "Origin");
      }
    }
    w.headers.Set("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    w.headers.Set("Access-Control-Allow-Headers", "Content-Type, Authorization");
    // A browser's preflight carries no Authorization header, so it has to be answered before any
    // handler that asks for one.
    if (r.method == "OPTIONS") {
      w.status = 204;
      return;
    }
    next(r, w);
  };
}

httpserver::Handler WithPathIDValidation(std::shared_ptr<const httpserver::ServeMux> mux) {
  return [mux = std::move(mux)](httpserver::Request& r, httpserver::Response& w) {
    // One lookup serves both the check and the request.
    auto m = mux->Find(r);
    // Without a matching route there is nothing to check, and the multiplexer gives its own answer
    // below.
    if (m.route) {
      // Only a route with an ID wildcard can have a bad path ID.
      bool ids = false;
      for (const auto& [pos, name] : m.route->wildcards) {
        for (auto n : kUUIDPathParams) ids = ids || n == name;
      }
      if (auto bad = ids ? InvalidUUIDParam(m.route->pattern, r.path) : std::nullopt) {
        httpserver::Error(w, bad->first + " " + bad->second + " is not a valid ID", 400);
        return;
      }
      // Query IDs are checked on every matched route, also on those without an ID in the path.
      auto query = r.Query();
      for (auto name : kUUIDQueryParams) {
        for (const auto& [k, v] : query) {
          if (k != name) continue;
          // An empty value passes, as if the parameter had not been given.
          if (!v.empty() && !IsUUID(v)) {
            httpserver::Error(w, std::string(name) + " " + v + " is not a valid ID", 400);
            return;
          }
          break;  // the first value only
        }
      }
    }
    mux->Serve(r, w, m);
  };
}

}  // namespace vl::api
