#pragma once
// Tokens bound to HTTP requests: the bearer-token guards the router puts in
// front of the routes, the check the streams run themselves, the local-request
// rule, and the claims a guard hands to its handler. Runs on the thread that
// serves the request; the Manager it is given outlives the handlers.

#include <memory>
#include <string>
#include <string_view>

#include "internal/quorlane/auth/token.h"
#include "internal/quorlane/httpserver/http.h"

namespace vl::auth {

// The token's claims for this request (Manager::Authenticate, with the request's
// locality), waiting for the user look-up when one is needed; the caller
// counts as the token's user for the server's per-caller caps.
Result<Claims> AuthenticateRequest(const Manager& m, const httpserver::Request& r,
                                   std::string_view token);

// Empty when the request comes from this computer (a loopback peer and host,
// no proxy's headers, no browser origin but a dashboard one), else the reason.
std::string LocalRequestRefusal(const Manager& m, const httpserver::Request& r);
inline bool IsLocalRequest(const Manager& m, const httpserver::Request& r) {
  return LocalRequestRefusal(m, r).empty();
}

// The bearer token's live claims attached to the request before `next` runs:
// 401 without a valid one, 503 while users cannot be looked up, 403 for a
// viewer outside the viewer rule. A request served inline whose user is not
// kept goes to the handler pool for the look-up.
httpserver::Handler RequireAuth(const Manager& m, httpserver::Handler next);
// RequireAuth, and 403 for anyone but an admin.
httpserver::Handler RequireAdmin(const Manager& m, httpserver::Handler next);

// The claims a guard attached to the request; null when it passed none.
std::shared_ptr<const Claims> ClaimsFromContext(const httpserver::Request& r);
// For the handlers that authenticate themselves (the streams) and for tests.
void SetClaims(httpserver::Request& r, Claims claims);

// 503 "service unavailable" for ErrAuthUnavailable, else 401 "unauthorized".
void WriteAuthError(httpserver::Response& w, const Error& err);

// The viewer rule: by method and the matched pattern text.
bool ViewerMayAccess(const httpserver::Request& r);

}  // namespace vl::auth
