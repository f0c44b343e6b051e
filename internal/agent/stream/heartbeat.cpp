// Heartbeats: the tier, live heartbeats with the container inventory, parallel
// container statistics, and sampling into the buffer while disconnected.
#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "internal/agent/docker/containers.h"
#include "internal/agent/stream/runner.h"
#include "internal/shared/text/utf8.h"

namespace vl::agent::stream {

using ::agent::v1::AgentMessage;
using ::agent::v1::ContainerResourceUsage;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kStandardTierBytes = 1610612736;  // 1.5 GiB

void setTime(google::protobuf::Timestamp* ts, std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int32_t nanos = static_cast<int32_t>(ns % 1000000000);
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  ts->set_seconds(secs);
  ts->set_nanos(nanos);
}

// Engine text as the protocol and the control plane's database take it: a NUL
// byte (which a container name or label can hold) is refused by PostgreSQL text
// and would fail the whole inventory, invalid UTF-8 by protobuf's string fields.
std::string clean(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '\0') out.push_back(c);
  return vl::ValidUTF8(out) ? out : vl::SanitizeUTF8(out);
}

void convert(const docker::ContainerSummary& s, ::agent::v1::ContainerSummary* p) {
  p->set_id(clean(s.ID));
  p->set_name(clean(s.Name));
  p->set_state(clean(s.State));
  p->set_deployment_id(clean(s.DeploymentID));
  p->set_image(clean(s.Image));
  p->set_image_id(clean(s.ImageID));
  p->set_created_unix(s.CreatedUnix);
  p->set_status(clean(s.Status));
  for (const auto& port : s.Ports) {
    auto* pp = p->add_ports();
    pp->set_ip(clean(port.IP));
    pp->set_private_port(port.PrivatePort);
    pp->set_public_port(port.PublicPort);
    pp->set_type(clean(port.Type));
  }
  for (const auto& n : s.Networks) {
    auto* pn = p->add_networks();
    pn->set_name(clean(n.Name));
    pn->set_ip_address(clean(n.IPAddress));
  }
  for (const auto& m : s.Mounts) {
    auto* pm = p->add_mounts();
    pm->set_type(clean(m.Type));
    pm->set_name(clean(m.Name));
    pm->set_source(clean(m.Source));
    pm->set_destination(clean(m.Destination));
    pm->set_read_write(m.ReadWrite);
  }
}

}  // namespace

void Runner::detectTier(const Context& ctx) {
  auto total = health::TotalMemory(ctx, procRoot);
  if (!total) {
    log.Warn("failed to detect total memory, assuming standard tier", {{"error", total.error()}});
    heartbeatInterval = 20s;
    containerListEvery = 1;
  } else if (*total >= kStandardTierBytes) {
    heartbeatInterval = 20s;
    containerListEvery = 1;
    log.Info("device tier detected", {{"tier", "standard"}, {"total_memory_bytes", *total}});
  } else {
    heartbeatInterval = 60s;
    containerListEvery = 3;
    log.Info("device tier detected", {{"tier", "constrained"}, {"total_memory_bytes", *total}});
  }
  if (heartbeatOverride) heartbeatInterval = *heartbeatOverride;
}

AgentMessage Runner::buildHeartbeat(const std::string& serverID,
                                    std::chrono::system_clock::time_point at,
                                    const std::vector<docker::ContainerSummary>* containers,
                                    const health::HostFigures& f,
                                    const std::vector<ContainerResourceUsage>* stats) {
  AgentMessage m;
  auto* hb = m.mutable_heartbeat();
  hb->set_server_id(serverID);
  setTime(hb->mutable_sent_at(), at);
  auto* r = hb->mutable_resources();
  r->set_cpu_percent(f.CPUPercent);
  r->set_mem_percent(f.MemPercent);
  r->set_disk_percent(f.DiskPercent);
  r->set_total_memory_bytes(f.TotalMemoryBytes);
  r->set_num_cpus(f.NumCPUs);
  r->set_total_disk_bytes(f.TotalDiskBytes);
  if (f.UsedMemoryBytes) r->set_used_memory_bytes(*f.UsedMemoryBytes);
  if (f.UsedDiskBytes) r->set_used_disk_bytes(*f.UsedDiskBytes);
  // Both flags follow whether the lists are known; a heartbeat without them
  // leaves the control plane's stored inventory as it was.
  if (containers) {
    for (const auto& c : *containers) convert(c, hb->add_containers());
    hb->set_containers_included(true);
  }
  if (stats) {
    for (const auto& s : *stats) {
      auto* u = hb->add_container_stats();
      *u = s;
      u->set_container_id(clean(s.container_id()));
    }
    hb->set_container_stats_included(true);
  }
  return m;
}

Runner::HeartbeatFit Runner::fitHeartbeat(AgentMessage& m, size_t limit) {
  auto* hb = m.mutable_heartbeat();
  HeartbeatFit fit{m.ByteSizeLong(), false, false};
  if (fit.bytes <= limit) return fit;
  // The figures first; then the list itself. Without its flag the control plane
  // keeps the inventory it has, where a partial list would replace it: a host's
  // containers are never reported gone because they did not fit.
  if (hb->container_stats_included()) {
    hb->clear_container_stats();
    hb->set_container_stats_included(false);
    fit.statsDropped = true;
    fit.bytes = m.ByteSizeLong();
    if (fit.bytes <= limit) return fit;
  }
  if (hb->containers_included()) {
    hb->clear_containers();
    hb->set_containers_included(false);
    fit.containersDropped = true;
    fit.bytes = m.ByteSizeLong();
  }
  return fit;
}

AgentMessage Runner::heartbeatMessage(const Context& ctx, docker::Client* engine,
                                      const std::string& serverID, int64_t counter,
                                      bool withStats) {
  auto got = collector().Collect(ctx);
  if (got.error) log.Warn("failed to collect host metrics", {{"error", *got.error}});
  int every = containerListEvery > 0 ? containerListEvery : 1;
  bool listBeat = counter % every == 0;

  std::optional<std::vector<docker::ContainerSummary>> containers;
  std::optional<std::vector<ContainerResourceUsage>> stats;
  if (listBeat && engine) {
    // An engine that accepts and never answers must not hold the heartbeat up:
    // past the deadline it goes out without the lists.
    auto [lctx, lcancel] = Context::WithTimeout(ctx, heartbeatListTimeout);
    auto list = docker::ListContainers(lctx, *engine);
    lcancel();
    if (list) {
      if (withStats) stats = collectContainerStats(ctx, engine, *list);
      containers = std::move(*list);
    } else {
      // Not "no containers": an empty list would wipe the control plane's view
      // of a host whose engine merely failed to answer.
      log.Warn("failed to list containers for heartbeat", {{"error", list.error()}});
    }
  }
  auto m =
      buildHeartbeat(serverID, std::chrono::system_clock::now(),
                     containers ? &*containers : nullptr, got.figures, stats ? &*stats : nullptr);
  // The control plane keeps the last list it had; it must know that list no
  // longer speaks for the host.
  if (listBeat && !containers) m.mutable_heartbeat()->set_container_engine_unavailable(true);
  const size_t before = m.ByteSizeLong();
  auto fit = fitHeartbeat(m, heartbeatLimit);
  if (fit.statsDropped || fit.containersDropped)
    log.Warn("heartbeat over the control plane's message limit, lists left out",
             {{"bytes", before},
              {"limit", heartbeatLimit},
              {"containers", containers ? containers->size() : 0},
              {"container_stats_left_out", fit.statsDropped},
              {"containers_left_out", fit.containersDropped}});
  return m;
}

