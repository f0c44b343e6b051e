#include "internal/quorlane/httpserver/server.h"

#include <malloc.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace vl::httpserver {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// Request values the server reads or sets (Request::SetValue): the hand-back
// of an inline request's answer, and a handler's memory per body byte.
using DeferFn = std::function<std::function<void()>()>;
char kDefer;
char kBodyWork;

// A body up to this long, with its length declared, is read on the I/O
// threads before the handler runs: a client that sends a small body slowly
// holds no handler thread. Longer bodies are read when the handler asks.
constexpr size_t kPrefetchBodyBytes = 64 << 10;
// The most Beast reads from the socket at once.
constexpr size_t kBodyReadBytes = 64 << 10;
// A body nobody read is read and dropped up to this many bytes after the
// answer, so a client that reads only after sending sees the answer rather
// than a reset; past it, or once the client falls silent, the connection
// closes.
constexpr size_t kMaxDrainBytes = 4 << 20;
constexpr auto kDrainQuiet = std::chrono::milliseconds(500);
// How long a stream cut for a slow reader may take to send its close frame.
constexpr auto kSlowReaderCloseDeadline = std::chrono::seconds(1);
// Beast keeps a header field's offsets in 16 bits and throws past them; a
// header limit below that answers 431 instead.
constexpr size_t kMaxHeaderLimit = 65535;

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

// "Tue, 15 Dec 2026 17:00:00 GMT", formatted once a second per I/O thread.
const std::string& httpDate() {
  thread_local std::time_t at = -1;
  thread_local std::string text;
  std::time_t t = std::time(nullptr);
  if (t != at) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
    at = t;
  }
  return text;
}

// The cap key of a token: its digest, so no token text is kept in the caps.
// A busy client sends one token on every request: each thread keeps the key
// of the last it digested.
std::string tokenKey(std::string_view token) {
  thread_local std::string last_token, last_key;
  if (!last_key.empty() && token == last_token) return last_key;
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), md);
  std::string key(reinterpret_cast<const char*>(md), sizeof md);
  last_token.assign(token);
  last_key = key;
  return key;
}

Result<tcp::endpoint> resolveListen(net::io_context& ioc, const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Failf("listen tcp {}: missing port in address", addr);
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  beast::error_code ec;
  if (host.empty()) {
    unsigned long p = 0;
    try {
      p = std::stoul(port);
    } catch (...) {
      return Failf("listen tcp {}: unknown port", addr);
    }
    if (p > 65535) return Failf("listen tcp {}: invalid port", addr);
    return tcp::endpoint(tcp::v6(), static_cast<unsigned short>(p));
  }
  tcp::resolver resolver(ioc);
  auto results =
      resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty())
    return Failf("listen tcp {}: {}", addr, ec ? ec.message() : "no address");
  // Prefer IPv4 for names like localhost, as clients dial 127.0.0.1 first.
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) return r.endpoint();
  }
  return results.begin()->endpoint();
}

// The handler threads: at most `max` in the pool, started as requests arrive
// and kept; a queue of at most `cap` requests waiting for one. Streams hold
// none: their handlers set them up and return, and a stream's blocking work
// (its end's stop commands, database reads) comes back as short jobs.
class HandlerPool {
 public:
  using StartFn = std::function<bool(std::function<void()>)>;
  HandlerPool(size_t max, size_t cap, StartFn start)
      : max_(std::max<size_t>(max, 1)), cap_(cap), start_(std::move(start)) {}

  enum class Submitted { kRunning, kQueued, kRefused };

  static Submitted Submit(const std::shared_ptr<HandlerPool>& self, std::function<void()> fn) {
    auto job = std::make_shared<std::function<void()>>(std::move(fn));
    std::unique_lock<std::mutex> g(self->mu_);
    if (self->stopping_) return Submitted::kRefused;
    if (self->idle_ > self->q_.size()) {
      self->q_.push_back(job);
      // Woken after the unlock, so the worker does not wake only to wait for the lock.
      g.unlock();
      self->cv_.notify_one();
      return Submitted::kRunning;
    }
    if (self->threads_ < self->max_) {
      self->q_.push_back(job);
      ++self->threads_;
      g.unlock();
      if (self->startWorker()) return Submitted::kRunning;
      g.lock();
      --self->threads_;
      if (self->threads_ > 0) return Submitted::kQueued;
      // No thread at all would ever run it.
      auto it = std::find(self->q_.begin(), self->q_.end(), job);
      if (it != self->q_.end()) self->q_.erase(it);
      return Submitted::kRefused;
    }
    if (self->q_.size() >= self->cap_) return Submitted::kRefused;
    self->q_.push_back(job);
    return Submitted::kQueued;
  }

  // Idle threads end; queued requests still run.
  void Stop() {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
    cv_.notify_all();
  }

  size_t Threads() const {
    std::lock_guard<std::mutex> g(mu_);
    return threads_;
  }

 private:
  bool startWorker() {
    // The pool lives as long as the server's shared state; a worker holds it.
    return start_([this, keep = self_.lock()] { work(); });
  }

  void work() {
    std::unique_lock<std::mutex> g(mu_);
    for (;;) {
      while (q_.empty() && !stopping_) {
        ++idle_;
        cv_.wait(g);
        --idle_;
      }
      if (q_.empty()) {
        --threads_;
        return;
      }
      auto job = std::move(q_.front());
      q_.pop_front();
      g.unlock();
      try {
        (*job)();
      } catch (...) {
        // The job answers for its own failures; a thread is never lost to one.
      }
      job.reset();
      g.lock();
    }
  }

 public:
  std::weak_ptr<HandlerPool> self_;

 private:
  const size_t max_, cap_;
  StartFn start_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<std::function<void()>>> q_;
  size_t threads_ = 0, idle_ = 0;
  bool stopping_ = false;
};

// Bytes of bodies held in memory at once.
class BodyBudget {
 public:
  // Large bodies are freed into the allocator's per-thread arenas, which keep
  // them: after this many bytes (or a megabyte once no body is held) the pages
  // go back, so a burst of uploads leaves no lasting footprint.
  static constexpr size_t kTrimEveryBytes = 32 << 20;
  static constexpr size_t kTrimIdleBytes = 1 << 20;

  explicit BodyBudget(size_t cap) : cap_(std::max<size_t>(cap, 1)) {}
  // A share larger than the whole budget takes all of it.
  size_t Clamp(size_t n) const { return std::min(n, cap_); }
  bool TryAcquire(size_t n) {
    std::lock_guard<std::mutex> g(mu_);
    if (used_ + n > cap_) return false;
    used_ += n;
    return true;
  }
  bool Acquire(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> g(mu_);
    if (!cv_.wait_for(g, timeout, [&] { return used_ + n <= cap_; })) return false;
    used_ += n;
    return true;
  }
  // True when enough body memory has gone back since the last time that the
  // caller should hand the freed pages back to the system.
  bool Release(size_t n) {
    if (n == 0) return false;
    bool trim = false;
    {
      std::lock_guard<std::mutex> g(mu_);
      used_ -= std::min(n, used_);
      released_ += n;
      if (released_ >= kTrimEveryBytes || (used_ == 0 && released_ >= kTrimIdleBytes)) {
        released_ = 0;
        trim = true;
      }
    }
    cv_.notify_all();
    return trim;
  }

 private:
  const size_t cap_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t used_ = 0;
  size_t released_ = 0;  // since the last trim
};

}  // namespace

// Where a connection is: waiting for a request (before its first or between
// two), reading one's header, serving one, or given over to a WebSocket stream.
enum class Phase { kKeepAlive, kHeader, kBusy, kStream };

// The connections of one client address. The idle count changes with every
// request, so it is kept without the server's mutex; the entry itself (and
// its connection count) is under it.
struct PeerCount {
  std::atomic<size_t> idle{0};  // waiting for a request, never authenticated
  size_t conns = 0;             // under Impl::mu
};

// One I/O thread's own event loop: its connections are served only there, so
// their handlers need no strand and the loop's queue is never contended by
// the other I/O threads. Requests' contexts derive from the loop's base,
// whose own parent is the server's.
struct IOSlot {
  net::io_context ioc{1};
  Context base;

  // Runs `fn` on this loop. Answers handed back from another thread (a round
  // of health checks answered at once) run together: a burst costs the loop
  // one wake-up, not one per answer.
  void HandBack(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> g(back_mu_);
      back_.push_back(std::move(fn));
      if (back_posted_) return;
      back_posted_ = true;
    }
    net::post(ioc, [this] { runBack(); });
  }

 private:
  void runBack() {
    {
      std::lock_guard<std::mutex> g(back_mu_);
      back_.swap(running_);
      back_posted_ = false;
    }
    for (auto& fn : running_) {
      try {
        fn();
      } catch (...) {
        // As on the loop itself: a failed answer keeps the others from nothing.
      }
    }
    running_.clear();
  }

  std::mutex back_mu_;
  std::vector<std::function<void()>> back_;
  bool back_posted_ = false;
  std::vector<std::function<void()>> running_;  // on the loop's thread only
};

