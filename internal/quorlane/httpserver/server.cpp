#include "internal/quorlane/httpserver/server.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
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

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

// "Tue, 15 Dec 2026 17:00:00 GMT"
std::string httpDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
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

}  // namespace

// Where a connection is: between requests, reading one's header, serving one,
// or given over to a WebSocket stream.
enum class Phase { kKeepAlive, kHeader, kBusy, kStream };

struct ConnState {
  tcp::socket* socket = nullptr;  // owned by the connection thread
  std::atomic<Phase> phase{Phase::kHeader};
  // Steady-clock nanoseconds after which the socket is shut; 0 = no limit.
  std::atomic<int64_t> deadline{0};
  // Guarded by Impl::mu:
  bool closed = false;
  bool evicted = false;   // closed to make room for a new connection
  CancelFunc cancel_req;  // ends the context of the request being served
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  ServerOptions opts;
  Handler handler;
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  net::steady_timer reaper{ioc};
  std::optional<net::ssl::context> ssl;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, std::shared_ptr<ConnState>> conns;
  uint64_t next_id = 0;
  bool shutting_down = false;
  bool accepting = false;  // an async_accept is outstanding
  bool serving = false;    // Serve runs the io thread
  bool stopped = false;    // Shutdown has finished
  Context base;
  CancelFunc cancel_base;

  Impl(ServerOptions o, Handler h) : opts(std::move(o)), handler(std::move(h)) {
    auto [c, cancel] = Context::WithCancel(Context::Background());
    base = c;
    cancel_base = cancel;
    if (!opts.start_thread) {
      opts.start_thread = [](std::function<void()> fn) {
        try {
          std::thread(std::move(fn)).detach();
          return true;
        } catch (const std::system_error&) {
          return false;  // out of threads (pids limit): refuse this connection only
        }
      };
    }
  }

  void shutSocket(ConnState& cs) {
    if (cs.closed || !cs.socket) return;
    ::shutdown(cs.socket->native_handle(), SHUT_RDWR);
  }

  // Runs on the io thread: arms the next accept.
  void armAccept() {
    {
      std::lock_guard<std::mutex> g(mu);
      if (shutting_down || accepting || !acceptor.is_open()) return;
      accepting = true;
    }
    auto self = shared_from_this();
    acceptor.async_accept(net::make_strand(ioc), [self](beast::error_code ec, tcp::socket sock) {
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
      self->startConnection(std::move(sock));
      self->armAccept();
    });
  }

