// The request side of a Helm install at its size limits: a 12 MiB JSON body
// holding an 8 MiB chart archive in base64 is decoded (JSON, base64), and the
// chart is loaded (inflate and tar, every entry read). The archive's content is
// random, so it does not compress and the inflater sees all of it.
#include <benchmark/benchmark.h>

#include <random>

#include <nlohmann/json.hpp>

#include "internal/quorlane/api/kubernetes/kubernetes.h"
#include "internal/quorlane/kube/helm.h"
#include "internal/quorlane/kube/testsupport/standins.h"
#include "internal/shared/text/base64.h"

namespace {

std::string body() {
  std::mt19937_64 rng(7);
  std::string noise(8 << 20, '\0');
  for (auto& c : noise) c = static_cast<char>(rng());
  std::vector<std::pair<std::string, std::string>> files{
      {"big/Chart.yaml", "apiVersion: v2\nname: big\nversion: 1.0.0\n"}};
  // Just under the 8 MiB archive limit once gzip's framing is added.
  for (int i = 0; i < 62; ++i)
    files.emplace_back("big/files/part" + std::to_string(i),
                       noise.substr(i * (130 << 10), 130 << 10));
  nlohmann::json b = {{"namespace", "apps"},
                      {"name", "big"},
                      {"chartBase64", vl::Base64Encode(vl::kube::testing::PackChart(files))},
                      {"values", {{"replicas", 3}}}};
  return b.dump();
}

void BM_HelmRequestDecode(benchmark::State& state) {
  static const std::string text = body();
  for (auto _ : state) {
    auto j = vl::api::decodeLimited(text, 12582912);
    auto archive = vl::Base64Decode((*j)["chartBase64"].get<std::string>());
    auto meta = vl::kube::LoadChart(*archive);
    if (!meta) state.SkipWithError(meta.error().Message().c_str());
    benchmark::DoNotOptimize(meta);
  }
  state.counters["body_MiB"] = static_cast<double>(text.size()) / (1 << 20);
}
BENCHMARK(BM_HelmRequestDecode)->Unit(benchmark::kMillisecond);

// The parts: the server's JSON reader alone (depth check and one value), and base64 with the chart
// load.
void BM_HelmRequestJSON(benchmark::State& state) {
  static const std::string text = body();
  for (auto _ : state) benchmark::DoNotOptimize(vl::api::decodeLimited(text, 12582912));
}
BENCHMARK(BM_HelmRequestJSON)->Unit(benchmark::kMillisecond);

void BM_HelmChartLoad(benchmark::State& state) {
  static const std::string b64 = nlohmann::json::parse(body())["chartBase64"];
  for (auto _ : state) {
    auto archive = vl::Base64Decode(b64);
    benchmark::DoNotOptimize(vl::kube::LoadChart(*archive));
  }
}
BENCHMARK(BM_HelmChartLoad)->Unit(benchmark::kMillisecond);

}  // namespace