std::vector<ContainerResourceUsage> Runner::collectContainerStats(
    const Context& ctx, docker::Client* engine,
    const std::vector<docker::ContainerSummary>& containers) {
  std::vector<ContainerResourceUsage> out;
  if (!engine) return out;
  std::vector<const docker::ContainerSummary*> running;
  for (const auto& c : containers)
    if (c.State == "running") running.push_back(&c);
  if (running.empty()) return out;

  struct Item {
    std::string id;
    Result<docker::ContainerStats> stats;
  };
  // A bounded number of samplers share one deadline for the whole heartbeat, so
  // neither the threads nor the wait grow with the number of containers.
  constexpr size_t kMaxSamplers = 8;
  auto [sctx, cancel] = Context::WithTimeout(ctx, statsTimeout);
  vl::Channel<Item> results(running.size());
  std::atomic<size_t> nextIndex{0};
  std::vector<std::thread> workers;
  const size_t n = std::min(running.size(), kMaxSamplers);
  workers.reserve(n);
  for (size_t w = 0; w < n; ++w) {
    try {
      workers.emplace_back([&, sctx = sctx] {
        for (size_t i = nextIndex++; i < running.size(); i = nextIndex++) {
          const std::string& id = running[i]->ID;
          if (auto e = sctx.Err()) {
            results.TryPush(Item{id, Fail(*e)});
            continue;
          }
          results.TryPush(Item{id, docker::CollectContainerStats(sctx, *engine, id)});
        }
      });
    } catch (const std::system_error&) {
      break;  // no thread to be had: the ones running take the rest
    }
  }
  if (workers.empty()) return out;
  for (size_t i = 0; i < running.size(); ++i) {
    auto item = results.Pop(Context::Background());
    if (!item) break;
    if (!item->stats) {
      log.Warn("failed to collect container stats",
               {{"container_id", item->id}, {"error", item->stats.error()}});
      continue;
    }
    const auto& s = *item->stats;
    ContainerResourceUsage u;
    u.set_container_id(item->id);
    u.set_cpu_percent(s.CPUPercent);
    u.set_mem_usage_bytes(s.MemUsageBytes);
    u.set_mem_limit_bytes(s.MemLimitBytes);
    u.set_mem_percent(s.MemPercent);
    u.set_net_rx_bytes(s.NetRxBytes);
    u.set_net_tx_bytes(s.NetTxBytes);
    u.set_block_read_bytes(s.BlockReadBytes);
    u.set_block_write_bytes(s.BlockWriteBytes);
    u.set_pids(s.PIDs);
    out.push_back(std::move(u));
  }
  for (auto& w : workers) w.join();
  cancel();
  return out;
}

void Runner::sampleIfDue(health::Buffer& buf) {
  auto now = Clock::now();
  if (now < nextSample_) return;
  nextSample_ = std::max(nextSample_ + heartbeatInterval, now + heartbeatInterval / 2);
  auto got = collector().Collect(Context::Background());
  if (got.error) {
    log.Warn("failed to collect host metrics while disconnected", {{"error", *got.error}});
    return;
  }
  if (identityUnsaved_) return;  // the identity's room is not the buffer's
  auto dropped = buf.Append({std::chrono::system_clock::now(), got.figures});
  if (!dropped) {
    log.Warn("failed to append to heartbeat buffer", {{"error", dropped.error()}});
  } else if (*dropped > 0) {
    log.Warn("heartbeat buffer disk full, oldest samples dropped",
             {{"path", buf.Path()}, {"dropped", *dropped}});
  }
}

void Runner::bufferWhileDisconnected(const Context& waitCtx) {
  if (bufferPath.empty()) {
    waitCtx.Wait();
    return;
  }
  // Samples stay on one grid from the last heartbeat on, so that a failed
  // connection attempt between two waits leaves no hole in the series.
  health::Buffer buf(bufferPath, bufferLimit);
  if (nextSample_ == Clock::time_point{}) nextSample_ = Clock::now() + heartbeatInterval;
  for (;;) {
    auto now = Clock::now();
    if (now < nextSample_ && waitCtx.Wait(nextSample_ - now)) return;
    if (waitCtx.Done()) return;
    sampleIfDue(buf);
  }
}

}  // namespace vl::agent::stream
