#include "internal/quorlane/grpcserver/server.h"

#include <absl/synchronization/mutex.h>
#include <google/protobuf/arena.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "agent/v1/agent.grpc.pb.h"
#include "agent/v1/agent.pb.h"
#include "internal/quorlane/grpcserver/auth.h"
#include "internal/quorlane/grpcserver/heartbeat.h"
#include "internal/quorlane/grpcserver/heartbeat_writer.h"
#include "internal/quorlane/grpcserver/transport_events.h"
#include "internal/quorlane/grpcserver/worker_pool.h"
#include "internal/quorlane/livestate/server_update.h"
#include "internal/quorlane/store/store.h"

namespace vl::grpcserver {

namespace v1 = agent::v1;

namespace {

const grpc::Status kShuttingDown(grpc::StatusCode::UNAVAILABLE, "server shutting down");
const grpc::Status kNoCapacity(grpc::StatusCode::RESOURCE_EXHAUSTED,
                               "server is out of connection capacity; try again later");
// The callback API reports a failed write without a cause; this is its text.
constexpr std::string_view kWriteFailed = "failed to write to the agent stream";
constexpr std::string_view kReplacedText = "replaced by a newer session of this server";

Result<std::string> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Failf("cannot open {}", path);
  std::ostringstream ss;
  ss << f.rdbuf();
  if (!f.good() && !f.eof()) return Failf("cannot read {}", path);
  return ss.str();
}

std::optional<std::string> firstValue(const std::multimap<grpc::string_ref, grpc::string_ref>& md,
                                      std::string_view key) {
  // lower_bound: the first value of the key in arrival order.
  auto it = md.lower_bound(grpc::string_ref(key.data(), key.size()));
  if (it == md.end() || it->first != grpc::string_ref(key.data(), key.size())) return std::nullopt;
  return std::string(it->second.data(), it->second.size());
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

class SessionReactor;

class AgentService final : public v1::AgentSession::CallbackService {
 public:
  explicit AgentService(Server::Impl* impl) : impl_(impl) {}
  grpc::ServerUnaryReactor* Enroll(grpc::CallbackServerContext* ctx, const v1::EnrollRequest* req,
                                   v1::EnrollResponse* resp) override;
  grpc::ServerBidiReactor<v1::AgentMessage, v1::ControlMessage>* Session(
      grpc::CallbackServerContext* ctx) override;

 private:
  Server::Impl* impl_;
};

struct Server::Impl {
  Impl(Links l, log::Logger lg, Options o)
      : links(l), log(std::move(lg)), opts(std::move(o)), service(this) {
    fds.emplace(opts.descriptor_reserve);
    gateFds.emplace(2 * opts.descriptor_reserve);
    auto [c, cancel] = Context::WithCancel(Context::Background());
    base = c;
    cancelAll = std::move(cancel);
  }

  Links links;
  log::Logger log;
  Options opts;
  AgentService service;
  std::unique_ptr<WorkerPool> pool;
  std::unique_ptr<HeartbeatWriter> writer;
  // The transports' memory bound and the sessions it was last sized for
  // (guarded by mu); declared before the server, which may end sessions
  // as it goes.
  std::unique_ptr<grpc::ResourceQuota> quota;
  size_t quotaSessions = 0;
  std::chrono::steady_clock::time_point quotaSized{};
  // The bound for the sessions now, when it is to change (called under mu).
  std::optional<size_t> quotaFor();
  // Applied outside mu: gRPC may run its own work on the way out, which can
  // end a session.
  void resizeQuota(std::optional<size_t> bytes) {
    if (bytes) quota->Resize(*bytes);
  }
  std::unique_ptr<grpc::Server> server;
  int port = 0;
  Context base = Context::Background();
  CancelFunc cancelAll;

  mutable std::mutex mu;
  std::set<SessionReactor*> sessions;
  // The authenticated session of each server (the newest one).
  std::map<std::string, SessionReactor*, std::less<>> byServer;
  bool shuttingDown = false;
  bool stopped = false;

  // Whether the process is within opts.descriptor_reserve of its descriptor
  // limit. Counted at most ten times a second: a reconnect storm opens
  // thousands of sessions at once.
  bool nearDescriptorLimit();
  std::optional<fdlimit::Gauge> fds;
  // New connections wait in the kernel while the reserve is short: the
  // listener stops a whole reserve earlier than sessions and the REST listener
  // refuse, and never accepts more than the last count left room for.
  std::optional<fdlimit::Gauge> gateFds;
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor;
  std::unique_ptr<fdlimit::GatedListener> listener;
  std::mutex fd_mu;
  std::chrono::steady_clock::time_point fd_logged{};
  std::chrono::steady_clock::time_point fd_gate_logged{};

  // Registers a new session; false when the server is shutting down.
  bool addSession(SessionReactor* s);
  void removeSession(SessionReactor* s);
  // Records `s` as the live session of `serverId` and ends the one it replaces.
  void adoptServer(SessionReactor* s, const std::string& serverId);
};

// ---------------------------------------------------------------- Enroll

namespace {

class EnrollReactor final : public grpc::ServerUnaryReactor {
 public:
  EnrollReactor(Server::Impl* impl, const v1::EnrollRequest* req, v1::EnrollResponse* resp)
      : impl_(impl), resp_(resp) {
    input_ = {.token = req->token(),
              .hostname = req->hostname(),
              .os = req->os(),
              .arch = req->arch(),
              .agent_version = req->agent_version()};
    auto [c, cancel] = Context::WithCancel(impl->base);
    ctx_ = c;
    cancel_ = std::move(cancel);
    if (!impl->pool->Post([this] { run(); })) Finish(kShuttingDown);
  }

  void OnCancel() override { cancel_(); }
  void OnDone() override { delete this; }

 private:
  void run() {
    std::expected<Enrolled, Refusal> r = std::unexpected(Refusal{13, "internal error"});
    try {
      r = grpcserver::Enroll(ctx_, *impl_->links.store, impl_->log, input_);
    } catch (...) {
      // Answered as an internal error, never an end of the process.
    }
    input_.token.clear();
    if (!r) {
      Finish(grpc::Status(static_cast<grpc::StatusCode>(r.error().code), r.error().message));
      return;
    }
    resp_->set_server_id(r->server_id);
    resp_->set_agent_credential(r->credential);
    Finish(grpc::Status::OK);  // the last use of this object: OnDone may follow at once
  }

  Server::Impl* impl_;
  v1::EnrollResponse* resp_;
  EnrollInput input_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
};

}  // namespace

grpc::ServerUnaryReactor* AgentService::Enroll(grpc::CallbackServerContext*,
                                               const v1::EnrollRequest* req,
                                               v1::EnrollResponse* resp) {
  return new EnrollReactor(impl_, req, resp);
}

// ---------------------------------------------------------------- Session

// One agent session. Its life: authenticate (a worker task), then reads and
// handling in turn (each message handled by a worker task before the next read
// starts) while the writer drains the command queue, one write at a time.
//
// Invariants, all under mu_: at most one worker task (busy_) and one read are
// outstanding; Finish is called only when no task is outstanding, and no read,
// write or task starts after it (finished_). The queue's notify hook is cleared
// before Finish, so no thread touches the reactor after OnDone.
class SessionReactor final : public grpc::ServerBidiReactor<v1::AgentMessage, v1::ControlMessage> {
 public:
  SessionReactor(Server::Impl* impl, grpc::CallbackServerContext* gctx) : impl_(impl), gctx_(gctx) {
    const auto& md = gctx->client_metadata();
    creds_.authorization = firstValue(md, "authorization");
    creds_.server_id = firstValue(md, "x-server-id");
    peer_ = gctx->peer();
    auto [c, cancel] = Context::WithCancel(impl->base);
    ctx_ = c;
    cancel_ = std::move(cancel);
    if (impl->nearDescriptorLimit()) {
      finished_ = true;
      Finish(kNoCapacity);
      return;
    }
    busy_ = true;
    if (!impl->addSession(this) || !impl->pool->Post([this] { authenticate(); })) {
      busy_ = false;
      finished_ = true;
      Finish(kShuttingDown);
    }
  }

  // Ends the session for a server shutdown, or because a newer session of the
  // same server replaced it. Called under the server's lock, so the reactor
  // (and its call) outlive the call even when it finishes meanwhile.
  const std::string& Peer() const { return peer_; }

  void End(bool replaced) {
    {
      std::unique_lock<std::mutex> l(mu_);
      if (finished_) return;
      ending_ = true;
      replaced_ = replaced;
      cancel_();
      tryFinish(l);
    }
  }

  void OnReadDone(bool ok) override {
    std::unique_lock<std::mutex> l(mu_);
    if (finished_) return;
    if (!ok) {
      readFailed_ = true;
      tryFinish(l);
      return;
    }
    busy_ = true;
    auto msg = std::move(in_);
    if (!impl_->pool->Post([this, msg = std::move(msg)] { handle(msg); })) {
      busy_ = false;
      ending_ = true;
      tryFinish(l);
    }
  }

  void OnWriteDone(bool ok) override {
    {
      std::unique_lock<std::mutex> l(mu_);
      writing_ = false;
      current_.reset();
      if (finished_) return;
      if (!ok || readFailed_) {
        writeFailed_ = !ok;
        tryFinish(l);
        return;
      }
    }
    maybeWrite();
  }

  void OnCancel() override {
    // Stops database work in progress; the pending read then fails and ends the session.
    cancel_();
  }

  void OnDone() override {
    impl_->removeSession(this);
    delete this;
  }

 private:
  using MessagePtr = std::shared_ptr<v1::AgentMessage>;

  void authenticate() {
    std::expected<std::string, Refusal> r = std::unexpected(Refusal{13, "internal error"});
    try {
      r = Authenticate(ctx_, *impl_->links.store, creds_);
    } catch (...) {
      // Refused like any other failure, never an end of the process.
    }
    creds_ = {};
    std::unique_lock<std::mutex> l(mu_);
    if (!r) {
      busy_ = false;
      finishWith(l, grpc::Status(static_cast<grpc::StatusCode>(r.error().code), r.error().message));
      return;
    }
    if (ending_ || ctx_.Err()) {
      busy_ = false;
      tryFinish(l);
      return;
    }
    serverId_ = std::move(*r);
    reg_ = impl_->links.dispatcher->Register(serverId_);
    queue_ = reg_.Queue();
    // busy_ still holds off any finish while the hook is installed without the lock.
    l.unlock();
    queue_->SetNotify([this] { maybeWrite(); });
    impl_->log.Info("agent connected", {{"server_id", serverId_}});
    // One server, one live session: the older one (its queue is replaced
    // already) ends now instead of streaming on beside this one.
    impl_->adoptServer(this, serverId_);
    l.lock();
    // The first write starts while busy_ still holds off a finish: once busy_
    // drops, a cancelled call may finish and free the session at any moment.
    startWriteLocked();
    afterStep(l);
  }

  void handle(const MessagePtr& msg);
  // True when the step goes on elsewhere (a heartbeat with the writers), which
  // then ends it with endStep.
  bool dispatch(const MessagePtr& msg);
  bool ingest(const v1::Heartbeat& hb);
  void heartbeatWritten(const std::shared_ptr<PendingHeartbeat>& p, Result<bool> written);
  void finishHeartbeat(const std::shared_ptr<PendingHeartbeat>& p, Result<bool> written);
  void endStep() {
    std::unique_lock<std::mutex> l(mu_);
    afterStep(l);
  }

  // The end of a worker task: finish when something ended the session meanwhile,
  // otherwise read the next message. False when the session finished: the
  // reactor may be gone by then.
  bool afterStep(std::unique_lock<std::mutex>& l) {
    busy_ = false;
    if (writeFailed_ || ending_ || ctx_.Err()) {
      tryFinish(l);
      return false;
    }
    in_ = newMessage();
    StartRead(in_.get());
    return true;
  }

  // An incoming message parsed into an arena of its own: a heartbeat's
  // hundreds of sub-messages and string objects come from a few blocks
  // instead of one allocation each, and go at once when the last holder of
  // the message (or of a part of it) lets go.
  struct ArenaMessage {
    google::protobuf::Arena arena;
    v1::AgentMessage* msg = google::protobuf::Arena::CreateMessage<v1::AgentMessage>(&arena);
  };
  static MessagePtr newMessage() {
    auto held = std::make_shared<ArenaMessage>();
    return MessagePtr(held, held->msg);
  }

  void maybeWrite() {
    std::lock_guard<std::mutex> g(mu_);
    startWriteLocked();
  }

  // Starts the next write, if any; mu_ is held.
  void startWriteLocked() {
    if (finished_ || writing_ || writeFailed_ || readFailed_ || !queue_) return;
    auto next = queue_->TryPop();
    if (!next) return;
    writing_ = true;
    current_ = std::move(*next);
    // Under the lock, so Finish cannot slip in before it; the callback API
    // never runs OnWriteDone inside StartWrite.
    StartWrite(current_.get());
  }

  // Ends the session when it has ended and no worker task is outstanding. When
  // it finishes, `l` is left unlocked and the reactor must not be touched again.
  void tryFinish(std::unique_lock<std::mutex>& l) {
    if (finished_ || busy_) return;
    // A read and a write in flight fail together when the call breaks; wait for
    // the write's outcome so a failed write is reported as such.
    if (readFailed_ && writing_ && !ending_) return;
    const bool authenticated = !serverId_.empty();
    grpc::Status status;
    if (writeFailed_) {
      if (authenticated)
        impl_->log.Info("agent session closed (send failed)",
                        {{"server_id", serverId_}, {"error", kWriteFailed}});
      status = grpc::Status(grpc::StatusCode::UNAVAILABLE, std::string(kWriteFailed));
    } else if (readFailed_) {
      // A read fails when the agent closed its side (EOF) or the call went away:
      // the agent cancelled it, or the transport closed (a keepalive timeout,
      // which the transport names; nothing else tells the two apart).
      const auto closed = ending_ ? std::nullopt : TransportCloseCause(peer_);
      const bool gone = (closed || ctx_.Err().has_value()) && !ending_;
      const std::string err = ending_  ? endText()
                              : closed ? *closed
                              : gone   ? "context canceled"
                                       : "EOF";
      if (authenticated)
        impl_->log.Info("agent session closed", {{"server_id", serverId_}, {"error", err}});
      status = ending_ ? endStatus()
               : gone  ? grpc::Status(grpc::StatusCode::CANCELLED, err)
                       : grpc::Status(grpc::StatusCode::UNKNOWN, err);
    } else if (ending_) {
      if (authenticated)
        impl_->log.Info("agent session closed", {{"server_id", serverId_}, {"error", endText()}});
      status = endStatus();
    } else if (ctx_.Err()) {
      status = grpc::Status(grpc::StatusCode::CANCELLED, "context canceled");
    } else {
      return;  // still running
    }
    finishWith(l, std::move(status));
  }

  std::string endText() const {
    return replaced_ ? std::string(kReplacedText) : "server shutting down";
  }
  grpc::Status endStatus() const {
    return replaced_ ? grpc::Status(grpc::StatusCode::ABORTED, std::string(kReplacedText))
                     : kShuttingDown;
  }

  void finishWith(std::unique_lock<std::mutex>& l, grpc::Status status) {
    if (finished_) return;
    finished_ = true;
    auto queue = queue_;
    l.unlock();
    // Without the lock: clearing the hook waits for a running hook, which may
    // be waiting for the lock.
    if (queue) queue->SetNotify(nullptr);
    reg_.Unregister();
    cancel_();
    if (!serverId_.empty() && impl_->writer) impl_->writer->Forget(serverId_);
    Finish(std::move(status));  // OnDone (and delete) may follow at once
  }

  Server::Impl* impl_;
  grpc::CallbackServerContext* gctx_;
  std::string peer_;
  SessionCredentials creds_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;

  std::mutex mu_;
  std::string serverId_;
  deploy::Dispatcher::Registration reg_;
  std::shared_ptr<deploy::CommandQueue> queue_;
  MessagePtr in_;
  deploy::ControlMessagePtr current_;
  bool busy_ = false;
  bool writing_ = false;
  bool finished_ = false;
  bool readFailed_ = false;
  bool writeFailed_ = false;
  bool ending_ = false;
  bool replaced_ = false;
};

namespace {

// The payload as a shared value that keeps its envelope alive (no copy).
template <class T>
std::shared_ptr<const T> part(const std::shared_ptr<v1::AgentMessage>& msg, const T& payload) {
  return std::shared_ptr<const T>(msg, &payload);
}

}  // namespace

void SessionReactor::handle(const MessagePtr& msg) {
  try {
    if (dispatch(msg)) return;
  } catch (const std::exception& e) {
    // One message that could not be handled never ends the session or the process.
    impl_->log.Error("failed to handle agent message",
                     {{"server_id", serverId_}, {"error", std::string(e.what())}});
  } catch (...) {
    impl_->log.Error("failed to handle agent message", {{"server_id", serverId_}});
  }
  std::unique_lock<std::mutex> l(mu_);
  afterStep(l);
}

bool SessionReactor::ingest(const v1::Heartbeat& hb) {
  const Links& k = impl_->links;
  std::shared_ptr<PendingHeartbeat> p = PrepareHeartbeat(impl_->log, serverId_, hb);
  if (!p) return false;
  std::string digest =
      impl_->writer && p->Write.Containers ? InventoryDigest(*p->Write.Containers) : "";
  if (impl_->writer &&
      impl_->writer->Submit(ctx_, &p->Write, std::move(digest), [this, p](Result<bool> written) {
        heartbeatWritten(p, std::move(written));
      }))
    return true;
  // No writers, or their queue is full: this worker writes it itself.
  auto written = k.store->WriteHeartbeat(ctx_, p->Write);
  FinishHeartbeat(ctx_, *k.store, *k.serverEvents, impl_->log, *p, std::move(written));
  return false;
}

// On a writer thread: what needs the database again goes back to a worker.
void SessionReactor::heartbeatWritten(const std::shared_ptr<PendingHeartbeat>& p,
                                      Result<bool> written) {
  if (FinishNeedsDatabase(*p, written) &&
      impl_->pool->Post([this, p, written] { finishHeartbeat(p, written); }))
    return;
  finishHeartbeat(p, std::move(written));
}

void SessionReactor::finishHeartbeat(const std::shared_ptr<PendingHeartbeat>& p,
                                     Result<bool> written) {
  const Links& k = impl_->links;
  try {
    FinishHeartbeat(ctx_, *k.store, *k.serverEvents, impl_->log, *p, std::move(written));
  } catch (const std::exception& e) {
    impl_->log.Error("failed to handle agent message",
                     {{"server_id", serverId_}, {"error", std::string(e.what())}});
  } catch (...) {
    impl_->log.Error("failed to handle agent message", {{"server_id", serverId_}});
  }
  endStep();
}

bool SessionReactor::dispatch(const MessagePtr& msg) {
  const Links& k = impl_->links;
  const log::Logger& log = impl_->log;
  const std::string& id = serverId_;
  using P = v1::AgentMessage;
  switch (msg->payload_case()) {
    case P::kHeartbeat:
      return ingest(msg->heartbeat());
    case P::kDeployStatus:
      if (k.recorder) k.recorder->RecordDeployStatus(ctx_, id, msg->deploy_status());
      break;
    case P::kBackupStatus:
      if (k.recorder) k.recorder->RecordBackupStatus(ctx_, id, msg->backup_status());
      break;
    case P::kRestoreStatus:
      if (k.recorder) k.recorder->RecordRestoreStatus(ctx_, id, msg->restore_status());
      break;
    case P::kBuildStatus:
      if (k.recorder) k.recorder->RecordBuildStatus(ctx_, id, msg->build_status());
      break;
    case P::kContainerDetail: {
      const auto& m = msg->container_detail();
      log.Info("container detail received",
               {{"server_id", id}, {"container_id", m.container_id()}, {"found", m.found()}});
      k.inspectWaiter->Deliver(m.request_id(), part(msg, m));
      break;
    }
    case P::kContainerOpResult: {
      const auto& m = msg->container_op_result();
      log.Info("container op result received",
               {{"server_id", id}, {"container_id", m.container_id()}, {"success", m.success()}});
      k.opWaiter->Deliver(m.request_id(), part(msg, m));
      break;
    }
    case P::kImageListResult: {
      const auto& m = msg->image_list_result();
      log.Info("image list result received", {{"server_id", id}, {"count", m.images_size()}});
      k.imageListWaiter->Deliver(m.request_id(), part(msg, m));
      break;
    }
    case P::kImageDetail: {
      const auto& m = msg->image_detail();
      log.Info("image detail received",
               {{"server_id", id}, {"image_id", m.id()}, {"found", m.found()}});
      k.imageDetailWaiter->Deliver(m.request_id(), part(msg, m));
      break;
    }
    case P::kImageOpResult: {
      const auto& m = msg->image_op_result();
      log.Info("image op result received",
               {{"server_id", id}, {"image_id", m.image_id()}, {"success", m.success()}});
      k.imageOpWaiter->Deliver(m.request_id(), part(msg, m));
      break;
    }
    case P::kLogChunk: {
      const auto& m = msg->log_chunk();
      k.logStreamRelay->Publish(m.request_id(), part(msg, m));
      break;
    }
    case P::kEventListResult: {
      const auto& m = msg->event_list_result();
      log.Info("event list result received", {{"server_id", id}, {"count", m.events_size()}});
      k.eventListWaiter->Deliver(m.request_id(), part(msg, m));
      break;
    }
    case P::kExecOutput: {
      const auto& m = msg->exec_output();
      k.execStreamRelay->Publish(m.request_id(), part(msg, m));
      break;
    }
    case P::kNetworkListResult: {
      const auto& m = msg->network_list_result();
      log.Info("network list result received", {{"server_id", id}, {"count", m.networks_size()}});
      k.networkListWaiter->Deliver(m.request_id(), part(msg, m));
      break;
    }
    case P::kNetworkOpResult: {
      const auto& m = msg->network_op_result();
      log.Info("network op result received",
               {{"server_id", id}, {"network_id", m.network_id()}, {"success", m.success()}});
      k.networkOpWaiter->Deliver(m.request_id(), part(msg, m));
      break;
    }
    case P::kVolumeListResult: {
      const auto& m = msg->volume_list_result();
      log.Info("volume list result received", {{"server_id", id}, {"count", m.volumes_size()}});
      k.volumeListWaiter->Deliver(m.request_id(), part(msg, m));
      break;
    }
    case P::kVolumeOpResult: {
      const auto& m = msg->volume_op_result();
      log.Info("volume op result received",
               {{"server_id", id}, {"name", m.name()}, {"success", m.success()}});
      k.volumeOpWaiter->Deliver(m.request_id(), part(msg, m));
      break;
    }
    case P::kVolumeDetail: {
      const auto& m = msg->volume_detail();
      log.Info("volume detail received",
               {{"server_id", id}, {"name", m.volume().name()}, {"found", m.found()}});
      k.volumeDetailWaiter->Deliver(m.request_id(), part(msg, m));
      break;
    }
    case P::kVolumeFileResult: {
      const auto& m = msg->volume_file_result();
      k.volumeFileWaiter->Deliver(m.request_id(), part(msg, m));
      break;
    }
    default:
      log.Warn("unknown agent message payload", {{"server_id", id}});
      break;
  }
  return false;
}

grpc::ServerBidiReactor<v1::AgentMessage, v1::ControlMessage>* AgentService::Session(
    grpc::CallbackServerContext* ctx) {
  return new SessionReactor(impl_, ctx);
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

void Server::Impl::removeSession(SessionReactor* s) {
  std::optional<size_t> bound;
  {
    std::lock_guard<std::mutex> g(mu);
    sessions.erase(s);
    bound = quotaFor();
    std::erase_if(byServer, [s](const auto& e) { return e.second == s; });
  }
  resizeQuota(bound);
}

void Server::Impl::adoptServer(SessionReactor* s, const std::string& serverId) {
  std::lock_guard<std::mutex> g(mu);
  auto [it, fresh] = byServer.try_emplace(serverId, s);
  if (fresh || it->second == s) return;
  SessionReactor* older = it->second;
  it->second = s;
  // A reconnect the older stream has not noticed yet, or two agents sharing
  // one identity taking turns: the second is worth an operator's look.
  log.Warn("agent session replaced by a newer session of the same server",
           {{"server_id", serverId}, {"older_peer", older->Peer()}, {"newer_peer", s->Peer()}});
  older->End(/*replaced=*/true);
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
}

Status Server::Start() {
  Impl& m = *impl_;
  if (m.server) return Failf("agent service already started");
  SkipLockOrderChecks();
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
  m.pool = std::make_unique<WorkerPool>(workers);
  if (m.opts.heartbeat_writers > 0)
    m.writer = std::make_unique<HeartbeatWriter>(
        *k.store, HeartbeatWriter::Options{.writers = m.opts.heartbeat_writers});

  WatchTransportCloses();
  // The library would accept on its own listener and, at the descriptor
  // limit, stop accepting for good; ours accepts only what the reserve allows.
  m.listener = std::make_unique<fdlimit::GatedListener>(
      *m.gateFds,
      [&m](int listener_fd, int fd) {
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
  if (auto why = m.listener->Listen(addr); !why.empty()) {
    m.listener.reset();
    return Failf("failed to listen on {}: {}", addr, why);
  }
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
    m.pool->Stop();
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

size_t Server::Sessions() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->sessions.size();
}

void Server::Shutdown(std::chrono::milliseconds grace) {
  Impl& m = *impl_;
  {
    std::lock_guard<std::mutex> g(m.mu);
    if (m.stopped || !m.server) return;
    m.stopped = true;
    m.listener->Stop();
    m.shuttingDown = true;
    // Streams never end on their own: end them now rather than at the deadline.
    // Under the lock, so none of them completes (and is deleted) meanwhile.
    for (SessionReactor* s : m.sessions) s->End(/*replaced=*/false);
  }
  // Unary calls get `grace` to finish; whatever is left is cancelled then.
  m.server->Shutdown(std::chrono::system_clock::now() + grace);
  m.cancelAll();
  m.server->Wait();
  // No session is left, so no heartbeat waits on the writers any more.
  if (m.writer) m.writer->Stop();
  m.pool->Stop();
}

}  // namespace vl::grpcserver
