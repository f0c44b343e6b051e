#include "internal/agent/stream/runner.h"

#include <cstring>
#include <filesystem>
#include <thread>

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "agent/v1/agent.grpc.pb.h"
#include "internal/agent/enroll/enroll.h"
#include "internal/shared/text/ids.h"

namespace vl::agent::stream {

using ::agent::v1::AgentMessage;
using ::agent::v1::ControlMessage;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- Backoff

Backoff::Backoff(std::function<uint64_t(uint64_t)> randUpTo)
    : rand_(std::move(randUpTo)), cur_(1s) {}

std::chrono::nanoseconds Backoff::NextWait() {
  auto half = cur_ / 2;
  uint64_t extra = rand_(static_cast<uint64_t>(half.count()));
  if (extra > static_cast<uint64_t>(half.count())) extra = static_cast<uint64_t>(half.count());
  auto wait = half + std::chrono::nanoseconds(extra);
  cur_ = std::min<std::chrono::nanoseconds>(cur_ * 2, 60s);
  return wait;
}

// ---------------------------------------------------------------- Outbound

bool Outbound::Put(const Context& ctx, AgentMessage m) {
  // Registered before the lock is taken: the callback takes it, and may run at once.
  auto reg = ctx.OnCancel([this] {
    std::lock_guard<std::mutex> g(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return q_.size() < cap_ || ctx.Done(); });
  if (ctx.Done()) return false;
  q_.push_back(std::move(m));
  cv_.notify_all();
  return true;
}

void Outbound::Refresh() {
  std::lock_guard<std::mutex> g(mu_);
  refresh_ = true;
  cv_.notify_all();
}

void Outbound::ReceiverFailed(Error e) {
  std::lock_guard<std::mutex> g(mu_);
  if (!recvErr_) recvErr_ = std::move(e);
  cv_.notify_all();
}

Outbound::Event Outbound::Next(const Context& root, Clock::time_point tick) {
  auto reg = root.OnCancel([this] {
    std::lock_guard<std::mutex> g(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    if (recvErr_) return {Kind::kReceiverError, {}, *recvErr_};
    if (root.Done()) return {Kind::kDone, {}, root.ErrOrCanceled()};
    if (Clock::now() >= tick) return {Kind::kTimer, {}, {}};
    if (refresh_) {
      refresh_ = false;
      return {Kind::kRefresh, {}, {}};
    }
    if (!q_.empty()) {
      Event e{Kind::kMessage, std::move(q_.front()), {}};
      q_.pop_front();
      cv_.notify_all();  // a handler may wait for room
      return e;
    }
    cv_.wait_until(lk, tick);
  }
}

// ---------------------------------------------------------------- TaskGroup

void TaskGroup::Go(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> g(mu_);
    ++running_;
  }
  std::thread([this, fn = std::move(fn)] {
    fn();
    // Nothing of `this` is touched after the lock is released, so Wait's
    // caller may destroy the group as soon as it returns.
    std::lock_guard<std::mutex> g(mu_);
    --running_;
    cv_.notify_all();
  }).detach();
}

void TaskGroup::Wait() {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return running_ == 0; });
}

// ---------------------------------------------------------------- Runner

namespace {

uint64_t cryptoRandUpTo(uint64_t n) {
  std::string b = vl::RandomBytes(8);
  uint64_t v = 0;
  std::memcpy(&v, b.data(), sizeof v);
  return n == UINT64_MAX ? v : v % (n + 1);
}

}  // namespace

Runner::Runner() : randUpTo(cryptoRandUpTo) {}
Runner::~Runner() {
  tasks_.Wait();
}

health::Collector& Runner::collector() {
  if (!collector_) collector_ = std::make_unique<health::Collector>(procRoot, "/");
  return *collector_;
}

std::function<void()> Runner::lockDeployment(const std::string& deploymentID) {
  std::shared_ptr<std::mutex> m;
  {
    std::lock_guard<std::mutex> g(locksMu_);
    auto& slot = deploymentLocks_[deploymentID];
    if (!slot) slot = std::make_shared<std::mutex>();
    m = slot;
  }
  m->lock();
  return [m] { m->unlock(); };
}

// The parts of Run that touch gRPC.
struct SessionRunner {
  using Stub = ::agent::v1::AgentSession::StubInterface;

