// The governance routes: held requests (list, approve, reject, cancel),
// environment policies and the audit list.
#include <gtest/gtest.h>

#include "internal/quorlane/engine/engine_testing.h"

namespace vl::api::testing {
// The engine's fixture drives these routes.
using namespace vl::engine;
using namespace vl::engine::testing;

namespace {

// Three users share each test: admin_ asks for the held requests, other_ decides on them, and
// viewer_ shows what a viewer may read or is refused. Approval is tested with a second user
// because an admin may be barred from approving their own request.
class GovernanceRoutesTest : public EngineTest {
 protected:
  // Needs the fatal-failure test after the base call: a failed ASSERT in EngineTest::SetUp returns
  // from that function alone, and this one would go on with half a fixture.
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto [server, agent] = ConnectAgent("host-a");
    ASSERT_NE(agent, nullptr);
    server_ = server;
    admin_ = NewLoggedIn("admin@example.com");
    other_ = NewLoggedIn("other@example.com");
    viewer_ = NewLoggedIn("viewer@example.com", "viewer");
  }

  // A held request of a new deployment in `env`, asked for by the admin.
  std::pair<std::string, std::string> Held(const std::string& env) {
    // Eight characters of a fresh UUID give each call its own compose file name, so a test can
    // hold several requests side by side.
    auto id = NewDeployment(server_, NewComposeFile("app-" + NewUUID().substr(0, 8), kWebCompose),
                            {}, env);
    auto out = engine_->Submit(ctx_, Get(id), "deploy", {}, true, {},
                               engine::Actor{.ID = admin_.id, .Email = "admin@example.com"});
    // EXPECT rather than ASSERT, since ASSERT needs a function returning void. After a failure the
    // request ID is empty and the caller's own checks fail next.
    EXPECT_TRUE(out) << out.error().Message();
    return {id, out ? out->RequestID : ""};
  }

  std::string server_;
  User admin_, other_, viewer_;
};

TEST_F(GovernanceRoutesTest, ListRejectAndCancelRequests) {
  // Without an approval requirement Submit would not hold the requests that this test lists and
  // decides on.
  SetPolicy({.Environment = "production", .RequireApproval = true});
  auto [lone, lone_req] = Held("production");
  auto [twice, first_req] = Held("production");
  // Goes to the engine directly because Held would make another deployment. `twice` now has two
  // open requests and `lone` has one, which is what decides the phases below.
  auto second_req =
      engine_->Submit(ctx_, Get(twice), "redeploy", {}, false, {}, engine::Actor{.ID = admin_.id})
          ->RequestID;

  auto r = Do("GET", "/api/deployment-requests?status=pending_approval", viewer_.token);
  ASSERT_EQ(r.status, 200);
  auto list = JSON(r);
  // lone_req, first_req and second_req. Fatal, because list[0] is read next.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], second_req);  // newest first
  EXPECT_EQ(list[0]["environment"], "production");
  // The actor of second_req was given an ID and no e-mail, so the address shown here has to come
  // from the user that the ID names.
  EXPECT_EQ(list[0]["requestedByEmail"], "admin@example.com");
  r = Do("GET", "/api/deployment-requests?deploymentId=" + lone, viewer_.token);
  EXPECT_EQ(JSON(r).size(), 1u);
  r = Do("GET", "/api/deployment-requests?status=executed", viewer_.token);
  // An empty result is an empty JSON array, never null, with the newline that ends the other
  // answers too.
  EXPECT_EQ(r.body, "[]\n");

  // Rejecting the only request of a deployment that never ran rejects it.
  r = Do("POST", "/api/deployment-requests/" + lone_req + "/reject", other_.token,
         R"({"comment":"not now"})");
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(Get(lone).Phase, "rejected");
  EXPECT_EQ(EventMessages(lone).back(), "rejected: deploy rejected by other@example.com: not now");
  // The audit summary is the event's text without the leading phase: "rejected: deploy rejected by
  // ..." in the events, "deploy rejected by ..." here.
  EXPECT_EQ(Scalar("SELECT summary FROM audit_events WHERE action = "
                   "'deployment.request_rejected'"),
            "deploy rejected by other@example.com: not now");
  // The request has left pending_approval, so a second decision conflicts instead of being
  // repeated silently.
  r = Do("POST", "/api/deployment-requests/" + lone_req + "/reject", other_.token);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "request is not awaiting approval\n");

