// The live build stream over a real WebSocket, fed by the agent's reports
// through the real session, and the start-up sweep of interrupted builds.
#include <gtest/gtest.h>

#include "internal/quorlane/engine/builds_testing.h"
#include "internal/quorlane/httpserver/testclient.h"

namespace vl::api::testing {
// The engine's fixture drives these routes.
using namespace vl::engine;
using namespace vl::engine::testing;

namespace {

using httpserver::testing::WSClient;

// Fixture for the stream tests. The usual path is to put a build straight into the store, connect
// with Open, send agent messages with Report and read the answers with Frame. The first frame
// carries the build record as it stands at connection, so a test that wants changes as frames of
// their own connects first and reports afterwards.
class BuildStreamTest : public BuildsTest {
 protected:
  // A failed dial is recorded as a non-fatal failure and comes back as null, so callers assert on
  // the pointer before they use it. The error text is evaluated only when the check fails, which
  // keeps error() from being read on a good result.
  std::unique_ptr<WSClient> Open(const std::string& build, const std::string& token) {
    auto ws = WSClient::Dial(addr_, "/api/builds/" + build + "/stream?token=" + token);
    EXPECT_TRUE(ws) << ws.error().Message();
    return ws ? std::move(*ws) : nullptr;
  }
  // Waits up to ten seconds for one message. A failed read gives a null JSON value, on which
  // f["type"] yields null, so the caller's comparison fails without a crash. The parse is told not
  // to throw and gives a discarded value for bad text.
  nlohmann::json Frame(WSClient& ws) {
    auto f = ws.Read(std::chrono::seconds(10));
    EXPECT_TRUE(f) << f.error().Message();
    return f ? nlohmann::json::parse(*f, nullptr, false) : nlohmann::json();
  }
  // ASSERT_TRUE needs a void function and returns only from this helper. After a failed send the
  // calling test goes on, and its next read would also have to fail.
  void Report(ScriptedAgent* a, const std::string& build, const testing::Report& r) {
    ASSERT_TRUE(a->Send(StatusMessage(build, r)));
  }
};

TEST_F(BuildStreamTest, AFinishedBuildGivesOneFrameAndTheClose) {
  auto [server, agent] = BuildAgent("host-a", {});
  ASSERT_NE(agent, nullptr);
  auto viewer = NewLoggedIn("viewer@example.com", "viewer");
  auto id = NewDeployment(server, LinkedFile(kOneBuild));
  auto b = st_->InsertImageBuild(
      ctx_, store::NewImageBuild{.DeploymentID = id, .ServerID = server, .Service = "web"});
  ASSERT_TRUE(b);
  // Finishing the build before the dial leaves the stream nothing to wait for: the record is
  // already final when the viewer connects.
  ASSERT_TRUE(st_->FinishImageBuild(ctx_, *b, "failed", "boom"));
  auto ws = Open(*b, viewer.token);
  ASSERT_NE(ws, nullptr);
  auto f = Frame(*ws);
  EXPECT_EQ(f["type"], "build");
  EXPECT_EQ(f["build"]["status"], "failed");
  // This read has to fail, because the record was the last frame. The close code and reason are
  // checked after it, since this is the read that meets the close.
  EXPECT_FALSE(ws->Read(std::chrono::seconds(5)));
  EXPECT_EQ(ws->CloseCode(), 1000);
  EXPECT_EQ(ws->CloseReason(), "build finished");
}

TEST_F(BuildStreamTest, RefusalsBeforeTheUpgrade) {
  httpserver::testing::ClientResponse refusal;
  // The same unknown build ID is dialled twice. Without a token the answer is 401 and with one it
  // is 404, which pins the order: the caller is checked before the build is looked up, so an
  // anonymous caller can't learn which IDs exist.
  EXPECT_FALSE(
      WSClient::Dial(addr_, "/api/builds/00000000-0000-0000-0000-000000000000/stream", &refusal));
  EXPECT_EQ(refusal.status, 401);
  auto viewer = NewLoggedIn("viewer@example.com", "viewer");
  EXPECT_FALSE(WSClient::Dial(
      addr_, "/api/builds/00000000-0000-0000-0000-000000000000/stream?token=" + viewer.token,
      &refusal));
  EXPECT_EQ(refusal.status, 404);
  EXPECT_EQ(refusal.body, "build not found\n");
}

TEST_F(BuildStreamTest, LiveLogChunksAndStatusChangesUntilTheEnd) {
  auto [server, agent] = BuildAgent("host-a", {});
  ASSERT_NE(agent, nullptr);
  auto viewer = NewLoggedIn("viewer@example.com", "viewer");
  auto id = NewDeployment(server, LinkedFile(kOneBuild));
  auto b = st_->InsertImageBuild(
      ctx_, store::NewImageBuild{.DeploymentID = id, .ServerID = server, .Service = "web"});
  ASSERT_TRUE(b);
  // Seeds the record with the log up to sequence 2 before anyone watches, so that below chunk 2 is
  // a repeat and chunk 3 is the first new one.
  ASSERT_TRUE(st_->UpdateImageBuild(
      ctx_, *b, store::BuildUpdate{.Status = "building", .Log = "one\n", .LogSeq = 2}));

  auto ws = Open(*b, viewer.token);
  ASSERT_NE(ws, nullptr);
  auto first = Frame(*ws);
  EXPECT_EQ(first["type"], "build");
  EXPECT_EQ(first["build"]["log"], "one\n");
  EXPECT_EQ(first["build"]["logSeq"], 2);

  // A chunk the record already holds is not sent again.
  Report(agent, *b, {.log = "one\n", .seq = 2});
  Report(agent, *b, {.log = "two\n", .seq = 3});
  // Read raw and not through Frame, so the exact text is pinned, key order included. It also
  // proves the repeat was dropped: a relayed chunk 2 would arrive here first, with "seq":2.
  auto raw = ws->Read(std::chrono::seconds(10));
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, R"({"type":"log","seq":3,"text":"two\n"})");