  static Result<state::Identity> loadOrEnroll(Runner& r, const Context& ctx, Stub& stub) {
    if (!r.StatePath.empty()) {
      auto loaded = state::Load(r.StatePath);
      if (!loaded) {
        r.log.Warn("failed to read agent state file, will re-enroll",
                   {{"path", r.StatePath}, {"error", loaded.error()}});
      } else if (loaded->has_value() && (*loaded)->Complete()) {
        return **loaded;
      } else if (loaded->has_value()) {
        // Half an identity can never open a session; enrolling is the only way on.
        r.log.Warn("agent state file holds an incomplete identity, will re-enroll",
                   {{"path", r.StatePath}});
      }
    }
    auto id = enroll::Enroll(ctx, stub, r.Token, r.Hostname, r.OS, r.Arch, r.AgentVersion);
    if (!id) return Fail(id.error());
    r.log.Info("enrolled with control plane", {{"server_id", id->ServerID}});
    if (!r.StatePath.empty()) {
      if (auto st = state::Save(r.StatePath, *id); !st) {
        r.log.Warn("failed to persist agent state, will re-enroll on restart",
                   {{"path", r.StatePath}, {"error", st.error()}});
      }
    }
    return *id;
  }

  using Stream = grpc::ClientReaderWriterInterface<AgentMessage, ControlMessage>;

  static void flushBufferedHeartbeats(Runner& r, Stream& stream, const std::string& serverID) {
    if (r.bufferPath.empty()) return;
    health::Buffer buf(r.bufferPath, r.bufferLimit);
    auto samples = buf.DrainAll();
    if (!samples) {
      r.log.Warn("failed to drain heartbeat buffer", {{"error", samples.error()}});
      return;
    }
    if (samples->empty()) return;
    r.log.Info("flushing buffered heartbeats", {{"count", samples->size()}});
    for (size_t i = 0; i < samples->size(); ++i) {
      const auto& s = (*samples)[i];
      if (!stream.Write(
              Runner::buildHeartbeat(serverID, s.RecordedAt, nullptr, s.Figures, nullptr))) {
        // A session that fails at once (control plane unreachable) must not eat
        // the buffer: what was not sent goes back for the next session.
        std::vector<health::Sample> rest(samples->begin() + static_cast<long>(i), samples->end());
        auto st = buf.writeAll(rest);
        r.log.Warn(
            "failed to send buffered heartbeat, remaining samples kept for the next session",
            {{"error", "stream closed"}, {"kept", rest.size()}, {"kept_ok", st.has_value()}});
        return;
      }
    }
  }

  static Error runSession(Runner& r, const Context& root, Stub& stub, const state::Identity& id,
                          const std::shared_ptr<docker::Client>& engine) {
    grpc::ClientContext cc;
    cc.AddMetadata("authorization", "Bearer " + id.Credential);
    cc.AddMetadata("x-server-id", id.ServerID);
    auto rootReg = root.OnCancel([&cc] { cc.TryCancel(); });
    std::unique_ptr<Stream> stream = stub.Session(&cc);
    if (!stream) return Error("failed to open session stream");

    auto [sctx, scancel] = Context::WithCancel(root);
    auto out = std::make_shared<Outbound>(16);
    std::atomic<bool> receiverEnded{false};
    std::thread receiver([&, sctx = sctx] {
      ControlMessage m;
      while (stream->Read(&m)) dispatch(r, sctx, engine, m, out);
      receiverEnded = true;
      out->ReceiverFailed(
          Error("receive failed"));  // the status is read once the loop stops writing
    });

    std::optional<Error> sendErr;
    auto send = [&](const AgentMessage& m) {
      if (stream->Write(m)) return true;
      sendErr = Error("send failed");
      return false;
    };

    flushBufferedHeartbeats(r, *stream, id.ServerID);
    docker::Client* eng = engine.get();
    int64_t counter = 1;
    auto next = Clock::now() + r.heartbeatInterval;
    std::optional<Error> endErr;
    if (send(r.heartbeatMessage(sctx, eng, id.ServerID, 0))) {
      for (;;) {
        auto ev = out->Next(root, next);
        bool ok = true;
        switch (ev.kind) {
          case Outbound::Kind::kTimer:
            ok = send(r.heartbeatMessage(sctx, eng, id.ServerID, counter));
            ++counter;
            // Ticks stay on the interval's grid however long a heartbeat took to
            // build; a tick missed meanwhile fires once, at once.
            next += r.heartbeatInterval;
            if (next < Clock::now()) next = Clock::now();
            break;
          case Outbound::Kind::kRefresh:
            ok = send(r.heartbeatMessage(sctx, eng, id.ServerID, 0));
            break;
          case Outbound::Kind::kMessage:
            ok = send(ev.msg);
            break;
          case Outbound::Kind::kReceiverError:
            ok = false;
            break;
          case Outbound::Kind::kDone:
            endErr = ev.err;
            ok = false;
            break;
        }
        if (!ok) break;
      }
    }

    // Every way out: handlers of this session end, the stream is torn down, and
    // its final status says why the session ended.
    scancel();
    cc.TryCancel();
    receiver.join();
    rootReg.Release();
    grpc::Status st = stream->Finish();
    if (auto e = root.Err()) return *e;
    if (endErr) return *endErr;
    if (!st.ok()) return enroll::RPCError(st);
    return Error("EOF");  // the control plane closed the stream without an error
  }

