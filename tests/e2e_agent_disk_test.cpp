// The agent's state folder on a small disk of its own, against the real
// vl-quorlane: the one-time token is spent only for an identity the agent can
// keep, and an identity the disk did not take at once is written when room
// returns, while the session runs.

#include <gtest/gtest.h>

#include "internal/agent/state/state.h"
#include "internal/agent/stream/runner_testing.h"
#include "internal/shared/testsupport/tmpfs.h"
#include "tests/e2e_fleet.h"

namespace vl::e2e {
namespace {

using agent::stream::testing::LogCapture;
using agent::stream::testing::RunningAgent;

class AgentDiskTest : public ServerTest {
 protected:
  void StartAgentBinary(const std::string& token, const std::string& statePath) {
    {
      std::ofstream cfg(dir_ / "agent.yaml");
      cfg << "server: " << grpc_ << "\n"
          << "token: " << token << "\n"
          << "state_path: " << statePath << "\n"
          << "container_host: unix:///nonexistent/docker.sock\n";
    }
    agent_.reset();
    ProcessOptions o;
    o.argv = {VL_AGENT_BIN, "--config=" + (dir_ / "agent.yaml").string()};
    agent_.emplace("vl-agent", o);
  }

  // An in-process agent with the test's seams, talking to the real server.
  void FillRunner(agent::stream::Runner& r, LogCapture& logs, const std::string& statePath) {
    agent::stream::testing::baseRunner(r, grpc_, logs);
    r.StatePath = statePath;
    r.heartbeatOverride = 1s;
    r.identityRetryEvery = 200ms;
  }
};

TEST_F(AgentDiskTest, FullBeforeEnrollmentStopsWithoutSpendingTheToken) {
  VL_REQUIRE_TMPFS(disk, 256 * 1024);
  const std::string token = EnrollToken();
  ASSERT_FALSE(token.empty());
  const std::string statePath = *disk / "agent/state.json";
  ::mkdir((*disk / "agent").c_str(), 0700);
  disk->Fill();

  StartAgentBinary(token, statePath);
  ASSERT_TRUE(Eventually([&] { return agent_->Exited(); }, 30s)) << Logs();
  const std::string log = agent_->Log();
  EXPECT_NE(log.find("level=ERROR msg=\"agent stopped\""), std::string::npos) << log;
  EXPECT_NE(log.find("state folder " + *disk / "agent" +
                     " cannot keep the agent identity: no space left on device"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("enrolled with control plane"), std::string::npos) << log;
  EXPECT_TRUE(Servers().empty()) << Logs();

  // Room again: the same token still enrolls.
  disk->Free();
  StartAgentBinary(token, statePath);
  ASSERT_TRUE(Eventually(
      [&] {
        auto s = Servers();
        return s.size() == 1 && s[0].value("status", "") == "online";
      },
      30s))
      << Logs();
  ASSERT_TRUE(Eventually([&] { return fs::exists(statePath); }, 10s)) << Logs();
  agent_.reset();  // before its disk goes
}

TEST_F(AgentDiskTest, FullAfterEnrollmentKeepsTheSessionAndWritesTheIdentityLater) {
  VL_REQUIRE_TMPFS(disk, 256 * 1024);
  const std::string token = EnrollToken();
  ASSERT_FALSE(token.empty());
  const std::string statePath = *disk / "state.json";

  LogCapture logs;
  agent::stream::Runner r;
  FillRunner(r, logs, statePath);
  r.Token = token;
  std::string enrolledAs;
  // The disk fills between the check and the write.
  r.onEnrolled = [&](const agent::state::Identity& id) {
    enrolledAs = id.ServerID;
    disk->Fill();
  };
  RunningAgent running(r);

  ASSERT_TRUE(Eventually(
      [&] {
        auto s = Servers();
        return s.size() == 1 && s[0].value("status", "") == "online";
      },
      30s))
      << Logs() << logs.Text();
  ASSERT_FALSE(enrolledAs.empty());
  const std::string text = logs.Text();
  EXPECT_NE(text.find("level=ERROR msg=\"failed to persist agent state, retrying while the "
                      "session runs\" server_id=" +
                      enrolledAs + " folder=" + disk->path()),
            std::string::npos)
      << text;
  EXPECT_FALSE(fs::exists(statePath));

  // Heartbeats go on while the disk is full.
  auto heartbeatAt = [&] { return Servers()[0].value("lastHeartbeatAt", ""); };
  const std::string first = heartbeatAt();
  ASSERT_TRUE(Eventually([&] { return heartbeatAt() != first; }, 10s)) << Logs() << logs.Text();

  disk->Free();
  ASSERT_TRUE(Eventually([&] { return fs::exists(statePath); }, 10s)) << logs.Text();
  auto saved = agent::state::Load(statePath);
  ASSERT_TRUE(saved && saved->has_value());
  EXPECT_EQ((*saved)->ServerID, enrolledAs);
  EXPECT_EQ((*saved)->Credential, r.agentCredential);
  EXPECT_NE(logs.Text().find("msg=\"agent identity saved\" server_id=" + enrolledAs),
            std::string::npos);
  auto servers = Servers();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].value("id", ""), enrolledAs);
  EXPECT_EQ(servers[0].value("status", ""), "online");
  EXPECT_EQ(running.Stop().Message(), "context canceled");
}

}  // namespace
}  // namespace vl::e2e