  // The same status twice gives one frame; the final status gives the whole
  // record and the close.
  Report(agent, *b, {.phase = v1::BUILD_PHASE_BUILDING});
  // The record has been "building" since before the dial, so neither of these reports changes the
  // status. The test accepts no "building" frame after them.
  Report(agent, *b, {.phase = v1::BUILD_PHASE_BUILDING});
  Report(agent, *b, {.phase = v1::BUILD_PHASE_SUCCEEDED});
  auto f = Frame(*ws);
  // The final status may or may not get a status frame of its own ahead of the record. Both orders
  // pass, but the whole record has to come next.
  if (f["type"] == "status") {
    EXPECT_EQ(f["status"], "succeeded");
    f = Frame(*ws);
  }
  EXPECT_EQ(f["type"], "build");
  EXPECT_EQ(f["build"]["status"], "succeeded");
  // Chunk 2 was reported again after it was stored, yet "one\n" stands here once: a repeated
  // sequence number must not be appended twice.
  EXPECT_EQ(f["build"]["log"], "one\ntwo\n");
  EXPECT_FALSE(ws->Read(std::chrono::seconds(5)));
  EXPECT_EQ(ws->CloseCode(), 1000);
  EXPECT_EQ(ws->CloseReason(), "build finished");
}

TEST_F(BuildStreamTest, StatusFramesOnlyOnChange) {
  auto [server, agent] = BuildAgent("host-a", {});
  ASSERT_NE(agent, nullptr);
  auto viewer = NewLoggedIn("viewer@example.com", "viewer");
  auto id = NewDeployment(server, LinkedFile(kOneBuild));
  auto b = st_->InsertImageBuild(
      ctx_, store::NewImageBuild{.DeploymentID = id, .ServerID = server, .Service = "web"});
  ASSERT_TRUE(b);
  auto ws = Open(*b, viewer.token);
  ASSERT_NE(ws, nullptr);
  EXPECT_EQ(Frame(*ws)["build"]["status"], "queued");
  Report(agent, *b, {.phase = v1::BUILD_PHASE_CLONING});
  EXPECT_EQ(Frame(*ws), nlohmann::json({{"type", "status"}, {"status", "cloning"}}));
  // The repeat is checked by what follows it. If it produced a frame, the next read would return
  // "cloning" instead of "building".
  Report(agent, *b, {.phase = v1::BUILD_PHASE_CLONING});
  Report(agent, *b, {.phase = v1::BUILD_PHASE_BUILDING});
  EXPECT_EQ(Frame(*ws), nlohmann::json({{"type", "status"}, {"status", "building"}}));
}

TEST_F(BuildStreamTest, TheStartUpSweepFailsInterruptedRollouts) {
  auto [server, agent] = BuildAgent("host-a", {kAcknowledgedOnly});
  ASSERT_NE(agent, nullptr);
  auto id = NewDeployment(server, LinkedFile(kOneBuild));
  // Revision 1 is written by hand and marked running to give the sweep something to fall back on.
  // The redeploy then creates revision 2, the one that gets interrupted.
  ASSERT_TRUE(st_->RecordRevision(
      ctx_, store::NewRevision{.DeploymentID = id, .Action = "deploy", .ComposeContent = "x"}));
  ASSERT_TRUE(st_->UpdateRevisionStatus(ctx_, id, 1, "running", ""));
  Redeploy(id);
  // Waiting for the build request makes sure the shutdown cuts off a build under way, not a
  // rollout that has yet to reach its build.
  ASSERT_TRUE(agent->WaitFor([](const v1::ControlMessage& m) { return m.has_build_image(); }));
  // The crash: the task is gone, its build and revision are left behind.
  builds_.Shutdown();
  // A build that ended normally acts as the control: the sweep must leave its status and message
  // alone.
  auto finished = st_->InsertImageBuild(
      ctx_, store::NewImageBuild{.DeploymentID = id, .ServerID = server, .Service = "old"});
  ASSERT_TRUE(finished);
  ASSERT_TRUE(st_->FinishImageBuild(ctx_, *finished, "succeeded", ""));

  engine::SweepInterruptedBuilds(ctx_, *engine_);
  const std::string why = kInterruptedBuildMessage;
  // Folds the table into one string, sorted by service so that the row order can't vary. "old" has
  // an empty message and so ends in a bare slash, "old=succeeded/", followed by "web=failed/" and
  // the sweep's message.
  EXPECT_EQ(Scalar("SELECT string_agg(service || '=' || status || '/' || status_message, ',' "
                   "ORDER BY service) FROM image_builds"),
            "old=succeeded/,web=failed/" + why);
  EXPECT_EQ(RevisionStatus(id, 2), "failed/" + why);
  // Back on the last good revision.
  EXPECT_EQ(Get(id).CurrentRevision, 1);
  EXPECT_EQ(Get(id).Phase, "running");
  EXPECT_TRUE(
      HasEvent(id, "failed: revision 2 not deployed: " + why + " — revision 1 is still running"));
}

}  // namespace
}  // namespace vl::api::testing
