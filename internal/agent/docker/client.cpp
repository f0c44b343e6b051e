/*
 * Talks HTTP/1.1 to a container engine over a Unix socket, plain TCP or TLS, using blocking I/O.
 * The host URL is parsed once into an Endpoint; after that each request opens its own connection,
 * sends itself, and leaves the answer for the caller to read whole, as a body stream, or as a raw
 * two-way stream after an upgrade. The first versioned request may trigger a ping to settle the
 * API version, which is then shared under a mutex by later calls. Cancelling a request's context
 * shuts its socket down, so a blocked read or write returns and the context's error is reported.
 * An HTTP error status is not a failure of the plain or streamed calls: their callers have to
 * check it.
 */
#include "internal/agent/docker/client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "internal/shared/json/json.h"
#include "internal/shared/text/quote.h"

namespace vl::agent::docker {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using unix_proto = asio::local::stream_protocol;

namespace {

// The size test must come first, because std::equal reads as many characters of `b` as `a` has.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: std::tolower is undefined for negative values, which a plain char
           // above 127 can be.
           return std::tolower((unsigned char)x) == std::tolower((unsigned char)y);
         });
}

// The first match wins when a header repeats. A missing header and one with an empty value both
// give "".
template <class Fields>
std::string headerOf(const Fields& f, std::string_view name) {
  for (const auto& h : f) {
    if (iequals(h.name_string(), name)) return std::string(h.value());
  }
  return "";
}

// The result carries its own '?', so it can be appended to a path as it is: {all: 1, name: "a b"}
// gives "?all=1&name=a%20b", and no parameters give "". Pairs go out in their given order,
// repeated keys included.
std::string encodeQuery(const Params& q) {
  std::string out;
  for (const auto& [k, v] : q) {
    out += out.empty() ? '?' : '&';
    out += EscapePathSegment(k);
    out += '=';
    out += EscapePathSegment(v);
  }
  return out;
}

// Where and how to reach the engine, parsed once from the host URL.
struct Endpoint {
  // `kind` decides which fields count: a socket uses `path`, TCP uses `host`, `port` and `tls`.
  // `hostHeader` is filled for both.
  enum Kind { kUnix, kTCP } kind = kUnix;
  std::string path;  // unix
  std::string host;  // tcp
  std::string port;
  bool tls = false;
  std::string hostHeader;
};

// Splits the URL at "://" and fills an Endpoint without touching the network. A missing or empty
// scheme, an unknown scheme, or an empty socket path or host name is an error.
Result<Endpoint> parseHost(const ClientOptions& opts) {
  std::string_view h = opts.host;
  auto pos = h.find("://");
  if (pos == std::string_view::npos || pos == 0)
    return Failf("unable to parse docker host `{}`", h);
  std::string_view scheme = h.substr(0, pos), rest = h.substr(pos + 3);
  Endpoint e;
  if (scheme == "unix") {
    if (rest.empty()) return Failf("unable to parse docker host `{}`", h);
    e.kind = Endpoint::kUnix;
    e.path = std::string(rest);
    e.hostHeader = "docker";  // any name will do on a socket
    return e;
  }
  if (scheme != "tcp" && scheme != "http" && scheme != "https") {
    return Failf("cannot apply host to transport: unsupported protocol {}", vl::Quote(scheme));
  }
  e.kind = Endpoint::kTCP;
  // Drop a trailing path ("tcp://host:2376/").
  if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  std::string_view hostPart = rest, portPart;
  // Brackets mark an IPv6 address, whose own colons must not be taken for the port separator.
  // "[::1]:2376" gives host "::1" and port "2376"; the Host header keeps the brackets.
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return Failf("unable to parse docker host `{}`", h);
    hostPart = rest.substr(1, close - 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') portPart = rest.substr(close + 2);
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    hostPart = rest.substr(0, colon);
    portPart = rest.substr(colon + 1);
  }
  if (hostPart.empty()) return Failf("unable to parse docker host `{}`", h);
  // "https" means TLS in any case, "tcp" becomes TLS when TLS options are present, and "http"
  // stays plain even then.
  e.tls = scheme == "https" || (scheme == "tcp" && opts.tls.has_value());
  e.host = std::string(hostPart);
  e.port = portPart.empty() ? (e.tls ? "2376" : "2375") : std::string(portPart);
  e.hostHeader = std::string(rest);
  return e;
}

