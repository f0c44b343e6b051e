// Whole-stack start, stop, restart and removal of a deployment against
// scripted agents over the real session.
#include <gtest/gtest.h>

#include "internal/quorlane/engine/engine_testing.h"

namespace vl::api::testing {
// The engine's fixture drives these routes.
using namespace vl::engine;
using namespace vl::engine::testing;

namespace {

using json = nlohmann::json;

// Answers container actions (failing those on `failing`) and removals.
ScriptedAgent::Responder stackAgent(std::string failing, bool undeploy_ok = true) {
  // Captured by value, because the responder is called long after this function has returned. Each
  // reply repeats the request id, which ties the result to the action waiting for it.
  return [failing, undeploy_ok](const v1::ControlMessage& m, ScriptedAgent& a) {
    v1::AgentMessage reply;
    auto* r = reply.mutable_container_op_result();
    if (m.has_container_action()) {
      r->set_request_id(m.container_action().request_id());
      // With "c2" as the failing id, an action on c1 succeeds and one on c2 is answered with
      // "boom".
      bool ok = m.container_action().container_id() != failing;
      r->set_success(ok);
      if (!ok) r->set_error_message("boom");
    } else if (m.has_undeploy()) {
      r->set_request_id(m.undeploy().request_id());
      r->set_success(undeploy_ok);
      if (!undeploy_ok) r->set_error_message("compose down failed");
    } else {
      // Other messages, a deploy for instance, get no reply at all.
      return;
    }
    a.Send(reply);
  };
}

// Connects no agent itself: each test picks its own, because how the agents answer is what sets
// the cases apart. Containers are written to the store, not reported by an agent.
class StackActionTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    admin_ = NewLoggedIn("admin@example.com");
  }

  // Takes all the ids for one server at once, because the list is handed to the store as a whole.
  // The deployment id is what links a container to its stack, whichever server it runs on.
  void Containers(const std::string& server, const std::string& deployment,
                  std::vector<std::string> ids) {
    std::vector<store::ContainerState> list;
    for (const auto& id : ids)
      list.push_back(
          {.ContainerID = id, .Name = "c-" + id, .State = "running", .DeploymentID = deployment});
    ASSERT_TRUE(st_->ReplaceContainers(ctx_, server, list));
  }

  // The body is a raw string so that a test can also send text that isn't JSON.
  ClientResponse Act(const std::string& id, const std::string& body) {
    return Do("POST", "/api/deployments/" + id + "/action", admin_.token, body);
  }

  User admin_;
};