// What the server's shared state knows of a connection; the rest belongs to
// the connection's I/O thread.
struct ConnBase {
  uint64_t id = 0;
  int fd = -1;
  std::string remote;  // "127.0.0.1:5555"
  std::string peer;    // the client address without the port
  std::shared_ptr<PeerCount> peer_count;
  IOSlot* slot = nullptr;
  std::atomic<Phase> phase{Phase::kHeader};
  std::atomic<bool> authenticated{false};  // a request of it carried a user's token
  bool counted_idle = false;  // on its I/O thread: counted among its address's idle ones
  // Guarded by Impl::mu:
  bool closed = false;
  std::atomic<bool> evicted{false};       // closed to make room for a new connection
  CancelFunc cancel_req;                  // ends the context of a request that may become a stream
  std::string stream_user, stream_token;  // what its stream counts against
  bool stream_counted = false;
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  ServerOptions opts;
  Handler handler;
  size_t io_threads;
  std::vector<std::unique_ptr<IOSlot>> slots;  // slots[0] also runs the acceptor
  net::io_context& ioc;
  tcp::acceptor acceptor{ioc};
  // The I/O threads that run, once Serve has started them; new connections go
  // round among them.
  std::atomic<size_t> running_slots{1};
  std::atomic<size_t> next_slot{0};
  std::optional<net::ssl::context> ssl;
  std::shared_ptr<HandlerPool> pool;
  BodyBudget budget;
  fdlimit::Gauge fds;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, std::shared_ptr<ConnBase>> conns;
  std::map<std::string, std::shared_ptr<PeerCount>, std::less<>> peers;  // by client address
  std::map<std::string, size_t, std::less<>> streams_by_user, streams_by_token;
  size_t streams = 0;
  uint64_t next_id = 0;
  std::atomic<bool> shutting_down{false};  // written under mu, read without it
  bool accepting = false;                  // an async_accept is outstanding
  bool serving = false;                    // Serve runs the io threads
  bool stopped = false;                    // Shutdown has finished
  Context base;
  CancelFunc cancel_base;

  static size_t ioThreads(size_t n) {
    if (n != 0) return n;
    return std::max(1u, std::thread::hardware_concurrency());
  }
  static std::vector<std::unique_ptr<IOSlot>> makeSlots(size_t n) {
    std::vector<std::unique_ptr<IOSlot>> v;
    for (size_t i = 0; i < n; ++i) v.push_back(std::make_unique<IOSlot>());
    return v;
  }

  Impl(ServerOptions o, Handler h)
      : opts(std::move(o)),
        handler(std::move(h)),
        io_threads(ioThreads(opts.io_threads)),
        slots(makeSlots(io_threads)),
        ioc(slots[0]->ioc),
        budget(opts.body_memory_bytes),
        fds(opts.descriptor_reserve) {
    auto [c, cancel] = Context::WithCancel(Context::Background());
    base = c;
    cancel_base = cancel;
    // A shutdown's end of the base ends every loop's base, and with it every
    // request's context.
    for (auto& sl : slots) sl->base = Context::WithCancel(base).first;
    if (!opts.start_thread) {
      opts.start_thread = [](std::function<void()> fn) {
        try {
          std::thread(std::move(fn)).detach();
          return true;
        } catch (const std::system_error&) {
          return false;  // out of threads (pids limit): refuse this request only
        }
      };
    }
    pool =
        std::make_shared<HandlerPool>(opts.handler_threads, opts.handler_queue, opts.start_thread);
    pool->self_ = pool;
  }

  // Under mu.
  void shutFd(ConnBase& cs) {
    if (cs.closed || cs.fd < 0) return;
    ::shutdown(cs.fd, SHUT_RDWR);
  }

  // On the connection's I/O thread: whether the connection waits for a
  // request; an unauthenticated one then counts against its address.
  static void setIdle(ConnBase& cs, bool idle) {
    bool count = idle && !cs.authenticated.load(std::memory_order_relaxed) && !cs.closed;
    if (count == cs.counted_idle || !cs.peer_count) return;
    cs.counted_idle = count;
    if (count) {
      cs.peer_count->idle.fetch_add(1, std::memory_order_relaxed);
    } else {
      cs.peer_count->idle.fetch_sub(1, std::memory_order_relaxed);
    }
  }

  // Under mu: whether a new connection must make room first.
  bool atCapacity(bool near_fd_limit) {
    if (opts.max_connections != 0 && conns.size() >= opts.max_connections) return true;
    return near_fd_limit;
  }

  void armAccept() {
    {
      std::lock_guard<std::mutex> g(mu);
      if (shutting_down || accepting || !acceptor.is_open()) return;
      accepting = true;
    }
    auto self = shared_from_this();
    IOSlot* slot = slots[next_slot.fetch_add(1, std::memory_order_relaxed) %
                         running_slots.load(std::memory_order_acquire)]
                       .get();
    acceptor.async_accept(slot->ioc, [self, slot](beast::error_code ec, tcp::socket sock) {
      {
        std::lock_guard<std::mutex> g(self->mu);
        self->accepting = false;
      }
      if (ec) {
        if (ec == net::error::operation_aborted) return;
        // Temporary trouble (e.g. out of descriptors): try again shortly.
        auto t = std::make_shared<net::steady_timer>(self->ioc, std::chrono::milliseconds(50));
        t->async_wait([self, t](beast::error_code) { self->armAccept(); });
        return;
      }
      self->startConnection(std::move(sock), slot);
      self->armAccept();
    });
  }

  // A connection that cannot be served: a short answer when it speaks plain
  // HTTP (never waiting for the client), then closed.
  void refuse(tcp::socket& sock, int status, std::string_view text) {
    if (!ssl) {
      std::string body = std::string(text) + "\r\n";
      std::string msg = "HTTP/1.1 " + std::to_string(status) + " " +
                        std::string(StatusText(status)) +
                        "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      [[maybe_unused]] auto n =
          ::send(sock.native_handle(), msg.data(), msg.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      ::shutdown(sock.native_handle(), SHUT_WR);
    }
    beast::error_code ec;
    sock.close(ec);
  }

  void startConnection(tcp::socket sock, IOSlot* slot);

  // Ends a connection: under mu, so no one shuts a descriptor already reused.
  void endConnection(ConnBase& cs, tcp::socket& s) {
    {
      std::lock_guard<std::mutex> g(mu);
      setIdle(cs, false);
      cs.closed = true;
      beast::error_code ec;
      s.close(ec);
      releaseStream(cs);
      if (cs.peer_count && --cs.peer_count->conns == 0) peers.erase(cs.peer);
      cs.peer_count.reset();
      conns.erase(cs.id);
    }
    cv.notify_all();
  }

  // Under mu.
  void releaseStream(ConnBase& cs) {
    if (!cs.stream_counted) return;
    cs.stream_counted = false;
    --streams;
    auto drop = [](auto& m, const std::string& k) {
      if (k.empty()) return;
      if (auto it = m.find(k); it != m.end() && --it->second == 0) m.erase(it);
    };
    drop(streams_by_user, cs.stream_user);
    drop(streams_by_token, cs.stream_token);
  }

  // Counts a new stream against the caps, or says why it may not open.
  std::optional<std::pair<int, std::string>> admitStream(ConnBase& cs, const std::string& user,
                                                         const std::string& token) {
    std::lock_guard<std::mutex> g(mu);
    if (streams >= opts.max_streams) return std::pair(503, std::string("too many open streams"));
    if (!user.empty()) {
      auto it = streams_by_user.find(user);
      if (it != streams_by_user.end() && it->second >= opts.max_streams_per_user)
        return std::pair(429, std::string("too many open streams for this user"));
    }
    if (!token.empty()) {
      auto it = streams_by_token.find(token);
      if (it != streams_by_token.end() && it->second >= opts.max_streams_per_token)
        return std::pair(429, std::string("too many open streams for this token"));
    }
    ++streams;
    if (!user.empty()) ++streams_by_user[user];
    if (!token.empty()) ++streams_by_token[token];
    cs.stream_user = user;
    cs.stream_token = token;
    cs.stream_counted = true;
    return std::nullopt;
  }
};

namespace {

// The state of one request while its handler runs: filled on the strand,
// handed to a handler thread, handed back for the answer.
struct Job {
  Request req;
  std::atomic<bool> claimed{false};  // taken by a handler thread, or expired in the queue
  std::optional<net::steady_timer> queue_timer;
  // Body state; touched by the handler thread, or by the strand while it waits.
  std::string prefetched;
  size_t prefetched_at = 0;
  bool has_prefetched = false;
  size_t held = 0;  // body budget taken
  bool limit_set = false;
  bool whole = false;  // read whole into memory: the server's ceiling applies
  bool continued = false;
  bool body_broken = false;
  bool body_too_large = false;
  bool budget_refused = false;
  std::string user, token;  // as the authentication layer reported them
  CancelFunc cancel;
  bool stream_owns_ctx = false;  // a LiveStream ends the context, not the handler
  bool registered = false;       // its cancel is the connection's cancel_req
};

template <class Stream>
constexpr bool kTLS = !std::is_same_v<Stream, tcp::socket>;

// The header of an HTTP/1.1 answer with a body in memory, as Beast writes it
// for the fields finish() sets (the handler's fields in order, a default
// Content-Type, Date, Connection: close when the connection ends, then the
// length); nullopt where Beast has rules of its own to apply (other versions,
// answers without a body, fields it would replace or rewrite).
std::optional<std::string> plainHead(const Response& res, unsigned version, bool keep,
                                     bool has_type, bool bodyless) {
  if (version != 11 || bodyless) return std::nullopt;
  auto status = bhttp::int_to_status(static_cast<unsigned>(res.status));
  if (status == bhttp::status::unknown) return std::nullopt;
  size_t n = 96;
  for (const auto& h : res.headers.All()) {
    // Beast keeps a field's parts in 16 bits (and refuses longer ones).
    if (beast::iequals(h.name, "Date") || beast::iequals(h.name, "Connection") ||
        beast::iequals(h.name, "Transfer-Encoding") || h.name.empty() ||
        h.name.size() + 2 > kMaxHeaderLimit || h.value.size() + 2 > kMaxHeaderLimit)
      return std::nullopt;
    n += h.name.size() + h.value.size() + 4;
  }
  std::string out;
  out.reserve(n);
  out += "HTTP/1.1 ";
  out += std::to_string(res.status);
  out += ' ';
  auto reason = bhttp::obsolete_reason(status);
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& h : res.headers.All()) {
    if (beast::iequals(h.name, "Content-Length")) continue;
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  if (!has_type && res.BodySize() != 0) out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "Date: ";
  out += httpDate();
  out += "\r\n";
  if (!keep) out += "Connection: close\r\n";
  out += "Content-Length: ";
  out += std::to_string(res.BodySize());
  out += "\r\n\r\n";
  return out;
}

// The subject common name of a client certificate the handshake verified.
std::string clientName(SSL* ssl) {
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (!cert || SSL_get_verify_result(ssl) != X509_V_OK) return "";
  char cn[256] = {};
  int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  return n > 0 ? std::string(cn, static_cast<size_t>(n)) : "";
}

template <class Stream>
class WsCore;

// One connection, served on its own strand.
template <class Stream>
class Conn final : public ConnBase, public std::enable_shared_from_this<Conn<Stream>> {
 public:
  Conn(std::shared_ptr<Server::Impl> srv, Stream stream)
      : srv_(std::move(srv)), stream_(std::move(stream)), timer_(stream_.get_executor()) {}

