// Whole-stack rollouts through the engine and the action routes: the revision
// each records, its summary, the stack the agent receives, and what a failed
// dispatch leaves behind.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "internal/quorlane/engine/engine_testing.h"

namespace vl::engine::testing {
namespace {

// Runs rollouts both by calling the engine directly and by posting to the action routes, then
// compares three views of the outcome: the returned result or response, the database rows, and the
// messages the scripted agent received. The tests put servers, Compose files and deployments
// straight into the store, so no revision exists until a test records one or a rollout does. A
// deployment has one stack in flight at a time, so a test that waits for a later stack first has
// the agent report the running one healthy. Refusals are checked by what they leave behind as well
// as by their status and text.
class RolloutTest : public EngineTest {};

// Matches a stack command of any revision, so it suits only a wait for the first stack. Later
// waits compare the revision too, or a stack that was already received could satisfy them.
bool isDeployStack(const v1::ControlMessage& m) {
  return m.has_deploy_stack();
}

TEST_F(RolloutTest, DeployRedeployAndRollbacksRecordRevisionsAndSendTheStack) {
  auto [server, agent] = ConnectAgent("host-a");
  ASSERT_NE(agent, nullptr);
  auto admin = NewLoggedIn("admin@example.com");
  auto secret = vault_->Create(ctx_, "db", "admin", "", "s3cret-value", "", "", std::nullopt);
  ASSERT_TRUE(secret) << secret.error().Message();
  auto file = NewComposeFile("shop", kWebCompose);
  // One variable is a vault reference and the other a plain value, so the command below shows that
  // references are resolved and plain values pass through unchanged.
  auto id = NewDeployment(server, file, {{"DB_PASSWORD", vault::Reference(*secret)}, {"MODE", "a"}},
                          std::nullopt, "rolling");

  // The first deploy, as creation submits it.
  Actor actor{.ID = admin.id, .Email = "admin@example.com", .IsAdmin = true};
  auto out = engine_->Submit(ctx_, Get(id), "deploy", {}, true, {}, actor);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->Status, "dispatched");
  EXPECT_EQ(out->Revision, 1);
  EXPECT_EQ(out->Message, "deploy — revision 1");
  auto sent = agent->WaitFor(isDeployStack);
  ASSERT_TRUE(sent);
  const auto& cmd = sent->deploy_stack();
  EXPECT_EQ(cmd.deployment_id(), id);
  EXPECT_EQ(cmd.stack_name(), "shop");
  EXPECT_EQ(cmd.compose_yaml(), kWebCompose);
  EXPECT_EQ(cmd.env().at("DB_PASSWORD"), "s3cret-value");
  EXPECT_EQ(cmd.env().at("MODE"), "a");
  EXPECT_EQ(cmd.strategy(), "rolling");
  EXPECT_EQ(cmd.revision(), 1);
  // Sending the command does not move the phase on. It stays pending because the agent has not
  // reported anything yet.
  EXPECT_EQ(Scalar("SELECT phase FROM deployments WHERE id = '" + id + "'"), "pending");
  // The stored revision keeps the reference, never the secret.
  EXPECT_EQ(Scalar("SELECT env->>'DB_PASSWORD' FROM deployment_revisions WHERE revision = 1"),
            vault::Reference(*secret));
  // Each rollout below goes out once the one before it was reported.
  ReportHealthy(agent, id, 1);

  // A new file version, then a redeploy through the route.
  std::string v2 = std::string(kWebCompose);
  // Both image names are 10 characters long, so just the tag changes. The edit is made on a copy
  // because kWebCompose is compared again after the rollbacks.
  v2.replace(v2.find("nginx:1.25"), 10, "nginx:1.26");
  ASSERT_TRUE(st_->UpdateComposeFile(ctx_, file, "shop", v2));
  auto r = Do("POST", "/api/deployments/" + id + "/redeploy", admin.token);
  ASSERT_EQ(r.status, 202) << r.body;
  auto j = JSON(r);
  EXPECT_EQ(j["status"], "dispatched");
  EXPECT_EQ(j["revision"], 2);
  // With a start position of 0, rfind can match only at the beginning, so a result of 0 means the
  // message starts with this text. The details of the change that follow it are left unchecked.
  EXPECT_EQ(j["message"].get<std::string>().rfind(
                "redeploy — revision 2 (rolling update) — changes: config: ", 0),
            0u)
      << j["message"];
  ASSERT_TRUE(agent->WaitFor([](const v1::ControlMessage& m) {
    return m.has_deploy_stack() && m.deploy_stack().revision() == 2;
  }));
  ReportHealthy(agent, id, 2);

