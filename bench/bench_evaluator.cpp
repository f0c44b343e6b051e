// One container alert evaluation over a fleet of 1,000 running containers
// (10 servers of 100) with 3 hours of 20-second samples each: 540,000 sample
// rows in the window, 3 enabled rules, 5% of the containers above the CPU rule
// and 2% with a growing memory series (leak anomalies). Reported per pass, with
// the fleet-wide sample read and the in-memory conditions on their own.
//
// Needs VL_TEST_DATABASE_URL (a superuser URL); makes its own database.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/quorlane/app/allocator.h"
#include "internal/quorlane/insights/evaluator.h"
#include "internal/quorlane/store/store.h"
#include "internal/setup/testdb.h"
#include "internal/shared/pg/pg.h"
#include "internal/shared/text/timefmt.h"

namespace {

constexpr int kServers = 10;
constexpr int kPerServer = 100;
constexpr int kSamples = 540;  // 3 h of 20 s

struct Fixture {
  std::optional<vl::setup::TestDatabase> db;
  std::unique_ptr<vl::store::Store> st;
  std::unique_ptr<vl::insights::Evaluator> eval;
  vl::SysTime now;
  std::string error;
};

vl::Status exec(vl::pg::Conn& c, const std::string& q) {
  auto r = c.SimpleQuery(vl::Context::Background(), q);
  if (!r) return vl::Fail(r.error());
  return vl::Ok();
}

// Torn down by main before static destruction, in dependency order.
Fixture& fixture() {
  static Fixture& f = *new Fixture;
  static std::once_flag once;
  std::call_once(once, [] {
    vl::app::TuneAllocator();  // as the server does at start-up
    auto url = vl::setup::TestDatabaseURL();
    if (!url) {
      f.error = "VL_TEST_DATABASE_URL is not set";
      return;
    }
    auto db = vl::setup::TestDatabase::CreateMigrated(*url);
    if (!db) {
      f.error = db.error().Message();
      return;
    }
    f.db.emplace(std::move(*db));
    auto ctx = vl::Context::Background();
    auto st = vl::store::Store::Open(ctx, f.db->URL());
    if (!st) {
      f.error = st.error().Message();
      return;
    }
    f.st = std::move(*st);
    f.now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    for (int s = 0; s < kServers; ++s) {
      auto id = f.st->CreateServer(ctx, "node-" + std::to_string(s), "linux", "amd64", "1.0",
                                   "digest-" + std::to_string(s), std::nullopt);
      if (!id) {
        f.error = id.error().Message();
        return;
      }
      std::vector<vl::store::ContainerState> inv;
      for (int c = 0; c < kPerServer; ++c)
        inv.push_back({.ContainerID = "c" + std::to_string(s * kPerServer + c),
                       .Name = "svc-" + std::to_string(c),
                       .State = "running"});
      if (auto r = f.st->ReplaceContainers(ctx, *id, inv); !r) {
        f.error = r.error().Message();
        return;
      }
    }
    auto conn = vl::pg::Conn::Connect(ctx, f.db->URL());
    if (!conn) {
      f.error = conn.error().Message();
      return;
    }
    // Container n: CPU around 20% (95% for every 20th), memory flat at 200 MiB
    // of 1 GiB (growing from 100 to 700 MiB for every 50th).
    std::string now = vl::FormatRFC3339(f.now);
    std::string q =
        "INSERT INTO container_metric_samples (server_id, container_id, recorded_at, cpu_percent, "
        "mem_usage_bytes, mem_limit_bytes, mem_percent, net_rx_bytes, net_tx_bytes, "
        "block_read_bytes, block_write_bytes, pids) "
        "SELECT sc.server_id, sc.container_id, '" +
        now +
        "'::timestamptz - k * interval '20 seconds', "
        "CASE WHEN n % 20 = 0 THEN 95 ELSE 20 + 5 * sin(k) END, m, 1073741824, "
        "100.0 * m / 1073741824, 0, 0, 0, 0, 12 "
        "FROM generate_series(" +
        std::to_string(kSamples - 1) +
        ", 0, -1) AS k, "
        "     (SELECT server_id, container_id, substr(container_id, 2)::int AS n "
        "      FROM server_containers) sc, "
        "LATERAL (SELECT CASE WHEN n % 50 = 0 "
        "  THEN (104857600 + (539 - k) * 1165084)::bigint ELSE 209715200 END AS m) mm "
        // Oldest first, as heartbeats append them.
        "ORDER BY k DESC, n";
    for (const std::string& stmt :
         {q,
          std::string("INSERT INTO container_alert_rules (name, metric, threshold, "
                      "duration_seconds, severity, enabled) VALUES "
                      "('cpu', 'cpu', 80, 300, 'warning', true), "
                      "('memory', 'memory', 90, 300, 'critical', true), "
                      "('pids', 'pids', 500, 60, 'warning', true)"),
          std::string("VACUUM ANALYZE")}) {
      if (auto r = exec(*conn, stmt); !r) {
        f.error = r.error().Message();
        return;
      }
    }
    f.eval = std::make_unique<vl::insights::Evaluator>(vl::log::Logger([](std::string_view) {}),
                                                       *f.st, [] { return f.now; });
    // The first pass opens the alerts; the measured passes refresh them.
    if (auto r = f.eval->Evaluate(ctx); !r) f.error = r.error().Message();
  });
  return f;
}

// On a thread of its own, as the server's evaluator runs: its allocations come
// from another arena than the main thread's.
void BM_EvaluatePass(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  auto ctx = vl::Context::Background();
  std::vector<double> seconds;
  std::string error;
  std::thread worker([&] {
    for (int64_t i = 0; i < state.max_iterations; ++i) {
      auto start = std::chrono::steady_clock::now();
      if (auto r = f.eval->Evaluate(ctx); !r) {
        error = r.error().Message();
        return;
      }
      seconds.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
  });
  worker.join();
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  size_t i = 0;
  for (auto _ : state) state.SetIterationTime(seconds[i++]);
  auto open = f.st->ListContainerAlerts(ctx, {.OpenOnly = true});
  state.counters["open_alerts"] = open ? static_cast<double>(open->size()) : -1;
}
BENCHMARK(BM_EvaluatePass)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

void BM_SampleRead(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  auto ctx = vl::Context::Background();
  size_t rows = 0;
  for (auto _ : state) {
    auto s = f.st->ListContainerMetricSamplesSince(ctx, f.now - std::chrono::hours(3));
    if (!s) {
      state.SkipWithError(s.error().Message().c_str());
      return;
    }
    rows = 0;
    for (const auto& [k, v] : *s) rows += v.size();
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_SampleRead)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_Conditions(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  auto ctx = vl::Context::Background();
  auto rules = f.st->ListContainerAlertRules(ctx, true);
  auto containers = f.st->ListContainersFiltered(ctx, {.Status = "running"});
  auto samples = f.st->ListContainerMetricSamplesSince(ctx, f.now - std::chrono::hours(3));
  if (!rules || !containers || !samples) {
    state.SkipWithError("load failed");
    return;
  }
  size_t n = 0;
  for (auto _ : state) {
    auto desired = vl::insights::Conditions(*rules, *containers, *samples, f.now);
    n = desired.size();
    benchmark::DoNotOptimize(desired);
  }
  state.counters["desired"] = static_cast<double>(n);
}
BENCHMARK(BM_Conditions)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& f = fixture();
  f.eval.reset();
  f.st.reset();
  f.db.reset();
  return 0;
}
