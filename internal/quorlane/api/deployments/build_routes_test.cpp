// The build routes: list, get, cancel and push over real agent sessions, and
// the push target rule.
#include <gtest/gtest.h>

#include <atomic>

#include "internal/quorlane/api/deployments/build_handlers.h"
#include "internal/quorlane/engine/builds_testing.h"

namespace vl::api::testing {
// The engine's fixture drives these routes.
using namespace vl::engine;
using namespace vl::engine::testing;

namespace {

// Each row sets either want or error. The rows cover the scheme being dropped, port and prefix
// being kept, slashes being trimmed, and each of the four error messages.
TEST(RegistryPushRef, Table) {
  const std::string tag = "vtlw-build/app-web:0123456789ab-0123456789";
  struct Case {
    std::string url, repo, image, want, error;
  } cases[] = {
      {"registry.example.com:5000/team", "web", tag,
       "registry.example.com:5000/team/web:0123456789ab-0123456789", ""},
      {"http://reg.local", "team/web-app", tag, "reg.local/team/web-app:0123456789ab-0123456789",
       ""},
      {"https://reg.local///", "a.b_c/d", tag, "reg.local/a.b_c/d:0123456789ab-0123456789", ""},
      {"reg.local", "Team/Web", tag, "", "repository must be a lowercase image path"},
      {"reg.local", "a__b", tag, "", "repository must be a lowercase image path"},
      {"reg.local", "a-", tag, "", "repository must be a lowercase image path"},
      {"reg.local", "web", "vtlw-build/app-web", "", "built image has no immutable tag"},
      {"reg.local", "web", "vtlw-build/app-web:", "", "built image has no immutable tag"},
      {"https://user:pw@reg.local", "web", tag, "", "invalid configured registry URL"},
      {"https://reg.local?x=1", "web", tag, "", "invalid configured registry URL"},
      {"https://reg.local#frag", "web", tag, "", "invalid configured registry URL"},
      {"ftp://reg.local", "web", tag, "", "invalid configured registry URL"},
      {"https://:5000", "web", tag, "", "invalid configured registry URL"},
      {"https://reg.local/Team", "web", tag, "", "invalid registry repository prefix"},
  };
  for (const auto& c : cases) {
    auto got = RegistryPushRef(c.url, c.repo, c.image);
    // An empty error marks a row that must succeed.
    if (c.error.empty()) {
      // The streamed text is evaluated only when the assertion fails, so got.error() is not
      // touched on a success, nor *got on an expected error below.
      ASSERT_TRUE(got) << c.url << " " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.url;
    } else {
      ASSERT_FALSE(got) << c.url << " gave " << *got;
      EXPECT_EQ(got.error().Message(), c.error) << c.url;
    }
  }
}

// Adds a way to put builds straight into the store, so a test can have one in a chosen state
// without an agent building anything.
class BuildRoutesTest : public BuildsTest {
 protected:
  // Returns the new build's id, or an empty string if the insert failed. An empty status leaves
  // the build unfinished, which the cancel test and one of the push refusals rely on. The build
  // argument is there for ListAndGet, which checks that its name is shown and its value is not.
  std::string InsertBuild(const std::string& deployment, const std::string& server,
                          const std::string& status = "", const std::string& tag = kTag) {
    auto b = st_->InsertImageBuild(ctx_, store::NewImageBuild{.DeploymentID = deployment,
                                                              .Revision = 1,
                                                              .ServerID = server,
                                                              .Service = "web",
                                                              .ImageTag = tag,
                                                              .BuildArgs = {{"TOKEN", "x"}}});
    EXPECT_TRUE(b) << b.error().Message();
    if (b && !status.empty()) {
      EXPECT_TRUE(st_->FinishImageBuild(ctx_, *b, status, ""));
    }
    return b.value_or("");
  }
  // The part after the colon is the tag that must reappear at the end of the pushed reference.
  static constexpr const char* kTag = "vtlw-build/app-web:0123456789ab-0123456789";
};

TEST_F(BuildRoutesTest, ListAndGet) {
  auto [server, agent] = BuildAgent("host-a", {});
  ASSERT_NE(agent, nullptr);
  auto viewer = NewLoggedIn("viewer@example.com", "viewer");
  auto id = NewDeployment(server, LinkedFile(kOneBuild));
  auto other = NewDeployment(server, LinkedFile(kOneBuild, "other"));

  auto r = Do("GET", "/api/deployments/" + id + "/builds", viewer.token);
  ASSERT_EQ(r.status, 200) << r.body;
  // Compares only the start of the body, so whatever follows the array does not matter. No builds
  // must give an empty array, not null.
  EXPECT_EQ(r.body.substr(0, 2), "[]");
  // With the "building" one added below, this deployment has 52 builds, two more than the
  // handler's limit of 50.
  for (int i = 0; i < 51; ++i) InsertBuild(id, server);
  InsertBuild(other, server);
  // Inserted last and given a status of its own, so that it can be recognised at the head of the
  // list.
  ASSERT_TRUE(st_->UpdateImageBuild(
      ctx_, InsertBuild(id, server),
      store::BuildUpdate{.Status = "building", .Log = "hello\n", .LogSeq = 3}));
  r = Do("GET", "/api/deployments/" + id + "/builds", viewer.token);
  ASSERT_EQ(r.status, 200);
  auto list = JSON(r);
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list[0]["status"], "building");  // newest first
  // List entries leave out the log and the build argument values; only the argument names are
  // given.
  EXPECT_FALSE(list[0].contains("log"));
  EXPECT_FALSE(list[0].contains("buildArgs"));
  EXPECT_EQ(list[0]["buildArgNames"], nlohmann::json::array({"TOKEN"}));