// Connects without blocking past the context: an engine whose listen queue is
// full (it stopped accepting) makes a blocking connect(2) wait forever.
Status connectUnix(const Context& ctx, unix_proto::socket& sock, const std::string& path) {
  beast::error_code ec;
  sock.open(unix_proto(), ec);
  if (ec) return Fail(Error(ec.message()));
  // Zeroing the structure also ends the copied path with a NUL, since the length check below
  // leaves at least one byte free. On Linux, where sun_path has 108 bytes, 107 is the longest path
  // accepted.
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return Fail(Error(std::strerror(ENAMETOOLONG)));
  std::memcpy(sa.sun_path, path.data(), path.size());
  const int fd = sock.native_handle();
  // The old flags are put back once connected, so later blocking I/O finds the descriptor as it
  // was. The failure returns leave it non-blocking, as the caller then drops the socket.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  for (;;) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) break;
    if (errno == EINTR) continue;
    // On a non-blocking Unix socket EAGAIN means a full queue, which may drain. Other errors, such
    // as a socket file that does not exist, end the attempt at once.
    if (errno != EAGAIN) return Fail(Error(std::strerror(errno)));
    // The queue is full: try again shortly, until the context ends.
    if (ctx.Wait(std::chrono::milliseconds(20))) return Fail(ctx.ErrOrCanceled());
  }
  ::fcntl(fd, F_SETFL, flags);
  return Ok();
}

}  // namespace

// One connection to the engine. The cancel registration is declared last so it is
// released before the socket closes: the callback never touches a closed fd.
struct Conn {
  // Declared first so that it is destroyed last: the sockets below refer to it. For the same
  // reason `sslCtx` stands before `tlsStream`.
  asio::io_context ioc;
  // connect() fills exactly one of `unixSock`, `tcpSock` and `tlsStream`. With TLS the stream owns
  // the TCP socket and `tcpSock` stays empty.
  std::optional<unix_proto::socket> unixSock;
  std::optional<tcp::socket> tcpSock;
  std::unique_ptr<asio::ssl::context> sslCtx;
  std::optional<asio::ssl::stream<tcp::socket>> tlsStream;
  // Bytes received but not yet consumed. A header read may pull in the start of the body, so later
  // reads on this connection have to go through the same buffer.
  beast::flat_buffer buf;
  Context ctx;
  // A streamed body that could not be sent whole because the engine stopped
  // reading: its answer (an error, normally) is still read and wins.
  std::optional<Error> writeErr;
  CancelRegistration cancelReg;

  // The descriptor under whichever transport is in use; for TLS that is the TCP socket below the
  // encryption. Must not be called before a transport is set.
  int fd() {
    if (unixSock) return unixSock->native_handle();
    if (tlsStream) return tlsStream->next_layer().native_handle();
    return tcpSock->native_handle();
  }

  // Runs `f` on the active transport. All three calls are compiled, so `f` must accept each stream
  // type and return the same type for each.
  template <class F>
  auto with(F&& f) {
    if (unixSock) return f(*unixSock);
    if (tlsStream) return f(*tlsStream);
    return f(*tcpSock);
  }

  // Ends blocked reads and writes of other threads. shutdown(2) is safe to call
  // while another thread is inside read(2) on the same socket.
  void abort() { ::shutdown(fd(), SHUT_RDWR); }

  // The error to report for a failed I/O: the context's when it ended the call.
  Error ioError(const beast::error_code& ec, std::string_view what) const {
    // The context is asked first because a cancel shows up here as a mere end of file or broken
    // pipe, caused by abort().
    if (auto e = ctx.Err()) return *e;
    return Errorf("{}: {}", what, ec.message());
  }
};

// Builds connections and sends requests on them. Client::New fills both fields before the client
// is handed out; the methods here just read them.
struct Client::Impl {
  Endpoint ep;
  std::optional<TLSOptions> tls;

