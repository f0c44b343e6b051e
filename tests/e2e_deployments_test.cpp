// Deployments from the REST API down to the real agent on the test services'
// Docker Engine: one created, followed live on its event stream to healthy,
// free of drift, scaled and removed; a flood of creates for one server, taken
// up to the server's bound and carried out, the rest refused unstored.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>

#include "internal/shared/testsupport/idle_command.h"
#include "internal/shared/testsupport/skip.h"
#include "tests/e2e_fleet.h"

namespace vl::e2e {
namespace {

class DeploymentFleetTest : public FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    PushTestImage("e2e-deploy");
  }

  std::string NewComposeFile(const std::string& compose) {
    auto file = Call("POST", "/api/compose-files",
                     nlohmann::json{{"name", "e2e-" + RandomHex(3)}, {"content", compose}}.dump());
    EXPECT_EQ(file.status, 201) << file.body;
    auto j = nlohmann::json::parse(file.body, nullptr, false);
    return j.is_object() ? j.value("id", "") : "";
  }
  bool Remove(const std::string& id) {
    auto removed = Call("POST", "/api/deployments/" + id + "/action",
                        nlohmann::json{{"action", "remove"}}.dump());
    return removed.status == 200 && nlohmann::json::parse(removed.body)["success"] == true;
  }
};

TEST_F(DeploymentFleetTest, DeploymentLifecycleThroughTheAgent) {
  const std::string& image = image_;
  std::string compose =
      "services:\n"
      "  web:\n"
      "    image: " +
      image +
      "\n"
      "    command: " +
      std::string(testsupport::kIdleComposeCommand) +
      "\n"
      "    restart: always\n"
      "  worker:\n"
      "    image: " +
      image +
      "\n"
      "    command: " +
      std::string(testsupport::kIdleComposeCommand) +
      "\n"
      "    restart: always\n";
  std::string file_id = NewComposeFile(compose);
  ASSERT_FALSE(file_id.empty());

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

  EXPECT_TRUE(Remove(id)) << Logs();
  auto d = Call("GET", "/api/deployments/" + id);
  EXPECT_EQ(nlohmann::json::parse(d.body)["phase"], "removed");
}

// A rollout whose agent will never report how it ended (the agent ends the
// work of a session that is gone) fails with the reason, instead of staying
// in a transient phase: the agent killed and started again, or the server
// restarted, while the agent waits for a healthcheck that never passes.
TEST_F(DeploymentFleetTest, ARolloutCutOffByTheAgentOrTheServerFailsWithItsReason) {
  struct Case {
    const char* name;
    bool restart_server;
    const char* reason;
  } cases[] = {
      {"agent killed and started again", false,
       "the agent's session ended before it reported how the rollout ended"},
      {"server restarted", true,
       "the server restarted before the agent reported how the rollout ended"},
  };
  std::string file_id = NewComposeFile(
      "services:\n  app:\n    image: " + image_ +
      "\n    command: " + std::string(testsupport::kIdleComposeCommand) +
      "\n    network_mode: none\n"
      "    healthcheck: {test: [\"CMD\", \"false\"], interval: 1h, start_period: 1h}\n");
  ASSERT_FALSE(file_id.empty());
  auto field = [&](const std::string& target, const char* key) {
    auto r = Call("GET", target);
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value(key, std::string()) : std::string();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto created =
        Call("POST", "/api/deployments",
             nlohmann::json{{"serverId", server_id_}, {"composeFileId", file_id}}.dump());
    ASSERT_EQ(created.status, 202) << created.body << Logs();
    std::string id = nlohmann::json::parse(created.body).at("deploymentId");
    const std::string path = "/api/deployments/" + id;
    ASSERT_TRUE(Eventually([&] { return field(path, "healthStatus") == "verifying"; }, 150s))
        << field(path, "phase") << Logs();

    if (c.restart_server) {
      StopServer();
      ASSERT_NO_FATAL_FAILURE(StartServer());
    } else {
      agent_.reset();
      ProcessOptions again;
      again.argv = {VL_AGENT_BIN, "--config=" + (dir_ / "agent.yaml").string()};
      agent_.emplace("vl-agent", again);
    }
    ASSERT_TRUE(Eventually([&] { return field(path, "phase") == "failed"; }, 120s))
        << field(path, "phase") << Logs();
    EXPECT_EQ(field(path + "/revisions/1", "status"), "failed");
    EXPECT_EQ(field(path + "/revisions/1", "statusMessage"), c.reason);

    // The agent's next session takes commands again: the removal reaches it.
    ASSERT_TRUE(Eventually([&] { return Remove(id); }, 90s)) << Logs();
  }
}

