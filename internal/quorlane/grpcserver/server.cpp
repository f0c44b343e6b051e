#include "internal/quorlane/grpcserver/server.h"

#include <unistd.h>

#include <absl/synchronization/mutex.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "internal/quorlane/grpcserver/event_engine.h"
#include "internal/quorlane/grpcserver/server_impl.h"
#include "internal/quorlane/grpcserver/transport_events.h"

namespace vl::grpcserver {

namespace {

Result<std::string> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Failf("cannot open {}", path);
  std::ostringstream ss;
  ss << f.rdbuf();
  if (!f.good() && !f.eof()) return Failf("cannot read {}", path);
  return ss.str();
}

// The kernel's watch over an accepted agent connection: an idle one is probed
// after a third of `dead_after`, and data or probes left unacknowledged for
// `dead_after` end it. A failed option leaves the connection to the pings.
void watchPeer(int fd, std::chrono::milliseconds dead_after) {
  if (dead_after.count() <= 0) return;
  const int ms = static_cast<int>(std::min<int64_t>(dead_after.count(), INT32_MAX));
  const int probe = std::max(1, ms / 3000);  // seconds
  const int on = 1, probes = 3;
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &probe, sizeof probe);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &probe, sizeof probe);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (lower == "localhost" || lower == "::1" || lower == "0:0:0:0:0:0:0:1") return true;
  // 127.0.0.0/8 in dotted-quad form.
  int parts = 0, value = -1;
  if (lower.rfind("127.", 0) != 0) return false;
  for (char c : lower) {
    if (c == '.') {
      if (value < 0 || value > 255) return false;
      ++parts;
      value = -1;
    } else if (c >= '0' && c <= '9') {
      value = (value < 0 ? 0 : value * 10) + (c - '0');
      if (value > 255) return false;
    } else {
      return false;
    }
  }
  return parts == 3 && value >= 0;
}

bool Server::Impl::nearDescriptorLimit() {
  auto r = fds->Check();
  if (!r.near) return false;
  auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> g(fd_mu);
  if (now - fd_logged > std::chrono::seconds(10)) {
    fd_logged = now;
    log.Warn("refusing new agent sessions: open descriptors near the process limit",
             {{"open", static_cast<int64_t>(r.open)},
              {"limit", static_cast<int64_t>(r.limit)},
              {"reserve", static_cast<int64_t>(fds->Reserve())}});
  }
  return true;
}

bool Server::Impl::addSession(SessionReactor* s) {
  std::optional<size_t> bound;
  bool open;
  {
    std::lock_guard<std::mutex> g(mu);
    sessions.insert(s);
    bound = quotaFor();
    open = !shuttingDown;
  }
  resizeQuota(bound);
  return open;
}

void Server::Impl::removeSession(SessionReactor* s, const std::string& serverId) {
  std::optional<size_t> bound;
  {
    std::lock_guard<std::mutex> g(mu);
    sessions.erase(s);
    bound = quotaFor();
    // Looked up, not searched for: when a fleet drops at once, a scan of every
    // server per ended session would hold the lock that new sessions need for
    // seconds. A newer session of the server may hold the entry by now.
    if (auto it = byServer.find(serverId); it != byServer.end() && it->second == s)
      byServer.erase(it);
  }
  resizeQuota(bound);
}

bool Server::Impl::adoptServer(SessionReactor* s, const std::string& serverId,
                               const std::string& instance) {
  std::lock_guard<std::mutex> g(mu);
  auto [it, fresh] = byServer.try_emplace(serverId, s);
  if (fresh || it->second == s) return true;
  SessionReactor* holder = it->second;
  // Two agents sharing one identity (a copied state folder, a cloned host):
  // turns would mix both hosts' reports under one server, so the newcomer is
  // refused while the holder's session lives.
  if (instance.empty() || SessionInstance(*holder) != instance) {
    log.Warn("agent session refused: another agent holds this server's session",
             {{"server_id", serverId},
              {"holder_peer", SessionPeer(*holder)},
              {"refused_peer", SessionPeer(*s)}});
    return false;
  }
  // The same agent again, over a new stream: the old one is a reconnect the
  // older stream has not noticed yet.
  it->second = s;
  log.Warn("agent session replaced by a newer session of the same server",
           {{"server_id", serverId},
            {"older_peer", SessionPeer(*holder)},
            {"newer_peer", SessionPeer(*s)}});
  EndSession(*holder, /*replaced=*/true);
  return true;
}

void Server::Impl::releaseServer(SessionReactor* s, const std::string& serverId) {
  std::lock_guard<std::mutex> g(mu);
  if (auto it = byServer.find(serverId); it != byServer.end() && it->second == s)
    byServer.erase(it);
}

// ---------------------------------------------------------------- Server