  tcp::socket& sock() { return beast::get_lowest_layer(stream_); }
  Stream& stream() { return stream_; }
  Server::Impl& srv() { return *srv_; }
  auto executor() { return stream_.get_executor(); }

  void start() {
    beast::error_code ec;
    sock().set_option(tcp::no_delay(true), ec);
    if constexpr (kTLS<Stream>) {
      arm(srv_->opts.header_timeout);
      stream_.async_handshake(net::ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                self->disarm();
                                if (ec) return self->end();
                                self->waitRequest();
                              });
    } else {
      waitRequest();
    }
  }

  // Runs `fn` on the strand and waits for the value it sets; for the handler
  // thread's body reads. Every operation started there has a deadline.
  template <class T>
  using Promise = std::shared_ptr<std::promise<T>>;
  template <class T, class Fn>
  T onStrand(Fn fn) {
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    net::post(executor(), [p, fn = std::move(fn)]() mutable { fn(p); });
    return f.get();
  }

  void end() {
    // The wait goes now, so a closed connection is not kept until it ends.
    disarm();
    ++timer_gen_;
    waiting_ = false;
    timer_.cancel();
    job_.reset();
    srv_->endConnection(*this, sock());
  }

  // Shuts the socket, which ends whatever waits on it (on the strand).
  void cut() {
    timed_out_ = true;
    beast::error_code ec;
    sock().shutdown(tcp::socket::shutdown_both, ec);
    sock().cancel(ec);
  }

  // A request sets and clears its deadline several times. The timer is
  // started again only for a deadline sooner than its wait; a wait that ends
  // before the deadline then set waits on for it, and one that finds none
  // stops. So a request costs no timer operation of the reactor.
  void arm(std::chrono::milliseconds after) {
    timed_out_ = false;
    deadline_ = std::chrono::steady_clock::now() + after;
    if (waiting_ && wait_until_ <= deadline_) return;
    wait(deadline_);
  }
  void disarm() { deadline_ = std::chrono::steady_clock::time_point::max(); }
  void wait(std::chrono::steady_clock::time_point until) {
    waiting_ = true;
    wait_until_ = until;
    uint64_t gen = ++timer_gen_;
    timer_.expires_at(until);
    timer_.async_wait([self = this->shared_from_this(), gen](beast::error_code ec) {
      if (gen != self->timer_gen_) return;  // a sooner wait took its place
      self->waiting_ = false;
      if (ec || self->deadline_ == std::chrono::steady_clock::time_point::max()) return;
      if (std::chrono::steady_clock::now() >= self->deadline_) return self->cut();
      self->wait(self->deadline_);
    });
  }
  bool timedOut() const { return timed_out_; }

 private:
  bool sslPending() {
    if constexpr (kTLS<Stream>) return SSL_pending(stream_.native_handle()) > 0;
    return false;
  }

  // Waits for the next request's first bytes without a buffer: a waiting
  // connection costs a socket and a timer.
  void waitRequest() {
    if (stopping()) return end();
    if (buffer_.size() > 0 || sslPending()) return readHeader();
    phase = served_one_ ? Phase::kKeepAlive : Phase::kHeader;
    Server::Impl::setIdle(*this, true);
    arm(served_one_ ? srv_->opts.idle_timeout : srv_->opts.header_timeout);
    auto next = [self = this->shared_from_this()](beast::error_code ec, size_t n = 0) {
      self->buffer_.commit(n);
      if (ec || self->timedOut() || self->stopping()) return self->end();
      self->readHeader();
    };
    if constexpr (kTLS<Stream>) {
      // Bytes of the request may already sit in the TLS layer's own buffer,
      // where the socket's readiness does not show them: one byte is read.
      stream_.async_read_some(buffer_.prepare(1), next);
    } else {
      sock().async_wait(tcp::socket::wait_read, [next](beast::error_code ec) { next(ec); });
    }
  }

  bool stopping() { return srv_->shutting_down || evicted; }

  void readHeader() {
    if (stopping()) return end();
    phase = Phase::kHeader;
    arm(srv_->opts.header_timeout);
    parser_.emplace();
    parser_->header_limit(
        static_cast<uint32_t>(std::min(srv_->opts.max_header_bytes, kMaxHeaderLimit)));
    // The route's own limit applies when a handler reads the body.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    disarm();
    bool timed_out = timed_out_;
    Server::Impl::setIdle(*this, false);
    phase = Phase::kBusy;
    if (ec == bhttp::error::header_limit)
      return answerAndClose(bhttp::status::request_header_fields_too_large,
                            "431 Request Header Fields Too Large");
    if (ec) {
      if (!timed_out && ec != bhttp::error::end_of_stream && buffer_.size() > 0)
        return answerAndClose(bhttp::status::bad_request, "400 Bad Request");
      return end();
    }
    job_ = std::make_shared<Job>();
    auto& breq = parser_->get();
    Request& req = job_->req;
    req.method = std::string(breq.method_string());
    req.target = std::string(breq.target());
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.raw_query = req.target.substr(q + 1);
    for (const auto& f : breq) req.headers.Add(f.name_string(), f.value());
    req.remote_addr = remote;
    if constexpr (kTLS<Stream>) req.tls_client_name = clientName(stream_.native_handle());
    expects_continue_ = beast::iequals(breq[bhttp::field::expect], "100-continue");

    // A small declared body comes along now, when the budget has room.
    auto cl = parser_->content_length();
    if (!parser_->is_done() && cl && *cl <= kPrefetchBodyBytes && !expects_continue_ &&
        srv_->budget.TryAcquire(*cl)) {
      job_->held = *cl;
      job_->prefetched.resize(*cl);
      breq.body().data = job_->prefetched.data();
      breq.body().size = job_->prefetched.size();
      breq.body().more = false;
      arm(srv_->opts.header_timeout);
      bhttp::async_read(
          stream_, buffer_, *parser_,
          [self = this->shared_from_this()](beast::error_code ec, size_t) {
            self->disarm();
            if (ec == bhttp::error::need_buffer) ec = {};
            if (ec) {
              self->srv_->budget.Release(self->job_->held);
              self->job_->held = 0;
              if (self->timed_out_ || ec == bhttp::error::end_of_stream || ec == net::error::eof)
                return self->end();
              return self->answerAndClose(bhttp::status::bad_request, "400 Bad Request");
            }
            self->job_->has_prefetched = true;
            self->dispatch();
          });
      return;
    }
    dispatch();
  }