  // Rollback by revision: revision 1's content and variables come back.
  r = Do("POST", "/api/deployments/" + id + "/rollback", admin.token, R"({"revision":1})");
  ASSERT_EQ(r.status, 202) << r.body;
  j = JSON(r);
  EXPECT_EQ(j["revision"], 3);
  EXPECT_EQ(j["message"].get<std::string>().rfind(
                "rollback to revision 1 — revision 3 (rolling update)", 0),
            0u)
      << j["message"];
  // A rollback does not reactivate the old revision. It records a new one, here 3, that carries
  // the text and variables of revision 1.
  auto rev3 = st_->GetDeploymentRevision(ctx_, id, 3);
  ASSERT_TRUE(rev3);
  EXPECT_EQ(rev3->ComposeContent, kWebCompose);
  EXPECT_EQ(rev3->Action, "rollback");
  EXPECT_EQ(rev3->CreatedBy, admin.id);
  // The copied variable is still the reference. The secret is looked up again when the command is
  // sent, which the wait below checks on the agent's side.
  EXPECT_EQ(rev3->Env->at("DB_PASSWORD"), vault::Reference(*secret));
  EXPECT_TRUE(agent->WaitFor([](const v1::ControlMessage& m) {
    return m.has_deploy_stack() && m.deploy_stack().revision() == 3 &&
           m.deploy_stack().env().at("DB_PASSWORD") == "s3cret-value";
  }));

  // Rollback to the file's first version.
  auto versions = st_->ListComposeFileVersions(ctx_, file);
  ASSERT_TRUE(versions);
  // The file was updated once and one version is listed: the text that was replaced, not the
  // current one. The rollback to it below gives version 1 with the original content.
  ASSERT_EQ(versions->size(), 1u);
  // Revision 3 was not reported healthy, so revision 4 has to wait behind it. That is why this
  // part checks the response and the stored revision and does not wait for a stack on the agent.
  r = Do("POST", "/api/deployments/" + id + "/rollback", admin.token,
         nlohmann::json{{"versionId", (*versions)[0].ID}}.dump());
  ASSERT_EQ(r.status, 202) << r.body;
  j = JSON(r);
  EXPECT_EQ(j["revision"], 4);
  EXPECT_EQ(j["message"].get<std::string>().rfind(
                "rollback to an earlier Compose file version — revision 4", 0),
            0u)
      << j["message"];
  auto rev4 = st_->GetDeploymentRevision(ctx_, id, 4);
  ASSERT_TRUE(rev4);
  EXPECT_EQ(rev4->ComposeVersion, 1);
  EXPECT_EQ(rev4->ComposeContent, kWebCompose);

