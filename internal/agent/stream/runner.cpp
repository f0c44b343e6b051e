#include "internal/agent/stream/runner.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "internal/agent/stream/session.h"
#include "internal/agent/stream/transfer.h"
#include "internal/shared/text/ids.h"

namespace vl::agent::stream {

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
// ---------------------------------------------------------------- Runner

namespace {

uint64_t cryptoRandUpTo(uint64_t n) {
  std::string b = vl::RandomBytes(8);
  uint64_t v = 0;
  std::memcpy(&v, b.data(), sizeof v);
  return n == UINT64_MAX ? v : v % (n + 1);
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
                                                                int64_t revision,
                                                                docker::Client* engine) {
  if (!journal) return std::unique_ptr<journal::Operation>();
  // What an earlier failure left kept goes back first: a new record of the
  // same name must not take its place while it still says what to undo.
  auto [rctx, cancel] = Context::WithTimeout(root_, std::chrono::minutes(2));  // a stop ends it
  (void)journal->RetryKept(rctx, engine, log, kind, id);
  cancel();
  return journal->Begin(kind, id, deploymentID, revision);
}

void Runner::reportLater(journal::Interrupted op) {
  std::lock_guard<std::mutex> g(laterMu_);
  later_.push_back(std::move(op));
}

void Runner::takeLater() {
  std::lock_guard<std::mutex> g(laterMu_);
  for (auto& op : later_) interrupted_.push_back(std::move(op));
  later_.clear();
}

Status Runner::Run(const Context& root) {
  root_ = root;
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
  // gRPC's own retries would keep a copy of every message the session writes
  // until the control plane first answers (up to 256 KiB a session: an idle
  // control plane never does), and a record of every write in the call's memory
  // for as long as the session lasts, which grows the agent by each heartbeat.
  // The agent never wants a session replayed behind its back: a failed call or
  // stream ends the session, and the agent reconnects itself.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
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
    // The engine may be back: what an earlier put-back could not undo is tried again.
    if (journal) {
      auto [kctx, kcancel] = Context::WithTimeout(root, std::chrono::minutes(2));
      (void)journal->RetryKept(kctx, engine.get(), log);
      kcancel();
    }
    SessionRunner::SessionEnd end;
    Error err = SessionRunner::runSession(*this, root, *channel, *stub, *id, engine, end);
    if (end.opened && Clock::now() - *end.opened >= stableSession) backoff.Reset();
    std::chrono::nanoseconds wait;
    if (end.held) {
      // Another agent runs with this identity (a copied state folder, a cloned
      // host) and the control plane keeps its session: this one asks again at
      // its usual pace, and gets in once the other has gone.
      wait = backoff.NextWait();
      log.Error("another agent is connected with this server's identity; reconnecting later",
                {{"server_id", id->ServerID},
                 {"state_path", StatePath},
                 {"error", err},
                 {"backoff", wait}});
    } else if (end.replaced) {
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
