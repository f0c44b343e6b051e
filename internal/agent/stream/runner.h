#pragma once
// The agent's runtime: connection security, identity, one reconnecting session
// with the control plane at a time, heartbeats, and the hand-off of each command
// to its handler. gRPC itself stays in the .cpp files; only the protocol's
// message types are visible here.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/v1/agent.pb.h"
#include "internal/agent/build/build.h"
#include "internal/agent/docker/client.h"
#include "internal/agent/docker/containers.h"
#include "internal/agent/health/health.h"
#include "internal/agent/journal/journal.h"
#include "internal/agent/state/state.h"
#include "internal/agent/stream/log_budget.h"
#include "internal/shared/chan/channel.h"
#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"
#include "internal/shared/log/log.h"
#include "internal/shared/text/ids.h"
#include "internal/shared/workpool/workpool.h"

namespace grpc {
class ChannelCredentials;
}

namespace vl::agent::stream {

inline constexpr std::string_view kNoEngineText = "docker client unavailable on this agent";
// The reply of commands whose handlers this agent build does not carry.
inline constexpr std::string_view kUnsupportedText = "command not supported by this agent version";
// The reply of a command that finds every worker busy and the queue full.
inline constexpr std::string_view kBusyText = "agent is busy: too many commands in progress";

// The connection security for the control-plane address: plain text only for a
// loopback host with neither tls nor a CA file, TLS 1.2+ otherwise.
Result<std::shared_ptr<grpc::ChannelCredentials>> transportCredentials(const std::string& address,
                                                                       bool tls,
                                                                       const std::string& caFile);
// The CA file's certificates as PEM; fails for a file that cannot be read or
// holds none.
Result<std::string> caFileCerts(const std::string& caFile);
// The system's roots as PEM with `extraPEM` after them.
std::string withSystemRoots(const std::string& extraPEM);
// Checks a server's certificate chain (PEM, its own certificate first) for
// `host` (a name or an IP address) against the system's roots and the
// certificates of `extraPEM`.
Status verifyServerChain(std::string_view chainPEM, const std::string& host,
                         const std::string& extraPEM);
// True for 127.0.0.0/8, ::1 and the name "localhost" in any case.
bool isLoopbackHost(const std::string& host);

// Reconnect back-off: 1s doubling to 60s, back to 1s after a session that
// lasted (Runner::stableSession); each wait is drawn uniformly from
// [half, whole] of the current value.
class Backoff {
 public:
  static constexpr std::chrono::nanoseconds kMax = std::chrono::seconds(60);
  // `randUpTo(n)` gives a uniform whole number in [0, n].
  explicit Backoff(std::function<uint64_t(uint64_t)> randUpTo);
  std::chrono::nanoseconds Current() const { return cur_; }
  // The wait for the current value; then the value doubles (capped).
  std::chrono::nanoseconds NextWait();
  void Reset() { cur_ = std::chrono::seconds(1); }

 private:
  std::function<uint64_t(uint64_t)> rand_;
  std::chrono::nanoseconds cur_;
};

// Where a handler puts its replies.
class Replies {
 public:
  virtual ~Replies() = default;
  // Waits for room; false (message dropped) when `ctx` ends first.
  virtual bool Put(const Context& ctx, ::agent::v1::AgentMessage m) = 0;
};

// The session's outbound queue and the loop's other wake-ups under one lock, so
// the loop waits on all of them at once.
class Outbound final : public Replies {
 public:
  explicit Outbound(size_t capacity = 16) : cap_(capacity) {}
  bool Put(const Context& ctx, ::agent::v1::AgentMessage m) override;
  // Raises the refresh signal; a pending one absorbs it.
  void Refresh();
  // The final report of a tracked command (none: the command sent nothing that
  // could end it): raises the refresh signal and holds the report until the
  // heartbeat of that refresh has been written, so the control plane has the
  // inventory the command left before it sees the command settled. Held
  // reports wait outside the queue: each tracked command holds at most one.
  // Answers the number to wait for with WaitReleased.
  uint64_t PutAfterRefresh(const Context& ctx, std::optional<::agent::v1::AgentMessage> m);
  // Until what PutAfterRefresh answered `n` for goes out next (or `ctx` ends).
  void WaitReleased(const Context& ctx, uint64_t n);
  // A heartbeat built off the loop's thread, to be written next.
  void PutHeartbeat(::agent::v1::AgentMessage m);
  // The heartbeat of refresh `n` (Event::refresh) has been written: the reports
  // held for it and for earlier refreshes go out next, in the order held.
  void ReleaseHeld(uint64_t n);
  void ReceiverFailed(Error e);

