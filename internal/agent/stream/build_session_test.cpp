// The build command over a real session (the single build slot, cancel while
// waiting, reuse by tag) and the build log's chunking.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/docker/testing_engine.h"
#include "internal/agent/stream/build_log.h"
#include "internal/agent/stream/runner_testing.h"

namespace vl::agent::stream {
namespace {

using namespace std::chrono_literals;
using ::agent::v1::AgentMessage;
using ::agent::v1::BuildStatus;
using ::agent::v1::ControlMessage;
using ::testing::HasSubstr;
using namespace testing;

// Tests BuildLog directly against an Outbound queue, then the build command through a running
// agent. drain empties such a queue and stops once 20 ms pass without a message, so it is called
// after the log has finished. BuildAgent prepares the control plane and runner but connects only
// on Start, which lets a test occupy the build slot first. WaitFinal then blocks until a build
// reaches an end phase, and Of picks out that build's statuses.
std::vector<BuildStatus> drain(Outbound& out) {
  std::vector<BuildStatus> got;
  auto root = Context::Background();
  for (;;) {
    auto ev = out.Next(root, Clock::now() + 20ms);
    if (ev.kind != Outbound::Kind::kMessage) return got;
    got.push_back(ev.msg.build_status());
  }
}

TEST(BuildLogTest, ChunksCapAndPhaseOrder) {
  Outbound out(4096);
  auto ctx = Context::Background();
  {
    BuildLog log(ctx, "b", out, 1h);  // no timed flushes: only size and phases flush
    log.Write("early ");
    log.Phase(::agent::v1::BUILD_PHASE_CLONING, "cloning main at abc1234");
    const std::string piece(40 * 1024, 'x');
    for (int i = 0; i < 128; ++i) log.Write(piece);  // 5 MiB
    log.Write("late");
    const std::string id = "sha256:1";
    log.Finish(::agent::v1::BUILD_PHASE_SUCCEEDED, "image built", &id, false);
  }
  auto got = drain(out);
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got[0].log(), "early ");
  EXPECT_EQ(got[0].phase(), ::agent::v1::BUILD_PHASE_QUEUED);
  EXPECT_EQ(got[0].log_seq(), 1);
  EXPECT_EQ(got[1].message(), "cloning main at abc1234");
  EXPECT_EQ(got[2].log().size(), 40u * 1024);  // one large write goes at once
  size_t total = 0;
  int64_t seq = 0;
  int markers = 0;
  // Leaves out the last message, which is the final status. Statuses that only announce a phase
  // have an empty log and no number of their own, so they are skipped before the sequence is
  // checked.
  for (size_t i = 0; i + 1 < got.size(); ++i) {
    if (got[i].log().empty()) continue;
    EXPECT_EQ(got[i].log_seq(), ++seq);
    total += got[i].log().size();
    if (got[i].log().find("[build output truncated]") != std::string::npos) ++markers;
  }
  EXPECT_EQ(markers, 1);
  // Writes that do not fit are dropped whole; a later short one still fits.
  const size_t pieces = (kBuildLogCap - 6) / (40 * 1024);
  // After "early " 4194298 bytes remain, enough for 102 pieces of 40960; the other 26 are dropped.
  // That leaves 16378 bytes, so "late" fits, and the total is 6 + 4177920 + 4 plus the marker.
  EXPECT_EQ(total, 6 + pieces * 40 * 1024 + 4 + kBuildTruncated.size());
  EXPECT_LE(total - kBuildTruncated.size(), kBuildLogCap);
  EXPECT_EQ(got.back().phase(), ::agent::v1::BUILD_PHASE_SUCCEEDED);
  EXPECT_EQ(got.back().image_id(), "sha256:1");
}

// The URL is never expected to be used: builds are either refused or cancelled, or find their tag
// already on the engine.
ControlMessage buildCmd(const std::string& id, const std::string& tag) {
  ControlMessage m;
  auto* b = m.mutable_build_image();
  b->set_build_id(id);
  b->set_image_tag(tag);
  b->set_repo_url("http://127.0.0.1:9/unused.git");
  return m;
}

struct BuildAgent {
  TempDir dir;
  FakeControlPlane cp;
  LogCapture logs;
  Runner r;
  // Last member, so it is destroyed first, while the runner and control plane it uses still exist.
  std::unique_ptr<RunningAgent> agent;
  BuildAgent(const std::string& host, bool allow, const std::vector<ControlMessage>& cmds,
             const std::function<void(FakeControlPlane&)>& setup = {}) {
    cp.AddToken("tok");
    for (const auto& c : cmds) cp.SendOnConnect(c);
    if (setup) setup(cp);
    baseRunner(r, cp.Addr(), logs);
    r.Token = "tok";
    r.ContainerHost = host;
    r.StatePath = dir.path + "/state.json";
    r.AllowBuilds = allow;
    r.BuildDir = dir.path + "/builds";
  }
  void Start() { agent = std::make_unique<RunningAgent>(r); }
  std::vector<BuildStatus> Of(const std::string& id) {
    std::vector<BuildStatus> out;
    for (const auto& m : cp.Messages())
      if (m.msg.has_build_status() && m.msg.build_status().build_id() == id)
        out.push_back(m.msg.build_status());
    return out;
  }
  // Gives false if no end phase arrives within 60 seconds. Failure and cancellation count as ends
  // too, so the caller still has to check which one it was.
  bool WaitFinal(const std::string& id) {
    return cp.WaitFor(
        [&](const auto& all) {
          for (const auto& m : all)
            if (m.msg.has_build_status() && m.msg.build_status().build_id() == id) {
              auto p = m.msg.build_status().phase();
              if (p == ::agent::v1::BUILD_PHASE_SUCCEEDED || p == ::agent::v1::BUILD_PHASE_FAILED ||
                  p == ::agent::v1::BUILD_PHASE_CANCELLED)
                return true;
            }
          return false;
        },
        60s);
  }
};

TEST(BuildSessionTest, DisabledBuildsAnswerOnce) {
  REQUIRE_DOCKER_HOST(host);
  BuildAgent a(host, false, {buildCmd("off", "x:1")});
  a.Start();
  ASSERT_TRUE(a.WaitFinal("off"));
  std::this_thread::sleep_for(200ms);  // nothing else follows
  auto msgs = a.Of("off");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].phase(), ::agent::v1::BUILD_PHASE_FAILED);
  EXPECT_THAT(msgs[0].message(), HasSubstr("image builds are disabled on this server"));
}

