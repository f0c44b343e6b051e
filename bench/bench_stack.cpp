// bench_stack: a Compose stack (by default 5 services: a dependency chain
// with health conditions, a named volume, two networks) deployed as a user does it, through the REST API
// of a real vl-quorlane to a real vl-agent, followed on the deployment's event
// stream until the stack reports healthy; then redeployed with one service
// changed. The same file goes through `docker-compose up -d` (then the engine
// polled until every container is healthy) on the same engine, rounds
// interleaved. Needs VL_TEST_DOCKER_HOST and VL_TEST_DATABASE_URL
// (eval "$(scripts/test-services env)").
//
//   bench_stack [rounds] [services]        (default 5 and 5)
//
// VL_BENCH_VERBOSE prints each event with its time; VL_BENCH_LOGS names a
// file for the server's and the agent's logs at the end.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/quorlane/httpserver/testclient.h"
#include "internal/schema/testdb.h"
#include "internal/shared/text/ids.h"
#include "tests/support/system_fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace st = vl::systemtest;

const char* kLoop = R"(["sh", "-c", "trap 'exit 0' TERM; while true; do sleep 1; done"])";

// `mode` is the worker's one setting: the redeploy changes only it. Five
// services are the chain below; one is its database alone; more add
// workers beside the first, each waiting for the database.
std::string composeFile(const std::string& mode, int services) {
  std::string svc = std::string("    image: busybox:latest\n    command: ") + kLoop +
                    "\n    healthcheck: {test: [\"CMD\", \"true\"], interval: 1s, timeout: 1s, "
                    "retries: 3}\n";
  const std::string tail =
      "volumes:\n  data: {}\n"
      "networks:\n  front: {}\n  back: {}\n";
  if (services == 1)
    return "services:\n  db:\n" + svc + "    environment: {MODE: " + mode +
           "}\n    volumes: [\"data:/data\"]\n    networks: [back]\n" + tail;
  std::string out =
      "services:\n"
      "  db:\n" +
      svc +
      "    volumes: [\"data:/data\"]\n    networks: [back]\n"
      "  cache:\n" +
      svc +
      "    networks: [back]\n"
      "  api:\n" +
      svc +
      "    networks: [front, back]\n"
      "    depends_on:\n      db: {condition: service_healthy}\n"
      "      cache: {condition: service_healthy}\n"
      "  worker:\n" +
      svc + "    environment: {MODE: " + mode +
      "}\n"
      "    networks: [back]\n"
      "    depends_on:\n      db: {condition: service_healthy}\n"
      "  web:\n" +
      svc +
      "    networks: [front]\n"
      "    depends_on:\n      api: {condition: service_healthy}\n";
  for (int i = 6; i <= services; ++i)
    out += "  worker" + std::to_string(i) + ":\n" + svc +
           "    networks: [back]\n"
           "    depends_on:\n      db: {condition: service_healthy}\n";
  return out + tail;
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_stack: %s\n", what.c_str());
  std::exit(1);
}

std::string loadText() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The deployment's events as they arrive; waits for a stack-level phase.
class EventStream {
 public:
  EventStream(const st::QuorlaneSystem& sys, const std::string& id) {
    auto ws = vl::httpserver::testing::WSClient::Dial(
        sys.HTTP(), "/api/deployments/" + id + "/stream?token=" + sys.Token());
    if (!ws) die("event stream: " + ws.error().Message());
    ws_ = std::move(*ws);
  }
  ~EventStream() { ws_->Close(); }
  // Reads until the stack reports `phase` (the next one on this stream: the
  // current rollout's events carry no revision); fails on any other outcome.
  void WaitFor(const std::string& phase) {
    auto deadline = Clock::now() + 180s;
    while (Clock::now() < deadline) {
      auto m = ws_->Read(10s);
      if (!m) continue;
      if (verbose_) std::printf("  %7.3f s %s\n", seconds(Clock::now() - opened_), m->c_str());
      auto ev = json::parse(*m, nullptr, false);
      if (!ev.is_object() || !ev.value("service", "").empty()) continue;
      std::string p = ev.value("phase", "");
      if (p == phase) return;
      if (p == "failed" || p == "rolled_back" || p == "unhealthy") die("deployment ended " + *m);
    }
    die("no " + phase + " event");
  }

