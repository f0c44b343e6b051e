// The CGI host itself, driven by the git CLI: a fetch whose request body is
// larger than git's post buffer arrives chunked and must be de-chunked.

#include "internal/shared/gitsource/testsupport/git_http_host.h"

#include <gtest/gtest.h>

namespace vl::gitsource::testsupport {
namespace {

TEST(GitHttpHost, GitCloneWithChunkedRequestBody) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  auto head = MakeLinearRepo(tmp.path(), "many", "main", 2000);
  ASSERT_TRUE(head) << head.error().Message();
  // One branch per commit: the clone then wants 2000 distinct objects, about
  // 100 kB of request, above the smallest post buffer git allows.
  ASSERT_TRUE(
      GitScript(tmp.path() + "/many.git",
                "git log --format=%H main | awk '{print \"create refs/heads/b\" NR \" \" $1}' | "
                "git update-ref --stdin"));
  auto host = GitHttpHost::Start({.project_root = tmp.path(), .username = "u", .password = "p"});
  ASSERT_TRUE(host) << host.error().Message();
  std::string url = (*host)->URL("many.git");
  url.insert(url.find("//") + 2, "u:p@");
  auto out =
      Git(tmp.path(), {"-c", "http.postBuffer=70000", "clone", "-q", "--bare", url, "copy.git"});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_GE((*host)->ChunkedRequests(), 1);
  auto copied = Git(tmp.path() + "/copy.git", {"rev-parse", "refs/heads/b1000"});
  ASSERT_TRUE(copied) << copied.error().Message();
  EXPECT_EQ(copied->size(), 40u);

  // Wrong credentials get a 401.
  std::string bad = (*host)->URL("many.git");
  bad.insert(bad.find("//") + 2, "u:wrong@");
  EXPECT_FALSE(Git(tmp.path(), {"ls-remote", bad}));
}

}  // namespace
}  // namespace vl::gitsource::testsupport
