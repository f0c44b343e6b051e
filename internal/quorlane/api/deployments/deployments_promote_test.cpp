// Promotion of a deployment's current revision into another environment.
#include <gtest/gtest.h>

#include "internal/quorlane/engine/engine_testing.h"

namespace vl::api::testing {
// The engine's fixture drives these routes.
using namespace vl::engine;
using namespace vl::engine::testing;

namespace {

using json = nlohmann::json;

// Deliberately unlike kWebCompose, the text of the source's Compose file, so a test can tell
// whether the recorded revision or the file was sent.
constexpr const char* kDeployed = "services:\n  api:\n    image: busybox:1.36\n";

// Sets up one staging deployment as the source of each promotion. It was never rolled out through
// an agent: its revision and its scale are written straight to the store.
class PromoteTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    admin_ = NewLoggedIn("admin@example.com");
    // An empty responder receives messages and answers none of them, which is enough where only
    // the dispatched message matters.
    auto [src_server, src_agent] = ConnectAgent("src", [](const auto&, auto&) {});
    ASSERT_NE(src_agent, nullptr);
    source_ =
        NewDeployment(src_server, NewComposeFile("shop", kWebCompose), {{"K", "src"}}, "staging");
    ASSERT_TRUE(st_->UpdateDeploymentScales(ctx_, source_, {{"api", 2}}));
    // Promotion works from a recorded revision. Without this one, Promote would get the 409 that
    // the last test expects for a fresh deployment.
    auto rev = st_->RecordRevision(
        ctx_, {.DeploymentID = source_, .Action = "deploy", .ComposeContent = kDeployed});
    ASSERT_TRUE(rev) << rev.error().Message();
  }

  // Returns the raw response because some refusals are JSON and others plain text.
  ClientResponse Promote(const json& body) {
    return Do("POST", "/api/deployments/" + source_ + "/promote", admin_.token, body.dump());
  }

  User admin_;
  std::string source_;
};

TEST_F(PromoteTest, DeploysTheSourceRevisionIntoTheTarget) {
  auto [target, agent] = ConnectAgent("prod", [](const auto&, auto&) {});
  ASSERT_NE(agent, nullptr);
  // gitRef and autoDeploy are sent on purpose: the new deployment must come out with an empty ref
  // and automatic deployment off. "env" is left out, so the source's variables are carried over.
  auto r = Promote(
      {{"serverId", target}, {"environment", "test"}, {"gitRef", "ignored"}, {"autoDeploy", true}});
  ASSERT_EQ(r.status, 202) << r.body;
  auto out = JSON(r);
  EXPECT_EQ(out["status"], "dispatched");
  auto d = Get(out["deploymentId"]);
  EXPECT_EQ(d.PromotedFrom, source_);
  EXPECT_EQ(d.DeployEnvironment, "test");
  EXPECT_EQ(d.Env, (std::map<std::string, std::string>{{"K", "src"}}));
  EXPECT_EQ(d.GitRef, "");
  EXPECT_FALSE(d.AutoDeploy);
  auto sent = agent->WaitFor([](const v1::ControlMessage& m) { return m.has_deploy_stack(); });
  ASSERT_TRUE(sent);
  // The agent gets the text of the recorded revision, not the current Compose file, along with the
  // scale of 2 that SetUp stored for "api".
  EXPECT_EQ(sent->deploy_stack().compose_yaml(), kDeployed);
  EXPECT_EQ(sent->deploy_stack().replicas().at("api"), 2);
  // Both histories name the other deployment by the first eight characters of its id. The note is
  // the newest event on the source but the first on the new deployment, where later ones may
  // follow.
  EXPECT_EQ(EventMessages(source_).back(),
            "pending: revision 1 promoted to test as deployment " + d.ID.substr(0, 8));
  EXPECT_EQ(EventMessages(d.ID).front(),
            "pending: promoted from deployment " + source_.substr(0, 8) + " (staging, revision 1)");

  // An empty env object deploys with no variables.
  r = Promote({{"serverId", target}, {"environment", "development"}, {"env", json::object()}});
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_TRUE(Get(JSON(r)["deploymentId"]).Env.empty());
}

TEST_F(PromoteTest, GateOutcomesAndRefusals) {
  auto [target, agent] = ConnectAgent("prod", [](const auto&, auto&) {});
  ASSERT_NE(agent, nullptr);
  // The policy covers production alone, so the promotions to "test" further down aren't held for
  // approval.
  SetPolicy({.Environment = "production", .RequireApproval = true});
  auto r = Promote({{"serverId", target}, {"environment", "production"}});
  ASSERT_EQ(r.status, 202) << r.body;
  // A held promotion answers 202 just like a dispatched one; only the status field tells them
  // apart.
  EXPECT_EQ(JSON(r)["status"], "pending_approval");
  EXPECT_EQ(Get(JSON(r)["deploymentId"]).Phase, "awaiting_approval");

  auto offline = NewServer("away");
  r = Promote({{"serverId", offline}, {"environment", "test"}});
  // The new deployment is stored even though the server turns out to be offline. The 409 therefore
  // carries its id, and it remains as "failed" with the reason in its history.
  ASSERT_EQ(r.status, 409) << r.body;
  auto id = JSON(r)["deploymentId"].get<std::string>();
  EXPECT_EQ(JSON(r)["error"], "server not connected");
  EXPECT_EQ(Get(id).Phase, "failed");
  EXPECT_EQ(EventMessages(id).back(), "failed: server not connected");

  struct Case {
    json body;
    int status;
    std::string text;
  } cases[] = {
      {{{"serverId", target}}, 400, "serverId and environment are required\n"},
      {{{"serverId", target}, {"environment", "qa"}},
       400,
       R"({"error":"environment must be one of development, test, staging, production"})"
       "\n"},
  };
  for (const auto& c : cases) {
    r = Promote(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text) << c.body;
  }
  // This deployment exists but has no revision, so there is nothing to promote.
  auto fresh = NewDeployment(target, NewComposeFile("new", kWebCompose));
  r = Do("POST", "/api/deployments/" + fresh + "/promote", admin_.token,
         json{{"serverId", target}, {"environment", "test"}}.dump());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "the source deployment hasn't been deployed yet\n");
}

}  // namespace
}  // namespace vl::api::testing