 private:
  std::unique_ptr<vl::httpserver::testing::WSClient> ws_;
  const bool verbose_ = std::getenv("VL_BENCH_VERBOSE") != nullptr;
  const Clock::time_point opened_ = Clock::now();
};

json call(st::QuorlaneSystem& sys, const std::string& method, const std::string& target,
          const json& body, int want) {
  auto r = sys.Fetch(method, target, body.is_null() ? "" : body.dump());
  if (!r) die(method + " " + target + ": " + r.error().Message());
  if (r->status != want)
    die(method + " " + target + ": " + std::to_string(r->status) + " " + r->body);
  auto j = json::parse(r->body, nullptr, false);
  return j.is_discarded() ? json() : j;
}

// Seconds until every container was started (our stack-level "running";
// `up -d` returning) and until every container was healthy.
struct Times {
  double deploy = 0, redeploy = 0;
  double deployStarted = 0, redeployStarted = 0;
};

Times ours(st::QuorlaneSystem& sys, const std::string& host, const std::string& serverID,
           int services) {
  json file =
      call(sys, "POST", "/api/compose-files",
           {{"name", "bench-" + vl::RandomHex(3)}, {"content", composeFile("one", services)}}, 201);
  const std::string fileID = file.value("id", "");
  Times t;
  auto t0 = Clock::now();
  json created = call(sys, "POST", "/api/deployments",
                      {{"serverId", serverID}, {"composeFileId", fileID}}, 202);
  const std::string id = created.value("deploymentId", "");
  EventStream events(sys, id);
  events.WaitFor("running");
  t.deployStarted = seconds(Clock::now() - t0);
  events.WaitFor("healthy");
  t.deploy = seconds(Clock::now() - t0);
  if (std::getenv("VL_BENCH_VERBOSE")) {
    auto ids =
        st::RunDocker(host, {"ps", "-aq", "--filter", "label=vantorelwick.deployment_id=" + id});
    std::string line;
    for (std::istringstream in(ids ? ids->stdout_data : ""); std::getline(in, line);) {
      auto r = st::RunDocker(host, {"inspect", "--format",
                                    "{{.Name}} started {{.State.StartedAt}} checks {{range "
                                    ".State.Health.Log}}{{.Start}}..{{.End}}={{.ExitCode}} {{end}}",
                                    line});
      if (r) std::printf("  %s", r->stdout_data.c_str());
    }
  }
  call(sys, "PATCH", "/api/compose-files/" + fileID, {{"content", composeFile("two", services)}},
       200);
  t0 = Clock::now();
  call(sys, "POST", "/api/deployments/" + id + "/redeploy", json::object(), 202);
  events.WaitFor("running");
  t.redeployStarted = seconds(Clock::now() - t0);
  events.WaitFor("healthy");
  t.redeploy = seconds(Clock::now() - t0);
  call(sys, "POST", "/api/deployments/" + id + "/action", {{"action", "remove"}}, 200);
  (void)st::RunDocker(host, {"volume", "rm", "-f", "vl-" + id + "-data"});
  return t;
}

// Every container of the project healthy, and none of them one of `old` (the
// short ids before a forced recreate).
bool composeHealthy(const std::string& host, const std::string& project,
                    const std::vector<std::string>& old, int services) {
  auto r =
      st::RunDocker(host, {"ps", "-a", "--filter", "label=com.docker.compose.project=" + project,
                           "--format", "{{.ID}} {{.Status}} {{.Names}}"});
  if (!r || r->exit_code != 0) return false;
  int healthy = 0;
  std::string line;
  for (std::istringstream in(r->stdout_data); std::getline(in, line);) {
    if (line.find("(healthy)") == std::string::npos) return false;
    for (const auto& o : old)
      if (line.starts_with(o)) return false;
    ++healthy;
  }
  return healthy == services;
}

std::vector<std::string> containerIDs(const std::string& host, const std::string& project) {
  auto r = st::RunDocker(
      host, {"ps", "-a", "-q", "--filter", "label=com.docker.compose.project=" + project});
  std::vector<std::string> out;
  std::string line;
  for (std::istringstream in(r ? r->stdout_data : ""); std::getline(in, line);)
    if (line.size() >= 12) out.push_back(line.substr(0, 12));
  return out;
}

