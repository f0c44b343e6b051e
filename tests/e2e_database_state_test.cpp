// What the server says about a managed PostgreSQL 15 (postgres:15 made by the
// test services) is what runs on the real agent and engine: its health follows
// the inventory when its container stops behind the platform's back and when
// its stack is stopped and started again, it is unknown while the agent or
// the engine is away, a restore the agent refuses leaves it running and is
// recorded on the backup, a restore whose data cannot run is failed, and
// backups cut off by a killed agent or a killed server end as failed.
#include <signal.h>

#include <cstring>
#include <iterator>
#include <thread>

#include "tests/e2e_fleet.h"
#include "tests/e2e_pg.h"
#include "internal/shared/testsupport/tcp_relay.h"

namespace vl::e2e {
namespace {

using nlohmann::json;

class DatabaseStateE2E : public FleetTest {
 protected:
  // A PostgreSQL 15 database on the fleet's server, healthy and answering.
  json HealthyPostgres(const std::string& name) {
    const int port = FreePort();
    auto created = Call("POST", "/api/databases",
                        json{{"engine", "postgresql"},
                             {"version", "15"},
                             {"name", name},
                             {"serverId", server_id_},
                             {"port", port},
                             {"memoryMb", 256},
                             {"storageGb", 1}}
                            .dump());
    EXPECT_EQ(created.status, 202) << created.body;
    auto db = json::parse(created.body, nullptr, false).value("database", json::object());
    if (!db.contains("id")) return db;
    WaitDatabaseHealthy(db["id"]);
    Step("database " + name + " healthy");
    return db;
  }

  // The deployment's stack event with this phase and message, if any.
  bool HasEvent(const std::string& dep, const std::string& phase, const std::string& message) {
    auto d = Get("/api/deployments/" + dep);
    for (const auto& e : d.value("events", json::array()))
      if (e.value("phase", "") == phase && e.value("message", "") == message) return true;
    return false;
  }