  // A connection that cannot be served: a short answer when it speaks plain
  // HTTP (never waiting for the client), then closed.
  void refuse(tcp::socket& sock) {
    if (!ssl) {
      static constexpr std::string_view kBusy =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
          "Content-Length: 20\r\nConnection: close\r\n\r\nserver is too busy\r\n";
      [[maybe_unused]] auto n =
          ::send(sock.native_handle(), kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    beast::error_code ec;
    sock.close(ec);
  }

  void startConnection(tcp::socket sock) {
    auto cs = std::make_shared<ConnState>();
    uint64_t id;
    {
      std::lock_guard<std::mutex> g(mu);
      if (shutting_down) return;
      if (conns.size() >= opts.max_connections) {
        // Make room: the oldest connection that idles between requests goes.
        ConnState* victim = nullptr;
        for (auto& [cid, c] : conns) {
          if (!c->evicted && c->phase.load() == Phase::kKeepAlive) {
            victim = c.get();
            break;
          }
        }
        if (!victim) {
          refuse(sock);
          return;
        }
        victim->evicted = true;
        shutSocket(*victim);
      }
      id = next_id++;
      conns.emplace(id, cs);
    }
    auto self = shared_from_this();
    auto sp = std::make_shared<tcp::socket>(std::move(sock));
    {
      std::lock_guard<std::mutex> g(mu);
      cs->socket = sp.get();
    }
    // A connection gets its thread only once the client sends something: one
    // that stays silent costs a socket and a timer, and is cut at the header
    // deadline (the reaper shuts it, which ends this wait).
    setDeadline(*cs, opts.header_timeout);
    sp->async_wait(tcp::socket::wait_read, [self, cs, id, sp](beast::error_code ec) {
      bool over;
      {
        std::lock_guard<std::mutex> g(self->mu);
        int64_t d = cs->deadline.load();
        over = ec || self->shutting_down || cs->evicted || (d != 0 && d < nowNanos());
      }
      if (over) {
        self->endConnection(*cs, id, *sp);
        return;
      }
      bool started = self->opts.start_thread([self, cs, id, sp]() {
        try {
          self->runConnection(*cs, *sp);
        } catch (...) {
          // Whatever a client managed to provoke ends its connection, never the process.
        }
        self->endConnection(*cs, id, *sp);
      });
      if (!started) self->endConnection(*cs, id, *sp, /*refused=*/true);
    });
  }

  void endConnection(ConnState& cs, uint64_t id, tcp::socket& s, bool refused = false) {
    {
      std::lock_guard<std::mutex> g(mu);
      cs.closed = true;
      if (refused) refuse(s);
      beast::error_code ec;
      s.close(ec);
      conns.erase(id);
    }
    cv.notify_all();
  }

  void reap() {
    reaper.expires_after(std::chrono::milliseconds(250));
    auto self = shared_from_this();
    reaper.async_wait([self](beast::error_code ec) {
      if (ec) return;
      int64_t now = nowNanos();
      {
        std::lock_guard<std::mutex> g(self->mu);
        for (auto& [id, cs] : self->conns) {
          int64_t d = cs->deadline.load();
          if (d != 0 && d < now) self->shutSocket(*cs);
        }
      }
      self->reap();
    });
  }

  void setDeadline(ConnState& cs, std::chrono::milliseconds after) {
    cs.deadline =
        after.count() <= 0
            ? 0
            : nowNanos() + std::chrono::duration_cast<std::chrono::nanoseconds>(after).count();
  }

  void runConnection(ConnState& cs, tcp::socket& sock) {
    {
      std::lock_guard<std::mutex> g(mu);
      cs.socket = &sock;
      if (shutting_down) return;
    }
    beast::error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    std::string remote = "";
    auto ep = sock.remote_endpoint(ec);
    if (!ec) remote = endpointText(ep);
    if (ssl) {
      beast::ssl_stream<tcp::socket&> stream(sock, *ssl);
      setDeadline(cs, opts.header_timeout);
      stream.handshake(net::ssl::stream_base::server, ec);
      if (ec) return;
      bool clean = serveHTTP(cs, stream, remote);
      if (clean) {
        setDeadline(cs, std::chrono::seconds(1));
        stream.shutdown(ec);
      }
    } else {
      serveHTTP(cs, sock, remote);
    }
  }

  // Waits up to `timeout` for the client to send something; false on silence,
  // a closed socket or a shutdown.
  static bool waitReadable(tcp::socket& sock, std::chrono::milliseconds timeout) {
    return pollIn(sock.native_handle(), timeout);
  }
  static bool waitReadable(beast::ssl_stream<tcp::socket&>& s, std::chrono::milliseconds timeout) {
    if (SSL_pending(s.native_handle()) > 0) return true;
    return pollIn(s.next_layer().native_handle(), timeout);
  }
  static bool pollIn(int fd, std::chrono::milliseconds timeout) {
    auto until = Clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n > 0) return (p.revents & POLLIN) != 0 && (p.revents & (POLLERR | POLLNVAL)) == 0;
      if (n == 0) return false;
      if (errno != EINTR) return false;
    }
  }

  // Serves requests until the connection ends; true when it ended cleanly
  // (a TLS close may follow), false after a broken read or write.
  template <class Stream>
  bool serveHTTP(ConnState& cs, Stream& stream, const std::string& remote);
};

