// Scaling and redeploying one service: the checks, the command the agent
// receives, its answer (or its silence) and what is stored.
#include <gtest/gtest.h>

#include "internal/quorlane/engine/engine_testing.h"

namespace vl::api::testing {
// The engine's fixture drives these routes.
using namespace vl::engine;
using namespace vl::engine::testing;

namespace {

// Gives the tests one way to call the scale route and read its raw answer. admin_ is empty until a
// test assigns it, which has to happen before the first call, because its token is sent.
class ServiceActionTest : public EngineTest {
 protected:
  // Takes the body as text so that empty and malformed JSON can be sent too. The status comes back
  // through `status`, which must not be null.
  std::string Scale(const std::string& id, const std::string& service, const std::string& body,
                    int* status) {
    auto r = Do("POST", "/api/deployments/" + id + "/services/" + service + "/scale", admin_.token,
                body);
    *status = r.status;
    return r.body;
  }
  User admin_;
};

TEST_F(ServiceActionTest, ScaleChecksTheCountAndFixedPortsThenStoresTheAgentsSuccess) {
  auto [server, agent] = ServiceAgent("host-a");
  ASSERT_NE(agent, nullptr);
  admin_ = NewLoggedIn("admin@example.com");
  // The deployment's variable holds only a reference to this secret. The agent, however, must be
  // sent the value itself, as checked on the command below.
  auto secret = vault_->Create(ctx_, "db", "admin", "", "s3cret-value", "", "", std::nullopt);
  ASSERT_TRUE(secret);
  auto id = NewDeployment(server, NewComposeFile("shop", kWebCompose),
                          {{"PASS", vault::Reference(*secret)}});

  // An empty `text` means that only the status is checked.
  struct Case {
    std::string service;
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {"worker", R"({"replicas":0})", 400,
       R"j({"error":"replicas must be between 1 and 50 (use stop to run none)"})j"},
      {"worker", R"({"replicas":51})", 400,
       R"j({"error":"replicas must be between 1 and 50 (use stop to run none)"})j"},
      {"web", R"({"replicas":2})", 400,
       R"j({"error":"service \"web\" publishes fixed host port 8080, so it can't run more than one replica — remove the host port or use a port range"})j"},
      {"db", R"({"replicas":1})", 404,
       R"j({"error":"service \"db\" not found in this deployment"})j"},
      {"worker", "", 400, "invalid request body"},
      {"worker", R"({"replicas":"2"})", 400, "invalid request body"},
      {"web", R"({"replicas":1})", 200, ""},
      {"worker", R"({"replicas":50})", 200, ""},
      {"worker", R"({"replicas":2})", 200, ""},
  };
  // The order counts: the three accepted rows run last and set web to 1, worker to 50 and then
  // worker to 2. The limits are tried on both sides, 0 and 51 refused, 1 and 50 accepted.
  for (const auto& c : cases) {
    int status = 0;
    auto body = Scale(id, c.service, c.body, &status);
    EXPECT_EQ(status, c.status) << c.service << " " << c.body << ": " << body;
    if (!c.text.empty()) {
      EXPECT_EQ(body, c.text + "\n") << c.service << " " << c.body;
    }
  }
  // The later count replaced worker's 50, and the refused rows left no trace: "db" has no entry.
  EXPECT_EQ(Get(id).Scales, (std::map<std::string, int64_t>{{"web", 1}, {"worker", 2}}));
  // Finds worker's command by its count. The refused request for two replicas of web must not have
  // reached the agent, and the service name below would show it.
  auto sent = agent->WaitFor([](const v1::ControlMessage& m) {
    return m.has_deploy_service() && m.deploy_service().replicas() == 2;
  });
  ASSERT_TRUE(sent);
  const auto& cmd = sent->deploy_service();
  EXPECT_EQ(cmd.service_name(), "worker");
  // Tells the agent to change the count alone, in contrast to a redeploy, which sends false.
  EXPECT_TRUE(cmd.scale_only());
  EXPECT_EQ(cmd.stack_name(), "shop");
  EXPECT_EQ(cmd.deployment_id(), id);
  EXPECT_EQ(cmd.env().at("PASS"), "s3cret-value");
  EXPECT_EQ(EventMessages(id).back(), "pending: scale service \"worker\" to 2 replica(s)");
  // One audit row for each accepted call, none for the six refused ones.
  EXPECT_EQ(Scalar("SELECT count(*) FROM audit_events WHERE action = 'deployment.scale'"), "3");
  // Neither a revision nor a phase change.
  EXPECT_EQ(Scalar("SELECT count(*) FROM deployment_revisions"), "0");
}

TEST_F(ServiceActionTest, AgentFailureIsACompletedOutcomeAndChangesNoScales) {
  // This agent does answer, but reports failure with the error "boom".
  auto [server, agent] = ServiceAgent("host-a", false, "boom");
  ASSERT_NE(agent, nullptr);
  admin_ = NewLoggedIn("admin@example.com");
  auto id = NewDeployment(server, NewComposeFile("shop", kWebCompose));
  int status = 0;
  auto body = Scale(id, "worker", R"({"replicas":2})", &status);
  // The call itself went through, so the status is 200, and the outcome is told by "success" and
  // "error" in the body.
  EXPECT_EQ(status, 200);
  EXPECT_EQ(nlohmann::json::parse(body),
            (nlohmann::json{{"deploymentId", id},
                            {"status", "completed"},
                            {"message", "scale service \"worker\" to 2 replica(s) failed: boom"},
                            {"success", false},
                            {"error", "boom"}}));
  // A count is stored only after the agent has confirmed it. Otherwise the next redeploy would
  // send a count that was never reached.
  EXPECT_TRUE(Get(id).Scales.empty());

  auto r = Do("POST", "/api/deployments/" + id + "/services/worker/redeploy", admin_.token);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(JSON(r)["message"], "service \"worker\" redeploy failed: boom");
}

