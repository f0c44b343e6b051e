// The health pass over the inventories at fleet scale: 10,000 deployments
// meant to run (two services each) on 20 connected servers, every one judged
// per pass. Reported as deployments judged per second of wall time:
//
// - BM_HealthPass_Warm: the worker's pass, its parsed revisions kept from the
//   pass before (what every pass after the first costs);
// - BM_HealthPass_Cold: the same with nothing parsed yet (the first pass
//   after a start);
// - BM_HealthPass_PerDeployment (the anchor): the reads the pass made for
//   each deployment before it paged (the server, the revision, a Compose
//   parse and a container query per deployment) over the newest 500, the
//   only ones it reached.
//
// Needs VL_TEST_DATABASE_URL (a superuser URL); makes its own database.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_db.h"
#include "internal/quorlane/engine/engine.h"
#include "internal/quorlane/engine/runtime_health.h"
#include "internal/quorlane/link/link.h"
#include "internal/quorlane/store/store.h"
#include "internal/schema/testdb.h"
#include "internal/shared/pg/pg.h"

namespace {

constexpr int kServers = 20;
// Spread over kServers this gives 500 deployments a server (10,000 / 20). The warm and cold
// benchmarks check each pass against this number, so the fill in fixture() has to create exactly
// this many.
constexpr int kDeployments = 10000;
// The service names web and db must match the container rows that fixture() inserts, and
// DB_PASSWORD is supplied by the env column of each deployment.
constexpr const char* kCompose =
    "services:\n  web:\n    image: nginx:1.25\n    restart: always\n    ports:\n"
    "      - \"8080:80\"\n  db:\n    image: postgres:16\n    restart: always\n"
    "    environment:\n      POSTGRES_PASSWORD: ${DB_PASSWORD}\n";

// Members are destroyed in reverse order, so the engine goes first, then the sessions, the link,
// the store and last the database they work on. Keep that order when adding a member.
struct Fixture {
  std::optional<vl::schema::TestDatabase> db;
  std::unique_ptr<vl::store::Store> st;
  std::unique_ptr<vl::link::Link> link;
  std::vector<vl::deploy::Dispatcher::Registration> sessions;
  std::unique_ptr<vl::engine::Deployer> engine;
  std::string error;
};

// Builds the fleet on the first call and shares it with every later one, since the library may run
// a benchmark function several times to settle its iteration count. A failed step stores its
// message in error and returns normally, which still completes call_once: the setup is not
// retried, and each benchmark has to test error before using the other members.
Fixture& fixture() {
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
    auto st = vl::store::Store::Open(ctx, f.db->URL(), {.max_conns = 4});
    if (!st) {
      f.error = st.error().Message();
      return;
    }
    f.st = std::move(*st);
    f.link = std::make_unique<vl::link::Link>();
    auto file = f.st->CreateComposeFile(ctx, "fleet", kCompose, "");
    if (!file) {
      f.error = file.error().Message();
      return;
    }
    // The rows go in over a separate plain connection, so one round trip writes 10,000
    // deployments, 10,000 revisions and 20,000 containers.
    auto conn = vl::pg::Conn::Connect(ctx, f.db->URL());
    if (!conn) {
      f.error = conn.error().Message();
      return;
    }
    // The servers must exist before the fill, whose join picks one of them for each deployment.
    for (int s = 0; s < kServers; ++s) {
      auto id = f.st->CreateServer(ctx, "bench-" + std::to_string(s), "linux", "amd64", "1", "d",
                                   std::nullopt);
      if (!id) {
        f.error = id.error().Message();
        return;
      }
      f.sessions.push_back(f.link->dispatcher.Register(*id));
    }
    // Deployment i lands on the server at offset i % 20 in name order, so i = 1 and i = 21 share
    // one. Each is created i seconds before now, which gives distinct ages. Revisions and
    // containers select from deployments and so come after it. Doubled braces are literal braces
    // to fmt, and the $x$ quoting carries the Compose text's newlines and quotes unescaped.
    // Heartbeats lie a day ahead so they don't age during a run.
    const std::string fill = fmt::format(
        "INSERT INTO deployments (compose_file_id, server_id, phase, health_status, "
        "health_message, current_revision, env, created_at, updated_at) "
        "SELECT '{0}', s.id, 'running', 'healthy', 'all containers running and healthy', 1, "
        "'{{\"DB_PASSWORD\": \"x\"}}', now() - make_interval(secs => i), "
        "now() - interval '1 hour' "
        "FROM generate_series(1, {1}) AS i "
        "JOIN LATERAL (SELECT id FROM servers ORDER BY name OFFSET (i % {2}) LIMIT 1) s ON true; "
        "INSERT INTO deployment_revisions (deployment_id, revision, action, compose_content, env, "
        "status) SELECT id, 1, 'deploy', $x${3}$x$, env, 'healthy' FROM deployments; "
        "INSERT INTO server_containers (server_id, container_id, name, state, deployment_id, "
        "status) SELECT d.server_id, d.id || '-' || v.svc, 'vl-' || d.id || '-' || v.svc, "
        "'running', d.id, 'Up 3 hours' FROM deployments d "
        "CROSS JOIN (VALUES ('web'), ('db')) AS v(svc); "
        "UPDATE servers SET last_heartbeat_at = now() + interval '1 day'; ANALYZE",
        *file, kDeployments, kServers, kCompose);
    // Sent as one simple query without BEGIN, the statements form a single transaction: now() is
    // the same in all of them, and an error leaves no partial fleet.
    if (auto r = conn->SimpleQuery(ctx, fill); !r) {
      f.error = r.error().Message();
      return;
    }
    // The logger drops its lines, so output doesn't add to the timings.
    f.engine = std::make_unique<vl::engine::Deployer>(vl::engine::DeployerDepsFromLink(
        vl::log::Logger([](std::string_view) {}), *f.st, *f.link, "http://localhost"));
  });
  return f;
}