// The flood's stacks name a tag the registry lacks: each accepted one reaches
// the agent and ends at its pull, so the shared engine gets no network or
// container from them (its address pools are shared with every other test).
TEST_F(DeploymentFleetTest, AFloodOfCreatesIsTakenUpToTheBoundAndCarriedOut) {
  std::string absent = image_.substr(0, image_.rfind(':')) + ":absent";
  std::string flood_file = NewComposeFile("services:\n  app:\n    image: " + absent + "\n");
  ASSERT_FALSE(flood_file.empty());
  constexpr int kFlood = 24;
  std::vector<httpserver::testing::ClientResponse> answers(kFlood);
  {
    std::vector<std::thread> threads;
    const std::string body =
        nlohmann::json{{"serverId", server_id_}, {"composeFileId", flood_file}}.dump();
    for (int i = 0; i < kFlood; ++i)
      threads.emplace_back([&, i] { answers[i] = Call("POST", "/api/deployments", body); });
    for (auto& t : threads) t.join();
  }
  std::vector<std::string> accepted;
  for (const auto& a : answers) {
    if (a.status == 202) {
      accepted.push_back(nlohmann::json::parse(a.body).at("deploymentId"));
      continue;
    }
    ASSERT_EQ(a.status, 429) << a.body << Logs();
    EXPECT_EQ(nlohmann::json::parse(a.body).value("error", ""),
              "too many rollouts in progress on this server — try again when one of them has "
              "finished");
  }
  EXPECT_GE(accepted.size(), 1u);
  EXPECT_LT(accepted.size(), static_cast<size_t>(kFlood));
  // Nothing of a refused create was stored.
  auto list = Call("GET", "/api/deployments");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(nlohmann::json::parse(list.body).size(), accepted.size()) << list.body;

  // Every accepted one was carried out by the agent, up to its pull: none was
  // turned away as busy.
  for (const auto& id : accepted) {
    nlohmann::json d;
    ASSERT_TRUE(Eventually(
        [&] {
          d = nlohmann::json::parse(Call("GET", "/api/deployments/" + id).body, nullptr, false);
          return d.is_object() && d.value("phase", "") == "failed";
        },
        120s))
        << d.dump() << Logs();
    std::string why = d["currentRevisionDetail"].value("statusMessage", "");
    EXPECT_TRUE(why.starts_with("failed to pull image for service \"app\"")) << why;
  }

  // The places are free again: the next create is taken and carried out
  // (healthy, or failed for a reason of the engine's own, such as a machine
  // whose address pools other engines used up).
  std::string file_id =
      NewComposeFile("services:\n  app:\n    image: " + image_ +
                     "\n    command: " + std::string(testsupport::kIdleComposeCommand) + "\n");
  ASSERT_FALSE(file_id.empty());
  auto created = Call("POST", "/api/deployments",
                      nlohmann::json{{"serverId", server_id_}, {"composeFileId", file_id}}.dump());
  ASSERT_EQ(created.status, 202) << created.body << Logs();
  std::string id = nlohmann::json::parse(created.body).at("deploymentId");
  nlohmann::json d;
  EXPECT_TRUE(Eventually(
      [&] {
        d = nlohmann::json::parse(Call("GET", "/api/deployments/" + id).body, nullptr, false);
        return d.is_object() &&
               (d.value("healthStatus", "") == "healthy" || d.value("phase", "") == "failed");
      },
      150s))
      << d.dump() << Logs();
  EXPECT_EQ(d["currentRevisionDetail"].value("statusMessage", "").find("agent is busy"),
            std::string::npos)
      << d.dump();
  EXPECT_TRUE(Remove(id)) << Logs();
}

