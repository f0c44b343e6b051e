// One container alert evaluation over a fleet of 1,000 running containers
// (10 servers of 100) with 3 hours of 20-second samples each: 540,000 sample
// rows in the window, 3 enabled rules, 5% of the containers above the CPU rule
// and 2% with a growing memory series (leak anomalies). Reported per pass, with
// the fleet-wide sample read and the in-memory conditions on their own.
//
// BM_EvaluatePassAtFleetScale: the same pass over VL_BENCH_FLEET_SERVERS
// (15,000 unless set) servers of 50 running containers, i.e. the 5-minute
// rollup buckets of their 3-hour windows (37 or 38 a container; written
// directly, as healthy series would leave them), with one container in a
// thousand given real samples that spike or leak. Reports the pass's time,
// its candidates and the growth of the process's peak RSS, the first pass
// and the slowest of those that build the containers' window rows, and the
// passes of the next ten minutes, one a minute with samples arriving (the
// rows moved by a bucket, the bucket filled), and the slowest of them. A pass
// runs slice by slice as the server's ticks do; the slowest slice is what one
// tick costs.
//
// Needs VL_TEST_DATABASE_URL (a superuser URL); makes its own database
// (VL_BENCH_HOLD=1: kept until a line on stdin, to profile it in psql).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_db.h"
#include "internal/quorlane/app/allocator.h"
#include "internal/quorlane/insights/evaluator.h"
#include "internal/quorlane/store/store.h"
#include "internal/schema/testdb.h"
#include "internal/shared/pg/pg.h"
#include "internal/shared/text/timefmt.h"

