#include "internal/agent/stream/session.h"

#include <malloc.h>

#include <algorithm>
#include <future>
#include <system_error>
#include <thread>
#include <utility>

#include <google/protobuf/descriptor.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "internal/agent/enroll/enroll.h"
#include "internal/agent/stream/handlers.h"
#include "internal/shared/text/duration.h"

namespace vl::agent::stream {

using ::agent::v1::AgentMessage;
using ::agent::v1::ControlMessage;

// The control plane's status text for a session it ended for a newer one of the
// same server.
constexpr std::string_view kReplacedText = "replaced by a newer session";

namespace {

const char* stateName(grpc_connectivity_state s) {
  switch (s) {
    case GRPC_CHANNEL_IDLE:
      return "idle";
    case GRPC_CHANNEL_CONNECTING:
      return "connecting";
    case GRPC_CHANNEL_READY:
      return "ready";
    case GRPC_CHANNEL_TRANSIENT_FAILURE:
      return "transient failure";
    default:
      return "shut down";
  }
}

// Whether a reply may be the last one of its command. Progress reports never
// are: per-service deployment steps and the stack's steps before its outcome,
// and a restore still running.
bool mayEndCommand(const AgentMessage& m) {
  using ::agent::v1::DeployPhase;
  if (m.has_deploy_status()) {
    const auto& s = m.deploy_status();
    if (!s.service().empty()) return false;
    switch (s.phase()) {
      case DeployPhase::DEPLOY_PHASE_PENDING:
      case DeployPhase::DEPLOY_PHASE_PULLING:
      case DeployPhase::DEPLOY_PHASE_CREATING:
      case DeployPhase::DEPLOY_PHASE_VERIFYING:
        return false;
      default:
        return true;
    }
  }
  if (m.has_restore_status()) return m.restore_status().phase() != ::agent::v1::TASK_PHASE_RUNNING;
  return true;
}

// The replies of a tracked command: each goes out at once, except one that may
// be the command's last, which waits until the next reply comes or the command
// ends (Finish). Replies of one handler keep their order.
class FinalReportHold final : public Replies {
 public:
  FinalReportHold(const Context& session, Outbound& out) : session_(session), out_(out) {}
  bool Put(const Context& ctx, AgentMessage m) override {
    std::lock_guard<std::mutex> g(mu_);
    finished_ = false;
    if (held_) {
      bool ok = out_.Put(ctx, std::move(*held_));
      held_.reset();
      if (!ok) return false;
    }
    if (!mayEndCommand(m)) return out_.Put(ctx, std::move(m));
    if (ctx.Done()) return false;
    held_ = std::move(m);
    return true;
  }
  // Hands the held report to the queue behind the refresh heartbeat; with
  // `wait`, returns once it is next to go out (or the session ended). Nothing
  // again when nothing was put since the last time.
  void Finish(bool wait) {
    std::lock_guard<std::mutex> g(mu_);
    if (finished_) return;
    finished_ = true;
    uint64_t n = out_.PutAfterRefresh(session_, std::exchange(held_, std::nullopt));
    if (wait) out_.WaitReleased(session_, n);
  }

