// The governance worker's two passes: due requests (run, or moved to the next
// window) and automatic rollbacks (once per revision).
#include <gtest/gtest.h>

#include <thread>

#include "internal/quorlane/engine/engine_testing.h"

namespace vl::engine::testing {
namespace {

// One server with a connected agent is enough here, since the tests call the worker's passes
// directly and move the clock by hand.
class WorkerTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto [server, agent] = ConnectAgent("host-a");
    ASSERT_NE(agent, nullptr);
    server_ = server;
    agent_ = agent;
  }

  // Revisions with the given statuses, the last current.
  void Revisions(const std::string& id, std::initializer_list<const char*> statuses) {
    // The counter also goes into each compose file as a trailing comment, so a rollback's content
    // shows which revision it was copied from.
    int64_t n = 0;
    for (const char* s : statuses) {
      std::string content = std::string(kWebCompose) + "# revision " + std::to_string(++n) + "\n";
      auto rev = st_->RecordRevision(
          ctx_,
          store::NewRevision{.DeploymentID = id, .Action = "deploy", .ComposeContent = content});
      ASSERT_TRUE(rev) << rev.error().Message();
      // The status is set in a second step, because recording a revision does not take one.
      ASSERT_TRUE(st_->UpdateRevisionStatus(ctx_, id, *rev, s, ""));
    }
  }

  std::string server_;
  ScriptedAgent* agent_ = nullptr;
};

// Follows two held requests across three Mondays: not yet due, due but too late, and due inside
// the window.
TEST_F(WorkerTest, DueRequestsRunAndPassedWindowsMoveOn) {
  store::EnvironmentPolicy p{.Environment = "production",
                             .EnforceMaintenanceWindow = true,
                             .MaintenanceWindows = {store::MaintenanceWindow{
                                 .Days = {1}, .Start = "10:00", .End = "12:00"}}};
  SetPolicy(p);
  auto id = NewDeployment(server_, NewComposeFile("app", kWebCompose), {}, "production");
  SetNow("2026-12-14T13:00:00Z");
  // Monday 13:00 is past the window's end at 12:00, so this is held until 2026-12-21 at 10:00. The
  // actor is empty, as scheduling needs no admin right.
  auto late = engine_->Submit(ctx_, Get(id), "redeploy", {.ScheduleForMaintenanceWindow = true},
                              false, {}, Actor{});
  ASSERT_TRUE(late) << late.error().Message();
  SetNow("2026-12-14T14:00:00Z");
  // Submitted an hour later but held for the same window, so both requests come due together.
  auto due = engine_->Submit(ctx_, Get(id), "redeploy", {.ScheduleForMaintenanceWindow = true},
                             false, {.Reason = "second"}, Actor{});
  ASSERT_TRUE(due);

  // Not due yet: nothing happens.
  engine_->RunDueRequests(ctx_);
  // The clock reads 2026-12-14 14:00 and both requests are due a week later, so neither may have
  // run.
  EXPECT_EQ(Scalar("SELECT count(*) FROM deployment_revisions"), "0");

  // The window came and went before the worker saw the first: it moves on a week.
  SetNow("2026-12-21T12:30:00Z");
  // At 12:30 both are due since 10:00, but the window closed at 12:00. The worker stores a new
  // time instead of running them.
  engine_->RunDueRequests(ctx_);
  auto moved = st_->GetDeploymentRequest(ctx_, late->RequestID);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->Status, "scheduled");
  // The next Monday start after 2026-12-21 12:30 is 2026-12-28 at 10:00.
  EXPECT_EQ(FormatRFC3339(*moved->ScheduledFor), "2026-12-28T10:00:00Z");

  // Inside the window both run, oldest first.
  SetNow("2026-12-28T10:05:00Z");
  engine_->RunDueRequests(ctx_);
  for (const auto& rid : {late->RequestID, due->RequestID}) {
    auto req = st_->GetDeploymentRequest(ctx_, rid);
    ASSERT_TRUE(req);
    // Executed means the run was accepted and recorded. It does not mean the agent has finished,
    // as the next checks show.
    EXPECT_EQ(req->Status, "executed");
  }
  EXPECT_EQ(Scalar("SELECT string_agg(revision::text, ',' ORDER BY revision) FROM "
                   "deployment_revisions"),
            "1,2");
  // The second waits behind the first until the agent reports it.
  ASSERT_TRUE(agent_->WaitFor([](const v1::ControlMessage& m) {
    return m.has_deploy_stack() && m.deploy_stack().revision() == 1;
  }));
  // This report on revision 1 is what lets revision 2 go out to the agent.
  ReportHealthy(agent_, id, 1);
  EXPECT_TRUE(agent_->WaitFor([](const v1::ControlMessage& m) {
    return m.has_deploy_stack() && m.deploy_stack().revision() == 2;
  }));
  EXPECT_NE(Logs().find("msg=\"running scheduled deployment request\""), std::string::npos);

  // A request whose deployment cannot be run ends failed with the reason.
  auto gone =
      NewDeployment(NewServer("host-b"), NewComposeFile("gone", kWebCompose), {}, "production");
  // Stored directly as scheduled for the present moment, which lies inside the window at 10:05. It
  // is therefore due and allowed, and only the server without an agent can make it fail.
  auto held = st_->CreateDeploymentRequest(ctx_, gone, "redeploy", nlohmann::json::object(),
                                           "scheduled", "", "", Now());
  ASSERT_TRUE(held);
  engine_->RunDueRequests(ctx_);
  auto failed = st_->GetDeploymentRequest(ctx_, *held);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Status, "failed");
  // The reason from Execute is kept on the request, and the event below repeats it for readers of
  // the deployment.
  EXPECT_EQ(failed->ResultMessage, "server not connected");
  EXPECT_EQ(EventMessages(gone).back(),
            "failed: approved redeploy failed to run: server not connected");
}

