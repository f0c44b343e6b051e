// The deployment list, detail, metadata and revision routes, and the live
// event stream over a real WebSocket client.
#include <gtest/gtest.h>

#include <thread>

#include "internal/quorlane/engine/engine_testing.h"
#include "internal/quorlane/httpserver/testclient.h"

namespace vl::api::testing {
// The engine's fixture drives these routes.
using namespace vl::engine;
using namespace vl::engine::testing;

namespace {

using httpserver::testing::WSClient;
using json = nlohmann::json;

// Gives each test an admin and a viewer, because several routes answer the two differently, and a
// server row with no agent. Deployments and revisions are written to the store directly, so
// nothing is rolled out.
class DeploymentReadTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    admin_ = NewLoggedIn("admin@example.com");
    viewer_ = NewLoggedIn("viewer@example.com", "viewer");
    server_ = NewServer("edge-1");
  }

  // Recording and setting the status are two steps, as the new record takes no status. A failed
  // assertion here ends only this helper, not the test that called it.
  void Revision(const std::string& id, const std::string& content, const std::string& status) {
    store::NewRevision n{
        .DeploymentID = id, .Action = "deploy", .ComposeContent = content, .Env = {{"K", "v"}}};
    auto rev = st_->RecordRevision(ctx_, n);
    ASSERT_TRUE(rev) << rev.error().Message();
    ASSERT_TRUE(st_->UpdateRevisionStatus(ctx_, id, *rev, status, ""));
  }

  User admin_, viewer_;
  std::string server_;
};

TEST_F(DeploymentReadTest, ListFiltersLimitsAndHidesViewerVariables) {
  auto file = NewComposeFile("shop", kWebCompose);
  std::string first;
  // Three deployments share a file and a server; the first is then marked removed. The default
  // list therefore holds two, and includeRemoved=true brings back the third.
  for (int i = 0; i < 3; ++i) {
    auto id = NewDeployment(server_, file, {{"PASS", "x"}}, "staging");
    if (i == 0) first = id;
  }
  ASSERT_TRUE(st_->UpdateDeploymentPhase(ctx_, first, "removed"));
  // Only the exact text "true" counts, so "TRUE" still gives 2. A limit that isn't a number is
  // ignored, giving 3, and "SHO" finds "shop" whatever the case. Nothing is in production, hence
  // 0.
  struct Case {
    std::string query;
    size_t count;
  } cases[] = {{"", 2},
               {"?includeRemoved=true", 3},
               {"?includeRemoved=TRUE", 2},
               {"?limit=1&includeRemoved=true", 1},
               {"?limit=abc&includeRemoved=true", 3},
               {"?environment=production", 0},
               {"?q=SHO", 2}};
  for (const auto& c : cases) {
    auto r = Do("GET", "/api/deployments" + c.query, admin_.token);
    ASSERT_EQ(r.status, 200) << c.query << r.body;
    auto j = JSON(r);
    EXPECT_EQ(j.size(), c.count) << c.query;
    // Indexing past the end of a non-const JSON array adds a null, so the empty result of the
    // production filter has to be skipped.
    if (!j.empty()) {
      EXPECT_EQ(j[0]["env"], (json{{"PASS", "x"}})) << c.query;
    }
  }
  auto j = JSON(Do("GET", "/api/deployments", viewer_.token));
  ASSERT_EQ(j.size(), 2u);
  // The key stays in a viewer's answer with a null value; the deployments do have variables, as
  // the admin's list shows.
  EXPECT_TRUE(j[0]["env"].is_null());
}

TEST_F(DeploymentReadTest, DetailCarriesEventsRequestsRevisionsAndServiceNames) {
  auto file = NewComposeFile("shop", kWebCompose);
  auto id = NewDeployment(server_, file, {{"PASS", "x"}});
  // Never rolled out: names from the source, no revision keys.
  auto r = Do("GET", "/api/deployments/" + id, viewer_.token);
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = JSON(r);
  EXPECT_TRUE(j["env"].is_null());
  EXPECT_EQ(j["sourceName"], "shop");
  EXPECT_EQ(j["serviceNames"], (json{"web", "worker"}));
  EXPECT_EQ(j["openRequests"], json::array());
  EXPECT_FALSE(j.contains("currentRevisionDetail"));
  EXPECT_FALSE(j.contains("rollbackTarget"));
  EXPECT_FALSE(j.contains("policy"));

  // Both texts use service names that the Compose file doesn't have. Whichever names come back
  // then show which text they were read from.
  Revision(id, "services:\n  api:\n    image: busybox\n", "healthy");
  Revision(id, "services:\n  db:\n    image: postgres\n", "failed");
  engine_->Event(ctx_, id, "running", "deploying", admin_.id);
  j = JSON(Do("GET", "/api/deployments/" + id, admin_.token));
  EXPECT_EQ(j["env"], (json{{"PASS", "x"}}));
  // The newest revision is the current one even though it failed, so the name is "db" from
  // revision 2. The rollback target is the healthy revision 1.
  EXPECT_EQ(j["serviceNames"], (json{"db"}));
  EXPECT_EQ(j["currentRevisionDetail"]["revision"], 2);
  EXPECT_FALSE(j["currentRevisionDetail"].contains("composeContent"));
  EXPECT_EQ(j["rollbackTarget"]["revision"], 1);
  ASSERT_EQ(j["events"].size(), 1u);
  // The event was stored with the admin's id, and the detail route turns that into an email
  // address.
  EXPECT_EQ(j["events"][0]["triggeredByEmail"], "admin@example.com");

  // A deleted Compose file still answers, without a source name.
  Sql("UPDATE compose_files SET deleted_at = now() WHERE id = '" + file + "'");
  // The file's row is only marked as deleted. A lookup that insisted on a live file would lose the
  // deployment along with it.
  r = Do("GET", "/api/deployments/" + id, admin_.token);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(JSON(r)["sourceName"], "");

  r = Do("GET", "/api/deployments/00000000-0000-0000-0000-000000000000", admin_.token);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "deployment not found\n");
}

