// The control plane's own database under faults, with the real server, agent and engine: a
// password rotation whose vault write fails while that database is away leaves the managed
// database and the vault agreeing; a second server on the same database waits as a standby,
// undoes nothing of the active one's work, and takes over when the active one dies or hangs;
// a hung one that runs again serves no more; a schedule due while the lock is taken from the
// active server fires once.
#include <signal.h>

#include "internal/shared/scope/scope_exit.h"
#include "internal/shared/testsupport/idle_command.h"
#include "internal/shared/testsupport/tcp_relay.h"
#include "internal/shared/text/timefmt.h"
#include "tests/e2e_fleet.h"
#include "tests/e2e_pg.h"

namespace vl::e2e {
namespace {

using nlohmann::json;

// The process's state letter from /proc ('T' when stopped), or 0.
char ProcessState(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// The server reaches its database through a relay the test cuts, which to the server is its
// database going away (the shared test database stays up for the other tests).
class ControlPlaneE2E : public FleetTest {
 protected:
  // The first column of a statement on the control plane's own database, rows joined by ",".
  std::optional<std::string> ControlQuery(const std::string& sql) {
    return ColumnAt(sys_->DatabaseURL(), sql);
  }
  // A second server on the same database, with the same flags and addresses (so on the same
  // host its sockets are handed over), its own backup folder, and the environment given.
  std::unique_ptr<systemtest::BackgroundProcess> StartTwin(
      std::vector<std::pair<std::string, std::string>> env = {}) {
    ProcessOptions twin = sys_->ServerProcess();
    for (auto& a : twin.argv)
      if (a.starts_with("--backup-dir=")) a = TwinBackupArg();
    twin.extra_env = std::move(env);
    return std::make_unique<systemtest::BackgroundProcess>("vl-quorlane twin", twin);
  }
  std::string TwinBackupArg() { return "--backup-dir=" + (sys_->Dir() / "twin-backups").string(); }
  // A connection may wait in the sockets' queue for a server that never
  // takes it: each try gives up after a while.
  bool Healthy() {
    auto h = httpserver::testing::FetchWithin(5s, http_, "GET", "/api/health");
    return h && h->status == 200;
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  ControlPlaneE2E() {
    const char* url = std::getenv("VL_TEST_DATABASE_URL");
    if (url == nullptr) return;
    // postgres://user@host:port/db
    std::string u = url;
    auto at = u.find('@'), colon = u.find(':', at), slash = u.find('/', at);
    if (at == std::string::npos || colon == std::string::npos || slash == std::string::npos) return;
    relay_.emplace(u.substr(at + 1, colon - at - 1), std::stoi(u.substr(colon + 1, slash - colon)));
    db_address_ = "127.0.0.1:" + std::to_string(relay_->Port());
  }
  std::optional<testsupport::TcpRelay> relay_;
};

class RotationFaultE2E : public ControlPlaneE2E {
 protected:
  RotationFaultE2E() { server_env_ = {{"VL_FAULT_POINT", "rotate-before-vault-write:stop"}}; }
};

// The database took the new password, then the control plane's database went away before the
// vault could store it: the database is given the stored password back, so once the control
// plane's database is back, what reveal shows is what the database takes.
TEST_F(RotationFaultE2E, VaultWriteFailureLeavesDatabaseAndVaultAgreeing) {
  VL_SKIP_UNLESS(HaveImage("postgres:15"), "no postgres:15 in the test engine");
  ASSERT_TRUE(relay_);
  const int port = FreePort();
  auto created = Call("POST", "/api/databases",
                      json{{"engine", "postgresql"},
                           {"version", "15"},
                           {"name", "e2e-rotfail"},
                           {"serverId", server_id_},
                           {"port", port},
                           {"memoryMb", 256}}
                          .dump());
  ASSERT_EQ(created.status, 202) << created.body;
  const auto db = json::parse(created.body)["database"];
  const std::string id = db["id"], secret = db["adminSecretId"];
  ASSERT_NO_FATAL_FAILURE(WaitDatabaseHealthy(id));
  // Reveal answers 503 while the control plane's database is away.
  auto reveal = [&] {
    auto r = Call("POST", "/api/secrets/" + secret + "/reveal");
    return r.status == 200 ? json::parse(r.body).value("value", "") : "";
  };
  const std::string stored = reveal();
  ASSERT_TRUE(Eventually([&] { return Query(port, "dbadmin", stored, "SELECT 1").empty(); }, 120s))
      << Logs();

  // The rotation stops at the named step: the database has the new password, the vault not yet.
  std::optional<httpserver::testing::ClientResponse> answer;
  std::thread rotate([&] { answer = Call("POST", "/api/secrets/" + secret + "/rotate"); });
  const int pid = sys_->ServerPid();
  ASSERT_GT(pid, 0);
  bool stopped = Eventually([&] { return ProcessState(pid) == 'T'; }, 60s);
  if (!stopped) ::kill(pid, SIGKILL);  // lets the request thread end
  ASSERT_TRUE(stopped) << Logs();
  relay_->Cut();
  ::kill(pid, SIGCONT);
  rotate.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 502) << answer->body << "\n" << Logs();
  auto j = json::parse(answer->body, nullptr, false);
  EXPECT_EQ(j.value("error", "")
                .rfind("the new password could not be stored, so the database was "
                       "given its previous password back",
                       0),
            0u)
      << answer->body;
  EXPECT_FALSE(j.contains("newPassword"));

  relay_->Resume();
  std::string after;
  ASSERT_TRUE(Eventually(
      [&] {
        after = reveal();
        return !after.empty();
      },
      60s))
      << Logs();
  EXPECT_EQ(after, stored) << Logs();
  EXPECT_EQ(Query(port, "dbadmin", after, "SELECT 1"), "");
  // The server kept its active lock through the outage.
  EXPECT_TRUE(Eventually(
      [&] { return Logs().find("holding the active lock again") != std::string::npos; }, 30s))
      << Logs();
  EXPECT_FALSE(sys_->ServerExited());
  EXPECT_EQ(Call("DELETE", "/api/databases/" + id).status, 204);
}

// A second server on the same database waits, touching nothing, until the first one dies; then
// it takes over on the same addresses and the agent comes back to it.
TEST_F(ControlPlaneE2E, StandbyWaitsThenTakesOver) {
  // A rollout in flight on the active server: its service turns healthy only when told.
  const std::string compose =
      "services:\n  app:\n    image: busybox:latest\n    command: " +
      std::string(testsupport::kIdleComposeCommand) +
      "\n"
      "    healthcheck:\n      test: [\"CMD-SHELL\", \"test -f /tmp/ready\"]\n"
      "      interval: 1s\n      retries: 300\n";
  auto file = Call("POST", "/api/compose-files",
                   json{{"name", "e2e-standby"}, {"content", compose}}.dump());
  ASSERT_EQ(file.status, 201) << file.body;
  auto created = Call("POST", "/api/deployments",
                      json{{"composeFileId", json::parse(file.body)["id"]},
                           {"serverId", server_id_},
                           {"name", "e2e-standby"}}
                          .dump());
  ASSERT_TRUE(created.status == 201 || created.status == 202) << created.body;
  const std::string dep = json::parse(created.body).value("deploymentId", "");
  ASSERT_FALSE(dep.empty()) << created.body;
  auto phase = [&] { return Get("/api/deployments/" + dep).value("phase", ""); };
  ASSERT_TRUE(Eventually(
      [&] {
        auto p = phase();
        return p == "verifying" || p == "running" || p == "creating";
      },
      120s))
      << phase() << Logs();

  // The standby: the same database and addresses, its own backup folder.
  ProcessOptions twin = sys_->ServerProcess();
  const std::string standbyDir = "--backup-dir=" + (sys_->Dir() / "standby-backups").string();
  for (auto& a : twin.argv)
    if (a.starts_with("--backup-dir=")) a = standbyDir;
  systemtest::BackgroundProcess standby("vl-quorlane standby", twin);
  ASSERT_TRUE(Eventually(
      [&] { return standby.Log().find("waiting as a standby") != std::string::npos; }, 60s))
      << standby.Log();
  // Standing by, it has neither listened nor swept: checked now and again once the rollout
  // below has ended on the active server, all of which the standby sat through.
  auto untouched = [&](const char* when) {
    EXPECT_EQ(standby.Log().find("listening"), std::string::npos) << when << standby.Log();
    EXPECT_EQ(standby.Log().find("interrupted"), std::string::npos) << when << standby.Log();
    EXPECT_NE(phase(), "failed") << when;
  };
  untouched("once waiting");

  // The rollout ends on the active server, as the agent reports it.
  std::string cid;
  ASSERT_TRUE(Eventually(
      [&] {
        auto ps = Docker(docker_host_,
                         {"ps", "-q", "--filter", "label=vantorelwick.deployment_id=" + dep});
        if (ps && ps->exit_code == 0) cid = ps->stdout_data.substr(0, ps->stdout_data.find('\n'));
        return !cid.empty();
      },
      120s))
      << phase() << Logs();
  auto revision = [&] {
    auto list = Get("/api/deployments/" + dep + "/revisions");
    return list.is_array() && !list.empty() ? list[0].value("status", "") : "";
  };
  EXPECT_NE(revision(), "failed");
  ASSERT_TRUE(Docker(docker_host_, {"exec", cid, "touch", "/tmp/ready"}));
  ASSERT_TRUE(Eventually([&] { return revision() == "healthy"; }, 120s)) << revision() << Logs();
  EXPECT_EQ(phase(), "running");
  untouched("after the rollout");

  // The active one dies; the standby takes over within seconds on the same address.
  const int pid = sys_->ServerPid();
  ASSERT_GT(pid, 0);
  const auto killed = Clock::now();
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(Eventually([&] { return sys_->ServerExited(); }, 10s));
  ASSERT_TRUE(Eventually(
      [&] {
        auto h = httpserver::testing::Fetch(http_, "GET", "/api/health");
        return h && h->status == 200;
      },
      20s))
      << standby.Log();
  EXPECT_LT(Clock::now() - killed, testsupport::Scaled(20s));
  EXPECT_NE(standby.Log().find("took over as the active control plane"), std::string::npos);
  // The agent's session comes back to it: a heartbeat recorded after the takeover.
  const auto before = Get("/api/servers")[0].value("lastHeartbeatAt", "");
  EXPECT_TRUE(Eventually(
      [&] {
        auto s = Get("/api/servers");
        return s.is_array() && s.size() == 1 && s[0].value("status", "") == "online" &&
               s[0].value("lastHeartbeatAt", "") != before;
      },
      90s))
      << standby.Log() << Logs();
  EXPECT_EQ(phase(), "running");
}

}  // namespace
}  // namespace vl::e2e

namespace vl::e2e {
namespace {

// The active server hangs (SIGSTOP) while its standby on the same host waits with the same
// flags and addresses: the standby ends the hung one's lock session once its lease has run out,
// takes over on the same sockets and the agent comes back to it. When the old one runs again it
// stops serving and waits as a standby; what it would have written on its way out (its agent's
// session ended) does not land, and it never takes the lock back. Killing the new active one
// then hands everything back to it.
TEST_F(ControlPlaneE2E, AHungActiveServerIsReplacedAndNeverServesAgain) {
  auto twin = StartTwin();
  ASSERT_TRUE(Eventually(
      [&] {
        auto l = twin->Log();
        return l.find("waiting as a standby") != std::string::npos &&
               l.find("keeping the sockets of this host's control plane") != std::string::npos;
      },
      60s))
      << twin->Log();
  const int old_pid = sys_->ServerPid();
  ASSERT_GT(old_pid, 0);
  const std::string before = Get("/api/servers")[0].value("lastHeartbeatAt", "");

  const auto stopped = Clock::now();
  ASSERT_EQ(::kill(old_pid, SIGSTOP), 0);
  ScopeExit resumed([old_pid] { ::kill(old_pid, SIGCONT); });
  ASSERT_TRUE(Eventually([&] { return Healthy(); }, 60s)) << twin->Log();
  const auto serving = Clock::now() - stopped;
  EXPECT_NE(twin->Log().find("the active control plane's lease ran out"), std::string::npos)
      << twin->Log();
  EXPECT_NE(twin->Log().find("took over as the active control plane\" term=2"), std::string::npos)
      << twin->Log();
  // The agent's session comes back: a heartbeat recorded by the new active server.
  ASSERT_TRUE(Eventually(
      [&] {
        auto s = Servers();
        return s.size() == 1 && s[0].value("status", "") == "online" &&
               s[0].value("lastHeartbeatAt", "") != before;
      },
      120s))
      << twin->Log() << Logs();
  const auto agents_back = Clock::now() - stopped;
  std::printf("hung active server: health after %.1f s, the agent after %.1f s\n",
              std::chrono::duration<double>(serving).count(),
              std::chrono::duration<double>(agents_back).count());

  // The old server runs again.
  const size_t standbys = Count(sys_->Logs(), "waiting as a standby");
  ASSERT_EQ(::kill(old_pid, SIGCONT), 0);
  resumed.Dismiss();
  ASSERT_TRUE(
      Eventually([&] { return Count(sys_->Logs(), "waiting as a standby") > standbys; }, 60s))
      << sys_->Logs();
  EXPECT_NE(sys_->Logs().find("stopped serving: this process is no longer the active control "
                              "plane; starting again as a standby"),
            std::string::npos)
      << sys_->Logs();
  EXPECT_EQ(sys_->ServerPid(), old_pid) << "it runs on as the same process";
  EXPECT_TRUE(Healthy());
  EXPECT_EQ(ControlQuery("SELECT epoch FROM control_plane_epoch"), "2");
  const int twin_pid = systemtest::PidWithArgument(TwinBackupArg());
  ASSERT_GT(twin_pid, 0);
  EXPECT_EQ(ControlQuery("SELECT pid FROM control_plane_lease"), std::to_string(twin_pid));
  // Its agent session ended when it ran again; that end was not written over the new active
  // one's record of the same agent.
  auto s = Servers();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].value("status", ""), "online") << s.dump();

