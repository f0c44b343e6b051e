#pragma once
// The REST listener. Connections are served asynchronously on a few I/O
// threads: a TLS handshake, a request's header, idle keep-alive and the
// writing of answers hold no thread. A request takes a thread of the bounded
// handler pool only once its header (and a small body) has arrived, and the
// handler runs as plain blocking code; a WebSocket stream (LiveStream) holds
// no thread once its handler has set it up. Capacity is set by the
// process's descriptors, not by threads. Every wait on a client has a
// deadline, bodies past the small one are read only when a handler asks, and
// nothing a client sends can end the process. Beast stays inside the
// listener's own files.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "internal/quorlane/httpserver/http.h"
#include "internal/shared/fdlimit/fdlimit.h"
#include "internal/shared/log/log.h"

namespace vl::httpserver {

struct ServerOptions {
  std::string addr;  // "host:port"; an empty host listens on every address
  // Both set: HTTPS with this PEM certificate chain and key.
  std::string tls_cert_file;
  std::string tls_key_file;
  // With TLS: client certificates signed by this PEM CA bundle are verified
  // and their subject's common name handed to handlers; clients without one
  // still connect (they authenticate otherwise).
  std::string tls_client_ca_file;
  // New connections are taken while more than this many descriptors are left
  // under the process limit; at the limit (or at max_connections, when set) a
  // new one first closes the oldest connection that has not yet sent a whole
  // request (else the oldest idle keep-alive one), and when there is none it
  // is refused (503 "server is too busy").
  size_t descriptor_reserve = fdlimit::kDescriptorReserve;
  size_t max_connections = 0;  // 0: only the descriptors count
  // Connections from one client address that wait for a request and have not
  // yet carried an authenticated one; a new connection from an address at
  // the cap closes that address's oldest such connection.
  size_t max_idle_unauthenticated_per_address = 256;
  // I/O threads; 0: one per core.
  size_t io_threads = 0;
  // Threads that run handlers, started as requests arrive. A request that
  // finds them all busy waits in a queue of handler_queue for at most
  // handler_queue_timeout, else it is answered 503 "server is too busy".
  size_t handler_threads = 64;
  size_t handler_queue = 1024;
  std::chrono::milliseconds handler_queue_timeout{std::chrono::seconds(5)};
  // Bytes of request bodies held in memory at once across all requests. A
  // body read whole takes its share before it is read (its declared length or
  // the route's limit); when the budget has no room the request waits up to
  // body_memory_timeout, then is answered 503 "server is too busy".
  size_t body_memory_bytes = 64 << 20;
  std::chrono::milliseconds body_memory_timeout{std::chrono::seconds(5)};
  // A request's header (and a TLS handshake) must arrive within this long.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
  // A keep-alive connection that sends nothing for this long after an answer
  // is closed.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(5)};
  // Each read of a body (up to 64 KiB) and each write of an answer must
  // progress within this long. Handlers themselves (streams, long agent
  // waits) are never cut short.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
  size_t max_header_bytes = 64 << 10;
  // The ceiling of every route's own body limit.
  size_t max_body_bytes = 64 << 20;
  // WebSocket streams open at once, in all and per user and per token (as the
  // authentication layer reports them); past a cap the upgrade is refused
  // with 429 (503 past the total).
  size_t max_streams = 4096;
  size_t max_streams_per_user = 64;
  size_t max_streams_per_token = 64;
  // How long one WebSocket frame may take to be written before the stream is
  // given up (a viewer that stopped reading must not hold its stream open).
  std::chrono::milliseconds websocket_write_timeout{std::chrono::seconds(30)};
  size_t websocket_max_message_bytes = 1 << 20;
  // Bytes a stream may have waiting to be written; past it the reader is too
  // slow and the stream is closed with 1008 "client is not reading".
  size_t websocket_max_queued_bytes = 4 << 20;
  // Requests for which this is true, once read whole (body included), are
  // handled on the I/O thread that read them, without a thread of the pool:
  // their handlers never wait (they open no stream) and may finish later
  // through Request::Defer.
  std::function<bool(const Request&)> runs_inline;
  // Starts a handler thread; false when no thread could be had (a request
  // that then finds no thread at all is refused with 503). Defaults to a
  // detached std::thread.
  std::function<bool(std::function<void()>)> start_thread;
  // Once a shutdown's grace has ended the requests' contexts and closed their
  // connections, how long their handlers still get to return. A handler that
  // ignores its context is not waited for past it: the server stops without
  // it and logs what it was serving.
  std::chrono::milliseconds handler_stop_timeout{std::chrono::seconds(10)};
  // Where the server logs: a handler that throws (with its route, before it
  // is answered 500 "internal server error") and what it stopped without.
  log::Logger log = log::Default();
  // Asked for each new connection: while false the connection is closed
  // unserved (a process that is no longer the one to serve this address).
  std::function<bool()> may_accept;
};

// For handlers of requests the server runs inline (ServerOptions::runs_inline):
// the function that hands the answer back once it is written into the
// Response, from any thread; the handler then returns at once. Null where the
// handler runs on a thread of its own and answers before it returns.
std::function<void()> Defer(const Request& r);

// The I/O loop an inline request is handled on, for a handler that waits on a
// socket of its own there rather than on a thread. It lives as long as the
// server.
class Loop {
 public:
  virtual ~Loop() = default;
  // On this loop's thread: calls `fn` there once `fd` can be read (true), or
  // with false once `deadline` has come or the wait failed. The descriptor
  // stays the caller's and open until `fn` has run; one wait per descriptor
  // at a time.
  virtual void WaitReadable(int fd, Clock::time_point deadline, std::function<void(bool)> fn) = 0;
};
// Defer with the loop the request is handled on (null with a null answer).
struct Deferred {
  std::function<void()> answer;
  Loop* loop = nullptr;
};
Deferred DeferOnLoop(const Request& r);

// For a handler (inline or on a thread of the pool) that must wait for what no
// socket of its own tells, its turn in a queue, without holding a thread
// meanwhile: the handler returns at once without answering, and the answer,
// written into its Response, goes out once the returned function is called
// (from any thread; calls after the first do nothing). Until then the
// connection is watched: the request's context ends when the client hangs up,
// as at shutdown, and the request must still be answered then (what is written
// goes nowhere). Null when the request was suspended already.
std::function<void()> Suspend(const Request& r);

// Whether the handler runs inline, on the I/O thread that read the request.
bool RunsInline(const Request& r);
// For a handler running inline that finds it would have to wait (what it
// answers from is not in memory): the request is handled again from the start
// on a thread of the pool once this handler has returned, which it does at
// once, without answering; the body reads from its start again there. False, and
// nothing happens, where the handler already runs on a thread of its own.
bool HandToPool(const Request& r);

// WithBody for a handler that holds `work` bytes per byte of its body while it
// runs (its copies and the tree it builds from a document): the server's body
// memory is taken for that many times the body.
Handler WithBody(size_t limit, size_t work, Handler next);
// The same for a route whose own answer to a body past its limit is `status`
// with `message` (plain text) rather than 413.
Handler WithBody(size_t limit, size_t work, int status, std::string message, Handler next);

class Server {
 public:
  Server(ServerOptions opts, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listener: "listen tcp 127.0.0.1:8080: address already in use".
  Status Listen();
  // Instead of Listen: accepts on `fd`, a socket already listening on the
  // address (handed over by another process); the server owns it from now on.
  Status Adopt(int fd);
  // The bound address ("127.0.0.1:43567"), after Listen.
  std::string Addr() const;
  // The listening socket after Listen (-1 before), still the server's.
  int ListeningSocket() const;
  // Accepts and serves until Shutdown; Ok after a shutdown, else the failure.
  Status Serve();

  // Stops accepting, closes idle connections, ends WebSocket streams at once
  // (with a close frame, unless they asked to be dropped), lets other
  // requests in progress finish for up to `grace`, then ends their contexts,
  // closes every connection and waits up to handler_stop_timeout for their
  // handlers to end. Serve returns afterwards. Returns how many handlers
  // still ran when it gave up on them (they may still touch what they were
  // given: the caller then must not tear it down). Safe to call from any
  // thread, more than once.
  size_t Shutdown(std::chrono::milliseconds grace);

  size_t OpenConnections() const;
  // Connections waiting between requests (the ones the cap may close).
  size_t IdleConnections() const;
  // WebSocket streams open now.
  size_t OpenStreams() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vl::httpserver