TEST_F(DeploymentReadTest, MetadataIsAFullReplaceAndChecksGitRefs) {
  auto file = NewComposeFile("shop", kWebCompose);
  auto id = NewDeployment(server_, file, {}, "production");
  auto patch = [&](const std::string& body) {
    return Do("PATCH", "/api/deployments/" + id + "/metadata", admin_.token, body);
  };
  // Sets several fields away from their defaults, so that the next request, which sends only
  // notes, can show each of them being reset.
  auto r = patch(R"({"environment":"staging","tags":["a"],"changeRequest":"CR-1",
                     "updateStrategy":"rolling","autoRollback":true})");
  ASSERT_EQ(r.status, 204) << r.body;
  auto d = Get(id);
  EXPECT_EQ(d.DeployEnvironment, "staging");
  EXPECT_EQ(d.UpdateStrategy, "rolling");
  EXPECT_TRUE(d.AutoRollback);

  r = patch(R"({"notes":"only notes"})");
  ASSERT_EQ(r.status, 204) << r.body;
  d = Get(id);
  // Fields left out aren't kept: the environment becomes unset, the tags empty, and the strategy
  // goes back to "recreate", not to an empty string.
  EXPECT_FALSE(d.DeployEnvironment);
  EXPECT_TRUE(d.Tags.empty());
  EXPECT_EQ(d.ChangeRequest, "");
  EXPECT_EQ(d.UpdateStrategy, "recreate");
  EXPECT_EQ(d.Notes, "only notes");
  // One audit row for each of the two accepted updates. The count is taken before the refused
  // requests below are sent.
  EXPECT_EQ(Scalar("SELECT count(*) FROM audit_events WHERE action = "
                   "'deployment.update_metadata'"),
            "2");

  // Syntax errors and values of the wrong type share one plain-text answer, while values outside a
  // fixed set get a JSON error. The gitRef is refused because "shop" has no Git link.
  struct Case {
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {"nope", 400, "invalid request body\n"},
      {R"({"tags":"a"})", 400, "invalid request body\n"},
      {R"({"environment":"qa"})", 400,
       R"({"error":"environment must be one of development, test, staging, production"})"
       "\n"},
      {R"({"updateStrategy":"blue"})", 400,
       R"({"error":"updateStrategy must be recreate or rolling"})"
       "\n"},
      {R"({"gitRef":"main"})", 400, "gitRef is only valid for a Git-linked Compose file\n"},
  };
  for (const auto& c : cases) {
    r = patch(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text) << c.body;
  }
  // "{}" would be an acceptable body, so the 403 comes from the role alone.
  EXPECT_EQ(Do("PATCH", "/api/deployments/" + id + "/metadata", viewer_.token, "{}").status, 403);
}

TEST_F(DeploymentReadTest, RevisionsListAndOne) {
  auto id = NewDeployment(server_, NewComposeFile("shop", kWebCompose));
  Revision(id, kWebCompose, "healthy");
  Revision(id, kWebCompose, "running");
  auto j = JSON(Do("GET", "/api/deployments/" + id + "/revisions", viewer_.token));
  ASSERT_EQ(j.size(), 2u);
  // Newest first: index 0 is revision 2. The list leaves the variables out for its readers; they
  // come only with a single revision, which a viewer may not open.
  EXPECT_EQ(j[0]["revision"], 2);
  EXPECT_FALSE(j[0].contains("env"));
  auto r = Do("GET", "/api/deployments/" + id + "/revisions/1", admin_.token);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(JSON(r)["env"], (json{{"K", "v"}}));
  // "latest" isn't a number and is refused as invalid. 9 is well formed but doesn't exist, so it
  // gets a different message.
  EXPECT_EQ(Do("GET", "/api/deployments/" + id + "/revisions/latest", admin_.token).body,
            "invalid revision\n");
  EXPECT_EQ(Do("GET", "/api/deployments/" + id + "/revisions/9", admin_.token).body,
            "revision not found\n");
  EXPECT_EQ(Do("GET", "/api/deployments/" + id + "/revisions/1", viewer_.token).status, 403);
}