  // Returns a connection ready for a request, with any TLS handshake done and cancellation hooked
  // up. On failure the half-built Conn is destroyed, which closes its socket.
  Result<std::unique_ptr<Conn>> connect(const Context& ctx, const std::string& hostURL) {
    if (auto e = ctx.Err()) return Fail(*e);
    auto c = std::make_unique<Conn>();
    c->ctx = ctx;
    beast::error_code ec;
    auto cannot = [&](const std::string& why) {
      return Fail(
          Errorf("Cannot connect to the Docker daemon at {}. Is the docker daemon running?: {}",
                 hostURL, why));
    };
    if (ep.kind == Endpoint::kUnix) {
      c->unixSock.emplace(c->ioc);
      if (auto st = connectUnix(ctx, *c->unixSock, ep.path); !st) {
        // connectUnix also fails when the context ends while it waits; that must not be reported
        // as an engine that is not running.
        if (auto e = ctx.Err()) return Fail(*e);
        return cannot(st.error().Message());
      }
    } else {
      tcp::resolver resolver(c->ioc);
      auto results = resolver.resolve(ep.host, ep.port, ec);
      if (ec) return cannot(ec.message());
      if (ep.tls) {
        c->sslCtx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
        c->sslCtx->set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                               asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
        // An "https" host may come without TLS options; the defaults of TLSOptions then apply.
        const TLSOptions opts = tls.value_or(TLSOptions{});
        if (!opts.ca_file.empty()) {
          c->sslCtx->load_verify_file(opts.ca_file, ec);
          if (ec)
            return Fail(Errorf("could not read CA certificate {}: {}", vl::Quote(opts.ca_file),
                               ec.message()));
        } else {
          c->sslCtx->set_default_verify_paths(ec);
        }
        // The certificate and its key go together: the key is loaded only if the certificate was,
        // and one check covers both.
        if (!opts.cert_file.empty()) {
          c->sslCtx->use_certificate_chain_file(opts.cert_file, ec);
          if (!ec) c->sslCtx->use_private_key_file(opts.key_file, asio::ssl::context::pem, ec);
          if (ec) return Fail(Errorf("could not load X509 key pair: {}", ec.message()));
        }
        // verify_peer checks the certificate chain; the callback set below also ties the
        // certificate to the host name being dialled.
        c->sslCtx->set_verify_mode(opts.verify ? asio::ssl::verify_peer : asio::ssl::verify_none);
        c->tlsStream.emplace(c->ioc, *c->sslCtx);
        if (opts.verify)
          c->tlsStream->set_verify_callback(asio::ssl::host_name_verification(ep.host));
        // Sends the server name in the handshake, so it has to be set before handshake() runs.
        SSL_set_tlsext_host_name(c->tlsStream->native_handle(), ep.host.c_str());
        asio::connect(c->tlsStream->next_layer(), results, ec);
        if (ec) return cannot(ec.message());
      } else {
        c->tcpSock.emplace(c->ioc);
        asio::connect(*c->tcpSock, results, ec);
        if (ec) return cannot(ec.message());
      }
    }
    // The plain pointer stays valid when the unique_ptr is moved on to a stream object, because
    // the Conn itself stays put on the heap. Registering before the handshake lets a cancel end a
    // handshake that hangs.
    Conn* raw = c.get();
    c->cancelReg = ctx.OnCancel([raw] { raw->abort(); });
    if (c->tlsStream) {
      c->tlsStream->handshake(asio::ssl::stream_base::client, ec);
      if (ec) return Fail(c->ioError(ec, "tls handshake"));
    }
    return c;
  }

