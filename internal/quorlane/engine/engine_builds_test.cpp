// The seam of a rollout's image builds: the build permission, the image
// policy's exemption of build tags, the "building" outcome, and the builds of
// older revisions that a new rollout supersedes. The planner here is a
// stand-in for the build subsystem behind the engine's own interface.
#include <gtest/gtest.h>

#include <mutex>

#include "internal/quorlane/engine/engine_testing.h"

namespace vl::engine::testing {
namespace {

// Both tests call Execute and compare what it returns with the database rows it leaves and the
// messages that reach the connected agent. The fixture hands the engine a recording planner, which
// pins a tag and notes the start but never produces an image. A rollout with something to build
// therefore stays at "building", while one without goes on to dispatch. Since the planner writes
// no build rows, the second test inserts the row that is to be superseded.
constexpr const char* kTag = "vtlw-build/app-web:0123456789ab-0123456789";

class PlannedBuilds : public RolloutBuilds {
 public:
  Result<std::vector<BuildJob>> PlanBuilds(const Context&, const Deployer&,
                                           const store::Deployment&, Rollout& r) override {
    // An empty job list leaves the rollout as it was, and it is dispatched at once; the second
    // test depends on this path.
    if (!compose::HasBuild(r.Content)) return std::vector<BuildJob>{};
    // The map names web alone, the one service with build: in kBuildCompose. The pinned content
    // and the job below must carry the same tag.
    auto pinned = compose::PinBuiltImages(r.Content, {{"web", kTag}});
    if (!pinned) return Fail(pinned.error());
    // Keep this ahead of the overwrite: the revision is expected to hold the text with build: as
    // its source and the pinned text as its Compose content.
    r.SourceContent = r.Content;
    r.Content = *pinned;
    return std::vector<BuildJob>{BuildJob{.Service = "web", .Tag = kTag}};
  }
  // Only records the call. Nothing here deploys later, so the deployment stays in "building" for
  // the test to inspect.
  void StartBuildThenDeploy(const Deployer&, store::Deployment d, Rollout r,
                            std::vector<BuildJob> jobs, int64_t revision, Actor) override {
    std::lock_guard<std::mutex> g(mu);
    started.push_back({d.ID, r.Content, jobs.size(), revision});
  }
  struct Start {
    std::string deployment, content;
    size_t jobs;
    int64_t revision;
  };
  std::mutex mu;
  std::vector<Start> started;
};

class BuildSeamTest : public EngineTest {
 protected:
  // The constructor runs before gtest's SetUp, so the planner is already in place when the fixture
  // sets itself up.
  BuildSeamTest() { rollout_builds_ = &planned_; }
  PlannedBuilds planned_;
};

// One service is built and one is only pulled, so the image policy meets both kinds in a single
// rollout.
constexpr const char* kBuildCompose = R"(services:
  web:
    build: .
  cache:
    image: redis:7
)";

TEST_F(BuildSeamTest, BuildsNeedAnAdminAndExemptTheirTagsFromThePolicy) {
  auto [server, agent] = ConnectAgent("host-a");
  ASSERT_NE(agent, nullptr);
  auto viewer = NewUser("viewer@example.com", "viewer");
  auto id = NewDeployment(server, NewComposeFile("app", kBuildCompose));
  // With only redis:* approved, the pinned web tag matches no approved pattern, so the rollout
  // below passes only if build tags are exempt.
  ASSERT_TRUE(st_->SetImagePolicyEnabled(ctx_, true));
  ASSERT_TRUE(st_->CreateApprovedImage(ctx_, "redis:*", "", ""));

  auto refused = engine_->Execute(ctx_, Get(id), "redeploy", {}, Actor{.ID = viewer});
  ASSERT_FALSE(refused);
  EXPECT_EQ(AsActionError(refused.error())->status, 403);
  EXPECT_EQ(refused.error().Message(), "only admins can deploy services with build:");
  // The refusal comes before a revision is recorded, which is also why the permitted rollout below
  // gets number 1.
  EXPECT_EQ(Scalar("SELECT count(*) FROM deployment_revisions"), "0");

  // The system actor (the worker, the webhook) may build.
  auto out = engine_->Execute(ctx_, Get(id), "redeploy", {}, Actor{});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->Status, "building");
  EXPECT_EQ(out->Revision, 1);
  EXPECT_EQ(Get(id).Phase, "building");
  auto rev = st_->GetDeploymentRevision(ctx_, id, 1);
  ASSERT_TRUE(rev);
  EXPECT_EQ(rev->SourceContent, kBuildCompose);
  EXPECT_NE(rev->ComposeContent.find(kTag), std::string::npos);
  ASSERT_EQ(planned_.started.size(), 1u);
  EXPECT_EQ(planned_.started[0].revision, 1);
  EXPECT_EQ(planned_.started[0].jobs, 1u);
  // Nothing is sent before the images exist.
  EXPECT_FALSE(agent->WaitFor([](const v1::ControlMessage& m) { return m.has_deploy_stack(); },
                              std::chrono::milliseconds(200)));
}

TEST_F(BuildSeamTest, ANewRolloutSupersedesTheBuildsOfOlderRevisions) {
  auto [server, agent] = ConnectAgent("host-a");
  ASSERT_NE(agent, nullptr);
  auto id = NewDeployment(server, NewComposeFile("app", kWebCompose));
  // Takes number 1 directly in the store, so the redeploy becomes revision 2 and the build
  // inserted next belongs to an older one.
  ASSERT_TRUE(st_->RecordRevision(
      ctx_,
      store::NewRevision{.DeploymentID = id, .Action = "deploy", .ComposeContent = kWebCompose}));
  auto build = st_->InsertImageBuild(ctx_, store::NewImageBuild{.DeploymentID = id,
                                                                .Revision = 1,
                                                                .ServerID = server,
                                                                .Service = "web",
                                                                .ImageTag = kTag});
  ASSERT_TRUE(build) << build.error().Message();
  // Subscribed before Execute so that the wake sent during the rollout is not missed.
  auto wake = link_.build_bus.Subscribe(*build);

  auto out = engine_->Execute(ctx_, Get(id), "redeploy", {}, Actor{});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->Status, "dispatched");
  EXPECT_EQ(Scalar("SELECT status || '/' || status_message FROM image_builds"),
            "superseded/superseded by revision 2");
  // The build's id serves as the request id of the stream to stop, which ties the message to this
  // build.
  EXPECT_TRUE(agent->WaitFor([&](const v1::ControlMessage& m) {
    return m.has_stop_stream() && m.stop_stream().request_id() == *build;
  }));
  // Bounds the wait: without a wake the test fails after five seconds instead of hanging.
  auto [c, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  auto woke = wake.Next(c);
  cancel();
  ASSERT_TRUE(woke);
  EXPECT_EQ((*woke)->build_id(), *build);
  auto events = EventMessages(id);
  EXPECT_NE(std::find(events.begin(), events.end(),
                      "building: stopped 1 image build(s) of an older revision — revision 2 "
                      "replaces it"),
            events.end());
}

}  // namespace
}  // namespace vl::engine::testing
