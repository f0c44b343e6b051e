// Drift of a deployment: configuration, Git (real Git over smart HTTP on
// loopback) and runtime against the stored container snapshot.
#include <gtest/gtest.h>

#include "internal/quorlane/api/deployments/deployment_routes.h"
#include "internal/quorlane/engine/engine_testing.h"
#include "internal/quorlane/engine/git_testing.h"

namespace vl::api::testing {
// The engine's fixture drives these routes.
using namespace vl::engine;
using namespace vl::engine::testing;

namespace {

using json = nlohmann::json;

// Seeds deployments, revisions and a container snapshot directly through the store, then asks the
// drift route and checks its JSON. No agent is connected, so runtime drift is judged purely from
// stored rows. The answer separates configuration, Git and runtime drift, and the tests change one
// input at a time to see which part reacts. The Git fixture builds on the plain one and adds a
// served repository with two commits, so that a deployed commit can lie behind its ref.
constexpr const char* kStack = R"(services:
  web:
    image: nginx
    restart: always
  job:
    image: busybox:1.36
)";

class DriftTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    admin_ = NewLoggedIn("admin@example.com");
    viewer_ = NewLoggedIn("viewer@example.com", "viewer");
    server_ = NewServer("edge");
  }

  // Only records a revision; nothing is rolled out. A plain file passes its version and a
  // Git-linked one its commit. If the store refuses, the test is marked failed and 0 is returned.
  int64_t Deploy(const std::string& id, const std::string& content,
                 std::optional<int64_t> version = std::nullopt, std::string commit = "") {
    auto rev = st_->RecordRevision(ctx_, {.DeploymentID = id,
                                          .Action = "deploy",
                                          .ComposeContent = content,
                                          .ComposeVersion = version,
                                          .GitCommit = std::move(commit)});
    EXPECT_TRUE(rev) << rev.error().Message();
    return rev.value_or(0);
  }

  json Drift(const std::string& id, const User& u) {
    // Checked with EXPECT because a fatal ASSERT needs a function that returns void.
    auto r = Do("GET", "/api/deployments/" + id + "/drift", u.token);
    EXPECT_EQ(r.status, 200) << r.body;
    return JSON(r);
  }

  User admin_, viewer_;
  std::string server_;
};

TEST_F(DriftTest, HelpersCompareImagesAndScales) {
  EXPECT_EQ(NormalizeImage("nginx"), NormalizeImage("library/nginx:latest"));
  EXPECT_EQ(NormalizeImage("docker.io/library/nginx"), "nginx:latest");
  EXPECT_NE(NormalizeImage("nginx:1.25"), NormalizeImage("nginx"));
  EXPECT_EQ(NormalizeImage("docker.io/nginx@sha256:abc"), "nginx@sha256:abc");
  // The colon in "localhost:5000" belongs to the port, not to a tag, so ":latest" is still added.
  EXPECT_EQ(NormalizeImage("localhost:5000/app"), "localhost:5000/app:latest");
  // A count of 0 equals an absent service, so scaling to zero and never scaling compare alike.
  EXPECT_TRUE(ScalesEqual({{"web", 0}}, {}));
  EXPECT_FALSE(ScalesEqual({{"web", 2}}, {{"web", 1}}));
  // The first replica has no number; the suffix starts with the second, as in "vl-d-web-2".
  EXPECT_EQ(ReplicaContainerName("d", "web", 1), "vl-d-web");
  EXPECT_EQ(ReplicaContainerName("d", "web", 3), "vl-d-web-3");
}