  // The header, then the producer's bytes as chunks, then the last chunk. A
  // producer failure drops the connection without the last chunk.
  static Status sendChunked(Conn& c, http::request<http::string_body>& r,
                            const std::function<Result<size_t>(char*, size_t)>& produce) {
    beast::error_code ec;
    // The serializer is used for the header alone; the chunks are then framed by hand, so the
    // producer's data is never held in memory as a whole.
    http::request_serializer<http::string_body> sr(r);
    c.with([&](auto& s) {
      http::write_header(s, sr, ec);
      return 0;
    });
    if (ec) return Fail(c.ioError(ec, "write request"));
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto n = produce(buf.data(), buf.size());
      if (!n) {
        // Without the last chunk the engine can tell that the body was cut short and does not take
        // it for a complete one.
        c.abort();
        return Fail(n.error());
      }
      // A chunk is its size in hex, the data, and a line end: 65536 bytes start with "10000\r\n".
      // For a size of 0 the same code writes "0\r\n\r\n", which is the last chunk.
      std::string head = fmt::format("{:x}\r\n", *n);
      std::vector<asio::const_buffer> parts{asio::buffer(head)};
      if (*n > 0) parts.push_back(asio::buffer(buf.data(), *n));
      parts.push_back(asio::buffer(std::string_view("\r\n")));
      c.with([&](auto& s) { return asio::write(s, parts, ec); });
      if (ec) {
        // The engine may have answered early (a missing container); read that.
        c.writeErr = c.ioError(ec, "write request body");
        // Ok here lets the caller go on to read the answer. If that read fails too, Do and Open
        // report `writeErr` instead, as the earlier cause.
        return Ok();
      }
      // A producer ends the body by returning 0, so it must not return 0 merely because it has
      // nothing yet.
      if (*n == 0) return Ok();
    }
  }

  // Returns the connection with the request sent and the answer still unread. `target` must
  // already hold the version prefix and the encoded query.
  Result<std::unique_ptr<Conn>> send(const Context& ctx, const std::string& hostURL,
                                     const std::string& target, const Request& req, bool upgrade) {
    auto c = connect(ctx, hostURL);
    if (!c) return Fail(c.error());
    http::request<http::string_body> r;
    r.version(11);
    r.method_string(req.method);
    r.target(target);
    r.set(http::field::host, ep.hostHeader);
    r.set(http::field::user_agent, "vl-agent");
    // set() replaces, so the caller's headers can override the host and user agent above, while
    // the upgrade headers and a non-empty content type set below override the caller's.
    for (const auto& [k, v] : req.headers) r.set(k, v);
    if (upgrade) {
      r.set(http::field::connection, "Upgrade");
      r.set(http::field::upgrade, "tcp");
    }
    beast::error_code ec;
    // A body reader takes precedence over `body`. Its length is unknown beforehand, hence the
    // chunked encoding.
    if (req.body_reader) {
      if (!req.content_type.empty()) r.set(http::field::content_type, req.content_type);
      r.chunked(true);
      if (auto st = sendChunked(**c, r, req.body_reader); !st) return Fail(st.error());
      return c;
    }
    // POST and PUT come through here even with an empty body, so that prepare_payload() states a
    // Content-Length of 0.
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
      if (!req.content_type.empty()) r.set(http::field::content_type, req.content_type);
      r.body() = req.body;
      r.prepare_payload();
    }
    (*c)->with([&](auto& s) {
      http::write(s, r, ec);
      return 0;
    });
    if (ec) return Fail((*c)->ioError(ec, "write request"));
    return c;
  }
};

namespace {

// Hands out a response body piece by piece. The header has been parsed before construction, so
// Status and Header work at once; the connection lives as long as this object.
class StreamImpl final : public BodyStream {
 public:
  StreamImpl(std::unique_ptr<Conn> c, std::unique_ptr<http::response_parser<http::buffer_body>> p)
      : conn_(std::move(c)), parser_(std::move(p)) {}
  int Status() const override { return static_cast<int>(parser_->get().result_int()); }
  std::string Header(std::string_view name) const override {
    return headerOf(parser_->get().base(), name);
  }
  // Returns the bytes placed in `buf`; 0 means the body has ended, or that `n` was 0.
  Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return 0;
    while (!parser_->is_done()) {
      auto& body = parser_->get().body();
      body.data = buf;
      body.size = n;
      beast::error_code ec;
      // read_some hands over what has arrived: a full read would wait for the
      // caller's whole buffer, holding back a slow log for minutes.
      conn_->with([&](auto& s) {
        http::read_some(s, conn_->buf, *parser_, ec);
        return 0;
      });
      // need_buffer merely says that the caller's buffer is full, which is a normal result here.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return Fail(conn_->ioError(ec, "read response body"));
      // The parser lowers body.size to the space left: with n = 4096 and 100 bytes arrived it
      // becomes 3996, so 100 is returned. If nothing but framing arrived, `got` is 0 and the loop
      // reads on, since returning 0 would signal the end.
      size_t got = n - body.size;
      if (got > 0) return got;
    }
    return 0;
  }

 private:
  std::unique_ptr<Conn> conn_;
  std::unique_ptr<http::response_parser<http::buffer_body>> parser_;
};

