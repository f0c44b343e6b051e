// The agent's link to the real vl-quorlane and its database: replayed samples
// are stored once, sessions the server turns away leave nothing in the
// offline buffer, and a copied identity does not take the server's session
// from the agent that holds it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <set>

#include "internal/agent/health/health.h"
#include "internal/agent/state/state.h"
#include "internal/agent/stream/runner_testing.h"
#include "internal/shared/text/timefmt.h"
#include "tests/e2e_fleet.h"

namespace vl::e2e {
namespace {

using agent::stream::testing::LogCapture;
using agent::stream::testing::RunningAgent;

class AgentLinkTest : public ServerTest {
 protected:
  std::string StateDir() {
    std::string d = (dir_ / "agent").string();
    ::mkdir(d.c_str(), 0700);
    return d;
  }
};

TEST_F(AgentLinkTest, SessionBrokenMidFlushStoresEachSampleOnce) {
  const std::string state = StateDir() + "/state.json";
  // Samples from an hour ago, one a second: what a long disconnection leaves.
  constexpr int kBuffered = 60;
  const auto first = std::chrono::system_clock::now() - 1h;
  std::vector<agent::health::Sample> old;
  for (int i = 0; i < kBuffered; ++i)
    old.push_back({first + std::chrono::seconds(i), {.CPUPercent = static_cast<double>(i)}});
  ASSERT_TRUE(
      agent::health::Buffer(StateDir() + "/" + agent::health::kBufferFileName).writeAll(old));

  LogCapture logs;
  agent::stream::Runner r;
  agent::stream::testing::baseRunner(r, grpc_, logs);
  r.Token = EnrollToken();
  r.StatePath = state;
  r.randUpTo = [](uint64_t) { return uint64_t{0}; };
  // The session breaks after the 20th buffered sample went out: the server
  // stops (its service manager's SIGTERM) while the agent waits, then starts again.
  std::mutex mu;
  std::condition_variable cv;
  bool broken = false, stopped = false;
  int flushed = 0;
  r.onHeartbeatWritten = [&](const ::agent::v1::Heartbeat& hb) {
    if (hb.sent_at().seconds() >= std::chrono::system_clock::to_time_t(first + 10min)) return;
    std::unique_lock<std::mutex> l(mu);
    if (++flushed != 20) return;
    broken = true;
    cv.notify_all();
    cv.wait_for(l, 60s, [&] { return stopped; });
  };
  RunningAgent running(r);
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, 60s, [&] { return broken; })) << Logs() << logs.Text();
  }
  StopServer();
  {
    std::lock_guard<std::mutex> l(mu);
    stopped = true;
    cv.notify_all();
  }
  ASSERT_NO_FATAL_FAILURE(StartServer());
  auto login = Call("POST", "/api/auth/login",
                    nlohmann::json{{"email", email_}, {"password", password_}}.dump());
  ASSERT_EQ(login.status, 200);
  bearer_ = "Bearer " + nlohmann::json::parse(login.body).at("token").get<std::string>();

  auto servers = Servers();
  ASSERT_EQ(servers.size(), 1u);
  const std::string id = servers[0].at("id");
  // Every buffered sample arrives, each exactly once, however often it was sent.
  std::multiset<std::string> times;
  auto stored = [&] {
    times.clear();
    auto got = Call("GET", "/api/servers/" + id + "/metrics?since=2h");
    auto j = nlohmann::json::parse(got.body, nullptr, false);
    if (!j.is_array()) return false;
    for (const auto& s : j) {
      auto at = ParseRFC3339(s.value("recordedAt", ""));
      if (at && *at < first + 10min) times.insert(s.value("recordedAt", ""));
    }
    return times.size() >= static_cast<size_t>(kBuffered);
  };
  ASSERT_TRUE(Eventually(stored, 60s)) << times.size() << "\n" << Logs() << logs.Text();
  std::this_thread::sleep_for(2s);  // late copies would land now
  ASSERT_TRUE(stored());
  EXPECT_EQ(times.size(), static_cast<size_t>(kBuffered));
  EXPECT_EQ(std::set<std::string>(times.begin(), times.end()).size(),
            static_cast<size_t>(kBuffered));
  // The replay really happened: the agent resent what the broken session held.
  EXPECT_NE(logs.Text().find("msg=\"flushing buffered heartbeats\" count="), std::string::npos);
  EXPECT_GT(flushed, kBuffered) << logs.Text();
}

