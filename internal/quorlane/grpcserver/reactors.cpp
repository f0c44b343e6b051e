#include <google/protobuf/arena.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "agent/v1/agent.pb.h"
#include "internal/quorlane/grpcserver/auth.h"
#include "internal/quorlane/grpcserver/heartbeat.h"
#include "internal/quorlane/grpcserver/replies.h"
#include "internal/quorlane/grpcserver/server_impl.h"
#include "internal/quorlane/grpcserver/transport_events.h"
#include "internal/quorlane/livestate/server_update.h"
#include "internal/quorlane/store/store.h"
#include "internal/shared/scope/scope_exit.h"

namespace vl::grpcserver {

namespace {

const grpc::Status kNoCapacity(grpc::StatusCode::RESOURCE_EXHAUSTED,
                               "server is out of connection capacity; try again later");
// The callback API reports a failed write without a cause; this is its text.
constexpr std::string_view kWriteFailed = "failed to write to the agent stream";
constexpr std::string_view kReplacedText = "replaced by a newer session of this server";
const grpc::Status kServerHeld(grpc::StatusCode::ALREADY_EXISTS,
                               "another agent is connected with this server's identity");

std::optional<std::string> firstValue(const std::multimap<grpc::string_ref, grpc::string_ref>& md,
                                      std::string_view key) {
  // lower_bound: the first value of the key in arrival order.
  auto it = md.lower_bound(grpc::string_ref(key.data(), key.size()));
  if (it == md.end() || it->first != grpc::string_ref(key.data(), key.size())) return std::nullopt;
  return std::string(it->second.data(), it->second.size());
}

}  // namespace

// Parses `buf` into `hb` when it is an agent message holding a heartbeat and
// nothing else, as agents send it: what a parse of the whole message would
// give as its heartbeat. False for anything else (another message, a
// heartbeat beside other fields, bytes that do not parse): the whole message
// is then parsed as usual, which decides.
bool ParseLoneHeartbeat(grpc::ByteBuffer& buf, v1::Heartbeat& hb) {
  constexpr uint32_t kHeartbeatTag = (v1::AgentMessage::kHeartbeatFieldNumber << 3) | 2;
  const size_t total = buf.Length();
  grpc::ProtoBufferReader reader(&buf);
  if (!reader.status().ok()) return false;
  google::protobuf::io::CodedInputStream in(&reader);
  uint32_t len = 0;
  if (in.ReadTag() != kHeartbeatTag || !in.ReadVarint32(&len)) return false;
  const auto limit = in.PushLimit(static_cast<int>(len));
  hb.Clear();
  if (!hb.MergePartialFromCodedStream(&in) || !in.ConsumedEntireMessage()) return false;
  in.PopLimit(limit);
  return static_cast<size_t>(in.CurrentPosition()) == total;
}

// ---------------------------------------------------------------- Enroll

namespace {

class EnrollReactor final : public grpc::ServerUnaryReactor {
 public:
  EnrollReactor(Server::Impl* impl, const std::string& peer, const v1::EnrollRequest* req,
                v1::EnrollResponse* resp)
      : impl_(impl), resp_(resp) {
    input_ = {.peer = PeerAddress(peer),
              .token = req->token(),
              .hostname = req->hostname(),
              .os = req->os(),
              .arch = req->arch(),
              .agent_version = req->agent_version()};
    auto [c, cancel] = Context::WithCancel(impl->base);
    ctx_ = c;
    cancel_ = std::move(cancel);
    // A failure of the enrollment itself is answered as an internal error,
    // never an end of the process.
    if (!impl->post({.kind = "enroll",
                     .run = [this] { run(); },
                     .failed =
                         [this](std::string_view) {
                           input_.token.clear();
                           Finish(grpc::Status(grpc::StatusCode::INTERNAL, "internal error"));
                         }}))
      Finish(kShuttingDown);
  }

  void OnCancel() override { cancel_(); }
  void OnDone() override { delete this; }

