// Creation of deployments: the request checks, the pre-flight (server, host
// ports), each gate outcome, and the failed phase of a refused first deploy.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "internal/quorlane/engine/engine_testing.h"

namespace vl::api::testing {
// The engine's fixture drives these routes.
using namespace vl::engine;
using namespace vl::engine::testing;

namespace {

using json = nlohmann::json;

// Drives the creation, preview and redeploy routes with an admin login and one stored Compose
// file, then checks the answer, the rows left in the store and the commands an agent received.
// Tests that need a rollout to reach an agent use ConnectAgent, whose scripted agent takes
// commands without replying; the others use NewServer, which gives a server row with no
// connection. Refusals are checked on both sides, by status and text and by the absence of new
// rows, since a refused request must not leave a half-made deployment.
class DeploymentCreateTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    admin_ = NewLoggedIn("admin@example.com");
    // The name "shop" comes back in the audit summary that a test below compares.
    file_ = NewComposeFile("shop", kWebCompose);
  }

  // Takes the body by value and sets "composeFileId" itself, replacing any the caller gave. A body
  // with "stackId" therefore names two sources, and each thread of the flood test changes only its
  // own copy.
  ClientResponse Create(json body) {
    body["composeFileId"] = file_;
    return Do("POST", "/api/deployments", admin_.token, body.dump());
  }

  // The only deployment stored, or none.
  std::string OnlyDeployment() { return Scalar("SELECT id::text FROM deployments"); }

  User admin_;
  std::string file_;
};

TEST_F(DeploymentCreateTest, DispatchesOrHoldsTheFirstDeploy) {
  // The empty callback makes an agent that receives commands and never reports back.
  auto [server, agent] = ConnectAgent("host-a", [](const v1::ControlMessage&, ScriptedAgent&) {});
  ASSERT_NE(agent, nullptr);
  auto r = Create({{"serverId", server}, {"env", {{"K", "v"}}}, {"tags", {"a"}}});
  ASSERT_EQ(r.status, 202) << r.body;
  auto out = JSON(r);
  EXPECT_EQ(out["status"], "dispatched");
  auto d = Get(out["deploymentId"]);
  EXPECT_EQ(d.Env, (std::map<std::string, std::string>{{"K", "v"}}));
  EXPECT_EQ(d.CreatedBy, admin_.id);
  // The 202 can arrive before the agent has read the command, so the test waits for it.
  EXPECT_TRUE(agent->WaitFor([](const v1::ControlMessage& m) { return m.has_deploy_stack(); }));
  EXPECT_EQ(EventMessages(d.ID).front(), "pending: deployment created");
  EXPECT_EQ(Scalar("SELECT summary FROM audit_events WHERE action = 'deployment.create'"),
            "deployment of compose file shop created");

  // The second create asks for the same host port on the same server and still passes: the
  // conflict check looks at stored containers, not at other deployments.
  SetPolicy({.Environment = "production", .RequireApproval = true});
  r = Create({{"serverId", server}, {"environment", "production"}});
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(JSON(r)["status"], "pending_approval");
}

TEST_F(DeploymentCreateTest, RefusesBadRequestsBeforeStoringAnything) {
  auto server = NewServer("host-b");
  auto removed = NewServer("host-c");
  // The row stays and only its status changes, yet creation must answer 404 as if the server did
  // not exist.
  Sql("UPDATE servers SET status = 'removed' WHERE id = '" + removed + "'");
  SetPolicy({.Environment = "staging", .RequireChangeRequest = true});
  // Bodies are compared whole, with their final newline. Checks on the request's shape answer in
  // plain text, while refusals with a governance or server reason answer as a JSON "error".
  struct Case {
    json body;
    int status;
    std::string text;
  } cases[] = {
      {{{"serverId", server}, {"stackId", "x"}},
       400,
       "serverId and exactly one of stackId/composeFileId are required\n"},
      {{{"serverId", server}, {"environment", "qa"}},
       400,
       R"({"error":"environment must be one of development, test, staging, production"})"
       "\n"},
      {{{"serverId", server}, {"gitRef", "main"}},
       400,
       "gitRef is only valid for a Git-linked Compose file\n"},
      {{{"serverId", "not-a-uuid"}},
       400,
       R"({"error":"serverId not-a-uuid is not a valid ID"})"
       "\n"},
      {{{"serverId", removed}},
       404,
       R"({"error":"server not found"})"
       "\n"},
      {{{"serverId", server}, {"environment", "staging"}},
       400,
       R"({"error":"the staging environment requires a change request reference"})"
       "\n"},
      {{{"serverId", server}, {"tags", "a"}}, 400, "invalid request body\n"},
  };
  for (const auto& c : cases) {
    auto r = Create(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text) << c.body;
  }
  // One look after the loop covers every case above, since a row stored by any of them would still
  // be there.
  EXPECT_EQ(OnlyDeployment(), "<none>");
  // The same body would be acceptable from the admin, so the 403 comes from the role alone.
  auto viewer = NewLoggedIn("viewer@example.com", "viewer");
  EXPECT_EQ(Do("POST", "/api/deployments", viewer.token,
               json{{"serverId", server}, {"composeFileId", file_}}.dump())
                .status,
            403);
}

