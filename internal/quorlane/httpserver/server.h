#pragma once
// The REST listener: Beast accepts asynchronously, each connection is served on
// a thread of its own with plain blocking code (keep-alive, then possibly a
// WebSocket), and at most max_connections connections are open at a time (the
// next ones wait in the listen backlog). Beast stays inside server.cpp.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "internal/quorlane/httpserver/http.h"

namespace vl::httpserver {

struct ServerOptions {
  std::string addr;  // "host:port"; an empty host listens on every address
  // Both set: HTTPS with this PEM certificate chain and key.
  std::string tls_cert_file;
  std::string tls_key_file;
  size_t max_connections = 4096;
  // A connection that sends nothing for this long between requests is closed;
  // so is one that takes this long to send one request's header and body.
  // Handlers themselves (streams, long agent waits) are never cut short.
  std::chrono::milliseconds idle_timeout{std::chrono::minutes(2)};
  std::chrono::milliseconds read_timeout{std::chrono::seconds(60)};
  size_t max_header_bytes = 1 << 20;
  size_t max_body_bytes = 64 << 20;
  // How long one WebSocket frame may take to be written before the stream is
  // given up (a viewer that stopped reading must not hold its handler).
  std::chrono::milliseconds websocket_write_timeout{std::chrono::seconds(30)};
};

class Server {
 public:
  Server(ServerOptions opts, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listener: "listen tcp 127.0.0.1:8080: address already in use".
  Status Listen();
  // The bound address ("127.0.0.1:43567"), after Listen.
  std::string Addr() const;
  // Accepts and serves until Shutdown; Ok after a shutdown, else the failure.
  Status Serve();

  // Stops accepting, closes idle connections, lets requests in progress finish
  // for up to `grace`, then ends their contexts and closes every connection
  // (WebSocket streams included) and waits for the connection threads to end.
  // Serve returns afterwards. Safe to call from any thread, more than once.
  void Shutdown(std::chrono::milliseconds grace);

  size_t OpenConnections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vl::httpserver