std::optional<size_t> Server::Impl::quotaFor() {
  if (!quota) return std::nullopt;
  const size_t n = sessions.size();
  const auto now = std::chrono::steady_clock::now();
  if (n == quotaSessions ||
      (n < quotaSessions && now - quotaSized < opts.memory_quota_shrink_after))
    return std::nullopt;
  quotaSessions = n;
  quotaSized = now;
  // Two sessions changing at once may apply their bounds out of order: one
  // session's worth for a moment, put right by the next change.
  return opts.memory_quota_floor_bytes + n * opts.memory_quota_per_session_bytes;
}

void SkipLockOrderChecks() {
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
}

Server::Server(Links links, log::Logger log, Options opts)
    : impl_(std::make_unique<Impl>(links, std::move(log), std::move(opts))) {}

Server::~Server() {
  Shutdown();
  // Sockets handed in that a failed start never took.
  for (int fd : impl_->opts.listen_fds) ::close(fd);
}

Status Server::Start() {
  Impl& m = *impl_;
  if (m.server) return Failf("agent service already started");
  SkipLockOrderChecks();
  BoundEventEngineThreads();
  const Links& k = m.links;
  if (!k.store || !k.dispatcher || !k.serverEvents || !k.inspectWaiter || !k.opWaiter ||
      !k.imageListWaiter || !k.imageDetailWaiter || !k.imageOpWaiter || !k.logStreamRelay ||
      !k.eventListWaiter || !k.execStreamRelay || !k.networkListWaiter || !k.networkOpWaiter ||
      !k.volumeListWaiter || !k.volumeDetailWaiter || !k.volumeOpWaiter || !k.volumeFileWaiter ||
      !k.buildBus)
    return Failf("agent service: every shared link object must be given");

  const std::string& addr = m.opts.address;
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Failf("grpc address must be host:port: {}", addr);
  const std::string host = addr.substr(0, colon);

  std::shared_ptr<grpc::ServerCredentials> creds;
  const bool tls = !m.opts.tls_cert_file.empty() || !m.opts.tls_key_file.empty();
  if (tls) {
    if (m.opts.tls_cert_file.empty() || m.opts.tls_key_file.empty())
      return Failf("TLS needs both a certificate and a key file");
    auto cert = readFile(m.opts.tls_cert_file);
    if (!cert) return Fail(Wrap(cert.error(), "read TLS certificate"));
    auto key = readFile(m.opts.tls_key_file);
    if (!key) return Fail(Wrap(key.error(), "read TLS key"));
    grpc::SslServerCredentialsOptions o;
    o.pem_key_cert_pairs.push_back({*key, *cert});
    creds = grpc::SslServerCredentials(o);
  } else {
    // Agent credentials and commands travel on this connection: in clear only
    // where nobody else can listen.
    if (!IsLoopbackHost(host))
      return Failf(
          "refusing plaintext agent service on {}: it is not a loopback address; give a TLS "
          "certificate and key",
          addr);
    creds = grpc::InsecureServerCredentials();
  }

  size_t workers = m.opts.workers;
  if (workers == 0)
    workers = std::max<size_t>(4, 2 * std::max(1u, std::thread::hardware_concurrency()));
  m.pool = workpool::Pool::Make({.name = "agent sessions",
                                 .max_threads = workers,
                                 .queue_cap = std::numeric_limits<size_t>::max(),
                                 .log = m.log});
  if (m.opts.heartbeat_writers > 0)
    m.writer = std::make_unique<HeartbeatWriter>(
        *k.store, HeartbeatWriter::Options{.writers = m.opts.heartbeat_writers, .log = m.log});

  WatchTransportCloses();
  // The library would accept on its own listener and, at the descriptor
  // limit, stop accepting for good; ours accepts only what the reserve allows.
  m.listener = std::make_unique<fdlimit::GatedListener>(
      *m.gateFds,
      [&m](int listener_fd, int fd) {
        watchPeer(fd, m.opts.keepalive.dead_after);
        grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters p;
        p.listener_fd = listener_fd;
        p.fd = fd;
        m.acceptor->HandleNewConnection(&p);
      },
      [&m](bool held) {
        auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> g(m.fd_mu);
        if (!held || now - m.fd_gate_logged < std::chrono::seconds(10)) return;
        m.fd_gate_logged = now;
        m.log.Warn("holding new agent connections: open descriptors near the process limit",
                   {{"reserve", static_cast<int64_t>(m.gateFds->Reserve())}});
      });
  if (!m.opts.listen_fds.empty()) {
    m.listener->Adopt(std::exchange(m.opts.listen_fds, {}));
  } else if (auto why = m.listener->Listen(addr); !why.empty()) {
    m.listener.reset();
    return Failf("failed to listen on {}: {}", addr, why);
  }
  if (m.opts.may_accept) m.listener->SetGate(m.opts.may_accept);
  m.port = m.listener->Port();
  grpc::ServerBuilder b;
  m.acceptor = b.experimental().AddExternalConnectionAcceptor(
      grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, creds);
  b.RegisterService(&m.service);
  const auto& ka = m.opts.keepalive;
  b.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(ka.time.count()));
  b.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(ka.timeout.count()));
  b.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Session streams are mostly quiet: keep pinging without data in between.
  b.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  b.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                       static_cast<int>(ka.min_agent_ping_interval.count()));
  // 0: agent pings are never counted as abuse, so no "too_many_pings" GOAWAY.
  b.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  b.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS,
                       static_cast<int>(m.opts.idle_connection_close.count()));
  if (m.opts.max_send_message_bytes >= 0) b.SetMaxSendMessageSize(m.opts.max_send_message_bytes);
  b.SetMaxReceiveMessageSize(static_cast<int>(std::min<size_t>(
      std::max(m.opts.receive_ceiling_bytes, m.opts.max_receive_message_bytes), INT32_MAX)));
  if (m.opts.memory_quota_floor_bytes + m.opts.memory_quota_per_session_bytes > 0) {
    // The bandwidth probe would shrink every stream's window towards nothing
    // whenever the transports near their bound, where a fleet keeps them by
    // design: a heartbeat would then cross in dozens of round trips.
    // A fixed window of 1 MiB instead keeps results streamed by an agent
    // across a slow link flowing (about 20 MB/s at 50 ms) at any pressure.
    b.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    b.AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 1 << 20);
    m.quota = std::make_unique<grpc::ResourceQuota>("agent-service");
    m.quota->Resize(m.opts.memory_quota_floor_bytes);
    b.SetResourceQuota(*m.quota);
  }
  m.server = b.BuildAndStart();
  if (!m.server) {
    m.listener.reset();
    m.server.reset();
    if (m.writer) m.writer->Stop();
    m.pool->Stop(workpool::Pool::kForever);
    m.pool.reset();
    return Failf("failed to listen on {}", addr);
  }
  m.listener->Start();
  m.log.Info("agent service listening", {{"addr", addr}, {"port", m.port}, {"tls", tls}});
  return Ok();
}