TEST_F(AgentLinkTest, RefusedSessionsBufferNothing) {
  const std::string dir = StateDir();
  // An identity the server does not know: every session is refused.
  ASSERT_TRUE(agent::state::Save(dir + "/state.json", {NewUUID(), std::string(64, 'a')}));
  LogCapture logs;
  agent::stream::Runner r;
  agent::stream::testing::baseRunner(r, grpc_, logs);
  r.StatePath = dir + "/state.json";
  r.heartbeatOverride = 1h;  // no offline sample is due in this test
  r.randUpTo = [](uint64_t) { return uint64_t{0}; };
  std::atomic<int> attempts{0};
  r.onBackoff = [&](std::chrono::nanoseconds) { ++attempts; };
  RunningAgent running(r);
  ASSERT_TRUE(Eventually([&] { return attempts >= 3; }, 30s)) << logs.Text();
  running.Stop();
  EXPECT_NE(logs.Text().find("unknown server"), std::string::npos) << logs.Text();
  EXPECT_FALSE(fs::exists(dir + "/" + agent::health::kBufferFileName))
      << testsupport::Slurp(dir + "/" + agent::health::kBufferFileName);
}

// A second agent with a copy of the first one's identity (a copied state
// folder): the session that holds the server keeps it. The copy is turned
// away at every attempt, before anything it sends is read, and asks again at
// its usual back-off with an error that names the identity; the first agent's
// session is never broken, so one series is stored and nobody takes turns.
// Once the first agent has gone, the copy gets in at its next attempt.
TEST_F(AgentLinkTest, ACopiedIdentityIsTurnedAwayWhileTheHolderLives) {
  const std::string dirA = StateDir(), dirB = (dir_ / "copy").string();
  ::mkdir(dirB.c_str(), 0700);
  LogCapture logsA, logsB;
  agent::stream::Runner a, b;
  std::atomic<int> beatsA{0}, beatsB{0};
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> waitsA, waitsB;
  for (auto* r : {&a, &b}) {
    const bool first = r == &a;
    agent::stream::testing::baseRunner(*r, grpc_, first ? logsA : logsB);
    r->StatePath = (first ? dirA : dirB) + "/state.json";
    r->heartbeatOverride = 500ms;
    r->randUpTo = [](uint64_t) { return uint64_t{0}; };
    auto& beats = first ? beatsA : beatsB;
    r->onHeartbeatWritten = [&beats](const ::agent::v1::Heartbeat&) { ++beats; };
    auto& waits = first ? waitsA : waitsB;
    r->onBackoff = [&mu, &waits](std::chrono::nanoseconds w) {
      std::lock_guard<std::mutex> g(mu);
      waits.push_back(w);
    };
  }
  a.Token = EnrollToken();
  RunningAgent runA(a);
  ASSERT_TRUE(Eventually([&] { return beatsA >= 2; }, 30s)) << logsA.Text() << Logs();
  auto id = agent::state::Load(a.StatePath);
  ASSERT_TRUE(id && *id) << logsA.Text();
  ASSERT_TRUE(agent::state::Save(b.StatePath, **id));
  const std::string server = (*id)->ServerID;
  auto serverLines = [&](const std::string& msg) {
    const std::string log = Logs();
    const std::string want = "msg=\"" + msg + "\" server_id=" + server;
    size_t n = 0;
    for (size_t at = 0; (at = log.find(want, at)) != std::string::npos; ++at) ++n;
    return n;
  };

  RunningAgent runB(b);
  ASSERT_TRUE(Eventually(
      [&] {
        std::lock_guard<std::mutex> g(mu);
        return waitsB.size() >= 3;
      },
      60s))
      << logsB.Text() << Logs();
  const int heldBeats = beatsA;
  ASSERT_TRUE(Eventually([&] { return beatsA >= heldBeats + 3; }, 30s)) << logsA.Text();
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_TRUE(waitsA.empty()) << logsA.Text();  // the holder's session was never broken
    // The copy's usual pace: half the doubling back-off, as randomised here.
    EXPECT_EQ(std::vector<std::chrono::nanoseconds>(waitsB.begin(), waitsB.begin() + 3),
              (std::vector<std::chrono::nanoseconds>{500ms, 1s, 2s}));
  }
  EXPECT_EQ(serverLines("agent connected"), 1u) << Logs();
  EXPECT_GE(serverLines("agent session refused: another agent holds this server's session"), 3u);
  EXPECT_EQ(serverLines("agent session replaced by a newer session of the same server"), 0u);
  const std::string textB = logsB.Text();
  EXPECT_NE(textB.find("level=ERROR msg=\"another agent is connected with this server's "
                       "identity; reconnecting later\" server_id=" +
                       server),
            std::string::npos)
      << textB;

  // The holder gone, its session hands over at once: the copy's next attempt gets in.
  runA.Stop();
  ASSERT_TRUE(Eventually([&] { return serverLines("agent connected") == 2; }, 60s))
      << logsB.Text() << Logs();
  const int beatsNow = beatsB;
  ASSERT_TRUE(Eventually([&] { return beatsB >= beatsNow + 2; }, 30s)) << logsB.Text();
  runB.Stop();
}

}  // namespace
}  // namespace vl::e2e
