#pragma once
// The agent service: the gRPC server that every agent dials. It admits agents
// (Enroll, then an authenticated Session stream), writes the commands that the
// dispatcher queues for an agent onto its stream, and routes everything the
// agent sends: results to the waiters, chunks to the relays, heartbeats to the
// store and the live-state bus.
//
// Sessions are callback reactors, not threads: gRPC's few threads only move
// bytes, and every step that may touch the database runs on a bounded worker
// pool, one step at a time per session, in the order the agent sent them.
//
// Kept free of gRPC and protobuf headers; the implementation lives in server.cpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/quorlane/deploy/build_bus.h"
#include "internal/quorlane/deploy/dispatcher.h"
#include "internal/quorlane/deploy/waiter.h"
#include "internal/quorlane/livestate/event_bus.h"
#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"
#include "internal/shared/fdlimit/fdlimit.h"
#include "internal/shared/log/log.h"

namespace agent::v1 {
class ContainerDetail;
class ContainerOpResult;
class ImageListResult;
class ImageDetail;
class ImageOpResult;
class LogChunk;
class EventListResult;
class ExecOutputChunk;
class NetworkListResult;
class NetworkOpResult;
class VolumeListResult;
class VolumeDetail;
class VolumeOpResult;
class VolumeFileResult;
class DeployStatus;
class BackupStatus;
class RestoreStatus;
class BuildStatus;
}  // namespace agent::v1

namespace vl::store {
class Store;
}
namespace vl::livestate {
struct ServerUpdate;
}

