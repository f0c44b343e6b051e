#pragma once
// What agents report with their heartbeats: host and container samples and each
// server's current container inventory.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/quorlane/store/base.h"
#include "internal/quorlane/store/servers.h"

namespace vl::store {

struct MetricSample {
  std::chrono::system_clock::time_point RecordedAt;
  double CPUPercent = 0;
  double MemPercent = 0;
  double DiskPercent = 0;
};

struct ContainerResourceUsage {
  std::string ContainerID;
  std::chrono::system_clock::time_point RecordedAt;
  double CPUPercent = 0;
  int64_t MemUsageBytes = 0;
  int64_t MemLimitBytes = 0;
  double MemPercent = 0;
  int64_t NetRxBytes = 0;
  int64_t NetTxBytes = 0;
  int64_t BlockReadBytes = 0;
  int64_t BlockWriteBytes = 0;
  int64_t PIDs = 0;
};

struct ContainerPort {
  std::string IP;  // omitted when empty
  uint16_t PrivatePort = 0;
  uint16_t PublicPort = 0;  // omitted when 0
  std::string Type;         // "tcp", "udp"
};
struct ContainerNetwork {
  std::string Name;
  std::string IPAddress;  // omitted when empty
};
struct ContainerMount {
  std::string Type;
  std::string Name;  // omitted when empty
  std::string Source;
  std::string Destination;
  bool ReadWrite = false;
};
// The stored form of the inventory's lists (jsonb columns).
void to_json(nlohmann::json& j, const ContainerPort& p);
void from_json(const nlohmann::json& j, ContainerPort& p);
void to_json(nlohmann::json& j, const ContainerNetwork& n);
void from_json(const nlohmann::json& j, ContainerNetwork& n);
void to_json(nlohmann::json& j, const ContainerMount& m);
void from_json(const nlohmann::json& j, ContainerMount& m);

struct ContainerState {
  std::string ContainerID;
  std::string Name;
  std::string State;  // the engine's state word, e.g. "running"
  std::optional<std::string> DeploymentID;
  std::string Image;
  std::string ImageID;
  std::optional<std::chrono::system_clock::time_point> CreatedAt;
  std::string Status;  // the engine's status line
  std::vector<ContainerPort> Ports;
  std::vector<ContainerNetwork> Networks;
  std::vector<ContainerMount> Mounts;
  std::chrono::system_clock::time_point UpdatedAt;  // set by the store
};

struct FleetContainer {
  std::string ServerID;
  std::string ServerName;
  std::string ContainerID;
  std::string Name;
  std::string State;
  std::string Status;
  std::string Image;
  std::string ImageID;
  std::optional<std::chrono::system_clock::time_point> CreatedAt;
  std::vector<ContainerPort> Ports;
  std::vector<ContainerNetwork> Networks;
  std::vector<ContainerMount> Mounts;
  std::optional<std::string> DeploymentID;
  std::optional<std::string> StackID;  // the deployment's stack, else its Compose file
  std::optional<std::string> StackName;
  std::optional<std::string> OwnerID;
  std::optional<std::string> OwnerEmail;
  std::optional<std::string> Environment;
  std::vector<std::string> Tags;
  std::chrono::system_clock::time_point UpdatedAt;
};

// How ReadContainersFiltered groups servers: the first group is small, so
// that the first rows come at once; later ones aim at `batch_rows` rows by
// the rows per server read so far.
struct FleetReadOptions {
  size_t first_servers = 4;
  size_t batch_rows = 2000;
  size_t max_servers = 1000;
  // Each statement's own limit, within the caller's context.
  std::chrono::milliseconds statement_timeout = std::chrono::seconds(60);
};

// What the alert evaluator asks of the sample window: the window's start, the
// start of its recent part (the spike test's), the start of the last two
// minutes (a threshold needs a sample there) and, per metric, the lowest
// threshold of an enabled rule (absent: no rule of that metric).
// The alert evaluator works through the fleet a slice at a time: the servers
// whose ids lie in one of kAlertSlices equal ranges of the id space (ids are
// random, so each slice holds about as many servers). The rollups table is
// partitioned by the same ranges, so the count is part of the schema.
inline constexpr int kAlertSlices = 32;

// The first and last server id of a slice, as canonical lowercase text (whose
// order is PostgreSQL's order of uuid values).
struct AlertSliceRange {
  std::string FirstID;
  std::string LastID;
};
AlertSliceRange AlertSliceBounds(int slice);
// The slice of a server id; ids that are not canonical UUIDs fall in slice 0.
int AlertSliceOf(std::string_view server_id);

struct AlertCandidateQuery {
  std::chrono::system_clock::time_point Since;
  std::chrono::system_clock::time_point RecentSince;
  std::chrono::system_clock::time_point FreshSince;
  std::optional<double> MinCPU;
  std::optional<double> MinMemory;
  std::optional<double> MinPIDs;
  // One slice of the fleet, or every slice in turn (one transaction each).
  std::optional<int> Slice;
  // The rollup buckets that end before this are closed first (absent: those
  // that ended a minute before PostgreSQL's clock).
  std::optional<std::chrono::system_clock::time_point> CloseBefore;
};

// A running container the evaluator must look at. Anomaly is set when its
// window may show a spike or a leak; otherwise only a rule can hold.
struct AlertCandidate {
  std::string ServerID;
  std::string ServerName;
  std::string ContainerID;
  std::string Name;
  bool Anomaly = false;
};

// Empty texts and lists set no condition.
struct ContainerFilter {
  std::string Name;   // contains, ignoring case
  std::string Image;  // contains, ignoring case
  std::string ServerID;
  std::string Status;  // equals the state word
  std::string OwnerID;
  std::string Environment;
  std::vector<std::string> Tags;  // shares at least one
  std::string DeploymentID;
};

struct PortConflict {
  std::string ContainerID;
  bool Found = false;
};

// One host sample of a heartbeat.
struct HostSample {
  std::chrono::system_clock::time_point RecordedAt;
  ResourceSnapshot Snapshot;
};

// Everything one heartbeat stores, written by WriteHeartbeat in one transaction.
struct HeartbeatWrite {
  std::string ServerID;
  ResourceSnapshot Snapshot;  // the latest, kept on the server row
  std::vector<HostSample> HostSamples;
  // When set, the server's whole inventory is replaced by this list.
  std::optional<std::vector<ContainerState>> Containers;
  // The writer knows the stored inventory equals Containers (its last write
  // stored this very list): only the rows' updated_at is renewed, which stores
  // what a full replacement would. A stored row count other than the list's
  // falls back to the full replacement.
  bool InventoryUnchanged = false;
  // Set by a writer that stored this server's previous inventory of
  // PreviousRows rows, one entry per container of Containers: true where that
  // container is stored exactly as listed. Only the others are written, and
  // the rows of containers no longer listed are removed when RowsGone; what
  // is stored is what a full replacement would store. A stored row count
  // other than PreviousRows (or no StoredRows) compares every listed row with
  // its stored one instead.
  std::optional<std::vector<bool>> StoredRows;
  size_t PreviousRows = 0;
  bool RowsGone = false;
  // The container samples, all of one time. Stored only when none of the
  // server is stored at that time yet and, when HostSamples holds one of that
  // time, that host sample is stored now (it is not a replay); a container
  // named twice is stored as listed first.
  std::chrono::system_clock::time_point ContainerSampleTime;
  std::vector<ContainerResourceUsage> ContainerSamples;
};

class MetricQueries;

// The fleet's containers read a group of servers at a time, so that a fleet
// of any size is read within the memory of a batch: each Next gives the next
// servers' rows in the list's order. Each server's rows come from one
// statement (one state of its inventory); servers that share a name (whose
// containers interleave by name) are read together. Holds no connection
// between batches. For one thread at a time; the store must outlive it.
class FleetReader {
 public:
  // The next rows into `out` (replaced; never empty when true); false once
  // every server has been read.
  Result<bool> Next(const Context& ctx, std::vector<FleetContainer>& out);

