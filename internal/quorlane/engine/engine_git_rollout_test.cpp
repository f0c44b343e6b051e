// Rollouts of Git-linked Compose files: the content comes from the remote
// (real Git over smart HTTP on loopback) at a commit or at the head of the
// deployment's own ref.
#include <gtest/gtest.h>

#include "internal/quorlane/engine/engine_testing.h"
#include "internal/quorlane/engine/git_testing.h"

namespace vl::engine::testing {
namespace {

// SetUp serves a small repository with three commits whose nginx tags all differ, so the image in
// a revision tells which commit it came from. The test walks one deployment through a deploy, a
// rollback to an older commit, a rollback that fails and a redeploy from another branch. The steps
// build on each other: each expected revision number counts the rollouts recorded before it. The
// API answer, the stored revision and, for the first rollback, the agent's message are checked
// against the commit.
class GitRolloutTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    git_.emplace();
    // The script's last line prints the hashes in the order of the pointers passed after it:
    // main~1 is first_ (1.24), main is second_ (1.25) and release is release_ (1.27). Release
    // branches off the first commit, so neither branch head contains the other. Reordering one
    // list without the other would swap the expected commits.
    git_->Start(*st_, ctx_, R"(
      mkdir repos
      git init -q -b main work && cd work
      printf 'services:\n  web:\n    image: nginx:1.24\n' > compose.yaml
      git add . && git commit -qm "first"
      git checkout -q -b release
      printf 'services:\n  web:\n    image: nginx:1.27\n' > compose.yaml
      git commit -qam "release"
      git checkout -q main
      printf 'services:\n  web:\n    image: nginx:1.25\n' > compose.yaml
      git commit -qam "second"
      git clone -q --bare . ../repos/app.git
      printf '%s %s %s\n' $(git rev-parse main~1 main release)
    )",
                {&first_, &second_, &release_});
    // The repository id is read only once Start has succeeded.
    if (HasFatalFailure()) return;
    repo_id_ = git_->repo_id();
  }
  void TearDown() override {
    // The repository was started on the fixture's store, so it goes before the base tears down.
    git_.reset();
    EngineTest::TearDown();
  }

  std::optional<ServedGitRepository> git_;
  std::string repo_id_, first_, second_, release_;
};

TEST_F(GitRolloutTest, RollbackByCommitAndTheDeploymentsOwnRef) {
  auto [server, agent] = ConnectAgent("host-a");
  ASSERT_NE(agent, nullptr);
  auto admin = NewLoggedIn("admin@example.com");
  auto file = NewComposeFile("app", "services:\n  web:\n    image: nginx:1.25\n");
  ASSERT_TRUE(st_->SetComposeFileGitLink(ctx_, file, repo_id_, "main", "compose.yaml"));
  // Ties the stored content to second_, the commit the first deploy then reports.
  ASSERT_TRUE(st_->UpdateComposeFileFromGit(ctx_, file,
                                            "services:\n  web:\n    image: nginx:1.25\n", second_));
  auto id = NewDeployment(server, file);
  auto out = engine_->Submit(ctx_, Get(id), "deploy", {}, true, {}, Actor{});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->Message, "deploy — revision 1, commit " + second_.substr(0, 7));
  ReportHealthy(agent, id, 1);  // the rollback's stack goes out at once

  auto r = Do("POST", "/api/deployments/" + id + "/rollback", admin.token,
              nlohmann::json{{"gitCommit", first_}}.dump());
  ASSERT_EQ(r.status, 202) << r.body;
  auto j = JSON(r);
  std::string short_first = first_.substr(0, 7);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test and
  // any further listed changes are left open.
  EXPECT_EQ(j["message"].get<std::string>().rfind(
                "rollback to commit " + short_first + " — revision 2, commit " + short_first +
                    " — changes: commit " + second_.substr(0, 7) + " → " + short_first,
                0),
            0u)
      << j["message"];
  auto rev = st_->GetDeploymentRevision(ctx_, id, 2);
  ASSERT_TRUE(rev);
  EXPECT_EQ(rev->GitCommit, first_);
  // The ref stays main although first_ is no longer its head: a rollback picks a commit, not
  // another branch.
  EXPECT_EQ(rev->GitRef, "main");
  EXPECT_EQ(rev->ComposeContent, "services:\n  web:\n    image: nginx:1.24\n");
  // The content was fetched at a commit, so the revision names no stored file version.
  EXPECT_FALSE(rev->ComposeVersion);
  EXPECT_TRUE(agent->WaitFor([](const v1::ControlMessage& m) {
    return m.has_deploy_stack() && m.deploy_stack().revision() == 2 &&
           m.deploy_stack().compose_yaml().find("nginx:1.24") != std::string::npos;
  }));

  // A commit the remote does not have is the remote's failure.
  r = Do("POST", "/api/deployments/" + id + "/rollback", admin.token,
         R"({"gitCommit":"0123456789abcdef0123456789abcdef01234567"})");
  EXPECT_EQ(r.status, 502) << r.body;

  // A deployment on a ref of its own deploys that ref's head.
  store::DeploymentMetadata m{.GitRef = "release"};
  ASSERT_TRUE(st_->UpdateDeploymentMetadata(ctx_, id, m));
  r = Do("POST", "/api/deployments/" + id + "/redeploy", admin.token);
  ASSERT_EQ(r.status, 202) << r.body;
  // Number 3 follows directly on 2, so the failed rollback used up no revision.
  rev = st_->GetDeploymentRevision(ctx_, id, 3);
  ASSERT_TRUE(rev);
  EXPECT_EQ(rev->GitRef, "release");
  EXPECT_EQ(rev->GitCommit, release_);
  // Only the release branch has 1.27, so neither the file's linked ref nor its stored 1.25 was
  // used.
  EXPECT_EQ(rev->ComposeContent, "services:\n  web:\n    image: nginx:1.27\n");
}

}  // namespace
}  // namespace vl::engine::testing
