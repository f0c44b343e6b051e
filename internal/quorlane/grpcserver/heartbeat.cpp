#include "internal/quorlane/grpcserver/heartbeat.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agent/v1/agent.pb.h"
#include "internal/quorlane/store/store.h"
#include "internal/shared/text/ids.h"

namespace vl::grpcserver {

using Clock = std::chrono::system_clock;

namespace {

Clock::time_point fromUnixSeconds(int64_t s) {
  return Clock::time_point(std::chrono::seconds(s));
}

// The agent's clock reading, when it is a valid time the server's clock can
// hold (years 1678 to 2262); nullopt otherwise, so it never wraps round.
std::optional<Clock::time_point> fromTimestamp(const google::protobuf::Timestamp& t) {
  using Rep = Clock::duration::rep;
  constexpr auto kPerSecond = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1));
  constexpr Rep kMaxSeconds = std::numeric_limits<Rep>::max() / kPerSecond.count() - 1;
  if (t.nanos() < 0 || t.nanos() > 999'999'999) return std::nullopt;
  if (t.seconds() > kMaxSeconds || t.seconds() < -kMaxSeconds) return std::nullopt;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(t.seconds()) + std::chrono::nanoseconds(t.nanos())));
}

// PostgreSQL text holds no NUL byte (SQLSTATE 22P05): one in any field of one
// container would fail the whole inventory write and leave the stored one stale.
// Older agents send what the engine said; NUL goes here. Written into `out`,
// whose room a reused record keeps.
void assignStorable(std::string& out, const std::string& s) {
  out.assign(s);
  if (out.find('\0') != std::string::npos) std::erase(out, '\0');
}

// The mounts of `c` into `out`, its elements' room reused.
void assignMounts(std::vector<store::ContainerMount>& out,
                  const google::protobuf::RepeatedPtrField<agent::v1::ContainerMount>& mounts) {
  out.resize(static_cast<size_t>(mounts.size()));
  size_t i = 0;
  for (const auto& m : mounts) {
    store::ContainerMount& o = out[i++];
    assignStorable(o.Type, m.type());
    assignStorable(o.Name, m.name());
    assignStorable(o.Source, m.source());
    assignStorable(o.Destination, m.destination());
    o.ReadWrite = m.read_write();
  }
}

}  // namespace

store::ResourceSnapshot ToSnapshot(const agent::v1::ResourceSnapshot& r) {
  store::ResourceSnapshot s;
  s.CPUPercent = r.cpu_percent();
  s.MemPercent = r.mem_percent();
  s.DiskPercent = r.disk_percent();
  s.TotalMemoryBytes = r.total_memory_bytes();
  s.NumCPUs = r.num_cpus();
  s.TotalDiskBytes = r.total_disk_bytes();
  if (r.has_used_memory_bytes()) s.UsedMemoryBytes = r.used_memory_bytes();
  if (r.has_used_disk_bytes()) s.UsedDiskBytes = r.used_disk_bytes();
  return s;
}

void AssignContainerState(store::ContainerState& s, const agent::v1::ContainerSummary& c,
                          Clock::time_point updated_at) {
  assignStorable(s.ContainerID, c.id());
  assignStorable(s.Name, c.name());
  assignStorable(s.State, c.state());
  // The label is the agent's report of a container's labels; only a real
  // deployment id is one (anything else would make the inventory unwritable).
  if (IsUUID(c.deployment_id()))
    s.DeploymentID = c.deployment_id();
  else
    s.DeploymentID.reset();
  assignStorable(s.Image, c.image());
  assignStorable(s.ImageID, c.image_id());
  if (c.created_unix() > 0)
    s.CreatedAt = fromUnixSeconds(c.created_unix());
  else
    s.CreatedAt.reset();
  assignStorable(s.Status, c.status());
  s.Ports.resize(static_cast<size_t>(c.ports_size()));
  size_t i = 0;
  for (const auto& p : c.ports()) {
    store::ContainerPort& o = s.Ports[i++];
    assignStorable(o.IP, p.ip());
    // The wire carries 32 bits; a port is 16, and only the low bits are kept.
    o.PrivatePort = static_cast<uint16_t>(p.private_port());
    o.PublicPort = static_cast<uint16_t>(p.public_port());
    assignStorable(o.Type, p.type());
  }
  s.Networks.resize(static_cast<size_t>(c.networks_size()));
  i = 0;
  for (const auto& n : c.networks()) {
    store::ContainerNetwork& o = s.Networks[i++];
    assignStorable(o.Name, n.name());
    assignStorable(o.IPAddress, n.ip_address());
  }
  assignMounts(s.Mounts, c.mounts());
  s.UpdatedAt = updated_at;
}