// The raw two-way stream after an upgrade. Close() may come from another thread to end a blocked
// Read; the descriptor itself is released with the Conn.
class UpgradedImpl final : public UpgradedConn {
 public:
  UpgradedImpl(std::unique_ptr<Conn> c, int status, Params headers)
      : conn_(std::move(c)), status_(status), headers_(std::move(headers)) {}
  ~UpgradedImpl() override { Close(); }
  int Status() const override { return status_; }
  std::string Header(std::string_view name) const override {
    for (const auto& [k, v] : headers_)
      if (iequals(k, name)) return v;
    return "";
  }
  Result<size_t> Read(char* buf, size_t n) override {
    // What the header read pulled in past the header belongs to the stream.
    if (conn_->buf.size() > 0) {
      // Takes no more than fits: with 10 bytes left over and n = 4, successive calls return 4, 4
      // and 2 before the socket is read again.
      size_t k = asio::buffer_copy(asio::buffer(buf, n), conn_->buf.data());
      conn_->buf.consume(k);
      return k;
    }
    beast::error_code ec;
    size_t got = conn_->with([&](auto& s) { return s.read_some(asio::buffer(buf, n), ec); });
    // A TLS peer that drops the connection without its closing message counts as a normal end,
    // like a plain end of file.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return 0;
    if (ec) {
      // After a local Close() the failed read is expected, so it is reported as the end of the
      // stream.
      if (closed_) return 0;
      return Fail(conn_->ioError(ec, "read"));
    }
    return got;
  }
  vl::Status Write(std::string_view data) override {
    beast::error_code ec;
    conn_->with(
        [&](auto& s) { return asio::write(s, asio::buffer(data.data(), data.size()), ec); });
    if (ec) return Fail(conn_->ioError(ec, "write"));
    return Ok();
  }
  // Ends the sending direction while Read keeps working, so the other side can see the end of
  // input and still send its remaining output.
  vl::Status CloseWrite() override {
    if (::shutdown(conn_->fd(), SHUT_WR) != 0)
      return Failf("close write: {}", std::strerror(errno));
    return Ok();
  }
  void Close() override {
    // The exchange lets one call through, so an explicit Close() followed by the destructor shuts
    // the socket down once.
    if (!closed_.exchange(true)) conn_->abort();
  }

 private:
  std::unique_ptr<Conn> conn_;
  int status_;
  Params headers_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return "";
}

// Reads up to the end of the body. A body of exactly `limit` bytes passes; one more byte gives an
// error, and what was read is discarded.
Result<std::string> BodyStream::ReadAll(size_t limit) {
  std::string out;
  std::vector<char> heapBuf(16384);  // off the small thread stack
  char* const buf = heapBuf.data();
  while (true) {
    auto n = Read(buf, heapBuf.size());
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > limit) return Failf("response body larger than {} bytes", limit);
    out.append(buf, *n);
  }
}

Client::Client(ClientOptions opts) : opts_(std::move(opts)), impl_(std::make_unique<Impl>()) {}
Client::~Client() = default;

// Checks the host URL but does not connect, so an engine that is down shows at the first request.
// parseHost must run before `opts` is moved from.
Result<std::shared_ptr<Client>> Client::New(ClientOptions opts) {
  auto ep = parseHost(opts);
  if (!ep) return Fail(ep.error());
  std::shared_ptr<Client> c(new Client(std::move(opts)));
  c->impl_->ep = std::move(*ep);
  c->impl_->tls = c->opts_.tls;
  c->version_ = c->opts_.api_version;
  // An empty version_ means "still to be negotiated" to APIVersion, so it must be filled here when
  // negotiation is off.
  if (c->version_.empty() && !c->opts_.negotiate) c->version_ = std::string(kMaxAPIVersion);
  return c;
}

// Returns the fixed or cached version, or pings the engine for it. A failed ping stores nothing,
// so the next call tries again.
Result<std::string> Client::APIVersion(const Context& ctx) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!version_.empty()) return version_;
  }
  // Negotiation happens outside the lock; two racing first requests both ping,
  // and both arrive at the same answer.
  Request ping;
  ping.path = "/_ping";
  // Required to avoid endless recursion: a versioned ping would call versionPrefix, which calls
  // this method.
  ping.unversioned = true;
  auto resp = Do(ctx, ping, 4096);
  if (!resp) return Fail(resp.error());
  std::string v = resp->Header("API-Version");
  if (v.empty()) v = "1.24";
  // The lower of the engine's version and kMaxAPIVersion is used. An engine that sends no version
  // header is taken as 1.24.
  if (CompareVersions(v, kMaxAPIVersion) > 0) v = std::string(kMaxAPIVersion);
  std::lock_guard<std::mutex> g(mu_);
  if (version_.empty()) version_ = v;
  return version_;
}