  // The server's last recorded heartbeat ("" when none).
  std::string LastHeartbeat() {
    auto s = Servers();
    if (s.size() != 1 || !s[0].contains("lastHeartbeatAt") || !s[0]["lastHeartbeatAt"].is_string())
      return "";
    return s[0]["lastHeartbeatAt"];
  }
  // Waits for a heartbeat after `before`: only a registered session records
  // one, so commands reach the agent from then on.
  void WaitNewSession(const std::string& before) {
    ASSERT_TRUE(Eventually(
        [&] {
          std::string now = LastHeartbeat();
          return !now.empty() && now != before;
        },
        60s))
        << Logs();
  }
  // Kills the agent and starts it again on the same state, with `env` added.
  void RestartAgent(std::vector<std::pair<std::string, std::string>> env) {
    agent_.reset();
    const std::string before = LastHeartbeat();
    ProcessOptions opts;
    opts.argv = {VL_AGENT_BIN, "--config=" + (dir_ / "agent.yaml").string()};
    opts.extra_env = std::move(env);
    agent_.emplace("vl-agent", opts);
    WaitNewSession(before);
  }
};

// The container stopped with the engine's own CLI: every view reads unhealthy
// with the service named, then healthy once it runs again. A corrupt archive
// is refused by the agent before it touches anything: the database stays
// running and administrable, the failure sits on the backup. A stopped stack
// is no longer "healthy".
TEST_F(DatabaseStateE2E, HealthFollowsTheEngineAndARefusedRestoreChangesNothing) {
  VL_SKIP_UNLESS(HaveImage("postgres:15"), "no postgres:15 in the test engine");
  auto db = HealthyPostgres("e2e-truth");
  ASSERT_TRUE(db.contains("id")) << db.dump();
  const std::string id = db["id"], dep = db["deploymentId"];
  const std::string container = "vl-" + dep + "-db";
  const std::string down = "service db: container not running";

  auto stopped = Docker(docker_host_, {"stop", container});
  ASSERT_TRUE(stopped && stopped->exit_code == 0);
  json view;
  ASSERT_TRUE(Eventually(
      [&] {
        view = Get("/api/databases/" + id);
        return view.value("healthStatus", "") == "unhealthy";
      },
      120s))
      << view.dump() << Logs();
  EXPECT_EQ(view.value("healthMessage", ""), down);
  auto detail = Get("/api/deployments/" + dep);
  EXPECT_EQ(detail["healthStatus"], "unhealthy");
  EXPECT_EQ(detail["healthMessage"], down);
  bool listed = false;
  for (const auto& d : Get("/api/deployments"))
    if (d.value("id", "") == dep)
      listed = d.value("healthStatus", "") == "unhealthy" && d.value("healthMessage", "") == down;
  EXPECT_TRUE(listed);
  EXPECT_TRUE(HasEvent(dep, "unhealthy", down));
  Step("unhealthy once stopped");

  auto started = Docker(docker_host_, {"start", container});
  ASSERT_TRUE(started && started->exit_code == 0);
  ASSERT_NO_FATAL_FAILURE(WaitDatabaseHealthy(id));
  Step("healthy once started again");

  // A backup whose archive is then damaged on the server's disk.
  auto b = Call("POST", "/api/databases/" + id + "/backups", R"({"consistent":false})");
  ASSERT_EQ(b.status, 202) << b.body;
  const std::string backup = json::parse(b.body)["backupId"];
  ASSERT_EQ(BackupEnded(backup, 180s)["status"], "completed");
  Step("backup completed");
  // Damaged with its digest kept in step: the server hands it out, the agent's
  // own check of the archive refuses it.
  const fs::path archive = dir_ / "backups" / (backup + ".tar");
  ASSERT_TRUE(fs::exists(archive));
  const std::string garbage(4096, 'x');
  std::ofstream(archive, std::ios::trunc) << garbage;
  std::ofstream(archive.string() + ".sha256", std::ios::trunc) << Sha256Hex(garbage);
  ASSERT_EQ(Call("POST", "/api/backups/" + backup + "/restore").status, 202);
  json after;
  ASSERT_TRUE(Eventually(
      [&] {
        after = Get("/api/backups/" + backup);
        return after.value("restoreStatus", "") == "failed";
      },
      120s))
      << after.dump() << Logs();
  Step("restore refused");
  EXPECT_TRUE(after.value("restoreMessage", "").starts_with("failed to download backup: "))
      << after.dump();
  EXPECT_EQ(after["restoreDeploymentId"], dep);
  EXPECT_EQ(after["status"], "completed");
  // Back on the phase it had; its health is judged again from the inventory.
  view = Get("/api/databases/" + id);
  EXPECT_EQ(view["phase"], "running") << view.dump();
  ASSERT_NO_FATAL_FAILURE(WaitDatabaseHealthy(id));
  EXPECT_EQ(Call("GET", "/api/databases/" + id + "/postgres/overview").status, 200);

  // A stack the user stopped is not verified healthy any more; started or
  // restarted again, it is judged again and reads healthy once it runs.
  auto stop = Call("POST", "/api/deployments/" + dep + "/action", R"({"action":"stop"})");
  ASSERT_EQ(stop.status, 200) << stop.body;
  view = Get("/api/databases/" + id);
  EXPECT_EQ(view["healthStatus"], "unknown") << view.dump();
  EXPECT_EQ(view["healthMessage"], "the stack is stopped");
  EXPECT_EQ(view["phase"], "stopped");
  for (const char* action : {"start", "restart"}) {
    SCOPED_TRACE(action);
    auto r = Call("POST", "/api/deployments/" + dep + "/action", json{{"action", action}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    view = Get("/api/databases/" + id);
    EXPECT_EQ(view["phase"], "running");
    EXPECT_EQ(view["healthStatus"], "unknown") << view.dump();
    ASSERT_NO_FATAL_FAILURE(WaitDatabaseHealthy(id));
    EXPECT_EQ(Get("/api/deployments/" + dep)["healthMessage"],
              "every service container is running again");
  }
  Step("stack stopped, started and restarted");
  EXPECT_EQ(Call("DELETE", "/api/databases/" + id).status, 204);
  Step("database removed");
}

// While the agent is gone (killed) or its engine does not answer (the
// engine's socket cut in front of the agent), the database's health reads
// unknown with the reason; the next inventory brings "healthy" back.
TEST_F(DatabaseStateE2E, AnAbsentAgentOrEngineLeavesNoHealthStanding) {
  VL_SKIP_UNLESS(HaveImage("postgres:15"), "no postgres:15 in the test engine");
  auto db = HealthyPostgres("e2e-absent");
  ASSERT_TRUE(db.contains("id")) << db.dump();
  const std::string id = db["id"], dep = db["deploymentId"];
  auto healthReads = [&](const std::string& status, const std::string& message) {
    json view;
    EXPECT_TRUE(Eventually(
        [&] {
          view = Get("/api/databases/" + id);
          return view.value("healthStatus", "") == status &&
                 view.value("healthMessage", "") == message;
        },
        120s))
        << view.dump() << Logs();
  };

  const int pid = systemtest::PidWithArgument("--config=" + (dir_ / "agent.yaml").string());
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return agent_->Exited(); }, 30s));
  healthReads("unknown", "the server is not connected");
  EXPECT_EQ(Get("/api/deployments/" + dep)["healthStatus"], "unknown");

