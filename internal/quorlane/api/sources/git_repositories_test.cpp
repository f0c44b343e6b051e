/*
 * Tests the Git features of the API against real repositories that the fixture creates with git
 * scripts and serves from a local HTTP host. Tests register a repository through the API, push
 * commits with further scripts, and then compare answers, audit rows and recorded redeploys with
 * the commit hashes those scripts print. Redeploys go to a recorder in the fixture, which can be
 * told to refuse one deployment. The scripts share one working copy, so within a test each push
 * builds on the one before it.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/quorlane/api/api_testing.h"
#include "internal/quorlane/store/store.h"
#include "internal/shared/gitsource/gitsource.h"
#include "internal/shared/gitsource/testsupport/git_http_host.h"

namespace vl::api::testing {
namespace {

namespace gs = gitsource;

// A smart-HTTP host on loopback (the guard lets loopback through in tests
// only) with "app.git": branches develop and master, no main; and
// "tags-only.git" with one tag and no branch.
class GitRepositoriesTest : public APITest {
 protected:
  // The git settings go in before the base fixture starts, and the users come last because
  // creating them needs the running base fixture.
  void SetUp() override {
    gs::Settings s;
    s.allow_loopback_for_tests = true;
    s.temp_dir = tmp_.path();
    gs::SetSettings(s);
    APITest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    root_ = tmp_.path() + "/repos";
    std::filesystem::create_directories(root_);
    // Everything before the final rev-parse is quiet or redirected, so the output begins with the
    // hash of develop. Both branches of app.git start at that same commit.
    auto out = gs::testsupport::GitScript(tmp_.path(), R"(
      git init -q -b develop work && cd work
      printf 'services:\n  web:\n    image: nginx\n' > compose.yml
      printf 'services: [\n' > broken.yml
      mkdir deploy && cp compose.yml deploy/compose.yml && echo 'FROM busybox' > Dockerfile
      git add . && git commit -qm first && git branch master
      git clone -q --bare . ../repos/app.git
      cd .. && git init -q -b tmp tags && cd tags && echo x > f && git add . && git commit -qm t
      git tag v1 && git clone -q --bare . ../repos/tags-only.git
      git --git-dir=../repos/tags-only.git branch -q -D tmp >/dev/null
      git --git-dir=../repos/app.git rev-parse develop
    )");
    ASSERT_TRUE(out) << out.error().Message();
    // The first 40 characters are the full commit hash, without the newline after it.
    commit_ = out->substr(0, 40);
    auto h = gs::testsupport::GitHttpHost::Start({.project_root = root_});
    ASSERT_TRUE(h) << h.error().Message();
    host_ = std::move(*h);
    NewUser("admin@example.com", "admin");
    NewUser("viewer@example.com", "viewer");
    admin_ = Login("admin@example.com");
    viewer_ = Login("viewer@example.com");
  }
  // Runs even when SetUp was skipped or failed, so host_ may still be null here, which reset
  // accepts. Restoring the default settings stops the loopback exception from reaching later tests
  // in this process.
  void TearDown() override {
    APITest::TearDown();
    host_.reset();
    gs::SetSettings(gs::Settings{});
  }
  void AdjustDeps(Deps& d) override {
    // The two trailing slashes are deliberate: the webhook URL expected further down has a single
    // slash after the host, so they must be stripped.
    d.public_url = "https://cp.example.com//";
    // Stands in for the real dispatch and records each call as "<deployment id> <reason>".
    d.push_redeploy = [this](const Context&, const store::Deployment& dep,
                             const std::string& reason) -> Result<std::string> {
      std::lock_guard<std::mutex> g(redeploy_mu_);
      // Recorded before the refusal check, so refused attempts count in Redeploys() too.
      redeploys_.push_back(dep.ID + " " + reason);
      if (dep.ID == refuse_) return Failf("maintenance window closed");
      return std::string("dispatched");
    };
  }
  // Returns a copy made under the lock, so a test can compare it while requests might still add
  // entries.
  std::vector<std::string> Redeploys() {
    std::lock_guard<std::mutex> g(redeploy_mu_);
    return redeploys_;
  }

  std::mutex redeploy_mu_;
  std::vector<std::string> redeploys_;
  // The id of the deployment whose redeploy fails. A test sets it before it posts the push.
  std::string refuse_;

  ClientResponse Register(nlohmann::json body) {
    return Do("POST", "/api/git-repositories", admin_, body.dump());
  }

  gs::testsupport::TempDir tmp_;
  std::string root_, commit_;
  std::unique_ptr<gs::testsupport::GitHttpHost> host_;
  std::string admin_, viewer_;
};

// Covers the checks in the order the server makes them: the form of the request, the URL, then the
// remote. After that come the defaults a successful registration gets and what a viewer may see of
// it.
TEST_F(GitRepositoriesTest, RegisterChecksTheRequestAndTheRemote) {
  const std::string url = host_->URL("app.git");
  struct Case {
    nlohmann::json body;
    int status;
    std::string answer;  // prefix
  } cases[] = {
      {{{"url", url}}, 400, "name is required\n"},
      {{{"name", "a"}, {"url", url}, {"provider", "GitHub"}},
       400,
       "provider must be one of github, gitlab, azure_devops, bitbucket, generic\n"},
      {{{"name", "a"}, {"url", url}, {"provider", " github"}},
       400,
       "provider must be one of github, gitlab, azure_devops, bitbucket, generic\n"},
      {{{"name", "a"}, {"url", "HTTPS://example.com/x.git"}},
       400,
       "url must be an http(s) clone URL, e.g. "},
      {{{"name", "a"}, {"url", "https://user:pw@example.com/x.git"}},
       400,
       "the repository URL must not contain a user name or password"},
      {{{"name", "a"}, {"url", "http://169.254.169.254/x.git"}}, 400, ""},
      {{{"name", "a"}, {"url", host_->URL("missing.git")}},
       502,
       "{\"error\":\"couldn't reach the repository: "},
      {{{"name", 7}}, 400, "invalid request body\n"},
  };
  for (const auto& c : cases) {
    auto r = Register(c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    // Comparing just the first part lets a case leave out a tail that varies, such as git's own
    // message after "couldn't reach the repository: ".
    EXPECT_EQ(r.body.substr(0, c.answer.size()), c.answer) << c.body;
  }
  // None of the refused requests left a row, not even the one that passed the request checks and
  // failed at the remote.
  EXPECT_EQ(Sql("SELECT count(*) FROM git_repositories")[0].Text(0), "0");

  // "main" is not on the remote: the first branch by name is stored; the
  // provider defaults to generic; the URL is stored trimmed.
  auto r = Register({{"name", " app "}, {"url", " " + url + " "}, {"token", "tok"}});
  ASSERT_EQ(r.status, 201) << r.body;
  auto j = JSON(r);
  EXPECT_EQ(j["repository"]["name"], "app");
  // The URL was sent with a blank on each side.
  EXPECT_EQ(j["repository"]["url"], url);
  EXPECT_EQ(j["repository"]["provider"], "generic");
  EXPECT_EQ(j["repository"]["defaultBranch"], "develop");
  // The answer tells that a token exists without giving it.
  EXPECT_EQ(j["repository"]["hasToken"], true);
  EXPECT_FALSE(j["repository"].contains("token"));
  std::string id = j["repository"]["id"];
  EXPECT_EQ(j["webhook"]["url"], "https://cp.example.com/api/webhooks/git/" + id);
  EXPECT_EQ(j["webhook"]["secret"].get<std::string>().size(), 64u);
  // The first name was sent as " app ", so this conflict also shows that names are compared after
  // trimming.
  EXPECT_EQ(Register({{"name", "app"}, {"url", url}}).body,
            "a Git repository with this name already exists\n");
  // Without any branch the requested default stays.
  auto tags = JSON(Register({{"name", "tags"}, {"url", host_->URL("tags-only.git")}}));
  EXPECT_EQ(tags["repository"]["defaultBranch"], "main");

  // A viewer may list repositories, but neither the token nor the webhook secret may appear
  // anywhere in the body.
  auto list = Do("GET", "/api/git-repositories", viewer_);
  EXPECT_EQ(list.status, 200);
  // Looks for the token's value as JSON would print it, with the closing quote.
  EXPECT_EQ(list.body.find("tok\""), std::string::npos);
  EXPECT_EQ(list.body.find(j["webhook"]["secret"].get<std::string>()), std::string::npos);
  // The webhook answer contains the secret, so a viewer is refused.
  EXPECT_EQ(Do("GET", "/api/git-repositories/" + id + "/webhook", viewer_).status, 403);
  // The audit trail never holds the token.
  EXPECT_EQ(Sql("SELECT details::text FROM audit_events WHERE action = 'git_repository.create' "
                "ORDER BY created_at LIMIT 1")[0]
                .Text(0),
            "{\"url\": \"" + url + "\", \"provider\": \"generic\"}");
}

// Takes one repository through its remaining routes. The steps depend on each other: the second
// PATCH leaves the default branch at "main", which the preview without a ref needs later on.
TEST_F(GitRepositoriesTest, ChangeRotateRefsPreviewAndRemove) {
  auto created = JSON(Register({{"name", "app"}, {"url", host_->URL("app.git")}, {"token", "t"}}));
  std::string id = created["repository"]["id"];
  std::string base = "/api/git-repositories/" + id;

  // Whole-record change: no "token" keeps it, an empty one removes it; the
  // default branch is stored as asked.
  auto kept = Do(
      "PATCH", base, admin_,
      nlohmann::json{{"name", "app"}, {"url", host_->URL("app.git")}, {"defaultBranch", "nowhere"}}
          .dump());
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(JSON(kept)["hasToken"], true);
  EXPECT_EQ(JSON(kept)["defaultBranch"], "nowhere");
  auto removed =
      Do("PATCH", base, admin_,
         nlohmann::json{{"name", "app"}, {"url", host_->URL("app.git")}, {"token", ""}}.dump());
  EXPECT_EQ(JSON(removed)["hasToken"], false);
  // This request named no branch, so "main" replaces "nowhere", although the remote has neither of
  // them.
  EXPECT_EQ(JSON(removed)["defaultBranch"], "main");
  // Sorted by time and then id, so the rows follow the two successful changes above.
  auto details =
      Sql("SELECT details->>'tokenReplaced' FROM audit_events WHERE action = "
          "'git_repository.update' ORDER BY created_at, id");
  ASSERT_EQ(details.size(), 2u);
  // The first change left the token out. The second sent an empty one, which counts as a
  // replacement.
  EXPECT_EQ(details[0].Text(0), "false");
  EXPECT_EQ(details[1].Text(0), "true");
  // The name is checked before the URL is contacted, so this host is never asked.
  EXPECT_EQ(Do("PATCH", base, admin_, R"({"url":"https://example.com/x.git"})").body,
            "name is required\n");
  // The body is valid and the remote reachable, which leaves the unknown id as the reason for the
  // error.
  EXPECT_EQ(Do("PATCH", "/api/git-repositories/" + NewUUID(), admin_,
               nlohmann::json{{"name", "x"}, {"url", host_->URL("app.git")}}.dump())
                .body,
            "repository not found\n");

  std::string old_secret = created["webhook"]["secret"];
  auto rotated = JSON(Do("POST", base + "/webhook/rotate", admin_));
  EXPECT_NE(rotated["secret"], old_secret);
  // A separate read proves that the new secret was stored and not merely returned.
  EXPECT_EQ(JSON(Do("GET", base + "/webhook", admin_))["secret"], rotated["secret"]);

  // Listing refs is open to a viewer, unlike the file preview further down.
  auto refs = JSON(Do("GET", base + "/refs", viewer_));
  ASSERT_EQ(refs["branches"].size(), 2u);
  // Branches come sorted by name, so develop stands before master.
  EXPECT_EQ(refs["branches"][0]["name"], "develop");
  EXPECT_EQ(refs["branches"][0]["commit"], commit_);

  // Preview: ref defaults to the default branch ("main" now: not there).
  EXPECT_EQ(Do("GET", base + "/file", admin_).body, "path is required\n");
  // A ref the remote lacks is a failed fetch with 502, while a missing path at a good ref gives
  // 404 below.
  EXPECT_EQ(Do("GET", base + "/file?path=compose.yml", admin_).status, 502);
  auto file = Do("GET", base + "/file?path=compose.yml&ref=develop", admin_);
  ASSERT_EQ(file.status, 200) << file.body;
  EXPECT_EQ(JSON(file)["commit"], commit_);
  // The answer names the ref that was used.
  EXPECT_EQ(JSON(file)["ref"], "develop");
  EXPECT_EQ(JSON(file)["parse"]["serviceNames"], nlohmann::json({"web"}));
  // The preview of a broken file still carries a parse result, with valid set to false.
  auto broken = JSON(Do("GET", base + "/file?path=broken.yml&ref=develop", admin_));
  EXPECT_EQ(broken["parse"]["valid"], false);
  auto missing = Do("GET", base + "/file?path=nope.yml&ref=develop", admin_);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(JSON(missing)["error"],
            "file \"nope.yml\" not found at commit " + commit_.substr(0, 7));
  EXPECT_EQ(Do("GET", base + "/file?path=compose.yml", viewer_).status, 403);

  // A live linked file blocks removal; a soft-deleted one does not.
  auto file_id = Sql("INSERT INTO compose_files (name, content, git_repository_id) VALUES "
                     "('linked', 'x', '" +
                     id + "') RETURNING id")[0]
                     .Text(0);
  auto blocked = Do("DELETE", base, admin_);
  EXPECT_EQ(blocked.status, 409);
  EXPECT_EQ(JSON(blocked)["error"],
            "1 compose file(s) are linked to this repository: linked \u2014 unlink or delete "
            "them first");
  // Sets the deletion mark directly in the table, so the row and its link to the repository remain
  // and only the mark can explain why the removal now succeeds.
  Sql("UPDATE compose_files SET deleted_at = now() WHERE id = '" + file_id + "'");
  EXPECT_EQ(Do("DELETE", base, admin_).status, 204);
  EXPECT_EQ(Do("GET", base + "/refs", admin_).body, "repository not found\n");
}

// Follows one compose file through its Git life: import, sync with and without a change, history,
// a link to a bad file, and unlinking. The version number shows when content was really replaced.
TEST_F(GitRepositoriesTest, ImportGenerateLinkSyncAndCommits) {
  std::string repo_id =
      JSON(Register({{"name", "app"}, {"url", host_->URL("app.git")}}))["repository"]["id"];
  std::string base = "/api/git-repositories/" + repo_id;
  auto Import = [&](nlohmann::json body) {
    return Do("POST", base + "/import", admin_, body.dump());
  };
  EXPECT_EQ(Import({{"name", "x"}}).body, "name and path are required\n");
  auto broken = Import({{"name", "x"}, {"path", "broken.yml"}});
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(JSON(broken)["errors"][0].get<std::string>().substr(0, 14), "invalid YAML: ");
  EXPECT_EQ(Import({{"name", "x"}, {"path", "none.yml"}}).status, 404);
  // Failed imports must leave no compose file behind.
  EXPECT_EQ(Do("GET", "/api/compose-files", admin_).body, "[]\n");

  auto imported = Import({{"name", "web"}, {"path", "/deploy/compose.yml"}});
  ASSERT_EQ(imported.status, 201) << imported.body;
  auto f = JSON(imported);
  // The leading slash is dropped, which makes the path relative to the repository root.
  EXPECT_EQ(f["gitPath"], "deploy/compose.yml");
  // No ref was sent, so the import took the repository's default branch. That is develop, because
  // the remote had no main at registration.
  EXPECT_EQ(f["gitRef"], "develop");
  EXPECT_EQ(f["gitCommit"], commit_);
  EXPECT_EQ(f["version"], 1);
  std::string file_id = f["id"];
  std::string fbase = "/api/compose-files/" + file_id;

  // Sync without a change, then after a push that changes the file.
  auto same = JSON(Do("POST", fbase + "/git/sync", admin_));
  EXPECT_EQ(same["changed"], false);
  // A sync that finds the same content adds no version.
  EXPECT_EQ(same["file"]["version"], 1);
  // Changes only deploy/compose.yml, the path this file follows, and prints the new hash for the
  // checks below.
  auto pushed = gs::testsupport::GitScript(tmp_.path(), R"(
    cd work && printf 'services:\n  web:\n    image: nginx:2\n' > deploy/compose.yml
    git commit -qam second && git push -q ../repos/app.git develop && git rev-parse HEAD
  )");
  ASSERT_TRUE(pushed) << pushed.error().Message();
  std::string second = pushed->substr(0, 40);
  auto changed = JSON(Do("POST", fbase + "/git/sync", admin_));
  EXPECT_EQ(changed["changed"], true);
  EXPECT_EQ(changed["commit"], second);
  // One changed sync raises the version by one, from 1 to 2.
  EXPECT_EQ(changed["file"]["version"], 2);
  auto summaries =
      Sql("SELECT summary FROM audit_events WHERE action = 'compose_file.sync_git' ORDER BY "
          "created_at, id");
  // Syncs are recorded even when nothing changed, so there are two rows and the first says so.
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(summaries[0].Text(0),
            "Compose file web synced from Git (" + commit_.substr(0, 7) + ") \u2014 no changes");

  // A limit that isn't a number doesn't fail the request. Both commits touched this path, and the
  // newest comes first.
  auto commits = JSON(Do("GET", fbase + "/git/commits?limit=abc", viewer_));
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[0]["hash"], second);

  // Link to an invalid file: 400, the link stays, the content does not change.
  auto bad_link = Do(
      "PUT", fbase + "/git", admin_,
      nlohmann::json{{"repositoryId", repo_id}, {"ref", "develop"}, {"path", "broken.yml"}}.dump());
  EXPECT_EQ(bad_link.status, 400);
  EXPECT_EQ(JSON(bad_link)["error"],
            "the file at develop (" + second.substr(0, 7) + ") isn't a valid Compose file");
  auto kept = JSON(Do("GET", fbase, admin_));
  // The link is saved although the answer is 400: the path already points at broken.yml while the
  // content stays at version 2.
  EXPECT_EQ(kept["gitPath"], "broken.yml");
  EXPECT_EQ(kept["version"], 2);
  // A null repositoryId removes the link.
  auto unlinked = JSON(Do("PUT", fbase + "/git", admin_, R"({"repositoryId":null})"));
  // A cleared field may be missing or null. In this JSON library empty() is true for null but
  // false for any string, so a leftover value would fail here.
  for (const char* k : {"gitRepositoryId", "gitRef", "gitPath", "gitCommit"})
    EXPECT_FALSE(unlinked.contains(k) && !unlinked[k].empty()) << k << ": " << unlinked;
  // The two routes refuse an unlinked file in different forms: sync answers with a JSON error, the
  // commit list with plain text.
  EXPECT_EQ(JSON(Do("POST", fbase + "/git/sync", admin_))["error"],
            "compose file \"web\" isn't linked to a Git repository");
  EXPECT_EQ(Do("GET", fbase + "/git/commits", admin_).body,
            "compose file isn't linked to a Git repository\n");
}

// Generates a compose file that builds from the repository's Dockerfile. The text is compared
// exactly because it is stored as written, and the table then goes through the limits on name,
// port, keys and paths.
TEST_F(GitRepositoriesTest, GenerateWritesOneBuildingService) {
  std::string repo_id =
      JSON(Register({{"name", "app"}, {"url", host_->URL("app.git")}}))["repository"]["id"];
  std::string base = "/api/git-repositories/" + repo_id + "/generate-compose";
  auto Gen = [&](nlohmann::json body) { return Do("POST", base, admin_, body.dump()); };

  auto plain = Gen({{"name", "gen"}, {"port", 8080}});
  ASSERT_EQ(plain.status, 201) << plain.body;
  auto f = JSON(plain);
  // One port number fills both sides of the mapping, so 8080 gives "8080:8080". The build context
  // and Dockerfile name are defaults, since the request had neither.
  EXPECT_EQ(f["content"],
            "services:\n  app:\n    build:\n      context: \".\"\n      dockerfile: "
            "\"Dockerfile\"\n    ports:\n      - \"8080:8080\"\n");
  // Reading a missing key also gives null here, so this passes whether the field is null or left
  // out.
  EXPECT_EQ(f["gitPath"], nullptr);
  EXPECT_EQ(f["gitCommit"], commit_);
  // A generated file has no path in the repository to compare with, so a sync reports no change
  // and just names the current commit.
  auto sync =
      JSON(Do("POST", "/api/compose-files/" + f["id"].get<std::string>() + "/git/sync", admin_));
  EXPECT_EQ(sync["changed"], false);
  EXPECT_EQ(sync["commit"], commit_);

  // Each key becomes a reference to a variable of the same name, in the order sent. No values are
  // written into the file.
  auto vars = JSON(Gen({{"name", "gen2"}, {"port", 80}, {"envKeys", {"DB_URL", "API_KEY"}}}));
  EXPECT_NE(vars["content"].get<std::string>().find(
                "    environment:\n      DB_URL: \"${DB_URL}\"\n      API_KEY: \"${API_KEY}\"\n"),
            std::string::npos);

  // V0 to V100 are 101 valid and distinct names, so neither their form nor a duplicate can be the
  // reason for the refusal. What is left is their number.
  std::vector<std::string> many;
  for (int i = 0; i < 101; ++i) many.push_back("V" + std::to_string(i));
  struct Case {
    nlohmann::json body;
    int status;
    std::string answer;
  } cases[] = {
      {{{"name", "g"}, {"port", 0}}, 400, "name and a port from 1 to 65535 are required\n"},
      {{{"name", std::string(101, 'n')}, {"port", 1}},
       400,
       "name and a port from 1 to 65535 are required\n"},
      {{{"name", "g"}, {"port", 1}, {"envKeys", {"9LIVES"}}},
       400,
       "invalid build context or Dockerfile path\n"},
      {{{"name", "g"}, {"port", 1}, {"envKeys", {"A", "A"}}},
       400,
       "invalid build context or Dockerfile path\n"},
      {{{"name", "g"}, {"port", 1}, {"envKeys", many}},
       400,
       "invalid build context or Dockerfile path\n"},
      {{{"name", "g"}, {"port", 1}, {"contextPath", "../x"}},
       400,
       "invalid build context or Dockerfile path\n"},
      {{{"name", "g"}, {"port", 1}, {"contextPath", "/srv"}},
       400,
       "invalid build context or Dockerfile path\n"},
      {{{"name", "g"}, {"port", 1}, {"dockerfile", "Nope"}},
       404,
       "{\"error\":\"Dockerfile check failed: file \\\"Nope\\\" not found"},
  };
  for (const auto& c : cases) {
    auto r = Gen(c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    EXPECT_EQ(r.body.substr(0, c.answer.size()), c.answer) << c.body;
  }
  // The two successful calls, gen and gen2, are the only files stored.
  EXPECT_EQ(JSON(Do("GET", "/api/compose-files", admin_)).size(), 2u);
}

// Builds one deployment for each status the report can show here, plus one whose file has no
// repository, and checks the report's order and the fields of each row.
TEST_F(GitRepositoriesTest, FleetGitReport) {
  auto empty = JSON(Do("GET", "/api/deployments/git-report", viewer_));
  // The time of the check is given even when there is nothing to report.
  EXPECT_TRUE(empty.contains("checkedAt"));
  EXPECT_EQ(empty["deployments"], nlohmann::json::array());

  std::string repo_id =
      JSON(Register({{"name", "app"}, {"url", host_->URL("app.git")}}))["repository"]["id"];
  std::string linked = JSON(Do("POST", "/api/git-repositories/" + repo_id + "/import", admin_,
                               R"({"name":"web","path":"compose.yml"})"))["id"];
  // Has to be registered while its remote still exists, because registration contacts it. The
  // directory is removed afterwards to make the later lookup fail.
  std::string gone_repo =
      JSON(Register({{"name", "gone"}, {"url", host_->URL("tags-only.git")}}))["repository"]["id"];
  std::string broken =
      JSON(Do("POST", "/api/compose-files", admin_,
              R"({"name":"zeta","content":"services:\n  a:\n    image: x\n"})"))["id"];
  // Links the file directly in the table, which skips the fetch and validation the link route
  // would do.
  Sql("UPDATE compose_files SET git_repository_id = '" + gone_repo +
      "', git_ref = 'v1' WHERE id = '" + broken + "'");
  std::filesystem::remove_all(root_ + "/tags-only.git");
  std::string unlinked =
      JSON(Do("POST", "/api/compose-files", admin_,
              R"({"name":"plain","content":"services:\n  a:\n    image: x\n"})"))["id"];
  // Moves develop one commit past commit_, so a deployment at commit_ is behind by exactly one.
  auto pushed = gs::testsupport::GitScript(tmp_.path(), R"(
    cd work && echo more >> compose.yml && git commit -qam next && git push -q ../repos/app.git develop && git rev-parse HEAD
  )");
  ASSERT_TRUE(pushed) << pushed.error().Message();
  std::string head = pushed->substr(0, 40);

  std::string server = NewServer("host-a");
  // Inserts a deployment and, when a commit is given, a revision that says this commit was
  // deployed. Without a revision the report has no deployed commit to compare.
  auto deploy = [&](const std::string& file, const std::string& commit) {
    store::NewDeployment nd;
    nd.ComposeFileID = file;
    nd.ServerID = server;
    auto id = st_->InsertDeployment(ctx_, nd);
    // A lambda that returns a value can't use ASSERT, which returns nothing. The failure is noted
    // here, and value_or below avoids reading a missing id.
    EXPECT_TRUE(id) << id.error().Message();
    if (!commit.empty()) {
      store::NewRevision rev;
      rev.DeploymentID = *id;
      rev.Action = "deploy";
      rev.GitRef = "develop";
      rev.GitCommit = commit;
      EXPECT_TRUE(st_->RecordRevision(ctx_, rev));
    }
    return id.value_or("");
  };
  std::string up = deploy(linked, head);
  std::string behind = deploy(linked, commit_);
  std::string never = deploy(linked, "");
  std::string err = deploy(broken, "");
  // The file has no repository, so this deployment must not appear: five are inserted and four
  // rows are expected.
  deploy(unlinked, head);

  auto report = JSON(Do("GET", "/api/deployments/git-report", viewer_));
  auto rows = report["deployments"];
  // The rows come in the order behind, error, not_deployed, up_to_date, although the deployments
  // were inserted in another order.
  ASSERT_EQ(rows.size(), 4u) << report;
  EXPECT_EQ(rows[0]["deploymentId"], behind);
  EXPECT_EQ(rows[0]["status"], "behind");
  EXPECT_EQ(rows[0]["latestCommit"], head);
  // The list holds the commits after the deployed one up to the latest, which here is just head.
  ASSERT_EQ(rows[0]["commitsBehind"].size(), 1u);
  EXPECT_EQ(rows[0]["commitsBehind"][0]["hash"], head);
  EXPECT_EQ(rows[0]["deployedCommitInfo"]["hash"], commit_);
  EXPECT_EQ(rows[1]["deploymentId"], err);
  EXPECT_EQ(rows[1]["status"], "error");
  // The remote is gone, so there is no latest commit to give. The failure stays in this row and
  // doesn't spoil the others.
  EXPECT_FALSE(rows[1].contains("latestCommit"));
  EXPECT_EQ(rows[1]["ref"], "v1");
  EXPECT_EQ(rows[2]["deploymentId"], never);
  EXPECT_EQ(rows[2]["status"], "not_deployed");
  // No revision was recorded for this deployment, so the field is left out.
  EXPECT_FALSE(rows[2].contains("deployedCommit"));
  EXPECT_EQ(rows[3]["deploymentId"], up);
  EXPECT_EQ(rows[3]["status"], "up_to_date");
  EXPECT_EQ(rows[3]["serverName"], "host-a");
  EXPECT_EQ(rows[3]["repository"], "app");
}

// Sends GitLab style pushes and follows their effect on files and deployments. It covers which
// ones a push reaches, how one refused redeploy is reported, and when a repeated push deploys
// again. The running count of redeploys at the end depends on all the earlier steps.
TEST_F(GitRepositoriesTest, PushWebhookSyncsFollowersAndRedeploysThroughTheGate) {
  auto created = JSON(Register({{"name", "app"}, {"url", host_->URL("app.git")}}));
  std::string repo_id = created["repository"]["id"];
  std::string secret = created["webhook"]["secret"];
  std::string hook = "/api/webhooks/git/" + repo_id;
  auto importFile = [&](const std::string& name, const std::string& ref) {
    auto r = Do("POST", "/api/git-repositories/" + repo_id + "/import", admin_,
                nlohmann::json{{"name", name}, {"path", "compose.yml"}, {"ref", ref}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return JSON(r).value("id", "");
  };
  // The file b is imported before a, so the name order checked below can't come from the order of
  // creation.
  std::string b = importFile("b", "develop"), a = importFile("a", "develop"),
              c = importFile("c", "master");
  std::string server = NewServer("host-a");
  // An empty ref lets the deployment follow its file's ref, while a ref given here takes
  // precedence over it.
  auto deploy = [&](const std::string& file, bool auto_deploy, const std::string& ref,
                    const std::string& phase) {
    store::NewDeployment nd;
    nd.ComposeFileID = file;
    nd.ServerID = server;
    nd.AutoDeploy = auto_deploy;
    nd.GitRef = ref;
    nd.Phase = phase;
    auto id = st_->InsertDeployment(ctx_, nd);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or("");
  };
  // Of the three deployments of file a, this is the one a push should reach: the next has
  // automatic deployment off and the third is already removed.
  std::string follows = deploy(a, true, "", "running");
  deploy(a, false, "", "running");
  deploy(a, true, "", "removed");
  // Its file follows master, but the deployment itself asks for develop. A push to develop must
  // therefore redeploy it without syncing the file.
  std::string own_ref = deploy(c, true, "develop", "running");
  refuse_ = own_ref;

  auto pushed = gs::testsupport::GitScript(tmp_.path(), R"(
    cd work && printf 'services:\n  web:\n    image: nginx:3\n' > compose.yml
    git commit -qam third && git push -q ../repos/app.git develop && git rev-parse HEAD
  )");
  ASSERT_TRUE(pushed) << pushed.error().Message();
  std::string head = pushed->substr(0, 40);
  // Built once and sent several times below, so the repeats have an identical body.
  std::string push =
      nlohmann::json{{"object_kind", "push"}, {"ref", "refs/heads/develop"}, {"checkout_sha", head}}
          .dump();
  Headers gitlab = {{"X-Gitlab-Event", "Push Hook"},
                    {"X-Gitlab-Token", secret},
                    {"X-Gitlab-Event-UUID", "delivery-1"}};

  // The secret is valid for another repository, which doesn't help with an unknown id.
  EXPECT_EQ(Do("POST", "/api/webhooks/git/" + NewUUID(), "", push, gitlab).body,
            "unknown repository\n");
  Headers wrong = {{"X-Gitlab-Event", "Push Hook"}, {"X-Gitlab-Token", "nope"}};
  // A wrong token is refused before anything is synced or redeployed, and the refusal goes to the
  // log.
  EXPECT_EQ(Do("POST", hook, "", push, wrong).status, 401);
  EXPECT_NE(Logs().find("rejected git webhook"), std::string::npos);

  auto r = Do("POST", hook, "", push, gitlab);
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = JSON(r);
  // Files following develop, in name order; c follows master and is not synced.
  ASSERT_EQ(j["synced"].size(), 2u) << j;
  EXPECT_EQ(j["synced"][0]["name"], "a");
  EXPECT_EQ(j["synced"][0]["changed"], true);
  EXPECT_EQ(j["synced"][0]["commit"], head);
  EXPECT_EQ(j["synced"][1]["name"], "b");
  ASSERT_EQ(j["redeployed"].size(), 2u) << j;
  EXPECT_EQ(j["redeployed"][0],
            nlohmann::json({{"deploymentId", follows}, {"status", "dispatched"}}));
  // A refused redeploy is reported in its own entry. The request still answers 200 and the other
  // deployment goes ahead.
  EXPECT_EQ(j["redeployed"][1],
            nlohmann::json({{"deploymentId", own_ref}, {"error", "maintenance window closed"}}));
  std::string reason = "push to develop (" + head.substr(0, 7) + ")";
  // Both attempts reached the recorder, the refused one included, with the branch and the first
  // seven characters of the commit as the reason.
  EXPECT_EQ(Redeploys(),
            (std::vector<std::string>{follows + " " + reason, own_ref + " " + reason}));
  // The refusal is also written to the deployment's own events, where it can be found after the
  // webhook answer is gone.
  EXPECT_EQ(
      Sql("SELECT message FROM deployment_events WHERE deployment_id = '" + own_ref + "'")[0].Text(
          0),
      "automatic redeploy on " + reason + " failed: maintenance window closed");
  EXPECT_EQ(Sql("SELECT count(*) FROM audit_events WHERE action = 'compose_file.sync_git' AND "
                "summary LIKE '%by push webhook%'")[0]
                .Text(0),
            "2");

  // The same push again (a hosting service's retry, or its captured body replayed under a new
  // delivery id, which is not signed): the files find no change, the deployment already
  // redeployed for this commit is not rolled out again and the repeat is recorded; the one
  // whose redeploy was refused is tried again.
  Headers replay = {{"X-Gitlab-Event", "Push Hook"},
                    {"X-Gitlab-Token", secret},
                    {"X-Gitlab-Event-UUID", "delivery-2"}};
  auto again = JSON(Do("POST", hook, "", push, replay));
  ASSERT_EQ(again["synced"].size(), 2u) << again;
  EXPECT_EQ(again["synced"][0]["changed"], false);
  EXPECT_EQ(again["synced"][0]["commit"], head);
  const nlohmann::json unchanged = {{"deploymentId", follows}, {"status", "unchanged"}};
  EXPECT_EQ(again["redeployed"], nlohmann::json::array({unchanged, j["redeployed"][1]}));
  // Two attempts came from the first push and one from the retry of the refused deployment. The
  // unchanged one added none.
  EXPECT_EQ(Redeploys().size(), 3u);
  auto repeats = Sql(
      "SELECT entity_id, details->>'deliveryId', summary FROM audit_events WHERE action = "
      "'deployment.push_repeated'");
  // Only the deployment that was already at this commit counts as a repeat. The refused one was
  // attempted again, so it has no such row.
  ASSERT_EQ(repeats.size(), 1u);
  EXPECT_EQ(repeats[0].Text(0), follows);
  EXPECT_EQ(repeats[0].Text(1), "delivery-2");
  EXPECT_EQ(repeats[0].Text(2),
            "Push to develop (" + head.substr(0, 7) + ") was already deployed; no redeploy");

  // A new commit is deployed; the older push replayed after it is not; the branch moved back
  // to the older commit changes the file, so that push is deployed again.
  auto next = gs::testsupport::GitScript(tmp_.path(), R"(
    cd work && printf 'services:\n  web:\n    image: nginx:4\n' > compose.yml
    git commit -qam fourth && git push -q ../repos/app.git develop && git rev-parse HEAD
  )");
  ASSERT_TRUE(next) << next.error().Message();
  std::string head2 = next->substr(0, 40);
  auto push2 = nlohmann::json{
      {"object_kind", "push"}, {"ref", "refs/heads/develop"}, {"checkout_sha", head2}}
                   .dump();
  // The headers still hold delivery-2, yet the push is dispatched: a new commit counts even under
  // a delivery id seen before.
  EXPECT_EQ(JSON(Do("POST", hook, "", push2, replay))["redeployed"][0],
            nlohmann::json({{"deploymentId", follows}, {"status", "dispatched"}}));
  // The branch still points at head2, so the sync finds no change in the file, and the older
  // commit named in the body was already deployed.
  EXPECT_EQ(JSON(Do("POST", hook, "", push, replay))["redeployed"][0], unchanged);
  // Forces develop back by one commit, from head2 to head, without touching the working copy.
  auto back = gs::testsupport::GitScript(
      tmp_.path(), "cd work && git push -qf ../repos/app.git HEAD~1:develop");
  ASSERT_TRUE(back) << back.error().Message();
  // The file goes back from nginx:4 to nginx:3. That change makes the push count as new, although
  // this same commit was deployed before.
  auto moved = JSON(Do("POST", hook, "", push, replay));
  EXPECT_EQ(moved["synced"][0]["changed"], true);
  EXPECT_EQ(moved["redeployed"][0],
            nlohmann::json({{"deploymentId", follows}, {"status", "dispatched"}}));
  // A body past the cap is refused as too large, and a non-push event ignored.
  std::string huge = "{\"object_kind\":\"push\",\"x\":\"" + std::string(6 << 20, 'a') + "\"}";
  Headers fresh = {{"X-Gitlab-Event", "Push Hook"}, {"X-Gitlab-Token", secret}};
  // The body holds 6 << 20, or 6,291,456, filler characters, and the token is valid, so its size
  // is what gets it refused.
  auto refused = Do("POST", hook, "", huge, fresh);
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, "http: request body too large\n");
  // The first push made 2 attempts and its repeat 1. The new commit made 2, the older push after
  // it 1, and the branch moved back 2. That adds up to 8, so the oversized body added none.
  EXPECT_EQ(Redeploys().size(), 8u);
  Headers tag = {{"X-Gitlab-Event", "Tag Push Hook"}, {"X-Gitlab-Token", secret}};
  EXPECT_EQ(JSON(Do("POST", hook, "", R"({"object_kind":"note"})", tag))["synced"].size(), 0u);
}

// A push payload nested 100,000 deep, with a valid proof, is an invalid
// payload, whichever provider's shape it is read in.
TEST_F(GitRepositoriesTest, DeepPushPayloadsAreInvalid) {
  auto created = JSON(Register({{"name", "app"}, {"url", host_->URL("app.git")}}));
  std::string repo_id = created["repository"]["id"];
  std::string secret = created["webhook"]["secret"];
  std::string hook = "/api/webhooks/git/" + repo_id;
  // The brackets are balanced, so the text is well formed JSON and its depth is the reason to
  // refuse it.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  const std::string body = R"({"object_kind":"push","ref":"refs/heads/develop","x":)" + deep + "}";
  // The event header selects how the payload is read: GitLab, GitHub, Bitbucket, or none of them.
  // The token is valid in all four, so each request gets past the proof and reaches the parser.
  for (const Headers& h : {Headers{{"X-Gitlab-Event", "Push Hook"}, {"X-Gitlab-Token", secret}},
                           Headers{{"X-GitHub-Event", "push"}, {"X-Gitlab-Token", secret}},
                           Headers{{"X-Event-Key", "repo:push"}, {"X-Gitlab-Token", secret}},
                           Headers{{"X-Gitlab-Token", secret}}}) {
    auto r = Do("POST", hook, "", body, h);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.body, "invalid payload\n");
  }
  // Checks that the server still answers after parsing these bodies. Unbounded recursion in the
  // parser could exhaust the stack and end the process.
  EXPECT_EQ(Do("GET", "/api/health").status, 200);
}

}  // namespace
}  // namespace vl::api::testing