TEST_F(ServiceActionTest, ServiceRedeploySendsTheStoredCountAndTheCurrentRevision) {
  auto [server, agent] = ServiceAgent("host-a");
  ASSERT_NE(agent, nullptr);
  admin_ = NewLoggedIn("admin@example.com");
  auto id = NewDeployment(server, NewComposeFile("shop", kWebCompose), {{"MODE", "deployment"}});
  // The current revision's text and variables are what runs.
  std::string running = std::string(kWebCompose) + "  extra:\n    image: redis:7\n";
  ASSERT_TRUE(st_->RecordRevision(ctx_, store::NewRevision{.DeploymentID = id,
                                                           .Action = "deploy",
                                                           .ComposeContent = running,
                                                           .Env = {{"MODE", "revision"}}}));
  // web gets a stored count and extra gets none, so the two redeploys below cover both cases.
  ASSERT_TRUE(st_->UpdateDeploymentScales(ctx_, id, {{"web", 1}}));

  auto r = Do("POST", "/api/deployments/" + id + "/services/extra/redeploy", admin_.token);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(JSON(r)["message"], "service \"extra\" redeployed");
  EXPECT_EQ(JSON(r)["success"], true);
  auto sent = agent->WaitFor([](const v1::ControlMessage& m) { return m.has_deploy_service(); });
  ASSERT_TRUE(sent);
  // Zero stands for "no stored count" here, not for a wish to run no replicas.
  EXPECT_EQ(sent->deploy_service().replicas(), 0);
  EXPECT_FALSE(sent->deploy_service().scale_only());
  EXPECT_EQ(sent->deploy_service().compose_yaml(), running);
  EXPECT_EQ(sent->deploy_service().env().at("MODE"), "revision");

  // An empty object is accepted just as no body was. The predicate names the service because the
  // command for extra was received before.
  r = Do("POST", "/api/deployments/" + id + "/services/web/redeploy", admin_.token, "{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(agent->WaitFor([](const v1::ControlMessage& m) {
    return m.has_deploy_service() && m.deploy_service().service_name() == "web" &&
           m.deploy_service().replicas() == 1;
  }));

  r = Do("POST", "/api/deployments/" + id + "/services/nope/redeploy", admin_.token);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(JSON(r)["error"], "service \"nope\" not found in this deployment's compose file");

  // Without its revision row the source's text and the deployment's variables are used.
  Sql("DELETE FROM deployment_revisions");
  // extra was known only from the deleted revision, so it can no longer be found.
  r = Do("POST", "/api/deployments/" + id + "/services/extra/redeploy", admin_.token);
  EXPECT_EQ(r.status, 404) << r.body;
  r = Do("POST", "/api/deployments/" + id + "/services/worker/scale", admin_.token,
         R"({"replicas":3})");
  EXPECT_EQ(r.status, 200) << r.body;
  // The variables fall back together with the text: MODE is the deployment's value again, not the
  // revision's.
  EXPECT_TRUE(agent->WaitFor([](const v1::ControlMessage& m) {
    return m.has_deploy_service() && m.deploy_service().replicas() == 3 &&
           m.deploy_service().env().at("MODE") == "deployment";
  }));
}

// An agent that never answers, with a short wait so the test need not sit
// through the production one.
class SilentAgentTest : public ServiceActionTest {
 protected:
  // Set in the constructor because gtest runs it before SetUp, so the short wait is in place when
  // the fixture starts.
  SilentAgentTest() { reply_timeout_ = std::chrono::milliseconds(300); }
};

TEST_F(SilentAgentTest, NoAnswerIs504AndNoSessionIs409AndNeitherIsRecorded) {
  // ConnectAgent instead of ServiceAgent: the session exists, but nothing answers the service
  // command.
  auto [server, agent] = ConnectAgent("host-a");
  ASSERT_NE(agent, nullptr);
  admin_ = NewLoggedIn("admin@example.com");
  auto id = NewDeployment(server, NewComposeFile("shop", kWebCompose));
  auto r = Do("POST", "/api/deployments/" + id + "/services/web/redeploy", admin_.token);
  EXPECT_EQ(r.status, 504);
  EXPECT_EQ(JSON(r)["error"], "timed out waiting for agent response");

  // host-b is registered but has no agent connected, so the request fails at once with 409 and
  // doesn't wait for the timeout.
  auto offline = NewDeployment(NewServer("host-b"), NewComposeFile("solo", kWebCompose));
  r = Do("POST", "/api/deployments/" + offline + "/services/worker/scale", admin_.token,
         R"({"replicas":2})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(JSON(r)["error"], "server not connected");
  // An outcome that is unknown, or a command that was never sent, leaves neither an event nor an
  // audit row.
  EXPECT_EQ(Scalar("SELECT count(*) FROM deployment_events"), "0");
  EXPECT_EQ(Scalar("SELECT count(*) FROM audit_events"), "0");
  // Both ways out must give their reservation back. One left behind on each timeout would pile up
  // over the server's life.
  EXPECT_EQ(link_.op_waiter.Reserved(), 0u);
}

}  // namespace
}  // namespace vl::api::testing
