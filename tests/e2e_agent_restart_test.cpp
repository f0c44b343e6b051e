// The real agent killed at a named step of its work on the engine and started
// again: what the killed run left is put back before the new one takes
// commands (the containers a consistent backup stopped run again, helpers and
// containers made beside the running ones are gone), and the interrupted
// backup, rollout or restore ends failed (a rollout whose previous containers
// are untouched: rolled back) with the agent's own reason. A rollout cut off
// by a killed server is put back by the agent on its own.
#include <gtest/gtest.h>

#include "internal/shared/testsupport/idle_command.h"
#include "tests/e2e_fleet.h"

namespace vl::e2e {
namespace {

using nlohmann::json;

class AgentRestartE2E : public FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    PushTestImage("e2e-restart");
  }

  // The agent stopped and started again on the same state folder; with a fault
  // point armed it kills itself when its work reaches that step.
  void StartAgentAgain(const std::string& fault) {
    const std::string before = lastHeartbeat();
    agent_.reset();
    ProcessOptions o;
    o.argv = {VL_AGENT_BIN, "--config=" + (dir_ / "agent.yaml").string()};
    if (!fault.empty()) o.extra_env = {{"VL_FAULT_POINT", fault}};
    agent_.emplace("vl-agent", o);
    // Its session takes commands once the server has a heartbeat of it.
    ASSERT_TRUE(Eventually([&] { return lastHeartbeat() != before; }, 90s)) << Logs();
  }
  std::string lastHeartbeat() {
    auto s = Servers();
    return s.empty() ? "" : s[0].value("lastHeartbeatAt", json()).dump();
  }
  void WaitKilledAt(const std::string& fault) {
    ASSERT_TRUE(Eventually([&] { return agent_->Exited(); }, 180s))
        << "the agent never reached " << fault << "\n"
        << Logs();
  }

  // Names and states of the engine's containers whose name holds `part`.
  std::string containers(const std::string& part) {
    auto r = Docker(docker_host_,
                    {"ps", "-a", "--filter", "name=" + part, "--format", "{{.Names}} {{.State}}"});
    return r ? r->stdout_data : "docker ps failed";
  }
  // This deployment's helper containers: other tests on the same engine make helpers of their
  // own at the same time.
  std::string helpers(const std::string& dep) {
    auto r = Docker(docker_host_, {"ps", "-a", "--filter", "name=vl-helper-", "--filter",
                                   "label=vantorelwick.deployment_id=" + dep, "--format",
                                   "{{.Names}} {{.State}}"});
    return r ? r->stdout_data : "docker ps failed";
  }
  std::string field(const std::string& target, const char* key) {
    auto r = Call("GET", target);
    auto j = json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
  }
  json backup(const std::string& id) {
    return json::parse(Call("GET", "/api/backups/" + id).body, nullptr, false);
  }
  std::string startBackup(const std::string& dep, bool consistent) {
    auto r = Call("POST", "/api/deployments/" + dep + "/backups",
                  json{{"consistent", consistent}}.dump());
    EXPECT_EQ(r.status, 202) << r.body << Logs();
    auto j = json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value("backupId", "") : "";
  }
};