namespace {

template <class Stream>
void writeStatus(Stream& stream, bhttp::status status, std::string_view text,
                 beast::error_code& ec) {
  bhttp::response<bhttp::string_body> res{status, 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::connection, "close");
  res.set(bhttp::field::date, httpDate());
  res.body() = std::string(text);
  res.prepare_payload();
  bhttp::write(stream, res, ec);
}

// A WebSocket whose frames are read and written by asynchronous operations on
// the server's io thread (Beast allows one read and one write in flight and
// answers pings and close frames itself); callers block on the results.
template <class Stream>
class WebSocketImpl final : public WebSocket {
 public:
  WebSocketImpl(Server::Impl& srv, Stream& stream, std::chrono::milliseconds write_timeout,
                size_t max_message)
      : srv_(srv), ws_(stream), write_timeout_(write_timeout) {
    ws_.read_message_max(max_message);
  }

  ~WebSocketImpl() override { Close(); }

  template <class Req>
  Status accept(const Req& req) {
    beast::error_code ec;
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(bhttp::field::server, "vantorelwick"); }));
    ws_.accept(req, ec);
    if (ec) return Failf("websocket: {}", ec.message());
    return Ok();
  }

  Status WriteText(std::string_view text) override { return write(text, false); }
  Status WriteBinary(std::string_view data) override { return write(data, true); }

  Result<std::string> Read() override {
    auto m = ReadMessage();
    if (!m) return Fail(m.error());
    return std::move(m->data);
  }

  Result<Message> ReadMessage() override {
    auto p = std::make_shared<std::promise<beast::error_code>>();
    auto f = p->get_future();
    auto buf = std::make_shared<beast::flat_buffer>();
    auto binary = std::make_shared<bool>(false);
    net::post(srv_.ioc, [this, p, buf, binary] {
      ws_.async_read(*buf, [this, p, buf, binary](beast::error_code ec, size_t) {
        *binary = ws_.got_binary();
        p->set_value(ec);
      });
    });
    auto ec = f.get();
    if (ec) return Failf("websocket: {}", ec.message());
    return Message{*binary, beast::buffers_to_string(buf->data())};
  }

  void Abort() override {
    if (closed_.exchange(true)) return;
    shutLowest();
  }

  void Close() override { CloseWith(websocket::close_code::normal, "", std::chrono::seconds(1)); }

  void CloseWith(uint16_t code, std::string_view reason,
                 std::chrono::milliseconds deadline) override {
    if (closed_.exchange(true)) return;
    // A close frame when the peer still listens, then the socket goes away.
    auto p = std::make_shared<std::promise<void>>();
    auto f = p->get_future();
    websocket::close_reason why(static_cast<websocket::close_code>(code),
                                beast::string_view(reason.data(), reason.size()));
    net::post(srv_.ioc,
              [this, p, why] { ws_.async_close(why, [p](beast::error_code) { p->set_value(); }); });
    if (f.wait_for(deadline) != std::future_status::ready) {
      shutLowest();
      f.wait();
    }
    shutLowest();
  }

 private:
  Status write(std::string_view payload, bool binary) {
    auto p = std::make_shared<std::promise<beast::error_code>>();
    auto f = p->get_future();
    auto data = std::make_shared<std::string>(payload);
    net::post(srv_.ioc, [this, p, data, binary] {
      ws_.binary(binary);
      ws_.async_write(net::buffer(*data),
                      [p, data](beast::error_code ec, size_t) { p->set_value(ec); });
    });
    if (f.wait_for(write_timeout_) != std::future_status::ready) {
      shutLowest();
      f.wait();
      return Failf("websocket: write timed out");
    }
    auto ec = f.get();
    if (ec) return Failf("websocket: {}", ec.message());
    return Ok();
  }

  void shutLowest() {
    auto& sock = beast::get_lowest_layer(ws_);
    ::shutdown(sock.native_handle(), SHUT_RDWR);
  }

  Server::Impl& srv_;
  websocket::stream<Stream&> ws_;
  std::chrono::milliseconds write_timeout_;
  std::atomic<bool> closed_{false};
};

}  // namespace

