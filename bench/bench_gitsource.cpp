// gitsource against git http-backend on 127.0.0.1: the clone behind FetchFile,
// the commit walks and the comparison, on linear histories of 1, 1,000 and
// 10,000 commits with the same two small files (made by git fast-import).

#include <filesystem>
#include <map>
#include <memory>

#include <benchmark/benchmark.h>

#include "internal/shared/gitsource/gitsource.h"
#include "internal/shared/gitsource/testsupport/git_http_host.h"

namespace vl::gitsource {
namespace {

struct Env {
  testsupport::TempDir tmp;
  std::unique_ptr<testsupport::GitHttpHost> host;
  std::map<int, Repo> repos;             // by commit count
  std::map<int, std::string> heads;      // head commit by commit count
  std::map<int, std::string> ancestors;  // the commit 1,500 behind (10,000 only)
  std::map<int, double> pack_kib;

  Env() {
    std::string root = tmp.path() + "/repos";
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(tmp.path() + "/clones");
    Settings s;
    s.allow_loopback_for_tests = true;
    s.temp_dir = tmp.path() + "/clones";
    SetSettings(s);
    for (int n : {1, 1000, 10000}) {
      std::string name = "c" + std::to_string(n);
      auto head = testsupport::MakeLinearRepo(root, name, "main", n);
      if (!head) throw std::runtime_error(head.error().Message());
      heads[n] = *head;
      uintmax_t bytes = 0;
      for (const auto& e :
           std::filesystem::recursive_directory_iterator(root + "/" + name + ".git/objects")) {
        if (e.is_regular_file()) bytes += e.file_size();
      }
      pack_kib[n] = static_cast<double>(bytes) / 1024.0;
    }
    auto anc = testsupport::Git(root + "/c10000.git", {"rev-parse", "main~1500"});
    if (!anc) throw std::runtime_error(anc.error().Message());
    ancestors[10000] = *anc;
    auto h = testsupport::GitHttpHost::Start({.project_root = root});
    if (!h) throw std::runtime_error(h.error().Message());
    host = std::move(*h);
    for (int n : {1, 1000, 10000})
      repos[n] = Repo{host->URL("c" + std::to_string(n) + ".git"), "generic", "", ""};
  }
};

Env& env() {
  static Env e;
  return e;
}

void BM_ListRefs(benchmark::State& state) {
  const Repo& r = env().repos[static_cast<int>(state.range(0))];
  for (auto _ : state) {
    auto refs = ListRefs(Context::Background(), r);
    if (!refs) state.SkipWithError(refs.error().Message().c_str());
  }
}
BENCHMARK(BM_ListRefs)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The clone of one ref (the whole history: libgit2 1.5 cannot fetch shallow),
// then one file read.
void BM_FetchFile(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  const Repo& r = env().repos[n];
  for (auto _ : state) {
    auto f = FetchFile(Context::Background(), r, "main", "file.txt");
    if (!f) state.SkipWithError(f.error().Message().c_str());
  }
  state.counters["objects_KiB"] = env().pack_kib[n];
}
BENCHMARK(BM_FetchFile)
    ->Arg(1)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ListCommits(benchmark::State& state) {
  const Repo& r = env().repos[static_cast<int>(state.range(0))];
  for (auto _ : state) {
    auto cs = ListCommits(Context::Background(), r, "main", "", 30);
    if (!cs) state.SkipWithError(cs.error().Message().c_str());
  }
}
BENCHMARK(BM_ListCommits)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// other.txt changes every tenth commit: 30 matches walk 300 commits; a path
// that no commit changed walks the whole history.
void BM_ListCommitsPath(benchmark::State& state) {
  const Repo& r = env().repos[static_cast<int>(state.range(0))];
  const char* path = state.range(1) ? "other.txt" : "never.txt";
  for (auto _ : state) {
    auto cs = ListCommits(Context::Background(), r, "main", path, 30);
    if (!cs) state.SkipWithError(cs.error().Message().c_str());
  }
}
BENCHMARK(BM_ListCommitsPath)
    ->Args({1000, 1})
    ->Args({10000, 1})
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Ten deployments of one branch, one of them 1,500 commits behind.
void BM_CompareCommitsMany(benchmark::State& state) {
  Env& e = env();
  std::vector<std::string> deployed(9, e.heads[10000]);
  deployed.push_back(e.ancestors[10000]);
  for (auto _ : state) {
    auto c = CompareCommitsMany(Context::Background(), e.repos[10000], "main", e.heads[10000],
                                deployed, 20);
    if (!c) state.SkipWithError(c.error().Message().c_str());
  }
}
BENCHMARK(BM_CompareCommitsMany)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vl::gitsource
