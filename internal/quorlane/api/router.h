#pragma once
// The REST API's one request handler: the 200 routes with their guards, behind
// the two front-door layers (CORS, then the ID checks). Built once at start-up
// from the long-lived objects; read-only afterwards.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/quorlane/api/core/deps.h"
#include "internal/quorlane/api/core/groups.h"
#include "internal/quorlane/auth/token.h"
#include "internal/quorlane/httpserver/http.h"
#include "internal/quorlane/livestate/server_update.h"
#include "internal/shared/log/log.h"

namespace vl::api {

enum class Guard { kOpen, kAuth, kAdmin };

struct Route {
  std::string pattern;  // "GET /api/servers/{id}"
  Guard guard = Guard::kAuth;
  httpserver::Handler handler;
};

struct RouteSpec {
  std::string pattern;
  Guard guard;
  std::string handler;  // the name of the handler that serves it
};
// All 200 routes in registration order.
const std::vector<RouteSpec>& RouteTable();

// The whole table in registration order, each handler bound to `deps`.
std::vector<Route> Routes(const Deps& deps);
// `table` with each route's handler: the group that binds its pattern, else
// the one of `named` under its handler's name. Throws std::logic_error on a
// route bound twice, on a bound route that is not in the table and, when
// `complete` (the groups had every object they bind with), on a route of the
// table that nothing binds; otherwise such a route answers 501.
std::vector<Route> BindRoutes(const std::vector<RouteSpec>& table,
                              const std::vector<PatternHandlers>& groups,
                              const PatternHandlers& named, bool complete);

// Request bodies: the JSON routes take small objects, the routes that carry
// documents (Compose files, file contents) more; uploads stream.
inline constexpr size_t kJSONBodyLimit = 64 << 10;
inline constexpr size_t kDocumentBodyLimit = 4 << 20;
// What a document route holds per byte of its body while it runs: the body,
// its decoded JSON copy, the text taken out of it and the YAML tree built from
// it (a 4 MiB Compose file of 38,000 small services peaks at about 86 MB). The
// server's body memory is taken for that much, so a burst of large documents
// waits (then is refused) instead of multiplying it.
inline constexpr size_t kDocumentWork = 20;
// A packaged Helm chart in base64 with its values.
inline constexpr size_t kChartBodyLimit = 12 << 20;
// The body limit of a route pattern; nullopt for a route whose handler streams
// its body itself.
std::optional<size_t> BodyLimit(std::string_view pattern);

// Registers `routes` with their guards and wraps the multiplexer in the ID
// check and the CORS layer.
httpserver::Handler BuildHandler(std::vector<Route> routes, const auth::Manager& manager);

// The Manager's live look-up on the store: a missing user is an empty role
// with version 0; any other failure is returned.
auth::UserLookup LiveUserLookup(store::Store& st);

// The live look-up shared by requests that arrive together, with the users'
// states kept while the store's user version stands (auth::UserCache).
std::shared_ptr<auth::UserCache> KeptUserLookup(store::Store& st);

// Requests the REST server handles on its I/O threads
// (ServerOptions::runs_inline): the health check, which waits on nothing (its
// answer comes back when a shared ping has ended), and the server list, which
// is answered from memory when its signed-in user and the rendered list are
// kept, and otherwise handed to the pool before it would wait.
bool RunsInline(const httpserver::Request& r);

// BuildHandler(Routes(deps), *deps.manager).
httpserver::Handler NewRouter(const Deps& deps);

}  // namespace vl::api