TEST_F(DriftTest, ConfigAndRuntime) {
  auto file = NewComposeFile("shop", kStack);
  auto id = NewDeployment(server_, file);
  auto j = Drift(id, admin_);
  // Before the first revision there is nothing to compare with: the revision reads 0 and "missing"
  // is null, not an empty list. "git" is absent because the file has no Git link.
  EXPECT_EQ(j["config"], (json{{"drifted", false}, {"deployedRevision", 0}}));
  EXPECT_TRUE(j["runtime"]["missing"].is_null());
  EXPECT_FALSE(j.contains("git"));

  Deploy(id, kStack, 1);
  // Set after the revision was recorded, so the replica counts drift although the file has not
  // changed.
  ASSERT_TRUE(st_->UpdateDeploymentScales(ctx_, id, {{"web", 2}}));
  // Expected are web, web-2 and job. Container 1 matches despite its leading slash and long image
  // name. Container 2 is reported twice, as exited and for its image tag. Container 3 has also
  // exited but is not reported, since job has no restart policy. Container 4 has the deployment's
  // ID but no expected name, so it is unexpected.
  std::vector<store::ContainerState> list = {
      {.ContainerID = "1",
       .Name = "/vl-" + id + "-web",
       .State = "running",
       .DeploymentID = id,
       .Image = "docker.io/library/nginx:latest"},
      {.ContainerID = "2",
       .Name = "vl-" + id + "-web-2",
       .State = "exited",
       .DeploymentID = id,
       .Image = "nginx:1.25"},
      {.ContainerID = "3",
       .Name = "vl-" + id + "-job",
       .State = "exited",
       .DeploymentID = id,
       .Image = "busybox:1.36"},
      {.ContainerID = "4", .Name = "stray", .State = "running", .DeploymentID = id},
  };
  ASSERT_TRUE(st_->ReplaceContainers(ctx_, server_, list));
  j = Drift(id, admin_);
  EXPECT_TRUE(j["drifted"]);
  EXPECT_EQ(j["config"]["reason"], "replica counts were changed after this revision was deployed");
  std::string w2 = "vl-" + id + "-web-2";
  EXPECT_EQ(j["runtime"]["missing"], json::array());
  EXPECT_EQ(j["runtime"]["unexpected"], json{"stray"});
  EXPECT_EQ(j["runtime"]["notRunning"], json{w2 + " (exited)"});
  EXPECT_EQ(j["runtime"]["imageMismatch"], json{w2 + " runs nginx:1.25, expected nginx"});
  EXPECT_TRUE(j["runtime"].contains("inventoryAt"));

  // The file edited after the rollout; viewers get no Compose texts.
  ASSERT_TRUE(st_->UpdateComposeFile(ctx_, file, "shop", "services: {}\n"));
  j = Drift(id, admin_);
  // The replica counts still differ, but a changed file takes precedence as the reason.
  EXPECT_EQ(j["config"]["reason"],
            "the Compose file is at version 2; revision 1 deployed version 1");
  EXPECT_EQ(j["config"]["currentContent"], "services: {}\n");
  j = Drift(id, viewer_);
  EXPECT_TRUE(j["config"]["drifted"]);
  EXPECT_FALSE(j["config"].contains("currentContent"));
  EXPECT_FALSE(j["config"].contains("deployedContent"));

  // The stored containers are the same as before; the stopped phase alone turns runtime drift off,
  // and even the stray is no longer listed.
  ASSERT_TRUE(st_->UpdateDeploymentPhase(ctx_, id, "stopped"));
  j = Drift(id, admin_);
  EXPECT_FALSE(j["runtime"]["drifted"]);
  EXPECT_EQ(j["runtime"]["unexpected"], json::array());
}

// A revision stored before replica counts were bounded lists no more replicas than the bound.
TEST_F(DriftTest, ExpectedReplicasStayWithinTheBound) {
  auto file = NewComposeFile("wide", "services: {web: {image: nginx}}\n");
  auto id = NewDeployment(server_, file);
  // Written through the store, which bypasses the check that the routes make on replica counts.
  Deploy(id, "services: {web: {image: nginx, deploy: {replicas: 2000000000}}}\n", 1);
  auto j = Drift(id, viewer_);
  // No containers are stored, so each expected replica is missing, and the list ends at 50 instead
  // of two billion.
  EXPECT_EQ(j["runtime"]["missing"].size(), 50u);
}

class GitDriftTest : public DriftTest {
 protected:
  void SetUp() override {
    DriftTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    git_.emplace();
    // The script's last line prints the older hash and then the newer one, which fill first_ and
    // second_ in that order.
    git_->Start(*st_, ctx_, R"(
      mkdir repos
      git init -q -b main work && cd work
      printf 'services:\n  web:\n    image: nginx:1.24\n' > compose.yaml
      git add . && git commit -qm "first"
      printf 'services:\n  web:\n    image: nginx:1.25\n' > compose.yaml
      git commit -qam "second"
      git clone -q --bare . ../repos/app.git
      printf '%s %s\n' $(git rev-parse main~1 main)
    )",
                {&first_, &second_});
    // A fatal failure inside Start does not leave this function by itself.
    if (HasFatalFailure()) return;
    repo_id_ = git_->repo_id();
  }
  void TearDown() override {
    // The repository goes first because it was started with the store that belongs to the base
    // fixture.
    git_.reset();
    DriftTest::TearDown();
  }

  std::optional<ServedGitRepository> git_;
  std::string repo_id_, first_, second_;
};

TEST_F(GitDriftTest, TheRefMovedPastTheDeployedCommit) {
  // Same text as the first commit, so the deployed content and the deployed commit agree.
  const std::string text = "services:\n  web:\n    image: nginx:1.24\n";
  auto file = NewComposeFile("app", text);
  ASSERT_TRUE(st_->SetComposeFileGitLink(ctx_, file, repo_id_, "main", "compose.yaml"));
  auto id = NewDeployment(server_, file);
  Deploy(id, text, std::nullopt, first_);
  auto j = Drift(id, admin_);
  ASSERT_TRUE(j.contains("git")) << j;
  auto g = j["git"];
  EXPECT_TRUE(g["drifted"]);
  EXPECT_EQ(g["ref"], "main");
  EXPECT_EQ(g["deployedCommit"], first_);
  EXPECT_EQ(g["latestCommit"], second_);
  // Only the commits after the deployed one are listed: with "first" deployed and "second" at the
  // ref, that is one entry.
  ASSERT_EQ(g["commitsBehind"].size(), 1u) << g;
  EXPECT_EQ(g["commitsBehind"][0]["message"], "second");
  EXPECT_TRUE(j["drifted"]);

  // A revision without a commit is never Git drift.
  auto other = NewDeployment(server_, file);
  Deploy(other, text);
  g = Drift(other, admin_)["git"];
  EXPECT_FALSE(g["drifted"]);
  // The ref is still looked up, so the newest commit is shown even with nothing to compare it to.
  EXPECT_EQ(g["latestCommit"], second_);
}

}  // namespace
}  // namespace vl::api::testing