  enum class Kind { kTimer, kRefresh, kMessage, kHeartbeat, kReceiverError, kDone };
  struct Event {
    Kind kind;
    ::agent::v1::AgentMessage msg;
    Error err;
    uint64_t refresh = 0;  // kRefresh: the refresh requests it answers, counted
  };
  // The next thing to do: waits until one is there, `tick` passes, or `root` ends.
  Event Next(const Context& root, Clock::time_point tick);

 private:
  const size_t cap_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<::agent::v1::AgentMessage> q_;
  bool refresh_ = false;
  uint64_t asked_ = 0;  // refresh requests so far
  uint64_t releasedUpTo_ = 0;
  std::deque<std::pair<uint64_t, ::agent::v1::AgentMessage>> held_;
  std::deque<::agent::v1::AgentMessage> released_;
  std::optional<::agent::v1::AgentMessage> built_;
  size_t drainLeft_ = 0;
  std::optional<Error> recvErr_;
};

struct TransferClient;

// Brings a deployment up again after its volumes were restored; the caller holds
// the deployment's lock. Its status messages go out through `out`.
using RedeployFunc =
    std::function<Status(const Context& ctx, docker::Client* engine,
                         const ::agent::v1::DeployStackCommand& cmd, Replies& out)>;

class Runner {
 public:
  Runner();
  ~Runner();

  // Set by start-up.
  std::string ContainerRuntime;
  std::string ContainerHost;
  std::string Addr;
  std::string Token;
  std::string Hostname, OS, Arch, AgentVersion;
  std::string StatePath;
  bool TLS = false;
  std::string TLSCAFile;
  bool AllowBuilds = false;
  std::string BuildDir;
  vl::log::Logger log;
  std::shared_ptr<vl::Channel<int>> buildSlot = std::make_shared<vl::Channel<int>>(1);