TEST_F(AgentRestartE2E, WorkCutOffByAKillIsPutBackAtTheNextStart) {
  auto file = Call("POST", "/api/compose-files",
                   json{{"name", "e2e-restart-" + RandomHex(3)},
                        {"content", "services:\n  app:\n    image: " + image_ + "\n    command: " +
                                        std::string(testsupport::kIdleComposeCommand) +
                                        "\n"
                                        "    network_mode: none\n    volumes: [\"data:/data\"]\n"
                                        "volumes:\n  data: {}\n"}}
                       .dump());
  ASSERT_EQ(file.status, 201) << file.body;
  auto created =
      Call("POST", "/api/deployments",
           json{{"serverId", server_id_}, {"composeFileId", json::parse(file.body)["id"]}}.dump());
  ASSERT_EQ(created.status, 202) << created.body << Logs();
  const std::string dep = json::parse(created.body).at("deploymentId");
  const std::string path = "/api/deployments/" + dep;
  const std::string app = "vl-" + dep + "-app";
  // Verified before the first kill: a rollout cut off in its verification is
  // failed, and the put-back below needs a revision that ran to go back to.
  ASSERT_TRUE(Eventually(
      [&] {
        auto d = json::parse(Call("GET", path).body, nullptr, false);
        return d.is_object() && d.value("phase", "") == "running" &&
               d.value("healthStatus", "") == "healthy";
      },
      150s))
      << Call("GET", path).body << Logs();
  const std::string appID = [&] {
    auto r = Docker(docker_host_, {"inspect", "-f", "{{.Id}}", app});
    return r && r->exit_code == 0 ? r->stdout_data : "";
  }();
  ASSERT_FALSE(appID.empty());

  {
    SCOPED_TRACE("consistent backup killed with its container stopped and its helper made");
    ASSERT_NO_FATAL_FAILURE(StartAgentAgain("backup-helper-created"));
    const std::string b = startBackup(dep, true);
    ASSERT_NO_FATAL_FAILURE(WaitKilledAt("backup-helper-created"));
    EXPECT_NE(containers(app).find("exited"), std::string::npos) << containers(app);
    EXPECT_NE(helpers(dep), "");

    ASSERT_NO_FATAL_FAILURE(StartAgentAgain(""));
    EXPECT_NE(containers(app).find("running"), std::string::npos) << containers(app);
    EXPECT_EQ(helpers(dep), "");
    json got;
    EXPECT_TRUE(Eventually(
        [&] {
          got = backup(b);
          return got.value("message", "") == "the agent restarted before the backup finished";
        },
        60s))
        << got.dump() << Logs();
    EXPECT_EQ(got.value("status", ""), "failed");
  }
  {
    SCOPED_TRACE("recreate killed with its new container made beside the running one");
    // A stopped replica is replaced, so the recreate makes a new container.
    ASSERT_TRUE(Docker(docker_host_, {"stop", "-t", "1", app}));
    ASSERT_NO_FATAL_FAILURE(StartAgentAgain("rollout-staged"));
    auto r = Call("POST", path + "/redeploy", "{}");
    ASSERT_TRUE(r.status == 200 || r.status == 202) << r.body;
    ASSERT_NO_FATAL_FAILURE(WaitKilledAt("rollout-staged"));
    EXPECT_NE(containers(app + "-next-"), "");

    ASSERT_NO_FATAL_FAILURE(StartAgentAgain(""));
    EXPECT_EQ(containers(app + "-next-"), "");
    // The replica it was to replace is still there, as it was, and the
    // deployment is back on the revision that made it.
    auto same = Docker(docker_host_, {"inspect", "-f", "{{.Id}}", app});
    ASSERT_TRUE(same);
    EXPECT_EQ(same->stdout_data, appID);
    EXPECT_TRUE(Eventually(
        [&] {
          auto d = json::parse(Call("GET", path).body, nullptr, false);
          return d.is_object() && d.value("phase", "") == "running" &&
                 d.value("currentRevision", 0) == 1;
        },
        60s))
        << Call("GET", path).body << Logs();
    EXPECT_NE(Logs().find("the agent restarted before the rollout finished; the previous "
                          "containers are back as they were"),
              std::string::npos);
  }
  {
    SCOPED_TRACE("restore killed with the containers removed and its helper made");
    const std::string b = startBackup(dep, false);
    json got;
    ASSERT_TRUE(Eventually(
        [&] {
          got = backup(b);
          return got.value("status", "") == "completed" || got.value("status", "") == "failed";
        },
        120s))
        << Logs();
    ASSERT_EQ(got.value("status", ""), "completed") << got.dump() << Logs();

    ASSERT_NO_FATAL_FAILURE(StartAgentAgain("restore-helper-created"));
    auto r = Call("POST", "/api/backups/" + b + "/restore");
    ASSERT_EQ(r.status, 202) << r.body;
    ASSERT_NO_FATAL_FAILURE(WaitKilledAt("restore-helper-created"));
    EXPECT_NE(helpers(dep), "");

    ASSERT_NO_FATAL_FAILURE(StartAgentAgain(""));
    EXPECT_EQ(helpers(dep), "");
    EXPECT_TRUE(Eventually(
        [&] {
          return Logs().find("restore status received") != std::string::npos &&
                 Logs().find("message=\"the agent restarted before the restore finished\"") !=
                     std::string::npos;
        },
        60s))
        << Logs();
    EXPECT_EQ(field(path, "phase"), "failed");
  }
  EXPECT_EQ(Call("POST", path + "/action", json{{"action", "remove"}}.dump()).status, 200);
}