store::ContainerResourceUsage ToUsage(const agent::v1::ContainerResourceUsage& u,
                                      Clock::time_point recorded_at, std::string id_room) {
  assignStorable(id_room, u.container_id());
  return {.ContainerID = std::move(id_room),
          .RecordedAt = recorded_at,
          .CPUPercent = u.cpu_percent(),
          .MemUsageBytes = u.mem_usage_bytes(),
          .MemLimitBytes = u.mem_limit_bytes(),
          .MemPercent = u.mem_percent(),
          .NetRxBytes = u.net_rx_bytes(),
          .NetTxBytes = u.net_tx_bytes(),
          .BlockReadBytes = u.block_read_bytes(),
          .BlockWriteBytes = u.block_write_bytes(),
          .PIDs = u.pids()};
}

namespace {

using ContainerList = std::vector<store::ContainerState>;
using UsageList = std::vector<store::ContainerResourceUsage>;

// The step-by-step write, used when the one-transaction write failed: each part
// is stored on its own, so a rejected sample does not cost the inventory or the
// live update. False when the server row itself could not be updated.
bool writeStepByStep(const Context& ctx, store::Store& st, const log::Logger& log,
                     std::string_view server_id, const store::ResourceSnapshot& snapshot,
                     Clock::time_point sample_time, const ContainerList* containers,
                     const UsageList* usage) {
  if (auto s = st.RecordHeartbeat(ctx, server_id, snapshot); !s) {
    log.Error("failed to record heartbeat", {{"server_id", server_id}, {"error", s.error()}});
    return false;
  }
  if (auto s = st.InsertMetricSample(ctx, server_id, sample_time, snapshot); !s) {
    log.Error("failed to record metric sample", {{"server_id", server_id}, {"error", s.error()}});
  }
  if (containers) {
    if (auto s = st.ReplaceContainers(ctx, server_id, *containers); !s) {
      log.Error("failed to replace container inventory",
                {{"server_id", server_id}, {"error", s.error()}});
    }
  }
  if (usage) {
    for (const auto& u : *usage) {
      if (auto s = st.InsertContainerMetricSample(ctx, server_id, sample_time, u); !s) {
        log.Error(
            "failed to record container metric sample",
            {{"server_id", server_id}, {"container_id", u.ContainerID}, {"error", s.error()}});
      }
    }
  }
  return true;
}

}  // namespace

bool PrepareHeartbeat(const log::Logger& log, std::string_view server_id,
                      const agent::v1::Heartbeat& hb, PendingHeartbeat& p) {
  if (hb.server_id() != server_id) {
    log.Warn("heartbeat server_id does not match authenticated credential",
             {{"authenticated", server_id}, {"claimed", hb.server_id()}});
    return false;
  }
  p.ContainersIncluded = hb.containers_included();
  p.StatsIncluded = hb.container_stats_included();
  store::HeartbeatWrite& w = p.Write;
  w.ServerID.assign(server_id);
  w.Snapshot = ToSnapshot(hb.resources());
  // Read before the write (the inventory rows carry it); the write follows at once.
  p.Received = Clock::now();
  std::optional<Clock::time_point> sent_at;
  if (hb.has_sent_at()) sent_at = fromTimestamp(hb.sent_at());
  p.SampleTime = sent_at.value_or(p.Received);
  w.HostSamples.resize(1);
  w.HostSamples[0] = {.RecordedAt = p.SampleTime, .Snapshot = w.Snapshot};
  w.ContainerSampleTime = p.SampleTime;
  // What the writers set for the last heartbeat is theirs to set again.
  w.InventoryUnchanged = false;
  w.StoredRows.reset();
  w.PreviousRows = 0;
  w.RowsGone = false;
  w.Containers.reset();
  if (p.ContainersIncluded) {
    // A list of an earlier heartbeat, its elements' room reused.
    ContainerList& list = w.Containers.emplace(p.Room ? p.Room->TakeContainers() : ContainerList{});
    list.resize(static_cast<size_t>(hb.containers_size()));
    size_t i = 0;
    for (const auto& c : hb.containers()) AssignContainerState(list[i++], c, p.Received);
  }
  if (!p.StatsIncluded) w.ContainerSamples.clear();
  if (p.StatsIncluded) {
    if (p.Room && w.ContainerSamples.empty()) w.ContainerSamples = p.Room->TakeUsage();
    w.ContainerSamples.resize(static_cast<size_t>(hb.container_stats_size()));
    size_t i = 0;
    for (const auto& u : hb.container_stats()) {
      store::ContainerResourceUsage& o = w.ContainerSamples[i++];
      std::string id = std::move(o.ContainerID);
      o = ToUsage(u, p.SampleTime, std::move(id));
    }
  }
  return true;
}

std::unique_ptr<PendingHeartbeat> PrepareHeartbeat(const log::Logger& log,
                                                   std::string_view server_id,
                                                   const agent::v1::Heartbeat& hb) {
  auto p = std::make_unique<PendingHeartbeat>();
  if (!PrepareHeartbeat(log, server_id, hb, *p)) return nullptr;
  return p;
}

bool FinishNeedsDatabase(const PendingHeartbeat& p, const Result<bool>& written) {
  return !written || !p.ContainersIncluded;
}

