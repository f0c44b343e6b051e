// Commit lists and the comparison of deployed commits with a branch head.

#include "internal/shared/gitsource/test_fixture.h"

namespace vl::gitsource {
namespace {

const Context kBg = Context::Background();

// Reduces commits to their messages in list order, so one assertion checks content, order and
// length together.
std::vector<std::string> messages(const std::vector<Commit>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.Message);
  return out;
}

// The same cases with and without Basic authentication.
class HistoryTest : public GitRemoteTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    Start(GetParam());
    auto head = testsupport::MakeLinearRepo(root_, "linear", "main", 40);
    ASSERT_TRUE(head) << head.error().Message();
    // Copied after Start, so linear_ keeps every other connection parameter of repo_ and differs
    // only in its URL.
    linear_ = repo_;
    linear_.URL = host_->URL("linear.git");
    auto log = testsupport::Git(root_ + "/linear.git", {"log", "--format=%H", "main"});
    ASSERT_TRUE(log);
    std::istringstream in(*log);
    for (std::string h; in >> h;) hashes_.push_back(h);  // hashes_[k]: k commits behind the head
    // The tests index up to hashes_[39], so a short log has to stop here. The messages count the
    // other way: hashes_[0] is "commit 40" and hashes_[25] is "commit 15".
    ASSERT_EQ(hashes_.size(), 40u);
  }
  Repo linear_;
  std::vector<std::string> hashes_;
};

TEST_P(HistoryTest, ListCommitsLimits) {
  // Zero and negative limits both select the default of 30, which the 40 commits exceed, so the
  // cap is visible.
  for (int limit : {0, -5}) {
    auto cs = ListCommits(kBg, linear_, "main", "", limit);
    ASSERT_TRUE(cs) << cs.error().Message();
    ASSERT_EQ(cs->size(), 30u) << limit;
    EXPECT_EQ(cs->front().Hash, hashes_[0]);
    EXPECT_EQ(cs->front().Message, "commit 40");
    EXPECT_EQ(cs->front().Author, "Ada Lovelace");
    EXPECT_EQ(FormatCommitDate(cs->front()), "2025-12-06T06:26:40Z");
  }
  auto cs = ListCommits(kBg, linear_, "main", "", 3);
  ASSERT_TRUE(cs);
  EXPECT_EQ(messages(*cs), (std::vector<std::string>{"commit 40", "commit 39", "commit 38"}));
  // Every tenth commit changed other.txt.
  cs = ListCommits(kBg, linear_, "main", "/other.txt", 100);
  ASSERT_TRUE(cs);
  // The leading slash is dropped before matching. "commit 1" is listed too: the oldest commit
  // counts as changing the files it introduces, though it has no parent to differ from.
  EXPECT_EQ(messages(*cs),
            (std::vector<std::string>{"commit 31", "commit 21", "commit 11", "commit 1"}));
  // Each call above must have removed its temporary clone by now.
  EXPECT_EQ(LeftoverClones(), 0u);
}