  // The new active one dies: the old one, a standby again, takes over at once.
  ::kill(twin_pid, SIGKILL);
  ASSERT_TRUE(Eventually([&] { return twin->Exited(); }, 20s));
  ASSERT_TRUE(Eventually(
      [&] {
        return sys_->Logs().find("took over as the active control plane\" term=3") !=
               std::string::npos;
      },
      60s))
      << sys_->Logs();
  ASSERT_TRUE(Eventually([&] { return Healthy(); }, 60s)) << sys_->Logs();
}

// The control plane's agent actions of a schedule fire once even when the lock is taken from
// the active server just as it fires one: it stops (at a named step) right before it claims the
// due schedule, only its lock's session is ended, the standby takes over, and the old one then
// goes on with its claim.
class ScheduleFenceE2E : public ControlPlaneE2E {
 protected:
  ScheduleFenceE2E() { server_env_ = {{"VL_FAULT_POINT", "schedule-claim:stop"}}; }
};

TEST_F(ScheduleFenceE2E, AScheduleDueWhileTheLockIsTakenAwayFiresOnce) {
  const std::string name = "e2e-fence-" + RandomHex(4);
  auto run = Docker(docker_host_, {"run", "-d", "--name", name, "busybox:latest", "sleep", "3600"});
  ASSERT_TRUE(run && run->exit_code == 0) << (run ? run->stderr_data : run.error().Message());
  const std::string container = run->stdout_data.substr(0, run->stdout_data.find('\n'));
  ScopeExit removed([&] { Docker(docker_host_, {"rm", "-f", name}); });

  auto twin = StartTwin();  // without the fault point
  ASSERT_TRUE(Eventually(
      [&] { return twin->Log().find("waiting as a standby") != std::string::npos; }, 60s))
      << twin->Log();
  auto created = Call("POST", "/api/schedules",
                      json{{"serverId", server_id_},
                           {"containerId", container},
                           {"containerName", name},
                           {"action", "stop"},
                           {"scheduleType", "once"},
                           {"runOnceAt", FormatRFC3339(std::chrono::system_clock::now() + 2s)}}
                          .dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string schedule = json::parse(created.body).value("id", "");

  // The active server's next tick stops it right before the claim.
  const int pid = sys_->ServerPid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(Eventually([&] { return ProcessState(pid) == 'T'; }, 120s)) << Logs();
  ScopeExit resumed([pid] { ::kill(pid, SIGCONT); });
  // Only the lock's own session is ended.
  auto ended = ControlQuery(
      "SELECT pg_terminate_backend(pid, 5000) FROM pg_locks WHERE locktype = 'advisory' AND "
      "granted AND classid = x'766c2d71'::bigint::oid AND objid = x'756f726c'::bigint::oid AND "
      "database = (SELECT oid FROM pg_database WHERE datname = current_database())");
  ASSERT_EQ(ended, "t");
  ASSERT_TRUE(Eventually(
      [&] {
        return twin->Log().find("took over as the active control plane") != std::string::npos;
      },
      60s))
      << twin->Log();
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  resumed.Dismiss();

  // The new active server fires it at its first tick; the old one never does. (The stop
  // itself may outlast its 20 s on a busy engine: a firing that failed is still the one.)
  auto fired = [&](const std::string& log) {
    return Count(log, "scheduled container action fired\" schedule_id=" + schedule) +
           Count(log, "scheduled container action failed\" schedule_id=" + schedule);
  };
  ASSERT_TRUE(Eventually([&] { return fired(twin->Log()) > 0; }, 120s)) << twin->Log() << Logs();
  nlohmann::json mine;
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& x : Get("/api/schedules"))
          if (x.value("id", "") == schedule) mine = x;
        return mine.value("lastRunStatus", "") != "running";
      },
      60s))
      << mine.dump();
  const std::string outcome = mine.value("lastRunStatus", "");
  EXPECT_TRUE(outcome == "completed" || outcome.starts_with("failed: ")) << mine.dump();
  EXPECT_FALSE(mine.value("enabled", true));
  if (outcome == "completed") {
    auto state = Docker(docker_host_, {"inspect", "-f", "{{.State.Running}}", name});
    ASSERT_TRUE(state && state->exit_code == 0);
    EXPECT_EQ(state->stdout_data, "false\n");
  }
  // The old server has gone past its claim once it says what came of it, or once it has
  // started again as a standby (which ends a firing that had not reached its claim yet).
  auto past_claim = [&](const std::string& log) {
    return fired(log) > 0 ||
           Count(log,
                 "schedule not fired: this control plane is no longer the active one\" "
                 "schedule_id=" +
                     schedule) > 0 ||
           Count(log, "failed to record schedule run\" schedule_id=" + schedule) > 0 ||
           Count(log, "stopped serving: this process is no longer the active control plane") > 0;
  };
  ASSERT_TRUE(Eventually([&] { return past_claim(Logs()); }, 120s)) << Logs();
  EXPECT_EQ(fired(Logs()), 0u) << Logs();
  EXPECT_EQ(fired(twin->Log()), 1u) << twin->Log();
}

}  // namespace
}  // namespace vl::e2e