  r = Do("GET", "/api/builds/" + list[0]["id"].get<std::string>(), viewer.token);
  ASSERT_EQ(r.status, 200);
  // The log left out of the list is present when the build is fetched by itself.
  EXPECT_EQ(JSON(r)["log"], "hello\n");
  EXPECT_EQ(JSON(r)["logSeq"], 3);

  // A well-formed id that no build or deployment has, so the lookup itself gives the 404.
  const std::string missing = "00000000-0000-0000-0000-000000000000";
  r = Do("GET", "/api/builds/" + missing, viewer.token);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "build not found\n");
  r = Do("GET", "/api/deployments/" + missing + "/builds", viewer.token);
  EXPECT_EQ(r.status, 404);
  // Cancel and push are for admins.
  EXPECT_EQ(Do("POST", "/api/builds/" + missing + "/cancel", viewer.token).status, 403);
}

TEST_F(BuildRoutesTest, CancelOfABuildOnADisconnectedServerStillFinishesIt) {
  auto [server, agent] = BuildAgent("host-a", {});
  ASSERT_NE(agent, nullptr);
  auto admin = NewLoggedIn("admin@example.com");
  auto id = NewDeployment(server, LinkedFile(kOneBuild));
  auto build = InsertBuild(id, server);
  // Closed before the cancel, so the stop command has no session to reach; the stored status must
  // change all the same.
  agent->Close();
  auto r = Do("POST", "/api/builds/" + build + "/cancel", admin.token);
  EXPECT_EQ(r.status, 204) << r.body;
  // Needs no WHERE, as this test inserts a single build. The message names the admin who
  // cancelled.
  EXPECT_EQ(Scalar("SELECT status || '/' || status_message FROM image_builds"),
            "cancelled/cancelled by admin@example.com");
  // The audit entry belongs to the deployment, not the build, and the summary holds the service
  // name in quotes.
  EXPECT_EQ(Scalar("SELECT action || '|' || summary || '|' || entity_id FROM audit_events WHERE "
                   "action = 'build.cancel'"),
            "build.cancel|cancelled the image build for service \"web\"|" + id);
  // The build is final by now, so FinishImageBuild changes nothing and the handler answers 409.
  EXPECT_EQ(Do("POST", "/api/builds/" + build + "/cancel", admin.token).status, 409);
}