  // The audit trail names each action.
  EXPECT_EQ(Scalar("SELECT string_agg(action, ',' ORDER BY id) FROM audit_events"),
            "deployment.deploy,deployment.redeploy,deployment.rollback,deployment.rollback");
  // The highest id is the newest event, here the second rollback. The ->> operator yields text,
  // hence the comparison with a string.
  EXPECT_EQ(Scalar("SELECT details->>'revision' FROM audit_events ORDER BY id DESC LIMIT 1"), "4");
}

// Every request here must fail without storing a revision, so the count of revisions is still 0
// after the route's refusals and again at the end.
TEST_F(RolloutTest, RollbackBodiesAndTargetsThatAreRefused) {
  auto admin = NewLoggedIn("admin@example.com");
  auto server = NewServer();
  auto id = NewDeployment(server, NewComposeFile("shop", kWebCompose));
  // Holds a request body with the status and the exact response expected for it, final newline
  // included. Bodies refused for their form are answered in plain text, while targets that cannot
  // be used are answered with a JSON error. A revision of 0 counts as not given and so gets the
  // same answer as two targets at once, whereas "3" as a string has the wrong type and makes the
  // whole body invalid.
  struct Case {
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {R"({"revision":3,"gitCommit":"abc1234"})", 400,
       "exactly one of revision, versionId, gitCommit is required\n"},
      {R"({"revision":0})", 400, "exactly one of revision, versionId, gitCommit is required\n"},
      {"", 400, "invalid request body\n"},
      {R"({"revision":"3"})", 400, "invalid request body\n"},
      {R"({"revision":7})", 404, "{\"error\":\"revision 7 not found\"}\n"},
      {R"({"versionId":"00000000-0000-0000-0000-000000000000"})", 404,
       "{\"error\":\"version not found\"}\n"},
      {R"({"gitCommit":"abc1234"})", 400,
       "{\"error\":\"compose file \\\"shop\\\" isn't linked to a Git repository\"}\n"},
  };
  for (const auto& c : cases) {
    auto r = Do("POST", "/api/deployments/" + id + "/rollback", admin.token, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text) << c.body;
  }
  // The body is valid this time, so the 404 can come only from the deployment id, which belongs to
  // no stored deployment.
  auto r =
      Do("POST", "/api/deployments/" + NewUUID() + "/rollback", admin.token, R"({"revision":1})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "deployment not found\n");
  EXPECT_EQ(Scalar("SELECT count(*) FROM deployment_revisions"), "0");

  // Actions the engine does not carry out here.
  auto d = Get(id);
  // Both tuples must deduce to the same type, since the braces form one initializer list. A
  // further row needs a string literal, an int and a string literal as well.
  for (auto [action, status, text] :
       {std::tuple{"explode", 400, "unknown action \"explode\""},
        std::tuple{"database_migration", 501,
                   "managed database actions are not available on this server"}}) {
    auto out = engine_->Execute(ctx_, d, action, {}, Actor{});
    ASSERT_FALSE(out);
    // Stops the test if the error carries no action status, because the next line dereferences the
    // pointer.
    ASSERT_NE(AsActionError(out.error()), nullptr);
    EXPECT_EQ(AsActionError(out.error())->status, status);
    EXPECT_EQ(out.error().Message(), text);
  }
  // Without the build subsystem a text that builds is refused before anything is stored.
  auto builds = NewDeployment(server, NewComposeFile("built", "services:\n  web:\n    build: .\n"));
  // The service has a build section, and this suite leaves the fixture's rollout_builds_ at null,
  // so the engine has nothing to build with and answers 501.
  auto out = engine_->Execute(ctx_, Get(builds), "redeploy", {}, Actor{});
  ASSERT_FALSE(out);
  EXPECT_EQ(AsActionError(out.error())->status, 501);
  EXPECT_EQ(out.error().Message(), "image builds of a rollout are not available on this server");
  EXPECT_EQ(Scalar("SELECT count(*) FROM deployment_revisions"), "0");
}

// The server has a row but no agent, so the rollout is recorded as a revision first and fails only
// when it is sent. The test follows what happens to that revision and to the deployment.
TEST_F(RolloutTest, DispatchFailureMarksTheRevisionFailedAndRevertsToTheLastGoodOne) {
  auto admin = NewLoggedIn("admin@example.com");
  auto server = NewServer();  // no agent session
  auto id = NewDeployment(server, NewComposeFile("shop", kWebCompose));
  // Recorded straight in the store and then marked healthy, revision 1 serves as the good state to
  // return to. The redeploy below therefore becomes revision 2.
  auto first = st_->RecordRevision(
      ctx_,
      store::NewRevision{.DeploymentID = id, .Action = "deploy", .ComposeContent = kWebCompose});
  ASSERT_TRUE(first);
  ASSERT_TRUE(st_->UpdateRevisionStatus(ctx_, id, 1, "healthy", "all good"));

  auto r = Do("POST", "/api/deployments/" + id + "/redeploy", admin.token, "{}");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(JSON(r), (nlohmann::json{{"error", "server not connected"}, {"deploymentId", id}}));
  // The query does not filter by deployment. That works because only one deployment exists at this
  // point, so a single row has revision 2.
  EXPECT_EQ(Scalar("SELECT status || '/' || status_message FROM deployment_revisions WHERE "
                   "revision = 2"),
            "failed/server not connected");
  auto d = Get(id);
  // The deployment points at revision 1 again and reads as running and healthy, although the
  // request itself was answered with an error.
  EXPECT_EQ(d.CurrentRevision, 1);
  EXPECT_EQ(d.Phase, "running");
  EXPECT_EQ(d.HealthStatus, "healthy");
  auto events = EventMessages(id);
  ASSERT_FALSE(events.empty());
  // The failure is the last event, so going back to revision 1 adds none after it. The event
  // carries the underlying cause as well, which the response and the revision's status message
  // leave out.
  EXPECT_EQ(events.back(), "failed: server not connected: agent not connected");
  EXPECT_NE(Logs().find("failed to dispatch deploy command"), std::string::npos);

  // Without an earlier usable revision the deployment stays failed.
  auto lone = NewDeployment(server, NewComposeFile("solo", kWebCompose));
  // This deployment has no revision before the one that fails, so there is nothing to go back to.
  auto out = engine_->Submit(ctx_, Get(lone), "deploy", {}, true, {}, Actor{});
  ASSERT_FALSE(out);
  EXPECT_EQ(AsActionError(out.error())->status, 409);
  EXPECT_EQ(Get(lone).Phase, "failed");
}

TEST_F(RolloutTest, ImagePolicyRefusesUnapprovedImagesAndUnreadableTexts) {
  auto admin = NewLoggedIn("admin@example.com");
  auto [server, agent] = ConnectAgent("host-a");
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(st_->SetImagePolicyEnabled(ctx_, true));
  // The pattern covers nginx:1.25 but not busybox:1.36, the other image in kWebCompose, so the
  // refusal must name busybox alone.
  ASSERT_TRUE(st_->CreateApprovedImage(ctx_, "nginx:*", "", admin.id));
  auto id = NewDeployment(server, NewComposeFile("shop", kWebCompose));
  auto r = Do("POST", "/api/deployments/" + id + "/redeploy", admin.token);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(JSON(r)["error"], "image not approved: busybox:1.36");

  // The preview names the refused image; a create of it leaves nothing behind.
  auto file = NewComposeFile("fresh", kWebCompose);
  // A preview reports the refusal as data and still answers 200, while the create below is
  // answered with 403 for the same file.
  auto preview = Do("POST", "/api/deployments/preview", admin.token,
                    nlohmann::json{{"composeFileId", file}}.dump());
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(JSON(preview)["imagePolicyRefusals"],
            (nlohmann::json{{{"service", "worker"},
                             {"image", "busybox:1.36"},
                             {"message", "image not approved: busybox:1.36"}}}));
  // Joins the three counts into one string, so a single comparison covers all three tables. It is
  // read before and after the create because the deployment stored above already counts.
  const std::string counts =
      "SELECT (SELECT count(*) FROM deployments) || '/' || (SELECT count(*) FROM "
      "deployment_events) || '/' || (SELECT count(*) FROM deployment_revisions)";
  const std::string before = Scalar(counts);
  auto created = Do("POST", "/api/deployments", admin.token,
                    nlohmann::json{{"serverId", server}, {"composeFileId", file}}.dump());
  EXPECT_EQ(created.status, 403) << created.body;
  EXPECT_EQ(JSON(created), (nlohmann::json{{"error", "image not approved: busybox:1.36"}}));
  EXPECT_EQ(Scalar(counts), before);

  // A text whose images cannot be read is refused while the policy is on.
  auto unreadable = NewDeployment(
      server, NewComposeFile("tagged", "services:\n  app:\n    image: app:${TAG:?}\n"));
  // The :? form requires TAG to be set and not empty. The deployment has no variables, so the
  // image name cannot be worked out and the policy cannot judge it.
  r = Do("POST", "/api/deployments/" + unreadable + "/redeploy", admin.token);
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(JSON(r)["error"].get<std::string>().rfind(
                "the image policy could not check this Compose file: ", 0),
            0u);
  EXPECT_EQ(Scalar("SELECT count(*) FROM deployment_revisions"), "0");

  // With the policy off, the same deployment is accepted, which shows that the unresolved image
  // was refused by the policy and not by the rollout itself.
  ASSERT_TRUE(st_->SetImagePolicyEnabled(ctx_, false));
  r = Do("POST", "/api/deployments/" + unreadable + "/redeploy", admin.token);
  EXPECT_EQ(r.status, 202) << r.body;
}

// A deployment meant to run reads what its server's latest inventory shows:
// a service container missing or not running makes it unhealthy with the
// service named, all running again makes it healthy; a rollout on its way, a
// rollout's own verdict and an inventory older than the last change are left
// alone; a stopped stack is no longer "healthy".
TEST_F(RolloutTest, HealthFollowsTheLatestInventory) {
  auto [server, agent] = ConnectAgent("host-a");
  ASSERT_NE(agent, nullptr);
  // Only web has a restart policy. The container of setup may therefore end as exited without
  // making the deployment unhealthy, but it must still be present: with an empty inventory the
  // message names setup.
  const std::string compose =
      "services:\n  web:\n    image: nginx:1.25\n    restart: always\n"
      "  setup:\n    image: busybox:1.36\n";
  auto id = NewDeployment(server, NewComposeFile("shop", compose));
  ASSERT_TRUE(st_->RecordRevision(
      ctx_, store::NewRevision{.DeploymentID = id, .Action = "deploy", .ComposeContent = compose}));
  // Containers are matched to services by name, built as vl-, the deployment's id and the service.
  const std::string web = "vl-" + id + "-web", setup = "vl-" + id + "-setup";
  using Box = std::vector<std::pair<std::string, std::string>>;  // name, state
  // Describes the state before one pass, the inventory it sees and the result expected. The
  // revision's status is set apart from the phase because a running deployment may still have a
  // rollout under way or one judged unhealthy, and both must be left alone.
  struct Case {
    const char* name;
    std::string phase, revision, health, message;  // before the pass
    Box inventory;
    bool fresh;        // taken after the deployment's last change
    std::string want;  // health and message after it
  } cases[] = {
      {"all running",
       "running",
       "healthy",
       "healthy",
       "ok",
       {{web, "running"}, {setup, "exited"}},
       true,
       "healthy ok"},
      {"web stopped",
       "running",
       "healthy",
       "healthy",
       "ok",
       {{web, "exited"}, {setup, "exited"}},
       true,
       "unhealthy service web: container not running"},
      {"both gone",
       "running",
       "healthy",
       "healthy",
       "ok",
       {},
       true,
       "unhealthy service setup: container not running"},
      {"running again",
       "running",
       "healthy",
       "unhealthy",
       "service web: container not running",
       {{web, "running"}, {setup, "exited"}},
       true,
       "healthy every service container is running again"},
      {"rollout's verdict",
       "running",
       "unhealthy",
       "unhealthy",
       "probe failed",
       {{web, "running"}, {setup, "exited"}},
       true,
       "unhealthy probe failed"},
      {"rollout on its way", "running", "running", "verifying", "", {}, true, "verifying "},
      {"stale inventory", "running", "healthy", "healthy", "ok", {}, false, "healthy ok"},
      {"failed rollout",
       "failed",
       "failed",
       "unhealthy",
       "restore failed: x",
       {},
       true,
       "unhealthy restore failed: x"},
      {"stopped", "stopped", "healthy", "healthy", "ok", {}, false, "unknown the stack is stopped"},
  };
  // All cases share one deployment, so each pass first overwrites the containers, the revision's
  // status, the deployment's health and both times. Nothing may carry over from the case before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<store::ContainerState> list;
    int n = 0;
    for (const auto& [name, state] : c.inventory)
      list.push_back(
          {.ContainerID = std::to_string(++n), .Name = name, .State = state, .DeploymentID = id});
    ASSERT_TRUE(st_->ReplaceContainers(ctx_, server, list));
    Sql(fmt::format("UPDATE deployment_revisions SET status = '{}' WHERE deployment_id = '{}'",
                    c.revision, id));
    // Dates the last change one minute back, between the two inventory ages used below.
    Sql(
        fmt::format("UPDATE deployments SET phase = '{}', health_status = '{}', health_message = "
                    "'{}', updated_at = now() - interval '1 minute' WHERE id = '{}'",
                    c.phase, c.health, c.message, id));
    // The heartbeat time stands for the age of the inventory. One second ago is later than the
    // change a minute ago, so the inventory counts; two minutes ago is earlier, so it is ignored.
    // The stopped case is expected to change even with the older time.
    Sql(fmt::format("UPDATE servers SET last_heartbeat_at = now() - interval '{}' WHERE id = '{}'",
                    c.fresh ? "1 second" : "2 minutes", server));
    engine_->HealthFromInventory(ctx_);
    auto d = Get(id);
    // Health and message are joined with a space, so "verifying " with its trailing space means an
    // empty message.
    EXPECT_EQ(d.HealthStatus + " " + d.HealthMessage, c.want);
  }
  auto events = EventMessages(id);
  EXPECT_NE(
      std::find(events.begin(), events.end(), "unhealthy: service web: container not running"),
      events.end());
}

// Repeated rollouts of one deployment (pushes, clicks) do not queue up on the
// agent: one waits behind the running one, and a newer one replaces it.
TEST_F(RolloutTest, OneRolloutWaitsBehindTheRunningOneAndANewerOneReplacesIt) {
  auto [server, agent] = ConnectAgent("host-a");
  ASSERT_NE(agent, nullptr);
  auto id = NewDeployment(server, NewComposeFile("shop", kWebCompose));
  // Lists the revisions of the stacks received so far, in order of arrival.
  auto stacks = [&agent] {
    std::vector<int> out;
    for (const auto& m : agent->Received())
      if (m.has_deploy_stack()) out.push_back(m.deploy_stack().revision());
    return out;
  };
  // All three submissions answer "dispatched", though only revision 1 goes out at once. Revision 2
  // waits behind it, and revision 3 then takes its place.
  for (int rev = 1; rev <= 3; ++rev) {
    auto out = engine_->Submit(ctx_, Get(id), "redeploy", {}, false, {}, Actor{});
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(out->Status, "dispatched");
    EXPECT_EQ(out->Revision, rev);
  }
  ASSERT_TRUE(agent->WaitFor(isDeployStack));
  EXPECT_EQ(Scalar("SELECT status || ': ' || status_message FROM deployment_revisions WHERE "
                   "revision = 2 AND deployment_id = '" +
                   id + "'"),
            "superseded: superseded by revision 3");
  auto events = EventMessages(id);
  EXPECT_NE(std::find(events.begin(), events.end(),
                      "pending: revision 2 will not be deployed: superseded by revision 3"),
            events.end());
  EXPECT_NE(std::find(events.begin(), events.end(),
                      "pending: revision 3 waits for the rollout in progress to finish"),
            events.end());

  // The report on revision 1 ends the rollout in progress, which releases the waiting revision 3.
  ReportHealthy(agent, id, 1);
  ASSERT_TRUE(agent->WaitFor([](const v1::ControlMessage& m) {
    return m.has_deploy_stack() && m.deploy_stack().revision() == 3;
  }));
  // Read only after revision 3 has arrived, so a stack of revision 2 sent before it would show up
  // in the list.
  EXPECT_EQ(stacks(), (std::vector<int>{1, 3}));
  EXPECT_EQ(Get(id).CurrentRevision, 3);
}

}  // namespace
}  // namespace vl::engine::testing