  void dispatch();
  void runHandler(const std::shared_ptr<Job>& job, Response& res);
  void runInline(const std::shared_ptr<Job>& job, const std::shared_ptr<Response>& res);
  void call(Request& req, Response& res);
  // The request's context ends and its body memory goes back.
  void endRequest(Job& job);
  void finish(const std::shared_ptr<Job>& job, const std::shared_ptr<Response>& res);
  void afterWrite(bool keep, bool drain);
  struct Streamed;
  void writeStreamed(const std::shared_ptr<Response>& res, unsigned version, bool keep, bool drain);
  void pumpStreamed(const std::shared_ptr<Streamed>& s, bool keep, bool drain);
  void drain(size_t left);
  void closeGracefully();

  void answerAndClose(bhttp::status status, std::string_view text) {
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>(status, 11);
    res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res->set(bhttp::field::connection, "close");
    res->set(bhttp::field::date, httpDate());
    res->body() = std::string(text);
    res->prepare_payload();
    arm(srv_->opts.read_timeout);
    bhttp::async_write(stream_, *res,
                       [self = this->shared_from_this(), res](beast::error_code ec, size_t) {
                         self->disarm();
                         if (ec) return self->end();
                         self->closeGracefully();
                       });
  }

  // Body reads for the handler thread.
  Result<size_t> readBody(Job& job, char* out, size_t n, size_t limit);
  Result<size_t> reserveBody(Job& job, size_t limit, size_t work);
  Result<std::shared_ptr<LiveStream>> openStream(const std::shared_ptr<Job>& job, Response& res,
                                                 LiveStream::MessageFn on_message);
  // Checks and counts an upgrade; false with the refusal written into `res`.
  Status admitUpgrade(const std::shared_ptr<Job>& job, Response& res);

  std::shared_ptr<Server::Impl> srv_;
  Stream stream_;
  net::steady_timer timer_;
  uint64_t timer_gen_ = 0;
  bool timed_out_ = false;
  bool waiting_ = false;  // a wait of timer_ is outstanding, until wait_until_
  std::chrono::steady_clock::time_point wait_until_,
      deadline_ = std::chrono::steady_clock::time_point::max();
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::shared_ptr<Job> job_;
  bool served_one_ = false;
  bool expects_continue_ = false;

  friend class WsCore<Stream>;
};

// A WebSocket whose frames are read and written by asynchronous operations on
// the connection's strand (Beast allows one read and one write in flight and
// answers pings and close frames itself). Writes go to a bounded queue and
// return at once; a reader too slow to take them is cut off with 1008.
template <class Stream>
class WsCore final : public std::enable_shared_from_this<WsCore<Stream>> {
 public:
  WsCore(std::shared_ptr<Conn<Stream>> conn)
      : conn_(std::move(conn)), ws_(conn_->stream()), timer_(conn_->executor()) {
    auto& o = conn_->srv().opts;
    ws_.read_message_max(o.websocket_max_message_bytes);
    write_timeout_ = o.websocket_write_timeout;
    max_queued_ = o.websocket_max_queued_bytes;
  }

  Status accept() {
    auto self = this->shared_from_this();
    return conn_->template onStrand<Status>([self](const auto& p) {
      self->ws_.set_option(websocket::stream_base::decorator(
          [](websocket::response_type& res) { res.set(bhttp::field::server, "vantorelwick"); }));
      self->conn_->arm(self->conn_->srv().opts.read_timeout);
      self->ws_.async_accept(self->conn_->parser_->get(), [self, p](beast::error_code ec) {
        self->conn_->disarm();
        if (ec) return p->set_value(Failf("websocket: {}", ec.message()));
        p->set_value(Ok());
      });
    });
  }

  // The operations below run on the strand; none of them waits.
  bool sendHere(std::string payload, bool binary) {
    if (failed_ || close_pending_) return false;
    if (queued_ + payload.size() > max_queued_ && !q_.empty()) {
      cutSlowReader();
      return false;
    }
    queued_ += payload.size();
    q_.push_back(std::make_shared<Out>(Out{std::move(payload), binary}));
    if (!writing_) pump();
    return true;
  }
  void closeHere(uint16_t code, const std::string& reason) {
    if (close_pending_) return;
    close_reason_ = websocket::close_reason(static_cast<websocket::close_code>(code),
                                            beast::string_view(reason.data(), reason.size()));
    close_pending_ = true;
    if (failed_ && !writing_) return shut();
    if (!writing_) sendClose();
  }
  void abortHere() {
    failed_ = true;
    shut();
  }
  // One message; `cb` runs on the strand.
  template <class Fn>
  void readHere(Fn cb) {
    auto buf = std::make_shared<beast::flat_buffer>();
    ws_.async_read(*buf, [self = this->shared_from_this(), buf, cb = std::move(cb)](
                             beast::error_code ec, size_t) mutable {
      LiveStream::Message m{self->ws_.got_binary(), std::string()};
      if (!ec) m.data = beast::buffers_to_string(buf->data());
      cb(ec, std::move(m));
    });
  }
  // A close frame still on its way out.
  bool closing() const { return close_pending_ && !failed_ && writing_; }
  // Runs on the strand each time the socket is shut.
  std::function<void()> on_shut;

 private:
  struct Out {
    std::string data;
    bool binary;
  };

  void pump() {
    if (q_.empty()) {
      writing_ = false;
      if (close_pending_) sendClose();
      return;
    }
    writing_ = true;
    auto out = q_.front();
    ws_.binary(out->binary);
    armWrite(write_timeout_, "write timed out");
    ws_.async_write(net::buffer(out->data),
                    [self = this->shared_from_this(), out](beast::error_code ec, size_t) {
                      self->disarmWrite();
                      self->queued_ -= out->data.size();
                      self->q_.pop_front();
                      if (ec) {
                        self->writing_ = false;
                        self->fail(ec.message());
                        return;
                      }
                      if (self->failed_ && !self->close_pending_) {
                        self->writing_ = false;
                        return;
                      }
                      self->pump();
                    });
  }

  void sendClose() {
    if (close_sent_) return;
    close_sent_ = true;
    writing_ = true;
    armWrite(kSlowReaderCloseDeadline, "close timed out");
    ws_.async_close(close_reason_, [self = this->shared_from_this()](beast::error_code) {
      self->disarmWrite();
      self->writing_ = false;
      self->shut();
    });
  }

  // The peer takes too long: queued frames are dropped, the one in flight may
  // finish, then the close frame; whatever has not gone within the deadline
  // goes with the socket.
  void cutSlowReader() {
    failed_ = true;
    why_failed_ = "the client is not reading";
    while (q_.size() > 1) {
      queued_ -= q_.back()->data.size();
      q_.pop_back();
    }
    close_pending_ = true;
    close_reason_ =
        websocket::close_reason(websocket::close_code::policy_error, "client is not reading");
    armWrite(kSlowReaderCloseDeadline, "the client is not reading");
  }

  void fail(const std::string& why) {
    if (!failed_) why_failed_ = why;
    failed_ = true;
    shut();
  }

  void armWrite(std::chrono::milliseconds after, std::string why) {
    uint64_t gen = ++timer_gen_;
    timer_.expires_after(after);
    timer_.async_wait(
        [self = this->shared_from_this(), gen, why = std::move(why)](beast::error_code ec) {
          if (ec || gen != self->timer_gen_) return;
          self->fail(why);
        });
  }
  void disarmWrite() {
    ++timer_gen_;
    timer_.cancel();
  }

  void shut() {
    beast::error_code ec;
    conn_->sock().shutdown(tcp::socket::shutdown_both, ec);
    if (on_shut) {
      auto fn = on_shut;
      fn();
    }
  }