Result<std::string> Client::versionPrefix(const Context& ctx, const Request& req) {
  if (req.unversioned) return std::string();
  auto v = APIVersion(ctx);
  if (!v) return Fail(v.error());
  return "/v" + *v;
}

// Sends the request and reads the whole answer into memory; a body over `max_body` makes the call
// fail. With version 1.41 the path "/containers/json" is requested as "/v1.41/containers/json".
// The path is sent as given, so variable parts need EscapePathSegment first.
Result<Response> Client::Do(const Context& ctx, const Request& req, size_t max_body) {
  auto prefix = versionPrefix(ctx, req);
  if (!prefix) return Fail(prefix.error());
  auto c = impl_->send(ctx, opts_.host, *prefix + req.path + encodeQuery(req.query), req, false);
  if (!c) return Fail(c.error());
  http::response_parser<http::string_body> p;
  p.body_limit(max_body);
  // The answer to HEAD announces a body that never comes.
  if (req.method == "HEAD") p.skip(true);
  beast::error_code ec;
  (*c)->with([&](auto& s) {
    http::read(s, (*c)->buf, p, ec);
    return 0;
  });
  if (ec) return Fail((*c)->writeErr ? *(*c)->writeErr : (*c)->ioError(ec, "read response"));
  Response out;
  out.status = static_cast<int>(p.get().result_int());
  for (const auto& h : p.get())
    out.headers.emplace_back(std::string(h.name_string()), std::string(h.value()));
  out.body = std::move(p.get().body());
  return out;
}

// Returns once the header is in, leaving the body to the stream's Read. A non-2xx answer also
// comes back as a stream, whose Status the caller must check.
Result<std::unique_ptr<BodyStream>> Client::Open(const Context& ctx, const Request& req) {
  auto prefix = versionPrefix(ctx, req);
  if (!prefix) return Fail(prefix.error());
  auto c = impl_->send(ctx, opts_.host, *prefix + req.path + encodeQuery(req.query), req, false);
  if (!c) return Fail(c.error());
  auto p = std::make_unique<http::response_parser<http::buffer_body>>();
  // Beast's parser limits a body's size by default, which would break off a long log or a large
  // export.
  p->body_limit(boost::none);
  beast::error_code ec;
  (*c)->with([&](auto& s) {
    http::read_header(s, (*c)->buf, *p, ec);
    return 0;
  });
  if (ec) return Fail((*c)->writeErr ? *(*c)->writeErr : (*c)->ioError(ec, "read response header"));
  return std::unique_ptr<BodyStream>(new StreamImpl(std::move(*c), std::move(p)));
}

// Unlike Do and Open, this turns an error status into an Error itself, so a returned connection
// has status 101 or 2xx.
Result<std::unique_ptr<UpgradedConn>> Client::Upgrade(const Context& ctx, const Request& req) {
  auto prefix = versionPrefix(ctx, req);
  if (!prefix) return Fail(prefix.error());
  auto c = impl_->send(ctx, opts_.host, *prefix + req.path + encodeQuery(req.query), req, true);
  if (!c) return Fail(c.error());
  // Only the header is read here: after it comes the raw stream.
  http::response_parser<http::empty_body> p;
  beast::error_code ec;
  (*c)->with([&](auto& s) {
    http::read_header(s, (*c)->buf, p, ec);
    return 0;
  });
  if (ec) return Fail((*c)->ioError(ec, "read response header"));
  int status = static_cast<int>(p.get().result_int());
  Params headers;
  for (const auto& h : p.get())
    headers.emplace_back(std::string(h.name_string()), std::string(h.value()));
  if (status != 101 && (status < 200 || status > 299)) {
    // An error answer carries a normal body: read it for the message.
    http::response_parser<http::string_body> full(std::move(p));
    full.body_limit(65536);
    (*c)->with([&](auto& s) {
      http::read(s, (*c)->buf, full, ec);
      return 0;
    });
    std::string body = full.get().body();
    Response r{status, headers, body};
    auto st = CheckStatus(r);
    return Fail(st ? Errorf("unexpected status {}", status) : st.error());
  }
  return std::unique_ptr<UpgradedConn>(new UpgradedImpl(std::move(*c), status, std::move(headers)));
}

