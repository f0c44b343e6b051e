// The agent runtime against misbehaving peers: an engine that answers late or
// never, a network that silently drops everything, malformed identities, and
// the control plane's own reasons for ending a session.
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/state/state.h"
#include "internal/agent/stream/fake_control_plane.h"
#include "internal/agent/stream/runner.h"
#include "internal/agent/stream/runner_testing.h"
#include "internal/agent/stream/test_peers.h"

namespace vl::agent::stream {
namespace {

using namespace testing;
using ::agent::v1::AgentMessage;
using ::agent::v1::ControlMessage;
using ::testing::HasSubstr;

const std::string kServerID = "2b0c3a0e-1111-4222-8333-444455556666";
const std::string kCredential(64, 'c');

// An agent with a stored identity that the control plane knows.
void knownAgent(Runner& r, FakeControlPlane& cp, const std::string& addr, TempDir& t,
                LogCapture& logs) {
  baseRunner(r, addr, logs);
  r.StatePath = t.path + "/identity.json";
  ASSERT_TRUE(state::Save(r.StatePath, {kServerID, kCredential}));
  cp.AddCredential(kServerID, kCredential);
}

int64_t nanosOf(const ::agent::v1::Heartbeat& hb) {
  return hb.sent_at().seconds() * 1000000000 + hb.sent_at().nanos();
}

TEST(HungEngineTest, HeartbeatsGoOnAndCommandsStayBounded) {
  TempDir t;
  FakeEngine engine(t.path + "/engine.sock", FakeEngine::Mode::kHang);
  FakeControlPlane cp;
  constexpr int kCommands = 300;
  for (int i = 0; i < kCommands; ++i) {
    ControlMessage m;
    m.mutable_inspect_container()->set_request_id("q" + std::to_string(i));
    m.mutable_inspect_container()->set_container_id("c");
    cp.SendOnConnect(m);
  }
  LogCapture logs;
  Runner r;
  knownAgent(r, cp, cp.Addr(), t, logs);
  r.ContainerHost = engine.Host();
  r.heartbeatOverride = 200ms;
  r.heartbeatListTimeout = 300ms;
  r.engineCallTimeout = 500ms;
  r.commandWorkers = 4;
  r.commandQueue = 8;
  RunningAgent a(r);
  auto answered = [](const std::vector<Received>& all) {
    std::set<std::string> ids;
    for (const auto& m : all)
      if (m.msg.has_container_detail()) ids.insert(m.msg.container_detail().request_id());
    return ids.size();
  };
  ASSERT_TRUE(cp.WaitFor(
      [&](auto& all) {
        return answered(all) == static_cast<size_t>(kCommands) && heartbeatsOf(1)(all) >= 4;
      },
      60s))
      << answered(cp.Messages()) << " answered, " << heartbeatsOf(1)(cp.Messages())
      << " heartbeats\n"
      << logs.Text().substr(0, 3000);
  a.Stop();

  int busy = 0, timedOut = 0, replies = 0;
  for (const auto& m : cp.Messages()) {
    if (m.msg.has_heartbeat()) {
      // The listing never came back: no lists, and no claim that there are none.
      EXPECT_FALSE(m.msg.heartbeat().containers_included());
      EXPECT_FALSE(m.msg.heartbeat().container_stats_included());
    }
    if (!m.msg.has_container_detail()) continue;
    ++replies;
    const auto& d = m.msg.container_detail();
    EXPECT_FALSE(d.found());
    if (d.error_message() == kBusyText)
      ++busy;
    else if (d.error_message().find("deadline") != std::string::npos)
      ++timedOut;
    else
      ADD_FAILURE() << d.error_message();
  }
  EXPECT_EQ(replies, kCommands);  // exactly one answer each
  EXPECT_GT(busy, 0);
  EXPECT_GT(timedOut, 0);
  // Four handlers, the heartbeat's listing and its version check at most.
  EXPECT_LE(engine.PeakOpen(), 8);
  EXPECT_LT(engine.Connections(), kCommands);
}

// Stack commands that wait on a hung engine hold the stack handlers only:
// a command sent behind a batch of them is carried out without waiting.
TEST(HungEngineTest, StackCommandsLeaveHandlersForTheOtherCommands) {
  TempDir t;
  FakeEngine engine(t.path + "/engine.sock", FakeEngine::Mode::kHang);
  FakeControlPlane cp;
  for (int i = 0; i < 3; ++i) {
    ControlMessage m;
    m.mutable_deploy_stack()->set_deployment_id("dep-" + std::to_string(i));
    m.mutable_deploy_stack()->set_stack_name("s");
    m.mutable_deploy_stack()->set_compose_yaml("services:\n  app:\n    image: busybox\n");
    m.mutable_deploy_stack()->set_revision(1);
    cp.SendOnConnect(m);
  }
  ControlMessage inspect;
  inspect.mutable_inspect_container()->set_request_id("q");
  inspect.mutable_inspect_container()->set_container_id("c");
  cp.SendOnConnect(inspect);
  LogCapture logs;
  Runner r;
  knownAgent(r, cp, cp.Addr(), t, logs);
  r.ContainerHost = engine.Host();
  r.engineCallTimeout = 1s;
  r.commandWorkers = 1;
  r.stackWorkers = 1;
  RunningAgent a(r);
  ASSERT_TRUE(cp.WaitFor(
      [](auto& all) {
        for (const auto& m : all)
          if (m.msg.has_container_detail()) return true;
        return false;
      },
      60s))
      << logs.Text().substr(0, 3000);
  // The third stack starts only after the first two ended; the inspection
  // was answered before that.
  for (const auto& m : cp.Messages())
    EXPECT_FALSE(m.msg.has_deploy_status() && m.msg.deploy_status().deployment_id() == "dep-2")
        << m.msg.DebugString();
  a.Stop();
}

TEST(SlowEngineTest, AnswersWithinTheDeadlineAreUsed) {
  TempDir t;
  FakeEngine engine(t.path + "/engine.sock", FakeEngine::Mode::kAnswer, 150ms);
  FakeControlPlane cp;
  LogCapture logs;
  Runner r;
  knownAgent(r, cp, cp.Addr(), t, logs);
  r.ContainerHost = engine.Host();
  r.heartbeatOverride = 300ms;
  r.heartbeatListTimeout = 3s;
  RunningAgent a(r);
  ASSERT_TRUE(cp.WaitFor([](auto& all) { return heartbeatsOf(1)(all) >= 2; }, 20s));
  a.Stop();
  for (const auto& m : cp.Messages())
    if (m.msg.has_heartbeat()) {
      EXPECT_TRUE(m.msg.heartbeat().containers_included());
    }
}

// Every engine answer takes 2 s, so each heartbeat takes that long to build,
// and with a 200 ms interval one is always being built. A reply queued during
// a build goes out before that heartbeat; the final report of a tracked
// command waits for a heartbeat begun after the command finished. Neither
// command needs the engine: pushes are disabled and the document does not parse.
TEST(SlowEngineTest, RepliesGoAtOnceAndFinalReportsFollowTheirHeartbeat) {
  TempDir t;
  const auto delay = 2s;
  FakeEngine engine(t.path + "/engine.sock", FakeEngine::Mode::kAnswer, delay);
  FakeControlPlane cp;
  ControlMessage push, deploy;
  push.mutable_push_image()->set_request_id("push");
  deploy.mutable_deploy_stack()->set_deployment_id("7d1c2f4e-0000-4000-8000-000000000001");
  deploy.mutable_deploy_stack()->set_compose_yaml("services: [");
  for (const auto* m : {&push, &deploy})
    cp.SendAfter([](const AgentMessage& in) { return in.has_heartbeat(); }, *m);
  LogCapture logs;
  Runner r;
  knownAgent(r, cp, cp.Addr(), t, logs);
  r.ContainerHost = engine.Host();
  r.heartbeatOverride = 200ms;
  r.heartbeatListTimeout = 20s;
  RunningAgent a(r);
  auto index = [](const std::vector<Received>& all, auto pred) {
    for (size_t i = 0; i < all.size(); ++i)
      if (pred(all[i].msg)) return static_cast<int>(i);
    return -1;
  };
  auto isPush = [](const AgentMessage& m) { return m.has_image_op_result(); };
  auto isReport = [](const AgentMessage& m) { return m.has_deploy_status(); };
  ASSERT_TRUE(cp.WaitFor(
      [&](auto& all) { return index(all, isPush) >= 0 && index(all, isReport) >= 0; }, 60s))
      << logs.Text().substr(0, 3000);
  a.Stop();
  const auto all = cp.Messages();
  auto heartbeatsBefore = [&](int end) {
    int n = 0;
    for (int i = 0; i < end; ++i) n += all[static_cast<size_t>(i)].msg.has_heartbeat();
    return n;
  };
  const int pushAt = index(all, isPush), reportAt = index(all, isReport);
  EXPECT_EQ(heartbeatsBefore(pushAt), 1) << "the reply waited for a heartbeat being built";
  EXPECT_EQ(all[static_cast<size_t>(pushAt)].msg.image_op_result().error_message(),
            "image builds and pushes are disabled on this server");
  EXPECT_EQ(all[static_cast<size_t>(reportAt)].msg.deploy_status().phase(),
            ::agent::v1::DEPLOY_PHASE_FAILED);
  // The heartbeat right before the report was begun after the commands were
  // sent (when the first heartbeat arrived), so it ended a build's length later.
  ASSERT_GE(reportAt, 1);
  const auto& before = all[static_cast<size_t>(reportAt - 1)];
  ASSERT_TRUE(before.msg.has_heartbeat()) << before.msg.DebugString();
  const int first = index(all, [](const AgentMessage& m) { return m.has_heartbeat(); });
  const auto commandsSent = all[static_cast<size_t>(first)].at.time_since_epoch();
  EXPECT_GE(nanosOf(before.msg.heartbeat()),
            std::chrono::duration_cast<std::chrono::nanoseconds>(commandsSent + delay).count());
}

TEST(ReconnectTest, NothingIsBuiltWhileTheControlPlaneIsAway) {
  TempDir t;
  FakeEngine engine(t.path + "/engine.sock", FakeEngine::Mode::kAnswer);
  LogCapture logs;
  Runner r;
  auto cp = std::make_unique<FakeControlPlane>();
  const int port = cp->Port();
  knownAgent(r, *cp, cp->Addr(), t, logs);
  r.ContainerHost = engine.Host();
  r.heartbeatOverride = 200ms;
  r.connectTimeout = 300ms;
  r.randUpTo = [](uint64_t) { return 0; };  // half of each back-off: 0.5s, 1s, 2s
  std::atomic<int> waits{0};
  r.onBackoff = [&](std::chrono::nanoseconds) { ++waits; };
  RunningAgent a(r);
  ASSERT_TRUE(cp->WaitFor([](auto& all) { return heartbeatsOf(1)(all) >= 2; }));
  cp.reset();  // the control plane goes away
  for (int i = 0; i < 100 && waits < 1; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GE(waits, 1);
  const int listsBefore = engine.Requests("/containers/json");
  for (int i = 0; i < 200 && waits < 3; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GE(waits, 3);  // two failed attempts since
  EXPECT_EQ(engine.Requests("/containers/json"), listsBefore);

  // Back again: the first heartbeat of the new session carries the inventory.
  FakeControlPlane back(std::nullopt, port);
  back.AddCredential(kServerID, kCredential);
  ASSERT_TRUE(back.WaitFor(
      [](auto& all) {
        for (const auto& m : all)
          if (m.msg.has_heartbeat() && m.msg.heartbeat().containers_included()) return true;
        return false;
      },
      20s));
  EXPECT_GT(engine.Requests("/containers/json"), listsBefore);
}

TEST(PartitionTest, NoHeartbeatIsLost) {
  TempDir t;
  FakeControlPlane cp;
  StallingProxy proxy(cp.Port());
  LogCapture logs;
  Runner r;
  knownAgent(r, cp, "127.0.0.1:" + std::to_string(proxy.Port()), t, logs);
  r.heartbeatOverride = 250ms;
  r.keepaliveTime = 1000ms;
  r.keepaliveTimeout = 1000ms;
  r.connectTimeout = 1s;
  r.randUpTo = [](uint64_t) { return 0; };
  std::mutex mu;
  std::vector<int64_t> written;
  std::atomic<bool> partitioned{false};
  std::atomic<int> writtenWhilePartitioned{0};
  r.onHeartbeatWritten = [&](const ::agent::v1::Heartbeat& hb) {
    std::lock_guard<std::mutex> g(mu);
    written.push_back(nanosOf(hb));
    if (partitioned) ++writtenWhilePartitioned;
  };
  std::atomic<int> waits{0};
  r.onBackoff = [&](std::chrono::nanoseconds) { ++waits; };
  RunningAgent a(r);
  ASSERT_TRUE(cp.WaitFor([](auto& all) { return heartbeatsOf(1)(all) >= 4; }, 20s));

  partitioned = true;
  proxy.Partition();
  // The agent notices by itself (keepalive), then fails to reconnect for a while.
  for (int i = 0; i < 400 && waits < 3; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GE(waits, 3);
  partitioned = false;
  proxy.Heal();

  auto allDelivered = [&](const std::vector<Received>& all) {
    std::set<int64_t> got;
    bool later = false;
    for (const auto& m : all)
      if (m.msg.has_heartbeat()) {
        got.insert(nanosOf(m.msg.heartbeat()));
        later = later || m.session >= 2;
      }
    std::lock_guard<std::mutex> g(mu);
    for (auto w : written)
      if (!got.contains(w)) return false;
    return later;
  };
  ASSERT_TRUE(cp.WaitFor(allDelivered, 60s));
  a.Stop();
  // The partition did swallow heartbeats that the stream had taken.
  EXPECT_GT(writtenWhilePartitioned, 0);
  EXPECT_THAT(logs.Text(), HasSubstr("flushing buffered heartbeats"));
}

TEST(IdentityTest, MalformedIdentitiesCountAsNone) {
  FakeControlPlane cp;
  cp.AddToken("tok");
  TempDir t;
  LogCapture logs;
  const std::string path = t.path + "/identity.json";
  // A tab in the credential would make the call metadata invalid.
  ASSERT_TRUE(state::Save(path, {kServerID, kCredential.substr(1) + "\t"}));
  {
    Runner r;
    baseRunner(r, cp.Addr(), logs);
    r.Token = "tok";
    r.StatePath = path;
    RunningAgent a(r);
    ASSERT_TRUE(cp.WaitFor([](auto& all) { return heartbeatsOf(1)(all) >= 1; }));
  }
  EXPECT_EQ(cp.Enrollments(), 1);
  EXPECT_TRUE((*state::Load(path))->Valid());
  EXPECT_THAT(logs.Text(), HasSubstr("failed to read agent state file, will re-enroll"));

  // An enrollment answer that is not a usable identity ends the start-up.
  cp.AddToken("tok-2");
  cp.SetEnrollCredential("abc\n");
  Runner r;
  baseRunner(r, cp.Addr(), logs);
  r.Token = "tok-2";
  RunningAgent a(r);
  auto err = a.WaitExit(10s);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(),
            "enrollment answered with an unusable identity: credential is not 64 hexadecimal "
            "characters");
}

TEST(SessionEndTest, TheControlPlanesReasonIsLogged) {
  FakeControlPlane cp;
  TempDir t;
  LogCapture logs;
  Runner r;
  baseRunner(r, cp.Addr(), logs);
  r.StatePath = t.path + "/identity.json";
  ASSERT_TRUE(state::Save(r.StatePath, {kServerID, kCredential}));  // unknown to cp
  std::atomic<int> waits{0};
  r.onBackoff = [&](std::chrono::nanoseconds) { ++waits; };
  r.randUpTo = [](uint64_t) { return 0; };
  RunningAgent a(r);
  for (int i = 0; i < 200 && waits < 1; ++i) std::this_thread::sleep_for(50ms);
  a.Stop();
  EXPECT_THAT(logs.Text(),
              HasSubstr("error=\"rpc error: code = Unauthenticated desc = invalid credential\""));
  EXPECT_THAT(logs.Text(), ::testing::Not(HasSubstr("code = Canceled")));
}

TEST(ListCommandTest, FailedListsAnswerAnError) {
  TempDir t;
  FakeEngine engine(t.path + "/engine.sock", FakeEngine::Mode::kAnswer);
  auto client = docker::NewClientForRuntime("docker", engine.Host());
  ASSERT_TRUE(client);
  LogCapture logs;
  Runner r;
  r.log = logs.Logger();
  Outbound out;
  auto next = [&] { return out.Next(Context::Background(), Clock::now() + 5s).msg; };
  ControlMessage m;
  m.mutable_list_images()->set_request_id("i");
  r.handle(Context::Background(), client->get(), m, out);
  auto images = next().image_list_result();
  EXPECT_EQ(images.request_id(), "i");
  // A failed list is a failure, never an empty engine.
  EXPECT_EQ(images.error_message(), "Error response from daemon: no");
  EXPECT_EQ(images.images_size(), 0);
  m.mutable_list_networks()->set_request_id("n");
  r.handle(Context::Background(), client->get(), m, out);
  EXPECT_EQ(next().network_list_result().error_message(), "Error response from daemon: no");
  m.mutable_list_volumes()->set_request_id("v");
  r.handle(Context::Background(), client->get(), m, out);
  EXPECT_EQ(next().volume_list_result().error_message(), "Error response from daemon: no");
  EXPECT_THAT(logs.Text(), HasSubstr("failed to list volumes"));
  // Without an engine the lists are empty and carry no text.
  r.handle(Context::Background(), nullptr, m, out);
  auto none = next().volume_list_result();
  EXPECT_EQ(none.request_id(), "v");
  EXPECT_EQ(none.error_message(), "");
}

// A handler that throws is logged with its command's kind and what it threw,
// the command still gets its failed result, and the agent goes on with the
// next command on the same session.
TEST(HandlerFailureTest, AThrowingHandlerIsLoggedAndAnsweredAndTheAgentGoesOn) {
  TempDir t;
  FakeControlPlane cp;
  ControlMessage boomInspect, boomDeploy, after;
  boomInspect.mutable_inspect_container()->set_request_id("boom-1");
  boomInspect.mutable_inspect_container()->set_container_id("c");
  boomDeploy.mutable_deploy_stack()->set_deployment_id("7d1c2f4e-0000-4000-8000-0000000000b0");
  boomDeploy.mutable_deploy_stack()->set_stack_name("s");
  boomDeploy.mutable_deploy_stack()->set_revision(3);
  after.mutable_inspect_container()->set_request_id("after");
  after.mutable_inspect_container()->set_container_id("c");
  for (const auto* m : {&boomInspect, &boomDeploy}) cp.SendOnConnect(*m);
  // Sent once both failures are answered, so it runs after them.
  cp.SendAfter(
      [n = 0](const AgentMessage& in) mutable {
        n += in.has_container_detail() || in.has_deploy_status();
        return n == 2;
      },
      after);
  LogCapture logs;
  Runner r;
  knownAgent(r, cp, cp.Addr(), t, logs);
  r.onCommand = [](const ControlMessage& m) {
    if (m.inspect_container().request_id() != "after") throw std::runtime_error("no such row");
  };
  RunningAgent a(r);
  auto detailOf = [](const std::vector<Received>& all,
                     const std::string& id) -> std::optional<::agent::v1::ContainerDetail> {
    for (const auto& m : all)
      if (m.msg.has_container_detail() && m.msg.container_detail().request_id() == id)
        return m.msg.container_detail();
    return std::nullopt;
  };
  ASSERT_TRUE(cp.WaitFor([&](auto& all) { return detailOf(all, "after").has_value(); }, 30s))
      << logs.Text().substr(0, 3000);
  a.Stop();

  const auto all = cp.Messages();
  auto failed = detailOf(all, "boom-1");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error_message(), "agent handler failed: no such row");
  int deployFailed = 0;
  for (const auto& m : all)
    if (m.msg.has_deploy_status()) {
      EXPECT_EQ(m.msg.deploy_status().phase(), ::agent::v1::DEPLOY_PHASE_FAILED);
      EXPECT_EQ(m.msg.deploy_status().message(), "agent handler failed: no such row");
      EXPECT_EQ(m.msg.deploy_status().revision(), 3);
      ++deployFailed;
    }
  EXPECT_EQ(deployFailed, 1);
  EXPECT_THAT(detailOf(all, "after")->error_message(), Not(HasSubstr("agent handler failed")));
  const std::string text = logs.Text();
  for (const auto& [pool, kind] : std::vector<std::pair<std::string, std::string>>{
           {"agent commands", "inspect_container"}, {"agent stack commands", "deploy_stack"}})
    EXPECT_THAT(text, HasSubstr("msg=\"work failed\" pool=\"" + pool + "\" kind=" + kind +
                                " error=\"no such row\""));
}

}  // namespace
}  // namespace vl::agent::stream