  // One of two open requests: the phase stays.
  r = Do("POST", "/api/deployment-requests/" + first_req + "/cancel", admin_.token);
  EXPECT_EQ(r.status, 204) << r.body;
  // second_req is still open, and a deployment keeps waiting as long as one of its requests does.
  EXPECT_EQ(Get(twice).Phase, "awaiting_approval");
  r = Do("POST", "/api/deployment-requests/" + second_req + "/cancel", admin_.token, "");
  EXPECT_EQ(r.status, 204);
  // That was the last open request, so now the deployment itself is cancelled.
  EXPECT_EQ(Get(twice).Phase, "cancelled");
  r = Do("POST", "/api/deployment-requests/" + second_req + "/cancel", admin_.token);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "request is no longer pending\n");

  // Bodies, missing requests and the guards.
  r = Do("POST", "/api/deployment-requests/" + NewUUID() + "/cancel", admin_.token);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "request not found\n");
  // first_req is already cancelled, yet the answer is 400 and not 409: the body is parsed before
  // the request's state is looked at.
  r = Do("POST", "/api/deployment-requests/" + first_req + "/reject", admin_.token, "[1");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "invalid request body\n");
  // The role is checked first in the same way: a viewer gets 403 and learns nothing of the
  // request's state.
  r = Do("POST", "/api/deployment-requests/" + first_req + "/approve", viewer_.token);
  EXPECT_EQ(r.status, 403);
}

TEST_F(GovernanceRoutesTest, ApproveOutsideTheWindowSchedulesOrOverrides) {
  // Weekdays count from Sunday = 0, so {1} is a window each Monday from 10:00 to 12:00.
  SetPolicy({.Environment = "production",
             .RequireApproval = true,
             .EnforceMaintenanceWindow = true,
             .MaintenanceWindows = {{.Days = {1}, .Start = "10:00", .End = "12:00"}}});
  // A Monday, one hour after the window closed. The next opening is therefore a full week away, on
  // 21 December at 10:00, which is the time expected below.
  SetNow("2026-12-14T13:00:00Z");
  auto [id, req] = Held("production");

  auto r = Do("POST", "/api/deployment-requests/" + req + "/approve", other_.token);
  ASSERT_EQ(r.status, 200) << r.body;
  // Compares the whole object, so an added or missing field fails as well as a wrong value.
  EXPECT_EQ(JSON(r), (nlohmann::json{{"deploymentId", id},
                                     {"status", "scheduled"},
                                     {"requestId", req},
                                     {"scheduledFor", "2026-12-21T10:00:00Z"}}));
  EXPECT_EQ(Get(id).Phase, "scheduled");
  EXPECT_EQ(EventMessages(id).back(),
            "scheduled: deploy approved by other@example.com — scheduled for the next maintenance "
            "window (Mon, 21 Dec 2026 10:00:00 UTC)");
  // An approved request that waits for its window counts as decided, and the message names the
  // status it has now.
  r = Do("POST", "/api/deployment-requests/" + req + "/approve", other_.token);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "request is not awaiting approval (status scheduled)\n");

  // With the override it runs at once, with both audit events.
  auto [id2, req2] = Held("production");
  // The clock still stands outside the window, so the override alone makes the difference between
  // "scheduled" above and "dispatched" here.
  r = Do("POST", "/api/deployment-requests/" + req2 + "/approve", other_.token,
         R"({"overrideMaintenanceWindow":true,"comment":"hotfix"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = JSON(r);
  EXPECT_EQ(j["status"], "dispatched");
  EXPECT_EQ(j["requestId"], req2);
  EXPECT_EQ(j["revision"], 1);
  // Joined in ID order, which also pins the order of writing: the approval with its comment first,
  // then the override.
  EXPECT_EQ(Scalar("SELECT string_agg(summary, ' | ' ORDER BY id) FROM audit_events WHERE "
                   "entity_id = '" +
                   id2 +
                   "' AND action IN ('deployment.approve', "
                   "'deployment.maintenance_window_override')"),
            "deploy approved: hotfix | deploy approved to run outside the maintenance window");
  auto events = EventMessages(id2);
  // Searched for in the whole list rather than taken from the back, because the run may add
  // further events after the approval.
  EXPECT_NE(std::find(events.begin(), events.end(),
                      "pending: deploy approved by other@example.com: hotfix"),
            events.end());

  // No window at all to wait for.
  SetPolicy({.Environment = "staging", .RequireApproval = true, .EnforceMaintenanceWindow = true});
  auto [id3, req3] = Held("staging");
  r = Do("POST", "/api/deployment-requests/" + req3 + "/approve", other_.token);
  // With no opening to schedule for, the approval is refused rather than left waiting for ever.
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "the environment enforces a maintenance window but has none configured\n");

  // Without a stored policy an admin never approves their own request.
  auto own = st_->CreateDeploymentRequest(ctx_, id3, "redeploy", nlohmann::json::object(),
                                          "pending_approval", "", other_.id, std::nullopt);
  ASSERT_TRUE(own);
  // Removes the rows of all environments, so the decision falls to what holds when no policy is
  // stored.
  Sql("DELETE FROM environment_policies");
  r = Do("POST", "/api/deployment-requests/" + *own + "/approve", other_.token);
  EXPECT_EQ(r.status, 403);
}

