#include "internal/agent/stream/runner.h"
#include "internal/agent/stream/active_streams.h"
#include "internal/agent/stream/handlers.h"
#include "internal/agent/stream/transfer.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <future>
#include <system_error>
#include <thread>
#include <utility>

#include <google/protobuf/descriptor.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "agent/v1/agent.grpc.pb.h"
#include "internal/agent/enroll/enroll.h"
#include "internal/shared/text/duration.h"
#include "internal/shared/text/ids.h"

namespace vl::agent::stream {

using ::agent::v1::AgentMessage;
using ::agent::v1::ControlMessage;
using namespace std::chrono_literals;

// The control plane's status text for a session it ended for a newer one of the
// same server.
constexpr std::string_view kReplacedText = "replaced by a newer session";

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
  ++asked_;
  cv_.notify_all();
}

uint64_t Outbound::PutAfterRefresh(const Context& ctx, std::optional<AgentMessage> m) {
  std::lock_guard<std::mutex> g(mu_);
  refresh_ = true;
  ++asked_;
  if (m && !ctx.Done()) held_.emplace_back(asked_, std::move(*m));
  cv_.notify_all();
  return asked_;
}

void Outbound::WaitReleased(const Context& ctx, uint64_t n) {
  auto reg = ctx.OnCancel([this] {
    std::lock_guard<std::mutex> g(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return releasedUpTo_ >= n || ctx.Done(); });
}

void Outbound::PutHeartbeat(AgentMessage m) {
  std::lock_guard<std::mutex> g(mu_);
  built_ = std::move(m);
  cv_.notify_all();
}

void Outbound::ReleaseHeld(uint64_t n) {
  std::lock_guard<std::mutex> g(mu_);
  releasedUpTo_ = std::max(releasedUpTo_, n);
  while (!held_.empty() && held_.front().first <= n) {
    released_.push_back(std::move(held_.front().second));
    held_.pop_front();
  }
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
    // A built heartbeat goes first, then the reports that waited for it.
    if (built_) {
      Event e{Kind::kHeartbeat, std::move(*built_), {}};
      built_.reset();
      return e;
    }
    if (!released_.empty()) {
      Event e{Kind::kMessage, std::move(released_.front()), {}};
      released_.pop_front();
      return e;
    }
    // A heartbeat that takes longer than the interval to build leaves the timer
    // always due; the replies must not starve behind it.
    // Each heartbeat lets the replies queued behind it go first.
    const bool due = Clock::now() >= tick;
    if (due && (drainLeft_ == 0 || q_.empty())) {
      drainLeft_ = q_.size();
      return {Kind::kTimer, {}, {}};
    }
    if (refresh_ && !due) {
      refresh_ = false;
      return {Kind::kRefresh, {}, {}, asked_};
    }
    if (!q_.empty()) {
      if (drainLeft_ > 0) --drainLeft_;
      Event e{Kind::kMessage, std::move(q_.front()), {}};
      q_.pop_front();
      cv_.notify_all();  // a handler may wait for room
      return e;
    }
    if (refresh_) {
      refresh_ = false;
      return {Kind::kRefresh, {}, {}, asked_};
    }
    cv_.wait_until(lk, tick);
  }
}

// ---------------------------------------------------------------- Runner

namespace {

uint64_t cryptoRandUpTo(uint64_t n) {
  std::string b = vl::RandomBytes(8);
  uint64_t v = 0;
  std::memcpy(&v, b.data(), sizeof v);
  return n == UINT64_MAX ? v : v % (n + 1);
}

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

}  // namespace

health::Sample sampleOf(const ::agent::v1::Heartbeat& hb) {
  health::Sample s;
  s.RecordedAt = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(hb.sent_at().seconds()) +
          std::chrono::nanoseconds(hb.sent_at().nanos())));
  const auto& r = hb.resources();
  s.Figures.CPUPercent = r.cpu_percent();
  s.Figures.MemPercent = r.mem_percent();
  s.Figures.DiskPercent = r.disk_percent();
  s.Figures.TotalMemoryBytes = r.total_memory_bytes();
  s.Figures.NumCPUs = r.num_cpus();
  s.Figures.TotalDiskBytes = r.total_disk_bytes();
  if (r.has_used_memory_bytes()) s.Figures.UsedMemoryBytes = r.used_memory_bytes();
  if (r.has_used_disk_bytes()) s.Figures.UsedDiskBytes = r.used_disk_bytes();
  return s;
}

Runner::Runner() : randUpTo(cryptoRandUpTo) {}
Runner::~Runner() {
  if (stackPool_) stackPool_->Stop(workpool::Pool::kForever);
  if (pool_) pool_->Stop(workpool::Pool::kForever);
}

health::Collector& Runner::collector() {
  if (!collector_) collector_ = std::make_unique<health::Collector>(procRoot, "/");
  return *collector_;
}