 private:
  const Context& session_;
  Outbound& out_;
  std::mutex mu_;
  std::optional<AgentMessage> held_;
  bool finished_ = false;
};

// The tracked command running on this thread, if any. A deployment's lock is
// released only once that command's final report is next to go out, so the
// next command on the deployment never reports before it.
thread_local FinalReportHold* tl_tracked = nullptr;

// A command's kind as the protocol names it ("deploy_stack"), for log lines.
std::string commandKind(const ControlMessage& m) {
  const auto* field = ControlMessage::descriptor()->FindFieldByNumber(m.payload_case());
  return field ? field->name() : "empty";
}

using Stream = grpc::ClientReaderWriterInterface<AgentMessage, ControlMessage>;

// Heartbeats written but not yet known to have arrived, oldest first.
struct Unconfirmed {
  Clock::time_point writtenAt;
  health::Sample sample;
  bool buffered = false;  // taken from the offline buffer
};

// Answers that turn a session away before it starts: nothing it carried was
// stored (a wrong credential, a server at its connection limit, another
// agent holding the identity).
bool refusedAtStart(grpc::StatusCode c) {
  return c == grpc::StatusCode::UNAUTHENTICATED || c == grpc::StatusCode::PERMISSION_DENIED ||
         c == grpc::StatusCode::RESOURCE_EXHAUSTED || c == grpc::StatusCode::ALREADY_EXISTS;
}

}  // namespace

std::function<void()> Runner::lockDeployment(const std::string& deploymentID) {
  std::shared_ptr<std::mutex> m;
  {
    std::lock_guard<std::mutex> g(locksMu_);
    auto& slot = deploymentLocks_[deploymentID];
    if (!slot) slot = std::make_shared<std::mutex>();
    m = slot;
  }
  m->lock();
  return [m, tracked = tl_tracked] {
    if (tracked) tracked->Finish(true);
    m->unlock();
  };
}

bool Runner::takeRevision(const std::string& deploymentID, int64_t revision, int64_t& newest) {
  std::lock_guard<std::mutex> g(locksMu_);
  auto& applied = appliedRevisions_[deploymentID];
  newest = applied;
  if (revision > 0 && revision < applied) return false;
  applied = std::max(applied, revision);
  return true;
}

// The report of work the agent did not finish: failed, or rolled back for a
// rollout whose previous containers run as before it.
static AgentMessage interruptedReport(const journal::Interrupted& op) {
  AgentMessage m;
  std::string text = op.text.empty() ? journal::interruptedText(op.kind) : op.text;
  if (op.restored) text += "; the previous containers are back as they were";
  if (op.stopped) text += "; what it had started is stopped, kept for its logs";
  switch (op.kind) {
    case journal::Kind::kBackup: {
      auto* s = m.mutable_backup_status();
      s->set_backup_id(op.id);
      s->set_phase(::agent::v1::TASK_PHASE_FAILED);
      s->set_message(text);
      break;
    }
    case journal::Kind::kRestore: {
      auto* s = m.mutable_restore_status();
      s->set_backup_id(op.id);
      s->set_deployment_id(op.deploymentID);
      s->set_phase(::agent::v1::TASK_PHASE_FAILED);
      s->set_message(text);
      break;
    }
    case journal::Kind::kRollout: {
      auto* s = m.mutable_deploy_status();
      s->set_deployment_id(op.deploymentID);
      s->set_revision(op.revision);
      s->set_phase(op.restored ? ::agent::v1::DEPLOY_PHASE_ROLLED_BACK
                               : ::agent::v1::DEPLOY_PHASE_FAILED);
      s->set_message(text);
      auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
      s->mutable_updated_at()->set_seconds(now / 1000000000);
      s->mutable_updated_at()->set_nanos(static_cast<int32_t>(now % 1000000000));
      break;
    }
  }
  return m;
}

Result<state::Identity> SessionRunner::loadOrEnroll(Runner& r, const Context& ctx, Stub& stub) {
  if (!r.StatePath.empty()) {
    auto loaded = state::Load(r.StatePath);
    if (!loaded) {
      r.log.Warn("failed to read agent state file, will re-enroll",
                 {{"path", r.StatePath}, {"error", loaded.error()}});
    } else if (loaded->has_value()) {
      // A malformed identity can never open a session (and some bytes could
      // not even be sent as call metadata): it counts as none.
      if (auto v = state::Validate(**loaded))
        return **loaded;
      else
        r.log.Warn("failed to read agent state file, will re-enroll",
                   {{"path", r.StatePath}, {"error", v.error()}});
    }
  }
  // The token is spent by the first Enroll: it is used only when the identity
  // it buys can be kept.
  if (!r.StatePath.empty()) {
    if (auto st = state::CheckCanKeep(r.StatePath); !st) return Fail(st.error());
  }
  auto id = enroll::Enroll(ctx, stub, r.Token, r.Hostname, r.OS, r.Arch, r.AgentVersion);
  if (!id) return Fail(id.error());
  if (auto v = state::Validate(*id); !v)
    return Fail(Wrap(v.error(), "enrollment answered with an unusable identity"));
  r.log.Info("enrolled with control plane", {{"server_id", id->ServerID}});
  if (r.onEnrolled) r.onEnrolled(*id);
  if (!r.StatePath.empty()) {
    if (auto st = state::Save(r.StatePath, *id); !st) {
      // The server row exists and the token is spent: losing this identity
      // strands both, so it is written again while the sessions run.
      r.log.Error("failed to persist agent state, retrying while the session runs",
                  {{"server_id", id->ServerID},
                   {"folder", state::FolderOf(r.StatePath)},
                   {"error", st.error()},
                   {"retry_for", r.identityRetryFor}});
      r.identityUnsaved_ = true;
    }
  }
  return *id;
}

// Waits until the channel is connected, so that nothing (a heartbeat with its
// container list and statistics) is built for a control plane that is away.
Status SessionRunner::waitConnected(Runner& r, const Context& root, grpc::Channel& ch) {
  const auto deadline = Clock::now() + r.connectTimeout;
  for (;;) {
    auto st = ch.GetState(true);
    if (st == GRPC_CHANNEL_READY) return Ok();
    if (root.Done()) return Fail(root.ErrOrCanceled());
    auto now = Clock::now();
    if (now >= deadline)
      return Failf("control plane unreachable: not connected within {} ({})",
                   vl::FormatDuration(r.connectTimeout), stateName(st));
    // Attempts are part of the time without a session: keep sampling.
    if (!r.bufferPath.empty()) {
      health::Buffer buf(r.bufferPath, r.bufferLimit);
      r.sampleIfDue(buf);
    }
    auto step = std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(200));
    ch.WaitForStateChange(st, std::chrono::system_clock::now() + step);
  }
}