Times compose(const std::string& host, const std::string& dir, int services) {
  const std::string project = "vlbench" + vl::RandomHex(3);
  const std::string file = dir + "/compose.yaml";
  const std::string base =
      "DOCKER_HOST=" + host + " docker-compose -p " + project + " -f " + file + " ";
  auto upToHealthy = [&](const std::vector<std::string>& old, const std::string& flags,
                         double& started) {
    auto t0 = Clock::now();
    if (std::system((base + "up -d " + flags + " >/dev/null 2>&1").c_str()) != 0)
      die("docker-compose up failed");
    started = seconds(Clock::now() - t0);
    while (!composeHealthy(host, project, old, services)) {
      if (Clock::now() - t0 > 180s) die("docker-compose stack never became healthy");
      std::this_thread::sleep_for(100ms);
    }
    return seconds(Clock::now() - t0);
  };
  Times t;
  std::ofstream(file) << composeFile("one", services);
  t.deploy = upToHealthy({}, "", t.deployStarted);
  // A redeploy by recreate replaces every container: compose's counterpart is
  // a forced recreate, timed until every new container is healthy.
  const auto old = containerIDs(host, project);
  std::ofstream(file, std::ios::trunc) << composeFile("two", services);
  t.redeploy = upToHealthy(old, "--force-recreate", t.redeployStarted);
  (void)std::system((base + "down -v -t 10 >/dev/null 2>&1").c_str());
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const char* host = std::getenv("VL_TEST_DOCKER_HOST");
  auto admin = vl::schema::TestDatabaseURL();
  if (!host || !*host || !admin) die("VL_TEST_DOCKER_HOST and VL_TEST_DATABASE_URL are needed");
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int services = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const bool haveCompose = std::system("docker-compose version >/dev/null 2>&1") == 0;

  st::QuorlaneSystem sys(st::BuiltBinaries(), "bench@example.com");
  if (auto s = sys.Start(*admin); !s) die(s.error().Message());
  if (auto s = sys.SignInAsAdmin(); !s) die(s.error().Message());
  auto serverID = sys.EnrollAgent(host);
  if (!serverID) die(serverID.error().Message() + "\n" + sys.Logs());
  const std::string dir = (sys.Dir() / "compose").string();
  std::filesystem::create_directories(dir);

  std::printf("%d services, cores %ld, load at start %s\n", services, sysconf(_SC_NPROCESSORS_ONLN),
              loadText().c_str());
  std::vector<Times> mine, theirs;
  for (int i = 0; i < rounds; ++i) {
    // Which goes first alternates, so neither always meets a warmer engine.
    Times a{}, b{};
    if (i % 2 == 0) {
      a = ours(sys, host, *serverID, services);
      if (haveCompose) b = compose(host, dir, services);
    } else {
      if (haveCompose) b = compose(host, dir, services);
      a = ours(sys, host, *serverID, services);
    }
    mine.push_back(a);
    theirs.push_back(b);
    std::printf(
        "round %d: REST deploy %.2f s (started %.2f), redeploy %.2f s (started %.2f); "
        "docker-compose deploy %.2f s (up -d %.2f), redeploy %.2f s (up -d %.2f); load %s\n",
        i + 1, a.deploy, a.deployStarted, a.redeploy, a.redeployStarted, b.deploy, b.deployStarted,
        b.redeploy, b.redeployStarted, loadText().c_str());
    std::fflush(stdout);
  }
  auto med = [](const std::vector<Times>& v, double Times::*f) {
    std::vector<double> x;
    for (const auto& t : v) x.push_back(t.*f);
    return median(x);
  };
  struct Figure {
    const char* name;
    double Times::*f;
  } figures[] = {{"deploy to healthy", &Times::deploy},
                 {"deploy, all started", &Times::deployStarted},
                 {"redeploy to healthy", &Times::redeploy},
                 {"redeploy, all started", &Times::redeployStarted}};
  for (const auto& fg : figures) {
    double m = med(mine, fg.f), c = med(theirs, fg.f);
    if (haveCompose)
      std::printf("median %-22s REST %.2f s, docker-compose %.2f s, ratio %.2f\n", fg.name, m, c,
                  m / c);
    else
      std::printf("median %-22s REST %.2f s (no docker-compose installed)\n", fg.name, m);
  }
  std::printf("load at end %s\n", loadText().c_str());
  if (const char* logs = std::getenv("VL_BENCH_LOGS"); logs && *logs)
    std::ofstream(logs) << sys.Logs();
  return 0;
}