namespace {

constexpr int kServers = 10;
constexpr int kPerServer = 100;
constexpr int kSamples = 540;  // 3 h of 20 s

struct Fixture {
  std::optional<vl::schema::TestDatabase> db;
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

// A migrated database of its own and a store on it, or the reason in `error`.
template <class F>
bool openMigrated(F& f) {
  auto db = vl::bench::MigratedDatabase();
  if (!db) {
    f.error = db.error().Message();
    return false;
  }
  f.db.emplace(std::move(*db));
  auto st = vl::store::Store::Open(vl::Context::Background(), f.db->URL());
  if (!st) {
    f.error = st.error().Message();
    return false;
  }
  f.st = std::move(*st);
  f.now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return true;
}

// Times one pass per iteration on a thread of its own, as the server's
// evaluator runs (its allocations come from another arena than the main
// thread's); false, with the benchmark skipped, on an error.
// One pass as the server runs it, slice by slice; the pass's time, the slowest
// slice's in `slowest`.
vl::Result<double> slicedPass(vl::insights::Evaluator& eval, double& slowest) {
  auto ctx = vl::Context::Background();
  double total = 0;
  for (int slice = 0; slice < vl::store::kAlertSlices; ++slice) {
    auto start = std::chrono::steady_clock::now();
    if (auto r = eval.EvaluateSlice(ctx, slice); !r) return vl::Fail(r.error());
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    total += s;
    slowest = std::max(slowest, s);
  }
  return total;
}

bool timePasses(benchmark::State& state, vl::insights::Evaluator& eval) {
  std::vector<double> seconds;
  double slowest = 0;
  std::string error;
  std::thread worker([&] {
    for (int64_t i = 0; i < state.max_iterations; ++i) {
      auto pass = slicedPass(eval, slowest);
      if (!pass) {
        error = pass.error().Message();
        return;
      }
      seconds.push_back(*pass);
    }
  });
  worker.join();
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return false;
  }
  size_t i = 0;
  for (auto _ : state) state.SetIterationTime(seconds[i++]);
  state.counters["slowest_slice_ms"] = slowest * 1000;
  return true;
}

// Torn down by main before static destruction, in dependency order.
Fixture& fixture() {
  static Fixture& f = *new Fixture;
  static std::once_flag once;
  std::call_once(once, [] {
    vl::app::TuneAllocator();  // as the server does at start-up
    if (!openMigrated(f)) return;
    auto ctx = vl::Context::Background();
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

void BM_EvaluatePass(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  auto ctx = vl::Context::Background();
  if (!timePasses(state, *f.eval)) return;
  auto open = f.st->ListContainerAlerts(ctx, {.OpenOnly = true});
  state.counters["open_alerts"] = open ? static_cast<double>(open->size()) : -1;
}
BENCHMARK(BM_EvaluatePass)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

struct Fleet {
  std::optional<vl::schema::TestDatabase> db;
  std::unique_ptr<vl::store::Store> st;
  std::unique_ptr<vl::insights::Evaluator> eval;
  vl::SysTime now;
  int64_t containers = 0;
  double setupSeconds = 0;
  double firstPassSeconds = 0;
  double slowestBuildPassSeconds = 0;
  double slowestBuildSliceSeconds = 0;
  std::string error;
};

int64_t peakRSSKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Passes until the rows hold the 3-hour window (34 buckets, 6 a pass).
constexpr int kBuildPasses = 6;

Fleet* made = nullptr;  // set once the fleet is built, for the teardown

Fleet& fleet() {
  static Fleet& f = *new Fleet;
  static std::once_flag once;
  std::call_once(once, [] {
    made = &f;
    auto began = std::chrono::steady_clock::now();
    int servers = 15000;
    if (const char* v = std::getenv("VL_BENCH_FLEET_SERVERS")) servers = std::atoi(v);
    if (!openMigrated(f)) return;
    auto ctx = vl::Context::Background();
    auto conn = vl::pg::Conn::Connect(ctx, f.db->URL());
    if (!conn) {
      f.error = conn.error().Message();
      return;
    }
    // A quarter of an hour back, so that the window's rows follow the pass's
    // clock rather than PostgreSQL's: they hold buckets ending 5 minutes
    // before the statement's now at the latest. The clock stands 3.5 minutes
    // into a bucket, the mean of what a pass sees unfilled: the buckets
    // before `mark` are closed and filled, as the server's ticks would have
    // left them by then, and every container's samples from it on are read
    // raw, as from a fleet whose heartbeats go on.
    constexpr auto kBucket = std::chrono::minutes(5);
    const auto since = f.now.time_since_epoch();
    const vl::SysTime mark(since - since % kBucket - std::chrono::minutes(15));
    f.now = mark + std::chrono::seconds(210);
    std::string now = "'" + vl::FormatRFC3339(f.now) + "'::timestamptz";
    std::string at = "'" + vl::FormatRFC3339(mark) + "'::timestamptz";
    // The window rows as the passes would build them, unless the bench is to
    // time that build (VL_BENCH_FLEET_BUILD=1): [lo, hi) is the span the
    // first pass asks for, 34 buckets.
    const bool build = std::getenv("VL_BENCH_FLEET_BUILD") != nullptr;
    std::string lo = "'" + vl::FormatRFC3339(mark - std::chrono::minutes(175)) + "'::timestamptz";
    std::string hi = "'" + vl::FormatRFC3339(mark - kBucket) + "'::timestamptz";
    // Container k of server i is "c<i>-<k>"; every thousandth container (by
    // its number i * 50 + k) is given raw samples instead of written buckets.
    std::vector<std::string> stmts = {
        "INSERT INTO servers (name, hostname, os, arch, agent_version, agent_token_hash, status) "
        "SELECT 'node-' || i, 'node-' || i, 'linux', 'amd64', '1.0', 'digest-' || i, 'online' "
        "FROM generate_series(1, " +
            std::to_string(servers) + ") AS i",
        "INSERT INTO server_containers (server_id, container_id, name, state) "
        "SELECT s.id, 'c' || substr(s.name, 6) || '-' || k, 'svc-' || k, 'running' "
        "FROM servers s, generate_series(0, 49) AS k",
        "DELETE FROM container_metric_closes",
        "INSERT INTO container_metric_closes (hi, lo, snap) VALUES (" + at + ", '-infinity', NULL)",
        "UPDATE container_metric_filled SET filled_before = " + at,
        // Written without their indexes, which are built afterwards: 27.75
        // million rows at 15,000 servers.
        "ALTER TABLE container_metric_rollups DROP CONSTRAINT container_metric_rollups_pkey",
        "DROP INDEX idx_container_metric_rollups_bucket",
        // Healthy buckets: 15 samples 20 s apart, CPU alternating 25 and 15
        // (plus a per-container offset), memory flat at 200 MiB of 1 GiB.
        // One bucket at a time, so that the table holds them in time order
        // as heartbeats leave it.
        "DO $$ DECLARE b timestamptz; BEGIN FOR b IN SELECT generate_series(date_bin('5 "
        "minutes', " +
            now + " - interval '3 hours 5 minutes', TIMESTAMPTZ '2000-01-01 00:00:00+00'), " + now +
            ", interval '5 minutes') LOOP "
            "INSERT INTO container_metric_rollups "
            "SELECT server_id, container_id, b, 15, b, b + interval '280 seconds', "
            "  305 + 15 * o, 6575 + 2 * o * 305 + 15 * o * o, 15 + o, 25 + o, "
            "  15 * 19.53125, 15 * 19.53125 * 19.53125, 19.53125, 19.53125, "
            "  180, 2160, 12, 12, 2100, 406000, 15 * 209715200.0, 15 * 209715200.0 * 209715200.0, "
            "  2100 * 209715200.0, 209715200, 209715200, 1073741824, 1073741824, false "
            "FROM (SELECT sc.server_id, sc.container_id, "
            "        (substr(sc.container_id, 2, strpos(sc.container_id, '-') - 2)::int * 50 "
            "         + substr(sc.container_id, strpos(sc.container_id, '-') + 1)::int) AS n "
            "      FROM server_containers sc) c, "
            "     LATERAL (SELECT (c.n % 7)::float8 AS o) oo "
            "WHERE c.n % 1000 <> 7 AND b < " +
            at + "; END LOOP; END $$",
        "SET maintenance_work_mem = '512MB'",
        "ALTER TABLE container_metric_rollups ADD PRIMARY KEY (server_id, container_id, bucket)",
        "CREATE INDEX idx_container_metric_rollups_bucket ON container_metric_rollups (bucket)",
        // The special ones: 540 real samples, CPU spiking in the last 5
        // minutes for odd numbers, memory leaking for even ones.
        "INSERT INTO container_metric_samples (server_id, container_id, recorded_at, "
        "cpu_percent, mem_usage_bytes, mem_limit_bytes, mem_percent, net_rx_bytes, net_tx_bytes, "
        "block_read_bytes, block_write_bytes, pids) "
        "SELECT sc.server_id, sc.container_id, " +
            now +
            " - j * interval '20 seconds', "
            "  CASE WHEN n % 2 = 1 AND j < 15 THEN 95 ELSE 20 + 5 * sin(j) END, m, 1073741824, "
            "  100.0 * m / 1073741824, 0, 0, 0, 0, 12 "
            "FROM (SELECT server_id, container_id, "
            "        (substr(container_id, 2, strpos(container_id, '-') - 2)::int * 50 "
            "         + substr(container_id, strpos(container_id, '-') + 1)::int) AS n "
            "      FROM server_containers) sc, generate_series(539, 0, -1) AS j, "
            "     LATERAL (SELECT CASE WHEN n % 2 = 0 "
            "       THEN (104857600 + (539 - j) * 1165084)::bigint ELSE 209715200 END AS m) mm "
            "WHERE n % 1000 = 7 ORDER BY j DESC, n",
        // The healthy containers' samples since the mark, 20 s apart.
        "INSERT INTO container_metric_samples (server_id, container_id, recorded_at, "
        "cpu_percent, mem_usage_bytes, mem_limit_bytes, mem_percent, net_rx_bytes, net_tx_bytes, "
        "block_read_bytes, block_write_bytes, pids) "
        "SELECT sc.server_id, sc.container_id, " +
            at +
            " + j * interval '20 seconds', "
            "  CASE WHEN j % 2 = 0 THEN 25 ELSE 15 END + n % 7, 209715200, 1073741824, "
            "  19.53125, 0, 0, 0, 0, 12 "
            "FROM (SELECT server_id, container_id, "
            "        (substr(container_id, 2, strpos(container_id, '-') - 2)::int * 50 "
            "         + substr(container_id, strpos(container_id, '-') + 1)::int) AS n "
            "      FROM server_containers) sc, generate_series(0, 10) AS j "
            "WHERE n % 1000 <> 7 ORDER BY j, n",
        "INSERT INTO container_alert_rules (name, metric, threshold, duration_seconds, severity, "
        "enabled) VALUES ('cpu', 'cpu', 80, 300, 'warning', true), "
        "('memory', 'memory', 90, 300, 'critical', true), ('pids', 'pids', 500, 60, 'warning', "
        "true)",
    };
    if (!build) {
      // A healthy container's 34 buckets are alike, so its row is 34 times
      // one bucket's integers, with bucket i of them 300 i seconds after the
      // anchor a; the special ones are marked, so the first pass rebuilds
      // theirs from their buckets.
      std::string e0 =
          "(extract(epoch FROM " + lo + " - TIMESTAMPTZ '2000-01-01 00:00:00+00') / 300)::bigint";
      stmts.push_back(
          "INSERT INTO container_metric_window_span (first_id, last_id, lo, hi) "
          "SELECT first_id, last_id, " +
          lo + ", " + hi + " FROM container_metric_filled");
      stmts.push_back(
          "INSERT INTO container_metric_windows (server_id, container_id, n, c1, c2, m1, m2, p1, "
          "p2, x1, x2, y1, y2h, y2l, xy, wide, t_min, t_max, y_min, y_max, lim_min, lim_max, odd, "
          "a) "
          "SELECT server_id, container_id, 15 * 34, 34 * (305 + 15 * o) * 1048576, "
          "  34 * (6575 + 610 * o + 15 * o * o) * 1048576, 34::bigint * 307200000, 34 * "
          "6000000000, "
          "  34 * 180, 34 * 2160, 4096::bigint * (34 * 2100 + 15 * 300 * 561), "
          "  4096 * (34::bigint * 406000 + 2::bigint * 300 * 2100 * 561 + 15::bigint * 90000 * "
          "12529), "
          "  34::bigint * 15 * 209715200, 34::bigint * 153600000, 0, "
          "  209715200::bigint * (34 * 2100 + 300 * 15 * 561), 0, " +
          lo + ", " + hi +
          " - interval '20 seconds', 209715200, 209715200, 1073741824, 1073741824, false, " + e0 +
          " FROM (SELECT sc.server_id, sc.container_id, "
          "        ((substr(sc.container_id, 2, strpos(sc.container_id, '-') - 2)::int * 50 "
          "         + substr(sc.container_id, strpos(sc.container_id, '-') + 1)::int) % "
          "7)::bigint AS o, "
          "        (substr(sc.container_id, 2, strpos(sc.container_id, '-') - 2)::int * 50 "
          "         + substr(sc.container_id, strpos(sc.container_id, '-') + 1)::int) AS n "
          "      FROM server_containers sc) c "
          "WHERE c.n % 1000 <> 7");
      stmts.push_back(
          "INSERT INTO container_metric_late (server_id, container_id) "
          "SELECT server_id, container_id FROM server_containers "
          "WHERE (substr(container_id, 2, strpos(container_id, '-') - 2)::int * 50 "
          "       + substr(container_id, strpos(container_id, '-') + 1)::int) % 1000 = 7 "
          "ON CONFLICT DO NOTHING");
    }
    stmts.push_back("VACUUM ANALYZE");
    for (const auto& stmt : stmts) {
      if (auto r = exec(*conn, stmt); !r) {
        f.error = r.error().Message();
        return;
      }
    }
    f.containers = int64_t(servers) * 50;
    f.eval = std::make_unique<vl::insights::Evaluator>(vl::log::Logger([](std::string_view) {}),
                                                       *f.st, [] { return f.now; });
    f.setupSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // The first passes build the containers' window rows, half an hour of
    // buckets at a time; the slowest of them is reported.
    for (int i = 0; i < (build ? kBuildPasses : 1) && f.error.empty(); ++i) {
      auto pass = slicedPass(*f.eval, f.slowestBuildSliceSeconds);
      if (!pass) {
        f.error = pass.error().Message();
        break;
      }
      if (i == 0) f.firstPassSeconds = *pass;
      f.slowestBuildPassSeconds = std::max(f.slowestBuildPassSeconds, *pass);
    }
  });
  return f;
}

void BM_EvaluatePassAtFleetScale(benchmark::State& state) {
  auto& f = fleet();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  auto ctx = vl::Context::Background();
  int64_t rssBefore = peakRSSKiB();
  if (!timePasses(state, *f.eval)) return;
  auto candidates =
      f.st->ListAlertCandidates(ctx, {.Since = f.now - std::chrono::hours(3),
                                      .RecentSince = f.now - std::chrono::minutes(5),
                                      .FreshSince = f.now - std::chrono::minutes(2),
                                      .MinCPU = 80,
                                      .MinMemory = 90,
                                      .MinPIDs = 500,
                                      // Closed by the fleet's clock, as the
                                      // passes close, not by the machine's: the
                                      // minute passes below are to fill a bucket.
                                      .CloseBefore = f.now - std::chrono::minutes(1)});
  auto open = f.st->ListContainerAlerts(ctx, {.OpenOnly = true});
  state.counters["containers"] = static_cast<double>(f.containers);
  state.counters["candidates"] = candidates ? static_cast<double>(candidates->size()) : -1;
  state.counters["open_alerts"] = open ? static_cast<double>(open->size()) : -1;
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(peakRSSKiB() - rssBefore) / 1024;
  state.counters["peak_rss_MiB"] = static_cast<double>(peakRSSKiB()) / 1024;
  state.counters["setup_s"] = f.setupSeconds;
  state.counters["first_pass_s"] = f.firstPassSeconds;
  state.counters["slowest_build_pass_s"] = f.slowestBuildPassSeconds;
  // Then a pass a minute for the next ten minutes, as the server's ticks
  // go, with the healthy containers' samples arriving 20 s apart meanwhile:
  // the window's edges cross a bucket's end (the rows move by a bucket at
  // each end and a 36th of them is rebuilt) and, a minute later, that bucket
  // closes and is filled, each slice's upkeep a few minutes behind the
  // clock. The fixture left the upkeep of the buckets before its mark done,
  // so the first five passes carry one bucket's upkeep alone; the last five
  // are a whole bucket as a running server's passes go, the late upkeep of
  // one bucket beside the early upkeep of the next. The slowest of them is
  // the pass that must still fit its tick.
  auto conn = vl::pg::Conn::Connect(ctx, f.db->URL());
  if (!conn) {
    state.SkipWithError(conn.error().Message().c_str());
    return;
  }
  double worst = 0, worstSlice = 0;
  constexpr int kMinutePasses = 10;
  for (int minute = 1; minute <= kMinutePasses; ++minute) {
    f.now += std::chrono::minutes(1);
    // Samples 11 to 13 (then 14 to 16, …) of the series the fixture began at
    // its mark, 3.5 minutes before the first pass.
    auto arrived =
        exec(*conn,
             "INSERT INTO container_metric_samples (server_id, container_id, recorded_at, "
             "cpu_percent, mem_usage_bytes, mem_limit_bytes, mem_percent, net_rx_bytes, "
             "net_tx_bytes, block_read_bytes, block_write_bytes, pids) "
             "SELECT sc.server_id, sc.container_id, '" +
                 vl::FormatRFC3339(f.now - std::chrono::seconds(210 + 60 * minute)) +
                 "'::timestamptz + j * interval '20 seconds', "
                 "  CASE WHEN j % 2 = 0 THEN 25 ELSE 15 END + n % 7, 209715200, 1073741824, "
                 "  19.53125, 0, 0, 0, 0, 12 "
                 "FROM (SELECT server_id, container_id, "
                 "        (substr(container_id, 2, strpos(container_id, '-') - 2)::int * 50 "
                 "         + substr(container_id, strpos(container_id, '-') + 1)::int) AS n "
                 "      FROM server_containers) sc, generate_series(" +
                 std::to_string(8 + 3 * minute) + ", " + std::to_string(10 + 3 * minute) +
                 ") AS j WHERE n % 1000 <> 7 ORDER BY j, n");
    if (!arrived) {
      state.SkipWithError(arrived.error().Message().c_str());
      return;
    }
    double slowest = 0;
    auto pass = slicedPass(*f.eval, slowest);
    if (!pass) {
      state.SkipWithError(pass.error().Message().c_str());
      return;
    }
    state.counters[fmt::format("minute_{}_s", minute)] = *pass;
    if (*pass > worst) worst = *pass, worstSlice = slowest;
  }
  state.counters["worst_minute_pass_s"] = worst;
  state.counters["worst_minute_slowest_slice_ms"] = worstSlice * 1000;
  state.counters["slowest_build_slice_ms"] = f.slowestBuildSliceSeconds * 1000;
  state.counters["peak_rss_after_step_MiB"] = static_cast<double>(peakRSSKiB()) / 1024;
}
BENCHMARK(BM_EvaluatePassAtFleetScale)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseManualTime();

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
  // VL_BENCH_HOLD=1 keeps the fleet's database until a line on stdin, so that
  // its statements can be profiled in psql against the same rows.
  if (made && made->db && std::getenv("VL_BENCH_HOLD") != nullptr) {
    std::fprintf(stderr, "holding %s; a line on stdin drops it\n", made->db->URL().c_str());
    std::getchar();
  }
  auto& f = fixture();
  f.eval.reset();
  f.st.reset();
  f.db.reset();
  if (made) {
    made->eval.reset();
    made->st.reset();
    made->db.reset();
  }
  return 0;
}
