// bench_stack: a 5-service stack (dependency chain with health conditions, a
// named volume, two networks) deployed to healthy by the agent's engine layer
// and by `docker-compose up -d` of the same file, on the engine named by
// VL_TEST_DOCKER_HOST. Prints the median of each over a few rounds.
//
//   bench_stack [rounds]        (default 3)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/agent/docker/stack.h"
#include "internal/shared/text/ids.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace dk = vl::agent::docker;

const char* kLoop = R"(["sh", "-c", "trap 'exit 0' TERM; while true; do sleep 1; done"])";

std::string composeFile() {
  std::string svc = std::string("    image: busybox:latest\n    command: ") + kLoop +
                    "\n    healthcheck: {test: [\"CMD\", \"true\"], interval: 1s, timeout: 1s, "
                    "retries: 3}\n";
  return "services:\n"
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
         svc +
         "    networks: [back]\n"
         "    depends_on:\n      db: {condition: service_healthy}\n"
         "  web:\n" +
         svc +
         "    networks: [front]\n"
         "    depends_on:\n      api: {condition: service_healthy}\n"
         "volumes:\n  data: {}\n"
         "networks:\n  front: {}\n  back: {}\n";
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Every container of the compose project healthy.
bool composeHealthy(dk::Client& c, const std::string& project) {
  nlohmann::json filters = {{"label", {{"com.docker.compose.project=" + project, true}}}};
  auto list = dk::GetJSON(vl::Context::Background(), c, "/containers/json",
                          {{"all", "1"}, {"filters", filters.dump()}});
  if (!list || !list->is_array() || list->size() != 5) return false;
  for (const auto& e : *list)
    if (e.value("Status", "").find("(healthy)") == std::string::npos) return false;
  return true;
}

int run(const std::string& cmd) {
  return std::system(cmd.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const char* host = std::getenv("VL_TEST_DOCKER_HOST");
  if (!host || !*host) {
    std::fprintf(stderr, "bench_stack: VL_TEST_DOCKER_HOST is not set\n");
    return 2;
  }
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  auto client = dk::NewClientForRuntime("docker", host);
  if (!client) {
    std::fprintf(stderr, "bench_stack: %s\n", client.error().Message().c_str());
    return 1;
  }
  dk::Client& c = **client;
  const std::string yaml = composeFile();
  const std::string dir = "/tmp/bench-stack-" + vl::RandomHex(4);
  run("mkdir -p " + dir);
  std::ofstream(dir + "/compose.yaml") << yaml;
  ::setenv("DOCKER_HOST", host, 1);
  const bool haveCompose = run("docker-compose version >/dev/null 2>&1") == 0;

  std::vector<double> ours, compose;
  for (int i = 0; i < rounds; ++i) {
    ::agent::v1::DeployStackCommand cmd;
    cmd.set_deployment_id(vl::NewUUID());
    cmd.set_stack_name("bench");
    cmd.set_compose_yaml(yaml);
    cmd.set_verify_timeout_seconds(120);
    bool healthy = false;
    auto t0 = Clock::now();
    auto st = dk::Deploy(vl::Context::Background(), c, cmd,
                         [&](::agent::v1::DeployPhase p, const std::string&, const std::string&) {
                           healthy = healthy || p == ::agent::v1::DEPLOY_PHASE_HEALTHY;
                         });
    auto t1 = Clock::now();
    if (!st || !healthy) {
      std::fprintf(stderr, "bench_stack: deploy did not end healthy: %s\n",
                   st ? "unhealthy" : st.error().Message().c_str());
      return 1;
    }
    ours.push_back(seconds(t1 - t0));
    (void)dk::Undeploy(vl::Context::Background(), c, cmd.deployment_id());
    vl::agent::docker::Request r;
    r.method = "DELETE";
    r.path = "/volumes/" + dk::volumeName(cmd.deployment_id(), "data");
    (void)c.Do(vl::Context::Background(), r);

    if (!haveCompose) continue;
    std::string project = "bench" + vl::RandomHex(3);
    std::string base = "docker-compose -p " + project + " -f " + dir + "/compose.yaml";
    t0 = Clock::now();
    if (run(base + " up -d >/dev/null 2>&1") != 0) {
      std::fprintf(stderr, "bench_stack: docker-compose up failed\n");
      return 1;
    }
    while (!composeHealthy(c, project)) {
      if (Clock::now() - t0 > 120s) {
        std::fprintf(stderr, "bench_stack: docker-compose stack never became healthy\n");
        return 1;
      }
      std::this_thread::sleep_for(100ms);
    }
    t1 = Clock::now();
    compose.push_back(seconds(t1 - t0));
    run(base + " down -v -t 10 >/dev/null 2>&1");
  }
  run("rm -rf " + dir);

  std::printf("rounds: %d\n", rounds);
  std::printf("agent Deploy to healthy:           median %.2f s\n", median(ours));
  if (haveCompose) {
    std::printf("docker-compose up -d to healthy:   median %.2f s\n", median(compose));
    std::printf("ratio (agent / docker-compose):    %.2f\n", median(ours) / median(compose));
  } else {
    std::printf("docker-compose not installed: no comparison\n");
  }
  return 0;
}