 private:
  void run() {
    std::expected<Enrolled, Refusal> r =
        grpcserver::Enroll(ctx_, *impl_->links.store, impl_->log, input_, &impl_->enroll_guard);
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

grpc::ServerUnaryReactor* AgentService::Enroll(grpc::CallbackServerContext* gctx,
                                               const v1::EnrollRequest* req,
                                               v1::EnrollResponse* resp) {
  return new EnrollReactor(impl_, gctx->peer(), req, resp);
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
class SessionReactor final : public grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  SessionReactor(Server::Impl* impl, grpc::CallbackServerContext* gctx) : impl_(impl), gctx_(gctx) {
    const auto& md = gctx->client_metadata();
    creds_.authorization = firstValue(md, "authorization");
    creds_.server_id = firstValue(md, "x-server-id");
    instance_ = firstValue(md, "x-agent-instance").value_or("");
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
    if (!impl->addSession(this) ||
        !impl->post({.kind = "authenticate",
                     .run = [this] { authenticate(); },
                     .failed =
                         [this](std::string_view) {
                           authenticated(std::unexpected(Refusal{13, "internal error"}));
                         }})) {
      busy_ = false;
      finished_ = true;
      Finish(kShuttingDown);
    }
  }

  // Ends the session for a server shutdown, or because a newer session of the
  // same server replaced it. Called under the server's lock, so the reactor
  // (and its call) outlive the call even when it finishes meanwhile.
  const std::string& Peer() const { return peer_; }
  const std::string& Instance() const { return instance_; }

  void End(bool replaced) {
    {
      std::unique_lock<std::mutex> l(mu_);
      if (finished_) return;
      ending_ = true;
      replaced_ = replaced;
      // The server's lock is held: the server's entry is the caller's to change.
      ended_by_server_ = true;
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
    if (const size_t n = in_.Length(); n > impl_->opts.max_receive_message_bytes) {
      in_.Clear();
      oversized_ = n;
      tryFinish(l);
      return;
    }
    busy_ = true;
    l.unlock();
    received();
  }

  void OnWriteDone(bool ok) override {
    {
      std::unique_lock<std::mutex> l(mu_);
      writing_ = false;
      current_.reset();
      out_.Clear();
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
    // An agent that stops cancels its call too, so this is no warning: every
    // agent's restart would otherwise raise one.
    if (eofUntold_ && gctx_->IsCancelled())
      impl_->log.Info("agent session closed (cut off)",
                      {{"server_id", serverId_},
                       {"error",
                        "the call was cancelled before the agent was answered: the agent's "
                        "own cancel, a lost connection, or a message over the transport's "
                        "ceiling of " +
                            std::to_string(std::max(impl_->opts.receive_ceiling_bytes,
                                                    impl_->opts.max_receive_message_bytes)) +
                            " bytes"}});
    else if (eofUntold_)
      impl_->log.Info("agent session closed", {{"server_id", serverId_}, {"error", "EOF"}});
    impl_->removeSession(this, serverId_);
    delete this;
  }

 private:
  using MessagePtr = std::shared_ptr<v1::AgentMessage>;

  // A failure of the lookup itself is refused like any other, never an end of
  // the process.
  void authenticate() { authenticated(Authenticate(ctx_, *impl_->links.store, creds_)); }
  void authenticated(std::expected<std::string, Refusal> r) {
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
    // One server, one live session. Claimed without the lock (the server's
    // lock is taken before a session's); busy_ holds off any finish meanwhile.
    l.unlock();
    if (!impl_->adoptServer(this, *r, instance_)) {
      l.lock();
      busy_ = false;
      finishWith(l, kServerHeld);
      return;
    }
    l.lock();
    serverId_ = std::move(*r);
    log_ = impl_->log.With({{"server_id", serverId_}});
    reg_ = impl_->links.dispatcher->Register(serverId_);
    queue_ = reg_.Queue();
    // busy_ still holds off any finish while the hook is installed without the lock.
    l.unlock();
    queue_->SetNotify([this] { maybeWrite(); });
    impl_->log.Info("agent connected", {{"server_id", serverId_}});
    l.lock();
    // The first write starts while busy_ still holds off a finish: once busy_
    // drops, a cancelled call may finish and free the session at any moment.
    startWriteLocked();
    afterStep(l);
  }

  // One message that could not be handled never ends the session or the
  // process: the pool logs it with its kind, and the next message is read.
  workpool::Job messageJob(MessagePtr msg);
  // Where a heartbeat prepared on the reading thread went.
  enum class HandOff { kToWriters, kEnded, kWriteHere };
  // The message just read (busy_ set, mu_ not held): parsed and handled.
  void received();
  void handOffHeartbeat(const v1::Heartbeat& hb);
  HandOff submitHeartbeat(const v1::Heartbeat& hb);
  workpool::Job writeHereJob(std::shared_ptr<PendingHeartbeat> p);
  workpool::Job heartbeatJob(const std::shared_ptr<PendingHeartbeat>& p, Result<bool> written);
  // True when the step goes on elsewhere (a heartbeat with the writers), which
  // then ends it with endStep.
  bool dispatch(const MessagePtr& msg);
  bool ingest(const v1::Heartbeat& hb);
  void heartbeatWritten(const std::shared_ptr<PendingHeartbeat>& p, Result<bool> written);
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
    StartRead(&in_);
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
    for (;;) {
      auto next = queue_->TryPop();
      if (!next) return;
      current_ = std::move(*next);
      bool own = true;
      out_.Clear();
      if (!grpc::SerializationTraits<v1::ControlMessage>::Serialize(*current_, &out_, &own).ok()) {
        // Only a message beyond protobuf's 2 GiB could fail here: it is
        // dropped, and the session goes on with the next.
        log_.Error("agent command not sent", {{"error", "message too large to serialise"}});
        current_.reset();
        out_.Clear();
        continue;
      }
      if (!own) out_.Duplicate();
      writing_ = true;
      // Under the lock, so Finish cannot slip in before it; the callback API
      // never runs OnWriteDone inside StartWrite.
      StartWrite(&out_);
      return;
    }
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
    if (oversized_ > 0) {
      const size_t limit = impl_->opts.max_receive_message_bytes;
      impl_->log.Warn("agent session closed (message too large)",
                      {{"server_id", serverId_},
                       {"size", static_cast<int64_t>(oversized_)},
                       {"limit", static_cast<int64_t>(limit)}});
      status = grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                            "agent message of " + std::to_string(oversized_) +
                                " bytes is over the server's limit of " + std::to_string(limit) +
                                " bytes");
    } else if (writeFailed_) {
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
      // What looks like the agent's end of the stream may be gRPC's refusal
      // of a message over its ceiling, which cancels the call without a word:
      // only once the call is done does it say whether our status reached
      // the agent.
      if (authenticated && err == "EOF")
        eofUntold_ = true;
      else if (authenticated)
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
    const bool release = !serverId_.empty() && !ended_by_server_;
    l.unlock();
    // Without the lock: clearing the hook waits for a running hook, which may
    // be waiting for the lock.
    if (queue) queue->SetNotify(nullptr);
    reg_.Unregister();
    // An ended session hands its server over at once, not only once the call is freed.
    if (release) impl_->releaseServer(this, serverId_);
    cancel_();
    if (!serverId_.empty() && impl_->writer) impl_->writer->Forget(serverId_);
    Finish(std::move(status));  // OnDone (and delete) may follow at once
  }

  Server::Impl* impl_;
  grpc::CallbackServerContext* gctx_;
  std::string peer_;
  std::string instance_;
  SessionCredentials creds_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;

  std::mutex mu_;
  std::string serverId_;
  // The heartbeat record this session prepares each heartbeat into (one at a
  // time: the next is read only after this one's step ended).
  std::shared_ptr<PendingHeartbeat> pending_;
  log::Logger log_;  // with the server's id, once authenticated
  deploy::Dispatcher::Registration reg_;
  std::shared_ptr<deploy::CommandQueue> queue_;
  grpc::ByteBuffer in_;   // the message being read
  grpc::ByteBuffer out_;  // current_, serialised
  deploy::ControlMessagePtr current_;
  bool busy_ = false;
  bool writing_ = false;
  bool finished_ = false;
  bool readFailed_ = false;
  bool writeFailed_ = false;
  bool ending_ = false;
  bool replaced_ = false;
  bool ended_by_server_ = false;  // End() ran, under the server's lock
  size_t oversized_ = 0;          // the size of a message refused as too large
  bool eofUntold_ = false;        // the read ended as at EOF; logged once the call is done
};

void EndSession(SessionReactor& s, bool replaced) {
  s.End(replaced);
}

const std::string& SessionPeer(const SessionReactor& s) {
  return s.Peer();
}

const std::string& SessionInstance(const SessionReactor& s) {
  return s.Instance();
}

namespace {

// A message's kind as the protocol names it ("heartbeat", "deploy_status").
std::string payloadKind(const v1::AgentMessage& m) {
  const auto* field = v1::AgentMessage::descriptor()->FindFieldByNumber(m.payload_case());
  return field ? field->name() : "empty";
}

}  // namespace

workpool::Job SessionReactor::messageJob(MessagePtr msg) {
  return {.kind = payloadKind(*msg),
          .log = &log_,
          .run =
              [this, msg = std::move(msg)] {
                if (!dispatch(msg)) endStep();
              },
          .failed = [this](std::string_view) { endStep(); }};
}

SessionReactor::HandOff SessionReactor::submitHeartbeat(const v1::Heartbeat& hb) {
  if (!pending_ || pending_.use_count() != 1) {
    pending_ = std::make_shared<PendingHeartbeat>();
    pending_->Room = impl_->heartbeatRoom;
  } else
    std::atomic_thread_fence(std::memory_order_acquire);  // the last holder is done with it
  std::shared_ptr<PendingHeartbeat> p = pending_;
  if (!PrepareHeartbeat(impl_->log, serverId_, hb, *p)) return HandOff::kEnded;
  impl_->heartbeatsRead.fetch_add(1, std::memory_order_relaxed);
  // A heartbeat without the list and without the flag says nothing of the engine.
  if (hb.containers_included())
    queue_->SetEngineAnswering(true);
  else if (hb.container_engine_unavailable())
    queue_->SetEngineAnswering(false);
  if (!impl_->writer) return HandOff::kWriteHere;
  std::string digest = p->Write.Containers ? InventoryDigest(*p->Write.Containers) : "";
  if (impl_->writer->Submit(&p->Write, std::move(digest), [this, p](Result<bool> written) {
        heartbeatWritten(p, std::move(written));
      }))
    return HandOff::kToWriters;  // the session may be gone by now
  return HandOff::kWriteHere;    // their queue is full
}

bool SessionReactor::ingest(const v1::Heartbeat& hb) {
  const Links& k = impl_->links;
  switch (submitHeartbeat(hb)) {
    case HandOff::kToWriters:
      return true;
    case HandOff::kEnded:
      return false;
    case HandOff::kWriteHere:
      break;
  }
  // No writers, or their queue is full: this worker writes it itself.
  PendingHeartbeat& p = *pending_;
  auto [work, cancel] = impl_->recordContext();
  auto written = k.store->WriteHeartbeat(work, p.Write);
  impl_->countRecorded(
      FinishHeartbeat(work, *k.store, *k.serverEvents, impl_->log, p, std::move(written)));
  cancel();
  return false;
}

// On the thread that read the heartbeat: preparing it and handing it to the
// writers is brief work without a wait, so it is done here rather than after a
// hop through the worker pool (a wake-up and a thread switch per heartbeat).
// Only a heartbeat the writers cannot take goes to a worker, to be written
// there.
void SessionReactor::handOffHeartbeat(const v1::Heartbeat& hb) {
  struct Step {
    const v1::Heartbeat* hb;
    HandOff to = HandOff::kEnded;
  } st{&hb};
  const workpool::Job step{.kind = "heartbeat", .log = &log_, .run = [this, s = &st] {
                             s->to = submitHeartbeat(*s->hb);
                           }};
  workpool::RunGuarded(impl_->pool->Log(), impl_->pool->Name(), step);
  switch (st.to) {
    case HandOff::kToWriters:
      return;  // their callback ends the step; `this` may be gone
    case HandOff::kEnded:
      endStep();
      return;
    case HandOff::kWriteHere:
      break;
  }
  if (impl_->post(writeHereJob(pending_))) return;
  std::unique_lock<std::mutex> l(mu_);
  busy_ = false;
  ending_ = true;
  tryFinish(l);
}

void SessionReactor::received() {
  if (impl_->writer) {
    // The usual message: a heartbeat, parsed into room kept from earlier ones.
    std::shared_ptr<ParsedHeartbeats> parsed = impl_->parsedHeartbeats;
    std::unique_ptr<v1::Heartbeat> hb = parsed->Take();
    const size_t bytes = in_.Length();
    const bool lone = ParseLoneHeartbeat(in_, *hb);
    if (lone) {
      in_.Clear();
      handOffHeartbeat(*hb);  // `this` may be gone after it
    }
    parsed->Give(std::move(hb), bytes);
    if (lone) return;
  }
  MessagePtr msg = newMessage();
  if (!grpc::SerializationTraits<v1::AgentMessage>::Deserialize(&in_, msg.get()).ok()) {
    // As gRPC reports a message that does not parse: a failed read.
    std::unique_lock<std::mutex> l(mu_);
    busy_ = false;
    readFailed_ = true;
    tryFinish(l);
    return;
  }
  if (impl_->writer && msg->payload_case() == v1::AgentMessage::kHeartbeat) {
    handOffHeartbeat(msg->heartbeat());
    return;
  }
  std::unique_lock<std::mutex> l(mu_);
  if (!impl_->post(messageJob(std::move(msg)))) {
    busy_ = false;
    ending_ = true;
    tryFinish(l);
  }
}

workpool::Job SessionReactor::writeHereJob(std::shared_ptr<PendingHeartbeat> p) {
  return {.kind = "heartbeat",
          .log = &log_,
          .run =
              [this, p = std::move(p)] {
                const Links& k = impl_->links;
                auto [work, cancel] = impl_->recordContext();
                auto written = k.store->WriteHeartbeat(work, p->Write);
                impl_->countRecorded(FinishHeartbeat(work, *k.store, *k.serverEvents, impl_->log,
                                                     *p, std::move(written)));
                cancel();
                endStep();
              },
          .failed = [this](std::string_view) { endStep(); }};
}

// On a writer thread: what needs the database again goes back to a worker.
// The step ends on every way out, a throw included, unless that worker took
// it over (its job ends it).
void SessionReactor::heartbeatWritten(const std::shared_ptr<PendingHeartbeat>& p,
                                      Result<bool> written) {
  bool handedOver = false;
  ScopeExit end([this, &handedOver] {
    if (!handedOver) endStep();
  });
  if (impl_->opts.on_heartbeat_written) impl_->opts.on_heartbeat_written(serverId_);
  if (FinishNeedsDatabase(*p, written)) {
    handedOver = impl_->post(heartbeatJob(p, written));
    if (handedOver) return;
  }
  // Nothing of it waits on the database: the context only has to be one.
  const workpool::Job here{
      .kind = "heartbeat", .log = &log_, .run = [this, &p, &written] {
        const Links& k = impl_->links;
        impl_->countRecorded(FinishHeartbeat(impl_->keep, *k.store, *k.serverEvents, impl_->log, *p,
                                             std::move(written)));
      }};
  workpool::RunGuarded(impl_->pool->Log(), impl_->pool->Name(), here);
}

workpool::Job SessionReactor::heartbeatJob(const std::shared_ptr<PendingHeartbeat>& p,
                                           Result<bool> written) {
  return {.kind = "heartbeat",
          .log = &log_,
          .run =
              [this, p, written = std::move(written)]() mutable {
                const Links& k = impl_->links;
                auto [work, cancel] = impl_->recordContext();
                impl_->countRecorded(FinishHeartbeat(work, *k.store, *k.serverEvents, impl_->log,
                                                     *p, std::move(written)));
                cancel();
                endStep();
              },
          .failed = [this](std::string_view) { endStep(); }};
}

bool SessionReactor::dispatch(const MessagePtr& msg) {
  const Links& k = impl_->links;
  const std::string& id = serverId_;
  using P = v1::AgentMessage;
  if (msg->payload_case() == P::kHeartbeat) return ingest(msg->heartbeat());
  switch (msg->payload_case()) {
    case P::kDeployStatus:
    case P::kBackupStatus:
    case P::kRestoreStatus:
    case P::kBuildStatus:
      break;
    default:
      // Replies (log chunks, exec output, command results) go to their waiters
      // as they come: no record, so no context of their own.
      if (!RouteReply(k, impl_->log, id, msg))
        impl_->log.Warn("unknown agent message payload", {{"server_id", id}});
      return false;
  }
  // A report already read is recorded whatever becomes of the session: its
  // end must not lose a rollout's last "healthy".
  auto [work, cancel] = impl_->recordContext();
  ScopeExit release([&cancel] { cancel(); });
  switch (msg->payload_case()) {
    case P::kDeployStatus:
      if (k.recorder) k.recorder->RecordDeployStatus(work, id, msg->deploy_status());
      break;
    case P::kBackupStatus:
      if (k.recorder) k.recorder->RecordBackupStatus(work, id, msg->backup_status());
      break;
    case P::kRestoreStatus:
      if (k.recorder) k.recorder->RecordRestoreStatus(work, id, msg->restore_status());
      break;
    case P::kBuildStatus:
      if (k.recorder) k.recorder->RecordBuildStatus(work, id, msg->build_status());
      break;
    default:
      break;
  }
  return false;
}

grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* AgentService::Session(
    grpc::CallbackServerContext* ctx) {
  return new SessionReactor(impl_, ctx);
}

}  // namespace vl::grpcserver