  // The agent back, through a relay to the engine that the test can cut.
  const std::string engineSocket = docker_host_.substr(std::string("unix://").size());
  testsupport::UnixRelay relay((dir_ / "engine.sock").string(), engineSocket);
  {
    std::string cfg;
    std::ifstream in(dir_ / "agent.yaml");
    for (std::string line; std::getline(in, line);)
      cfg += line.starts_with("container_host:") ? "container_host: unix://" + relay.Path() + "\n"
                                                 : line + "\n";
    std::ofstream(dir_ / "agent.yaml", std::ios::trunc) << cfg;
  }
  ASSERT_NO_FATAL_FAILURE(RestartAgent({}));
  healthReads("healthy", "every service container is running again");

  relay.Cut();
  healthReads("unknown", "the server's container engine is not answering");
  relay.Resume();
  healthReads("healthy", "every service container is running again");
  EXPECT_TRUE(HasEvent(dep, "unknown", "the server is not connected"));
  EXPECT_TRUE(HasEvent(dep, "unknown", "the server's container engine is not answering"));
}

// A volume archive that unpacks but whose data PostgreSQL cannot open (its
// PG_VERSION files altered): the restore is recorded as failed with the
// stack's own verdict, not completed.
TEST_F(DatabaseStateE2E, ARestoreWhoseDataCannotStartFails) {
  VL_SKIP_UNLESS(HaveImage("postgres:15"), "no postgres:15 in the test engine");
  auto db = HealthyPostgres("e2e-bad-data");
  ASSERT_TRUE(db.contains("id")) << db.dump();
  const std::string id = db["id"], dep = db["deploymentId"];
  auto b = Call("POST", "/api/databases/" + id + "/backups", R"({"consistent":true})");
  ASSERT_EQ(b.status, 202) << b.body;
  const std::string backup = json::parse(b.body)["backupId"];
  ASSERT_EQ(BackupEnded(backup, 180s)["status"], "completed");

  // Every PG_VERSION file of the archive names a version no server has, its
  // digest kept in step so the archive passes every check but PostgreSQL's.
  const fs::path archive = dir_ / "backups" / (backup + ".tar");
  std::string tarBytes;
  {
    std::ifstream in(archive, std::ios::binary);
    tarBytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  int altered = 0;
  for (size_t at = 0; at + 512 <= tarBytes.size();) {
    const std::string name(tarBytes.data() + at, strnlen(tarBytes.data() + at, 100));
    if (name.empty()) break;
    const size_t size = std::stoull(std::string(tarBytes.data() + at + 124, 12), nullptr, 8);
    const char type = tarBytes[at + 156];
    if ((type == '0' || type == '\0') && name.ends_with("/PG_VERSION") && size >= 3) {
      tarBytes.replace(at + 512, 3, "99\n");
      ++altered;
    }
    at += 512 + (size + 511) / 512 * 512;
  }
  ASSERT_GT(altered, 0) << "no PG_VERSION in the archive";
  std::ofstream(archive, std::ios::binary | std::ios::trunc) << tarBytes;
  std::ofstream(archive.string() + ".sha256", std::ios::trunc) << Sha256Hex(tarBytes);

  auto restore = Call("POST", "/api/backups/" + backup + "/restore");
  ASSERT_EQ(restore.status, 202) << restore.body;
  json after;
  ASSERT_TRUE(Eventually(
      [&] {
        after = Get("/api/backups/" + backup);
        const std::string st = after.value("restoreStatus", "");
        return st == "failed" || st == "completed";
      },
      300s))
      << after.dump() << Logs();
  EXPECT_EQ(after["restoreStatus"], "failed") << after.dump();
  EXPECT_TRUE(
      after.value("restoreMessage", "").starts_with("redeploy after restore finished unhealthy: "))
      << after.dump();
  auto view = Get("/api/databases/" + id);
  EXPECT_EQ(view["phase"], "failed") << view.dump();
  EXPECT_EQ(view["healthStatus"], "unhealthy") << view.dump();
  EXPECT_EQ(Call("DELETE", "/api/databases/" + id).status, 204);
}

// The agent killed with the database's container stopped for a consistent
// copy, then the server killed while the archive arrives: neither backup
// stays "running".
TEST_F(DatabaseStateE2E, BackupsCutOffByAKilledAgentOrServerFail) {
  VL_SKIP_UNLESS(HaveImage("postgres:15"), "no postgres:15 in the test engine");
  auto db = HealthyPostgres("e2e-cutoff");
  ASSERT_TRUE(db.contains("id")) << db.dump();
  const std::string id = db["id"], dep = db["deploymentId"];

  ASSERT_NO_FATAL_FAILURE(RestartAgent({{"VL_FAULT_POINT", "backup-quiesced"}}));
  auto b = Call("POST", "/api/databases/" + id + "/backups", R"({"consistent":true})");
  ASSERT_EQ(b.status, 202) << b.body;
  const std::string first = json::parse(b.body)["backupId"];
  ASSERT_TRUE(Eventually([&] { return agent_->Exited(); }, 120s)) << Logs();
  auto ended = BackupEnded(first, 90s);
  EXPECT_EQ(ended["status"], "failed");
  EXPECT_EQ(ended["message"], "the agent's session ended before the backup finished");

  // The copy left the container stopped; it runs again before the next backup.
  ASSERT_NO_FATAL_FAILURE(RestartAgent({}));
  auto started = Docker(docker_host_, {"start", "vl-" + dep + "-db"});
  ASSERT_TRUE(started && started->exit_code == 0);
  ASSERT_NO_FATAL_FAILURE(WaitDatabaseHealthy(id));

  const std::string before = LastHeartbeat();
  StopServer();
  sys_->SetServerEnv({{"VL_FAULT_POINT", "backup-upload-received"}});
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(WaitNewSession(before));
  b = Call("POST", "/api/databases/" + id + "/backups", R"({"consistent":false})");
  ASSERT_EQ(b.status, 202) << b.body;
  const std::string second = json::parse(b.body)["backupId"];
  ASSERT_TRUE(Eventually([&] { return sys_->ServerExited(); }, 120s)) << Logs();
  // Without an agent, nothing but the start-up sweep can end it.
  agent_.reset();
  StopServer();
  sys_->SetServerEnv({});
  ASSERT_NO_FATAL_FAILURE(StartServer());
  auto b2 = Get("/api/backups/" + second);
  EXPECT_EQ(b2["status"], "failed") << b2.dump();
  EXPECT_EQ(b2["message"], "the server restarted before the backup finished");
  EXPECT_EQ(Get("/api/backups/" + first)["status"], "failed");
}

}  // namespace
}  // namespace vl::e2e