// Checks both sides of the one-second comparison in RunDueRequests while the window stays closed.
TEST_F(WorkerTest, AnOverriddenApprovalThatTheRouteDidNotClaimRunsOutsideTheWindow) {
  SetPolicy({.Environment = "production",
             .EnforceMaintenanceWindow = true,
             .MaintenanceWindows = {{.Days = {1}, .Start = "10:00", .End = "12:00"}}});
  auto id = NewDeployment(server_, NewComposeFile("app", kWebCompose), {}, "production");
  SetNow("2026-12-14T13:00:00Z");  // the window is closed
  // Written straight to the store, because Submit would have set the due time to the start of the
  // next window.
  auto held = st_->CreateDeploymentRequest(ctx_, id, "redeploy", nlohmann::json::object(),
                                           "scheduled", "", "", Now());
  ASSERT_TRUE(held);
  // As the approval route leaves it: scheduled at the decision time.
  Sql("UPDATE deployment_requests SET decided_at = scheduled_for");
  // Decision and due time are equal, so the difference is 0 and the window is not checked.
  engine_->RunDueRequests(ctx_);
  EXPECT_EQ(Scalar("SELECT status FROM deployment_requests"), "executed");
  EXPECT_EQ(Scalar("SELECT count(*) FROM deployment_revisions"), "1");

  // Decided long before its time: the window counts again.
  auto later = st_->CreateDeploymentRequest(ctx_, id, "redeploy", nlohmann::json::object(),
                                            "scheduled", "", "", Now());
  ASSERT_TRUE(later);
  // The WHERE clause limits this to the second request. Its difference is 3600 seconds, far above
  // the one second that counts as running at once.
  Sql("UPDATE deployment_requests SET decided_at = scheduled_for - interval '1 hour' WHERE id = '" +
      *later + "'");
  engine_->RunDueRequests(ctx_);
  // It was due, but the closed window applied, so it was moved to a later time and keeps its
  // scheduled status.
  EXPECT_EQ(Scalar("SELECT status FROM deployment_requests WHERE id = '" + *later + "'"),
            "scheduled");
  // Still the single revision from the first request.
  EXPECT_EQ(Scalar("SELECT count(*) FROM deployment_revisions"), "1");
}

// The first half has a healthy revision to return to, the second has none. In both, repeated
// passes must act once.
TEST_F(WorkerTest, AutomaticRollbackHappensOncePerRevision) {
  auto id = NewDeployment(server_, NewComposeFile("app", kWebCompose));
  ASSERT_TRUE(st_->UpdateDeploymentMetadata(ctx_, id, {.AutoRollback = true}));
  // Only revision 3 is healthy. Revision 4 is nearer but merely running, so choosing 3 shows that
  // running does not count as good.
  Revisions(id, {"dispatched", "failed", "healthy", "running", "unhealthy"});
  ASSERT_TRUE(st_->UpdateDeploymentHealth(ctx_, id, "unhealthy", "web keeps restarting"));

  // Two passes at once: the attempt is recorded once, so one rollback.
  std::thread a([&] { engine_->RunAutoRollbacks(ctx_); });
  std::thread b([&] { engine_->RunAutoRollbacks(ctx_); });
  a.join();
  b.join();
  // A later pass finds revision 5 already marked and must not start another rollback.
  engine_->RunAutoRollbacks(ctx_);
  EXPECT_EQ(Scalar("SELECT count(*) FROM deployment_revisions WHERE revision > 5"), "1");
  auto rev = st_->GetDeploymentRevision(ctx_, id, 6);
  ASSERT_TRUE(rev);
  EXPECT_EQ(rev->Action, "rollback");
  // The new revision 6 carries the content of revision 3, marker comment included.
  EXPECT_EQ(rev->ComposeContent, std::string(kWebCompose) + "# revision 3\n");
  // An automatic rollback runs with an empty actor, so no creator is recorded.
  EXPECT_FALSE(rev->CreatedBy);
  auto events = EventMessages(id);
  ASSERT_FALSE(events.empty());
  // Searching backwards from position 0 can only match at the start, so this tests the prefix and
  // ignores whatever follows it.
  EXPECT_EQ(events.back().rfind("pending: rollback to revision 3 — revision 6 — automatic rollback "
                                "after revision 5 failed health verification",
                                0),
            0u)
      << events.back();
  EXPECT_EQ(Scalar("SELECT auto_rollback_attempted FROM deployment_revisions WHERE revision = 5"),
            "t");

  // Nothing good to go back to: the skip is recorded, once.
  auto other = NewDeployment(server_, NewComposeFile("other", kWebCompose));
  ASSERT_TRUE(st_->UpdateDeploymentMetadata(ctx_, other, {.AutoRollback = true}));
  // Neither revision is healthy, so the search for a target comes back empty.
  Revisions(other, {"failed", "unhealthy"});
  ASSERT_TRUE(st_->UpdateDeploymentHealth(ctx_, other, "unhealthy", ""));
  engine_->RunAutoRollbacks(ctx_);
  engine_->RunAutoRollbacks(ctx_);
  auto skipped = EventMessages(other);
  // The first pass marks the attempt and records the skip. The second gets no mark and adds no
  // event.
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0],
            "pending: automatic rollback skipped: no earlier healthy revision to roll back to "
            "from revision 2");
}