TEST_F(GovernanceRoutesTest, PoliciesAreValidatedStoredAndListedWithTheirWindows) {
  struct Case {
    // `env` goes into the path, `body` is sent as it stands, and `text` is the expected error
    // without its final newline.
    std::string env, body, text;
  } bad[] = {
      {"qa", "{}", "environment must be one of development, test, staging, production"},
      {"test", "[", "invalid request body"},
      {"test", R"({"maintenanceWindows":[{"days":[7],"start":"10:00","end":"11:00"}]})",
       "invalid weekday 7 (want 0-6, Sunday = 0)"},
      {"test", R"({"maintenanceWindows":[{"days":[1],"start":"25:00","end":"11:00"}]})",
       "invalid time \"25:00\" (want HH:MM)"},
      {"test", R"({"enforceMaintenanceWindow":true})",
       "enforcing a maintenance window needs at least one window"},
  };
  // Sent as an admin, so each refusal comes from validation and not from the role. The values sit
  // just outside what is allowed: weekday 7 where 6 is the last, hour 25, and enforcement with no
  // window listed.
  for (const auto& c : bad) {
    auto r = Do("PUT", "/api/environment-policies/" + c.env, admin_.token, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, c.text + "\n") << c.body;
  }
  auto r = Do("PUT", "/api/environment-policies/production", viewer_.token, "{}");
  EXPECT_EQ(r.status, 403);

  SetNow("2026-12-14T11:00:00Z");  // a Monday, inside 10:00-12:00
  // The body's "updatedBy" must not be believed: the stored value is the caller's ID, checked
  // below.
  r = Do(
      "PUT", "/api/environment-policies/staging", admin_.token,
      R"({"requireApproval":true,"updatedBy":"someone","maintenanceWindows":[{"days":[1],"start":"10:00","end":"12:00"}]})");
  EXPECT_EQ(r.status, 204) << r.body;
  // The end lies before the start, so this Wednesday window runs past midnight into Thursday.
  r = Do(
      "PUT", "/api/environment-policies/production", admin_.token,
      R"({"enforceMaintenanceWindow":true,"maintenanceWindows":[{"days":[3],"start":"22:00","end":"02:00"}]})");
  EXPECT_EQ(r.status, 204) << r.body;

  r = Do("GET", "/api/environment-policies", viewer_.token);
  ASSERT_EQ(r.status, 200);
  auto all = JSON(r);
  // The migrated defaults of every environment, in their order.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0]["environment"], "development");
  // The order is development, test, staging, production, which puts these two at indexes 2 and 3.
  nlohmann::json staging = all[2], production = all[3];
  EXPECT_EQ(staging["environment"], "staging");
  EXPECT_EQ(staging["requireApproval"], true);
  EXPECT_EQ(staging["enforceMaintenanceWindow"], false);
  EXPECT_EQ(staging["inMaintenanceWindow"], true);  // shown though not enforced
  // While a window is open, the next one is the following opening and not the current: from Monday
  // the 14th it is Monday the 21st.
  EXPECT_EQ(staging["nextWindow"], "2026-12-21T10:00:00Z");
  EXPECT_EQ(staging["updatedBy"], admin_.id);
  EXPECT_EQ(production["environment"], "production");
  EXPECT_EQ(production["inMaintenanceWindow"], false);
  // Seen from Monday the 14th, the coming Wednesday is the 16th, and the window opens at 22:00.
  EXPECT_EQ(production["nextWindow"], "2026-12-16T22:00:00Z");
  // An environment without windows leaves the key out instead of sending null.
  EXPECT_FALSE(all[0].contains("nextWindow"));
  EXPECT_EQ(Scalar("SELECT summary || ' ' || (details->>'requireApproval') FROM audit_events "
                   "WHERE entity_id = 'staging'"),
            "staging policy updated true");
}

