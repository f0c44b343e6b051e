// The governance gate on the engine's clock: approvals, maintenance windows,
// overrides, scheduling, policy requirements, and approvals that race.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/quorlane/engine/engine_testing.h"

namespace vl::engine::testing {
namespace {

// Mondays 10:00-12:00 UTC; 2026-12-14 is a Monday.
constexpr const char* kInside = "2026-12-14T11:00:00Z";
// One hour after the window closed on the same Monday.
constexpr const char* kOutside = "2026-12-14T13:00:00Z";
// At 13:00 that day's 10:00 start has already passed, so the next one is a full week later.
constexpr const char* kNextWindow = "2026-12-21T10:00:00Z";

// Enforces the window and sets no other requirement, so a test that uses it unchanged sees only
// the window rules.
store::EnvironmentPolicy windowPolicy(const std::string& env) {
  return store::EnvironmentPolicy{.Environment = env,
                                  .EnforceMaintenanceWindow = true,
                                  .MaintenanceWindows = {store::MaintenanceWindow{
                                      .Days = {1}, .Start = "10:00", .End = "12:00"}}};
}

// Each test starts with one server whose agent is connected, so a dispatched action has somewhere
// to go, and with three separate users, so requesting and approving can be done by different
// people.
class GateTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before its results are used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto [server, agent] = ConnectAgent("host-a");
    ASSERT_NE(agent, nullptr);
    server_ = server;
    agent_ = agent;
    admin_ = NewLoggedIn("admin@example.com");
    other_ = NewLoggedIn("other@example.com");
    third_ = NewLoggedIn("third@example.com");
  }

  // The random suffix gives each compose file its own name, which lets one test create several
  // deployments.
  std::string Deployment(const std::string& env) {
    return NewDeployment(server_, NewComposeFile("app-" + NewUUID().substr(0, 8), kWebCompose), {},
                         env);
  }

  std::string server_;
  ScriptedAgent* agent_ = nullptr;
  User admin_, other_, third_;
};

// Takes one deployment through each answer of a closed window and then an open one. The steps
// share their rows, so the revision count near the end depends on everything before it.
TEST_F(GateTest, MaintenanceWindowOpenClosedOverrideAndScheduling) {
  SetPolicy(windowPolicy("production"));
  auto id = Deployment("production");
  std::string path = "/api/deployments/" + id + "/redeploy";

  SetNow(kOutside);
  auto r = Do("POST", path, admin_.token);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(JSON(r), (nlohmann::json{
                         {"error",
                          "the production environment only allows changes during its maintenance "
                          "window"},
                         {"outsideMaintenanceWindow", true},
                         {"canOverride", true},
                         {"nextWindow", kNextWindow}}));
  // The system actor (the push webhook) may not override.
  auto sys = engine_->Submit(ctx_, Get(id), "redeploy", {.OverrideMaintenanceWindow = true}, false,
                             {}, Actor{.Email = "webhook"});
  // The actor sets only an Email and no admin right, so the override flag alone is not enough and
  // the action is refused.
  ASSERT_FALSE(sys);
  EXPECT_EQ(AsActionError(sys.error())->extra["canOverride"], false);

  // An admin's override runs it and is audited.
  r = Do("POST", path, admin_.token, R"({"overrideMaintenanceWindow":true})");
  // The clock still stands outside the window, so only the flag separates this call from the
  // refused one above.
  EXPECT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(JSON(r)["status"], "dispatched");
  EXPECT_EQ(Scalar("SELECT summary FROM audit_events WHERE action = "
                   "'deployment.maintenance_window_override'"),
            "redeploy run outside the maintenance window");

  // Scheduling holds it for the next window.
  r = Do("POST", path, admin_.token, R"({"scheduleForMaintenanceWindow":true})");
  EXPECT_EQ(r.status, 202) << r.body;
  auto j = JSON(r);
  EXPECT_EQ(j["status"], "scheduled");
  // The reply carries the window's start in RFC 3339, while the event checked further down shows
  // the same moment in RFC 1123 form.
  EXPECT_EQ(j["scheduledFor"], kNextWindow);
  EXPECT_EQ(j["message"], "outside the production maintenance window");
  auto req = st_->GetDeploymentRequest(ctx_, j["requestId"].get<std::string>());
  ASSERT_TRUE(req);
  // Reads the request back from the store, to show that the held action exists there and not just
  // in the reply.
  EXPECT_EQ(req->Status, "scheduled");
  EXPECT_EQ(req->RequestedBy, admin_.id);
  EXPECT_EQ(EventMessages(id).back(),
            "scheduled: redeploy scheduled for the next maintenance window (Mon, 21 Dec 2026 "
            "10:00:00 UTC)");

  // Inside the window it simply runs.
  SetNow(kInside);
  r = Do("POST", path, admin_.token);
  EXPECT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(JSON(r)["status"], "dispatched");
  // The two revisions come from the override and from the run inside the window. The refused calls
  // and the scheduled one made none.
  EXPECT_EQ(Scalar("SELECT count(*) FROM deployment_revisions WHERE deployment_id = '" + id + "'"),
            "2");

  // Windows that never occur: refused without nextWindow, also when scheduling.
  auto never = windowPolicy("test");
  // With no weekday listed, no window can ever open, so the search for a next one finds nothing.
  never.MaintenanceWindows[0].Days = {};
  SetPolicy(never);
  auto t = Deployment("test");
  r = Do("POST", "/api/deployments/" + t + "/redeploy", admin_.token,
         R"({"scheduleForMaintenanceWindow":true})");
  // The clock still reads Monday 11:00, which the usual policy would allow. The scheduling flag
  // does not help either, because it needs a next window.
  EXPECT_EQ(r.status, 409);
  EXPECT_FALSE(JSON(r).contains("nextWindow")) << r.body;
}