// A first rollout cut off once its first service runs and the next waits for
// it: by a killed server (the agent's session ends with it) and, separately,
// by a killed agent. Either way the agent puts the engine back: the container
// made beside nothing is gone, what it started is stopped and kept for its
// logs, and the rollout is recorded failed with the agent's reason.
TEST_F(AgentRestartE2E, AFirstRolloutCutOffByAKilledServerOrAgentLeavesNothingRunning) {
  // db never turns healthy, so web waits for it until the rollout is cut off.
  const std::string compose = "services:\n  db:\n    image: " + image_ +
                              "\n    command: [\"sleep\", \"3600\"]\n    network_mode: none\n"
                              "    healthcheck:\n      test: [\"CMD\", \"test\", \"-f\", "
                              "\"/never\"]\n      interval: 1s\n      retries: 10000\n"
                              "  web:\n    image: " +
                              image_ +
                              "\n    command: [\"sleep\", \"3600\"]\n    network_mode: none\n"
                              "    depends_on:\n      db:\n        condition: service_healthy\n";
  auto deploy = [&] {
    auto file = Call("POST", "/api/compose-files",
                     json{{"name", "e2e-cut-" + RandomHex(3)}, {"content", compose}}.dump());
    EXPECT_EQ(file.status, 201) << file.body;
    auto created = Call(
        "POST", "/api/deployments",
        json{{"serverId", server_id_}, {"composeFileId", json::parse(file.body)["id"]}}.dump());
    EXPECT_EQ(created.status, 202) << created.body << Logs();
    auto j = json::parse(created.body, nullptr, false);
    return j.is_object() ? j.value("deploymentId", "") : "";
  };
  // The deployment's containers as "name state" lines.
  auto stack = [&](const std::string& dep) {
    auto r =
        Docker(docker_host_, {"ps", "-a", "--filter", "label=vantorelwick.deployment_id=" + dep,
                              "--format", "{{.Names}} {{.State}}"});
    return r ? r->stdout_data : "docker ps failed";
  };
  auto putBack = [&](const std::string& dep) {
    const std::string db = "vl-" + dep + "-db";
    return stack(dep) == db + " exited\n";
  };
  // The agent's report of the cut-off rollout, recorded on a failed deployment.
  auto reported = [&](const std::string& dep, const std::string& why) {
    auto d = json::parse(Call("GET", "/api/deployments/" + dep).body, nullptr, false);
    if (!d.is_object() || d.value("phase", "") != "failed") return false;
    for (const auto& e : d.value("events", json::array()))
      if (e.value("message", "") == why + "; what it had started is stopped, kept for its logs")
        return true;
    return false;
  };

  {
    SCOPED_TRACE("the server killed once the first service runs");
    StopServer();
    sys_->SetServerEnv({{"VL_FAULT_POINT", "service-running-recorded"}});
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_TRUE(Eventually(
        [&] {
          return Servers().size() == 1 && !lastHeartbeat().empty() &&
                 Servers()[0].value("status", "") == "online";
        },
        90s));
    // The agent reconnects to the new server within its back-off.
    const std::string before = lastHeartbeat();
    ASSERT_TRUE(Eventually([&] { return lastHeartbeat() != before; }, 90s)) << Logs();
    const std::string dep = deploy();
    ASSERT_FALSE(dep.empty());
    ASSERT_TRUE(Eventually([&] { return sys_->ServerExited(); }, 180s)) << Logs();
    // Alone, the agent puts back what its cut-off rollout had made.
    EXPECT_TRUE(Eventually([&] { return putBack(dep); }, 120s)) << stack(dep) << Logs();
    sys_->SetServerEnv({});
    ASSERT_NO_FATAL_FAILURE(StartServer());
    EXPECT_TRUE(Eventually(
        [&] { return reported(dep, "the agent's session ended before the rollout finished"); },
        180s))
        << Call("GET", "/api/deployments/" + dep).body << Logs();
    EXPECT_TRUE(putBack(dep)) << stack(dep);
    EXPECT_EQ(Call("POST", "/api/deployments/" + dep + "/action", json{{"action", "remove"}}.dump())
                  .status,
              200);
  }
  {
    SCOPED_TRACE("the agent killed once the first service runs");
    ASSERT_NO_FATAL_FAILURE(StartAgentAgain("rollout-service-started"));
    const std::string dep = deploy();
    ASSERT_FALSE(dep.empty());
    ASSERT_NO_FATAL_FAILURE(WaitKilledAt("rollout-service-started"));
    const std::string db = "vl-" + dep + "-db";
    EXPECT_NE(stack(dep).find(db + " running"), std::string::npos) << stack(dep);
    EXPECT_NE(stack(dep).find("-web-next-"), std::string::npos) << stack(dep);

    ASSERT_NO_FATAL_FAILURE(StartAgentAgain(""));
    EXPECT_TRUE(putBack(dep)) << stack(dep);
    EXPECT_TRUE(Eventually(
        [&] { return reported(dep, "the agent restarted before the rollout finished"); }, 120s))
        << Call("GET", "/api/deployments/" + dep).body << Logs();
    EXPECT_EQ(Call("POST", "/api/deployments/" + dep + "/action", json{{"action", "remove"}}.dump())
                  .status,
              200);
  }
}

}  // namespace
}  // namespace vl::e2e