 private:
  friend class MetricQueries;
  const MetricQueries* q_ = nullptr;
  ContainerFilter filter_;
  FleetReadOptions opts_;
  std::vector<std::pair<std::string, std::string>> servers_;  // id, name; in list order
  size_t at_ = 0, read_servers_ = 0, read_rows_ = 0, group_ = 0;
};

class MetricQueries : protected virtual StoreBase {
 public:
  // Keeps the snapshot's three percentages.
  Status InsertMetricSample(const Context& ctx, std::string_view server_id,
                            std::chrono::system_clock::time_point at,
                            const ResourceSnapshot& snapshot);
  // At or after `since`, oldest first.
  Result<std::vector<MetricSample>> ListMetricSamples(const Context& ctx,
                                                      std::string_view server_id,
                                                      std::chrono::system_clock::time_point since);
  Status PruneMetricSamplesOlderThan(const Context& ctx,
                                     std::chrono::system_clock::time_point cutoff);

  // `at` is the sample time; the usage's own RecordedAt is not used. One of
  // that server, container and time stored already is kept as it is.
  Status InsertContainerMetricSample(const Context& ctx, std::string_view server_id,
                                     std::chrono::system_clock::time_point at,
                                     const ContainerResourceUsage& usage);
  Result<std::vector<ContainerResourceUsage>> ListContainerMetricSamples(
      const Context& ctx, std::string_view server_id, std::string_view container_id,
      std::chrono::system_clock::time_point since);
  // Keyed by server id + "|" + container id, each list oldest first.
  Result<std::map<std::string, std::vector<ContainerResourceUsage>>>
  ListContainerMetricSamplesSince(const Context& ctx, std::chrono::system_clock::time_point since);
  // The running containers whose samples since `q.Since` may hold an alert
  // condition, by server name then container name. It reads the 5-minute
  // rollups of the samples (filled once their bucket has closed) and the
  // samples of the buckets not yet filled, at most a few minutes' worth, and
  // the answer is as long as the candidates, not the fleet. The slice's
  // closed buckets are filled first. Over several slices the answer is slice
  // by slice, each in that order.
  Result<std::vector<AlertCandidate>> ListAlertCandidates(const Context& ctx,
                                                          const AlertCandidateQuery& q);
  // Closes the rollup buckets that ended a minute before PostgreSQL's clock
  // (or, with `before`, those before it) and fills the slice's rollups up to
  // the newest close; answers how far they are filled. With a `lag`, a slice
  // already filled up to the buckets that ended `lag` earlier is left as it
  // is, for a later call.
  Result<std::chrono::system_clock::time_point> FillContainerMetricRollups(
      const Context& ctx, int slice,
      std::optional<std::chrono::system_clock::time_point> before = std::nullopt,
      std::chrono::minutes lag = std::chrono::minutes(0));
  // The samples since `since` of the given containers, keyed and ordered as
  // ListContainerMetricSamplesSince.
  Result<std::map<std::string, std::vector<ContainerResourceUsage>>> ListContainerMetricSamplesOf(
      const Context& ctx, const std::vector<std::pair<std::string, std::string>>& containers,
      std::chrono::system_clock::time_point since);
  Status PruneContainerMetricSamplesOlderThan(const Context& ctx,
                                              std::chrono::system_clock::time_point cutoff);
  // Drops the rollup buckets whose samples are all older than `cutoff`.
  Status PruneContainerMetricRollupsOlderThan(const Context& ctx,
                                              std::chrono::system_clock::time_point cutoff);