bool FinishHeartbeat(const Context& ctx, store::Store& st, livestate::EventBus& bus,
                     const log::Logger& log, PendingHeartbeat& p, Result<bool> written) {
  store::HeartbeatWrite& w = p.Write;
  const std::string& server_id = w.ServerID;
  const store::ResourceSnapshot& snapshot = w.Snapshot;
  if (written && !*written) {
    // Retired while its session was open: a removed server gets no new rows.
    log.Warn("heartbeat of a removed server ignored", {{"server_id", server_id}});
    return false;
  }
  if (!written) {
    if (ctx.Err()) {
      log.Error("failed to record heartbeat",
                {{"server_id", server_id}, {"error", written.error()}});
      return false;
    }
    if (!writeStepByStep(ctx, st, log, server_id, snapshot, p.SampleTime,
                         w.Containers ? &*w.Containers : nullptr,
                         p.StatsIncluded ? &w.ContainerSamples : nullptr))
      return false;
  }

  // The lists go to the live update as they are: shared with its readers, not
  // copied; with a room, they go back there once the readers are done.
  std::shared_ptr<ContainerList> containers;
  if (w.Containers) {
    containers = p.Room ? p.Room->Share(std::move(*w.Containers))
                        : std::make_shared<ContainerList>(std::move(*w.Containers));
    w.Containers.reset();
  }
  std::shared_ptr<UsageList> usage;
  if (p.StatsIncluded) {
    usage = p.Room ? p.Room->Share(std::move(w.ContainerSamples))
                   : std::make_shared<UsageList>(std::move(w.ContainerSamples));
    w.ContainerSamples = UsageList();
  }
  if (!p.ContainersIncluded) {
    // The agent could not list its engine: show what was stored last, never wipe it.
    auto stored = st.ListContainers(ctx, server_id);
    if (stored) {
      containers = std::make_shared<ContainerList>(std::move(*stored));
    } else {
      log.Error("failed to load last-known container inventory",
                {{"server_id", server_id}, {"error", stored.error()}});
    }
  }

  log.Info("heartbeat recorded", {{"server_id", server_id},
                                  {"cpu_percent", snapshot.CPUPercent},
                                  {"mem_percent", snapshot.MemPercent},
                                  {"disk_percent", snapshot.DiskPercent},
                                  {"containers", containers ? containers->size() : size_t{0}},
                                  {"containers_included", p.ContainersIncluded}});

  bus.Publish(server_id, livestate::ServerUpdate{.Resources = snapshot,
                                                 .Containers = std::move(containers),
                                                 .ContainerStats = std::move(usage),
                                                 .UpdatedAt = p.Received});
  return true;
}

void IngestHeartbeat(const Context& ctx, store::Store& st, livestate::EventBus& bus,
                     const log::Logger& log, std::string_view server_id,
                     const agent::v1::Heartbeat& hb) {
  auto p = PrepareHeartbeat(log, server_id, hb);
  if (!p) return;
  auto written = st.WriteHeartbeat(ctx, p->Write);
  FinishHeartbeat(ctx, st, bus, log, *p, std::move(written));
}

std::shared_ptr<HeartbeatRoom> HeartbeatRoom::Make(size_t keep) {
  return std::shared_ptr<HeartbeatRoom>(new HeartbeatRoom(keep));
}

namespace {

template <class List>
List takeFrom(std::mutex& mu, std::vector<List>& kept) {
  std::lock_guard<std::mutex> g(mu);
  if (kept.empty()) return List();
  List l = std::move(kept.back());
  kept.pop_back();
  return l;
}

}  // namespace

HeartbeatRoom::ContainerList HeartbeatRoom::TakeContainers() {
  return takeFrom(mu_, containers_);
}

HeartbeatRoom::UsageList HeartbeatRoom::TakeUsage() {
  return takeFrom(mu_, usage_);
}

template <class List>
void HeartbeatRoom::give(std::vector<List>& kept, List&& list) {
  {
    std::lock_guard<std::mutex> g(mu_);
    // A list grown for one very large server is not kept: the room holds
    // what common heartbeats need, not the largest one seen.
    if (kept.size() < keep_ && list.capacity() <= kKeepElements) {
      kept.push_back(std::move(list));
      return;
    }
  }
  List dropped = std::move(list);  // freed outside the lock
}

std::shared_ptr<HeartbeatRoom::ContainerList> HeartbeatRoom::Share(ContainerList list) {
  return std::shared_ptr<ContainerList>(new ContainerList(std::move(list)),
                                        [self = shared_from_this()](ContainerList* l) {
                                          self->give(self->containers_, std::move(*l));
                                          delete l;
                                        });
}

std::shared_ptr<HeartbeatRoom::UsageList> HeartbeatRoom::Share(UsageList list) {
  return std::shared_ptr<UsageList>(new UsageList(std::move(list)),
                                    [self = shared_from_this()](UsageList* l) {
                                      self->give(self->usage_, std::move(*l));
                                      delete l;
                                    });
}

size_t HeartbeatRoom::Kept() const {
  std::lock_guard<std::mutex> g(mu_);
  return containers_.size() + usage_.size();
}

}  // namespace vl::grpcserver
