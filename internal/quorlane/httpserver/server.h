#pragma once
// The REST listener: Beast accepts asynchronously and waits on the io thread
// for a connection's first bytes; from then on the connection is served on a
// thread of its own with plain blocking code (keep-alive, then possibly a
// WebSocket). At most max_connections connections are open at a time.
// Every wait on a client has a deadline, bodies are read only when a handler
// asks for them, and nothing a client sends can end the process. Beast stays
// inside server.cpp.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "internal/quorlane/httpserver/http.h"

namespace vl::httpserver {

struct ServerOptions {
  std::string addr;  // "host:port"; an empty host listens on every address
  // Both set: HTTPS with this PEM certificate chain and key.
  std::string tls_cert_file;
  std::string tls_key_file;
  // At this many open connections a new one first closes the oldest idle
  // keep-alive connection; when none idles, the new one is refused (503).
  size_t max_connections = 4096;
  // A request's header (and a TLS handshake) must arrive within this long.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
  // A keep-alive connection that sends nothing for this long after an answer
  // is closed.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(5)};
  // Each read of a body (up to 16 KiB) and each write of an answer must
  // progress within this long. Handlers themselves (streams, long agent
  // waits) are never cut short.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
  size_t max_header_bytes = 64 << 10;
  // The ceiling of every route's own body limit.
  size_t max_body_bytes = 64 << 20;
  // How long one WebSocket frame may take to be written before the stream is
  // given up (a viewer that stopped reading must not hold its handler).
  std::chrono::milliseconds websocket_write_timeout{std::chrono::seconds(30)};
  size_t websocket_max_message_bytes = 1 << 20;
  // Starts a connection's thread; false when no thread could be had (the
  // connection is then refused). Defaults to a detached std::thread.
  std::function<bool(std::function<void()>)> start_thread;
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

  // Stops accepting, closes idle connections, ends the contexts of WebSocket
  // streams at once (their handlers close them with a close frame), lets other
  // requests in progress finish for up to `grace`, then ends their contexts,
  // closes every connection and waits for the connection threads to end.
  // Serve returns afterwards. Safe to call from any thread, more than once.
  void Shutdown(std::chrono::milliseconds grace);

  size_t OpenConnections() const;
  // Connections waiting between requests (the ones the cap may close).
  size_t IdleConnections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vl::httpserver
