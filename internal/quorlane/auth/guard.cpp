// Request guards: the bearer token, the live role, the viewer rule, and the
// claims handed to the handler.
#include "internal/quorlane/auth/guard.h"

#include <array>

#include "internal/quorlane/httpserver/server.h"

namespace vl::auth {

namespace {

// The address of this tag keys the claims on a request; only this file knows it.
constexpr char kClaimsKey = 0;

constexpr std::array<std::string_view, 9> kViewerRefusedReads = {
    "GET /api/compose-files",
    "GET /api/env-var-groups",
    "GET /api/compose-files/{id}",
    "GET /api/env-var-groups/{id}",
    "GET /api/git-repositories/{id}/file",
    "GET /api/compose-files/{id}/versions",
    "GET /api/deployments/{id}/revisions/{revision}",
    "GET /api/compose-files/{id}/versions/{versionId}",
    "GET /api/servers/{id}/volumes/{name}/files/content",
};

constexpr std::array<std::string_view, 8> kViewerAllowedWrites = {
    "POST /api/databases/preview",     "POST /api/compose-files/parse",
    "POST /api/deployments/preview",   "POST /api/secrets/{id}/reveal",
    "POST /api/auth/change-password",  "POST /api/compose-files/render",
    "POST /api/secrets/{id}/download", "POST /api/servers/{id}/containers/{containerId}/inspect",
};

template <size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view s) {
  for (auto e : list) {
    if (e == s) return true;
  }
  return false;
}

// AuthenticateRequest; when `may_hand_off` and the request runs inline, a
// user not kept hands the request to the pool (ErrHandedOff) instead of
// waiting here for the look-up.
Result<Claims> authenticate(const Manager& m, const httpserver::Request& r, std::string_view token,
                            bool may_hand_off) {
  Presented from{.from_this_computer = [&] { return IsLocalRequest(m, r); }};
  if (may_hand_off) from.hand_off = [&r] { return httpserver::HandToPool(r); };
  auto c = m.Authenticate(r.ctx, token, from);
  // The server's caps on idle connections and open streams count by caller.
  if (c) r.Authenticated(c->UserID, token);
  return c;
}

}  // namespace

Result<Claims> AuthenticateRequest(const Manager& m, const httpserver::Request& r,
                                   std::string_view token) {
  return authenticate(m, r, token, false);
}

std::shared_ptr<const Claims> ClaimsFromContext(const httpserver::Request& r) {
  return r.GetValue<Claims>(&kClaimsKey);
}

void SetClaims(httpserver::Request& r, Claims claims) {
  r.SetValue<Claims>(&kClaimsKey, std::make_shared<const Claims>(std::move(claims)));
}

void WriteAuthError(httpserver::Response& w, const Error& err) {
  if (err.Is(ErrAuthUnavailable)) {
    httpserver::Error(w, "service unavailable", 503);
  } else {
    httpserver::Error(w, "unauthorized", 401);
  }
}

bool ViewerMayAccess(const httpserver::Request& r) {
  if (r.method == "GET" || r.method == "HEAD") return !contains(kViewerRefusedReads, r.pattern);
  if (r.method == "POST") return contains(kViewerAllowedWrites, r.pattern);
  return false;
}

httpserver::Handler RequireAuth(const Manager& m, httpserver::Handler next) {
  return [&m, next = std::move(next)](httpserver::Request& r, httpserver::Response& w) {
    std::string_view h = r.headers.Get("Authorization");
    constexpr std::string_view kPrefix = "Bearer ";
    if (!h.starts_with(kPrefix) || h.size() == kPrefix.size()) {
      httpserver::Error(w, "unauthorized", 401);
      return;
    }
    auto claims = authenticate(m, r, h.substr(kPrefix.size()), true);
    if (!claims) {
      if (claims.error().Is(ErrHandedOff)) return;  // answered from the pool
      WriteAuthError(w, claims.error());
      return;
    }
    if (claims->Role == "viewer" && !ViewerMayAccess(r)) {
      httpserver::Error(w, "forbidden", 403);
      return;
    }
    SetClaims(r, std::move(*claims));
    next(r, w);
  };
}

httpserver::Handler RequireAdmin(const Manager& m, httpserver::Handler next) {
  return RequireAuth(m, [next = std::move(next)](httpserver::Request& r, httpserver::Response& w) {
    auto c = ClaimsFromContext(r);
    if (!c || c->Role != "admin") {
      httpserver::Error(w, "forbidden", 403);
      return;
    }
    next(r, w);
  });
}

}  // namespace vl::auth
