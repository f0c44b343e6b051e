/*
 * Exercises the Compose-file routes over HTTP and checks the status, the answer text, the version
 * number and the audit rows each request leaves behind. The fixture first creates and logs in an
 * admin and a viewer, and the tests then send their requests with those two tokens. Requests set
 * up most of the state, while direct SQL makes what these requests don't, such as a running
 * deployment or a Git link. Texts are compared exactly or by prefix, so rewording an answer in the
 * handlers breaks these tests.
 */
#include <gtest/gtest.h>

#include "internal/quorlane/api/api_testing.h"
#include "internal/shared/text/ids.h"

namespace vl::api::testing {
namespace {

// Two services in a fixed order: the tests expect the names back as web, then db, and JSON arrays
// compare by position.
const std::string kWeb = "services:\n  web:\n    image: nginx\n  db:\n    image: postgres\n";
// Its one service has a build section and no image, so storing it depends on the file having a Git
// link.
const std::string kBuild = "services:\n  app:\n    build: .\n";

class ComposeFilesTest : public APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    // A skip or fatal failure inside the base SetUp only returns from that function, so it must be
    // checked here before users are created.
    if (IsSkipped() || HasFatalFailure()) return;
    NewUser("admin@example.com", "admin");
    NewUser("viewer@example.com", "viewer");
    admin_ = Login("admin@example.com");
    viewer_ = Login("viewer@example.com");
  }
  // Creates a file as the admin. It uses EXPECT because gtest's ASSERT macros can't be used in a
  // function that returns a value, so a failed create is reported and the test goes on.
  nlohmann::json Create(const std::string& name, const std::string& content) {
    auto r = Do("POST", "/api/compose-files", admin_,
                nlohmann::json{{"name", name}, {"content", content}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return JSON(r);
  }
  // An empty token stands for the admin's, so most callers leave it out.
  ClientResponse Patch(const std::string& id, const nlohmann::json& body,
                       const std::string& token = "") {
    return Do("PATCH", "/api/compose-files/" + id, token.empty() ? admin_ : token, body.dump());
  }
  // The action is put into the SQL unescaped, so pass plain literals only. A count without GROUP
  // BY yields one row even when nothing matches, so index 0 is there.
  int AuditCount(const std::string& action) {
    return std::stoi(
        Sql("SELECT count(*) FROM audit_events WHERE action = '" + action + "'")[0].Text(0));
  }
  std::string admin_, viewer_;
};

TEST_F(ComposeFilesTest, CreateValidatesAndAnswersTheFileWithServiceNames) {
  struct Case {
    nlohmann::json body;
    int status;
    std::string text;  // answer prefix
  } cases[] = {
      {{{"name", "  "}, {"content", kWeb}}, 400, "name is required\n"},
      {{{"name", 5}}, 400, "invalid request body\n"},
      {{{"name", "x"}, {"content", "   "}}, 400, "{\"errors\":[\"compose file is empty\""},
      {{{"name", "x"}, {"content", kBuild}},
       400,
       "build: requires a Compose file imported from a Git repository\n"},
  };
  for (const auto& c : cases) {
    auto r = Do("POST", "/api/compose-files", admin_, c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    // Only as many characters as the expected text has are compared, so the errors case passes
    // whatever follows its first message.
    EXPECT_EQ(r.body.substr(0, c.text.size()), c.text) << c.body;
  }
  // The padded name is stored trimmed, which is why the second create, sent as "stack one",
  // collides with it.
  auto f = Create("  stack one ", kWeb);
  EXPECT_EQ(f["name"], "stack one");
  EXPECT_EQ(f["content"], kWeb);
  EXPECT_EQ(f["version"], 1);
  EXPECT_EQ(f["serviceNames"], nlohmann::json({"web", "db"}));
  auto dup = Do("POST", "/api/compose-files", admin_,
                nlohmann::json{{"name", "stack one"}, {"content", kWeb}}.dump());
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.body, "a compose file with this name already exists\n");
  // Six creates were sent: four invalid, one stored and one duplicate. Only the stored one may
  // leave an audit row.
  EXPECT_EQ(AuditCount("compose_file.create"), 1);

  auto list = JSON(Do("GET", "/api/compose-files", admin_));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], f["id"]);
  // Viewers: the editor's parse and render only.
  EXPECT_EQ(Do("GET", "/api/compose-files", viewer_).status, 403);
  EXPECT_EQ(Do("GET", "/api/compose-files/" + f["id"].get<std::string>(), viewer_).status, 403);
  EXPECT_EQ(
      Do("POST", "/api/compose-files/parse", viewer_, nlohmann::json{{"content", kWeb}}.dump())
          .status,
      200);
  // A fresh UUID is well formed but matches no file, so the request gets as far as the lookup and
  // its own message.
  EXPECT_EQ(Do("GET", "/api/compose-files/" + NewUUID(), admin_).body, "compose file not found\n");
}