// Covers the checks that come before the window: the required references first, then the approval.
TEST_F(GateTest, PolicyRequirementsAndApprovalBeforeAnyWindow) {
  store::EnvironmentPolicy staging{.Environment = "staging", .RequireRollbackPlan = true};
  SetPolicy(staging);
  auto s = Deployment("staging");
  auto r = Do("POST", "/api/deployments/" + s + "/redeploy", admin_.token);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(JSON(r)["error"], "the staging environment requires a rollback plan");
  // The refused redeploy left no revision behind, so one is recorded directly in the store to give
  // the rollback a target.
  ASSERT_TRUE(st_->RecordRevision(
      ctx_,
      store::NewRevision{.DeploymentID = s, .Action = "deploy", .ComposeContent = kWebCompose}));
  r = Do("POST", "/api/deployments/" + s + "/rollback", admin_.token, R"({"revision":1})");
  // The deployment still has no rollback plan. It passes because the rollback action is exempt
  // from that requirement.
  EXPECT_EQ(r.status, 202) << r.body;

  store::EnvironmentPolicy cr{.Environment = "development", .RequireChangeRequest = true};
  SetPolicy(cr);
  r = Do("POST", "/api/deployments/" + Deployment("development") + "/redeploy", admin_.token);
  EXPECT_EQ(JSON(r)["error"], "the development environment requires a change request reference");

  // Approval comes first: the window and the override are not looked at.
  auto prod = windowPolicy("production");
  // Approval and window are both in force while the clock is outside, so the reply shows which of
  // them decides.
  prod.RequireApproval = true;
  SetPolicy(prod);
  SetNow(kOutside);
  auto id = Deployment("production");
  r = Do("POST", "/api/deployments/" + id + "/redeploy", admin_.token,
         R"({"overrideMaintenanceWindow":true})");
  EXPECT_EQ(r.status, 202) << r.body;
  auto j = JSON(r);
  EXPECT_EQ(j["status"], "pending_approval");
  EXPECT_EQ(j["message"], "the production environment requires approval");
  EXPECT_EQ(EventMessages(id).back(),
            "awaiting_approval: redeploy requested — waiting for approval");
  // Submit returns from the approval branch before it reaches the override, so no override may be
  // on record.
  EXPECT_EQ(Scalar("SELECT count(*) FROM audit_events WHERE action = "
                   "'deployment.maintenance_window_override'"),
            "0");
  // A held request must not have produced a revision.
  EXPECT_EQ(Scalar("SELECT count(*) FROM deployment_revisions WHERE deployment_id = '" + id + "'"),
            "0");

  // A first deploy held for approval shows it in the phase.
  auto fresh = Deployment("production");
  // Calls the engine directly, so that first_deploy can be set to true; that argument is what
  // makes Submit change the phase.
  auto out = engine_->Submit(ctx_, Get(fresh), "deploy", {}, true, {}, Actor{.ID = admin_.id});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(Get(fresh).Phase, "awaiting_approval");
}

