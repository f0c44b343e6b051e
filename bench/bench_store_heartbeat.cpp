// Heartbeat writes, the control plane's hot path: one transaction with the
// server row, 3 host samples, the replacement of a 50-container inventory and
// 50 container samples. Reported as heartbeats per second of wall time, on one
// pool connection and with 8 concurrent writers (one server each, as every
// server's heartbeats arrive one at a time).
//
// Needs VL_TEST_DATABASE_URL (a superuser URL); makes its own database.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_db.h"
#include "internal/quorlane/store/store.h"
#include "internal/schema/testdb.h"
#include "internal/shared/pg/pg.h"
#include "internal/shared/text/timefmt.h"

namespace {

using vl::store::ContainerResourceUsage;
using vl::store::ContainerState;
using vl::store::HeartbeatWrite;

struct Fixture {
  std::optional<vl::schema::TestDatabase> db;
  std::unique_ptr<vl::store::Store> single;  // one connection
  std::unique_ptr<vl::store::Store> shared;  // eight connections
  std::vector<std::string> servers;
  std::string error;
};

Fixture& fixture() {
  // The background context first, so it outlives the fixture, whose database
  // is dropped at exit under a context derived from it.
  (void)vl::Context::Background();
  static Fixture f;
  static std::once_flag once;
  std::call_once(once, [] {
    auto db = vl::bench::MigratedDatabase();
    if (!db) {
      f.error = db.error().Message();
      return;
    }
    f.db.emplace(std::move(*db));
    auto ctx = vl::Context::Background();
    // The anchor for the cost of announcing changes to other processes: the
    // same writes with the tables' notify triggers dropped.
    if (const char* off = std::getenv("VL_BENCH_WITHOUT_NOTIFY"); off && *off == '1') {
      auto c = vl::pg::Conn::Connect(ctx, f.db->URL());
      if (!c || !c->SimpleQuery(ctx,
                                "DROP FUNCTION notify_rows_changed() CASCADE; "
                                "DROP FUNCTION notify_rows_changed_when_any() CASCADE")) {
        f.error = "could not drop the notify triggers";
        return;
      }
    }
    auto one = vl::store::Store::Open(ctx, f.db->URL(), {.max_conns = 1});
    auto eight = vl::store::Store::Open(ctx, f.db->URL(), {.max_conns = 8});
    if (!one || !eight) {
      f.error = "open store failed";
      return;
    }
    f.single = std::move(*one);
    f.shared = std::move(*eight);
    // Servers enough for every writer's batches to be its own (8 writers of
    // 16): the ingest never writes one server in two transactions at once,
    // and shared servers made the writers wait on each other's row locks.
    for (int i = 0; i < 8 * 16; ++i) {
      auto id = f.shared->CreateServer(ctx, "bench-" + std::to_string(i), "linux", "amd64", "1",
                                       "d", std::nullopt);
      if (!id) {
        f.error = id.error().Message();
        return;
      }
      f.servers.push_back(*id);
    }
  });
  return f;
}

HeartbeatWrite makeHeartbeat(const std::string& server) {
  HeartbeatWrite hb;
  hb.ServerID = server;
  hb.Snapshot = {.CPUPercent = 12.5,
                 .MemPercent = 40,
                 .DiskPercent = 55,
                 .TotalMemoryBytes = 16ull << 30,
                 .NumCPUs = 8,
                 .TotalDiskBytes = 512ull << 30,
                 .UsedMemoryBytes = 6ull << 30,
                 .UsedDiskBytes = 200ull << 30};
  auto now = std::chrono::system_clock::now();
  for (int i = 0; i < 3; ++i)
    hb.HostSamples.push_back({now - std::chrono::seconds(20 * i), hb.Snapshot});
  hb.Containers.emplace();
  for (int i = 0; i < 50; ++i) {
    std::string id = std::string(52, 'a') + std::to_string(1000 + i);
    ContainerState c;
    c.ContainerID = id;
    c.Name = "service-" + std::to_string(i);
    c.State = "running";
    c.Image = "registry.example.com/team/app:1." + std::to_string(i);
    c.ImageID = "sha256:" + std::string(64, 'f');
    c.CreatedAt = now - std::chrono::hours(3);
    c.Status = "Up 3 hours";
    c.Ports = {{.IP = "0.0.0.0",
                .PrivatePort = 8080,
                .PublicPort = static_cast<uint16_t>(20000 + i),
                .Type = "tcp"}};
    c.Networks = {{.Name = "app_default", .IPAddress = "172.18.0." + std::to_string(i + 2)}};
    c.Mounts = {{.Type = "volume",
                 .Name = "data-" + std::to_string(i),
                 .Source = "/var/lib/docker/volumes/x",
                 .Destination = "/data",
                 .ReadWrite = true}};
    hb.Containers->push_back(std::move(c));
    ContainerResourceUsage u;
    u.ContainerID = id;
    u.CPUPercent = 1.5;
    u.MemUsageBytes = 128 << 20;
    u.MemLimitBytes = 1 << 30;
    u.MemPercent = 12.5;
    u.NetRxBytes = 1 << 20;
    u.NetTxBytes = 2 << 20;
    u.PIDs = 12;
    hb.ContainerSamples.push_back(std::move(u));
  }
  hb.ContainerSampleTime = now;
  return hb;
}

// Every heartbeat carries new samples, as a real one does: a repeated sample
// time would only be checked against the stored one and never written.
void nextSamples(HeartbeatWrite& hb) {
  constexpr auto step = std::chrono::milliseconds(1);
  for (auto& s : hb.HostSamples) s.RecordedAt += step;
  hb.ContainerSampleTime += step;
}

void run(benchmark::State& state, bool concurrent) {
  Fixture& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    for (auto _ : state) {
    }
    return;
  }
  vl::store::Store& st = concurrent ? *f.shared : *f.single;
  HeartbeatWrite hb =
      makeHeartbeat(f.servers[static_cast<size_t>(state.thread_index()) % f.servers.size()]);
  auto ctx = vl::Context::Background();
  for (auto _ : state) {
    nextSamples(hb);
    auto r = st.WriteHeartbeat(ctx, hb);
    if (!r || !*r) {
      state.SkipWithError(r ? "server not found" : r.error().Message().c_str());
      break;
    }
  }
  state.counters["heartbeats/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The naive write in one transaction: one statement per row (the server row,
// the host sample, the inventory's delete and one insert per container, one
// insert per container sample), as a baseline for the statements over arrays.
void BM_HeartbeatWrite_NaiveOneConnection(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    for (auto _ : state) {
    }
    return;
  }
  auto ctx = vl::Context::Background();
  auto conn = vl::pg::Conn::Connect(ctx, f.db->URL());
  if (!conn) {
    state.SkipWithError(conn.error().Message().c_str());
    for (auto _ : state) {
    }
    return;
  }
  // A server per thread, as the batched writers have.
  HeartbeatWrite hb =
      makeHeartbeat(f.servers[static_cast<size_t>(state.thread_index()) % f.servers.size()]);
  const bool unchanged = state.range(0) == 2;
  auto snapshot = vl::store::EncodeSnapshot(hb.Snapshot);
  for (auto _ : state) {
    nextSamples(hb);
    const auto t = vl::FormatRFC3339(hb.ContainerSampleTime);
    auto tx = conn->Begin(ctx);
    bool ok = tx.has_value();
    auto exec = [&](std::string_view sql, const vl::pg::Params& p) {
      if (ok) ok = conn->ExecParams(ctx, sql, p).has_value();
    };
    exec(
        "UPDATE servers SET status = 'online', last_heartbeat_at = now(), last_resources = $2 "
        "WHERE id = $1 AND removed_at IS NULL",
        {hb.ServerID, *snapshot});
    exec(
        "INSERT INTO server_metric_samples (server_id, recorded_at, cpu_percent, mem_percent, "
        "disk_percent) VALUES ($1, $2, $3, $4, $5)",
        {hb.ServerID, t, "12.5", "40", "55"});
    if (unchanged) {
      // Row at a time: each row of the unchanged inventory renewed.
      for (const auto& c : *hb.Containers)
        exec(
            "UPDATE server_containers SET updated_at = now() WHERE server_id = $1 AND "
            "container_id = $2",
            {hb.ServerID, c.ContainerID});
    } else {
      exec("DELETE FROM server_containers WHERE server_id = $1", {hb.ServerID});
    }
    for (const auto& c : *hb.Containers) {
      if (unchanged) break;
      exec(
          "INSERT INTO server_containers (server_id, container_id, name, state, image, image_id, "
          "created_at, status, ports, networks, mounts) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, "
          "$9, $10, $11)",
          {hb.ServerID, c.ContainerID, c.Name, c.State, c.Image, c.ImageID,
           vl::FormatRFC3339(*c.CreatedAt), c.Status,
           "[{\"ip\":\"0.0.0.0\",\"privatePort\":8080,\"publicPort\":20000,\"type\":\"tcp\"}]",
           "[{\"name\":\"app_default\"}]", "[{\"type\":\"volume\"}]"});
    }
    for (const auto& u : hb.ContainerSamples) {
      exec(
          "INSERT INTO container_metric_samples (server_id, container_id, recorded_at, "
          "cpu_percent, mem_usage_bytes, mem_limit_bytes, mem_percent, net_rx_bytes, "
          "net_tx_bytes, block_read_bytes, block_write_bytes, pids) VALUES ($1, $2, $3, $4, $5, "
          "$6, $7, $8, $9, $10, $11, $12)",
          {hb.ServerID, u.ContainerID, t, "1.5", std::to_string(u.MemUsageBytes),
           std::to_string(u.MemLimitBytes), "12.5", std::to_string(u.NetRxBytes),
           std::to_string(u.NetTxBytes), "0", "0", std::to_string(u.PIDs)});
    }
    if (ok) ok = tx->Commit(ctx).has_value();
    if (!ok) {
      state.SkipWithError("naive write failed");
      break;
    }
  }
  state.counters["heartbeats/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Batches of `state.range(0)` heartbeats (servers of their own) in one
// transaction, as the ingest's writers send them. range(1): 0 = one container's
// status changes every time and the writer knows the other rows are stored
// (only that row is written), 1 = the same change unknown to the writer (its
// first heartbeat after a restart: every listed row compared with the stored
// one), 2 = unchanged and known to be (the usual case).
void BM_HeartbeatWrite_Batched(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    for (auto _ : state) {
    }
    return;
  }
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<HeartbeatWrite> hbs;
  for (size_t i = 0; i < n; ++i) {
    size_t server = (static_cast<size_t>(state.thread_index()) * n + i) % f.servers.size();
    hbs.push_back(makeHeartbeat(f.servers[server]));
  }
  std::vector<const HeartbeatWrite*> batch;
  for (auto& hb : hbs) batch.push_back(&hb);
  auto ctx = vl::Context::Background();
  // The first write stores the inventory the unchanged ones then match.
  for (auto& r : f.shared->WriteHeartbeats(ctx, batch)) {
    if (!r || !*r) state.SkipWithError("first write failed");
  }
  for (auto& hb : hbs) {
    hb.InventoryUnchanged = state.range(1) == 2;
    if (state.range(1) == 0) {
      // As the writer marks it: the first container changed, the rest stored.
      hb.StoredRows.emplace(hb.Containers->size(), true);
      (*hb.StoredRows)[0] = false;
      hb.PreviousRows = hb.Containers->size();
    }
  }
  int round = 0;
  for (auto _ : state) {
    if (state.range(1) != 2) {
      ++round;
      for (auto& hb : hbs) (*hb.Containers)[0].Status = "Up " + std::to_string(round) + " hours";
    }
    for (auto& hb : hbs) nextSamples(hb);
    for (auto& r : f.shared->WriteHeartbeats(ctx, batch)) {
      if (!r || !*r) {
        state.SkipWithError(r ? "server not found" : r.error().Message().c_str());
        break;
      }
    }
  }
  state.counters["heartbeats/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * static_cast<int64_t>(n)),
                         benchmark::Counter::kIsRate);
}

void BM_HeartbeatWrite_OneConnection(benchmark::State& state) {
  run(state, false);
}
void BM_HeartbeatWrite_8Writers(benchmark::State& state) {
  run(state, true);
}

// range(0) as for the batched writes: 0 replaces the inventory, 2 renews it;
// the same writer counts as theirs.
BENCHMARK(BM_HeartbeatWrite_NaiveOneConnection)
    ->Arg(0)
    ->Arg(2)
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime()
    ->MinTime(3);
BENCHMARK(BM_HeartbeatWrite_OneConnection)->UseRealTime()->MinTime(3);
BENCHMARK(BM_HeartbeatWrite_8Writers)->Threads(8)->UseRealTime()->MinTime(3);
BENCHMARK(BM_HeartbeatWrite_Batched)
    ->Args({1, 2})
    ->Args({4, 2})
    ->Args({16, 0})
    ->Args({16, 1})
    ->Args({16, 2})
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime()
    ->MinTime(3);

}  // namespace
