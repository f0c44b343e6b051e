// A deployment from the REST API down to the real agent on the test services'
// Docker Engine: created, followed live on its event stream to healthy, free
// of drift, scaled and removed.
#include <gtest/gtest.h>

#include "tests/e2e_fleet.h"

namespace vl::e2e {
namespace {

TEST_F(FleetTest, DeploymentLifecycleThroughTheAgent) {
  const char* reg = std::getenv("VL_TEST_REGISTRY");
  if (!reg) {
    if (std::getenv("CI")) FAIL() << "VL_TEST_REGISTRY is not set";
    GTEST_SKIP() << "VL_TEST_REGISTRY is not set; no registry to test with";
  }
  // The engine pulls every image: one of its own, served by the test registry.
  std::string image = std::string(reg) + "/vltest/e2e-deploy-" + RandomHex(4) + ":1";
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"tag", "busybox:latest", image}, {"push", image}}) {
    auto r = Docker(docker_host_, args);
    ASSERT_TRUE(r && r->exit_code == 0)
        << args[0] << ": " << (r ? r->stderr_data : r.error().Message());
  }
  std::string compose =
      "services:\n"
      "  web:\n"
      "    image: " +
      image +
      "\n"
      "    command: [\"sleep\", \"3600\"]\n"
      "    restart: always\n"
      "  worker:\n"
      "    image: " +
      image +
      "\n"
      "    command: [\"sleep\", \"3600\"]\n"
      "    restart: always\n";
  auto file = Call("POST", "/api/compose-files",
                   nlohmann::json{{"name", "e2e-" + RandomHex(3)}, {"content", compose}}.dump());
  ASSERT_EQ(file.status, 201) << file.body;
  std::string file_id = nlohmann::json::parse(file.body).at("id");

  auto created = Call("POST", "/api/deployments",
                      nlohmann::json{{"serverId", server_id_}, {"composeFileId", file_id}}.dump());
  ASSERT_EQ(created.status, 202) << created.body << Logs();
  std::string id = nlohmann::json::parse(created.body).at("deploymentId");

  auto ws = httpserver::testing::WSClient::Dial(
      http_, "/api/deployments/" + id + "/stream?token=" + bearer_.substr(7));
  ASSERT_TRUE(ws) << ws.error().Message();
  std::vector<std::string> phases;
  auto deadline = Clock::now() + 150s;
  for (;;) {
    auto m = (*ws)->Read(std::chrono::seconds(10));
    if (m) {
      auto ev = nlohmann::json::parse(*m);
      phases.push_back(ev.value("phase", ""));
      if (ev.value("service", "").empty() && phases.back() == "healthy") break;
      ASSERT_NE(phases.back(), "failed") << *m << Logs();
    }
    ASSERT_LT(Clock::now(), deadline) << "never healthy: " << nlohmann::json(phases) << Logs();
  }
  (*ws)->Close();

  // The inventory arrives with the next heartbeat.
  nlohmann::json drift;
  for (deadline = Clock::now() + 60s;;) {
    auto r = Call("GET", "/api/deployments/" + id + "/drift");
    ASSERT_EQ(r.status, 200) << r.body;
    drift = nlohmann::json::parse(r.body);
    if (!drift["drifted"].get<bool>()) break;
    ASSERT_LT(Clock::now(), deadline) << drift.dump() << Logs();
    std::this_thread::sleep_for(500ms);
  }

  auto scaled = Call("POST", "/api/deployments/" + id + "/services/worker/scale",
                     nlohmann::json{{"replicas", 2}}.dump());
  ASSERT_EQ(scaled.status, 200) << scaled.body << Logs();
  EXPECT_EQ(nlohmann::json::parse(scaled.body)["success"], true) << scaled.body;

  auto removed = Call("POST", "/api/deployments/" + id + "/action",
                      nlohmann::json{{"action", "remove"}}.dump());
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(nlohmann::json::parse(removed.body)["success"], true) << removed.body << Logs();
  auto d = Call("GET", "/api/deployments/" + id);
  EXPECT_EQ(nlohmann::json::parse(d.body)["phase"], "removed");
  Docker(docker_host_, {"rmi", image});
}

}  // namespace
}  // namespace vl::e2e