// Turns a status outside 200 to 299 into an Error. The text is the JSON "message" field if there
// is one, else the raw body without trailing line ends, else the status line, as in "500 Internal
// Server Error".
Status CheckStatus(const Response& resp) {
  if (resp.status >= 200 && resp.status < 300) return Ok();
  std::string msg;
  if (auto j = vl::json::Parse(resp.body);
      j && j->is_object() && j->contains("message") && (*j)["message"].is_string()) {
    msg = (*j)["message"].get<std::string>();
  } else if (!resp.body.empty()) {
    msg = resp.body;
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
  } else {
    msg = fmt::format("{} {}", resp.status,
                      http::obsolete_reason(static_cast<http::status>(resp.status)));
  }
  Error e("Error response from daemon: " + msg);
  // Marks the error so that callers can tell a missing object or a conflict apart without matching
  // the text.
  if (resp.status == 404) e.Also(ErrNotFound);
  if (resp.status == 409) e.Also(ErrConflict);
  return Fail(std::move(e));
}

// Percent-encodes all but letters, digits and "-_.~". A slash is encoded too, "a/b" becoming
// "a%2Fb", so pass single segments and not whole paths.
std::string EscapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned is needed both for std::isalnum and for the shift below, which must give an index
  // from 0 to 15.
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

// Compares part by part as numbers, returning -1, 0 or 1: "1.9" is below "1.41" because 9 < 41,
// though as text it would sort above.
int CompareVersions(std::string_view a, std::string_view b) {
  // Cuts the first part off `s` and returns its value. An empty or non-numeric part counts as 0,
  // so "1.4" equals "1.4.0".
  auto next = [](std::string_view& s) {
    int v = 0;
    auto dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    std::from_chars(part.data(), part.data() + part.size(), v);
    s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
    return v;
  };
  while (!a.empty() || !b.empty()) {
    int x = next(a), y = next(b);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Runs a request and parses its body as JSON, within Do's default size limit. Transport errors,
// error statuses and malformed JSON all come back as an Error.
Result<nlohmann::json> GetJSON(const Context& ctx, Client& c, const std::string& path,
                               const Params& query) {
  Request r;
  r.path = path;
  r.query = query;
  auto resp = c.Do(ctx, r);
  if (!resp) return Fail(resp.error());
  if (auto st = CheckStatus(*resp); !st) return Fail(st.error());
  return vl::json::Parse(resp->body);
}

// Picks the host in this order: the argument, DOCKER_HOST, podman's own socket if that is the
// runtime, then kDefaultDockerHost. An empty runtime means docker.
Result<std::shared_ptr<Client>> NewClientForRuntime(std::string_view runtime,
                                                    std::string_view host) {
  if (runtime.empty()) runtime = "docker";
  if (runtime != "docker" && runtime != "podman") {
    return Failf("unsupported container runtime {} (use docker or podman)", vl::Quote(runtime));
  }
  // An unset variable and an empty one are treated alike.
  auto env = [](const char* k) -> std::string {
    const char* v = std::getenv(k);
    return v ? v : "";
  };
  std::string h(host);
  if (h.empty()) h = env("DOCKER_HOST");
  if (runtime == "podman" && h.empty()) {
    if (::getuid() == 0) {
      h = "unix:///run/podman/podman.sock";
    } else {
      std::string dir = env("XDG_RUNTIME_DIR");
      if (dir.empty()) dir = fmt::format("/run/user/{}", ::getuid());
      if (dir.back() != '/') dir += '/';
      h = "unix://" + dir + "podman/podman.sock";
    }
  }
  ClientOptions o;
  if (std::string certPath = env("DOCKER_CERT_PATH"); !certPath.empty()) {
    TLSOptions t;
    t.ca_file = certPath + "/ca.pem";
    t.cert_file = certPath + "/cert.pem";
    t.key_file = certPath + "/key.pem";
    // Any non-empty value turns verification on, whatever it says.
    t.verify = !env("DOCKER_TLS_VERIFY").empty();
    o.tls = t;
  }
  o.api_version = env("DOCKER_API_VERSION");
  o.host = h.empty() ? std::string(kDefaultDockerHost) : h;
  if (runtime == "docker") {
    // A version given in the environment is used as it stands; without one the client negotiates.
    o.negotiate = o.api_version.empty();
  } else {
    // Podman gets a fixed version, which replaces whatever DOCKER_API_VERSION supplied above.
    o.api_version = std::string(kPodmanAPIVersion);
    o.negotiate = false;
  }
  return Client::New(std::move(o));
}

}  // namespace vl::agent::docker
