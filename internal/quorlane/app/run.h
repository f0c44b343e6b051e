#pragma once
// vl-quorlane's process: configuration, the long-lived objects built once in
// order, the REST server, the agent service and the background loops, then a
// bounded shutdown on SIGINT or SIGTERM.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/quorlane/app/config.h"
#include "internal/shared/errors/error.h"
#include "internal/shared/log/log.h"

namespace vl::store {
class Store;
}
namespace vl::link {
struct Link;
}

namespace vl::app {

using link::Link;

// The agent gRPC service. The agent link provides it; without one, the
// server runs with the agent port reserved and no agent can connect.
class AgentService {
 public:
  virtual ~AgentService() = default;
  // Serves until Stop; the result is the serve result.
  virtual Status Serve() = 0;
  // No new sessions; open ones are ended after `grace`.
  virtual void Stop(std::chrono::milliseconds grace) = 0;
  // The sockets it listens on, still its own.
  virtual std::vector<int> ListeningSockets() const = 0;
};

struct AgentServiceParams {
  log::Logger log;
  store::Store& st;
  Link& link;
  std::string addr;  // grpc-addr
  std::string tls_cert;
  std::string tls_key;
  // Sockets listening on `addr`, which the service takes (it binds nothing).
  std::vector<int> listen_fds;
  // While false the service takes no new connection (this process is no
  // longer the active control plane).
  std::function<bool()> may_accept;
};
using AgentServiceFactory =
    std::function<Result<std::unique_ptr<AgentService>>(const AgentServiceParams& params)>;

struct RunOptions {
  AgentServiceFactory agent_service;
  // How long open requests, WebSocket streams and agent sessions get to end
  // by themselves once shutdown starts.
  std::chrono::milliseconds shutdown_grace{std::chrono::seconds(5)};
  Getenv getenv = [](const char* name) { return static_cast<const char*>(std::getenv(name)); };
};

// Runs the server; returns the exit status (0 after a graceful shutdown, 1 on
// a failed start-up step, 2 on a configuration error). A server task that
// stops by itself while serving ends the process with status 1 at once.
int Main(const std::vector<std::string>& args, const RunOptions& opts);

}  // namespace vl::app