TEST_F(ComposeFilesTest, UpdateVersionsOnlyRealChangesAndRestoreMakesANewVersion) {
  auto f = Create("one", kWeb);
  std::string id = f["id"];
  // An empty object changes nothing: same version, no audit event.
  auto same = Patch(id, nlohmann::json::object());
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(JSON(same)["version"], 1);
  EXPECT_EQ(AuditCount("compose_file.update"), 0);
  // White-space content keeps the current content; a new name is a version.
  auto renamed = JSON(Patch(id, {{"name", " two "}, {"content", "  \n"}}));
  EXPECT_EQ(renamed["name"], "two");
  EXPECT_EQ(renamed["content"], kWeb);
  EXPECT_EQ(renamed["version"], 2);
  // The flow sequence is never closed, so this is broken YAML rather than a Compose rule
  // violation.
  auto bad = Patch(id, {{"content", "services: ["}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body.substr(0, 10), "{\"errors\":");
  EXPECT_EQ(Patch(id, {{"content", kBuild}}).body,
            "build: requires a Compose file linked to a Git repository\n");
  auto changed = JSON(Patch(id, {{"content", "services:\n  web:\n    image: nginx:2\n"}}));
  // The two refused patches above used up no number: the rename gave 2 and this change gives 3.
  EXPECT_EQ(changed["version"], 3);
  EXPECT_EQ(AuditCount("compose_file.update"), 2);

  auto versions = JSON(Do("GET", "/api/compose-files/" + id + "/versions", admin_));
  // The file is at version 3 but two entries are listed: the history holds the replaced states,
  // not the current one.
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0]["versionNumber"], 2);  // newest first
  EXPECT_EQ(versions[1]["versionNumber"], 1);
  std::string v1 = versions[1]["id"];
  auto one = JSON(Do("GET", "/api/compose-files/" + id + "/versions/" + v1, admin_));
  EXPECT_EQ(one["name"], "one");
  EXPECT_EQ(one["content"], kWeb);

  auto restored = Do("POST", "/api/compose-files/" + id + "/versions/" + v1 + "/restore", admin_);
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(JSON(restored)["name"], "one");
  // Restoring 1 while at 3 gives 4; numbers go on upwards and are not reused.
  EXPECT_EQ(JSON(restored)["version"], 4);
  EXPECT_EQ(
      Sql("SELECT summary FROM audit_events WHERE action = 'compose_file.restore_version'")[0].Text(
          0),
      "Compose file one restored to version 1 (now version 4)");

  // A version of another file is not found; the front door refuses a non-id.
  auto other = Create("other", kWeb);
  std::string other_id = other["id"];
  // v1 exists but belongs to the first file, so the lookup has to match the file id as well as the
  // version id.
  EXPECT_EQ(Do("GET", "/api/compose-files/" + other_id + "/versions/" + v1, admin_).body,
            "version not found\n");
  EXPECT_EQ(Do("GET", "/api/compose-files/" + id + "/versions/nope", admin_).status, 400);
  // The name of another file is taken.
  EXPECT_EQ(Patch(other_id, {{"name", "one"}}).status, 409);
}