  // Seams for tests; the agent leaves them as they are.
  std::function<uint64_t(uint64_t)> randUpTo;        // default: cryptographic random
  std::optional<Clock::duration> heartbeatOverride;  // instead of the tier's interval
  std::string procRoot = "/proc";
  size_t bufferLimit = health::kBufferLimit;
  // Called with each back-off wait before it starts.
  std::function<void(std::chrono::nanoseconds)> onBackoff;
  // A session that stayed up this long resets the back-off: the link works, and
  // the next break is a new one.
  Clock::duration stableSession = std::chrono::seconds(60);
  // How long a session waits for the connection before it gives up.
  Clock::duration connectTimeout = std::chrono::seconds(20);
  // HTTP/2 keepalive of the link: a ping after `keepaliveTime` without a frame,
  // the connection dropped when it goes unanswered for `keepaliveTimeout`. The
  // control plane accepts agent pings down to one a second.
  std::chrono::milliseconds keepaliveTime{10'000};
  std::chrono::milliseconds keepaliveTimeout{10'000};
  // Deadlines of engine work: the container list of a heartbeat, the statistics
  // of all containers of one heartbeat, and each command handler's engine calls.
  Clock::duration heartbeatListTimeout = std::chrono::seconds(5);
  Clock::duration statsTimeout = std::chrono::seconds(5);
  Clock::duration engineCallTimeout = std::chrono::seconds(60);
  // Command handler threads and the commands that may wait for one.
  size_t commandWorkers = 16;
  size_t commandQueue = 64;
  // Stack commands (deploys, undeploys, backups, restores) can take
  // minutes each: they have handler threads of their own, so that a batch of
  // them never leaves the other commands without one.
  size_t stackWorkers = 8;

  // The stack deployment that a restore runs after replacing the volumes.
  RedeployFunc redeploy;
  // The agent credential, set by Run once the identity is known (archive
  // transfers authenticate with it), and the transfer client Run builds.
  std::string agentCredential;
  std::shared_ptr<TransferClient> transfer;
  // Where a restore keeps the downloaded archive until it is complete; empty:
  // TMPDIR, else /tmp.
  std::string stagingDir;
  // The memory all log reads of this agent may hold at once.
  std::shared_ptr<LogBudget> logBudget = std::make_shared<LogBudget>();
  // Where engine work in progress is written down before each change; set by
  // Run beside the identity file (none: nothing is recorded).
  std::shared_ptr<journal::Journal> journal;
  // The build's free-space reader (tests make the disk look full).
  build::Seams buildSeams;

  // An identity that enrollment gave but the disk did not take is written again
  // this often, for at most this long, while the sessions run.
  Clock::duration identityRetryEvery = std::chrono::seconds(5);
  Clock::duration identityRetryFor = std::chrono::hours(1);
  // Called right after a successful enrollment, before the identity is saved.
  std::function<void(const state::Identity&)> onEnrolled;

  // Called on the handler's thread before each command a handler thread runs
  // (tests make a handler fail here).
  std::function<void(const ::agent::v1::ControlMessage&)> onCommand;

  // Called with each heartbeat the stream accepted (buffered ones included).
  std::function<void(const ::agent::v1::Heartbeat&)> onHeartbeatWritten;

  // A heartbeat counts as delivered once the link has stayed up this long after
  // it was written: by then a keepalive ping sent after it has been answered, or
  // the connection would have been dropped.
  Clock::duration confirmWindow() const {
    return keepaliveTime + 2 * keepaliveTimeout + std::chrono::seconds(2);
  }

  Status Run(const Context& root);

  // Starts an operation's record; null when the agent keeps no journal, and an
  // error when the record cannot be written or an earlier one of the same
  // name, kept because it could not be put back, still cannot (`engine`
  // puts it back first).
  Result<std::unique_ptr<journal::Operation>> beginRecord(journal::Kind kind, const std::string& id,
                                                          const std::string& deploymentID,
                                                          int64_t revision = 0,
                                                          docker::Client* engine = nullptr);
  // Work cut off by its session's end and put back meanwhile, for the next
  // session to report. Any thread.
  void reportLater(journal::Interrupted op);
  // Whether Run's context has ended: the agent is stopping.
  bool stopping() const { return root_.Done(); }

  // Blocks until the deployment's lock is held; call the result to release it.
  std::function<void()> lockDeployment(const std::string& deploymentID);
  // Called under the deployment's lock before a stack is applied: false (and
  // the newest revision applied so far in `newest`) when `revision` is older
  // than one already applied, else records it. Revision 0 is never refused.
  bool takeRevision(const std::string& deploymentID, int64_t revision, int64_t& newest);

  // Set by Run before the first session, read-only afterwards.
  Clock::duration heartbeatInterval = std::chrono::seconds(20);
  int containerListEvery = 1;
  std::string bufferPath;

  void detectTier(const Context& ctx);
  // `withStats` false: the container list without the statistics (a refresh
  // that a deployment's final report waits for; sampling every container takes
  // a second or more, and the next heartbeat on the interval carries them).
  ::agent::v1::AgentMessage heartbeatMessage(const Context& ctx, docker::Client* engine,
                                             const std::string& serverID, int64_t counter,
                                             bool withStats = true);
  std::vector<::agent::v1::ContainerResourceUsage> collectContainerStats(
      const Context& ctx, docker::Client* engine,
      const std::vector<docker::ContainerSummary>& containers);
  void bufferWhileDisconnected(const Context& waitCtx);
  // gRPC refuses a received message over 4 MiB and the control plane keeps that
  // default: a heartbeat stays this far below it.
  size_t heartbeatLimit = (size_t{4} << 20) - (size_t{64} << 10);
  struct HeartbeatFit {
    size_t bytes;
    bool statsDropped, containersDropped;
  };
  // Leaves out the statistics and then the container list (with their flags)
  // until the message takes at most `limit` bytes.
  static HeartbeatFit fitHeartbeat(::agent::v1::AgentMessage& m, size_t limit);
  static ::agent::v1::AgentMessage buildHeartbeat(
      const std::string& serverID, std::chrono::system_clock::time_point at,
      const std::vector<docker::ContainerSummary>* containers, const health::HostFigures& figures,
      const std::vector<::agent::v1::ContainerResourceUsage>* stats);

  // The handler's reply for a command, run on the calling thread. Queues through
  // `out` under `ctx`. Exposed for tests of the reply rules.
  void handle(const Context& ctx, docker::Client* engine, const ::agent::v1::ControlMessage& msg,
              Replies& out);
  // Backups, restores and volume files, which set their own deadlines.
  void handleBackup(const Context& ctx, docker::Client* engine, const ::agent::v1::BackupCommand& c,
                    Replies& out);
  void handleRestore(const Context& ctx, docker::Client* engine,
                     const ::agent::v1::RestoreCommand& c, Replies& out);
  // A build on its own thread: `bctx` is cancelled by a stop for the build id.
  void handleBuildImage(const Context& session, const Context& bctx, CancelFunc cancel,
                        docker::Client* engine, const ::agent::v1::BuildImageCommand& c,
                        Outbound& out);
  void handleVolumeFile(const Context& ctx, docker::Client& engine,
                        const ::agent::v1::VolumeFileCommand& c, Replies& out);

 private:
  friend struct SessionRunner;
  health::Collector& collector();

  std::unique_ptr<health::Collector> collector_;
  std::mutex locksMu_;
  std::map<std::string, std::shared_ptr<std::mutex>> deploymentLocks_;
  std::map<std::string, int64_t> appliedRevisions_;  // under locksMu_
  // The command handlers' threads, started as commands arrive, and a queue of
  // at most commandQueue commands waiting for one: a command that finds it
  // full is refused at once instead of piling up threads.
  std::shared_ptr<workpool::Pool> pool_, stackPool_;
  // When the next offline sample is due: one interval after the last heartbeat
  // or sample, across back-off waits and connection attempts alike.
  Clock::time_point nextSample_{};
  void sampleIfDue(health::Buffer& buf);
  // Set while the enrolled identity exists only in memory: the buffer then
  // writes nothing, so what room the disk has left goes to the identity.
  std::atomic<bool> identityUnsaved_{false};
  // Work an earlier run left unfinished, put back at start-up and reported as
  // failed by the first session whose stream takes the report. Only the
  // session loop's thread touches it.
  std::vector<journal::Interrupted> interrupted_;
  // Handed over by the command handlers (reportLater); the session loop moves
  // them into interrupted_ (takeLater, on its own thread).
  std::mutex laterMu_;
  std::vector<journal::Interrupted> later_;
  Context root_ = Context::Background();  // Run's
  void takeLater();
  void keepIdentity(const Context& root, const state::Identity& id);
  // This run of the agent, named in every session ("x-agent-instance"): the
  // control plane lets a session of the same run replace one it has not seen
  // end, and turns away a second agent that holds a copy of the identity.
  std::string instance_ = RandomHex(8);
};

// The host figures and time of a heartbeat, as the offline buffer keeps them.
health::Sample sampleOf(const ::agent::v1::Heartbeat& hb);

// Whether a command kind raises the refresh signal when its handler returns.
bool isTracked(::agent::v1::ControlMessage::PayloadCase c);
// The reply that a command gets when its handler cannot run: `text` as its error,
// the command's ids filled as the reply conventions say. nullopt for kinds that
// take no reply (stop_stream, exec_input, ack, empty).
std::optional<::agent::v1::AgentMessage> errorReply(const ::agent::v1::ControlMessage& msg,
                                                    const std::string& text);

}  // namespace vl::agent::stream
