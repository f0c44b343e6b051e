// The whole fleet path on one machine: the real vl-quorlane on a fresh
// database, the real vl-agent enrolled with a token obtained through the REST
// API, and the real Docker Engine of the test services.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/schema/testdb.h"
#include "internal/shared/testsupport/skip.h"
#include "internal/shared/text/ids.h"
#include "tests/support/system_fixture.h"

namespace fs = std::filesystem;

namespace {

using vl::systemtest::RunDocker;

TEST(EndToEnd, EnrolledAgentShowsOnlineWithHostFiguresAndContainers) {
  VL_REQUIRE_TEST_DATABASE(admin);
  const char* h = std::getenv("VL_TEST_DOCKER_HOST");
  std::string dockerHost = h ? h : "";
  VL_SKIP_UNLESS(!dockerHost.empty(),
                 "VL_TEST_DOCKER_HOST is not set; no Docker Engine to test against");
  vl::systemtest::QuorlaneSystem sys(vl::systemtest::BuiltBinaries());
  auto started = sys.Start(admin);
  ASSERT_TRUE(started) << started.error().Message();
  auto signedIn = sys.SignInAsAdmin();
  ASSERT_TRUE(signedIn) << signedIn.error().Message();

  // A container of our own, so the inventory has something known in it.
  std::string cname = "vl-e2e-" + vl::RandomHex(4);
  auto run = RunDocker(dockerHost, {"run", "-d", "--name", cname, "--network", "none",
                                    "busybox:latest", "sleep", "300"});
  ASSERT_TRUE(run && run->exit_code == 0) << (run ? run->stderr_data : run.error().Message());
  struct RemoveContainer {
    std::string host, name;
    ~RemoveContainer() { (void)RunDocker(host, {"rm", "-f", name}); }
  } removeContainer{dockerHost, cname};

  // The agent's first heartbeat comes as soon as its session is open.
  auto serverId = sys.EnrollAgent(dockerHost);
  ASSERT_TRUE(serverId) << serverId.error().Message();
  auto list = sys.Fetch("GET", "/api/servers");
  ASSERT_TRUE(list && list->status == 200) << (list ? list->body : "");
  auto servers = nlohmann::json::parse(list->body);
  ASSERT_EQ(servers.size(), 1u) << list->body;
  EXPECT_EQ(servers[0].value("status", ""), "online");
  auto& res = servers[0]["lastResources"];
  EXPECT_GT(res.value("totalMemoryBytes", 0.0), 0) << res.dump();
  EXPECT_GT(res.value("numCpus", 0), 0) << res.dump();
  fs::path statePath = sys.Dir() / "agent" / "state.json";
  EXPECT_TRUE(fs::exists(statePath));
  EXPECT_EQ(fs::status(statePath).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  auto detail = sys.Fetch("GET", "/api/servers/" + *serverId);
  ASSERT_TRUE(detail && detail->status == 200);
  bool found = false;
  auto detailJSON = nlohmann::json::parse(detail->body);
  for (auto& c : detailJSON.at("containers")) {
    if (c.value("name", "") == cname) {
      found = true;
      EXPECT_EQ(c.value("state", ""), "running") << c.dump();
    }
  }
  EXPECT_TRUE(found) << "container " << cname << " not in " << detail->body;
}

}  // namespace