TEST_F(ComposeFilesTest, BuildSectionsNeedAGitLink) {
  auto f = Create("built", kWeb);
  std::string id = f["id"];
  auto repo =
      Sql("INSERT INTO git_repositories (name, url, default_branch, webhook_secret) VALUES "
          "('r', 'https://git.example.com/r.git', 'main', 'sealed') RETURNING id");
  ASSERT_EQ(repo.size(), 1u);
  // Link and build content are set in one direct statement, which passes by the routes and leaves
  // the version at 1. The rename below therefore gives 2.
  Sql("UPDATE compose_files SET git_repository_id = '" + repo[0].Text(0) + "', content = '" +
      kBuild + "' WHERE id = '" + id + "'");
  // Linked: an admin may rename it (the build section stays).
  auto renamed = Patch(id, {{"name", "renamed"}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(JSON(renamed)["version"], 2);
  auto versions = JSON(Do("GET", "/api/compose-files/" + id + "/versions", admin_));
  ASSERT_EQ(versions.size(), 1u);
  // This is the state before the rename, saved with the build content, so restoring it would bring
  // a build section back.
  std::string v1 = versions[0]["id"];

  // Unlinked: neither a change nor a restore of build content is stored.
  Sql("UPDATE compose_files SET git_repository_id = NULL WHERE id = '" + id + "'");
  const std::string kNeedsLink = "build: requires a Compose file linked to a Git repository\n";
  // Only the name is sent, yet the change is refused, because the content that would be kept still
  // has a build section.
  EXPECT_EQ(Patch(id, {{"name", "again"}}).body, kNeedsLink);
  EXPECT_EQ(Do("POST", "/api/compose-files/" + id + "/versions/" + v1 + "/restore", admin_).body,
            kNeedsLink);
}

TEST_F(ComposeFilesTest, DeleteRefusesWhileActiveDeploymentsUseTheFile) {
  auto f = Create("used", kWeb);
  std::string id = f["id"];
  std::string server = NewServer("host-a");
  Sql("INSERT INTO deployments (server_id, compose_file_id, phase) VALUES ('" + server + "', '" +
      id + "', 'running')");
  auto refused = Do("DELETE", "/api/compose-files/" + id, admin_);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(JSON(refused)["error"],
            "this compose file is used by 1 active deployment(s): used on host-a \u2014 remove "
            "them first");
  // No WHERE is needed, as the test inserts one deployment. The row stays in the table, so it is
  // the phase that decides whether it blocks the delete.
  Sql("UPDATE deployments SET phase = 'removed'");
  EXPECT_EQ(Do("DELETE", "/api/compose-files/" + id, admin_).status, 204);
  EXPECT_EQ(Do("GET", "/api/compose-files/" + id, admin_).status, 404);
  EXPECT_EQ(Do("DELETE", "/api/compose-files/" + id, admin_).status, 404);
  // Of four delete requests one succeeded; the refused one and the one for a missing file leave no
  // audit row.
  EXPECT_EQ(AuditCount("compose_file.delete"), 1);
}

TEST_F(ComposeFilesTest, ParseAndRender) {
  auto parsed = JSON(
      Do("POST", "/api/compose-files/parse", admin_, nlohmann::json{{"content", kWeb}}.dump()));
  EXPECT_EQ(parsed["valid"], true);
  EXPECT_EQ(parsed["serviceNames"], nlohmann::json({"web", "db"}));
  // An array is valid JSON but not an object, so the request itself fails with 400. Bad Compose
  // text in a proper body is instead answered with valid set to false.
  EXPECT_EQ(Do("POST", "/api/compose-files/parse", admin_, "[1]").status, 400);
  // What a deployment cannot load does not validate, in the deployment's words; nor is it stored.
  for (auto [body, error] :
       {std::pair{"    ports: [\"abc:def\"]\n", "services.web.ports.0: invalid containerPort: def"},
        std::pair{"    restart: sometimes\n",
                  "services.web.restart: invalid restart policy \"sometimes\" (use no, always, "
                  "on-failure[:max-retries] or unless-stopped)"}}) {
    // The fragments are indented by four spaces so that they land inside the web service.
    std::string text = std::string("services:\n  web:\n    image: nginx\n") + body;
    auto bad = JSON(
        Do("POST", "/api/compose-files/parse", admin_, nlohmann::json{{"content", text}}.dump()));
    EXPECT_EQ(bad["valid"], false) << text;
    EXPECT_EQ(bad["errors"], nlohmann::json({error})) << text;
    auto refused = Do("POST", "/api/compose-files", admin_,
                      nlohmann::json{{"name", "bad"}, {"content", text}}.dump());
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(JSON(refused), nlohmann::json({{"errors", {error}}}));
  }

  auto rendered = Do("POST", "/api/compose-files/render", viewer_,
                     R"({"services":[{"name":"web","image":"nginx"}]})");
  ASSERT_EQ(rendered.status, 200) << rendered.body;
  // The rendered text is parsed back rather than compared, so the test does not depend on how the
  // YAML is laid out.
  auto again = JSON(Do("POST", "/api/compose-files/parse", admin_,
                       nlohmann::json{{"content", JSON(rendered)["content"]}}.dump()));
  EXPECT_EQ(again["serviceNames"], nlohmann::json({"web"}));
  EXPECT_EQ(Do("POST", "/api/compose-files/render", admin_, R"({"services":[]})").status, 400);
  EXPECT_EQ(Do("POST", "/api/compose-files/render", admin_, R"({"services":[{"name":5}]})").body,
            "invalid request body\n");
}

}  // namespace
}  // namespace vl::api::testing
