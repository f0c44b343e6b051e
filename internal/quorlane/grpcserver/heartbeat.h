#pragma once
// Heartbeat ingestion: what one agent heartbeat changes in the database and on
// the live-state bus. Runs on the session's worker, one heartbeat at a time per
// agent.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/quorlane/livestate/server_update.h"
#include "internal/quorlane/store/metrics.h"
#include "internal/quorlane/store/servers.h"
#include "internal/shared/context/context.h"
#include "internal/shared/log/log.h"

namespace agent::v1 {
class Heartbeat;
class ResourceSnapshot;
class ContainerSummary;
class ContainerMount;
class ContainerResourceUsage;
}  // namespace agent::v1

namespace google::protobuf {
template <typename T>
class RepeatedPtrField;
}

namespace vl::store {
class Store;
}

namespace vl::grpcserver {

// Conversions from the agent's records into the store's.
store::ResourceSnapshot ToSnapshot(const agent::v1::ResourceSnapshot& r);
// A container's record into `out`, whose strings' and lists' room is reused.
void AssignContainerState(store::ContainerState& out, const agent::v1::ContainerSummary& c,
                          std::chrono::system_clock::time_point updated_at);
// `id_room`: a string whose room the container id reuses.
store::ContainerResourceUsage ToUsage(const agent::v1::ContainerResourceUsage& u,
                                      std::chrono::system_clock::time_point recorded_at,
                                      std::string id_room = {});

// Records `hb` for the authenticated server `server_id` and publishes its live
// update. Never fails: every problem is logged, and only a heartbeat that could
// not be recorded on the server row (or that claims another server) publishes
// nothing.
void IngestHeartbeat(const Context& ctx, store::Store& st, livestate::EventBus& bus,
                     const log::Logger& log, std::string_view server_id,
                     const agent::v1::Heartbeat& hb);

// The same in three steps, for a write that is done elsewhere (the group
// commit of HeartbeatWriter): what to write, then what follows the write.
// Room for heartbeats' lists, shared by the sessions of a server: a list
// handed to the live update comes back here once its last reader lets go,
// and the next heartbeat (of whichever session) is prepared into it, so its
// strings' and vectors' room is reused rather than allocated and freed for
// 50 containers every time. At most `keep` lists of each kind are kept, so
// the room is bounded by what is in flight, not by the sessions.
class HeartbeatRoom : public std::enable_shared_from_this<HeartbeatRoom> {
 public:
  using ContainerList = std::vector<store::ContainerState>;
  using UsageList = std::vector<store::ContainerResourceUsage>;
  static std::shared_ptr<HeartbeatRoom> Make(size_t keep = 256);

  ContainerList TakeContainers();
  UsageList TakeUsage();
  // Shared with the live update's readers; back here when the last lets go.
  std::shared_ptr<ContainerList> Share(ContainerList list);
  std::shared_ptr<UsageList> Share(UsageList list);
  size_t Kept() const;

 private:
  explicit HeartbeatRoom(size_t keep) : keep_(keep) {}
  template <class List>
  void give(std::vector<List>& kept, List&& list);
  static constexpr size_t kKeepElements = 1024;
  const size_t keep_;
  mutable std::mutex mu_;
  std::vector<ContainerList> containers_;
  std::vector<UsageList> usage_;
};

// A session keeps one and prepares each heartbeat into it again.
struct PendingHeartbeat {
  store::HeartbeatWrite Write;
  bool ContainersIncluded = false;
  bool StatsIncluded = false;
  std::chrono::system_clock::time_point Received;
  std::chrono::system_clock::time_point SampleTime;
  std::shared_ptr<HeartbeatRoom> Room;  // null: lists are allocated afresh
};
// False when the heartbeat claims another server (logged; nothing follows).
bool PrepareHeartbeat(const log::Logger& log, std::string_view server_id,
                      const agent::v1::Heartbeat& hb, PendingHeartbeat& into);
// Null when the heartbeat claims another server (logged; nothing follows).
std::unique_ptr<PendingHeartbeat> PrepareHeartbeat(const log::Logger& log,
                                                   std::string_view server_id,
                                                   const agent::v1::Heartbeat& hb);
// Whether FinishHeartbeat will touch the database after this outcome of the
// write (the step-by-step write after a failure, or the stored inventory).
bool FinishNeedsDatabase(const PendingHeartbeat& p, const Result<bool>& written);
// Logs and publishes; its lists move into the live update. True when the
// heartbeat was recorded.
bool FinishHeartbeat(const Context& ctx, store::Store& st, livestate::EventBus& bus,
                     const log::Logger& log, PendingHeartbeat& p, Result<bool> written);

}  // namespace vl::grpcserver