  std::shared_ptr<Conn<Stream>> conn_;
  websocket::stream<Stream&> ws_;
  net::steady_timer timer_;
  uint64_t timer_gen_ = 0;
  std::chrono::milliseconds write_timeout_;
  size_t max_queued_;
  std::deque<std::shared_ptr<Out>> q_;
  size_t queued_ = 0;
  bool writing_ = false;
  bool failed_ = false;
  std::string why_failed_;
  bool close_pending_ = false;
  bool close_sent_ = false;
  websocket::close_reason close_reason_;
};

// Set while a stream's own callback runs on its strand: calls made from there
// act at once, calls from other threads are posted.
thread_local const void* t_stream_here = nullptr;

template <class Stream>
class LiveStreamImpl final : public LiveStream {
 public:
  LiveStreamImpl(std::shared_ptr<Conn<Stream>> conn, std::shared_ptr<WsCore<Stream>> core,
                 Context ctx, CancelFunc cancel, MessageFn on_message)
      : conn_(std::move(conn)),
        core_(std::move(core)),
        ctx_(std::move(ctx)),
        cancel_(std::move(cancel)),
        on_message_(std::move(on_message)) {}

  // On the strand, once the handshake is done.
  void start() {
    auto weak = std::weak_ptr<LiveStreamImpl>(self());
    core_->on_shut = [weak] {
      if (auto s = weak.lock()) s->finish();
    };
    // A server shutdown closes the stream while the client still listens.
    cancel_reg_ = ctx_.OnCancel([weak] {
      auto s = weak.lock();
      if (!s) return;
      if (s->drop_on_shutdown_)
        s->Abort();
      else
        s->Close(1000, {});
    });
    readNext();
  }

  void Send(std::string text) override { send(std::move(text), false); }
  void SendBinary(std::string data) override { send(std::move(data), true); }
  void Close(uint16_t code, std::string reason) override {
    here([code, reason = std::move(reason)](LiveStreamImpl& s) {
      s.core_->closeHere(code, reason);
    });
  }
  void Abort() override {
    here([](LiveStreamImpl& s) { s.core_->abortHere(); });
  }
  void Post(std::function<void()> fn) override {
    net::post(conn_->executor(), [s = self(), fn = std::move(fn)] {
      if (s->finished_) return;
      Here h(s.get());
      fn();
    });
  }
  void After(std::chrono::milliseconds delay, std::function<void()> fn) override {
    here([delay, fn = std::move(fn)](LiveStreamImpl& s) mutable {
      std::erase_if(s.timers_, [](const auto& w) { return w.expired(); });
      auto t = std::make_shared<net::steady_timer>(s.conn_->executor(), delay);
      s.timers_.push_back(t);
      t->async_wait([sp = s.self(), t, fn = std::move(fn)](beast::error_code ec) {
        if (ec || sp->finished_) return;
        Here h(sp.get());
        fn();
      });
    });
  }
  bool Offload(std::function<void()> fn) override {
    return HandlerPool::Submit(conn_->srv().pool, std::move(fn)) !=
           HandlerPool::Submitted::kRefused;
  }
  void OnEnd(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> g(end_mu_);
      if (!ended_) {
        on_end_.push_back(std::move(fn));
        return;
      }
    }
    // The stream ended before its handler got here: the end work runs now.
    fn();
  }
  void DropOnShutdown() override { drop_on_shutdown_ = true; }
  bool Ended() const override { return finished_; }
  const Context& ctx() const override { return ctx_; }
  size_t KeepDrain(std::function<void()> drain) override {
    std::lock_guard<std::mutex> g(end_mu_);
    // Past the end a drain would only keep what it holds alive.
    if (ended_) return std::numeric_limits<size_t>::max();
    drains_.push_back(std::make_shared<std::function<void()>>(std::move(drain)));
    return drains_.size() - 1;
  }
  void RunDrain(size_t id, std::shared_ptr<std::atomic<bool>> pending) override {
    Post([this, id, pending] {
      pending->store(false);
      std::shared_ptr<std::function<void()>> fn;
      {
        std::lock_guard<std::mutex> g(end_mu_);
        if (id < drains_.size()) fn = drains_[id];
      }
      if (fn) (*fn)();
    });
  }
  void Resume() override {
    here([](LiveStreamImpl& s) {
      if (!s.paused_ || s.finished_) return;
      s.paused_ = false;
      s.readNext();
    });
  }

 private:
  struct Here {
    explicit Here(const void* s) : prev(t_stream_here) { t_stream_here = s; }
    ~Here() { t_stream_here = prev; }
    const void* prev;
  };

  std::shared_ptr<LiveStreamImpl> self() {
    return std::static_pointer_cast<LiveStreamImpl>(shared_from_this());
  }

  // Runs `fn` on the strand: at once from the stream's own callbacks, else posted.
  template <class Fn>
  void here(Fn fn) {
    if (t_stream_here == this) {
      if (!finished_) fn(*this);
      return;
    }
    net::post(conn_->executor(), [s = self(), fn = std::move(fn)]() mutable {
      if (s->finished_) return;
      Here h(s.get());
      fn(*s);
    });
  }

  void send(std::string data, bool binary) {
    here([data = std::move(data), binary](LiveStreamImpl& s) mutable {
      s.core_->sendHere(std::move(data), binary);
    });
  }

  void readNext() {
    core_->readHere([s = self()](beast::error_code ec, LiveStream::Message m) {
      if (s->finished_) return;
      if (ec) return s->finish();
      Here h(s.get());
      // A copy: the callback may end the stream, which lets go of it.
      auto on_message = s->on_message_;
      if (on_message && !on_message(*s, m)) {
        s->paused_ = true;
        return;
      }
      if (!s->finished_) s->readNext();
    });
  }

  // On the strand: the stream has ended (the client left, the connection
  // broke, or it closed). Its work stops, its context ends, its end work runs
  // on a handler thread, then the connection goes.
  void finish() {
    if (finished_) return;
    finished_ = true;
    cancel_reg_.Release();
    on_message_ = nullptr;
    for (auto& w : timers_)
      if (auto t = w.lock()) t->cancel();
    timers_.clear();
    cancel_();
    std::vector<std::function<void()>> hooks;
    std::vector<std::shared_ptr<std::function<void()>>> drains;
    {
      std::lock_guard<std::mutex> g(end_mu_);
      ended_ = true;
      hooks.swap(on_end_);
      drains.swap(drains_);
    }
    drains.clear();  // what they held (sources, subscriptions) goes now
    auto s = self();
    auto done = [s] { net::post(s->conn_->executor(), [s] { s->endConnection(); }); };
    if (hooks.empty()) return endConnection();
    auto run = [hooks = std::move(hooks), done]() {
      for (auto& h : hooks) {
        try {
          h();
        } catch (...) {
          // A stream's clean-up failing never takes the server with it.
        }
      }
      done();
    };
    if (!Offload(run)) run();
  }

  // A close frame on its way out is given its deadline; then the socket goes.
  void endConnection() {
    if (conn_ended_) return;
    if (core_->closing()) {
      core_->on_shut = [s = self()] {
        s->core_->on_shut = nullptr;
        s->endConnection();
      };
      return;
    }
    conn_ended_ = true;
    core_->on_shut = nullptr;
    core_->abortHere();
    conn_->end();
  }

  std::shared_ptr<Conn<Stream>> conn_;
  std::shared_ptr<WsCore<Stream>> core_;
  Context ctx_;
  CancelFunc cancel_;
  CancelRegistration cancel_reg_;
  MessageFn on_message_;
  std::vector<std::weak_ptr<net::steady_timer>> timers_;
  std::mutex end_mu_;
  std::vector<std::function<void()>> on_end_;
  std::vector<std::shared_ptr<std::function<void()>>> drains_;
  bool ended_ = false;  // under end_mu_
  std::atomic<bool> finished_{false};
  std::atomic<bool> drop_on_shutdown_{false};
  bool paused_ = false;
  bool conn_ended_ = false;
};

