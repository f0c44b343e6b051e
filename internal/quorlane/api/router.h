#pragma once
// The REST API's one request handler: the 200 routes with their guards, behind
// the two front-door layers (CORS, then the ID checks). Built once at start-up
// from the long-lived objects; read-only afterwards.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/quorlane/auth/token.h"
#include "internal/quorlane/httpserver/http.h"
#include "internal/quorlane/livestate/server_update.h"
#include "internal/shared/log/log.h"

namespace vl::store {
class Store;
struct Deployment;
}  // namespace vl::store
namespace vl::deploy {
class Dispatcher;
class BuildBus;
struct Link;
}  // namespace vl::deploy
namespace vl::vault {
class Vault;
}
namespace vl::registryclient {
class Client;
}
namespace vl::ai {
class Client;
}

namespace vl::engine {
class Deployer;
}

namespace vl::api {

// Where the enrollment answer's install hint fetches the agent installer from.
inline constexpr std::string_view kDefaultAgentInstallScriptURL =
    "https://get.vantorelwick.io/install-agent.sh";

// Whether a route's server has an agent session (the Dispatcher's IsConnected).
using ConnectionChecker = std::function<bool(std::string_view server_id)>;

// What NewRouter hands to the handlers. Objects of subsystems that are not in
// this build yet are absent; their routes answer 501.
struct Deps {
  log::Logger log;
  store::Store* st = nullptr;
  auth::Manager* manager = nullptr;
  deploy::Dispatcher* dispatcher = nullptr;
  livestate::EventBus* server_events = nullptr;
  deploy::BuildBus* build_bus = nullptr;
  // The whole agent link (reply waiters, stream relays, buses); the fields
  // above point into it when it is set.
  deploy::Link* link = nullptr;
  vault::Vault* vault = nullptr;
  std::string public_url;
  // The REST listener is on a loopback address (fixed at start-up).
  bool loopback_listener = false;
  std::string agent_install_script_url = std::string(kDefaultAgentInstallScriptURL);
  // Defaults to the dispatcher's IsConnected.
  ConnectionChecker connection_checker;
  // How a push's "redeploy" of one deployment is submitted: the outcome's
  // status ("dispatched", "building", "pending_approval", "scheduled") or the
  // refusal. Absent: the engine's gate with the webhook actor.
  std::function<Result<std::string>(const Context& ctx, const store::Deployment& d,
                                    const std::string& reason)>
      push_redeploy;
  // The deployment engine of the routes; without one the router builds its
  // own on `link` with the system clock.
  const engine::Deployer* deployer = nullptr;
  // Container registries and Docker Hub's search.
  registryclient::Client* registry = nullptr;
  // The language-model client; absent when log analysis is not configured.
  const ai::Client* ai = nullptr;
};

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

// Request bodies: the JSON routes take small objects, the routes that carry
// documents (Compose files, file contents) more; uploads stream.
inline constexpr size_t kJSONBodyLimit = 64 << 10;
inline constexpr size_t kDocumentBodyLimit = 4 << 20;
// The body limit of a route pattern; nullopt for a route whose handler streams
// its body itself.
std::optional<size_t> BodyLimit(std::string_view pattern);

// Registers `routes` with their guards and wraps the multiplexer in the ID
// check and the CORS layer.
httpserver::Handler BuildHandler(std::vector<Route> routes, const auth::Manager& manager);

// The Manager's live look-up on the store: a missing user is an empty role
// with version 0; any other failure is returned.
auth::UserLookup LiveUserLookup(store::Store& st);

// BuildHandler(Routes(deps), *deps.manager).
httpserver::Handler NewRouter(const Deps& deps);

}  // namespace vl::api