TEST(BuildSessionTest, OneBuildAtATimeCancelWhileWaitingAndReuseByTag) {
  REQUIRE_DOCKER_HOST(host);
  const std::string waiting = "waiting for another build on this server to finish";
  ControlMessage stop;
  // A build is registered as a stream under its build id, so stopping stream "b2" cancels that
  // build.
  stop.mutable_stop_stream()->set_request_id("b2");
  BuildAgent a(host, true, {buildCmd("b1", "busybox:latest"), buildCmd("b2", "busybox:latest")},
               [&](FakeControlPlane& cp) {
                 // The stop is sent only after b2 has reported that it is waiting, so the cancel
                 // hits the wait for the slot and not an earlier moment.
                 cp.SendAfter(
                     [&](const AgentMessage& m) {
                       return m.has_build_status() && m.build_status().build_id() == "b2" &&
                              m.build_status().message() == waiting;
                     },
                     stop);
               });
  // Another build holds the slot.
  ASSERT_EQ(a.r.buildSlot->TryPush(1), PushResult::kOk);
  a.Start();
  ASSERT_TRUE(a.WaitFinal("b2"));
  auto b2 = a.Of("b2");
  ASSERT_EQ(b2.size(), 2u);
  EXPECT_EQ(b2[0].message(), waiting);
  EXPECT_EQ(b2[1].phase(), ::agent::v1::BUILD_PHASE_CANCELLED);
  EXPECT_EQ(b2[1].message(), "build cancelled");
  auto b1 = a.Of("b1");
  // Cancelling b2 must not disturb b1, which waits for the same slot.
  ASSERT_EQ(b1.size(), 1u);  // still waiting
  EXPECT_EQ(b1[0].message(), waiting);

  (void)a.r.buildSlot->TryPop();  // the other build ends
  ASSERT_TRUE(a.WaitFinal("b1"));
  b1 = a.Of("b1");
  // The three are the waiting notice, one log chunk and the final status. "build started" is
  // missing because it is sent only when the slot is free at once.
  ASSERT_EQ(b1.size(), 3u);
  EXPECT_EQ(b1[1].log_seq(), 1);
  EXPECT_THAT(b1[1].log(), HasSubstr("Image busybox:latest already exists on this server"));
  EXPECT_EQ(b1[2].phase(), ::agent::v1::BUILD_PHASE_SUCCEEDED);
  EXPECT_EQ(b1[2].message(), "image already built — reused");
  EXPECT_TRUE(b1[2].reused());
  EXPECT_FALSE(b1[2].image_id().empty());
}

}  // namespace
}  // namespace vl::agent::stream