template <class Stream>
bool Server::Impl::serveHTTP(ConnState& cs, Stream& stream, const std::string& remote) {
  beast::flat_buffer buffer;
  beast::error_code ec;
  bool served_one = false;
  while (true) {
    if (served_one && buffer.size() == 0) {
      // Between requests: a short wait for the next one.
      cs.phase = Phase::kKeepAlive;
      if (!waitReadable(stream, opts.idle_timeout)) return true;
    }
    {
      std::lock_guard<std::mutex> g(mu);
      if (shutting_down || cs.evicted) return true;
      cs.phase = Phase::kHeader;
    }
    setDeadline(cs, opts.header_timeout);
    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.header_limit(static_cast<uint32_t>(std::min<size_t>(opts.max_header_bytes, UINT32_MAX)));
    // The route's own limit applies when a handler reads the body.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    bool too_large = false;
    try {
      bhttp::read_header(stream, buffer, parser, ec);
    } catch (const std::length_error&) {
      // Beast refuses a single field of 64 KiB or more by throwing.
      too_large = true;
    }
    cs.phase = Phase::kBusy;
    if (too_large || ec == bhttp::error::header_limit) {
      setDeadline(cs, opts.read_timeout);
      writeStatus(stream, bhttp::status::request_header_fields_too_large,
                  "431 Request Header Fields Too Large", ec);
      return false;
    }
    if (ec) {
      if (ec != bhttp::error::end_of_stream && buffer.size() > 0) {
        setDeadline(cs, opts.read_timeout);
        writeStatus(stream, bhttp::status::bad_request, "400 Bad Request", ec);
      }
      return false;
    }
    // The handler may take as long as it needs; body reads set their own deadlines.
    setDeadline(cs, std::chrono::milliseconds(0));
    auto& breq = parser.get();

    Request req;
    req.method = std::string(breq.method_string());
    req.target = std::string(breq.target());
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.raw_query = req.target.substr(q + 1);
    for (const auto& f : breq)
      req.headers.Add(std::string(f.name_string()), std::string(f.value()));
    req.remote_addr = remote;
    auto [ctx, cancel] = Context::WithCancel(base);
    req.ctx = ctx;
    {
      std::lock_guard<std::mutex> g(mu);
      cs.cancel_req = cancel;
    }

    // The body, read only when the handler asks for it.
    const bool expects_continue = beast::iequals(breq[bhttp::field::expect], "100-continue");
    bool continued = false;
    bool limit_set = false;
    bool body_broken = false;  // the connection cannot carry another request
    bool body_too_large = false;
    req.body_reader = [&](char* out, size_t n, size_t limit) -> Result<size_t> {
      if (body_too_large) return Fail(ErrBodyTooLarge);
      if (body_broken) return Failf("http: request body could not be read");
      if (parser.is_done() || n == 0) return size_t{0};
      if (!limit_set) {
        limit_set = true;
        size_t cap = std::min(limit, opts.max_body_bytes);
        if (auto cl = parser.content_length(); cl && *cl > cap) {
          body_too_large = true;
          return Fail(ErrBodyTooLarge);
        }
        // Set once: the parser counts every later chunk against it.
        parser.body_limit(cap);
        if (expects_continue && !continued) {
          continued = true;
          bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, breq.version()};
          beast::error_code wec;
          setDeadline(cs, opts.read_timeout);
          bhttp::write(stream, cont, wec);
          setDeadline(cs, std::chrono::milliseconds(0));
          if (wec) {
            body_broken = true;
            return Failf("http: {}", wec.message());
          }
        }
      }
      breq.body().data = out;
      breq.body().size = n;
      breq.body().more = true;
      beast::error_code rec;
      setDeadline(cs, opts.read_timeout);
      bhttp::read(stream, buffer, parser, rec);
      setDeadline(cs, std::chrono::milliseconds(0));
      if (rec == bhttp::error::need_buffer) rec = {};
      if (rec == bhttp::error::body_limit) {
        body_too_large = true;
        return Fail(ErrBodyTooLarge);
      }
      if (rec) {
        body_broken = true;
        return Failf("http: {}", rec.message());
      }
      return n - breq.body().size;
    };

    Response res;
    req.upgrade = [&]() -> Result<std::unique_ptr<WebSocket>> {
      if (!websocket::is_upgrade(breq)) {
        Error(res, "Bad Request", 400);
        return Failf("websocket: the client did not ask for an upgrade");
      }
      auto ws = std::make_unique<WebSocketImpl<Stream>>(*this, stream, opts.websocket_write_timeout,
                                                        opts.websocket_max_message_bytes);
      res.hijacked = true;
      cs.phase = Phase::kStream;
      {
        // A stream that starts during a shutdown ends at once.
        std::lock_guard<std::mutex> g(mu);
        if (shutting_down) cancel();
      }
      if (auto st = ws->accept(breq); !st) return Fail(st.error());
      return std::unique_ptr<WebSocket>(std::move(ws));
    };

    try {
      handler(req, res);
    } catch (...) {
      if (!res.hijacked) {
        res = Response();
        Error(res, "internal server error", 500);
      }
    }
    {
      std::lock_guard<std::mutex> g(mu);
      cs.cancel_req = nullptr;
    }
    cancel();
    if (res.hijacked) return false;  // the WebSocket owned and closed the connection
    if (body_too_large && res.status != 413) {
      // However the handler answered, the client is told why its body was cut.
      res = Response();
      Error(res, ErrBodyTooLarge.Message(), 413);
    }

    bool keep = breq.keep_alive() && !body_broken && !body_too_large;
    // A body nobody read would be taken for the next request.
    if (!parser.is_done()) keep = false;
    {
      std::lock_guard<std::mutex> g(mu);
      if (shutting_down) keep = false;
    }
    bool head = breq.method() == bhttp::verb::head;
    auto status = static_cast<bhttp::status>(res.status);
    bool has_type = res.headers.Has("Content-Type");
    bool bodyless =
        res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200);
    setDeadline(cs, opts.read_timeout);
    if (head) {
      bhttp::response<bhttp::empty_body> out{status, breq.version()};
      for (const auto& h : res.headers.All()) out.insert(h.name, h.value);
      if (!has_type && !res.body.empty())
        out.set(bhttp::field::content_type, "text/plain; charset=utf-8");
      out.set(bhttp::field::date, httpDate());
      if (!bodyless) out.set(bhttp::field::content_length, std::to_string(res.body.size()));
      out.keep_alive(keep);
      bhttp::write(stream, out, ec);
    } else {
      bhttp::response<bhttp::string_body> out{status, breq.version()};
      for (const auto& h : res.headers.All()) {
        if (beast::iequals(h.name, "Content-Length")) continue;
        out.insert(h.name, h.value);
      }
      if (!has_type && !res.body.empty() && !bodyless)
        out.set(bhttp::field::content_type, "text/plain; charset=utf-8");
      out.set(bhttp::field::date, httpDate());
      if (!bodyless) out.body() = std::move(res.body);
      out.keep_alive(keep);
      out.prepare_payload();
      bhttp::write(stream, out, ec);
    }
    setDeadline(cs, std::chrono::milliseconds(0));
    if (ec) return false;
    if (!keep) return true;
    served_one = true;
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

Status Server::Serve() {
  auto& im = *impl_;
  {
    std::lock_guard<std::mutex> g(im.mu);
    if (im.shutting_down) return Ok();
    if (!im.acceptor.is_open()) return Failf("http: server is not listening");
    im.serving = true;
  }
  auto work = net::make_work_guard(im.ioc);
  net::post(im.ioc, [&im] {
    im.armAccept();
    im.reap();
  });
  im.ioc.run();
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
        if (p == Phase::kKeepAlive || p == Phase::kHeader) im->shutSocket(*cs);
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
    // The acceptor belongs to the io thread.
    auto p = std::make_shared<std::promise<void>>();
    auto f = p->get_future();
    net::post(im->ioc, [im, p] {
      beast::error_code ec;
      im->acceptor.close(ec);
      im->reaper.cancel();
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
    for (auto& [id, cs] : im->conns) im->shutSocket(*cs);
  }
  im->cv.wait(lock, [&] { return im->conns.empty(); });
  im->stopped = true;
  lock.unlock();
  im->cancel_base();
  im->ioc.stop();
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

}  // namespace vl::httpserver