  // Replaces the server's whole inventory atomically: on any failure the
  // previous inventory stays complete.
  Status ReplaceContainers(const Context& ctx, std::string_view server_id,
                           const std::vector<ContainerState>& containers);
  // By container name.
  Result<std::vector<ContainerState>> ListContainers(const Context& ctx,
                                                     std::string_view server_id);
  // Fleet-wide, by server name then container name.
  Result<std::vector<FleetContainer>> ListContainersFiltered(const Context& ctx,
                                                             const ContainerFilter& filter);
  // The same list read a few servers at a time (FleetReader): the servers
  // are read now, their containers batch by batch.
  Result<FleetReader> ReadContainersFiltered(const Context& ctx, const ContainerFilter& filter,
                                             const FleetReadOptions& opts = {}) const;
  // The first container of the server that publishes host `port` over `protocol`.
  Result<PortConflict> FindPortConflict(const Context& ctx, std::string_view server_id,
                                        uint16_t port, std::string_view protocol);

  // One heartbeat in one transaction with one statement per table: the server
  // row, the host samples, the inventory (when given) and the container
  // samples. Returns false, storing nothing, when the server is unknown or retired.
  Result<bool> WriteHeartbeat(const Context& ctx, const HeartbeatWrite& hb);
  // Heartbeats of different servers in one transaction, each table written by
  // one statement; one result per heartbeat, in order. A heartbeat that cannot
  // be encoded fails alone; a failing statement fails them all (nothing stored).
  std::vector<Result<bool>> WriteHeartbeats(const Context& ctx,
                                            const std::vector<const HeartbeatWrite*>& hbs);

 private:
  friend class FleetReader;
  Result<bool> nextFleetBatch(const Context& ctx, FleetReader& r,
                              std::vector<FleetContainer>& out) const;
};

}  // namespace vl::store
