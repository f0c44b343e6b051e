#pragma once
// A real vl-quorlane with one real vl-agent enrolled on the test Docker
// Engine, and an ApiClient signed in as its first admin: the start of the
// screen tests that need a server with containers, networks or volumes.
// Engine objects a test makes through it are removed at the end.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/api_client.h"
#include "app/tests/quorlane_agent.h"
#include "app/tests/quorlane_fixture.h"
#include "app/widgets/gui_test_util.h"
#include "internal/shared/testsupport/idle_command.h"
#include "internal/shared/testsupport/skip.h"

namespace vl::app::testing {

struct AppFleet {
  std::string dockerHost;
  Quorlane q;
  std::unique_ptr<ApiClient> api;
  std::string serverId, serverName;
  std::vector<std::string> containers, volumes, networks;

  // Starts everything and waits (up to 90 s) for the agent's first heartbeat.
  bool start(const std::string& adminDatabaseURL) {
    ensureApp();
    const char* host = std::getenv("VL_TEST_DOCKER_HOST");
    if (!host) return false;
    dockerHost = host;
    auto started = q.Start(adminDatabaseURL);
    EXPECT_TRUE(started) << started.error().Message();
    if (!started) return false;
    auto enrolled = enrollAgent(q, dockerHost, std::chrono::seconds(90));
    api = std::move(enrolled.api);
    serverId = enrolled.serverId;
    serverName = enrolled.serverName;
    return !serverId.empty();
  }

  // A docker command that must succeed; its trimmed output.
  std::string must(std::vector<std::string> args) {
    auto r = docker(dockerHost, args);
    EXPECT_TRUE(r && r->exit_code == 0)
        << args[0] << ": " << (r ? r->stderr_data + r->stdout_data : r.error().Message());
    if (!r) return "";
    std::string out = r->stdout_data;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
      out.pop_back();
    return out;
  }
  // Runs a busybox container named `name` with `args` before the image
  // (mounts, networks) and `command` after it (by default one that stays up
  // and stops at once when asked); its full id.
  std::string run(const std::string& name, std::vector<std::string> args,
                  std::vector<std::string> command = testsupport::IdleCommand()) {
    std::vector<std::string> argv = {"run", "-d", "--name", name};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("busybox:latest");
    argv.insert(argv.end(), command.begin(), command.end());
    containers.push_back(name);
    return must(argv);
  }
  // Names the test made itself, removed at the end whatever the screens did.
  void ownVolume(const std::string& name) { volumes.push_back(name); }
  void ownNetwork(const std::string& name) { networks.push_back(name); }

  ~AppFleet() {
    if (dockerHost.empty()) return;
    for (auto& c : containers) (void)docker(dockerHost, {"rm", "-f", c});
    for (auto& v : volumes) (void)docker(dockerHost, {"volume", "rm", "-f", v});
    for (auto& n : networks) (void)docker(dockerHost, {"network", "rm", n});
  }
};

// Skips (or fails on CI) without the test database or engine; else starts `f`.
#define VL_START_APP_FLEET(f)                                                       \
  VL_REQUIRE_TEST_DATABASE(f##_admin);                                              \
  VL_SKIP_UNLESS(std::getenv("VL_TEST_DOCKER_HOST"),                                \
                 "VL_TEST_DOCKER_HOST is not set; no Docker Engine for the agent"); \
  ::vl::app::testing::AppFleet f;                                                   \
  ASSERT_TRUE(f.start(f##_admin)) << f.q.Logs()

// Skips (or fails on CI) when the test engine of the started `f` has no
// postgres:15, which scripts/test-services makes for the database tests.
#define VL_REQUIRE_POSTGRES_IMAGE(f)                                                            \
  do {                                                                                          \
    auto image = ::vl::app::testing::docker(f.dockerHost, {"image", "inspect", "postgres:15"}); \
    VL_SKIP_UNLESS(image && image->exit_code == 0,                                              \
                   "no postgres:15 in the test engine (scripts/test-services makes it)");       \
  } while (false)

// Removes a managed database a test made, whatever the screens did.
struct OwnDatabase {
  ApiClient* api = nullptr;
  std::string id;
  ~OwnDatabase() {
    if (api && !id.empty()) (void)await(api->removeDatabase(id));
  }
};

}  // namespace vl::app::testing