TEST_P(GitRemoteAuthTest, ListCommitsFollowsExactlyOnePath) {
  // docs.txt and dir/doc.txt are there to catch matching by prefix or by base name, and the
  // commits to unrelated catch a path filter that lets everything through.
  ASSERT_TRUE(testsupport::GitScript(tmp_.path(), R"(
    git init -q -b main hist && cd hist
    echo a > unrelated && git add . && git commit -qm "unrelated"
    echo 1 > doc.txt && git add . && git commit -qm "create doc"
    echo x > docs.txt && mkdir dir && echo y > dir/doc.txt && git add . && git commit -qm "near misses"
    echo 2 > doc.txt && git commit -qam "change doc once"
    echo b > unrelated && git commit -qam "unrelated again"
    echo 3 > doc.txt && git commit -qam "change doc twice"
    git rm -q doc.txt && git commit -qm "delete doc"
    echo c > unrelated && git commit -qam "after"
    git clone -q --bare . ../repos/hist.git
  )"));
  Repo r = repo_;
  r.URL = host_->URL("hist.git");
  auto cs = ListCommits(kBg, r, "main", "doc.txt", 0);
  ASSERT_TRUE(cs) << cs.error().Message();
  // "delete doc" changed the path but leaves no file there, so it is not listed, while the older
  // commits behind it still are.
  EXPECT_EQ(messages(*cs),
            (std::vector<std::string>{"change doc twice", "change doc once", "create doc"}));
  cs = ListCommits(kBg, r, "main", "dir/doc.txt", 0);
  ASSERT_TRUE(cs);
  EXPECT_EQ(messages(*cs), (std::vector<std::string>{"near misses"}));
  cs = ListCommits(kBg, r, "main", "never.txt", 0);
  ASSERT_TRUE(cs);
  // A path that never existed is a success with an empty list, not a file-not-found error.
  EXPECT_TRUE(cs->empty());
  // The message is the first line, trimmed.
  cs = ListCommits(kBg, repo_, "release", "", 1);
  ASSERT_TRUE(cs);
  ASSERT_EQ(cs->size(), 1u);
  EXPECT_EQ(cs->front().Message, "second");
}

TEST_P(HistoryTest, CompareCommitsMany) {
  const std::string head = hashes_[0];
  // Seven values go in and six keys come out, since hashes_[25] appears twice. The empty string
  // and the unknown hash get entries of their own and don't fail the call.
  auto got = CompareCommitsMany(
      kBg, linear_, "main", head,
      {hashes_[25], hashes_[20], head, "", hashes_[25], "feedbeef", hashes_[3]}, 20);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 6u);  // a commit given twice is one entry

  const Comparison& behind25 = got->at(hashes_[25]);
  EXPECT_EQ(behind25.Latest.Hash, head);
  ASSERT_TRUE(behind25.Deployed);
  EXPECT_EQ(behind25.Deployed->Hash, hashes_[25]);
  // 25 commits are newer than the deployed one and the limit is 20, so indexes 0 to 19 are
  // returned, newest first, and More reports the remaining five. The deployed commit itself is
  // never part of Behind.
  ASSERT_EQ(behind25.Behind.size(), 20u);
  EXPECT_EQ(behind25.Behind.front().Hash, head);
  EXPECT_EQ(behind25.Behind.back().Hash, hashes_[19]);
  EXPECT_TRUE(behind25.More);

  const Comparison& behind20 = got->at(hashes_[20]);
  // The boundary: exactly 20 commits behind fill the limit with none left over, so More must stay
  // false.
  ASSERT_EQ(behind20.Behind.size(), 20u);
  EXPECT_FALSE(behind20.More);

  const Comparison& behind3 = got->at(hashes_[3]);
  ASSERT_EQ(behind3.Behind.size(), 3u);
  EXPECT_FALSE(behind3.More);

  const Comparison& same = got->at(head);
  // Up to date means Deployed is set and Behind is empty. An unknown commit has an empty Behind as
  // well, so Deployed is what tells the two apart.
  ASSERT_TRUE(same.Deployed);
  EXPECT_EQ(same.Deployed->Hash, head);
  EXPECT_TRUE(same.Behind.empty());
  EXPECT_FALSE(same.More);

  for (const char* missing : {"", "feedbeef"}) {
    const Comparison& c = got->at(missing);
    EXPECT_EQ(c.Latest.Hash, head);
    EXPECT_FALSE(c.Deployed) << missing;
    EXPECT_TRUE(c.Behind.empty());
    EXPECT_FALSE(c.More);
  }

  // Limit 0 means 20; a commit of another branch is not found.
  auto one = CompareCommits(kBg, repo_, "main", main_, other_, 0);
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_FALSE(one->Deployed);
  // hashes_[39] is the oldest commit, 39 behind the head, so the default limit cuts the list.
  one = CompareCommits(kBg, linear_, "main", head, hashes_[39], 0);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Behind.size(), 20u);
  EXPECT_TRUE(one->More);
  EXPECT_EQ(LeftoverClones(), 0u);
}

TEST_F(GitRemoteTest, CompareWalksAtMost2000Commits) {
  auto head = testsupport::MakeLinearRepo(root_, "long", "main", 2100);
  ASSERT_TRUE(head) << head.error().Message();
  // The head is main~0, so main~1999 is the 2000th commit of the walk and main~2000 the first one
  // past its end.
  auto old = testsupport::Git(root_ + "/long.git", {"rev-parse", "main~1999", "main~2000"});
  ASSERT_TRUE(old);
  // rev-parse prints one 40-digit hash per line; offset 41 skips the first hash and its newline.
  std::string within = old->substr(0, 40), beyond = old->substr(41, 40);
  Repo r = repo_;
  r.URL = host_->URL("long.git");
  auto got = CompareCommitsMany(kBg, r, "main", *head, {within, beyond}, 0);
  ASSERT_TRUE(got) << got.error().Message();
  const Comparison& w = got->at(within);
  ASSERT_TRUE(w.Deployed);
  EXPECT_EQ(w.Behind.size(), 20u);
  EXPECT_TRUE(w.More);
  // This commit exists on the branch, but past the walk's end it is reported just like an unknown
  // one.
  EXPECT_FALSE(got->at(beyond).Deployed);
  EXPECT_TRUE(got->at(beyond).Behind.empty());
}

// The name follows the same bool that SetUp passes to Start, so a failing run shows which mode it
// used.
INSTANTIATE_TEST_SUITE_P(Auth, HistoryTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Basic" : "Anonymous"; });

}  // namespace
}  // namespace vl::gitsource
