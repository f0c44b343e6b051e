/*
 * Exercises the stored Compose file queries against PostgreSQL: versioning, concurrent edits, name
 * clashes, Git links and the outcomes of a deletion. The fixture creates files, deployments and
 * repositories and hands back ids, and the tests then change the files and read them back through
 * the store's own calls. Raw SQL steps in where those calls cannot show a state, such as the row
 * of a hidden file.
 */
#include "internal/quorlane/store/compose_files.h"

#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/quorlane/store/store_testing.h"

namespace vl::store {
namespace {

using testing::StoreTest;

// Helpers report a failed setup call with EXPECT and return an empty id, so the test goes on and
// later checks fail as well; the first failure is the one to read.
class ComposeFilesTest : public StoreTest {
 protected:
  std::string Create(const std::string& name, const std::string& content = "v1") {
    auto id = st().CreateComposeFile(ctx_, name, content, "");
    // gtest evaluates the streamed part only when the check fails, so error() is not touched on a
    // successful result.
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or("");
  }
  // The phase decides whether the deployment blocks a deletion: "running" and "failed" do,
  // "removed" does not.
  std::string Deploy(const std::string& file, const std::string& server,
                     const std::string& phase = "running") {
    auto id =
        st().InsertDeployment(ctx_, {.ComposeFileID = file, .ServerID = server, .Phase = phase});
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or("");
  }
  // Numbers of the replaced states, in the store's order. The current version is not among them: a
  // file at version 3 gives {2, 1}.
  std::vector<int64_t> History(const std::string& id) {
    std::vector<int64_t> out;
    auto list = st().ListComposeFileVersions(ctx_, id).value();
    for (const auto& v : list) out.push_back(v.VersionNumber);
    return out;
  }
  // The link tests need just a row to refer to, so it is inserted directly. The id doubles as the
  // name, which keeps names distinct between repositories.
  void GitRepo(const std::string& id) {
    Sql(
        fmt::format("INSERT INTO git_repositories (id, name, url, webhook_secret) VALUES ('{}', "
                    "'{}', 'https://example.com/r.git', '')",
                    id, id));
  }
};

TEST_F(ComposeFilesTest, VersionsAndUnchangedSaves) {
  std::string user = NewUser("a@example.com");
  // Not made through Create, which passes no user, because the creator is checked here and again
  // in the history.
  auto made = st().CreateComposeFile(ctx_, "app", "v1", user);
  ASSERT_TRUE(made);
  std::string id = *made;
  auto f = st().GetComposeFile(ctx_, id);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Version, 1);
  EXPECT_EQ(f->CreatedBy, user);
  // Version 1 is the current state; nothing has been replaced yet, so the history starts empty.
  EXPECT_TRUE(History(id).empty());

  ASSERT_TRUE(st().UpdateComposeFile(ctx_, id, "app", "v2"));
  f = st().GetComposeFile(ctx_, id);
  EXPECT_EQ(f->Version, 2);
  EXPECT_EQ(f->Content, "v2");
  auto hist = st().ListComposeFileVersions(ctx_, id);
  ASSERT_EQ(hist->size(), 1u);
  auto old = st().GetComposeFileVersion(ctx_, id, (*hist)[0].ID);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->VersionNumber, 1);
  EXPECT_EQ(old->Content, "v1");
  // UpdateComposeFile takes no user, yet the replaced state still carries the file's creator.
  EXPECT_EQ(old->CreatedBy, user);

  // An unchanged save writes nothing, not even the change time.
  auto before = f->UpdatedAt;
  // Without the pause, a change time wrongly renewed by the next save could be too close to the
  // saved one to tell apart.
  Sql("SELECT pg_sleep(0.01)");
  ASSERT_TRUE(st().UpdateComposeFile(ctx_, id, "app", "v2"));
  f = st().GetComposeFile(ctx_, id);
  EXPECT_EQ(f->Version, 2);
  EXPECT_EQ(f->UpdatedAt, before);
  // From Git it records the commit and the sync time only.
  ASSERT_TRUE(st().UpdateComposeFileFromGit(ctx_, id, "v2", "c0ffee"));
  f = st().GetComposeFile(ctx_, id);
  EXPECT_EQ(f->Version, 2);
  EXPECT_EQ(f->UpdatedAt, before);
  EXPECT_EQ(f->GitCommit, "c0ffee");
  EXPECT_TRUE(f->GitSyncedAt);
  EXPECT_EQ(History(id), (std::vector<int64_t>{1}));
  // A change from Git keeps the name and stores the commit that the old state had.
  ASSERT_TRUE(st().UpdateComposeFileFromGit(ctx_, id, "v3", "beef"));
  f = st().GetComposeFile(ctx_, id);
  EXPECT_EQ(f->Version, 3);
  EXPECT_EQ(f->Name, "app");
  // The first entry is version 2, the state just replaced, so it shows "c0ffee" while the file
  // itself has moved on to "beef".
  EXPECT_EQ(st().ListComposeFileVersions(ctx_, id).value()[0].GitCommit, "c0ffee");

  EXPECT_TRUE(st().UpdateComposeFile(ctx_, NewUUID(), "x", "y").error().Is(ErrNotFound));
  EXPECT_TRUE(st().UpdateComposeFileFromGit(ctx_, NewUUID(), "y", "c").error().Is(ErrNotFound));
  // This file needs an edit to have a history row at all. Its version id is real, so the lookup
  // under the first file fails only because the version belongs to another file.
  std::string other = Create("other");
  ASSERT_TRUE(st().UpdateComposeFile(ctx_, other, "other", "changed"));
  auto otherVersion = st().ListComposeFileVersions(ctx_, other).value()[0].ID;
  EXPECT_TRUE(st().GetComposeFileVersion(ctx_, id, otherVersion).error().Is(ErrNotFound));
  EXPECT_TRUE(st().ListComposeFileVersions(ctx_, NewUUID())->empty());
}

// Two writers make 6 edits each on one file, so the version must go from 1 to 13. Every content is
// distinct, since a save that changes nothing would write no history and upset the count.
TEST_F(ComposeFilesTest, ConcurrentEditsKeepTheHistoryWhole) {
  std::string id = Create("app");
  constexpr int kEdits = 6;
  std::vector<std::thread> ts;
  for (int w = 0; w < 2; ++w) {
    // The worker number is captured by value because the loop changes it while threads run; the
    // other captures outlive the threads, which are joined below.
    ts.emplace_back([&, w] {
      for (int i = 0; i < kEdits; ++i)
        EXPECT_TRUE(st().UpdateComposeFile(ctx_, id, "app", fmt::format("w{} e{}", w, i)));
    });
  }
  for (auto& t : ts) t.join();
  auto f = st().GetComposeFile(ctx_, id);
  EXPECT_EQ(f->Version, 2 * kEdits + 1);
  std::vector<int64_t> want;
  for (int n = 2 * kEdits; n >= 1; --n) want.push_back(n);
  EXPECT_EQ(History(id), want);
  // Each history row holds the state the file had under its number.
  std::set<std::string> contents;
  auto versions = st().ListComposeFileVersions(ctx_, id).value();
  for (const auto& v : versions)
    contents.insert(st().GetComposeFileVersion(ctx_, id, v.ID)->Content);
  contents.insert(f->Content);
  // 12 replaced states plus the current one give 13 distinct contents: "v1" and the 12 edits. A
  // lost or doubly recorded state would make the set smaller.
  EXPECT_EQ(contents.size(), size_t(2 * kEdits + 1));
}

TEST_F(ComposeFilesTest, NamesAndGitLinks) {
  std::string a = Create("alpha"), b = Create("beta");
  EXPECT_TRUE(st().CreateComposeFile(ctx_, "alpha", "x", "").error().Is(ErrComposeFileNameTaken));
  // Name and content change together here, so the checks below show that a refused name also keeps
  // the new content and the history row from being written.
  auto taken = st().UpdateComposeFile(ctx_, b, "alpha", "changed");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().Is(ErrComposeFileNameTaken));
  EXPECT_EQ(st().GetComposeFile(ctx_, b)->Content, "v1");
  EXPECT_TRUE(History(b).empty());

  std::string repo = NewUUID();
  GitRepo(repo);
  ASSERT_TRUE(st().SetComposeFileGitLink(ctx_, a, repo, "main", "deploy/compose.yml"));
  // The content equals what Create stored, so this sets the commit without making a new version.
  ASSERT_TRUE(st().UpdateComposeFileFromGit(ctx_, a, "v1", "abc"));
  auto linked = st().ListComposeFilesByGitRepository(ctx_, repo);
  ASSERT_EQ(linked->size(), 1u);
  EXPECT_EQ((*linked)[0].GitPath, "deploy/compose.yml");
  EXPECT_EQ((*linked)[0].GitCommit, "abc");
  // A new ref and path within the same repository keep the known commit; only unlinking clears it,
  // and linking again later does not bring it back.
  ASSERT_TRUE(st().SetComposeFileGitLink(ctx_, a, repo, "dev", "c.yml"));
  EXPECT_EQ(st().GetComposeFile(ctx_, a)->GitCommit, "abc");
  ASSERT_TRUE(st().SetComposeFileGitLink(ctx_, a, std::nullopt, "", ""));
  auto unlinked = st().GetComposeFile(ctx_, a);
  EXPECT_FALSE(unlinked->GitRepositoryID);
  EXPECT_EQ(unlinked->GitCommit, "");
  ASSERT_TRUE(st().SetComposeFileGitLink(ctx_, a, repo, "main", "c.yml"));
  EXPECT_EQ(st().GetComposeFile(ctx_, a)->GitCommit, "");
  // This file was never linked, and its empty commit is left out of the JSON instead of being
  // written as an empty string.
  nlohmann::json j = *st().GetComposeFile(ctx_, b);
  EXPECT_FALSE(j.contains("gitCommit"));
  EXPECT_FALSE(j.contains("gitRepositoryId"));
  EXPECT_TRUE(st().SetComposeFileGitLink(ctx_, NewUUID(), repo, "", "").error().Is(ErrNotFound));

  // Deleting the repository leaves the file, unlinked.
  Sql(fmt::format("DELETE FROM git_repositories WHERE id = '{}'", repo));
  EXPECT_TRUE(st().ListComposeFilesByGitRepository(ctx_, repo)->empty());
  EXPECT_FALSE(st().GetComposeFile(ctx_, a)->GitRepositoryID);
}

