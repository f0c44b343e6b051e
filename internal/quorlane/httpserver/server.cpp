#include "internal/quorlane/httpserver/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "internal/quorlane/httpserver/connection.h"

namespace vl::httpserver {

namespace {

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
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

void Server::Impl::startConnection(tcp::socket sock, IOSlot* slot) {
  beast::error_code ec;
  auto ep = sock.remote_endpoint(ec);
  std::string peer = ec ? std::string() : ep.address().to_string();
  std::shared_ptr<ConnBase> cs;
  // Counted outside the lock: it reads the process's descriptor table.
  auto reading = fds.Check();
  {
    std::lock_guard<std::mutex> g(mu);
    if (shutting_down) return;
    auto pit = peers.find(peer);
    bool made_room = false;
    if (pit != peers.end() && pit->second->idle.load(std::memory_order_relaxed) >=
                                  opts.max_idle_unauthenticated_per_address) {
      // The address is at its cap: its oldest idle connection goes, not the
      // newcomer, which may be another client behind the same address.
      if (ConnBase* victim = pickVictim(&pit->second->ids)) {
        evict(*victim);
        made_room = true;
      }
    }
    if (!made_room && atCapacity(nearDescriptorLimit(reading))) {
      // Make room: a connection that has sent no request yet, or idles
      // between requests, goes; one whose request was read stays. Found at
      // the fronts of the slots' orders, not by a search of every connection.
      ConnBase* victim = pickVictim(nullptr);
      if (!victim) {
        refuse(sock, 503, ErrServerBusy.Message());
        return;
      }
      evict(*victim);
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
    pit->second->ids.insert(cs->id);
    if (!ssl) {
      // It waits for its first request from now on; counted here, before the
      // next accept, rather than once its own I/O thread gets to it.
      cs->counted_idle = true;
      pit->second->idle.fetch_add(1, std::memory_order_relaxed);
    }
    cs->remote = ec ? std::string() : endpointText(ep);
    conns.emplace(cs->id, cs);
    placeEvictable(*cs, true);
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

namespace {

Status loadTLS(Server::Impl& im) {
  if (im.opts.tls_cert_file.empty() && im.opts.tls_key_file.empty()) return Ok();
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
  return Ok();
}

}  // namespace

Status Server::Listen() {
  auto& im = *impl_;
  if (auto s = loadTLS(im); !s) return s;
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

Status Server::Adopt(int fd) {
  auto& im = *impl_;
  if (auto s = loadTLS(im); !s) {
    ::close(fd);
    return s;
  }
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  beast::error_code ec;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ec.assign(errno, boost::system::system_category());
  } else {
    im.acceptor.assign(sa.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  }
  if (ec) {
    ::close(fd);
    return Failf("listen tcp {}: the handed-over socket: {}", im.opts.addr, ec.message());
  }
  return Ok();
}

int Server::ListeningSocket() const {
  return impl_->acceptor.is_open() ? impl_->acceptor.native_handle() : -1;
}

std::string Server::Addr() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? std::string() : endpointText(ep);
}

namespace {

// Whatever a client managed to provoke ends its operation, never an I/O
// thread: the failure is logged once with what threw, and the loop goes on.
void runIO(const log::Logger& log, net::io_context& ioc) {
  const workpool::Job job{.kind = "rest i/o loop", .run = [&ioc] { ioc.run(); }};
  while (!workpool::RunGuarded(log, "rest i/o", job)) {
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
      more.emplace_back([&im, i] { runIO(im.opts.log, im.slots[i]->ioc); });
      running = i + 1;
    } catch (const std::system_error&) {
      break;  // fewer io threads serve as well, only slower
    }
  }
  // Connections go only to loops that have a thread.
  im.running_slots.store(running, std::memory_order_release);
  net::post(im.ioc, [&im] { im.armAccept(); });
  runIO(im.opts.log, im.ioc);
  for (auto& t : more) t.join();
  return Ok();
}

size_t Server::Shutdown(std::chrono::milliseconds grace) {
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
    if (im->stopped) return im->abandoned;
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
  // A handler that ignores its context would hold the process forever.
  std::vector<std::pair<std::string, std::string>> left;
  if (!im->cv.wait_for(lock, im->opts.handler_stop_timeout, [&] { return im->conns.empty(); })) {
    for (auto& [id, cs] : im->conns) left.emplace_back(cs->remote, cs->serving);
  }
  im->abandoned = left.size();
  im->stopped = true;
  lock.unlock();
  for (const auto& [remote, what] : left) {
    im->opts.log.Warn("request still running at shutdown; stopping without it",
                      {{"addr", remote}, {"request", what}});
  }
  im->cancel_base();
  // Every connection is gone: idle handler threads end now, and the rest end
  // on their own once their last job returns.
  im->pool->Stop(std::chrono::milliseconds(0));
  for (auto& sl : im->slots) sl->ioc.stop();
  return left.size();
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

Deferred DeferOnLoop(const Request& r) {
  auto fn = r.GetValue<DeferFn>(&kDefer);
  return fn ? (*fn)() : Deferred{};
}

std::function<void()> Suspend(const Request& r) {
  auto fn = r.GetValue<SuspendFn>(&kSuspend);
  return fn ? (*fn)() : nullptr;
}

std::function<void()> Defer(const Request& r) {
  return DeferOnLoop(r).answer;
}

bool RunsInline(const Request& r) {
  return r.GetValue<ToPoolFn>(&kToPool) != nullptr;
}

bool HandToPool(const Request& r) {
  auto fn = r.GetValue<ToPoolFn>(&kToPool);
  if (!fn) return false;
  (*fn)();
  return true;
}

Handler WithBody(size_t limit, size_t work, Handler next) {
  return [work, read = WithBody(limit, std::move(next))](Request& r, Response& w) {
    if (work > 1) r.SetValue<size_t>(&kBodyWork, std::make_shared<const size_t>(work));
    read(r, w);
  };
}

Handler WithBody(size_t limit, size_t work, int status, std::string message, Handler next) {
  auto answer = std::make_shared<const OversizeAnswer>(OversizeAnswer{status, std::move(message)});
  return [answer, read = WithBody(limit, work, std::move(next))](Request& r, Response& w) {
    r.SetValue<OversizeAnswer>(&kOversize, answer);
    read(r, w);
  };
}

}  // namespace vl::httpserver
