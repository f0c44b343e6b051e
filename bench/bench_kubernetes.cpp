// The Kubernetes side of a workload change on a large cluster: reading every
// node and pod from the API server (the fake, over real TLS, in pages, keeping
// only what the estimate reads) and the fit estimate itself. Peak RSS is
// reported as a counter.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include "internal/quorlane/api/kubernetes/kubernetes_schedule.h"
#include "internal/quorlane/kube/client.h"
#include "internal/quorlane/kube/kubeconfig.h"
#include "internal/quorlane/kube/testsupport/fake_cluster.h"

namespace {

using json = nlohmann::json;
// Pod i goes to node i % kNodes, so 30000 pods put 30 on each of the 1000 nodes, under the 110
// pods a node allows.
constexpr int kNodes = 1000;
constexpr int kPods = 30000;

json node(int i) {
  return {{"metadata", {{"name", "node-" + std::to_string(i)}, {"labels", {{"zone", "z"}}}}},
          {"status",
           {{"allocatable", {{"cpu", "32"}, {"memory", "128Gi"}, {"pods", "110"}}},
            {"conditions", json::array({{{"type", "Ready"}, {"status", "True"}}})}}}};
}

// The remainders fix the spread: 50 namespaces of 600 pods, 300 app labels of 100 pods. As 50
// divides 300, pods with the same label share a namespace: pods 7 and 307 are both a7 in ns-7. The
// 30 pods on a node request 7.5 of its 32 CPUs and 15Gi of its 128Gi.
json pod(int i) {
  json c = {{"name", "app"},
            {"image", "registry.example/app:1"},
            {"env", json::array({{{"name", "MODE"}, {"value", "production"}}})},
            {"resources",
             {{"requests", {{"cpu", "250m"}, {"memory", "512Mi"}}},
              {"limits", {{"cpu", "500m"}, {"memory", "1Gi"}}}}}};
  return {{"metadata",
           {{"name", "pod-" + std::to_string(i)},
            {"namespace", "ns-" + std::to_string(i % 50)},
            {"labels", {{"app", "a" + std::to_string(i % 300)}}}}},
          {"spec",
           {{"nodeName", "node-" + std::to_string(i % kNodes)}, {"containers", json::array({c})}}},
          {"status", {{"phase", "Running"}}}};
}

vl::kube::testing::FakeCluster& cluster() {
  // Filled once, on the first call, and shared by later ones. The object is never deleted, so no
  // destructor runs for it at exit.
  static auto* fake = [] {
    auto* f = new vl::kube::testing::FakeCluster();
    f->AddToken("bench", "bench");
    for (int i = 0; i < kNodes; ++i) f->Put("nodes", node(i));
    for (int i = 0; i < kPods; ++i) f->Put("pods", pod(i));
    return f;
  }();
  return *fake;
}

std::unique_ptr<vl::kube::Client> client() {
  auto kc = vl::kube::ParseKubeconfig(cluster().KubeconfigToken("bench"));
  auto cfg = vl::kube::ClientConfigFromKubeconfig(*kc);
  vl::kube::Options o;
  o.timeout = std::chrono::seconds(60);
  return std::move(*vl::kube::Client::New(*cfg, o));
}

void peakRSS(benchmark::State& state) {
  // ru_maxrss is in KiB on Linux, hence the division. It is the high-water mark of the whole
  // process and never falls, so a benchmark that runs later reports at least the peak of those
  // before it.
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024;
}

void BM_ListNodesAndPods(benchmark::State& state) {
  // Fills the fake before the loop, so that its setup is not timed.
  cluster();
  auto ctx = vl::Context::Background();
  for (auto _ : state) {
    // A new client for each iteration, so building it is part of the measured time.
    auto c = client();
    std::vector<json> nodes, pods;
    auto a = c->ListAll(ctx, vl::kube::kNodes, "", 5000,
                        [&](json&& n) { nodes.push_back(std::move(n)); });
    // Each pod is slimmed as it arrives, so the vector never holds the full objects.
    auto b = c->ListAll(ctx, vl::kube::kPods, "", 5000,
                        [&](json&& p) { pods.push_back(vl::api::slimPod(p)); });
    if (!a || !b || pods.size() != kPods) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(pods.data());
  }
  peakRSS(state);
}
BENCHMARK(BM_ListNodesAndPods)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Estimate(benchmark::State& state) {
  // Built outside the timed loop and without the fake cluster; the pods pass through slimPod to
  // have the same shape as the listing keeps.
  std::vector<json> nodes, pods;
  for (int i = 0; i < kNodes; ++i) nodes.push_back(node(i));
  for (int i = 0; i < kPods; ++i) pods.push_back(vl::api::slimPod(pod(i)));
  // One such container asks for 1 CPU and 2Gi; with 24.5 CPUs unrequested on each node, CPU leaves
  // room for 24 per node.
  json spec = {{"containers",
                json::array({{{"resources", {{"requests", {{"cpu", "1"}, {"memory", "2Gi"}}}}}}})}};
  for (auto _ : state) {
    auto p = vl::api::estimateSchedule(nodes, pods, static_cast<int32_t>(state.range(0)), spec);
    if (!p.Fits) state.SkipWithError("did not fit");
    benchmark::DoNotOptimize(p);
  }
  peakRSS(state);
}
BENCHMARK(BM_Estimate)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace
