#pragma once
// One client connection of the REST listener (Conn<Stream>, plain or TLS):
// its request's header and small body read on its I/O thread, the handler
// run on the pool (or inline), the answer written, keep-alive, and the body
// reads a handler asks for.

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "internal/quorlane/httpserver/server_impl.h"

namespace vl::httpserver {

namespace bhttp = beast::http;

// A body up to this long, with its length declared, is read on the I/O
// threads before the handler runs: a client that sends a small body slowly
// holds no handler thread. Longer bodies are read when the handler asks.
constexpr size_t kPrefetchBodyBytes = 64 << 10;
// The most Beast reads from the socket at once.
constexpr size_t kBodyReadBytes = 64 << 10;
// A body of declared length is read from the socket straight into the
// handler's buffer, each this much within the read timeout, and up to
// kDirectTripBytes of it before the handler thread is woken: a fast sender
// fills a large buffer in one hand-over, a slow one is held to the same pace.
constexpr size_t kDirectReadBytes = 1 << 20;
constexpr size_t kDirectTripBytes = 4 << 20;
// Meanwhile the kernel wakes the I/O thread once this much has arrived, not
// at every segment, as long as at least that much of the body is still to
// come (so the wait is always met by the body itself).
constexpr size_t kDirectWakeBytes = 256 << 10;
// A body nobody read (refused, or past its limit) is read and dropped up to
// this many bytes after the answer, so a client that reads only after sending
// sees the answer rather than a reset; past it, or once the client falls
// silent, the connection closes. A declared body longer than this is not
// read at all. Dropped bytes cost no memory, only the reading.
constexpr size_t kMaxDrainBytes = 16 << 20;
constexpr auto kDrainQuiet = std::chrono::milliseconds(500);
// And for at most this long in all: a client that drips its body keeps its
// connection no longer.
constexpr auto kDrainTotal = std::chrono::seconds(10);

// Beast keeps a header field's offsets in 16 bits and throws past them; a
// header limit below that answers 431 instead.
constexpr size_t kMaxHeaderLimit = 65535;

// Beast's request parser, refusing obsolete line folding in any field: a
// folded value is one line to us and may be two to a proxy in front, which
// is how a request is smuggled past it. Beast reads a folded value into a
// buffer of its own; an unfolded one is a view of the bytes read, right after
// its name, the colon and blanks.
class RequestParser : public bhttp::request_parser<bhttp::buffer_body> {
 public:
  explicit RequestParser(const beast::flat_buffer& in) : in_(in) {}

 private:
  void on_field_impl(bhttp::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& ec) override {
    if (folded(name_string, value)) {
      ec = bhttp::error::bad_value;
      return;
    }
    get().insert(name, name_string, value);
  }
  bool folded(beast::string_view name, beast::string_view value) const {
    auto d = in_.data();
    const char* begin = static_cast<const char*>(d.data());
    const char* end = begin + d.size();
    const char* after = name.data() + name.size();
    if (value.data() < after || value.data() + value.size() > end || after < begin) return true;
    if (after == value.data() || *after != ':') return true;
    for (const char* p = after + 1; p < value.data(); ++p)
      if (*p != ' ' && *p != '\t') return true;
    return false;
  }
  const beast::flat_buffer& in_;
};

// Why a request's framing is refused (400, or 501 for a transfer coding we do
// not decode), or nullopt. Every hop must find the same end of the body: only
// plain "chunked" or a Content-Length frames one, and HTTP/1.1 asks for
// exactly one Host.
std::optional<bhttp::status> FramingFault(const bhttp::request<bhttp::buffer_body>& req);

// "Tue, 15 Dec 2026 17:00:00 GMT", formatted once a second per I/O thread.
const std::string& httpDate();
// The subject common name of a client certificate the handshake verified.
std::string clientName(SSL* ssl);

// A produced body between its producer (the handler's thread) and the
// connection's loop: pieces wait here, kProducedWindow bytes of them at most,
// until the loop takes them. The loop, finding none, leaves a wake that the
// next piece (or the end) posts back to it.
class ProducedPipe final : public BodyWriter {
 public:
  explicit ProducedPipe(const Context& parent) {
    auto [c, cancel] = Context::WithCancel(parent);
    ctx_ = c;
    cancel_ = cancel;
  }
  ~ProducedPipe() override { cancel_(); }