namespace vl::grpcserver {

// Deployment, backup, restore and build reports. Implemented by the status
// recording of the deployment and build engines; runs on the session's worker
// with the session's context, one report at a time per agent.
class StatusRecorder {
 public:
  virtual ~StatusRecorder() = default;
  virtual void RecordDeployStatus(const Context& ctx, std::string_view server_id,
                                  const agent::v1::DeployStatus& s) = 0;
  virtual void RecordBackupStatus(const Context& ctx, std::string_view server_id,
                                  const agent::v1::BackupStatus& s) = 0;
  virtual void RecordRestoreStatus(const Context& ctx, std::string_view server_id,
                                   const agent::v1::RestoreStatus& s) = 0;
  virtual void RecordBuildStatus(const Context& ctx, std::string_view server_id,
                                 const agent::v1::BuildStatus& s) = 0;
};

// The shared objects the service works with: the very instances the REST layer
// also holds. Every pointer but `recorder` must be set and outlive the Server.
struct Links {
  store::Store* store = nullptr;
  deploy::Dispatcher* dispatcher = nullptr;
  livestate::BasicEventBus<livestate::ServerUpdate>* serverEvents = nullptr;
  deploy::Waiter<agent::v1::ContainerDetail>* inspectWaiter = nullptr;
  deploy::Waiter<agent::v1::ContainerOpResult>* opWaiter = nullptr;
  deploy::Waiter<agent::v1::ImageListResult>* imageListWaiter = nullptr;
  deploy::Waiter<agent::v1::ImageDetail>* imageDetailWaiter = nullptr;
  deploy::Waiter<agent::v1::ImageOpResult>* imageOpWaiter = nullptr;
  deploy::StreamRelay<agent::v1::LogChunk>* logStreamRelay = nullptr;
  deploy::Waiter<agent::v1::EventListResult>* eventListWaiter = nullptr;
  deploy::StreamRelay<agent::v1::ExecOutputChunk>* execStreamRelay = nullptr;
  deploy::Waiter<agent::v1::NetworkListResult>* networkListWaiter = nullptr;
  deploy::Waiter<agent::v1::NetworkOpResult>* networkOpWaiter = nullptr;
  deploy::Waiter<agent::v1::VolumeListResult>* volumeListWaiter = nullptr;
  deploy::Waiter<agent::v1::VolumeDetail>* volumeDetailWaiter = nullptr;
  deploy::Waiter<agent::v1::VolumeOpResult>* volumeOpWaiter = nullptr;
  deploy::Waiter<agent::v1::VolumeFileResult>* volumeFileWaiter = nullptr;
  deploy::BuildBus* buildBus = nullptr;
  // Deployment, backup, restore and build reports; without one they are dropped.
  StatusRecorder* recorder = nullptr;
};

// How the server tells a dead agent from a busy one. A dead peer's host (or
// the network to it) stops acknowledging what is sent to it: the kernel, which
// does not run late when this process does, probes an idle connection and
// ends one whose data or probes go unacknowledged for `dead_after`. A ping of
// the server's own (HTTP/2, after `time` without a frame) answered late says
// only that the agent's process, or this one, runs late, as on an
// oversubscribed machine: it ends the connection only when no answer comes for
// `timeout`, long enough for such a machine and short enough to drop a hung
// process. The agents' own pings are accepted at any rate, so a live agent is
// never cut off for pinging too often.
struct Keepalive {
  std::chrono::milliseconds time{30'000};
  std::chrono::milliseconds timeout{60'000};
  std::chrono::milliseconds dead_after{20'000};
  std::chrono::milliseconds min_agent_ping_interval{1'000};
};

struct Options {
  // host:port; port 0 picks a free one (see Port()).
  std::string address = "127.0.0.1:8443";
  // Sockets already listening on `address` (bound by the caller, or handed
  // over by another process) to accept on instead of binding it; the server
  // owns them.
  std::vector<int> listen_fds;
  // Asked before each accept: while false no connection is taken (a process
  // that is no longer the one to serve this address).
  std::function<bool()> may_accept;
  // PEM files. Without them the service speaks plaintext HTTP/2, which it only
  // does on a loopback address.
  std::string tls_cert_file;
  std::string tls_key_file;
  // Threads for database work; 0: twice the CPUs, at least 4.
  size_t workers = 0;
  // Threads that write heartbeats, each a batch per transaction; 0: every
  // heartbeat is written alone by its session's worker.
  size_t heartbeat_writers = 8;
  // How long the database work of one message read from an agent may take
  // (a report, a heartbeat written on a worker), whatever becomes of its
  // session; a shutdown ends it when its grace is over.
  std::chrono::milliseconds record_deadline = std::chrono::seconds(60);
  // Called on the writer's thread as each heartbeat's write ends, with its
  // server's id (tests make it throw).
  std::function<void(const std::string&)> on_heartbeat_written;
  Keepalive keepalive;
  // Largest message the server writes; -1 = no limit. Oversized writes fail.
  int max_send_message_bytes = -1;
  // Largest agent message a session takes: a larger one ends its session,
  // logged with the agent's server id and the message's size. gRPC refuses
  // on its own, before a session sees it, a message over the ceiling; the
  // margin between the two is what lets the log name the size of a message
  // that went just over. A session holds up to the ceiling while it reads.
  size_t max_receive_message_bytes = size_t{4} << 20;
  size_t receive_ceiling_bytes = size_t{5} << 20;
  // New sessions are refused while fewer descriptors than this are left
  // under the process limit, so the database pool, the listeners and the
  // open sessions keep the ones they need.
  size_t descriptor_reserve = fdlimit::kDescriptorReserve;
  // A connection without a call for this long is closed: an agent whose
  // session was refused waits out its back-off without holding a descriptor.
  std::chrono::milliseconds idle_connection_close = std::chrono::seconds(5);
  // Memory gRPC's transports may hold for the agent connections: the floor
  // plus so much for each open session (both 0: no bound). Near the bound a
  // transport reads into 8 KB blocks and hands back what it keeps between
  // reads; without it every connection keeps a 64 KB read block from one
  // heartbeat to the next, most of what a session holds beyond its own state.
  // The floor is room for connections not yet in a session (a reconnect
  // storm) and for the few that stream results. The bound grows with each
  // session at once and shrinks only once it has been level for
  // memory_quota_shrink_after, so the transports of sessions that just ended
  // are gone before the others are pressed for what they held.
  size_t memory_quota_floor_bytes = size_t{128} << 20;
  size_t memory_quota_per_session_bytes = size_t{16} << 10;
  std::chrono::milliseconds memory_quota_shrink_after = std::chrono::seconds(30);
};

// The distribution's gRPC takes its locks from an abseil built with lock-order
// checks on: every acquisition of every gRPC mutex then goes through one
// process-wide graph under one lock, with a node per mutex (a few hundred bytes
// each, dozens per connection). With 15,000 agent connections that graph was
// the largest single CPU cost of the process and a serialisation point for all
// its threads. Turns the checks off for the whole process; call it before the
// first gRPC object is made (Server::Start also calls it). Idempotent.
void SkipLockOrderChecks();

class Server {
 public:
  Server(Links links, log::Logger log, Options opts = {});
  ~Server();  // Shutdown() when still serving
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts serving. Refuses plaintext on a non-loopback address, an
  // unreadable key pair and an address that cannot be bound.
  Status Start();
  // The bound port (after Start).
  int Port() const;
  // The listening sockets after Start, still the server's.
  std::vector<int> ListeningSockets() const;

  // Stops reading from the sessions, records within `grace` what they have
  // read (heartbeats queued for the writers, reports being recorded), ends
  // every session ("server shutting down") once its part is recorded, and lets
  // enrollments in progress finish within the same grace; what is left then
  // is cancelled, and the workers stop.
  void Shutdown(std::chrono::milliseconds grace = std::chrono::seconds(5));

  // Open sessions, authenticated or not.
  size_t Sessions() const;
  // Heartbeats handed to the writers and not yet written.
  size_t PendingHeartbeats() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// True for "localhost" (any case), 127.0.0.0/8 and ::1, with or without brackets.
bool IsLoopbackHost(std::string_view host);

}  // namespace vl::grpcserver
