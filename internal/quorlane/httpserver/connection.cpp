#include "internal/quorlane/httpserver/connection.h"

#include <malloc.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <exception>
#include <span>
#include <vector>

#include <boost/beast/websocket/rfc6455.hpp>

#include "internal/quorlane/httpserver/websocket.h"
#include "internal/shared/workpool/workpool.h"

namespace vl::httpserver {

namespace websocket = beast::websocket;

namespace {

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

// The header of an answer whose body is sent in pieces: the handler's fields
// but its own framing, then the announced length, or chunks (none before
// HTTP/1.1, whose body ends where the connection does).
void streamHead(bhttp::response<bhttp::buffer_body>& msg, const Response& res, unsigned version,
                bool keep, std::optional<uint64_t> length) {
  msg.result(static_cast<bhttp::status>(res.status));
  msg.version(version);
  for (const auto& h : res.headers.All()) {
    if (beast::iequals(h.name, "Content-Length") || beast::iequals(h.name, "Transfer-Encoding"))
      continue;
    msg.insert(h.name, h.value);
  }
  msg.set(bhttp::field::date, httpDate());
  msg.keep_alive(keep);
  if (length) {
    msg.content_length(*length);
  } else if (version >= 11) {
    msg.chunked(true);
  }
  msg.body().data = nullptr;
  msg.body().more = true;
}

// What a failure's log line names: the route's pattern once the router has
// matched one, else the method and path (never the query, which may carry a
// stream's token).
std::string routeOf(const Request& r) {
  if (!r.pattern.empty()) return r.pattern;
  constexpr size_t kLongest = 256;  // a path is the client's to make long
  return r.method + " " + r.path.substr(0, kLongest);
}

// A Host value is a URI host and an optional port: no blank, slash, "@" or
// other byte outside that grammar (an empty value is allowed).
bool validHostValue(std::string_view v) {
  constexpr std::string_view kAllowed = "-._~%!$&'()*+,;=:[]";
  for (unsigned char c : v) {
    if (std::isalnum(c) || kAllowed.find(static_cast<char>(c)) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

}  // namespace

std::optional<bhttp::status> FramingFault(const bhttp::request<bhttp::buffer_body>& req) {
  size_t hosts = 0;
  bool coded = false;
  size_t codings = 0;
  std::string_view last;
  for (const auto& f : req) {
    if (f.name() == bhttp::field::host) {
      ++hosts;
      if (!validHostValue({f.value().data(), f.value().size()})) return bhttp::status::bad_request;
      continue;
    }
    if (f.name() != bhttp::field::transfer_encoding) continue;
    coded = true;
    std::string_view v(f.value().data(), f.value().size());
    while (!v.empty()) {
      auto comma = v.find(',');
      auto item = v.substr(0, comma);
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (item.empty()) continue;
      ++codings;
      last = item;
    }
  }
  if (hosts > 1 || (hosts == 0 && req.version() >= 11)) return bhttp::status::bad_request;
  if (!coded) return std::nullopt;
  // An HTTP/1.0 peer cannot have meant chunked framing; a body whose end
  // cannot be found is never guessed at.
  if (req.version() < 11 || codings == 0 || !beast::iequals(last, "chunked"))
    return bhttp::status::bad_request;
  if (codings > 1) return bhttp::status::not_implemented;
  return std::nullopt;
}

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

std::string clientName(SSL* ssl) {
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (!cert || SSL_get_verify_result(ssl) != X509_V_OK) return "";
  char cn[256] = {};
  int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  return n > 0 ? std::string(cn, static_cast<size_t>(n)) : "";
}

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
  req.SetValue<SuspendFn>(
      &kSuspend, std::make_shared<const SuspendFn>([self, weak, res]() -> std::function<void()> {
        auto j = weak.lock();
        if (!j || j->suspended.exchange(true)) return nullptr;
        net::post(self->executor(), [self, weak] { self->watchPeer(weak); });
        return [self, j, res] {
          if (j->suspend_answered.exchange(true)) return;  // answered once
          self->suspendStep(j, res);
        };
      }));
  if (parser_->is_done() && srv_->opts.runs_inline && srv_->opts.runs_inline(req))
    return runInline(job, res);
  submit(job, res);
}

template <class Stream>
void Conn<Stream>::suspendStep(const std::shared_ptr<Job>& job,
                               const std::shared_ptr<Response>& res) {
  if (job->suspend_pending.fetch_sub(1) != 1) return;
  if (res->body_producer) {
    // The producer waits for its client: not on whoever gave the answer, but
    // on a thread of the pool, as an unsuspended request's would.
    auto submitted = srv_->pool->TrySubmit(
        {.kind = routeOf(job->req), .run = [self = this->shared_from_this(), job, res] {
           self->endRequest(*job);
           self->produce(job, res);
         }});
    if (submitted != workpool::Pool::Submitted::kRefused) return;
    *res = Response();
    Error(*res, ErrServerBusy.Message(), 503);
  }
  net::post(executor(), [self = this->shared_from_this(), job, res] {
    self->endRequest(*job);
    self->finish(job, res);
  });
}

template <class Stream>
void Conn<Stream>::watchPeer(std::weak_ptr<Job> weak) {
  auto t = std::make_shared<net::steady_timer>(executor(), std::chrono::milliseconds(500));
  t->async_wait([self = this->shared_from_this(), weak, t](beast::error_code ec) {
    auto job = weak.lock();
    if (ec || !job || job->suspend_answered.load()) return;
    // A hang-up shows without reading what the client may have sent on.
    pollfd p{self->fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
      job->cancel();
      return;
    }
    self->watchPeer(weak);
  });
}

template <class Stream>
void Conn<Stream>::submit(const std::shared_ptr<Job>& job, const std::shared_ptr<Response>& res) {
  Request& req = job->req;
  auto self = this->shared_from_this();
  auto cancel = job->cancel;
  // Only a request on the pool may become a stream, which a shutdown ends
  // through this.
  {
    std::lock_guard<std::mutex> g(srv_->mu);
    cancel_req = cancel;
    serving = req.method + " " + req.path;
  }
  job->registered = true;
  job->queue_timer.emplace(executor());
  using workpool::Pool;
  auto submitted = srv_->pool->TrySubmit({.kind = routeOf(req), .run = [self, job, res] {
                                            if (job->claimed.exchange(true))
                                              return;  // answered 503 while it waited
                                            if (self->runHandler(job, res)) return;
                                            if (res->body_producer) return self->produce(job, res);
                                            net::post(self->executor(),
                                                      [self, job, res] { self->finish(job, res); });
                                          }});
  if (submitted == Pool::Submitted::kRefused) {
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
  if (submitted == Pool::Submitted::kQueued) {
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
  auto pool_reader = std::move(req.body_reader);
  auto pool_stream = std::move(req.open_stream);
  req.body_reader = [self = this->shared_from_this(), j = job.get()](
                        char* out, size_t n, size_t limit) -> Result<size_t> {
    if (!j->has_prefetched) return size_t{0};
    return self->readBody(*j, out, n, limit);
  };
  req.open_stream = nullptr;
  bool deferred = false;
  bool to_pool = false;
  auto self = this->shared_from_this();
  req.SetValue<ToPoolFn>(&kToPool,
                         std::make_shared<const ToPoolFn>([&to_pool] { to_pool = true; }));
  req.SetValue<DeferFn>(&kDefer, std::make_shared<const DeferFn>([&deferred, self, job, res] {
    deferred = true;
    return Deferred{std::function<void()>([self, job, res]() mutable {
                      // An answer given on the connection's own loop once the
                      // handler has returned goes out at once, without a turn
                      // through the loop's queue.
                      if (self->slot->Here() && job->inline_returned) {
                        self->endRequest(*job);
                        self->finish(job, res);
                        return;
                      }
                      self->slot->HandBack(
                          [self = std::move(self), job = std::move(job), res = std::move(res)] {
                            self->endRequest(*job);
                            self->finish(job, res);
                          });
                    }),
                    self->slot};
  }));
  call(req, *res);
  req.SetValue<DeferFn>(&kDefer, nullptr);
  req.SetValue<ToPoolFn>(&kToPool, nullptr);
  // A suspended request's answer may be written from another thread by now:
  // its response is not read here.
  if (job->suspended.load()) {
    job->inline_returned = true;
    suspendStep(job, res);
    return;
  }
  // A body made while it is sent needs a handler thread of its own.
  if (res->body_producer && !deferred) to_pool = true;
  if (deferred) {
    job->inline_returned = true;
    return;
  }
  if (to_pool) {
    // The handler found it would have to wait: the whole chain runs again on
    // a thread of the pool, as for any other request.
    req.body_reader = std::move(pool_reader);
    req.open_stream = std::move(pool_stream);
    // A body the layers in front read comes again from its start.
    job->prefetched_at = 0;
    req.body.clear();
    *res = Response();
    return submit(job, res);
  }
  endRequest(*job);
  finish(job, res);
}

template <class Stream>
void Conn<Stream>::call(Request& req, Response& res) {
  // The pool's one catch, here too for requests run inline: the failure is
  // logged with the route and answered 500 unless the stream took the connection.
  workpool::Job job{.failed = [&res](std::string_view) {
    if (res.hijacked) return;
    res = Response();
    Error(res, "internal server error", 500);
  }};
  job.run = [&] {
    // The router names the route once it matched one: read as the handler's
    // exception leaves it.
    struct Named {
      workpool::Job& job;
      const Request& req;
      ~Named() {
        if (std::uncaught_exceptions() > 0) job.kind = routeOf(req);
      }
    } named{job, req};
    srv_->handler(req, res);
  };
  workpool::RunGuarded(srv_->pool->Log(), srv_->pool->Name(), job);
}

template <class Stream>
bool Conn<Stream>::runHandler(const std::shared_ptr<Job>& jp,
                              const std::shared_ptr<Response>& res) {
  // On a handler thread.
  Job& job = *jp;
  net::post(executor(), [jp] { jp->queue_timer->cancel(); });
  call(job.req, *res);
  if (job.suspended.load()) {
    suspendStep(jp, res);
    return true;
  }
  endRequest(job);
  return false;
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
  auto pipe = std::move(job->produced);
  if (res.hijacked) return;  // the WebSocket owns the connection now
  auto own = job->body_too_large ? job->req.GetValue<OversizeAnswer>(&kOversize) : nullptr;
  if (own) {
    res = Response();
    Error(res, own->message, own->status);
  } else if (job->body_too_large && res.status != 413) {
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
  bool drain = !bodyDone() && !job->body_broken;
  if (!bodyDone()) keep = false;
  if (stopping()) keep = false;
  bool head = breq.method() == bhttp::verb::head;
  auto status = static_cast<bhttp::status>(res.status);
  bool has_type = res.headers.Has("Content-Type");
  bool bodyless = res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200);
  // A body replaced by an error answer is not made.
  if (pipe && (own || job->body_too_large || job->budget_refused || head || bodyless)) {
    pipe->Abandon();
    pipe.reset();
  }
  arm(srv_->opts.read_timeout);
  auto self = this->shared_from_this();
  if (pipe) {
    writeProduced(resp, std::move(pipe), breq.version(), keep, drain);
  } else if (head) {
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
        net::buffer(out->head), out->shared ? net::buffer(*out->shared) : net::const_buffer(),
        net::buffer(out->body)};
    // Written at once where the socket takes it all: the write's completion
    // would otherwise wait its turn in the loop's queue, behind every other
    // connection's work, before this connection waits for its next request.
    size_t total = 0;
    std::array<iovec, 3> iov{};
    size_t n_iov = 0;
    for (const auto& b : bufs) {
      if (b.size() == 0) continue;
      iov[n_iov++] = {const_cast<void*>(b.data()), b.size()};
      total += b.size();
    }
    msghdr m{};
    m.msg_iov = iov.data();
    m.msg_iovlen = n_iov;
    ssize_t sent = ::sendmsg(sock().native_handle(), &m, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      disarm();
      return end();
    }
    size_t done = sent > 0 ? static_cast<size_t>(sent) : 0;
    if (done == total) {
      disarm();
      // A request already read behind this one is served from the loop's
      // queue, never from here: a pipelining client cannot make this recurse.
      if (keep && !drain && buffer_.size() == 0) return afterWrite(keep, drain);
      return net::post(executor(), [self, keep, drain] { self->afterWrite(keep, drain); });
    }
    // What is left, kept with the answer until the write ends.
    auto rest = std::make_shared<std::array<net::const_buffer, 3>>();
    size_t n_rest = 0;
    for (const auto& b : bufs) {
      if (done >= b.size()) {
        done -= b.size();
        continue;
      }
      (*rest)[n_rest++] = net::buffer(b) + done;
      done = 0;
    }
    // The rest offered whole: asio's own rule writes 64 KiB a call, each call
    // after the first another turn through the loop's queue.
    auto whole = [](const beast::error_code& e, size_t) -> size_t {
      return e ? 0 : std::numeric_limits<size_t>::max();
    };
    net::async_write(stream_, std::span<const net::const_buffer>(rest->data(), n_rest), whole,
                     [self, out, rest, keep, drain](beast::error_code ec, size_t) {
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
  if (version < 11 && !res->stream_length) keep = false;  // its body ends with the connection
  streamHead(s->msg, *res, version, keep, res->stream_length);
  startBody(s, keep, drain, &Conn::pumpStreamed);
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

Status ProducedPipe::Write(std::string_view bytes) {
  if (bytes.empty()) return Ok();
  std::unique_lock<std::mutex> l(mu_);
  bool room = ctx_.WaitCondition(l, room_, [&] { return gone_ || queued_ < kProducedWindow; });
  if (gone_) return Fail(ErrClientGone);
  if (!room) return Fail(ctx_.ErrOrCanceled());
  pieces_.emplace_back(bytes);
  queued_ += bytes.size();
  auto wake = std::move(wake_);
  wake_ = nullptr;
  l.unlock();
  if (wake) wake();
  return Ok();
}

void ProducedPipe::End(const Status& st) {
  std::unique_lock<std::mutex> l(mu_);
  ended_ = true;
  failed_ = !st;
  auto wake = std::move(wake_);
  wake_ = nullptr;
  l.unlock();
  if (wake) wake();
}

void ProducedPipe::Abandon() {
  {
    std::lock_guard<std::mutex> g(mu_);
    gone_ = true;
    wake_ = nullptr;  // it holds the connection
    std::deque<std::string>().swap(pieces_);
    queued_ = 0;
  }
  room_.notify_all();
  cancel_();
}

ProducedPipe::Took ProducedPipe::Take(std::string& out, std::function<void()> wake) {
  std::lock_guard<std::mutex> g(mu_);
  if (gone_) return Took::kFailed;
  if (!pieces_.empty()) {
    out = std::move(pieces_.front());
    pieces_.pop_front();
    queued_ -= out.size();
    room_.notify_all();
    return Took::kPiece;
  }
  if (ended_) return failed_ ? Took::kFailed : Took::kEnd;
  wake_ = std::move(wake);
  return Took::kWait;
}

template <class Stream>
void Conn<Stream>::produce(const std::shared_ptr<Job>& job, const std::shared_ptr<Response>& res) {
  // On the handler's thread, its handler returned.
  auto producer = std::move(res->body_producer);
  res->body_producer = nullptr;
  bool bodyless =
      res->status == 204 || res->status == 304 || (res->status >= 100 && res->status < 200);
  std::shared_ptr<ProducedPipe> pipe;
  if (!bodyless && !res->hijacked && job->req.method != "HEAD" && !job->body_too_large &&
      !job->budget_refused) {
    pipe = std::make_shared<ProducedPipe>(slot->base);
    job->produced = pipe;
  }
  auto self = this->shared_from_this();
  net::post(executor(), [self, job, res] { self->finish(job, res); });
  if (!pipe) return;
  Status st = Ok();
  workpool::Job work{
      .kind = routeOf(job->req),
      .run = [&] { st = producer(*pipe); },
      .failed = [&](std::string_view what) { st = Failf("the body's producer failed: {}", what); }};
  workpool::RunGuarded(srv_->pool->Log(), srv_->pool->Name(), work);
  // What it captured (a store's batch, a compressor) goes before the last bytes are sent.
  producer = nullptr;
  pipe->End(st);
}

template <class Stream>
struct Conn<Stream>::Produced {
  std::shared_ptr<Response> res;
  std::shared_ptr<ProducedPipe> pipe;
  bhttp::response<bhttp::buffer_body> msg;
  std::optional<bhttp::response_serializer<bhttp::buffer_body>> sr;
  std::string piece;  // being written
};

template <class Stream>
void Conn<Stream>::writeProduced(const std::shared_ptr<Response>& res,
                                 std::shared_ptr<ProducedPipe> pipe, unsigned version, bool keep,
                                 bool drain) {
  auto s = std::make_shared<Produced>();
  s->res = res;
  s->pipe = std::move(pipe);
  produced_ = s->pipe;
  // HTTP/1.0 has no chunks: its body ends where the connection does.
  if (version < 11) keep = false;
  streamHead(s->msg, *res, version, keep, std::nullopt);
  startBody(s, keep, drain, &Conn::pumpProduced);
}

template <class Stream>
void Conn<Stream>::pumpProduced(const std::shared_ptr<Produced>& s, bool keep, bool drain) {
  if (produced_ != s->pipe) return;  // the connection ended meanwhile
  auto self = this->shared_from_this();
  auto took = s->pipe->Take(s->piece, [self, s, keep, drain] {
    net::post(self->executor(), [self, s, keep, drain] { self->pumpProduced(s, keep, drain); });
  });
  if (took == ProducedPipe::Took::kWait) return;  // no deadline while the producer works
  if (took == ProducedPipe::Took::kFailed) return end();
  auto& body = s->msg.body();
  bool last = took == ProducedPipe::Took::kEnd;
  body.data = last ? nullptr : s->piece.data();
  body.size = last ? 0 : s->piece.size();
  body.more = !last;
  arm(srv_->opts.read_timeout);
  bhttp::async_write(stream_, *s->sr, [self, s, keep, drain](beast::error_code ec, size_t) {
    self->disarm();
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) return self->end();
    if (s->sr->is_done()) {
      self->produced_.reset();
      return self->afterWrite(keep, drain);
    }
    self->pumpProduced(s, keep, drain);
  });
}

template <class Stream>
void Conn<Stream>::afterWrite(bool keep, bool drain) {
  if (drain) {
    size_t have = buffer_.size();
    buffer_.consume(have);
    if (have >= kMaxDrainBytes) return end();
    // What is declared and not yet read: past the bound, the client cannot be
    // spared a reset, and reading the bound of it would only cost us.
    if (auto left = bodyLeft(); left && *left > kMaxDrainBytes) return end();
    return startDrain(kMaxDrainBytes - have);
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
  auto until = drain_until_ - std::chrono::steady_clock::now();
  if (until <= std::chrono::steady_clock::duration::zero()) return end();
  arm(std::min<std::chrono::milliseconds>(kDrainQuiet,
                                          std::chrono::ceil<std::chrono::milliseconds>(until)));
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
  if (n == 0 || bodyDone()) return size_t{0};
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
    auto cl = parser_->content_length();
    if (cl && *cl > cap) {
      job.body_too_large = true;
      return Fail(ErrBodyTooLarge);
    }
    // The parser would copy every byte out of the connection's buffer once
    // more; a declared length is all it frames, so that is counted here and
    // the bytes go from the socket to the handler's buffer.
    if (cl && !parser_->chunked() && parser_->content_length_remaining() == cl) {
      direct_body_ = true;
      direct_left_ = *cl;
    }
  }
  bool send_continue = first && expects_continue_ && !job.continued;
  if (send_continue) job.continued = true;
  auto self = this->shared_from_this();
  const bool direct = direct_body_;
  if (direct) n = static_cast<size_t>(std::min<uint64_t>({n, direct_left_, kDirectTripBytes}));
  const uint64_t after = direct ? direct_left_ - n : 0;
  auto r = onStrand<Outcome>([self, out, n, cap, first, send_continue, direct,
                              after](const auto& p) {
    auto read = [self, out, n, p, direct, after] {
      if (direct) {
        // What came along with the header first, then the socket itself.
        if (size_t have = self->buffer_.size(); have > 0) {
          size_t k = net::buffer_copy(net::buffer(out, std::min(have, n)), self->buffer_.data());
          self->buffer_.consume(k);
          return p->set_value(Outcome{{}, k, false});
        }
        return self->readDirect(out, n, 0, after, p);
      }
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
  if (direct) direct_left_ -= r.got;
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
  return StartWebSocket<Stream>(this->shared_from_this(), *job, std::move(on_message));
}

template class Conn<tcp::socket>;
template class Conn<beast::ssl_stream<tcp::socket>>;

}  // namespace vl::httpserver