TEST_F(BuildRoutesTest, Push) {
  const std::string agent_error = "denied: requested access to the resource is denied";
  // Shared with the agent's callback, which keeps its own reference, and atomic so that the test
  // can flip it while the session is live.
  auto refuse = std::make_shared<std::atomic<bool>>(false);
  // This agent answers push commands only, with success or the refusal text depending on the flag
  // at that moment.
  auto [server, agent] =
      ConnectAgent("host-a", [refuse, agent_error](const v1::ControlMessage& m, ScriptedAgent& a) {
        if (!m.has_push_image()) return;
        v1::AgentMessage reply;
        auto* res = reply.mutable_image_op_result();
        // Echoes the command's request id, which ties the result to the push waiting for it.
        res->set_request_id(m.push_image().request_id());
        res->set_success(!*refuse);
        if (*refuse) res->set_error_message(agent_error);
        a.Send(reply);
      });
  ASSERT_NE(agent, nullptr);
  auto admin = NewLoggedIn("admin@example.com");
  auto id = NewDeployment(server, LinkedFile(kOneBuild));
  // The address has a port and a path prefix but no scheme, so the push also exercises how
  // RegistryPushRef builds its result.
  auto reg = st_->CreateRegistry(ctx_, "team", "registry.example.com:5000/team", "bot", "pw");
  ASSERT_TRUE(reg);
  auto ok = InsertBuild(id, server, "succeeded");
  auto body = [&](std::string registry, std::string repo) {
    return nlohmann::json{{"registryId", registry}, {"repository", repo}}.dump();
  };
  auto push = [&](const std::string& build, const std::string& b) {
    return Do("POST", "/api/builds/" + build + "/push", admin.token, b);
  };

  // Refusals before the agent.
  EXPECT_EQ(push(ok, "{}").body, "registryId and repository are required\n");
  EXPECT_EQ(push(ok, "not json").status, 400);
  // The empty status stands for a build that has not finished, which is refused like the failed
  // ones.
  for (const char* status : {"failed", "cancelled", "superseded", ""}) {
    auto r = push(InsertBuild(id, server, status), body(*reg, "web"));
    EXPECT_EQ(r.status, 409) << status;
    EXPECT_EQ(r.body, "only successful builds can be pushed\n");
  }
  // The build is a good one here, so the answer can only come from the registry lookup. The next
  // request has a good registry too and fails on the repository name.
  auto r = push(ok, body("00000000-0000-0000-0000-000000000000", "web"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "registry not found\n");
  r = push(ok, body(*reg, "Team/Web"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "repository must be a lowercase image path\n");

  r = push(ok, body(*reg, "web"));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string ref = "registry.example.com:5000/team/web:0123456789ab-0123456789";
  EXPECT_EQ(JSON(r), nlohmann::json({{"imageRef", ref}}));
  // The push has already been answered, so this picks out the command the agent received, to
  // compare what was sent with what the client was told.
  auto cmd = agent->WaitFor([](const v1::ControlMessage& m) { return m.has_push_image(); });
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->push_image().server_id(), server);
  EXPECT_EQ(cmd->push_image().source_tag(), kTag);
  EXPECT_EQ(cmd->push_image().target_ref(), ref);
  // The credentials come from the stored registry; the request named only its id.
  EXPECT_EQ(cmd->push_image().auth().username(), "bot");
  EXPECT_EQ(cmd->push_image().auth().password(), "pw");
  EXPECT_EQ(Scalar("SELECT summary FROM audit_events WHERE action = 'build.push'"),
            "pushed built image " + ref);

  *refuse = true;
  r = push(ok, body(*reg, "web"));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(JSON(r), nlohmann::json({{"error", agent_error}}));

  // Without a session no result can come back, which gives 504 instead of 502. Only the presence
  // of an error is checked, not its wording.
  agent->Close();
  r = push(ok, body(*reg, "web"));
  EXPECT_EQ(r.status, 504);
  EXPECT_TRUE(JSON(r).contains("error"));
}

}  // namespace
}  // namespace vl::api::testing