  Status Write(std::string_view bytes) override;
  const Context& ctx() const override { return ctx_; }

  // The producer has returned: the body is whole, or failed.
  void End(const Status& st);
  // The connection has gone: a waiting Write fails now, every later one at
  // once, and the producer's context ends.
  void Abandon();

  enum class Took { kPiece, kWait, kEnd, kFailed };
  // On the loop: the next piece into `out`; kWait when none is there yet
  // (`wake` then runs, on whichever thread, once one or the end is).
  Took Take(std::string& out, std::function<void()> wake);

 private:
  std::mutex mu_;
  std::condition_variable room_;
  std::deque<std::string> pieces_;
  size_t queued_ = 0;
  bool ended_ = false, failed_ = false, gone_ = false;
  std::function<void()> wake_;
  Context ctx_;
  CancelFunc cancel_;
};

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
  bool inline_returned = false;  // on the loop: its inline handler returned, the answer to come
  // A body its producer makes while it is sent (Response::body_producer).
  std::shared_ptr<ProducedPipe> produced;
  // Suspended (Suspend): its answer goes out once both the handler has
  // returned and the answer was given, whichever is last; the peer is watched
  // until then.
  std::atomic<bool> suspended{false};
  std::atomic<int> suspend_pending{2};
  std::atomic<bool> suspend_answered{false};
};