// Puts samples that did not (or may not have) reach the control plane back into
// the buffer, merged with what it holds, oldest first, newest `bufferLimit` kept.
void SessionRunner::requeue(Runner& r, std::vector<health::Sample> samples) {
  if (samples.empty()) return;
  if (r.bufferPath.empty()) return;  // no buffer: nothing can be kept
  health::Buffer buf(r.bufferPath, r.bufferLimit);
  auto held = buf.readAll();
  if (held.error) {
    r.log.Warn("failed to append to heartbeat buffer", {{"error", *held.error}});
    return;
  }
  samples.insert(samples.end(), held.samples.begin(), held.samples.end());
  std::stable_sort(samples.begin(), samples.end(),
                   [](const auto& a, const auto& b) { return a.RecordedAt < b.RecordedAt; });
  if (samples.size() > r.bufferLimit)
    samples.erase(samples.begin(), samples.end() - static_cast<long>(r.bufferLimit));
  if (r.identityUnsaved_) return;  // the identity's room is not the buffer's
  auto wrote = buf.writeNewest(samples);
  if (!wrote)
    r.log.Warn("failed to append to heartbeat buffer", {{"error", wrote.error()}});
  else if (*wrote > 0)
    r.log.Warn("heartbeat buffer disk full, oldest samples dropped",
               {{"path", buf.Path()}, {"dropped", *wrote}, {"kept", samples.size()}});
}

