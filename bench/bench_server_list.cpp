// The server list kept in memory: what one heartbeat batch costs it (the
// batch applied, the next caller's copy of the list) and what rendering the
// answer again costs, at 500 servers.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <vector>

#include "internal/quorlane/api/core/records.h"
#include "internal/quorlane/store/server_rows.h"

namespace {

using Clock = std::chrono::system_clock;
const std::string kResources =
    "{\"numCpus\": 4, \"cpuPercent\": 12.5, \"memPercent\": 40.1, \"diskPercent\": 63.2, "
    "\"totalMemoryBytes\": 8589934592}";

std::vector<vl::store::Server> fleet(int n) {
  std::vector<vl::store::Server> out;
  for (int i = 0; i < n; ++i) {
    vl::store::Server s;
    s.ID = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
    s.Name = s.Hostname = "host-" + std::to_string(i);
    s.OS = "linux";
    s.Arch = "amd64";
    s.AgentVersion = "1.0.0";
    s.Status = "online";
    s.LastHeartbeatAt = Clock::now();
    s.LastResources = kResources;
    s.CreatedAt = Clock::now();
    out.push_back(std::move(s));
  }
  return out;
}

// A batch of 16 heartbeats applied, then the list as the next request takes it.
void BM_ApplyBatchThenGet(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto servers = fleet(n);
  std::atomic<uint64_t> others{0};
  vl::store::ServerRows rows(others, [&](const vl::Context&) { return servers; });
  const vl::Context ctx = vl::Context::Background();
  (void)rows.Get(ctx);
  int next = 0;
  auto t = Clock::now();
  for (auto _ : state) {
    std::vector<vl::store::HeartbeatRow> batch;
    t += std::chrono::milliseconds(1);
    for (int k = 0; k < 16; ++k, next = (next + 1) % n)
      batch.push_back({servers[next].ID, "online", t, kResources});
    rows.Apply(batch);
    auto v = rows.Get(ctx);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ApplyBatchThenGet)->Arg(500)->Unit(benchmark::kMicrosecond);

// The answer rendered again from the kept list.
void BM_RenderServerList(benchmark::State& state) {
  const auto servers = fleet(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string body = vl::api::EncodeServerList(servers);
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderServerList)->Arg(500)->Unit(benchmark::kMicrosecond);

// The same with the records kept: a batch of 16 changed servers encoded again.
void BM_RenderServerListKept(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto servers = fleet(n);
  vl::api::ServerListEncoder enc;
  (void)enc.Encode(servers);
  int next = 0;
  auto t = Clock::now();
  for (auto _ : state) {
    t += std::chrono::milliseconds(1);
    for (int k = 0; k < 16; ++k, next = (next + 1) % n) servers[next].LastHeartbeatAt = t;
    std::string body = enc.Encode(servers);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_RenderServerListKept)->Arg(500)->Unit(benchmark::kMicrosecond);

}  // namespace