namespace {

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

// The failed report of work the agent did not live to finish.
static AgentMessage interruptedReport(const journal::Interrupted& op) {
  AgentMessage m;
  const std::string text = journal::interruptedText(op.kind);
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
      s->set_phase(::agent::v1::DEPLOY_PHASE_FAILED);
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

struct SessionRunner {
  using Stub = ::agent::v1::AgentSession::StubInterface;

  static Result<state::Identity> loadOrEnroll(Runner& r, const Context& ctx, Stub& stub) {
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

  using Stream = grpc::ClientReaderWriterInterface<AgentMessage, ControlMessage>;

  // Waits until the channel is connected, so that nothing (a heartbeat with its
  // container list and statistics) is built for a control plane that is away.
  static Status waitConnected(Runner& r, const Context& root, grpc::Channel& ch) {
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

  // Heartbeats written but not yet known to have arrived, oldest first.
  struct Unconfirmed {
    Clock::time_point writtenAt;
    health::Sample sample;
    bool buffered = false;  // taken from the offline buffer
  };

  // Answers that turn a session away before it starts: nothing it carried was
  // stored (a wrong credential, a server at its connection limit).
  static bool refusedAtStart(grpc::StatusCode c) {
    return c == grpc::StatusCode::UNAUTHENTICATED || c == grpc::StatusCode::PERMISSION_DENIED ||
           c == grpc::StatusCode::RESOURCE_EXHAUSTED;
  }

  // Puts samples that did not (or may not have) reach the control plane back into
  // the buffer, merged with what it holds, oldest first, newest `bufferLimit` kept.
  static void requeue(Runner& r, std::vector<health::Sample> samples) {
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

  // How a session ended, beyond its error.
  struct SessionEnd {
    std::optional<Clock::time_point> opened;  // when the stream was opened
    bool replaced = false;  // the control plane took a newer session of this identity
  };

  static Error runSession(Runner& r, const Context& root, grpc::Channel& channel, Stub& stub,
                          const state::Identity& id, const std::shared_ptr<docker::Client>& engine,
                          SessionEnd& end) {
    if (auto st = waitConnected(r, root, channel); !st) return st.error();

    grpc::ClientContext cc;
    cc.AddMetadata("authorization", "Bearer " + id.Credential);
    cc.AddMetadata("x-server-id", id.ServerID);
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
    auto confirm = [&] {
      const auto horizon = Clock::now() - r.confirmWindow();
      while (!pending.empty() && pending.front().writtenAt <= horizon) pending.pop_front();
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
          if (!sendHeartbeat(Runner::buildHeartbeat(id.ServerID, smp.RecordedAt, nullptr,
                                                    smp.Figures, nullptr))) {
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

    // Work an earlier run did not finish, reported failed once; its record
    // goes when the stream has taken the report.
    while (!r.interrupted_.empty()) {
      const auto& op = r.interrupted_.front();
      if (!stream->Write(interruptedReport(op))) break;
      r.log.Info("reported interrupted work as failed",
                 {{"id", op.id}, {"deployment_id", op.deploymentID}});
      journal::Journal::Forget(op);
      r.interrupted_.erase(r.interrupted_.begin());
    }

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
            // A tick during a build is that build's.
            if (!building) ok = build(counter, 0);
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
    std::vector<health::Sample> back;
    for (auto& u : unsent)
      if (!refused || u.buffered) back.push_back(std::move(u.sample));
    for (auto& u : pending)
      if (!refused || u.buffered) back.push_back(std::move(u.sample));
    requeue(r, std::move(back));

    if (endErr) return *endErr;
    end.replaced = st.error_code() == grpc::StatusCode::ABORTED &&
                   st.error_message().find(kReplacedText) != std::string::npos;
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

  static void dispatch(Runner& r, const Context& sctx,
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
    const bool stack = kind == P::kDeployStack || kind == P::kUndeploy ||
                       kind == P::kDeployService || kind == P::kBackup || kind == P::kRestore;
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
            ->TrySubmit(
                {.kind = commandKind(m), .run = std::move(run), .failed = std::move(failed)});
    if (submitted == workpool::Pool::Submitted::kRefused) {
      if (auto reply = errorReply(m, std::string(kBusyText))) out->Put(sctx, std::move(*reply));
    }
  }
};

void Runner::keepIdentity(const Context& root, const state::Identity& id) {
  const auto giveUp = Clock::now() + identityRetryFor;
  const std::string folder = state::FolderOf(StatePath);
  Error last("not written yet");
  for (;;) {
    const bool stopping = root.Wait(identityRetryEvery);
    // A stopping agent makes one last attempt: a restart needs the file.
    if (auto st = state::Save(StatePath, id)) {
      identityUnsaved_ = false;
      log.Info("agent identity saved", {{"server_id", id.ServerID}, {"path", StatePath}});
      return;
    } else {
      last = st.error();
    }
    if (stopping) {
      log.Error("agent stopping with its identity unsaved; a restart needs a new enrollment token",
                {{"server_id", id.ServerID}, {"folder", folder}, {"error", last}});
      return;
    }
    if (Clock::now() >= giveUp) {
      log.Error("gave up persisting agent state; a restart needs a new enrollment token",
                {{"server_id", id.ServerID}, {"folder", folder}, {"error", last}});
      identityUnsaved_ = false;  // the buffer may have the room again
      return;
    }
  }
}

Result<std::unique_ptr<journal::Operation>> Runner::beginRecord(journal::Kind kind,
                                                                const std::string& id,
                                                                const std::string& deploymentID,
                                                                int64_t revision) {
  if (!journal) return std::unique_ptr<journal::Operation>();
  return journal->Begin(kind, id, deploymentID, revision);
}

Status Runner::Run(const Context& root) {
  auto creds = transportCredentials(Addr, TLS, TLSCAFile);
  if (!creds) return Fail(creds.error());
  auto tc = backupHTTPClient(TLSCAFile);
  if (!tc) return Fail(tc.error());
  transfer = *tc;

  grpc::ChannelArguments args;
  // gRPC's own reconnect pacing would otherwise outlast ours (up to 120s) and
  // make our attempts fail while the control plane is already back.
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 1000);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 5000);
  // Without pings a silently dropped network (a firewall, a dead router) is only
  // noticed when TCP gives up, minutes later; heartbeats written meanwhile vanish.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(keepaliveTime.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(keepaliveTimeout.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  auto channel = grpc::CreateCustomChannel(Addr, *creds, args);
  if (!channel) return Failf("failed to create gRPC client for {}", Addr);
  auto stub = ::agent::v1::AgentSession::NewStub(channel);

  auto id = SessionRunner::loadOrEnroll(*this, root, *stub);
  if (!id) return Fail(id.error());
  log.Info("agent identity ready", {{"server_id", id->ServerID}});
  agentCredential = id->Credential;
  std::thread keeper;
  if (identityUnsaved_) keeper = std::thread([this, &root, &id] { keepIdentity(root, *id); });
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } joinKeeper{keeper};

  std::shared_ptr<docker::Client> engine;
  if (auto c = docker::NewClientForRuntime(ContainerRuntime, ContainerHost)) {
    engine = *c;
  } else {
    log.Warn("failed to create docker client, deploy commands will fail until this is resolved",
             {{"error", c.error()}});
  }

  // Before the first session: what an earlier run left half-done on the engine
  // is put back before the control plane sees this agent ready.
  if (!StatePath.empty() && !journal)
    journal = std::make_shared<journal::Journal>(
        (std::filesystem::path(state::FolderOf(StatePath)) / "journal").string());
  if (journal) {
    auto [rctx, rcancel] = Context::WithTimeout(root, std::chrono::minutes(5));
    interrupted_ = journal->Recover(rctx, engine.get(), log);
    rcancel();
  }

  if (AllowBuilds) {
    // A build cut short by a crash or a kill leaves its clone behind; nothing
    // else removes it.
    const std::string dir = build::BuildFolder(BuildDir);
    if (auto n = build::RemoveLeftovers(dir); !n)
      log.Warn("build folder not cleaned", {{"path", dir}, {"error", n.error()}});
    else if (*n > 0)
      log.Info("removed leftovers of earlier builds", {{"path", dir}, {"count", *n}});
  }

  collector();  // the first CPU reading: the first figure covers the time since start
  detectTier(root);
  if (!StatePath.empty()) {
    bufferPath =
        (std::filesystem::path(StatePath).parent_path() / health::kBufferFileName).string();
  }
  pool_ = workpool::Pool::Make({.name = "agent commands",
                                .max_threads = commandWorkers,
                                .queue_cap = commandQueue,
                                .log = log});
  stackPool_ = workpool::Pool::Make({.name = "agent stack commands",
                                     .max_threads = stackWorkers,
                                     .queue_cap = commandQueue,
                                     .log = log});
  nextSample_ = Clock::now() + heartbeatInterval;

  Backoff backoff(randUpTo);
  while (!root.Done()) {
    SessionRunner::SessionEnd end;
    Error err = SessionRunner::runSession(*this, root, *channel, *stub, *id, engine, end);
    if (end.opened && Clock::now() - *end.opened >= stableSession) backoff.Reset();
    std::chrono::nanoseconds wait;
    if (end.replaced) {
      // Another agent runs with this identity (a copied state folder, a cloned
      // host): reconnecting at once would only take the session back from it.
      wait = Backoff::kMax;
      log.Error("another agent is connected with this server's identity; reconnecting later",
                {{"server_id", id->ServerID},
                 {"state_path", StatePath},
                 {"error", err},
                 {"backoff", wait}});
    } else {
      log.Warn("session ended, reconnecting", {{"error", err}, {"backoff", backoff.Current()}});
      wait = backoff.NextWait();
    }
    if (onBackoff) onBackoff(wait);
    auto [wctx, cancel] = Context::WithTimeout(root, wait);
    bufferWhileDisconnected(wctx);
    cancel();
  }
  stackPool_->Stop(workpool::Pool::kForever);
  pool_->Stop(workpool::Pool::kForever);
  return Fail(root.ErrOrCanceled());
}

}  // namespace vl::agent::stream