// Three files meet three fates: one is refused, one is hidden and one is removed for good.
TEST_F(ComposeFilesTest, DeleteRefusesHidesOrRemoves) {
  std::string used = Create("billing"), old = Create("legacy"), fresh = Create("fresh");
  std::string s1 = NewServer("web-1"), s2 = NewServer("web-2");
  // Three deployments, of which the removed one does not count, so the message names 2, oldest
  // first.
  Deploy(used, s1);
  Deploy(used, s1, "removed");
  Deploy(used, s2, "failed");
  auto refused = st().DeleteComposeFile(ctx_, used);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "this compose file is used by 2 active deployment(s): billing on web-1, billing on "
            "web-2 \u2014 remove them first");
  ASSERT_NE(refused.error().Detail<ComposeFileInUseError>(), nullptr);
  EXPECT_EQ(refused.error().Detail<ComposeFileInUseError>()->Deployments.size(), 2u);
  EXPECT_TRUE(st().GetComposeFile(ctx_, used));

  // Only removed deployments: hidden, name free, history kept.
  std::string repo = NewUUID();
  GitRepo(repo);
  ASSERT_TRUE(st().SetComposeFileGitLink(ctx_, old, repo, "main", "c.yml"));
  // This edit leaves a history row behind, which must still be listed once the file is hidden.
  ASSERT_TRUE(st().UpdateComposeFile(ctx_, old, "legacy", "v2"));
  Deploy(old, s1, "removed");
  ASSERT_TRUE(st().DeleteComposeFile(ctx_, old));
  EXPECT_TRUE(st().GetComposeFile(ctx_, old).error().Is(ErrNotFound));
  EXPECT_TRUE(st().DeleteComposeFile(ctx_, old).error().Is(ErrNotFound));
  EXPECT_TRUE(st().UpdateComposeFile(ctx_, old, "x", "y").error().Is(ErrNotFound));
  EXPECT_EQ(History(old), (std::vector<int64_t>{1}));
  // Read by SQL because GetComposeFile no longer finds the file: the row is still there, and
  // hiding it has dropped the repository link.
  EXPECT_EQ(Sql(fmt::format("SELECT count(*) FROM compose_files WHERE id = '{}' AND "
                            "git_repository_id IS NULL",
                            old))[0]
                .Int(0),
            1);
  std::string again = Create("legacy");
  // A rename onto a hidden file's name is fine too.
  ASSERT_TRUE(st().UpdateComposeFile(ctx_, again, "renamed", "v1"));
  ASSERT_TRUE(st().UpdateComposeFile(ctx_, fresh, "legacy", "v1"));

  std::vector<std::string> names;
  auto files = st().ListComposeFiles(ctx_).value();
  for (const auto& f : files) names.push_back(f.Name);
  // Only one "legacy" appears, the file renamed last; the hidden one is not listed.
  EXPECT_EQ(names, (std::vector<std::string>{"billing", "legacy", "renamed"}));

  // Never used: gone with its history.
  ASSERT_TRUE(st().DeleteComposeFile(ctx_, fresh));
  EXPECT_EQ(Sql(fmt::format("SELECT count(*) FROM compose_files WHERE id = '{}'", fresh))[0].Int(0),
            0);
  // The rename above gave this file a history row, so a count of 0 shows that the deletion took it
  // along.
  EXPECT_EQ(Sql(fmt::format("SELECT count(*) FROM compose_file_versions WHERE compose_file_id = "
                            "'{}'",
                            fresh))[0]
                .Int(0),
            0);
}

}  // namespace
}  // namespace vl::store