// Takes one request through a refused self-approval and then a race between two other users. The
// refusal must leave it pending, or the race would have nothing to decide.
TEST_F(GateTest, ApprovalSelfApprovalAndTwoAdminsApprovingAtOnce) {
  store::EnvironmentPolicy prod{.Environment = "production", .RequireApproval = true};
  SetPolicy(prod);
  auto id = Deployment("production");
  auto r = Do("POST", "/api/deployments/" + id + "/redeploy", admin_.token);
  auto request = JSON(r)["requestId"].get<std::string>();

  r = Do("POST", "/api/deployment-requests/" + request + "/approve", admin_.token);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body,
            "you can't approve your own request in this environment — another admin has to\n");

  // Two admins at once: exactly one runs it.
  std::atomic<int> ok{0}, conflict{0};
  // Each thread writes its own element, and both are read only after the joins, so the strings
  // need no lock.
  std::string bodies[2];
  auto approve = [&](const User& u, std::string& body) {
    auto res = Do("POST", "/api/deployment-requests/" + request + "/approve", u.token,
                  R"({"comment":"ship it"})");
    body = res.body;
    if (res.status == 200) ++ok;
    if (res.status == 409) ++conflict;
  };
  std::thread a([&] { approve(other_, bodies[0]); });
  std::thread b([&] { approve(third_, bodies[1]); });
  a.join();
  b.join();
  // Two successes would mean a double run, and no success would mean the request was lost. Both
  // bodies are printed because either thread may have won.
  EXPECT_EQ(ok.load(), 1) << bodies[0] << bodies[1];
  EXPECT_EQ(conflict.load(), 1) << bodies[0] << bodies[1];
  for (const auto& body : bodies) {
    // Which thread wins is not fixed, so each body is judged by its form: JSON for the winner,
    // plain text for the loser.
    if (body.starts_with("{")) {
      auto j = nlohmann::json::parse(body);
      EXPECT_EQ(j["status"], "dispatched");
      EXPECT_EQ(j["requestId"], request);
      EXPECT_EQ(j["revision"], 1);
    } else {
      // The wording depends on when the loser arrived. It may lose at the decision itself, or find
      // that the winner has already moved the request to scheduled or executed.
      EXPECT_TRUE(body == "request was already decided\n" ||
                  body == "request is not awaiting approval (status scheduled)\n" ||
                  body == "request is not awaiting approval (status executed)\n")
          << body;
    }
  }
  // The replies alone would not reveal a second run, so the stored revisions are counted too.
  EXPECT_EQ(Scalar("SELECT count(*) FROM deployment_revisions"), "1");
  auto req = st_->GetDeploymentRequest(ctx_, request);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Status, "executed");
  EXPECT_EQ(req->ResultMessage, "redeploy — revision 1");
  EXPECT_EQ(req->DecisionComment, "ship it");
  EXPECT_EQ(Scalar("SELECT summary FROM audit_events WHERE action = 'deployment.approve'"),
            "redeploy approved: ship it");

  // Self-approval allowed by the policy.
  prod.AllowSelfApproval = true;
  SetPolicy(prod);
  r = Do("POST", "/api/deployments/" + id + "/redeploy", admin_.token);
  // The path is built from the previous reply before r is overwritten with the new one.
  r = Do("POST", "/api/deployment-requests/" + JSON(r)["requestId"].get<std::string>() + "/approve",
         admin_.token);
  EXPECT_EQ(r.status, 200) << r.body;
}

// The approval route and the worker may both try to claim the approved request. Either may win,
// but it must run once.
TEST_F(GateTest, ApprovalRacingTheWorkersClaimRunsOnce) {
  store::EnvironmentPolicy prod{.Environment = "production", .RequireApproval = true};
  SetPolicy(prod);
  auto id = Deployment("production");
  auto r = Do("POST", "/api/deployments/" + id + "/redeploy", admin_.token);
  auto request = JSON(r)["requestId"].get<std::string>();
  // The engine's clock runs ahead, so the worker finds the approved request due at once.
  SetNow(FormatRFC3339(std::chrono::system_clock::now() + std::chrono::hours(1)));

  std::atomic<bool> stop{false};
  // The loop has no pause, which raises the chance that a pass falls between the approval and the
  // route's own claim.
  std::thread worker([&] {
    while (!stop) engine_->RunDueRequests(ctx_);
  });
  r = Do("POST", "/api/deployment-requests/" + request + "/approve", other_.token);
  // Has to be set before the join, or the worker would never leave its loop. A pass under way
  // still completes, so a request it has claimed is finished before the checks below.
  stop = true;
  worker.join();
  EXPECT_EQ(r.status, 200) << r.body;
  auto status = JSON(r)["status"];
  // The reply says dispatched when the route ran the request itself, and scheduled when the worker
  // claimed it first.
  EXPECT_TRUE(status == "dispatched" || status == "scheduled") << r.body;
  // Whoever won, a single revision and an executed request must remain.
  EXPECT_EQ(Scalar("SELECT count(*) FROM deployment_revisions"), "1");
  EXPECT_EQ(Scalar("SELECT status FROM deployment_requests WHERE id = '" + request + "'"),
            "executed");
}

}  // namespace
}  // namespace vl::engine::testing