TEST_F(StackActionTest, StopActsOnEveryContainerOnItsOwnServer) {
  auto [a, agent_a] = ConnectAgent("host-a", stackAgent("c2"));
  auto [b, agent_b] = ConnectAgent("host-b", stackAgent(""));
  ASSERT_TRUE(agent_a && agent_b);
  // The deployment belongs to host-a, yet one of its containers is on host-b. The action has to
  // follow the containers, not the deployment's own server.
  auto id = NewDeployment(a, NewComposeFile("shop", kWebCompose));
  Containers(a, id, {"c1", "c2"});
  Containers(b, id, {"c3"});
  auto r = Act(id, R"({"action":"stop"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto results = JSON(r)["results"];
  ASSERT_EQ(results.size(), 3u);
  // Results are grouped by server, with host-a's two containers first. An "error" key is present
  // only where the action failed.
  EXPECT_EQ(results[0], (json{{"serverId", a}, {"containerId", "c1"}, {"success", true}}));
  EXPECT_EQ(results[1],
            (json{{"serverId", a}, {"containerId", "c2"}, {"success", false}, {"error", "boom"}}));
  EXPECT_EQ(results[2], (json{{"serverId", b}, {"containerId", "c3"}, {"success", true}}));
  // c3's result alone doesn't show who was asked. This confirms that host-b's agent got the stop.
  EXPECT_TRUE(agent_b->WaitFor([](const v1::ControlMessage& m) {
    return m.has_container_action() && m.container_action().container_id() == "c3" &&
           m.container_action().action() == v1::CONTAINER_ACTION_STOP;
  }));
  // One failure in three doesn't hold the phase back: the stack counts as stopped, and the event
  // text points to the failures.
  EXPECT_EQ(Get(id).Phase, "stopped");
  EXPECT_EQ(EventMessages(id).back(),
            "stopped: stack stopped (some containers failed — see results)");
  // One audit entry for the whole stack action, not one for each of the three containers.
  EXPECT_EQ(Scalar("SELECT count(*) FROM audit_events WHERE action = 'deployment.stop'"), "1");
}

TEST_F(StackActionTest, EveryContainerFailingLeavesTheStackFailed) {
  auto [a, agent] = ConnectAgent("host-a", stackAgent("c1"));
  ASSERT_NE(agent, nullptr);
  auto id = NewDeployment(a, NewComposeFile("shop", kWebCompose));
  Containers(a, id, {"c1"});
  auto r = Act(id, R"({"action":"restart"})");
  // The request still answers 200 when no container obeyed; the failure shows in the phase. The
  // "start" that follows is accepted from the failed state and ends there again.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Get(id).Phase, "failed");
  r = Act(id, R"({"action":"start"})");
  EXPECT_EQ(Get(id).Phase, "failed");
}

TEST_F(StackActionTest, RefusalsAndEmptyStacks) {
  auto [a, agent] = ConnectAgent("host-a", stackAgent(""));
  ASSERT_NE(agent, nullptr);
  auto id = NewDeployment(a, NewComposeFile("shop", kWebCompose));
  // The last case is a valid action on a deployment with no recorded containers, hence the 404.
  // "remove" isn't bound by that: the next test removes a stack that has none.
  struct Case {
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {"nope", 400, "invalid request body\n"},
      {R"({"action":"pause"})", 400, "action must be one of start, stop, restart, remove\n"},
      {R"({"action":"start"})", 404, "deployment has no containers to act on\n"},
  };
  for (const auto& c : cases) {
    auto r = Act(id, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text) << c.body;
  }
  auto viewer = NewLoggedIn("viewer@example.com", "viewer");
  // The same action gave an admin a 404 above. A viewer gets 403 instead, so the role is checked
  // before the containers.
  EXPECT_EQ(Do("POST", "/api/deployments/" + id + "/action", viewer.token, R"({"action":"start"})")
                .status,
            403);
}

TEST_F(StackActionTest, RemovalGoesThroughTheAgent) {
  auto [a, agent] = ConnectAgent("host-a", stackAgent(""));
  auto [b, refusing] = ConnectAgent("host-b", stackAgent("", false));
  ASSERT_TRUE(agent && refusing);
  auto offline = NewServer("host-c");

  // No containers are recorded for this stack. Removal sends the agent one undeploy for the whole
  // deployment, so it doesn't need them.
  auto id = NewDeployment(a, NewComposeFile("shop", kWebCompose));
  auto r = Act(id, R"({"action":"remove"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(JSON(r), (json{{"success", true}, {"error", ""}}));
  EXPECT_EQ(Get(id).Phase, "removed");
  EXPECT_EQ(EventMessages(id).back(), "removed: stack removed");
  auto sent = agent->WaitFor([](const v1::ControlMessage& m) { return m.has_undeploy(); });
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->undeploy().deployment_id(), id);

  auto refused = NewDeployment(b, NewComposeFile("two", kWebCompose));
  r = Act(refused, R"({"action":"remove"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // An agent that refuses still makes for a 200, with the outcome in "success" and "error". The
  // phase stays as it was, so the stack isn't shown as removed while it may still be running.
  EXPECT_EQ(JSON(r), (json{{"success", false}, {"error", "compose down failed"}}));
  EXPECT_EQ(Get(refused).Phase, "pending");

  auto away = NewDeployment(offline, NewComposeFile("three", kWebCompose));
  r = Act(away, R"({"action":"remove"})");
  // With no agent to ask, the removal is refused with a 409 and nothing about the deployment
  // changes.
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, R"({"error":"server not connected"})"
                    "\n");
  EXPECT_EQ(Get(away).Phase, "pending");
}

// A removed deployment stays removed: its open requests are cancelled, and a
// request claimed before the removal or an automatic rollback runs nothing.
TEST_F(StackActionTest, ARemovedDeploymentIsNotBroughtBack) {
  auto [server, agent] = ConnectAgent("host-a", stackAgent(""));
  ASSERT_TRUE(agent);
  // Holds both redeploys below for approval: one stays open, and the other is claimed just before
  // the removal.
  SetPolicy({.Environment = "production", .RequireApproval = true});
  auto id = NewDeployment(server, NewComposeFile("shop", kWebCompose), {}, "production");
  Sql("UPDATE deployments SET auto_rollback = true WHERE id = '" + id + "'");
  Actor actor{.ID = admin_.id, .Email = "admin@example.com", .IsAdmin = true};
  auto held = engine_->Submit(ctx_, Get(id), "redeploy", {}, false, {}, actor);
  ASSERT_TRUE(held) << held.error().Message();
  ASSERT_EQ(held->Status, "pending_approval");
  auto claimed = engine_->Submit(ctx_, Get(id), "redeploy", {}, false, {}, actor);
  ASSERT_TRUE(claimed);
  // Two revisions, the newer unhealthy: an automatic rollback is due.
  for (const char* status : {"healthy", "unhealthy"}) {
    // The status is added as a YAML comment, which makes the two revisions differ in text but not
    // in meaning.
    auto rev = st_->RecordRevision(
        ctx_, store::NewRevision{.DeploymentID = id,
                                 .Action = "deploy",
                                 .ComposeContent = std::string(kWebCompose) + "# " + status});
    ASSERT_TRUE(rev);
    ASSERT_TRUE(st_->UpdateRevisionStatus(ctx_, id, *rev, status, ""));
  }
  ASSERT_TRUE(st_->UpdateDeploymentHealth(ctx_, id, "unhealthy", ""));
  // Read before the claim and kept for later. It plays the part of a caller who has already taken
  // the request when the removal comes in between.
  auto req = st_->GetDeploymentRequest(ctx_, claimed->RequestID);
  ASSERT_TRUE(req);
  // The claim goes through only from the listed status. From here on this request isn't waiting
  // for approval, so cancelling open requests can't be relied on to stop it.
  ASSERT_TRUE(st_->ClaimDeploymentRequest(ctx_, req->ID, {"pending_approval"}));

  auto r = Act(id, R"({"action":"remove"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto open = st_->GetDeploymentRequest(ctx_, held->RequestID);
  ASSERT_TRUE(open);
  // The request nobody had claimed is closed by the removal itself, with the reason stored as its
  // decision comment.
  EXPECT_EQ(open->Status, "cancelled");
  EXPECT_EQ(open->DecisionComment, "the deployment was removed");

  // The claimed request is stopped at the last point, when it is run: the run has to look at the
  // deployment again instead of trusting the earlier claim.
  auto ran = engine_->RunRequest(ctx_, *req, actor);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().Message(), "the deployment has been removed");
  engine_->RunAutoRollbacks(ctx_);
  // Still the two revisions recorded above, so neither the claimed request nor the automatic
  // rollback has added one.
  EXPECT_EQ(Scalar("SELECT count(*) FROM deployment_revisions WHERE deployment_id = '" + id + "'"),
            "2");
  EXPECT_EQ(Get(id).Phase, "removed");
  // Goes through everything the agent received during the test. The undeploy is expected there; a
  // deploy at any point would be a failure.
  for (const auto& m : agent->Received()) EXPECT_FALSE(m.has_deploy_stack());
}

}  // namespace
}  // namespace vl::api::testing