Error SessionRunner::runSession(Runner& r, const Context& root, grpc::Channel& channel, Stub& stub,
                                const state::Identity& id,
                                const std::shared_ptr<docker::Client>& engine, SessionEnd& end) {
  if (auto st = waitConnected(r, root, channel); !st) return st.error();

  grpc::ClientContext cc;
  cc.AddMetadata("authorization", "Bearer " + id.Credential);
  cc.AddMetadata("x-server-id", id.ServerID);
  cc.AddMetadata("x-agent-instance", r.instance_);
  std::unique_ptr<Stream> stream = stub.Session(&cc);
  if (!stream) return Error("failed to open session stream");
  end.opened = Clock::now();
  auto rootReg = root.OnCancel([&cc] { cc.TryCancel(); });

  auto [sctx, scancel] = Context::WithCancel(root);
  auto out = std::make_shared<Outbound>(16);
  auto streams = std::make_shared<ActiveStreams>();
  std::promise<void> receiverDone;
  auto receiverEnded = receiverDone.get_future();
  std::thread receiver([&, sctx = sctx] {
    ControlMessage m;
    while (stream->Read(&m)) dispatch(r, sctx, engine, m, out, streams);
    // The call is over: its status is read once the loop stops writing.
    out->ReceiverFailed(Error("receive failed"));
    receiverDone.set_value();
  });

  std::deque<Unconfirmed> pending;
  std::vector<Unconfirmed> unsent;
  // The offline sample grid as it was: a refused session never moved it.
  const auto gridBefore = r.nextSample_;
  bool flushing = false;
  bool cancelledHere = false;
  // Reports of interrupted work written on this stream, not yet known to
  // have arrived: their records go once they are, and they go out again with
  // the next session otherwise.
  std::deque<std::pair<Clock::time_point, journal::Interrupted>> reported;
  auto confirm = [&] {
    const auto horizon = Clock::now() - r.confirmWindow();
    while (!pending.empty() && pending.front().writtenAt <= horizon) pending.pop_front();
    while (!reported.empty() && reported.front().first <= horizon) {
      journal::Journal::Forget(reported.front().second);
      reported.pop_front();
    }
  };
  bool sendFailed = false;
  // A heartbeat counts as sent only when the stream took it; one it refused
  // goes back to the buffer, and the ones it took wait for confirmation.
  auto sendHeartbeat = [&](const AgentMessage& m) {
    if (!stream->Write(m)) {
      unsent.push_back({Clock::now(), sampleOf(m.heartbeat()), flushing});
      sendFailed = true;
      return false;
    }
    pending.push_back({Clock::now(), sampleOf(m.heartbeat()), flushing});
    r.nextSample_ = Clock::now() + r.heartbeatInterval;
    if (r.onHeartbeatWritten) r.onHeartbeatWritten(m.heartbeat());
    return true;
  };

  // The buffered samples first, oldest first.
  if (!r.bufferPath.empty()) {
    health::Buffer buf(r.bufferPath, r.bufferLimit);
    auto samples = buf.DrainAll();
    if (!samples) {
      r.log.Warn("failed to drain heartbeat buffer", {{"error", samples.error()}});
    } else if (!samples->empty()) {
      r.log.Info("flushing buffered heartbeats", {{"count", samples->size()}});
      flushing = true;
      for (size_t i = 0; i < samples->size(); ++i) {
        const auto& smp = (*samples)[i];
        if (!sendHeartbeat(Runner::buildHeartbeat(id.ServerID, smp.RecordedAt, nullptr, smp.Figures,
                                                  nullptr))) {
          for (size_t j = i + 1; j < samples->size(); ++j)
            unsent.push_back({Clock::now(), (*samples)[j], true});
          r.log.Warn(
              "failed to send buffered heartbeat, remaining samples kept for the next session",
              {{"error", "stream closed"}, {"kept", samples->size() - i}});
          break;
        }
      }
      flushing = false;
    }
  }

  // Work an earlier run or session did not finish; its record goes once the
  // control plane has the report. Work a handler of the session before put
  // back meanwhile is reported at the next tick.
  auto reportInterrupted = [&] {
    r.takeLater();
    while (!r.interrupted_.empty()) {
      const auto& op = r.interrupted_.front();
      if (!stream->Write(interruptedReport(op))) return false;
      r.log.Info("reported interrupted work",
                 {{"id", op.id}, {"deployment_id", op.deploymentID}, {"restored", op.restored}});
      reported.emplace_back(Clock::now(), std::move(r.interrupted_.front()));
      r.interrupted_.erase(r.interrupted_.begin());
    }
    return true;
  };
  (void)reportInterrupted();

  docker::Client* eng = engine.get();
  int64_t counter = 1;
  auto next = Clock::now() + r.heartbeatInterval;
  std::optional<Error> endErr;
  // Heartbeats are built on a thread of their own (the container list and
  // statistics can take seconds on a busy engine), so replies queued meanwhile
  // are written at once. One build at a time. A refresh asked for during a
  // build gets a build of its own after it: the reports held for that refresh
  // go out only behind a heartbeat begun after they were held.
  std::thread builder;
  bool building = false;
  uint64_t buildingFor = 0;  // the refresh requests the running build answers
  uint64_t refreshWanted = 0, refreshDone = 0;
  auto written = [&](uint64_t answers) {
    if (answers > refreshDone) refreshDone = answers;
    out->ReleaseHeld(refreshDone);
  };
  // A refresh (answers > 0) is what held reports wait for: it carries the
  // container list, the statistics stay with the ticks.
  // A heartbeat's building (the engine's answers, the parsed container list,
  // the statistics threads) leaves free memory spread over malloc's arenas,
  // which keeps its pages: given back once the heartbeat is out, the agent's
  // memory stays level between heartbeats instead of creeping up.
  auto releaseFreed = [] { ::malloc_trim(0); };
  auto build = [&](int64_t n, uint64_t answers) {
    building = true;
    buildingFor = answers;
    const bool withStats = answers == 0;
    try {
      builder = std::thread([&, n, withStats] {
        out->PutHeartbeat(r.heartbeatMessage(sctx, eng, id.ServerID, n, withStats));
      });
      return true;
    } catch (const std::system_error&) {
      building = false;  // no thread to be had: built here
      if (!sendHeartbeat(r.heartbeatMessage(sctx, eng, id.ServerID, n, withStats))) return false;
      written(answers);
      releaseFreed();
      return true;
    }
  };
  if (!sendFailed && sendHeartbeat(r.heartbeatMessage(sctx, eng, id.ServerID, 0))) {
    for (;;) {
      confirm();
      auto ev = out->Next(root, next);
      bool ok = true;
      switch (ev.kind) {
        case Outbound::Kind::kTimer:
          ok = reportInterrupted();
          // A tick during a build is that build's.
          if (ok && !building) ok = build(counter, 0);
          ++counter;
          // Ticks stay on the interval's grid however long a heartbeat took to
          // build; a tick missed meanwhile fires once, at once.
          next += r.heartbeatInterval;
          if (next < Clock::now()) next = Clock::now();
          break;
        case Outbound::Kind::kRefresh:
          refreshWanted = std::max(refreshWanted, ev.refresh);
          if (!building) ok = build(0, refreshWanted);
          break;
        case Outbound::Kind::kHeartbeat:
          builder.join();
          building = false;
          ok = sendHeartbeat(ev.msg);
          if (!ok) break;
          written(buildingFor);
          releaseFreed();
          if (refreshWanted > refreshDone) ok = build(0, refreshWanted);
          break;
        case Outbound::Kind::kMessage:
          ok = stream->Write(ev.msg);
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

  // Every way out: handlers of this session end. A call that failed or was
  // closed by the control plane carries its status, which cancelling would
  // overwrite: the stream is cancelled only when it is still open (the process
  // stops) or the receiver does not see its end soon.
  scancel();
  // A build still running sees the session's end in its engine calls.
  if (builder.joinable()) builder.join();
  // Streams end with the session's context; their engine calls see it at once.
  (void)streams->Wait(std::chrono::seconds(10));
  if (endErr || receiverEnded.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    cancelledHere = true;
    cc.TryCancel();
  }
  receiver.join();
  rootReg.Release();
  grpc::Status st = stream->Finish();
  if (auto e = root.Err()) return *e;

  // What the link may have lost goes back to the buffer for the next session.
  // A session turned away at its start stored nothing, but its live
  // heartbeats were never due either: only the buffered samples it carried go
  // back, and the offline samples go on as if the attempt had not been made.
  const bool refused = !endErr && !st.ok() && refusedAtStart(st.error_code());
  if (refused) r.nextSample_ = gridBefore;
  confirm();
  // Reports the link may have lost go out again with the next session.
  for (auto it = reported.rbegin(); it != reported.rend(); ++it)
    r.interrupted_.insert(r.interrupted_.begin(), std::move(it->second));
  std::vector<health::Sample> back;
  for (auto& u : unsent)
    if (!refused || u.buffered) back.push_back(std::move(u.sample));
  for (auto& u : pending)
    if (!refused || u.buffered) back.push_back(std::move(u.sample));
  requeue(r, std::move(back));

  if (endErr) return *endErr;
  end.replaced = st.error_code() == grpc::StatusCode::ABORTED &&
                 st.error_message().find(kReplacedText) != std::string::npos;
  end.held = st.error_code() == grpc::StatusCode::ALREADY_EXISTS;
  if (!st.ok()) {
    // A cancelled call says nothing of who cancelled it.
    if (st.error_code() == grpc::StatusCode::CANCELLED)
      return Wrap(enroll::RPCError(st),
                  cancelledHere
                      ? "session cancelled by the agent: the stream did not end after a failure"
                      : "session cancelled by the control plane (stopping) or its connection");
    return enroll::RPCError(st);
  }
  return Error("EOF");  // the control plane closed the stream without an error
}

void SessionRunner::dispatch(Runner& r, const Context& sctx,
                             const std::shared_ptr<docker::Client>& engine, const ControlMessage& m,
                             const std::shared_ptr<Outbound>& out,
                             const std::shared_ptr<ActiveStreams>& streams) {
  using P = ControlMessage::PayloadCase;
  switch (m.payload_case()) {
    case P::PAYLOAD_NOT_SET:
    case P::kAck:
      return;
    case P::kStopStream:
      streams->Stop(m.stop_stream().request_id());
      return;
    case P::kExecInput:
      streams->SendInput(m.exec_input());
      return;
    case P::kBuildImage:
      if (!startBuild(r, sctx, engine, m, out, streams)) {
        if (auto reply = errorReply(m, std::string(kBusyText))) out->Put(sctx, std::move(*reply));
      }
      return;
    case P::kStreamLogs:
      if (!engine) break;  // answered at once by the handler
      [[fallthrough]];
    case P::kExecStart:
      // Registered here, before the next message is read, so input sent
      // right behind the start finds its terminal.
      if (!startStream(sctx, engine, m, out, streams, r.logBudget)) {
        if (auto reply = errorReply(m, std::string(kBusyText))) out->Put(sctx, std::move(*reply));
      }
      return;
    default:
      break;
  }
  bool tracked = isTracked(m.payload_case());
  const auto kind = m.payload_case();
  const bool stack = kind == P::kDeployStack || kind == P::kUndeploy || kind == P::kDeployService ||
                     kind == P::kBackup || kind == P::kRestore;
  auto run = [&r, sctx, engine, m, out, tracked] {
    if (sctx.Done()) return;  // the session ended while the command waited
    if (r.onCommand) r.onCommand(m);
    if (!tracked) return r.handle(sctx, engine.get(), m, *out);
    FinalReportHold held(sctx, *out);
    {
      struct Running {
        explicit Running(FinalReportHold* h) { tl_tracked = h; }
        ~Running() { tl_tracked = nullptr; }
      } running(&held);
      r.handle(sctx, engine.get(), m, held);
    }
    held.Finish(false);
  };
  // A handler that throws is logged by the pool; the command still gets its
  // failed result, so nothing on the control plane waits for it in vain.
  auto failed = [sctx, m, out](std::string_view what) {
    if (auto reply = errorReply(m, "agent handler failed: " + std::string(what)))
      out->Put(sctx, std::move(*reply));
  };
  const auto submitted =
      (stack ? r.stackPool_ : r.pool_)
          ->TrySubmit({.kind = commandKind(m), .run = std::move(run), .failed = std::move(failed)});
  if (submitted == workpool::Pool::Submitted::kRefused) {
    if (auto reply = errorReply(m, std::string(kBusyText))) out->Put(sctx, std::move(*reply));
  }
}

}  // namespace vl::agent::stream
