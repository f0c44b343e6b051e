#pragma once
// The container screens' tests against the real server: a signed-in client,
// an enrolled vl-agent on the test Docker Engine and busybox containers
// removed at the end.

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/api_client.h"
#include "app/core/fake_server.h"
#include "app/tests/quorlane_agent.h"
#include "app/tests/quorlane_fixture.h"
#include "internal/shared/testsupport/skip.h"
#include "internal/shared/text/ids.h"

namespace vl::app::testing {

// A signed-in client, an enrolled agent on the test engine and its server id,
// and busybox containers removed at the end.
struct Fleet {
  std::string dockerHost;
  Quorlane q;
  std::unique_ptr<ApiClient> api;
  std::string serverId;
  std::vector<std::string> containers;

  bool start(const std::string& admin) {
    testing::ensureApp();
    const char* host = std::getenv("VL_TEST_DOCKER_HOST");
    if (!host) return false;
    dockerHost = host;
    auto started = q.Start(admin);
    EXPECT_TRUE(started) << started.error().Message();
    if (!started) return false;
    auto enrolled = enrollAgent(q, dockerHost, std::chrono::seconds(90));
    api = std::move(enrolled.api);
    serverId = enrolled.serverId;
    return !serverId.empty();
  }
  // Runs a busybox container; its id.
  std::string run(std::vector<std::string> args, const std::string& prefix = "vl-app-streams-") {
    std::string name = prefix + RandomHex(4) + RandomHex(4);
    std::vector<std::string> argv = {"run", "-d", "--name", name, "busybox:latest"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = docker(dockerHost, argv);
    EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->stderr_data : r.error().Message());
    containers.push_back(name);
    if (!r) return "";
    std::string id = r->stdout_data;
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
    return id;
  }
  ~Fleet() {
    for (auto& c : containers) (void)docker(dockerHost, {"rm", "-f", c});
  }
};

#define START_FLEET(f)                                                              \
  VL_REQUIRE_TEST_DATABASE(admin);                                                  \
  VL_SKIP_UNLESS(std::getenv("VL_TEST_DOCKER_HOST"),                                \
                 "VL_TEST_DOCKER_HOST is not set; no Docker Engine for the agent"); \
  Fleet f;                                                                          \
  ASSERT_TRUE(f.start(admin)) << f.q.Logs()

}  // namespace vl::app::testing
