#pragma once
// What the router hands to the handlers of every area: the long-lived objects
// of the server, built once at start-up.

#include <functional>
#include <string>
#include <string_view>

#include "internal/quorlane/auth/token.h"
#include "internal/quorlane/livestate/server_update.h"
#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"
#include "internal/shared/log/log.h"

namespace vl::store {
class Store;
struct Deployment;
}  // namespace vl::store
namespace vl::deploy {
class Dispatcher;
class BuildBus;
}  // namespace vl::deploy
namespace vl::link {
struct Link;
}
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
namespace vl::backup {
class BlobStore;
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
  link::Link* link = nullptr;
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
  // The directory of backup archives; without it the archive routes answer 501.
  const backup::BlobStore* blobs = nullptr;
};

}  // namespace vl::api