template <class Stream>
constexpr bool kTLS = !std::is_same_v<Stream, tcp::socket>;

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

  // Into out[got, n) from the socket, kDirectReadBytes within each read
  // timeout; `p` gets what arrived. `after`: body bytes beyond `n`, which
  // bound how much may be waited for at once. On the strand.
  template <class Promise>
  void readDirect(char* out, size_t n, size_t got, uint64_t after, Promise p) {
    const int wake = static_cast<int>(std::min<uint64_t>(kDirectWakeBytes, after));
    if constexpr (!kTLS<Stream>) {
      beast::error_code ec;
      if (got == 0 && wake > 1)
        sock().set_option(net::socket_base::receive_low_watermark(wake), ec);
    }
    arm(srv_->opts.read_timeout);
    const size_t k = std::min(n - got, kDirectReadBytes);
    net::async_read(stream_, net::buffer(out + got, k),
                    [self = this->shared_from_this(), out, n, got, after, wake, p](
                        beast::error_code ec, size_t m) {
                      self->disarm();
                      if (ec || got + m == n) {
                        if constexpr (!kTLS<Stream>) {
                          beast::error_code ignored;
                          if (wake > 1)
                            self->sock().set_option(net::socket_base::receive_low_watermark(1),
                                                    ignored);
                        }
                        return p->set_value({ec, got + m, false});
                      }
                      self->readDirect(out, n, got + m, after, p);
                    });
  }

  void end() {
    // A producer still making this connection's body stops.
    if (produced_) {
      produced_->Abandon();
      produced_.reset();
    }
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

  // Whether the request's body was read to its end, by the parser or past it.
  bool bodyDone() const { return parser_->is_done() || (direct_body_ && direct_left_ == 0); }
  std::optional<uint64_t> bodyLeft() const {
    if (direct_body_) return direct_left_;
    if (auto left = parser_->content_length_remaining()) return *left;
    return std::nullopt;
  }

  void readHeader() {
    if (stopping()) return end();
    phase = Phase::kHeader;
    arm(srv_->opts.header_timeout);
    parser_.emplace(buffer_);
    parser_->header_limit(
        static_cast<uint32_t>(std::min(srv_->opts.max_header_bytes, kMaxHeaderLimit)));
    // The route's own limit applies when a handler reads the body.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    if constexpr (!kTLS<Stream>) {
      if (headerNow()) return;
    }
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  // A header that has arrived whole is parsed here and served at once, not
  // after the read's completion has waited its turn in the loop's queue
  // behind every other connection's work. Whatever is not whole yet (or
  // fails to read) goes the usual way, which picks up where this left off.
  bool headerNow() {
    beast::error_code ec;
    auto parse = [&] {
      if (buffer_.size() == 0) return false;
      size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == bhttp::error::need_more) {
        ec = {};
        return false;
      }
      return ec || parser_->is_header_done();
    };
    if (!parse() && !ec) {
      constexpr size_t kRead = 4096;
      if (buffer_.max_size() - buffer_.size() < kRead) return false;
      auto room = buffer_.prepare(kRead);
      ssize_t n = ::recv(sock().native_handle(), room.data(), room.size(), MSG_DONTWAIT);
      if (n <= 0) return false;
      buffer_.commit(static_cast<size_t>(n));
      if (!parse() && !ec) return false;
    }
    onHeader(ec);
    return true;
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
    if (auto fault = FramingFault(parser_->get())) {
      return answerAndClose(*fault, *fault == bhttp::status::not_implemented ? "501 Not Implemented"
                                                                             : "400 Bad Request");
    }
    served = true;
    direct_body_ = false;
    direct_left_ = 0;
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
  // True when the handler suspended the request: the answer comes later.
  bool runHandler(const std::shared_ptr<Job>& job, const std::shared_ptr<Response>& res);
  // A suspended request's handler has returned, or its answer was given: the
  // second of the two ends the request and writes the answer (a produced
  // body's producer then runs on a thread of the pool).
  void suspendStep(const std::shared_ptr<Job>& job, const std::shared_ptr<Response>& res);
  // While a request is suspended, a client that hangs up ends its context.
  void watchPeer(std::weak_ptr<Job> job);
  void runInline(const std::shared_ptr<Job>& job, const std::shared_ptr<Response>& res);
  // Hands the request to the handler pool (503 when it refuses).
  void submit(const std::shared_ptr<Job>& job, const std::shared_ptr<Response>& res);
  void call(Request& req, Response& res);
  // The request's context ends and its body memory goes back.
  void endRequest(Job& job);
  void finish(const std::shared_ptr<Job>& job, const std::shared_ptr<Response>& res);
  void afterWrite(bool keep, bool drain);
  struct Streamed;
  void writeStreamed(const std::shared_ptr<Response>& res, unsigned version, bool keep, bool drain);
  void pumpStreamed(const std::shared_ptr<Streamed>& s, bool keep, bool drain);
  // On a handler thread once the handler returned: runs the producer of a
  // produced body while the loop sends what it writes.
  void produce(const std::shared_ptr<Job>& job, const std::shared_ptr<Response>& res);
  struct Produced;
  void writeProduced(const std::shared_ptr<Response>& res, std::shared_ptr<ProducedPipe> pipe,
                     unsigned version, bool keep, bool drain);
  void pumpProduced(const std::shared_ptr<Produced>& s, bool keep, bool drain);
  // Writes the header of `s->msg`, then pumps its body with `pump`.
  template <class S>
  void startBody(const std::shared_ptr<S>& s, bool keep, bool drain,
                 void (Conn::*pump)(const std::shared_ptr<S>&, bool, bool)) {
    s->sr.emplace(s->msg);
    arm(srv_->opts.read_timeout);
    bhttp::async_write_header(
        stream_, *s->sr,
        [self = this->shared_from_this(), s, keep, drain, pump](beast::error_code ec, size_t) {
          self->disarm();
          if (ec) return self->end();
          ((*self).*pump)(s, keep, drain);
        });
  }
  // Reads and drops up to `left` bytes within kDrainTotal, then closes.
  void startDrain(size_t left) {
    drain_until_ = std::chrono::steady_clock::now() + kDrainTotal;
    drain(left);
  }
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
                         // What the client sent on is read and dropped, so
                         // the close does not reset the answer away.
                         self->startDrain(kMaxDrainBytes);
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
  std::optional<RequestParser> parser_;
  std::shared_ptr<Job> job_;
  bool served_one_ = false;
  bool expects_continue_ = false;
  // The body goes past the parser (a declared length, read straight into the
  // handler's buffer): what of it is still to come. Set and read by the
  // handler thread while it runs, by the strand only after it.
  bool direct_body_ = false;
  uint64_t direct_left_ = 0;
  std::chrono::steady_clock::time_point drain_until_;
  // The produced body being sent, on the strand.
  std::shared_ptr<ProducedPipe> produced_;

  friend class WsCore<Stream>;
};

extern template class Conn<tcp::socket>;
extern template class Conn<beast::ssl_stream<tcp::socket>>;

}  // namespace vl::httpserver