// The server stopped after marking the attempt and before the rollback's
// revision: the next start runs it, and a finished or skipped one is left be.
TEST_F(WorkerTest, AnInterruptedAutomaticRollbackRunsAgainOnStart) {
  auto id = NewDeployment(server_, NewComposeFile("app", kWebCompose));
  ASSERT_TRUE(st_->UpdateDeploymentMetadata(ctx_, id, {.AutoRollback = true}));
  Revisions(id, {"healthy", "unhealthy"});
  ASSERT_TRUE(st_->UpdateDeploymentHealth(ctx_, id, "unhealthy", "web keeps restarting"));
  // Marking without rolling back leaves the state of a server that stopped between the two steps.
  // The dereferenced result also confirms that this call took the mark.
  ASSERT_TRUE(*st_->MarkAutoRollbackAttempted(ctx_, id, 2));
  auto bare = NewDeployment(server_, NewComposeFile("bare", kWebCompose));
  ASSERT_TRUE(st_->UpdateDeploymentMetadata(ctx_, bare, {.AutoRollback = true}));
  Revisions(bare, {"unhealthy"});
  ASSERT_TRUE(st_->UpdateDeploymentHealth(ctx_, bare, "unhealthy", ""));
  // Here the marked revision is the only one, so a retry has no target and must pass over it
  // quietly.
  ASSERT_TRUE(*st_->MarkAutoRollbackAttempted(ctx_, bare, 1));

  engine_->RetryInterruptedAutoRollbacks(ctx_);
  // Revisions 1 and 2 existed before, so the retried rollback to 1 becomes revision 3.
  auto rev = st_->GetDeploymentRevision(ctx_, id, 3);
  ASSERT_TRUE(rev) << "the rollback did not run";
  EXPECT_EQ(rev->Action, "rollback");
  EXPECT_TRUE(EventMessages(bare).empty()) << "the skip was recorded the first time";
  // It made its revision: a later start has nothing to retry.
  engine_->RetryInterruptedAutoRollbacks(ctx_);
  // Two original revisions and one rollback. A fourth would mean the second call had retried a
  // finished attempt.
  EXPECT_EQ(Scalar("SELECT count(*) FROM deployment_revisions WHERE deployment_id = '" + id + "'"),
            "3");
}

// Runs the real loop on its own thread, to show that it works without waiting an interval first
// and that it can be stopped.
TEST_F(WorkerTest, WorkerLoopRunsAtOnceAndStopsWithItsContext) {
  auto id = NewDeployment(server_, NewComposeFile("app", kWebCompose));
  // The due time lies a minute in the past and the test sets no policy, so the first round should
  // run it.
  auto held = st_->CreateDeploymentRequest(ctx_, id, "redeploy", nlohmann::json::object(),
                                           "scheduled", "", "", Now() - std::chrono::minutes(1));
  ASSERT_TRUE(held);
  // A context of its own lets the test stop the loop without ending the one it uses for the store.
  auto [c, cancel] = Context::WithCancel(Context::Background());
  std::thread loop([&, c = c] { engine_->RunGovernanceWorker(c); });
  // Polls up to 500 times with 10 ms between tries, about five seconds of waiting, and leaves
  // early once the request is executed.
  for (int i = 0; i < 500 && Scalar("SELECT status FROM deployment_requests") != "executed"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  cancel();
  // Returns only if the loop has noticed the cancel and joined its health thread, so a worker that
  // cannot stop would hang here.
  loop.join();
  EXPECT_EQ(Scalar("SELECT status FROM deployment_requests"), "executed");
}

}  // namespace
}  // namespace vl::engine::testing
