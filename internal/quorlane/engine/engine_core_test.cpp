// The engine's building blocks: the error answer, descriptions, short commits,
// parameters, and events that cannot be stored.
#include <gtest/gtest.h>

#include "internal/quorlane/api/core/engine_answers.h"
#include "internal/quorlane/engine/engine_testing.h"

namespace vl::engine::testing {
namespace {

// The first two tests run tables of inputs against exact text, so a change in wording, key order
// or JSON spacing shows up here. The last one calls Event for an id without a deployment and then
// for a real one, watching the subscription and, for the failure, the log. Errors hidden from a
// caller are looked for in the captured log, which is read through Logs().
class EngineCoreTest : public EngineTest {};

TEST_F(EngineCoreTest, ActionErrorAnswers) {
  auto log = CaptureLogger();
  // Each row takes its own path. An action error keeps its status and adds its extra fields after
  // "error"; a wrapped ErrNotFound is still recognised and drops the wrapping text; anything else
  // becomes a 500 that hides its cause.
  struct Case {
    Error err;
    int status;
    std::string body;
  } cases[] = {
      {NewActionError(409, "server not connected", {{"deploymentId", "d1"}}), 409,
       R"({"error":"server not connected","deploymentId":"d1"})"},
      {Wrap(store::ErrNotFound, "loading the deployment"), 404, R"({"error":"not found"})"},
      {Error("disk on fire"), 500, R"({"error":"internal server error"})"},
  };
  for (const auto& c : cases) {
    httpserver::Response w;
    api::WriteActionError(w, log, c.err);
    EXPECT_EQ(w.status, c.status);
    // The writer ends the body with a newline, which the table leaves out.
    EXPECT_EQ(w.body, c.body + "\n");
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
  }
  EXPECT_NE(Logs().find("msg=\"deployment action failed\" error=\"disk on fire\""),
            std::string::npos)
      << Logs();
}

TEST_F(EngineCoreTest, DescriptionsShortCommitsAndParameters) {
  std::string hash = "0123456789abcdef0123456789abcdef01234567";
  // A rollback is described by whichever target is set: revision, commit or file version. Quotes
  // in a service name are escaped, and an action without a text of its own is shown by its name.
  struct Case {
    std::string action;
    ActionParams p;
    std::string text;
  } cases[] = {
      {"deploy", {}, "deploy"},
      {"deploy",
       {.FromDeploymentID = "x", .FromRevision = 4},
       "deploy (promoted from revision 4 of another deployment)"},
      {"rollback", {.Revision = 3}, "rollback to revision 3"},
      {"rollback", {.GitCommit = hash}, "rollback to commit 0123456"},
      {"rollback", {.VersionID = "v"}, "rollback to an earlier Compose file version"},
      {"scale", {.Service = "we\"b", .Replicas = 2}, R"(scale service "we\"b" to 2 replica(s))"},
      {"redeploy_service", {.Service = "web"}, R"(redeploy service "web")"},
      {"database_reconfigure", {}, "change PostgreSQL version or resources"},
      {"something", {}, "something"},
  };
  for (const auto& c : cases) EXPECT_EQ(DescribeAction(c.action, c.p), c.text);
  // Seven characters are kept, so an input of exactly seven comes back whole.
  EXPECT_EQ(ShortCommit(hash), "0123456");
  EXPECT_EQ(ShortCommit("abc1234"), "abc1234");

  ActionParams p{.Revision = 3, .Service = "web", .Reason = "why"};
  // Unset fields are left out, and the others keep the struct's order, not the alphabetical one
  // that would put reason first.
  EXPECT_EQ(ToJSON(p).dump(), R"({"revision":3,"service":"web","reason":"why"})");
  auto back = ParseActionParams(ToJSON(p).dump());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Revision, 3);
  EXPECT_EQ(back->Reason, "why");
  // Parsing is strict about types: a number in quotes is refused, and so is JSON that is not an
  // object.
  EXPECT_FALSE(ParseActionParams(R"({"revision":"3"})"));
  EXPECT_FALSE(ParseActionParams("[]"));
}

TEST_F(EngineCoreTest, AnEventThatCannotBeStoredIsLoggedAndNotPublished) {
  auto missing = NewUUID();
  auto sub = link_.deployment_events.Subscribe(missing);
  engine_->Event(ctx_, missing, "failed", "nobody hears this", "");
  EXPECT_FALSE(sub.TryNext());
  EXPECT_NE(Logs().find("msg=\"failed to record deployment event\" deployment_id=" + missing),
            std::string::npos)
      << Logs();

  auto id = NewDeployment(NewServer(), NewComposeFile("shop", kWebCompose));
  auto live = link_.deployment_events.Subscribe(id);
  engine_->Event(ctx_, id, "running", "heard", "");
  // TryNext does not wait, so this also shows that Event publishes before it returns.
  auto got = live.TryNext();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Message, "heard");
  // The published event carries the id given on storing, so storing has to come before publishing.
  EXPECT_GT(got->ID, 0);
}

}  // namespace
}  // namespace vl::engine::testing