template <class Stream>
void Conn<Stream>::dispatch() {
  auto job = job_;
  Request& req = job->req;
  auto [ctx, cancel] = Context::WithCancel(slot->base);
  req.ctx = ctx;
  job->cancel = cancel;
  auto self = this->shared_from_this();
  req.body_reader = [self, j = job.get()](char* out, size_t n, size_t limit) {
    return self->readBody(*j, out, n, limit);
  };
  req.body_reserve = [self, j = job.get()](size_t limit) {
    auto work = j->req.GetValue<size_t>(&kBodyWork);
    return self->reserveBody(*j, limit, work ? *work : 1);
  };
  req.authenticated = [self, j = job.get()](std::string_view user, std::string_view token) {
    j->user = std::string(user);
    j->token = token.empty() ? std::string() : tokenKey(token);
    if (self->authenticated.load(std::memory_order_relaxed)) return;  // told once is enough
    std::lock_guard<std::mutex> g(self->srv_->mu);
    self->authenticated = true;
  };
  auto res = std::make_shared<Response>();
  std::weak_ptr<Job> weak = job;
  req.open_stream = [self, weak,
                     res](LiveStream::MessageFn fn) -> Result<std::shared_ptr<LiveStream>> {
    auto j = weak.lock();
    if (!j) return Failf("websocket: the request has ended");
    return self->openStream(j, *res, std::move(fn));
  };
  if (parser_->is_done() && srv_->opts.runs_inline && srv_->opts.runs_inline(req))
    return runInline(job, res);
  // Only a request on the pool may become a stream, which a shutdown ends
  // through this.
  {
    std::lock_guard<std::mutex> g(srv_->mu);
    cancel_req = cancel;
  }
  job->registered = true;
  job->queue_timer.emplace(executor());
  auto submitted = HandlerPool::Submit(srv_->pool, [self, job, res] {
    if (job->claimed.exchange(true)) return;  // answered 503 while it waited
    self->runHandler(job, *res);
    net::post(self->executor(), [self, job, res] { self->finish(job, res); });
  });
  if (submitted == HandlerPool::Submitted::kRefused) {
    job->claimed = true;
    {
      std::lock_guard<std::mutex> g(srv_->mu);
      cancel_req = nullptr;
    }
    cancel();
    srv_->budget.Release(job->held);
    job_.reset();
    return answerAndClose(bhttp::status::service_unavailable, ErrServerBusy.Message());
  }
  if (submitted == HandlerPool::Submitted::kQueued) {
    job->queue_timer->expires_after(srv_->opts.handler_queue_timeout);
    job->queue_timer->async_wait([self, job](beast::error_code ec) {
      if (ec || job->claimed.exchange(true)) return;
      {
        std::lock_guard<std::mutex> g(self->srv_->mu);
        self->cancel_req = nullptr;
      }
      job->cancel();
      self->srv_->budget.Release(job->held);
      job->held = 0;
      self->job_.reset();
      self->answerAndClose(bhttp::status::service_unavailable, ErrServerBusy.Message());
    });
  }
}

template <class Stream>
void Conn<Stream>::runInline(const std::shared_ptr<Job>& job,
                             const std::shared_ptr<Response>& res) {
  // On the strand, with the whole request read: nothing here waits, and no
  // stream can open.
  Request& req = job->req;
  req.body_reader = [self = this->shared_from_this(), j = job.get()](
                        char* out, size_t n, size_t limit) -> Result<size_t> {
    if (!j->has_prefetched) return size_t{0};
    return self->readBody(*j, out, n, limit);
  };
  req.open_stream = nullptr;
  bool deferred = false;
  auto self = this->shared_from_this();
  req.SetValue<DeferFn>(&kDefer, std::make_shared<const DeferFn>([&deferred, self, job, res] {
    deferred = true;
    return std::function<void()>([self, job, res]() mutable {
      self->slot->HandBack([self = std::move(self), job = std::move(job), res = std::move(res)] {
        self->endRequest(*job);
        self->finish(job, res);
      });
    });
  }));
  call(req, *res);
  req.SetValue<DeferFn>(&kDefer, nullptr);
  if (deferred) return;
  endRequest(*job);
  finish(job, res);
}

template <class Stream>
void Conn<Stream>::call(Request& req, Response& res) {
  try {
    srv_->handler(req, res);
  } catch (...) {
    if (!res.hijacked) {
      res = Response();
      Error(res, "internal server error", 500);
    }
  }
}

template <class Stream>
void Conn<Stream>::runHandler(const std::shared_ptr<Job>& jp, Response& res) {
  // On a handler thread.
  Job& job = *jp;
  net::post(executor(), [jp] { jp->queue_timer->cancel(); });
  call(job.req, res);
  endRequest(job);
}

template <class Stream>
void Conn<Stream>::endRequest(Job& job) {
  // A stream that went on without this thread keeps its context until it ends.
  if (!job.stream_owns_ctx) {
    if (job.registered) {
      std::lock_guard<std::mutex> g(srv_->mu);
      cancel_req = nullptr;
    }
    job.cancel();
  }
  // The body's memory goes back before the answer is written.
  job.req.body.clear();
  job.req.body.shrink_to_fit();
  job.prefetched.clear();
  job.prefetched.shrink_to_fit();
  bool trim = srv_->budget.Release(job.held);
  job.held = 0;
  if (trim) ::malloc_trim(0);
}

template <class Stream>
void Conn<Stream>::finish(const std::shared_ptr<Job>& job, const std::shared_ptr<Response>& resp) {
  Response& res = *resp;
  job_.reset();
  if (res.hijacked) return;  // the WebSocket owns the connection now
  if (job->body_too_large && res.status != 413) {
    // However the handler answered, the client is told why its body was cut.
    res = Response();
    Error(res, ErrBodyTooLarge.Message(), 413);
  } else if (job->budget_refused && res.status != 503) {
    res = Response();
    Error(res, ErrServerBusy.Message(), 503);
  }
  auto& breq = parser_->get();
  bool keep = breq.keep_alive() && !job->body_broken && !job->body_too_large;
  // A body nobody read would be taken for the next request: it is dropped
  // after the answer, and the connection ends.
  bool drain = !parser_->is_done() && !job->body_broken;
  if (!parser_->is_done()) keep = false;
  if (stopping()) keep = false;
  bool head = breq.method() == bhttp::verb::head;
  auto status = static_cast<bhttp::status>(res.status);
  bool has_type = res.headers.Has("Content-Type");
  bool bodyless = res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200);
  arm(srv_->opts.read_timeout);
  auto self = this->shared_from_this();
  if (head) {
    auto out = std::make_shared<bhttp::response<bhttp::empty_body>>(status, breq.version());
    for (const auto& h : res.headers.All()) out->insert(h.name, h.value);
    if (!has_type && res.BodySize() != 0)
      out->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    out->set(bhttp::field::date, httpDate());
    if (!bodyless) out->set(bhttp::field::content_length, std::to_string(res.BodySize()));
    out->keep_alive(keep);
    bhttp::async_write(stream_, *out, [self, out, keep, drain](beast::error_code ec, size_t) {
      self->disarm();
      if (ec) return self->end();
      self->afterWrite(keep, drain);
    });
  } else if (res.body_stream && !bodyless) {
    writeStreamed(resp, breq.version(), keep, drain);
  } else if (auto head_text = kTLS<Stream>
                                  ? std::nullopt
                                  : plainHead(res, breq.version(), keep, has_type, bodyless)) {
    // The same bytes as Beast's serializer writes below, in one piece for the
    // header: no field elements to allocate and link for every answer. Plain
    // connections only: over TLS a large body written this way never arrived
    // (the client got the header, then the connection closed).
    // A kept answer goes from where it is kept (shared, never written to).
    struct Out {
      std::string head, body;
      std::shared_ptr<const std::string> shared;
    };
    auto out = std::make_shared<Out>(
        Out{std::move(*head_text), std::move(res.body), std::move(res.shared_body)});
    std::array<net::const_buffer, 3> bufs{
        net::buffer(out->head),
        out->shared ? net::buffer(*out->shared) : net::const_buffer(),
        net::buffer(out->body)};
    net::async_write(stream_, bufs, [self, out, keep, drain](beast::error_code ec, size_t) {
      self->disarm();
      if (ec) return self->end();
      self->afterWrite(keep, drain);
    });
  } else {
    res.JoinBody();
    auto out = std::make_shared<bhttp::response<bhttp::string_body>>(status, breq.version());
    for (const auto& h : res.headers.All()) {
      if (beast::iequals(h.name, "Content-Length")) continue;
      out->insert(h.name, h.value);
    }
    if (!has_type && !res.body.empty() && !bodyless)
      out->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    out->set(bhttp::field::date, httpDate());
    if (!bodyless) out->body() = std::move(res.body);
    out->keep_alive(keep);
    out->prepare_payload();
    bhttp::async_write(stream_, *out, [self, out, keep, drain](beast::error_code ec, size_t) {
      self->disarm();
      if (ec) return self->end();
      self->afterWrite(keep, drain);
    });
  }
}

template <class Stream>
struct Conn<Stream>::Streamed {
  std::shared_ptr<Response> res;
  bhttp::response<bhttp::buffer_body> msg;
  std::optional<bhttp::response_serializer<bhttp::buffer_body>> sr;
  std::vector<char> buf = std::vector<char>(kPrefetchBodyBytes);
  uint64_t sent = 0;
};

template <class Stream>
void Conn<Stream>::writeStreamed(const std::shared_ptr<Response>& res, unsigned version, bool keep,
                                 bool drain) {
  auto s = std::make_shared<Streamed>();
  s->res = res;
  s->msg.result(static_cast<bhttp::status>(res->status));
  s->msg.version(version);
  for (const auto& h : res->headers.All()) {
    if (beast::iequals(h.name, "Content-Length") || beast::iequals(h.name, "Transfer-Encoding"))
      continue;
    s->msg.insert(h.name, h.value);
  }
  s->msg.set(bhttp::field::date, httpDate());
  s->msg.keep_alive(keep);
  if (res->stream_length) {
    s->msg.content_length(*res->stream_length);
  } else {
    s->msg.chunked(true);
  }
  s->msg.body().data = nullptr;
  s->msg.body().more = true;
  s->sr.emplace(s->msg);
  arm(srv_->opts.read_timeout);
  bhttp::async_write_header(
      stream_, *s->sr,
      [self = this->shared_from_this(), s, keep, drain](beast::error_code ec, size_t) {
        self->disarm();
        if (ec) return self->end();
        self->pumpStreamed(s, keep, drain);
      });
}

