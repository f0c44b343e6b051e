// What refusing deeply nested input costs against reading a flat document of
// the same size, for the YAML reader (Compose files, kubeconfigs) and the
// JSON reader (request bodies): both must stop at the first level past the
// limit, so the refusal stays cheaper than a whole read.

#include <string>

#include <benchmark/benchmark.h>

#include "internal/shared/compose/yaml.h"
#include "internal/shared/json/json.h"

namespace {

constexpr size_t kSize = 1 << 20;

// A flow sequence of one-digit numbers, 1 MiB in all.
const std::string& flat() {
  static const std::string s = [] {
    std::string t = "[";
    while (t.size() + 3 < kSize) t += "1, ";
    return t + "1]";
  }();
  return s;
}

// Opened to half the size, then closed: nested as deep as 1 MiB allows.
const std::string& deep() {
  static const std::string s = std::string(kSize / 2, '[') + std::string(kSize / 2, ']');
  return s;
}

// Only open brackets, as a hostile client sends them.
const std::string& opened() {
  static const std::string s(kSize, '[');
  return s;
}

void BM_YamlRead_Flat1MiB(benchmark::State& state) {
  for (auto _ : state) {
    auto r = vl::compose::yaml::Read(flat());
    if (!r) state.SkipWithError("the flat document was refused");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_YamlRead_RefuseDeep1MiB(benchmark::State& state) {
  const std::string& text = state.range(0) == 0 ? deep() : opened();
  for (auto _ : state) {
    auto r = vl::compose::yaml::Read(text);
    if (r) state.SkipWithError("the deep document was read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_JsonParse_Flat1MiB(benchmark::State& state) {
  for (auto _ : state) {
    auto r = vl::json::Parse(flat());
    if (!r) state.SkipWithError("the flat document was refused");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_JsonParse_RefuseDeep1MiB(benchmark::State& state) {
  const std::string& text = state.range(0) == 0 ? deep() : opened();
  for (auto _ : state) {
    auto r = vl::json::Parse(text);
    if (r) state.SkipWithError("the deep document was read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

BENCHMARK(BM_YamlRead_Flat1MiB)->Unit(benchmark::kMillisecond);
// 0: balanced brackets; 1: open brackets only.
BENCHMARK(BM_YamlRead_RefuseDeep1MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonParse_Flat1MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonParse_RefuseDeep1MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