// Adds a WebSocket client to the read fixture, along with a way to see when the server has
// subscribed it to a deployment's events. Tests wait for that before they publish anything live.
class DeploymentStreamTest : public DeploymentReadTest {
 protected:
  // Returns null when the connection fails, since a fatal assertion can't be used here. Callers
  // have to assert on the pointer before reading from it.
  std::unique_ptr<WSClient> open(const std::string& id, const std::string& token) {
    auto ws = WSClient::Dial(addr_, "/api/deployments/" + id + "/stream?token=" + token);
    EXPECT_TRUE(ws) << ws.error().Message();
    return ws ? std::move(*ws) : nullptr;
  }
  // Waits up to five seconds for a message. On a timeout it returns a JSON null, so the caller's
  // comparison fails without a parse error on top.
  json next(WSClient& ws) {
    auto m = ws.Read(std::chrono::seconds(5));
    EXPECT_TRUE(m) << m.error().Message();
    return m ? json::parse(*m) : json();
  }
  // The server subscribes on its own time, so this polls: 500 tries 10 ms apart, about five
  // seconds. It wants the exact count, which lets it wait for the drop to zero as well.
  bool waitSubscribers(const std::string& id, size_t n) {
    for (int i = 0; i < 500; ++i) {
      if (link_.deployment_events.Subscribers(id) == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(DeploymentStreamTest, ReplaysThenSendsEachLiveEventOnce) {
  auto id = NewDeployment(server_, NewComposeFile("shop", kWebCompose));
  // Both events are stored before the client connects, so they can reach it only through the
  // replay.
  engine_->Event(ctx_, id, "pending", "one", "");
  engine_->Event(ctx_, id, "running", "two", "");
  auto ws = open(id, viewer_.token);
  ASSERT_TRUE(ws);
  EXPECT_EQ(next(*ws)["message"], "one");
  auto two = next(*ws);
  EXPECT_EQ(two["message"], "two");
  ASSERT_TRUE(waitSubscribers(id, 1));
  // An event stored during the replay reaches the queue too: it is not sent again.
  auto again = st_->ListDeploymentEvents(ctx_, id);
  ASSERT_TRUE(again);
  // The last stored event is "two", which the client already has. If this copy got through, the
  // next read would return "two" instead of "three".
  link_.deployment_events.Publish(id, again->back());
  // Text sent by the client must neither end the stream nor show up in it.
  ASSERT_TRUE(ws->Write("ignored"));
  engine_->Event(ctx_, id, "healthy", "three", "");
  auto three = next(*ws);
  EXPECT_EQ(three["message"], "three");
  EXPECT_GT(three["id"].get<int64_t>(), two["id"].get<int64_t>());
  EXPECT_EQ(three["deploymentId"], id);
  ws->Close();
  // Closing the client has to remove its subscription, or each finished viewer would leave a queue
  // behind.
  EXPECT_TRUE(waitSubscribers(id, 0));
}

TEST_F(DeploymentStreamTest, AuthenticatesFromTheQueryOnly) {
  auto id = NewDeployment(server_, NewComposeFile("shop", kWebCompose));
  struct Case {
    // The last case has a valid token, so its 404 is about the deployment. The first two name an
    // existing deployment and still get 401.
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/api/deployments/" + id + "/stream", 401, "unauthorized\n"},
      {"/api/deployments/" + id + "/stream?token=garbage", 401, "unauthorized\n"},
      {"/api/deployments/00000000-0000-0000-0000-000000000000/stream?token=" + viewer_.token, 404,
       "deployment not found\n"},
  };
  for (const auto& c : cases) {
    // Dial fills this in when the server answers the handshake with an ordinary HTTP response,
    // which is how the status and body of a refusal can be checked.
    httpserver::testing::ClientResponse refusal;
    auto ws = WSClient::Dial(addr_, c.target, &refusal);
    EXPECT_FALSE(ws) << c.target;
    EXPECT_EQ(refusal.status, c.status) << c.target;
    EXPECT_EQ(refusal.body, c.body) << c.target;
  }
  // A deployment without events sends the first new one whatever its id.
  auto ws = open(id, admin_.token);
  ASSERT_TRUE(ws);
  // With nothing to replay, no message tells the client that the stream is ready. The subscriber
  // count is the only sign that a new event will reach it.
  ASSERT_TRUE(waitSubscribers(id, 1));
  engine_->Event(ctx_, id, "pending", "first", "");
  EXPECT_EQ(next(*ws)["message"], "first");
}

}  // namespace
}  // namespace vl::api::testing