template <class Stream>
void Conn<Stream>::pumpStreamed(const std::shared_ptr<Streamed>& s, bool keep, bool drain) {
  auto n = s->res->body_stream(s->buf.data(), s->buf.size());
  const auto& want = s->res->stream_length;
  if (!n || (*n == 0 && want && s->sent != *want) || (want && s->sent + *n > *want)) return end();
  s->sent += *n;
  auto& body = s->msg.body();
  body.data = *n == 0 ? nullptr : s->buf.data();
  body.size = *n;
  body.more = *n != 0;
  arm(srv_->opts.read_timeout);
  bhttp::async_write(
      stream_, *s->sr,
      [self = this->shared_from_this(), s, keep, drain](beast::error_code ec, size_t) {
        self->disarm();
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) return self->end();
        if (s->sr->is_done()) {
          s->res->body_stream = nullptr;  // closes what it read from
          return self->afterWrite(keep, drain);
        }
        self->pumpStreamed(s, keep, drain);
      });
}

template <class Stream>
void Conn<Stream>::afterWrite(bool keep, bool drain) {
  if (drain) {
    size_t have = buffer_.size();
    buffer_.consume(have);
    if (have >= kMaxDrainBytes) return end();
    return this->drain(kMaxDrainBytes - have);
  }
  if (!keep) return closeGracefully();
  served_one_ = true;
  parser_.reset();
  // An idle connection keeps no buffer.
  if (buffer_.size() == 0) buffer_.shrink_to_fit();
  waitRequest();
}

template <class Stream>
void Conn<Stream>::drain(size_t left) {
  if (left == 0) return end();
  arm(kDrainQuiet);
  auto scratch = std::make_shared<std::array<char, 16 << 10>>();
  stream_.async_read_some(
      net::buffer(scratch->data(), std::min(left, scratch->size())),
      [self = this->shared_from_this(), scratch, left](beast::error_code ec, size_t n) {
        self->disarm();
        if (ec) {
          // The client is done (or silent): nothing unread is left to cause a reset.
          if (ec == net::error::eof || self->timedOut()) return self->closeGracefully();
          return self->end();
        }
        self->drain(left - std::min(n, left));
      });
}

template <class Stream>
void Conn<Stream>::closeGracefully() {
  if constexpr (kTLS<Stream>) {
    arm(std::chrono::seconds(1));
    stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {
      self->disarm();
      self->end();
    });
  } else {
    beast::error_code ec;
    sock().shutdown(tcp::socket::shutdown_send, ec);
    end();
  }
}

template <class Stream>
Result<size_t> Conn<Stream>::reserveBody(Job& job, size_t limit, size_t work) {
  // On the handler thread; the parser's header is not touched by the strand
  // while the handler runs.
  job.whole = true;
  size_t cap = std::min(limit, srv_->opts.max_body_bytes);
  auto cl = parser_->content_length();
  if (cl && *cl > cap) {
    job.body_too_large = true;
    return Fail(ErrBodyTooLarge);
  }
  work = std::max<size_t>(work, 1);
  auto times = [work](size_t n) {
    return n > std::numeric_limits<size_t>::max() / work ? std::numeric_limits<size_t>::max()
                                                         : n * work;
  };
  // What the handler builds from the body counts with it. A body that came
  // along already holds its own share, which is given back while the whole
  // is waited for (holding while waiting could starve every waiter).
  size_t have = job.has_prefetched ? job.prefetched.size() : 0;
  size_t want = 0;
  if (job.has_prefetched) {
    if (work > 1) {
      srv_->budget.Release(job.held);
      job.held = 0;
      want = srv_->budget.Clamp(times(have));
    }
  } else if (!parser_->is_done()) {
    want = srv_->budget.Clamp(times(cl ? static_cast<size_t>(*cl) : cap));
  }
  if (want > 0 && !srv_->budget.Acquire(want, srv_->opts.body_memory_timeout)) {
    job.budget_refused = true;
    return Fail(ErrServerBusy);
  }
  job.held += want;
  if (job.has_prefetched) return have;
  if (parser_->is_done()) return size_t{0};
  return cl ? static_cast<size_t>(*cl) : 0;
}

template <class Stream>
Result<size_t> Conn<Stream>::readBody(Job& job, char* out, size_t n, size_t limit) {
  // On the handler thread.
  if (job.body_too_large) return Fail(ErrBodyTooLarge);
  if (job.body_broken) return Failf("http: request body could not be read");
  if (job.has_prefetched) {
    if (job.prefetched.size() > limit) {
      job.body_too_large = true;
      return Fail(ErrBodyTooLarge);
    }
    size_t k = std::min(n, job.prefetched.size() - job.prefetched_at);
    std::copy_n(job.prefetched.data() + job.prefetched_at, k, out);
    job.prefetched_at += k;
    return k;
  }
  // Nothing left to read (no body at all, most often): no trip to the strand,
  // which does not touch the parser while the handler runs.
  if (n == 0 || parser_->is_done()) return size_t{0};
  struct Outcome {
    beast::error_code ec;
    size_t got = 0;
    bool done = false;
  };
  bool first = !job.limit_set;
  // A streamed body is never held, so only its route's own limit bounds it.
  size_t cap = job.whole ? std::min(limit, srv_->opts.max_body_bytes) : limit;
  if (first) {
    job.limit_set = true;
    if (auto cl = parser_->content_length(); cl && *cl > cap) {
      job.body_too_large = true;
      return Fail(ErrBodyTooLarge);
    }
  }
  bool send_continue = first && expects_continue_ && !job.continued;
  if (send_continue) job.continued = true;
  auto self = this->shared_from_this();
  auto r = onStrand<Outcome>([self, out, n, cap, first, send_continue](const auto& p) {
    auto read = [self, out, n, p] {
      if (self->parser_->is_done()) return p->set_value(Outcome{{}, 0, true});
      auto& body = self->parser_->get().body();
      body.data = out;
      body.size = n;
      body.more = true;
      // Beast reads at most what the buffer holds (512 bytes after a short
      // header): room for its largest read keeps a long body from costing a
      // system call and a parse step per half kilobyte. Given back when the
      // connection next waits idle.
      if (self->buffer_.capacity() < kBodyReadBytes) self->buffer_.reserve(kBodyReadBytes);
      self->arm(self->srv_->opts.read_timeout);
      bhttp::async_read(self->stream_, self->buffer_, *self->parser_,
                        [self, n, p](beast::error_code ec, size_t) {
                          self->disarm();
                          if (ec == bhttp::error::need_buffer) ec = {};
                          p->set_value(Outcome{ec, n - self->parser_->get().body().size, false});
                        });
    };
    // Set once: the parser counts every later chunk against it.
    if (first) self->parser_->body_limit(cap);
    if (!send_continue) return read();
    auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(
        bhttp::status::continue_, self->parser_->get().version());
    self->arm(self->srv_->opts.read_timeout);
    bhttp::async_write(self->stream_, *cont, [self, cont, read, p](beast::error_code ec, size_t) {
      self->disarm();
      if (ec) return p->set_value(Outcome{ec, 0, false});
      read();
    });
  });
  if (r.done) return size_t{0};
  if (r.ec == bhttp::error::body_limit) {
    job.body_too_large = true;
    return Fail(ErrBodyTooLarge);
  }
  if (r.ec) {
    job.body_broken = true;
    return Failf("http: {}", r.ec.message());
  }
  return r.got;
}

template <class Stream>
Status Conn<Stream>::admitUpgrade(const std::shared_ptr<Job>& job, Response& res) {
  // On the handler thread.
  if (!websocket::is_upgrade(parser_->get())) {
    Error(res, "Bad Request", 400);
    return Failf("websocket: the client did not ask for an upgrade");
  }
  if (auto refusal = srv_->admitStream(*this, job->user, job->token)) {
    Error(res, refusal->second, refusal->first);
    return Failf("websocket: {}", refusal->second);
  }
  res.hijacked = true;
  phase = Phase::kStream;
  {
    // A stream that starts during a shutdown ends at once.
    std::lock_guard<std::mutex> g(srv_->mu);
    if (srv_->shutting_down) job->cancel();
  }
  return Ok();
}

