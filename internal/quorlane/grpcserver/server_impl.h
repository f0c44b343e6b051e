#pragma once
// The agent service's shared state (sessions, the worker pool, the heartbeat
// writers, the transports' memory bound) and its gRPC service, for the
// service's own files: server.cpp starts and stops it, reactors.cpp holds
// the enrolment and session reactors.

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/v1/agent.grpc.pb.h"
#include "internal/quorlane/grpcserver/auth.h"
#include "internal/quorlane/grpcserver/heartbeat.h"
#include "internal/quorlane/grpcserver/heartbeat_writer.h"
#include "internal/quorlane/grpcserver/server.h"
#include "internal/shared/workpool/workpool.h"

namespace vl::grpcserver {

namespace v1 = agent::v1;

// Parses `buf` into `hb` (cleared first) when it is an agent message holding
// a heartbeat and nothing else; false for anything else.
bool ParseLoneHeartbeat(grpc::ByteBuffer& buf, v1::Heartbeat& hb);

// Parsed heartbeats to parse the next ones into, shared by the sessions: a
// cleared message keeps its strings' and lists' room, so a steady heartbeat
// of 50 containers parses without allocating. Bounded in count, and a
// message of a very large heartbeat is let go rather than kept.
class ParsedHeartbeats {
 public:
  explicit ParsedHeartbeats(size_t keep = 64) : keep_(keep) {}
  std::unique_ptr<v1::Heartbeat> Take() {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!kept_.empty()) {
        auto hb = std::move(kept_.back());
        kept_.pop_back();
        return hb;
      }
    }
    return std::make_unique<v1::Heartbeat>();
  }
  // `wire_bytes`: the size of what was parsed into it last.
  void Give(std::unique_ptr<v1::Heartbeat> hb, size_t wire_bytes) {
    if (wire_bytes <= kKeepBytes) {
      std::lock_guard<std::mutex> g(mu_);
      if (kept_.size() < keep_) {
        kept_.push_back(std::move(hb));
        return;
      }
    }
    hb.reset();  // freed outside the lock
  }
  size_t Kept() const {
    std::lock_guard<std::mutex> g(mu_);
    return kept_.size();
  }

 private:
  static constexpr size_t kKeepBytes = 256 << 10;
  const size_t keep_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<v1::Heartbeat>> kept_;
};

inline const grpc::Status kShuttingDown(grpc::StatusCode::UNAVAILABLE, "server shutting down");

class SessionReactor;
// Ends a session for a server shutdown, or because a newer session of its
// server replaced it; called under the server's lock.
void EndSession(SessionReactor& s, bool replaced);
// The session's peer address, as gRPC names it.
const std::string& SessionPeer(const SessionReactor& s);
// The agent run that opened the session ("x-agent-instance"), empty when unnamed.
const std::string& SessionInstance(const SessionReactor& s);

// Sessions read and write the messages' bytes and parse them themselves, so a
// heartbeat can be parsed into one whose room an earlier heartbeat left.
class AgentService final
    : public v1::AgentSession::WithRawCallbackMethod_Session<
          v1::AgentSession::WithCallbackMethod_Enroll<v1::AgentSession::Service>> {
 public:
  explicit AgentService(Server::Impl* impl) : impl_(impl) {}
  grpc::ServerUnaryReactor* Enroll(grpc::CallbackServerContext* ctx, const v1::EnrollRequest* req,
                                   v1::EnrollResponse* resp) override;
  grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* Session(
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
    auto [k, endKeep] = Context::WithCancel(Context::Background());
    keep = k;
    endRecords = std::move(endKeep);
  }

  Links links;
  log::Logger log;
  EnrollGuard enroll_guard;
  Options opts;
  AgentService service;
  // Everything that touches the database, so gRPC's own threads never block
  // and the number of threads does not grow with the number of agents. A
  // session never has more than one task queued or running, which keeps its
  // messages in order and bounds the queue by the sessions.
  std::shared_ptr<workpool::Pool> pool;
  // Queues a task; false (task dropped) once the pool is stopping.
  bool post(workpool::Job job) {
    return pool->TrySubmit(std::move(job)) != workpool::Pool::Submitted::kRefused;
  }
  std::unique_ptr<HeartbeatWriter> writer;
  // Room for the heartbeats' lists, shared by the sessions.
  std::shared_ptr<HeartbeatRoom> heartbeatRoom = HeartbeatRoom::Make();
  std::shared_ptr<ParsedHeartbeats> parsedHeartbeats = std::make_shared<ParsedHeartbeats>();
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
  // The database work of what sessions have read: not ended with the session
  // that read it, only when a shutdown has given it its grace.
  Context keep = Context::Background();
  CancelFunc endRecords;
  std::pair<Context, CancelFunc> recordContext() const {
    return Context::WithTimeout(keep, opts.record_deadline);
  }
  // Heartbeats read from the sessions and those of them recorded.
  std::atomic<uint64_t> heartbeatsRead{0}, heartbeatsRecorded{0};
  void countRecorded(bool recorded) {
    if (recorded) heartbeatsRecorded.fetch_add(1, std::memory_order_relaxed);
  }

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
  // `serverId`: the one it was adopted for, empty when never authenticated.
  void removeSession(SessionReactor* s, const std::string& serverId);
  // Makes `s` the live session of `serverId`. The session that holds the
  // server keeps it while it lives: false (nothing changed) when another one
  // does, unless that one is the same agent run (`instance`, from the session's
  // metadata) reconnecting over a stream it gave up, which is then ended.
  bool adoptServer(SessionReactor* s, const std::string& serverId, const std::string& instance);
  // `s` has ended: the server is free for its next session at once.
  void releaseServer(SessionReactor* s, const std::string& serverId);
};

}  // namespace vl::grpcserver