// Through the server and the real agent: a redeploy (the recreate strategy)
// after the file changed one service gives every service a new container,
// the changed one with its new settings.
TEST_F(DeploymentFleetTest, RedeployReplacesEveryServicesContainer) {
  auto doc = [&](const std::string& mode) {
    std::string svc = "    image: " + image_ +
                      "\n    command: [\"sh\", \"-c\", \"trap 'exit 0' TERM; while true; do "
                      "sleep 1; done\"]\n";
    return "services:\n  db:\n" + svc +
           "    healthcheck: {test: [\"CMD\", \"true\"], interval: 1s, retries: 3}\n"
           "  api:\n" +
           svc + "    depends_on:\n      db: {condition: service_healthy}\n  worker:\n" + svc +
           "    environment: {MODE: " + mode + "}\n    depends_on: [db]\n";
  };
  std::string file_id = NewComposeFile(doc("one"));
  ASSERT_FALSE(file_id.empty());
  auto created = Call("POST", "/api/deployments",
                      nlohmann::json{{"serverId", server_id_}, {"composeFileId", file_id}}.dump());
  ASSERT_EQ(created.status, 202) << created.body << Logs();
  std::string id = nlohmann::json::parse(created.body).at("deploymentId");
  struct RemoveAtEnd {
    std::function<void()> fn;
    ~RemoveAtEnd() { fn(); }
  } removeAtEnd{[&] { Remove(id); }};

  // Stack-level outcomes on one stream, in order: the first is the
  // deployment's, the next the redeploy's (events of the current rollout
  // carry no revision).
  auto ws = httpserver::testing::WSClient::Dial(
      http_, "/api/deployments/" + id + "/stream?token=" + bearer_.substr(7));
  ASSERT_TRUE(ws) << ws.error().Message();
  auto healthy = [&] {
    std::string phase;
    for (auto deadline = Clock::now() + 150s; Clock::now() < deadline;) {
      auto m = (*ws)->Read(std::chrono::seconds(10));
      if (!m) continue;
      auto ev = nlohmann::json::parse(*m, nullptr, false);
      if (!ev.is_object() || !ev.value("service", "").empty()) continue;
      phase = ev.value("phase", "");
      if (phase == "healthy" || phase == "unhealthy" || phase == "failed") break;
    }
    ASSERT_EQ(phase, "healthy") << Logs();
  };
  auto containerIds = [&] {
    std::map<std::string, std::string> out;
    for (const char* s : {"db", "api", "worker"}) {
      auto r = Docker(docker_host_, {"inspect", "-f", "{{.Id}}", "vl-" + id + "-" + s});
      out[s] = r && r->exit_code == 0 ? r->stdout_data : "";
      EXPECT_FALSE(out[s].empty()) << s;
    }
    return out;
  };
  ASSERT_NO_FATAL_FAILURE(healthy());
  auto before = containerIds();

  auto patched = Call("PATCH", "/api/compose-files/" + file_id,
                      nlohmann::json{{"content", doc("two")}}.dump());
  ASSERT_EQ(patched.status, 200) << patched.body;
  auto redeployed = Call("POST", "/api/deployments/" + id + "/redeploy", "{}");
  ASSERT_EQ(redeployed.status, 202) << redeployed.body << Logs();
  ASSERT_NO_FATAL_FAILURE(healthy());
  (*ws)->Close();
  auto after = containerIds();
  EXPECT_NE(after["db"], before["db"]);
  EXPECT_NE(after["api"], before["api"]);
  EXPECT_NE(after["worker"], before["worker"]);
  auto env =
      Docker(docker_host_, {"inspect", "-f", "{{json .Config.Env}}", "vl-" + id + "-worker"});
  ASSERT_TRUE(env && env->exit_code == 0);
  EXPECT_NE(env->stdout_data.find("MODE=two"), std::string::npos) << env->stdout_data;
}

}  // namespace
}  // namespace vl::e2e