template <class Stream>
Result<std::shared_ptr<LiveStream>> Conn<Stream>::openStream(const std::shared_ptr<Job>& job,
                                                             Response& res,
                                                             LiveStream::MessageFn on_message) {
  // On the handler thread, which goes back to the pool when the handler returns.
  if (auto st = admitUpgrade(job, res); !st) return Fail(st.error());
  auto core = std::make_shared<WsCore<Stream>>(this->shared_from_this());
  if (auto st = core->accept(); !st) {
    net::post(executor(), [core, self = this->shared_from_this()] {
      core->abortHere();
      self->end();
    });
    return Fail(st.error());
  }
  job->stream_owns_ctx = true;
  auto stream = std::make_shared<LiveStreamImpl<Stream>>(
      this->shared_from_this(), core, job->req.ctx, job->cancel, std::move(on_message));
  net::post(executor(), [stream] { stream->start(); });
  return std::shared_ptr<LiveStream>(stream);
}

}  // namespace

void Server::Impl::startConnection(tcp::socket sock, IOSlot* slot) {
  beast::error_code ec;
  auto ep = sock.remote_endpoint(ec);
  std::string peer = ec ? std::string() : ep.address().to_string();
  std::shared_ptr<ConnBase> cs;
  // Counted outside the lock: it reads the process's descriptor table.
  bool near_fd_limit = fds.Check().near;
  {
    std::lock_guard<std::mutex> g(mu);
    if (shutting_down) return;
    auto pit = peers.find(peer);
    if (pit != peers.end() && pit->second->idle.load(std::memory_order_relaxed) >=
                                  opts.max_idle_unauthenticated_per_address) {
      refuse(sock, 429, "too many idle connections from this address");
      return;
    }
    if (atCapacity(near_fd_limit)) {
      // Make room: the oldest connection that idles between requests goes.
      ConnBase* victim = nullptr;
      for (auto& [cid, c] : conns) {
        if (!c->evicted && c->phase.load() == Phase::kKeepAlive) {
          victim = c.get();
          break;
        }
      }
      if (!victim) {
        refuse(sock, 503, ErrServerBusy.Message());
        return;
      }
      victim->evicted = true;
      shutFd(*victim);
    }
    auto self = shared_from_this();
    if (ssl) {
      auto c = std::make_shared<Conn<beast::ssl_stream<tcp::socket>>>(
          self, beast::ssl_stream<tcp::socket>(std::move(sock), *ssl));
      cs = c;
    } else {
      cs = std::make_shared<Conn<tcp::socket>>(self, std::move(sock));
    }
    cs->id = next_id++;
    cs->peer = peer;
    cs->slot = slot;
    if (pit == peers.end()) pit = peers.emplace(peer, std::make_shared<PeerCount>()).first;
    cs->peer_count = pit->second;
    ++pit->second->conns;
    if (!ssl) {
      // It waits for its first request from now on; counted here, before the
      // next accept, rather than once its own I/O thread gets to it.
      cs->counted_idle = true;
      pit->second->idle.fetch_add(1, std::memory_order_relaxed);
    }
    cs->remote = ec ? std::string() : endpointText(ep);
    conns.emplace(cs->id, cs);
  }
  if (ssl) {
    auto c = std::static_pointer_cast<Conn<beast::ssl_stream<tcp::socket>>>(cs);
    c->fd = c->sock().native_handle();
    net::dispatch(c->executor(), [c] { c->start(); });
  } else {
    auto c = std::static_pointer_cast<Conn<tcp::socket>>(cs);
    c->fd = c->sock().native_handle();
    net::dispatch(c->executor(), [c] { c->start(); });
  }
}

Server::Server(ServerOptions opts, Handler handler)
    : impl_(std::make_shared<Impl>(std::move(opts), std::move(handler))) {}

Server::~Server() {
  Shutdown(std::chrono::milliseconds(0));
}

Status Server::Listen() {
  auto& im = *impl_;
  if (!im.opts.tls_cert_file.empty() || !im.opts.tls_key_file.empty()) {
    try {
      im.ssl.emplace(net::ssl::context::tls_server);
      im.ssl->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                          net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                          net::ssl::context::no_tlsv1_1);
      im.ssl->use_certificate_chain_file(im.opts.tls_cert_file);
      im.ssl->use_private_key_file(im.opts.tls_key_file, net::ssl::context::pem);
      if (!im.opts.tls_client_ca_file.empty()) {
        im.ssl->load_verify_file(im.opts.tls_client_ca_file);
        im.ssl->set_verify_mode(net::ssl::verify_peer);
      }
    } catch (const std::exception& e) {
      im.ssl.reset();
      return Failf("tls: failed to load certificate and key: {}", e.what());
    }
  }
  auto ep = resolveListen(im.ioc, im.opts.addr);
  if (!ep) return Fail(ep.error());
  beast::error_code ec;
  im.acceptor.open(ep->protocol(), ec);
  if (!ec) im.acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec && ep->address().is_v6() && ep->address().is_unspecified())
    im.acceptor.set_option(net::ip::v6_only(false), ec);
  if (!ec) im.acceptor.bind(*ep, ec);
  if (!ec) im.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    im.acceptor.close(ignored);
    return Failf("listen tcp {}: {}", im.opts.addr, ec.message());
  }
  return Ok();
}

std::string Server::Addr() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? std::string() : endpointText(ep);
}

namespace {

void runIO(net::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (...) {
      // Whatever a client managed to provoke ends its operation, never an io thread.
    }
  }
}

}  // namespace

Status Server::Serve() {
  auto& im = *impl_;
  {
    std::lock_guard<std::mutex> g(im.mu);
    if (im.shutting_down) return Ok();
    if (!im.acceptor.is_open()) return Failf("http: server is not listening");
    im.serving = true;
  }
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  for (auto& sl : im.slots) work.push_back(net::make_work_guard(sl->ioc));
  std::vector<std::thread> more;
  size_t running = 1;
  for (size_t i = 1; i < im.slots.size(); ++i) {
    try {
      more.emplace_back([&im, i] { runIO(im.slots[i]->ioc); });
      running = i + 1;
    } catch (const std::system_error&) {
      break;  // fewer io threads serve as well, only slower
    }
  }
  // Connections go only to loops that have a thread.
  im.running_slots.store(running, std::memory_order_release);
  net::post(im.ioc, [&im] { im.armAccept(); });
  runIO(im.ioc);
  for (auto& t : more) t.join();
  return Ok();
}

void Server::Shutdown(std::chrono::milliseconds grace) {
  auto im = impl_;
  std::vector<CancelFunc> streams;
  {
    std::lock_guard<std::mutex> g(im->mu);
    if (!im->shutting_down) {
      im->shutting_down = true;
      // Idle connections end now; busy ones after their request. Streams never
      // end by themselves: their contexts end now, so their handlers close them
      // with a close frame while the client still listens.
      for (auto& [id, cs] : im->conns) {
        Phase p = cs->phase.load();
        if (p == Phase::kKeepAlive || p == Phase::kHeader) im->shutFd(*cs);
        if (p == Phase::kStream && cs->cancel_req) streams.push_back(cs->cancel_req);
      }
    }
  }
  for (auto& c : streams) c();
  bool serving;
  {
    std::lock_guard<std::mutex> g(im->mu);
    if (im->stopped) return;
    serving = im->serving;
  }
  if (serving) {
    // The acceptor belongs to the io threads.
    auto p = std::make_shared<std::promise<void>>();
    auto f = p->get_future();
    net::post(im->ioc, [im, p] {
      beast::error_code ec;
      im->acceptor.close(ec);
      p->set_value();
    });
    f.wait_for(std::chrono::seconds(2));
  } else {
    beast::error_code ec;
    im->acceptor.close(ec);
  }
  std::unique_lock<std::mutex> lock(im->mu);
  im->cv.wait_for(lock, grace, [&] { return im->conns.empty(); });
  if (!im->conns.empty()) {
    lock.unlock();
    im->cancel_base();
    lock.lock();
    for (auto& [id, cs] : im->conns) im->shutFd(*cs);
  }
  im->cv.wait(lock, [&] { return im->conns.empty(); });
  im->stopped = true;
  lock.unlock();
  im->cancel_base();
  im->pool->Stop();
  for (auto& sl : im->slots) sl->ioc.stop();
}

size_t Server::OpenConnections() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->conns.size();
}

size_t Server::IdleConnections() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  size_t n = 0;
  for (const auto& [id, c] : impl_->conns)
    if (!c->evicted && c->phase.load() == Phase::kKeepAlive) ++n;
  return n;
}

size_t Server::OpenStreams() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->streams;
}

std::function<void()> Defer(const Request& r) {
  auto fn = r.GetValue<DeferFn>(&kDefer);
  return fn ? (*fn)() : nullptr;
}

Handler WithBody(size_t limit, size_t work, Handler next) {
  return [work, read = WithBody(limit, std::move(next))](Request& r, Response& w) {
    if (work > 1) r.SetValue<size_t>(&kBodyWork, std::make_shared<const size_t>(work));
    read(r, w);
  };
}

}  // namespace vl::httpserver
