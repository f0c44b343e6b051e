// Reading files of a ref or of a commit through a temporary clone.

#include <thread>

#include "internal/shared/gitsource/test_fixture.h"

namespace vl::gitsource {
namespace {

using ::testing::HasSubstr;

const Context kBg = Context::Background();

TEST_P(GitRemoteAuthTest, FetchFileReadsTheHeadOfARef) {
  struct Case {
    std::string ref, path, content;
  };
  const Case cases[] = {
      {"main", "compose.yml", "v2\n"},
      {"main", "/compose.yml", "v2\n"},  // one leading slash is dropped
      {"release", "compose.yml", "v2\n"},
      {"v1.0", "compose.yml", "v1\n"},  // through the annotated tag
      {"feature/x", "compose.yml", "v1\n"},
  };
  for (const auto& c : cases) {
    auto f = FetchFile(kBg, repo_, c.ref, c.path);
    ASSERT_TRUE(f) << c.ref << ": " << f.error().Message();
    EXPECT_EQ(f->Content, c.content) << c.ref;
  }
  auto f = FetchFile(kBg, repo_, "main", "compose.yml");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Commit, main_);
  EXPECT_EQ(LeftoverClones(), 0u);
}

TEST_F(GitRemoteTest, FetchFileErrors) {
  // Missing file: the path as given (with its slash) and the short commit.
  auto f = FetchFile(kBg, repo_, "main", "/nope.yml");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "file \"/nope.yml\" not found at commit " + main_.substr(0, 7));
  // Wrapped once more on purpose: the detail has to be found through an outer error, as callers
  // will receive it.
  Error wrapped = Wrap(f.error(), "outer");
  const FileNotFoundError* nf = AsFileNotFound(wrapped);
  ASSERT_NE(nf, nullptr);
  EXPECT_EQ(nf->Path, "/nope.yml");
  EXPECT_EQ(nf->Commit, main_.substr(0, 7));

  // A directory is no file.
  ASSERT_TRUE(testsupport::GitScript(tmp_.path(), R"(
    cd work && mkdir dir && echo x > dir/f && git add . && git commit -qm dir && git push -q ../repos/app.git main
  )"));
  // The push above moved main on the remote, and this call sees it because it clones afresh. The
  // path now resolves to a tree, which must give the same kind of error as a missing file.
  f = FetchFile(kBg, repo_, "main", "dir");
  ASSERT_FALSE(f);
  EXPECT_NE(AsFileNotFound(f.error()), nullptr);

  f = FetchFile(kBg, repo_, "nope", "compose.yml");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "branch or tag \"nope\" not found on the remote");
  // A commit hash names no branch or tag.
  f = FetchFile(kBg, repo_, main_, "compose.yml");
  ASSERT_FALSE(f);
  EXPECT_THAT(f.error().Message(), HasSubstr("not found on the remote"));
  EXPECT_EQ(LeftoverClones(), 0u);
}

TEST_P(GitRemoteAuthTest, OneMebibyteIsTheLimit) {
  auto exact = FetchFile(kBg, repo_, "main", "exact.bin");
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(exact->Content.size(), 1048576u);
  auto over = FetchFile(kBg, repo_, "main", "over.bin");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(),
            "file \"over.bin\" is 1048577 bytes — too large for a Compose file");
  // A file that is too large does exist, so its error must not carry the not-found detail.
  EXPECT_EQ(AsFileNotFound(over.error()), nullptr);
}

TEST_F(GitRemoteTest, FetchFileAtCommit) {
  // An empty content selects the error branch below, so this table can't describe a file that is
  // expected to be empty.
  struct Case {
    std::string ref, commit, path;
    std::string content;  // empty: an error
    std::string error;
  };
  // The wording shows which path was taken. other_ and the forty z's have the length of a full
  // hash and fail in the commit lookup, hence "not found on main"; "deadbeef" has eight digits and
  // fails while being resolved, so no branch is named. exact.bin is on main's head but not yet in
  // first_.
  const Case cases[] = {
      {"main", first_, "compose.yml", "v1\n", ""},
      {"main", first_.substr(0, 10), "compose.yml", "v1\n", ""},
      {"main", second_, "/compose.yml", "v2\n", ""},
      {"main", other_, "compose.yml", "", "commit " + other_ + " not found on main: "},
      {"main", std::string(40, 'z'), "compose.yml", "",
       "commit " + std::string(40, 'z') + " not found on main: "},
      {"main", "deadbeef", "compose.yml", "", "commit deadbeef not found: "},
      {"main", first_, "exact.bin", "",
       "file \"exact.bin\" not found at commit " + first_.substr(0, 7)},
  };
  for (const auto& c : cases) {
    auto f = FetchFileAtCommit(kBg, repo_, c.ref, c.commit, c.path);
    if (c.content.empty()) {
      ASSERT_FALSE(f) << c.commit;
      // Only a substring is compared, since the commit errors go on with libgit2's own text after
      // the colon.
      EXPECT_THAT(f.error().Message(), HasSubstr(c.error));
    } else {
      ASSERT_TRUE(f) << c.commit << ": " << f.error().Message();
      EXPECT_EQ(f->Content, c.content);
      EXPECT_EQ(f->Commit.size(), 40u);
      // Comparing the prefix covers both forms of input: a full hash must match entirely, a
      // ten-digit one in its first ten digits.
      EXPECT_EQ(f->Commit.substr(0, c.commit.size()), c.commit);
    }
  }
  EXPECT_EQ(LeftoverClones(), 0u);
}

TEST_F(GitRemoteTest, GuardRefusesBeforeAnyRequest) {
  // Starts from the current settings so that switching off the loopback allowance changes nothing
  // else.
  Settings s = GetSettings();
  s.allow_loopback_for_tests = false;
  SetSettings(s);
  auto f = FetchFile(kBg, repo_, "main", "compose.yml");
  ASSERT_FALSE(f);
  // The address appears twice because the host is a literal: it is its own resolved address.
  EXPECT_EQ(f.error().Message(),
            "repository URL can't point at the control plane's own machine (127.0.0.1 resolves "
            "to 127.0.0.1)");
  Repo local = repo_;
  local.URL = root_ + "/app.git";  // a local path is never handed to libgit2
  EXPECT_FALSE(ListRefs(kBg, local));
  local.URL = "file://" + root_ + "/app.git";
  EXPECT_FALSE(ListRefs(kBg, local));
  // No request reached the host, so the refusals came from the URL check and not from a failed
  // transfer.
  EXPECT_EQ(host_->Requests(), 0);
}

TEST_F(GitRemoteTest, ConcurrentCallsShareNothing) {
  constexpr int kThreads = 6;
  // Sized before the threads start: each one writes only its own element, so no lock is needed and
  // the vector never reallocates under them.
  std::vector<std::string> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      auto f = FetchFile(kBg, repo_, i % 2 ? "main" : "v1.0", "compose.yml");
      // Failures are stored as text and compared after the join. Odd threads read main and even
      // ones v1.0, so calls that mixed up their clones would show the wrong version.
      got[i] = f ? f->Content : f.error().Message();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(got[i], i % 2 ? "v2\n" : "v1\n") << i;
  EXPECT_EQ(LeftoverClones(), 0u);
}

}  // namespace
}  // namespace vl::gitsource
