// The Compose dialect and loader on a 50-service file and on a 1 MiB file:
// Parse (with its validation), Render of the parsed records, the loader, change
// descriptions and the variable scan of the deployment preview.

#include <string>

#include <benchmark/benchmark.h>

#include "internal/shared/compose/compose.h"
#include "internal/shared/compose/interpolate.h"
#include "internal/shared/compose/project.h"

namespace {

using namespace vl::compose;

// Generates Compose text with numbered services and times the library's entry points over it.
// service() writes one entry; composeFile() joins entries and adds a top-level volume for each,
// since every service mounts a named volume data<i>. The two texts are built on first use and kept
// in function-local statics, so the benchmarks share them and must not change them. The run*
// helpers hold the timed loops for Parse, Render and Load, and the thin BM_ functions pick a text
// for them. The combined, change and variable benchmarks have loops of their own.
std::string service(int i) {
  std::string n = std::to_string(i);
  std::string s = "  svc" + n + ":\n";
  s += "    image: registry.example.com/team/app-" + n + ":1." + n + "\n";
  s += "    command: [\"/app/run\", \"--port\", \"80" + n + "\"]\n";
  s += "    ports:\n      - \"" + std::to_string(10000 + i) + ":80\"\n";
  s += "    environment:\n";
  for (int e = 0; e < 8; e++) {
    s += "      VAR_" + std::to_string(e) + ": \"value-" + n + "-" + std::to_string(e) + "\"\n";
  }
  s += "    volumes:\n      - data" + n + ":/var/lib/app\n";
  s += "    restart: unless-stopped\n";
  s += "    deploy:\n      resources:\n        limits:\n          cpus: \"0.5\"\n"
       "          memory: 256m\n";
  s +=
      "    healthcheck:\n      test: [\"CMD-SHELL\", \"curl -fs http://localhost:80/ || exit 1\"]\n"
      "      interval: 30s\n      timeout: 5s\n      retries: 3\n";
  return s;
}

// A file of `count` services, or of as many as fit in `bytes` when it is set.
std::string composeFile(int count, size_t bytes = 0) {
  std::string body = "services:\n";
  std::string vols = "volumes:\n";
  // With `bytes` set, `count` is ignored and the size is tested before a service is added, so the
  // text ends at or just above `bytes`, by less than one service with its volume line. At about
  // 700 bytes a service, 1 MiB takes roughly 1,500 of them, which keeps the host ports (10000 + i)
  // well inside the valid range.
  for (int i = 0; bytes ? body.size() + vols.size() < bytes : i < count; i++) {
    body += service(i);
    vols += "  data" + std::to_string(i) + ": {}\n";
  }
  return body + vols;
}

const std::string& file50() {
  static const std::string f = composeFile(50);
  return f;
}

const std::string& file1MiB() {
  static const std::string f = composeFile(0, 1 << 20);
  return f;
}

// The caller evaluates `text` before the loop starts, so building the fixture is not part of the
// time.
void runParse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    ParseResult r = Parse(text);
    // Marks the run as failed, so that a quick refusal is not reported as a fast parse.
    if (!r.valid) state.SkipWithError("fixture does not parse");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void runRender(benchmark::State& state, const std::string& text) {
  // Parsed once outside the loop: only Render is timed, and the rate is in services per second.
  ParseResult r = Parse(text);
  for (auto _ : state) {
    auto out = Render(r.services);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * r.services.size()));
}

void runLoad(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    // The generated text has no top-level name, so the project name is passed in.
    auto p = Load(text, {.project_name = "bench"});
    if (!p) state.SkipWithError(p.error().Message().c_str());
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ParseValidate_50Services(benchmark::State& s) {
  runParse(s, file50());
}
void BM_ParseValidate_1MiB(benchmark::State& s) {
  runParse(s, file1MiB());
}
void BM_Render_50Services(benchmark::State& s) {
  runRender(s, file50());
}
void BM_Render_1MiB(benchmark::State& s) {
  runRender(s, file1MiB());
}
// Both steps are inside the loop, so the figure also includes creating and destroying the parsed
// records.
void BM_ParseValidateRender_50Services(benchmark::State& state) {
  for (auto _ : state) {
    ParseResult r = Parse(file50());
    auto out = Render(r.services);
    benchmark::DoNotOptimize(out);
  }
}
void BM_ParseValidateRender_1MiB(benchmark::State& state) {
  for (auto _ : state) {
    ParseResult r = Parse(file1MiB());
    auto out = Render(r.services);
    benchmark::DoNotOptimize(out);
  }
}
void BM_Load_50Services(benchmark::State& s) {
  runLoad(s, file50());
}
void BM_Load_1MiB(benchmark::State& s) {
  runLoad(s, file1MiB());
}

void BM_DescribeChanges_50Services(benchmark::State& state) {
  std::string changed = file50();
  // "value-7-3" occurs once, as VAR_3 of svc7 (svc17 has "value-17-3"). The replacement is also 9
  // characters long, so the two texts differ in one character and keep the same length.
  changed.replace(changed.find("value-7-3"), 9, "value-7-X");
  for (auto _ : state) benchmark::DoNotOptimize(DescribeChanges(file50(), changed));
}

void BM_MissingVariables_1MiB(benchmark::State& state) {
  // The text has no dollar sign, so this times a scan that finds no variable reference.
  for (auto _ : state) benchmark::DoNotOptimize(MissingVariables(file1MiB(), {}));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file1MiB().size()));
}

BENCHMARK(BM_ParseValidate_50Services)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseValidate_1MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Render_50Services)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Render_1MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseValidateRender_50Services)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseValidateRender_1MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load_50Services)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Load_1MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DescribeChanges_50Services)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MissingVariables_1MiB)->Unit(benchmark::kMillisecond);

}  // namespace
