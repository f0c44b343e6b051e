// rest_flood: the real vl-quorlane (its own migrated database on
// VL_TEST_DATABASE_URL) under a descriptor limit, its REST port flooded with
// connections that never send a byte, from many addresses (past its
// descriptors) and from one address (past its per-address cap) at once, each
// opened again as soon as the server closes it. Meanwhile it times health and
// sign-in on fresh connections from another address and reads the server's
// threads and resident memory.
//
//   rest_flood [--limit 4096] [--sources 100] [--per-source 60] [--capped 300]
//              [--probes 20] [--settle 15]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/quorlane/httpserver/testclient.h"
#include "internal/schema/testdb.h"
#include "tests/support/silent_flood.h"
#include "tests/support/system_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Runs the same two probes against a quiet server and again while two floods are open, so the
// second set of figures can be read against the first. The once lambda in main makes each request
// and adds it to a Probe, which report then sorts and prints. Thread count and memory come from
// the server's /proc status, read once when idle and then after each round of probes, keeping the
// highest. The exit status depends only on the probes made during the flood.
struct Status {
  size_t threads = 0, rss = 0;
};

Status readStatus(int pid) {
  Status s;
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("Threads:")) s.threads = std::stoul(line.substr(8));
    if (line.starts_with("VmRSS:")) s.rss = std::stoul(line.substr(6)) << 10;
  }
  return s;
}

// ms gets an entry for each probe, failed ones too, so the percentiles include the time spent on
// failures.
struct Probe {
  int ok = 0, within_1s = 0;
  std::vector<double> ms;
};

// Sorts the caller's list in place. The median is the element at size / 2, so 20 probes give index
// 10, the 11th smallest.
void report(const char* what, Probe& p, int n) {
  std::sort(p.ms.begin(), p.ms.end());
  double p50 = p.ms.empty() ? 0 : p.ms[p.ms.size() / 2];
  double max = p.ms.empty() ? 0 : p.ms.back();
  std::printf("%-8s answered 200: %d/%d, within 1 s: %d/%d, p50 %.1f ms, max %.1f ms\n", what, p.ok,
              n, p.within_1s, n, p50, max);
}

}  // namespace

int main(int argc, char** argv) {
  int limit = 4096, probes = 20, settle = 15;
  size_t sources = 100, per_source = 60, capped = 300;
  // Arguments are read in pairs. An unknown name is skipped with its value, and a last name
  // without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    long v = std::atol(argv[i + 1]);
    if (k == "--limit") limit = static_cast<int>(v);
    if (k == "--sources") sources = static_cast<size_t>(v);
    if (k == "--per-source") per_source = static_cast<size_t>(v);
    if (k == "--capped") capped = static_cast<size_t>(v);
    if (k == "--probes") probes = static_cast<int>(v);
    if (k == "--settle") settle = static_cast<int>(v);
  }
  auto admin = vl::schema::TestDatabaseURL();
  if (!admin) {
    std::fprintf(stderr, "VL_TEST_DATABASE_URL is not set\n");
    return 2;
  }
  // The defaults ask for 100 x 60 + 300 = 6300 connections, more than many systems' soft
  // descriptor limit, so this process raises its own to the hard limit.
  rlimit own{};
  getrlimit(RLIMIT_NOFILE, &own);
  own.rlim_cur = own.rlim_max;
  setrlimit(RLIMIT_NOFILE, &own);

  vl::systemtest::QuorlaneSystem sys({VL_QUORLANE_BIN, VL_AGENT_BIN}, "bench@example.com");
  // prlimit sets both limits for the server, which would otherwise inherit the raised ones. It has
  // to be set before Start. At 4096 the server has fewer descriptors than the flood has
  // connections.
  sys.SetServerWrapper(
      {"prlimit", "--nofile=" + std::to_string(limit) + ":" + std::to_string(limit)});
  if (auto st = sys.Start(*admin); !st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  const std::string http = sys.HTTP();
  const int port = std::stoi(http.substr(http.rfind(':') + 1));
  const std::string login =
      nlohmann::json{{"email", sys.Email()}, {"password", sys.Password()}}.dump();
  auto once = [&](const char* method, const char* target, const std::string& body, Probe& p) {
    auto start = Clock::now();
    int status = -1;
    if (auto c = vl::httpserver::testing::Client::Connect(http, "127.0.6.1")) {
      std::vector<std::pair<std::string, std::string>> h;
      if (!body.empty()) h.emplace_back("Content-Type", "application/json");
      if (auto r = (*c)->Do(method, target, h, body)) status = r->status;
    }
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    p.ms.push_back(ms);
    p.ok += status == 200;
    p.within_1s += status == 200 && ms <= 1000;
  };

  // The same probes on a quiet server first, for comparison.
  Probe quiet_health, quiet_signin;
  for (int i = 0; i < probes; ++i) {
    once("GET", "/api/health", "", quiet_health);
    once("POST", "/api/auth/login", login, quiet_signin);
  }
  // Taken after the quiet probes, so memory the server needed just to answer them is already in
  // the idle figure.
  Status idle = readStatus(sys.ServerPid());
  std::vector<std::string> wide;
  for (size_t i = 1; i <= sources; ++i)
    wide.push_back("127.0." + std::to_string(40 + i / 250) + "." + std::to_string(1 + i % 250));
  Status during;
  Probe health, signin;
  size_t closed_wide = 0, closed_capped = 0;
  {
    // Both floods live only in this block, so they are gone before the results are printed.
    vl::systemtest::SilentFlood flood(port, wide, per_source);
    vl::systemtest::SilentFlood one(port, {"127.0.5.1"}, capped);
    // Gives the floods time to build up before the first probe is timed.
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    for (int i = 0; i < probes; ++i) {
      once("GET", "/api/health", "", health);
      once("POST", "/api/auth/login", login, signin);
      Status s = readStatus(sys.ServerPid());
      during.threads = std::max(during.threads, s.threads);
      during.rss = std::max(during.rss, s.rss);
      std::this_thread::sleep_for(100ms);
    }
    // The counts are copied out while the flood objects still exist.
    closed_wide = flood.Closed();
    closed_capped = one.Closed();
  }
  std::printf("server limit %d descriptors; flood %zu addresses x %zu + one address x %zu\n", limit,
              sources, per_source, capped);
  std::printf("connections the server closed: %zu of the many addresses, %zu of the one\n",
              closed_wide, closed_capped);
  std::printf("quiet server:\n");
  report("health", quiet_health, probes);
  report("sign-in", quiet_signin, probes);
  std::printf("during the flood:\n");
  report("health", health, probes);
  report("sign-in", signin, probes);
  std::printf("server threads: %zu idle, %zu at most during the flood\n", idle.threads,
              during.threads);
  std::printf("server RSS: %.1f MiB idle, %.1f MiB at most during the flood\n",
              idle.rss / 1048576.0, during.rss / 1048576.0);
  // Only probes under load decide the result: one answer other than 200 gives exit status 1,
  // however slow or fast the rest were.
  return health.ok == probes && signin.ok == probes ? 0 : 1;
}