// One health object lives across the loop, and the pass before the loop fills its parsed revisions
// outside the timing.
void BM_HealthPass_Warm(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  vl::engine::InventoryHealth health(*f.engine);
  (void)health.Pass(vl::Context::Background());
  size_t judged = 0;
  for (auto _ : state) {
    auto c = health.Pass(vl::Context::Background());
    // The rows are seeded as healthy with both containers running, so a counted change means that
    // the pass judged them differently and the timing would include other work.
    if (c.changed != 0 || c.candidates != kDeployments)
      return state.SkipWithError("the pass did not judge the fleet unchanged");
    judged += c.candidates;
  }
  state.counters["deployments/s"] =
      benchmark::Counter(static_cast<double>(judged), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HealthPass_Warm)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HealthPass_Cold(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  size_t judged = 0;
  for (auto _ : state) {
    // Constructed inside the loop so that each iteration starts with nothing parsed; its
    // construction and destruction are timed too.
    vl::engine::InventoryHealth health(*f.engine);
    auto c = health.Pass(vl::Context::Background());
    // All revisions hold the same Compose text, yet the count expected is one parse per
    // deployment, not one per distinct text.
    if (c.parsed != kDeployments) return state.SkipWithError("the pass did not parse the fleet");
    judged += c.candidates;
  }
  state.counters["deployments/s"] =
      benchmark::Counter(static_cast<double>(judged), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HealthPass_Cold)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each iteration makes one list query, then three queries and a parse per deployment: 1,501
// queries for a full 500.
void BM_HealthPass_PerDeployment(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  auto ctx = vl::Context::Background();
  auto& st = *f.st;
  size_t judged = 0;
  for (auto _ : state) {
    auto list = st.ListDeployments(ctx, vl::store::DeploymentFilter{.Limit = 500});
    if (!list) return state.SkipWithError(list.error().Message().c_str());
    for (const auto& d : *list) {
      auto server = st.GetServer(ctx, d.ServerID);
      auto rev = st.GetDeploymentRevision(ctx, d.ID, d.CurrentRevision);
      if (!server || !rev) return state.SkipWithError("read failed");
      auto project = vl::engine::LoadProject(
          rev->ComposeContent, rev->Env.value_or(std::map<std::string, std::string>{}));
      vl::store::ContainerFilter cf;
      cf.DeploymentID = d.ID;
      auto inventory = st.ListContainersFiltered(ctx, cf);
      if (!project || !inventory) return state.SkipWithError("read failed");
      benchmark::DoNotOptimize(inventory->size());
      ++judged;
    }
  }
  // kIsRate divides the total by the elapsed time, which UseRealTime makes wall time, so waiting
  // on the database counts. Two iterations of 500 in 4 seconds give 250 a second, comparable with
  // the full passes despite the smaller batch.
  state.counters["deployments/s"] =
      benchmark::Counter(static_cast<double>(judged), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HealthPass_PerDeployment)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