// Replica counts past the scale route's bound are refused wherever a text enters:
// preview, creation and a rollout of an edited file.
TEST_F(DeploymentCreateTest, ReplicaCountsPastTheBoundAreRefused) {
  auto [server, agent] = ConnectAgent("host-r", [](const v1::ControlMessage&, ScriptedAgent&) {});
  ASSERT_NE(agent, nullptr);
  // The two texts cover both ways to write a count, "deploy.replicas" and "scale". 51 is the first
  // value past the bound of 50, and 2000000000 is a huge one that still fits a signed 32-bit
  // integer.
  struct Case {
    std::string text, error;
  } cases[] = {
      {"services: {web: {image: nginx, deploy: {replicas: 2000000000}}}\n",
       "service \"web\" asks for 2000000000 replicas; replicas must be between 1 and 50"},
      {"services: {web: {image: nginx, scale: 51}}\n",
       "service \"web\" asks for 51 replicas; replicas must be between 1 and 50"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto file = NewComposeFile("wide-" + std::to_string(++n), c.text);
    // The preview names no server, so the refusal has to come from the text alone.
    auto r =
        Do("POST", "/api/deployments/preview", admin_.token, json{{"composeFileId", file}}.dump());
    EXPECT_EQ(r.status, 400) << c.text;
    EXPECT_EQ(JSON(r)["error"], c.error);
    // Posted directly, because Create would replace the file ID with that of the valid "shop"
    // file.
    r = Do("POST", "/api/deployments", admin_.token,
           json{{"composeFileId", file}, {"serverId", server}}.dump());
    EXPECT_EQ(r.status, 400) << c.text;
    EXPECT_EQ(JSON(r)["error"], c.error);
  }
  EXPECT_EQ(OnlyDeployment(), "<none>");

  auto r = Create({{"serverId", server}});
  ASSERT_EQ(r.status, 202) << r.body;
  auto id = JSON(r)["deploymentId"].get<std::string>();
  // A redeploy reads the file as it is now, so editing the stored text is enough to bring the
  // oversized count into a deployment that started out valid.
  ASSERT_TRUE(st_->UpdateComposeFile(ctx_, file_, "shop", cases[0].text));
  r = Do("POST", "/api/deployments/" + id + "/redeploy", admin_.token);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(JSON(r)["error"], cases[0].error);
  // Still revision 1: the refusal came before a second revision was recorded.
  EXPECT_EQ(Scalar("SELECT max(revision)::text FROM deployment_revisions WHERE deployment_id = '" +
                   id + "'"),
            "1");
}

TEST_F(DeploymentCreateTest, HostPortConflictRefusesWithTheList) {
  auto server = NewServer("host-b");
  // The container is "exited" on purpose: a stopped container still counts as holding its host
  // port. The udp mapping must not show up in the answer.
  store::ContainerState c{.ContainerID = std::string(64, 'a'), .Name = "other", .State = "exited"};
  c.Ports = {{.PrivatePort = 80, .PublicPort = 8080, .Type = "tcp"},
             {.PrivatePort = 53, .PublicPort = 9000, .Type = "udp"}};
  ASSERT_TRUE(st_->ReplaceContainers(ctx_, server, {c}));
  auto r = Create({{"serverId", server}});
  ASSERT_EQ(r.status, 409) << r.body;
  auto j = JSON(r);
  // The sentence shortens the container ID to its first 12 characters, while "portConflicts"
  // carries all 64.
  EXPECT_EQ(j["error"],
            "host port 8080/tcp for service \"web\" is already in use on this server by "
            "container aaaaaaaaaaaa; choose another port or free it first");
  EXPECT_EQ(j["portConflicts"], (json::array({{{"service", "web"},
                                               {"hostPort", 8080},
                                               {"protocol", "tcp"},
                                               {"containerId", c.ContainerID}}})));
  EXPECT_EQ(OnlyDeployment(), "<none>");
}

// One agent, a flood of creates: the server takes its bound of rollouts and
// refuses the rest before storing anything; what it took reaches the agent and
// ends as the agent reports; the places taken come back for new requests.
TEST_F(DeploymentCreateTest, AFloodOfCreatesIsRefusedPastTheServersBound) {
  // The agent has to stay silent: a reported outcome would free a place during the flood, and the
  // number accepted would vary from run to run.
  auto [server, agent] = ConnectAgent("host-a", [](const v1::ControlMessage&, ScriptedAgent&) {});
  ASSERT_NE(agent, nullptr);
  // Read from the code under test, so the expectation follows a changed bound; the flood of 40
  // must stay larger than it for any refusal to happen.
  const size_t bound = deploy::RolloutSlots::kPerServer;
  constexpr int kFlood = 40;
  std::vector<ClientResponse> answers(kFlood);
  {
    std::vector<std::thread> threads;
    // Each thread writes only its own element of a vector sized beforehand, so no lock is needed,
    // and the answers are read after the joins.
    for (int i = 0; i < kFlood; ++i)
      threads.emplace_back([&, i] { answers[i] = Create({{"serverId", server}}); });
    for (auto& t : threads) t.join();
  }
  std::vector<std::string> accepted;
  for (const auto& a : answers) {
    if (a.status == 202) {
      accepted.push_back(JSON(a)["deploymentId"]);
      continue;
    }
    ASSERT_EQ(a.status, 429) << a.body;
    EXPECT_EQ(JSON(a), (json{{"error",
                              "too many rollouts in progress on this server — try again when one "
                              "of them has finished"}}));
  }
  // Exactly the bound: more would mean that racing requests shared a place, fewer that a place was
  // lost.
  ASSERT_EQ(accepted.size(), bound);
  EXPECT_EQ(Scalar("SELECT count(*) FROM deployments"), std::to_string(bound));
  EXPECT_EQ(Scalar("SELECT count(*) FROM deployment_revisions"), std::to_string(bound));

  // A redeploy at the bound stores no revision either.
  auto r = Do("POST", "/api/deployments/" + accepted[0] + "/redeploy", admin_.token, "{}");
  EXPECT_EQ(r.status, 429) << r.body;
  EXPECT_EQ(Scalar("SELECT count(*) FROM deployment_revisions"), std::to_string(bound));

  auto sent = [&] {
    size_t n = 0;
    for (const auto& m : agent->Received()) n += m.has_deploy_stack();
    return n;
  };
  // Waits up to 1500 times 20 ms, about 30 seconds. The exact count is asserted after the loop, so
  // a surplus command seen by then fails the test too.
  for (int i = 0; i < 1500 && sent() < bound; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(sent(), bound);
  // Half end healthy, half failed; a service's report ends nothing.
  size_t n = 0;
  for (const auto& m : agent->Received()) {
    if (!m.has_deploy_stack()) continue;
    const auto& c = m.deploy_stack();
    // Alternates by arrival: the first, third and fifth commands end healthy, the second and
    // fourth failed.
    bool ok = n++ % 2 == 0;
    for (const char* service : {"web", ""}) {
      v1::AgentMessage out;
      auto* s = out.mutable_deploy_status();
      // Deployment and revision are copied from the command, so each report belongs to the rollout
      // that the agent was sent.
      s->set_deployment_id(c.deployment_id());
      s->set_revision(c.revision());
      s->set_service(service);
      s->set_phase(ok ? v1::DEPLOY_PHASE_HEALTHY : v1::DEPLOY_PHASE_FAILED);
      s->set_message(ok ? "all containers running and healthy" : "pull failed");
      ASSERT_TRUE(agent->Send(out));
    }
  }
  // Commands arrive in no fixed order, so the test does not know which ID got which outcome and
  // accepts either. Each deployment gets up to 600 times 50 ms, about 30 seconds.
  for (const auto& id : accepted) {
    std::string outcome;
    for (int i = 0; i < 600; ++i) {
      outcome =
          Scalar("SELECT status FROM deployment_revisions WHERE deployment_id = '" + id + "'");
      if (outcome == "healthy" || outcome == "failed") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(outcome == "healthy" || outcome == "failed") << id << ": " << outcome;
  }
  // The recorder frees the places as it records; the next create finds one.
  ClientResponse next;
  for (int i = 0; i < 600; ++i) {
    next = Create({{"serverId", server}});
    // Only a 429 is retried; any other status ends the wait and is judged below.
    if (next.status != 429) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(next.status, 202) << next.body;
}

// A first rollout whose send failed leaves a failed deployment with its
// reason; one refused before anything was sent leaves nothing at all.
TEST_F(DeploymentCreateTest, ARefusedFirstDeployFailsOnceSentAndLeavesNothingBefore) {
  auto server = NewServer("host-b");  // never connected
  auto r = Create({{"serverId", server}});
  ASSERT_EQ(r.status, 409) << r.body;
  auto id = OnlyDeployment();
  // The error answer still carries the ID, because the row was stored before the send failed and
  // the caller needs it to find the failed deployment.
  EXPECT_EQ(JSON(r)["deploymentId"], id);
  EXPECT_EQ(Get(id).Phase, "failed");
  EXPECT_EQ(EventMessages(id).back(), "failed: server not connected");

  // Clears the first half's rows so that the counts at the end can be compared with zero; events
  // and revisions go before the deployments they belong to.
  Sql("DELETE FROM deployment_events");
  Sql("DELETE FROM deployment_revisions");
  Sql("DELETE FROM deployments");
  ASSERT_TRUE(st_->SetImagePolicyEnabled(ctx_, true));
  // The server is still not connected, yet the answer is 403 and not 409: the image policy is
  // judged before the send is tried.
  r = Create({{"serverId", server}});
  ASSERT_EQ(r.status, 403) << r.body;
  EXPECT_FALSE(JSON(r).contains("deploymentId")) << r.body;
  EXPECT_EQ(Scalar("SELECT count(*) FROM deployments"), "0");
  EXPECT_EQ(Scalar("SELECT count(*) FROM deployment_events"), "0");
  EXPECT_EQ(Scalar("SELECT count(*) FROM deployment_revisions"), "0");
}

}  // namespace
}  // namespace vl::api::testing