TEST_F(GovernanceRoutesTest, AuditEventsFilterAndPageBackwards) {
  // Items 100 to 104 differ in action and entity ("d2"), and the odd items carry the admin as
  // actor. Each filter below thus has a known count.
  for (int i = 0; i < 105; ++i)
    ASSERT_TRUE(st_->RecordAudit(ctx_, i % 2 ? admin_.id : "", false,
                                 i < 100 ? "deployment.redeploy" : "compose_file.update",
                                 "deployment", i < 100 ? "d1" : "d2", "item " + std::to_string(i)));
  // A limit of 1000 still yields 100 rows, newest first: items 104 down to 5.
  auto r = Do("GET", "/api/audit-events?limit=1000", admin_.token);
  ASSERT_EQ(r.status, 200);
  auto page = JSON(r);
  ASSERT_EQ(page.size(), 100u);
  EXPECT_EQ(page[0]["summary"], "item 104");
  // The last row of the page is item 5 and `before` excludes it, so the next page holds items 4 to
  // 0. The exact count also relies on SetUp leaving no audit rows of its own.
  auto smallest = page.back()["id"].get<int64_t>();
  r = Do("GET", "/api/audit-events?before=" + std::to_string(smallest), admin_.token);
  page = JSON(r);
  ASSERT_EQ(page.size(), 5u);
  EXPECT_EQ(page.back()["summary"], "item 0");

  // The search ignores case and finds the text in the action. Five rows match and the limit cuts
  // them to two.
  r = Do("GET", "/api/audit-events?q=COMPOSE_FILE&limit=2", admin_.token);
  page = JSON(r);
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0]["action"], "compose_file.update");
  r = Do("GET", "/api/audit-events?entityId=d2&actorId=" + admin_.id, admin_.token);
  EXPECT_EQ(JSON(r).size(), 2u);  // items 101 and 103
  // Numbers that don't parse are no error. The list is empty because of the entity type, which no
  // row has.
  r = Do("GET", "/api/audit-events?limit=x&before=y&entityType=nothing", admin_.token);
  EXPECT_EQ(r.body, "[]\n");
  // Unlike the request and policy lists, the audit list is closed to viewers.
  r = Do("GET", "/api/audit-events", viewer_.token);
  EXPECT_EQ(r.status, 403);
}

}  // namespace
}  // namespace vl::api::testing
