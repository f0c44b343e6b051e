// A rollout whose Compose text builds images: scripted BuildStatus sequences
// over the real agent session decide each build, and the stack is sent only
// after all of them succeeded.
#include <gtest/gtest.h>

#include "internal/quorlane/engine/builds_testing.h"

namespace vl::engine::testing {
namespace {

// Follows two jobs from the Compose text to the stack. Wait() returns once the task has ended, so
// by then both builds are finished and the deploy has been handed to the dispatcher; WaitFor
// covers the remaining way to the agent.
TEST_F(BuildsTest, TwoBuildsOneAfterAnotherThenTheStackRunsTheirTags) {
  auto [server, agent] = BuildAgent("host-a", {kBuilt});
  ASSERT_NE(agent, nullptr);
  auto id = NewDeployment(server, LinkedFile(kTwoBuilds));
  auto rev = Redeploy(id);
  ASSERT_EQ(rev, 1);
  builds_.Wait();

  auto stack = agent->WaitFor([](const v1::ControlMessage& m) { return m.has_deploy_stack(); });
  ASSERT_TRUE(stack);
  std::vector<v1::BuildImageCommand> cmds;
  // Collected in the order of arrival, so cmds[0] being web and cmds[1] being api also proves the
  // order of the builds.
  for (const auto& m : agent->Received())
    if (m.has_build_image()) cmds.push_back(m.build_image());
  ASSERT_EQ(cmds.size(), 2u);
  const auto& web = cmds[0];
  EXPECT_EQ(web.deployment_id(), id);
  EXPECT_EQ(web.repo_url(), "https://git.example.com/team/app.git");
  EXPECT_EQ(web.git_ref(), "main");
  EXPECT_EQ(web.git_commit(), kCommit);
  // A username is sent because the repository has a token; RunBuild derives it through
  // AuthUsername().
  EXPECT_EQ(web.git_username(), "oauth2");
  EXPECT_EQ(web.git_token(), "s3cret");
  EXPECT_EQ(web.context_path(), "deploy/web");
  // The default agent_limit in seconds, not the longer overall_wait.
  EXPECT_EQ(web.timeout_seconds(), 1800);
  EXPECT_EQ(web.build_args().at("MODE"), "prod");
  EXPECT_EQ(web.labels().at("team"), "core");
  // The four vantorelwick labels are added by RunBuild next to the file's own "team" label, which
  // has to survive.
  EXPECT_EQ(web.labels().at("vantorelwick.build"), web.build_id());
  EXPECT_EQ(web.labels().at("vantorelwick.deployment"), id);
  EXPECT_EQ(web.labels().at("vantorelwick.service"), "web");
  EXPECT_EQ(web.labels().at("vantorelwick.commit"), kCommit);
  EXPECT_FALSE(web.settings_key().empty());
  EXPECT_TRUE(web.image_tag().starts_with("vtlw-build/"));
  EXPECT_EQ(cmds[1].labels().at("vantorelwick.service"), "api");

  // The stack runs the built tags, never a build section.
  const std::string& sent = stack->deploy_stack().compose_yaml();
  EXPECT_NE(sent.find(web.image_tag()), std::string::npos);
  EXPECT_NE(sent.find(cmds[1].image_tag()), std::string::npos);
  // PinBuiltImages has to have replaced each build section, since the agent is given tags to run
  // and no sources.
  EXPECT_EQ(sent.find("build:"), std::string::npos);

  EXPECT_EQ(Scalar("SELECT string_agg(status, ',' ORDER BY created_at) FROM image_builds"),
            "succeeded,succeeded");
  // The commit appears cut to seven characters, as ShortCommit gives it here.
  std::string at = " from main at 0123456";
  EXPECT_TRUE(HasEvent(id, "building: building image for service \"web\"" + at + " (1 of 2)"));
  EXPECT_TRUE(HasEvent(id, "building: building image for service \"api\"" + at + " (2 of 2)"));
  EXPECT_TRUE(HasEvent(id, "building: image for service \"web\" built: " + web.image_tag()));
  // The first rollout has no summary of changes.
  EXPECT_EQ(Scalar("SELECT change_summary FROM deployment_revisions"), "");
}

// With a count of 1, RunBuild leaves the suffix empty instead of writing "(1 of 1)".
TEST_F(BuildsTest, OneBuildHasNoProgressText) {
  auto [server, agent] = BuildAgent("host-a", {kBuilt});
  ASSERT_NE(agent, nullptr);
  auto id = NewDeployment(server, LinkedFile(kOneBuild));
  Redeploy(id);
  builds_.Wait();
  EXPECT_TRUE(HasEvent(id, "building: building image for service \"web\" from main at 0123456"));
}

// One way for a build to end badly, with the status and message the build row must end up with.
// The revision's text is derived from these two, so a case does not repeat it.
struct FailureCase {
  const char* name;
  Script script;
  bool disconnect;  // the agent goes away once the build runs
  bool reconnect;   // a newer session of the server takes over
  std::string status, message;
  // Whether the first agent must have received a stop. It is compared only in cases where that
  // agent stays connected.
  bool stop_sent;
};

// Runs the same checks for each case, whether the failure came from the agent, a time limit or the
// connection.
class BuildFailureTest : public BuildsTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(BuildFailureTest, TheRolloutFailsWithTheBuildsReason) {
  const auto& c = GetParam();
  auto [server, agent] = BuildAgent("host-a", {c.script});
  ASSERT_NE(agent, nullptr);
  auto id = NewDeployment(server, LinkedFile(kOneBuild));
  auto rev = Redeploy(id);
  // Declared outside the block so that the newer registration lasts until the build has ended and
  // the checks are done.
  deploy::Dispatcher::Registration newer;
  if (c.disconnect || c.reconnect) {
    ASSERT_TRUE(agent->WaitFor([](const v1::ControlMessage& m) { return m.has_build_image(); }));
    auto building = [&] { return Scalar("SELECT status FROM image_builds") == "building"; };
    // The connection is changed only after the build is stored as running, so the case tests a
    // loss in the middle of a build. The loop gives up after 500 × 10 ms, or 5 s, and leaves it to
    // the checks below to fail.
    for (int i = 0; i < 500 && !building(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (c.disconnect) agent->Close();
    if (c.reconnect) newer = link_.dispatcher.Register(server);
  }
  builds_.Wait();

  EXPECT_EQ(Scalar("SELECT status || '/' || status_message FROM image_builds"),
            c.status + "/" + c.message);
  // The text BuildThenDeploy puts together, for example: image build for service "web" failed:
  // exit status 1.
  std::string reason = "image build for service \"web\" " + c.status + ": " + c.message;
  EXPECT_EQ(RevisionStatus(id, rev), "failed/" + reason);
  EXPECT_EQ(Get(id).Phase, "failed");
  EXPECT_TRUE(HasEvent(id, "failed: revision 1 not deployed: " + reason));
  // A closed agent can receive neither a stop nor a stack, so there is nothing to look for in that
  // case.
  if (!c.disconnect) {
    bool stopped = false;
    for (const auto& m : agent->Received()) stopped |= m.has_stop_stream();
    EXPECT_EQ(stopped, c.stop_sent);
    // The rollout's task is already over, so a short wait is enough to catch a stack that was
    // wrongly sent.
    EXPECT_FALSE(agent->WaitFor([](const v1::ControlMessage& m) { return m.has_deploy_stack(); },
                                std::chrono::milliseconds(100)));
  }
}

// AgentFailure needs no stop because the agent ended the build itself and the stored state is
// simply read. Silence and the timeouts go through failBuild, which stops the agent. Both timeout
// texts show agent_limit, 1800 s as 30m0s, however long the test really waited. Reconnect is
// noticed by the changed generation alone, as the server still counts as connected.
INSTANTIATE_TEST_SUITE_P(
    Scripts, BuildFailureTest,
    ::testing::Values(FailureCase{"AgentFailure",
                                  {{.phase = v1::BUILD_PHASE_BUILDING},
                                   {.phase = v1::BUILD_PHASE_FAILED, .message = "exit status 1"}},
                                  false,
                                  false,
                                  "failed",
                                  "exit status 1",
                                  false},
                      FailureCase{
                          "Silence",
                          {},
                          false,
                          false,
                          "failed",
                          "the server's agent didn't respond to the build — update the agent to a "
                          "version that supports building images",
                          true},
                      // An agent that holds the build back ("queued") is waited for until
                      // the overall limit, not failed as silent.
                      FailureCase{"QueuedThenOverallTimeout",
                                  {{.phase = v1::BUILD_PHASE_QUEUED}},
                                  false,
                                  false,
                                  "failed",
                                  "the build didn't finish within 30m0s",
                                  true},
                      FailureCase{"OverallTimeout", kAcknowledgedOnly, false, false, "failed",
                                  "the build didn't finish within 30m0s", true},
                      FailureCase{"Disconnect", kAcknowledgedOnly, true, false, "failed",
                                  "the server disconnected during the build", false},
                      FailureCase{"Reconnect", kAcknowledgedOnly, false, true, "failed",
                                  "the server disconnected during the build", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A rollback plans from the stored text, where the build section is already a tag, so this covers
// the second half of PlanBuilds: the job is put together from the recorded build. The second
// script answers with reused, as an agent that still has the image would.
TEST_F(BuildsTest, ARollbackRebuildsItsBuiltTagAndTheAgentReusesIt) {
  auto [server, agent] =
      BuildAgent("host-a", {kBuilt, {{.phase = v1::BUILD_PHASE_SUCCEEDED, .reused = true}}});
  ASSERT_NE(agent, nullptr);
  auto id = NewDeployment(server, LinkedFile(kOneBuild));
  Redeploy(id);
  builds_.Wait();
  ASSERT_TRUE(agent->WaitFor([](const v1::ControlMessage& m) { return m.has_deploy_stack(); }));
  std::string tag = Scalar("SELECT image_tag FROM image_builds");
  ReportHealthy(agent, id, 1);  // the rollback's stack goes out once built
  ASSERT_TRUE(st_->UpdateRevisionStatus(ctx_, id, 1, "running", ""));

  // Revision 1's stored text names the tag and has no build section.
  auto out = engine_->Execute(ctx_, Get(id), "rollback", ActionParams{.Revision = 1}, Actor{});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->Status, "building");
  builds_.Wait();
  // Two rows for one tag: the rollback records a build of its own even though the agent reused the
  // image.
  EXPECT_EQ(Scalar("SELECT count(*) FROM image_builds WHERE image_tag = '" + tag + "'"), "2");
  EXPECT_TRUE(HasEvent(id, "building: image for service \"web\" is unchanged — reused " + tag));
  int stacks = 0;
  for (const auto& m : agent->Received()) stacks += m.has_deploy_stack();
  // One stack from the first rollout and one from the rollback, so a reused image leads to a
  // deploy just as a new one does.
  EXPECT_EQ(stacks, 2);
}

// The prefix alone does not make a job. While no build is recorded for the tag, LatestBuildForTag
// finds nothing and both services are passed over without an error.
TEST_F(BuildsTest, AnUnbuiltOrOrphanedTagPlansNothing) {
  auto [server, agent] = BuildAgent("host-a", {kBuilt});
  ASSERT_NE(agent, nullptr);
  auto id = NewDeployment(server, LinkedFile(kOneBuild));
  const std::string text =
      "services:\n  a:\n    image: vtlw-build/x:never\n  b:\n    image: "
      "vtlw-build/x:never\n";
  Rollout r{.Name = "app", .Content = text};
  auto jobs = builds_.PlanBuilds(ctx_, *engine_, Get(id), r);
  ASSERT_TRUE(jobs) << jobs.error().Message();
  EXPECT_TRUE(jobs->empty());

  // Two services on one built tag: one rebuild.
  auto b = st_->InsertImageBuild(ctx_, store::NewImageBuild{.DeploymentID = id,
                                                            .ServerID = server,
                                                            .Service = "a",
                                                            .ImageTag = "vtlw-build/x:never",
                                                            .GitRepositoryID = repo_id_});
  ASSERT_TRUE(b);
  ASSERT_TRUE(st_->FinishImageBuild(ctx_, *b, "succeeded", ""));
  // The same r can be planned again, because PlanBuilds rewrites the text only when it has a build
  // section. Now the tag has a recorded build with a repository.
  jobs = builds_.PlanBuilds(ctx_, *engine_, Get(id), r);
  ASSERT_TRUE(jobs);
  EXPECT_EQ(jobs->size(), 1u);
}

// Each case breaks one requirement and meets the others: the first has a commit but no linked
// repository, the second a linked file but no commit. Both must come back as a 400 and not as an
// internal error, since the user can put them right.
TEST_F(BuildsTest, PlanningRefusals) {
  auto [server, agent] = BuildAgent("host-a", {kBuilt});
  ASSERT_NE(agent, nullptr);
  struct Case {
    std::string file;
    std::string commit;
    std::string want;
  } cases[] = {
      {NewComposeFile("plain", kOneBuild), kCommit,
       "services with build: can only be deployed from a Compose file linked to a Git "
       "repository — the image is built from that repository"},
      {LinkedFile(kOneBuild), "",
       "this Compose file uses build:, but it has no Git commit to build from — sync it from "
       "its repository first"},
  };
  for (const auto& c : cases) {
    auto id = NewDeployment(server, c.file);
    Rollout r{.Name = "app", .Content = kOneBuild, .GitCommit = c.commit};
    auto jobs = builds_.PlanBuilds(ctx_, *engine_, Get(id), r);
    ASSERT_FALSE(jobs);
    // Checked before the status is read, because AsActionError gives null for other kinds of
    // error.
    ASSERT_NE(AsActionError(jobs.error()), nullptr);
    EXPECT_EQ(AsActionError(jobs.error())->status, 400);
    EXPECT_EQ(jobs.error().Message(), c.want);
  }
}

// The build waits with only an acknowledgement, so that the cancel request is what ends it. The
// status "cancelled" is neither succeeded nor superseded, so BuildThenDeploy takes the path of a
// failure and the user's name reaches the revision and its event.
TEST_F(BuildsTest, CancellingTheBuildFailsTheRollout) {
  auto [server, agent] = BuildAgent("host-a", {kAcknowledgedOnly});
  ASSERT_NE(agent, nullptr);
  auto admin = NewLoggedIn("admin@example.com");
  auto id = NewDeployment(server, LinkedFile(kOneBuild));
  Redeploy(id);
  auto cmd = agent->WaitFor([](const v1::ControlMessage& m) { return m.has_build_image(); });
  ASSERT_TRUE(cmd);
  const std::string build = cmd->build_image().build_id();

  auto r = Do("POST", "/api/builds/" + build + "/cancel", admin.token);
  EXPECT_EQ(r.status, 204) << r.body;
  builds_.Wait();
  std::string reason = "image build for service \"web\" cancelled: cancelled by admin@example.com";
  EXPECT_EQ(RevisionStatus(id, 1), "failed/" + reason);
  EXPECT_TRUE(HasEvent(id, "failed: revision 1 not deployed: " + reason));
  // The stop carries the build id as its request id. It travels over the agent session, so it may
  // arrive after the task has ended.
  EXPECT_TRUE(agent->WaitFor([&](const v1::ControlMessage& m) {
    return m.has_stop_stream() && m.stop_stream().request_id() == build;
  }));

  // A second cancel meets a finished build and must be told so, not accepted again.
  r = Do("POST", "/api/builds/" + build + "/cancel", admin.token);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(JSON(r), nlohmann::json({{"error", "the build already finished"}}));
}

// A refusal is recorded without holding the task list: while the database is
// slow to take it, the other rollouts' bookkeeping goes on.
TEST_F(BuildsTest, ARefusalWrittenSlowlyHoldsUpNoOtherBookkeeping) {
  auto [server, agent] = BuildAgent("host-a", {kBuilt});
  ASSERT_NE(agent, nullptr);
  auto id = NewDeployment(server, LinkedFile(kOneBuild));
  // Stands in for a slow database: any revision update whose message contains "shutting down"
  // takes 4 s, and other updates keep their normal speed.
  Sql("CREATE FUNCTION slow_refusal() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF NEW.status_message LIKE '%shutting down%' THEN PERFORM pg_sleep(4); END IF; "
      "RETURN NEW; END $$");
  Sql("CREATE TRIGGER slow_refusal BEFORE UPDATE ON deployment_revisions FOR EACH ROW "
      "EXECUTE FUNCTION slow_refusal()");
  // After this StartBuildThenDeploy refuses the next rollout, which leads to the slow update.
  builds_.Shutdown();
  // Runs on its own thread because the call does not return until the refusal is written.
  std::thread refused([&] { (void)engine_->Execute(ctx_, Get(id), "redeploy", {}, Actor{}); });
  auto sleeping = [&] {
    // Counts the sessions of this database that are inside pg_sleep, which shows from outside that
    // the refusal is being written right now.
    return Scalar(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
        "AND wait_event = 'PgSleep'");
  };
  // Up to 600 × 50 ms, or 30 s, for the update to reach the trigger.
  for (int i = 0; i < 600 && sleeping() != "1"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(sleeping(), "1");
  // Wait() needs the mutex of the task list. If the refusal were written under that mutex, this
  // would return only after the sleep, and the next check would read "0" instead of "1".
  builds_.Wait();
  EXPECT_EQ(sleeping(), "1") << "the task list waited for the database";
  // Joined before the status is read, since the update is not visible until the sleep is over.
  refused.join();
  EXPECT_EQ(RevisionStatus(id, 1), "failed/the server is shutting down");
}

// The first build never finishes by itself and the second succeeds, so revision 1 can end only by
// being replaced.
TEST_F(BuildsTest, ANewerRolloutSupersedesTheRunningBuild) {
  auto [server, agent] = BuildAgent("host-a", {kAcknowledgedOnly, kBuilt});
  ASSERT_NE(agent, nullptr);
  auto id = NewDeployment(server, LinkedFile(kOneBuild));
  Redeploy(id);
  // The second rollout starts only once the agent has the first build, so that there is a running
  // build to replace.
  ASSERT_TRUE(agent->WaitFor([](const v1::ControlMessage& m) { return m.has_build_image(); }));
  EXPECT_EQ(Redeploy(id), 2);
  builds_.Wait();

  EXPECT_EQ(Scalar("SELECT status || '/' || status_message FROM image_builds WHERE revision = 1"),
            "superseded/superseded by revision 2");
  // The build row names the revision that took over, while the revision carries the general text
  // of markSuperseded.
  EXPECT_EQ(RevisionStatus(id, 1), "superseded/a newer rollout replaced it before it was deployed");
  EXPECT_TRUE(HasEvent(
      id, "building: stopped 1 image build(s) of an older revision — revision 2 replaces it"));
  // Being replaced is not a failure, so FailRollout must not have written its event for revision
  // 1.
  for (const auto& e : EventMessages(id))
    EXPECT_EQ(e.find("revision 1 not deployed"), std::string::npos);
  EXPECT_TRUE(agent->WaitFor([](const v1::ControlMessage& m) { return m.has_deploy_stack(); }));
  EXPECT_EQ(Get(id).CurrentRevision, 2);
}

// Calls RunBuild directly with a repository id the store does not have, as happens when a
// repository is deleted between planning and building. The lookup comes before the insert, so
// there must be an outcome but no row.
TEST_F(BuildsTest, ABuildWhoseRepositoryIsGoneRecordsNothing) {
  auto [server, agent] = BuildAgent("host-a", {kBuilt});
  ASSERT_NE(agent, nullptr);
  auto id = NewDeployment(server, LinkedFile(kOneBuild));
  auto out = builds_.RunBuild(ctx_, *engine_, Get(id), 1, 1, 1,
                              BuildJob{.Service = "web",
                                       .Tag = "vtlw-build/w:1",
                                       .RepoID = "00000000-0000-0000-0000-000000000000"},
                              Actor{});
  EXPECT_EQ(out.status, "failed");
  EXPECT_EQ(out.message, "its Git repository is no longer configured");
  EXPECT_EQ(Scalar("SELECT count(*) FROM image_builds"), "0");
}

}  // namespace
}  // namespace vl::engine::testing
