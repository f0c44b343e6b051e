// The agent's libgit2 loaded at first use: not mapped before, and the calls of
// an image build's checkout (open, fetch, look up, check out) reach it.
#include <git2.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/shared/testsupport/tempdir.h"

namespace {

// Reads the kernel's list of this process's mappings, where a mapped library's lines end in its
// file path, so a library opened with dlopen shows up just like a linked one.
bool libgit2Mapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("libgit2") != std::string::npos) return true;
  return false;
}

// The buffer has room for the hexadecimal digits and the closing NUL; the returned std::string
// copies them before the buffer goes out of scope.
std::string hex(const git_oid* id) {
  char buf[GIT_OID_HEXSZ + 1];
  return git_oid_tostr(buf, sizeof buf, id);
}

TEST(LazyGitTest, LoadsAtFirstCallAndChecksOutACommit) {
  // This has to come before any libgit2 call in the process: the library is never closed, so
  // running the test again in the same process would find it still mapped.
  EXPECT_FALSE(libgit2Mapped()) << "libgit2 is mapped before the agent uses it";
  vl::testsupport::TempDir dir("lazygit");
  const std::string src = dir / "src", dst = dir / "dst";
  // A source repository with one commit at a known time.
  std::string make = "set -e; git init -q -b main '" + src + "'; cd '" + src +
                     "'; mkdir ctx; printf 'FROM scratch\\n' > ctx/Dockerfile; git add ctx;"
                     " GIT_COMMITTER_DATE='1700000000 +0000' git -c user.name=t -c"
                     " user.email=t@example.com commit -q -m one";
  ASSERT_EQ(std::system(make.c_str()), 0);

  // A successful init returns the count of initialisations so far, hence 1 or more, while the
  // forwarder's failure value is negative.
  ASSERT_GE(git_libgit2_init(), 1);
  EXPECT_TRUE(libgit2Mapped());

  git_repository* repo = nullptr;
  EXPECT_LT(git_repository_open(&repo, (dir / "none").c_str()), 0);
  ASSERT_NE(git_error_last(), nullptr);
  EXPECT_NE(std::string(git_error_last()->message), "");
  git_error_set_str(GIT_ERROR_INVALID, "set by the agent");
  EXPECT_STREQ(git_error_last()->message, "set by the agent");

  // Fetch the branch into a new repository, as a build's checkout does.
  ASSERT_EQ(git_repository_init(&repo, dst.c_str(), 0), 0);
  git_remote* remote = nullptr;
  ASSERT_EQ(git_remote_create_anonymous(&remote, repo, src.c_str()), 0);
  // The leading plus lets the fetch overwrite the target reference, and the part after the colon
  // is the name looked up below. The arrays are there because git_strarray holds non-const char
  // pointers.
  char spec[] = "+refs/heads/main:refs/remotes/build/main";
  char* specs[] = {spec};
  git_strarray refspecs{specs, 1};
  git_fetch_options fo = GIT_FETCH_OPTIONS_INIT;
  ASSERT_EQ(git_remote_fetch(remote, &refspecs, &fo, nullptr), 0) << git_error_last()->message;
  git_remote_free(remote);

  git_reference* ref = nullptr;
  ASSERT_EQ(git_reference_lookup(&ref, repo, "refs/remotes/build/main"), 0);
  git_object* peeled = nullptr;
  ASSERT_EQ(git_reference_peel(&peeled, ref, GIT_OBJECT_COMMIT), 0);
  // The id is copied because git_object_id points into the peeled object, which is freed before
  // the id is used again.
  git_oid want;
  EXPECT_EQ(git_oid_cpy(&want, git_object_id(peeled)), 0);
  git_object_free(peeled);
  git_reference_free(ref);
  git_oid parsed;
  ASSERT_EQ(git_oid_fromstr(&parsed, hex(&want).c_str()), 0);
  EXPECT_EQ(hex(&parsed), hex(&want));

  git_commit* commit = nullptr;
  ASSERT_EQ(git_commit_lookup(&commit, repo, &want), 0);
  // The commit time is the committer's, which the script above fixed through GIT_COMMITTER_DATE.
  EXPECT_EQ(git_commit_time(commit), 1700000000);
  git_tree* tree = nullptr;
  ASSERT_EQ(git_tree_lookup(&tree, repo, git_commit_tree_id(commit)), 0);
  git_tree_entry* entry = nullptr;
  ASSERT_EQ(git_tree_entry_bypath(&entry, tree, "ctx/Dockerfile"), 0);
  EXPECT_EQ(git_tree_entry_type(entry), GIT_OBJECT_BLOB);
  EXPECT_NE(git_tree_entry_id(entry), nullptr);
  git_tree_entry_free(entry);
  EXPECT_EQ(git_tree_entry_bypath(&entry, tree, "ctx/missing"), GIT_ENOTFOUND);
  git_tree_free(tree);

  git_checkout_options co = GIT_CHECKOUT_OPTIONS_INIT;
  co.checkout_strategy = GIT_CHECKOUT_FORCE;
  EXPECT_EQ(git_checkout_tree(repo, reinterpret_cast<git_object*>(commit), &co), 0);
  EXPECT_EQ(git_repository_set_head_detached(repo, &want), 0);
  git_commit_free(commit);
  git_repository_free(repo);
  EXPECT_EQ(vl::testsupport::Slurp(dst + "/ctx/Dockerfile"), "FROM scratch\n");
}

}  // namespace