  static void dispatch(Runner& r, const Context& sctx,
                       const std::shared_ptr<docker::Client>& engine, const ControlMessage& m,
                       const std::shared_ptr<Outbound>& out) {
    using P = ControlMessage::PayloadCase;
    switch (m.payload_case()) {
      case P::PAYLOAD_NOT_SET:
      case P::kAck:
        return;
      case P::kStopStream:
      case P::kExecInput:
        // No log stream, exec session or build is ever registered by this
        // build, so there is nothing to stop or feed.
        return;
      case P::kExecStart:
        r.handle(sctx, engine.get(), m, *out);
        return;
      default:
        break;
    }
    bool tracked = isTracked(m.payload_case());
    r.tasks_.Go([&r, sctx, engine, m, out, tracked] {
      r.handle(sctx, engine.get(), m, *out);
      if (tracked) out->Refresh();
    });
  }
};

Status Runner::Run(const Context& root) {
  auto creds = transportCredentials(Addr, TLS, TLSCAFile);
  if (!creds) return Fail(creds.error());

  // gRPC's own reconnect pacing would otherwise outlast ours (up to 120s) and
  // make our attempts fail while the control plane is already back.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 1000);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 5000);
  auto channel = grpc::CreateCustomChannel(Addr, *creds, args);
  if (!channel) return Failf("failed to create gRPC client for {}", Addr);
  auto stub = ::agent::v1::AgentSession::NewStub(channel);

  auto id = SessionRunner::loadOrEnroll(*this, root, *stub);
  if (!id) return Fail(id.error());
  log.Info("agent identity ready", {{"server_id", id->ServerID}});

  std::shared_ptr<docker::Client> engine;
  if (auto c = docker::NewClientForRuntime(ContainerRuntime, ContainerHost)) {
    engine = *c;
  } else {
    log.Warn("failed to create docker client, deploy commands will fail until this is resolved",
             {{"error", c.error()}});
  }

  collector();  // the first CPU reading: the first figure covers the time since start
  detectTier(root);
  if (!StatePath.empty()) {
    bufferPath =
        (std::filesystem::path(StatePath).parent_path() / health::kBufferFileName).string();
  }

  Backoff backoff(randUpTo);
  while (!root.Done()) {
    Error err = SessionRunner::runSession(*this, root, *stub, *id, engine);
    log.Warn("session ended, reconnecting", {{"error", err}, {"backoff", backoff.Current()}});
    auto wait = backoff.NextWait();
    if (onBackoff) onBackoff(wait);
    auto [wctx, cancel] = Context::WithTimeout(root, wait);
    bufferWhileDisconnected(wctx);
    cancel();
  }
  tasks_.Wait();
  return Fail(root.ErrOrCanceled());
}

}  // namespace vl::agent::stream
