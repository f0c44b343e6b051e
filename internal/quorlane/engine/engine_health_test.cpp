// Health between rollouts: what the pass over the inventories and sessions
// makes of a deployment after the stack's own lifecycle (start, restart,
// health checks), while its server or engine is absent, and across more
// deployments than one page.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/quorlane/engine/engine_testing.h"
#include "internal/quorlane/engine/runtime_health.h"
#include "internal/quorlane/grpcserver/scripted_agent.h"
#include "internal/shared/text/ids.h"

namespace vl::engine::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCompose =
    "services:\n  web:\n    image: nginx:1.25\n    restart: always\n"
    "  setup:\n    image: busybox:1.36\n";

class HealthTest : public EngineTest {
 protected:
  // A deployment of kCompose on `server` whose revision 1 was verified healthy.
  std::string Verified(const std::string& server) {
    auto id = NewDeployment(server, NewComposeFile("shop-" + NewUUID(), kCompose));
    auto rev = st_->RecordRevision(
        ctx_,
        store::NewRevision{.DeploymentID = id, .Action = "deploy", .ComposeContent = kCompose});
    EXPECT_TRUE(rev) << rev.error().Message();
    Sql("UPDATE deployment_revisions SET status = 'healthy' WHERE deployment_id = '" + id + "'");
    Set(id, "running", "healthy", "all containers running and healthy");
    return id;
  }
  void Set(const std::string& id, const std::string& phase, const std::string& health,
           std::string_view message) {
    ASSERT_TRUE(st_->UpdateDeploymentHealth(ctx_, id, health, message));
    Sql(
        fmt::format("UPDATE deployments SET phase = '{}', updated_at = now() - interval '1 minute' "
                    "WHERE id = '{}'",
                    phase, id));
  }
  // The inventory as a heartbeat of `server` reported it just now.
  struct Box {
    std::string name, state, status;
  };
  void Inventory(const std::string& server, const std::string& id, const std::vector<Box>& boxes) {
    std::vector<store::ContainerState> list;
    int n = 0;
    for (const auto& b : boxes)
      list.push_back({.ContainerID = id + std::to_string(++n),
                      .Name = b.name,
                      .State = b.state,
                      .DeploymentID = id,
                      .Status = b.status});
    ASSERT_TRUE(st_->ReplaceContainers(ctx_, server, list));
    Sql("UPDATE servers SET last_heartbeat_at = now() WHERE id = '" + server + "'");
  }
  std::string Health(const std::string& id) {
    auto d = Get(id);
    return d.HealthStatus + " " + d.HealthMessage;
  }
  bool WaitEngine(const std::string& server, bool answering) {
    for (int i = 0; i < 2000; ++i) {
      if (link_.dispatcher.Connection(server).engine_answering == answering) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

// After the stack's own start or restart, after a restore, and while a
// health check reports, the inventory decides: every container running
// takes back the texts of the stack's lifecycle and of an absence, a health
// check still starting keeps the verdict waiting, and a failing one is
// unhealthy unless the rollout's own verdict already says so.
TEST_F(HealthTest, TheInventoryJudgesAgainAfterTheStacksOwnChanges) {
  auto [server, agent] = ConnectAgent("host-a");
  ASSERT_NE(agent, nullptr);
  auto id = Verified(server);
  const std::string web = "vl-" + id + "-web", setup = "vl-" + id + "-setup";
  const std::string restoring = std::string(kHealthRestoringPrefix) + "b1";
  struct Case {
    const char* name;
    std::string health;
    std::string_view message;  // before the pass
    std::string webStatus;     // web runs; setup has exited
    std::string want;
  } cases[] = {
      {"started", "unknown", kHealthStarted, "Up 3 seconds",
       "healthy every service container is running again"},
      {"restarted", "unknown", kHealthRestarted, "Up 3 seconds (healthy)",
       "healthy every service container is running again"},
      {"stopped text left by a start elsewhere", "unknown", kHealthStopped, "Up 1 minute",
       "healthy every service container is running again"},
      {"back after the server was away", "unknown", kHealthNotConnected, "Up 1 minute",
       "healthy every service container is running again"},
      {"back after the engine was away", "unknown", kHealthEngineDown, "Up 1 minute",
       "healthy every service container is running again"},
      {"restore refused", "unknown", restoring, "Up 1 minute",
       "healthy every service container is running again"},
      {"health check starting", "unknown", kHealthStarted, "Up 2 seconds (health: starting)",
       "unknown " + std::string(kHealthStarted)},
      {"health check failing", "unknown", kHealthStarted, "Up 2 minutes (unhealthy)",
       "unhealthy service web: health check failing"},
      {"failing check after a healthy verdict", "healthy", "ok", "Up 2 minutes (unhealthy)",
       "unhealthy service web: health check failing"},
      {"the rollout's verdict stays", "unhealthy", "probe failed", "Up 2 minutes (unhealthy)",
       "unhealthy probe failed"},
      {"a verdict of someone else stays", "unknown", "unknown to the pass", "Up 1 minute",
       "unknown unknown to the pass"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Set(id, "running", c.health, c.message);
    ASSERT_NO_FATAL_FAILURE(
        Inventory(server, id, {{web, "running", c.webStatus}, {setup, "exited", "Exited (0)"}}));
    engine_->HealthFromInventory(ctx_);
    EXPECT_EQ(Health(id), c.want);
  }
}

// The stack action routes write the health the stack has after them, and the
// pass takes a start back once the next inventory shows it running.
TEST_F(HealthTest, AStackStartedAfterAStopIsJudgedAgain) {
  auto [server, agent] = ConnectAgent("host-a", [](const v1::ControlMessage& m, ScriptedAgent& a) {
    if (!m.has_container_action()) return;
    v1::AgentMessage reply;
    auto* r = reply.mutable_container_op_result();
    r->set_request_id(m.container_action().request_id());
    r->set_container_id(m.container_action().container_id());
    r->set_success(true);
    a.Send(reply);
  });
  ASSERT_NE(agent, nullptr);
  auto admin = NewLoggedIn("admin@example.com");
  auto id = Verified(server);
  const std::string web = "vl-" + id + "-web", setup = "vl-" + id + "-setup";
  struct Step {
    const char* action;
    std::string webState;
    std::string want;  // at once, then after the next inventory and pass
    std::string judged;
  } steps[] = {
      {"stop", "exited", "unknown " + std::string(kHealthStopped),
       "unknown " + std::string(kHealthStopped)},
      {"start", "running", "unknown " + std::string(kHealthStarted),
       "healthy every service container is running again"},
      {"restart", "running", "unknown " + std::string(kHealthRestarted),
       "healthy every service container is running again"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.action);
    ASSERT_NO_FATAL_FAILURE(Inventory(server, id, {{web, s.webState, ""}, {setup, "exited", ""}}));
    auto r = Do("POST", "/api/deployments/" + id + "/action", admin.token,
                fmt::format(R"({{"action":"{}"}})", s.action));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Health(id), s.want);
    // The agent's heartbeat after the action.
    Sql("UPDATE servers SET last_heartbeat_at = now() + interval '1 second' WHERE id = '" + server +
        "'");
    engine_->HealthFromInventory(ctx_);
    EXPECT_EQ(Health(id), s.judged);
  }
}

// While the server's session is gone its deployments' health is unknown with
// the reason, and so while its agent says the engine does not answer; the
// next inventory brings the verdict back. A server this process never saw
// connected is given an agent's reconnect time before it is called absent.
TEST_F(HealthTest, AnAbsentServerOrEngineLeavesNoVerdictStanding) {
  const std::string cred = RandomToken();
  auto server =
      st_->CreateServer(ctx_, "host-a", "linux", "amd64", "1.0.0", Sha256Hex(cred), std::nullopt);
  ASSERT_TRUE(server) << server.error().Message();
  auto id = Verified(*server);
  const std::string web = "vl-" + id + "-web", setup = "vl-" + id + "-setup";
  const std::vector<Box> up = {{web, "running", "Up 1 minute"}, {setup, "exited", ""}};
  ASSERT_NO_FATAL_FAILURE(Inventory(*server, id, up));

  // Never connected here, heard from just now: a takeover's agents come back on their own.
  engine_->HealthFromInventory(ctx_);
  EXPECT_EQ(Health(id), "healthy all containers running and healthy");
  Sql("UPDATE servers SET last_heartbeat_at = now() - interval '10 minutes' WHERE id = '" +
      *server + "'");
  engine_->HealthFromInventory(ctx_);
  EXPECT_EQ(Health(id), "unknown " + std::string(kHealthNotConnected));

  auto connect = [&] {
    auto a = ScriptedAgent::Connect(AgentTarget(), *server, cred);
    EXPECT_TRUE(a) << a.error().Message();
    for (int i = 0; i < 1000 && !link_.dispatcher.IsConnected(*server); ++i)
      std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(link_.dispatcher.IsConnected(*server));
    return a ? std::move(*a) : nullptr;
  };
  auto agent = connect();
  ASSERT_NE(agent, nullptr);
  ASSERT_NO_FATAL_FAILURE(Inventory(*server, id, up));
  engine_->HealthFromInventory(ctx_);
  EXPECT_EQ(Health(id), "healthy every service container is running again");

  // The engine stops answering: the stored inventory no longer speaks for the host.
  v1::AgentMessage hb;
  hb.mutable_heartbeat()->set_server_id(*server);
  hb.mutable_heartbeat()->set_container_engine_unavailable(true);
  ASSERT_TRUE(agent->Send(hb));
  ASSERT_TRUE(WaitEngine(*server, false));
  engine_->HealthFromInventory(ctx_);
  EXPECT_EQ(Health(id), "unknown " + std::string(kHealthEngineDown));
  hb.mutable_heartbeat()->set_container_engine_unavailable(false);
  hb.mutable_heartbeat()->set_containers_included(true);
  for (const auto& b : up) {
    auto* c = hb.mutable_heartbeat()->add_containers();
    c->set_id(b.name);
    c->set_name(b.name);
    c->set_state(b.state);
    c->set_status(b.status);
    c->set_deployment_id(id);
  }
  ASSERT_TRUE(agent->Send(hb));
  ASSERT_TRUE(WaitEngine(*server, true));
  // Stored once the heartbeat's write is done: the pass reads a fresh inventory.
  for (int i = 0; i < 2000 && Scalar("SELECT count(*) FROM server_containers WHERE server_id = '" +
                                     *server + "' AND container_id = '" + web + "'") != "1";
       ++i)
    std::this_thread::sleep_for(5ms);
  Sql("UPDATE servers SET last_heartbeat_at = now() + interval '1 second' WHERE id = '" + *server +
      "'");
  engine_->HealthFromInventory(ctx_);
  EXPECT_EQ(Health(id), "healthy every service container is running again");

  // The session seen here ends: unknown at the next pass, whatever the last heartbeat.
  agent->Close();
  for (int i = 0; i < 1000 && link_.dispatcher.IsConnected(*server); ++i)
    std::this_thread::sleep_for(5ms);
  Sql("UPDATE servers SET last_heartbeat_at = now() + interval '1 second' WHERE id = '" + *server +
      "'");
  engine_->HealthFromInventory(ctx_);
  EXPECT_EQ(Health(id), "unknown " + std::string(kHealthNotConnected));
  auto again = connect();
  ASSERT_NE(again, nullptr);
  ASSERT_NO_FATAL_FAILURE(Inventory(*server, id, up));
  Sql("UPDATE servers SET last_heartbeat_at = now() + interval '1 second' WHERE id = '" + *server +
      "'");
  engine_->HealthFromInventory(ctx_);
  EXPECT_EQ(Health(id), "healthy every service container is running again");

  auto events = EventMessages(id);
  for (const auto& want : {"unknown: " + std::string(kHealthNotConnected),
                           "unknown: " + std::string(kHealthEngineDown)})
    EXPECT_NE(std::find(events.begin(), events.end(), want), events.end()) << want;
}

// Every deployment meant to run is judged, however many there are: with more
// than a page, the oldest one's stale verdict is taken back and set again.
TEST_F(HealthTest, EveryDeploymentIsJudgedBeyondOnePage) {
  auto [server, agent] = ConnectAgent("host-a");
  ASSERT_NE(agent, nullptr);
  auto file = NewComposeFile("fleet", kCompose);
  constexpr int kDeployments = 1200;
  Sql(fmt::format(
      "INSERT INTO deployments (compose_file_id, server_id, phase, health_status, health_message, "
      "current_revision, created_at, updated_at) "
      "SELECT '{0}', '{1}', 'running', 'unhealthy', 'service web: container not running', 1, "
      "now() - make_interval(mins => i), now() - interval '1 hour' "
      "FROM generate_series(1, {2}) AS i",
      file, server, kDeployments));
  Sql(fmt::format(
      "INSERT INTO deployment_revisions (deployment_id, revision, action, compose_content, status) "
      "SELECT id, 1, 'deploy', '{}', 'healthy' FROM deployments",
      kCompose));
  Sql(fmt::format(
      "INSERT INTO server_containers (server_id, container_id, name, state, deployment_id, status) "
      "SELECT '{0}', d.id || '-' || s.svc, 'vl-' || d.id || '-' || s.svc, "
      "CASE s.svc WHEN 'web' THEN 'running' ELSE 'exited' END, d.id, '' "
      "FROM deployments d CROSS JOIN (VALUES ('web'), ('setup')) AS s(svc)",
      server));
  Sql("UPDATE servers SET last_heartbeat_at = now() WHERE id = '" + server + "'");
  const std::string oldest = Scalar("SELECT id FROM deployments ORDER BY created_at LIMIT 1");

  engine_->HealthFromInventory(ctx_);
  EXPECT_EQ(Scalar("SELECT count(*) FROM deployments WHERE health_status = 'healthy'"),
            std::to_string(kDeployments));
  EXPECT_EQ(Health(oldest), "healthy every service container is running again");

  // Its web container stops: found again, wherever its id falls among the pages.
  Sql("UPDATE server_containers SET state = 'exited' WHERE deployment_id = '" + oldest +
      "' AND name LIKE '%-web'");
  Sql("UPDATE servers SET last_heartbeat_at = now() + interval '1 second' WHERE id = '" + server +
      "'");
  InventoryHealth health(*engine_, {.page = 500});
  auto counts = health.Pass(ctx_);
  EXPECT_EQ(counts.pages, 3u);
  EXPECT_EQ(counts.candidates, static_cast<size_t>(kDeployments));
  EXPECT_EQ(counts.changed, 1u);
  EXPECT_EQ(counts.parsed, static_cast<size_t>(kDeployments));
  EXPECT_EQ(Health(oldest), "unhealthy service web: container not running");
  // The next pass parses nothing again.
  EXPECT_EQ(health.Pass(ctx_).parsed, 0u);
}

}  // namespace
}  // namespace vl::engine::testing