int Server::Port() const {
  return impl_->port;
}

std::vector<int> Server::ListeningSockets() const {
  if (!impl_->listener) return {};
  return impl_->listener->Sockets();
}

size_t Server::Sessions() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->sessions.size();
}

void Server::Shutdown(std::chrono::milliseconds grace) {
  Impl& m = *impl_;
  const auto deadline = Clock::now() + grace;
  {
    std::lock_guard<std::mutex> g(m.mu);
    if (m.stopped || !m.server) return;
    m.stopped = true;
    m.listener->Stop();
    m.shuttingDown = true;
    // Streams never end on their own: end them now rather than at the deadline.
    // A session reads nothing more, and ends once what it has read is recorded.
    // Under the lock, so none of them completes (and is deleted) meanwhile.
    for (SessionReactor* s : m.sessions) EndSession(*s, /*replaced=*/false);
    m.log.Info("agent service shutting down",
               {{"sessions", m.sessions.size()},
                {"heartbeats_pending", m.writer ? m.writer->Pending() : size_t{0}}});
  }
  // Once the grace is over, what is still being recorded is cancelled. Not only
  // after gRPC's shutdown: that waits for every session to end, and a session
  // ends only once the write of what it read does, which a database that holds
  // it would otherwise keep for the whole record deadline.
  std::mutex graceMu;
  std::condition_variable graceCv;
  bool over = false;
  auto cut = [&] {
    std::unique_lock<std::mutex> l(graceMu);
    graceCv.wait_until(l, deadline, [&] { return over; });
    m.cancelAll();
    m.endRecords();
  };
  std::thread cutter;
  try {
    cutter = std::thread(cut);
  } catch (const std::system_error&) {
    over = true;  // no thread to wait with: the grace ends now
    cut();
  }
  // What the sessions have read is written before they end: the writers drain
  // their queue within the grace, and only then is what is left given up.
  if (m.writer) m.writer->Stop(deadline);
  // Unary calls get what is left of `grace`; whatever is left is cancelled then.
  m.server->Shutdown(std::chrono::system_clock::now() +
                     std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero()));
  {
    std::lock_guard<std::mutex> g(graceMu);
    over = true;
  }
  graceCv.notify_all();
  if (cutter.joinable()) cutter.join();
  m.server->Wait();
  m.pool->Stop(workpool::Pool::kForever);
  m.log.Info("agent service stopped", {{"heartbeats_read", m.heartbeatsRead.load()},
                                       {"heartbeats_recorded", m.heartbeatsRecorded.load()}});
}

size_t Server::PendingHeartbeats() const {
  return impl_->writer ? impl_->writer->Pending() : 0;
}

}  // namespace vl::grpcserver
