/*
 * Drives ParseNormalized with a table of references and compares either the exact error text or
 * the name, tag and digest that come back. The table checks the host and path only by joining
 * them, so a second test fixes where one ends and the other begins. A third feeds in very long
 * strings that must be refused. The tests share one constant digest body and no mutable state, so
 * they can run in any order.
 */
#include "internal/shared/imageref/imageref.h"

#include <gtest/gtest.h>

#include <string>

namespace vl::imageref {
namespace {

// The parentheses matter: braces would pick the initializer-list constructor and give the two
// characters "@a" instead of 64 letters.
const std::string kSha(64, 'a');

// Rows are aggregates, so members left off the end are empty strings. A success row can stop after
// the name, while a failure row must write three empty strings to reach the error, which is the
// fifth member. An empty error is what marks a row as a success.
struct ParseCase {
  std::string in;
  std::string name, tag, digest;  // expected on success
  std::string error;              // expected message on failure
};

TEST(ParseNormalizedTest, Table) {
  // Several rows sit on a limit: a tag of 128 characters passes and one of 129 does not. The
  // sha256 row with 63 + 2 = 65 hex digits gets past the 32-digit minimum and so expects the
  // length message.
  const ParseCase cases[] = {
      {"nginx", "docker.io/library/nginx"},
      {"nginx:1.25", "docker.io/library/nginx", "1.25"},
      {"team/app:2", "docker.io/team/app", "2"},
      {"docker.io/nginx", "docker.io/library/nginx"},
      {"index.docker.io/nginx", "docker.io/library/nginx"},
      {"docker.io/team/app", "docker.io/team/app"},
      {"ghcr.io/org/sub/app:v1", "ghcr.io/org/sub/app", "v1"},
      {"localhost/app", "localhost/app"},
      {"localhost:5000/app:dev", "localhost:5000/app", "dev"},
      {"127.0.0.1:5000/a/b", "127.0.0.1:5000/a/b"},
      {"[::1]:5000/app", "[::1]:5000/app"},
      {"Registry/app", "Registry/app"},  // an upper-case first part names a host
      {"a.b-c__d--e/f_g.h", "a.b-c__d--e/f_g.h"},
      {"nginx@sha256:" + kSha, "docker.io/library/nginx", "", "sha256:" + kSha},
      {"nginx:1@sha256:" + kSha, "docker.io/library/nginx", "1", "sha256:" + kSha},
      {"nginx:" + std::string(128, 't'), "docker.io/library/nginx", std::string(128, 't')},
      {"app:_x.Y-1", "docker.io/library/app", "_x.Y-1"},
      // failures, with the messages users see
      {"", "", "", "", "invalid reference format"},
      {"team/Nginx", "", "", "",
       "invalid reference format: repository name (team/Nginx) must be lowercase"},
      {"Nginx:1", "", "", "",
       "invalid reference format: repository name (library/Nginx) must be lowercase"},
      {"Foo_x/bar", "", "", "", "repository name must be lowercase"},
      {kSha, "", "", "",
       "invalid repository name (" + kSha + "), cannot specify 64-byte hexadecimal strings"},
      {"nginx:", "", "", "", "invalid reference format"},
      {"nginx:-x", "", "", "", "invalid reference format"},
      {"nginx:" + std::string(129, 't'), "", "", "", "invalid reference format"},
      {"a//b", "", "", "", "invalid reference format"},
      {"a/b/", "", "", "", "invalid reference format"},
      {"-a", "", "", "", "invalid reference format"},
      {"a-", "", "", "", "invalid reference format"},
      {"a___b", "", "", "", "invalid reference format"},
      {"a..b", "", "", "", "invalid reference format"},
      {"host:port/app", "", "", "", "invalid reference format"},
      {"-host.io/app", "", "", "", "invalid reference format"},
      {"a b", "", "", "", "invalid reference format"},
      {"nginx@sha256:abc", "", "", "", "invalid reference format"},  // fewer than 32 hex
      {"nginx@sha256:" + std::string(63, 'a') + "f0", "", "", "", "invalid checksum digest length"},
      {"nginx@sha256:" + std::string(64, 'A'), "", "", "", "invalid checksum digest format"},
      {"nginx@md5:" + std::string(32, 'a'), "", "", "", "unsupported digest algorithm"},
      {"nginx@sha256:" + kSha + "@x", "", "", "", "invalid reference format"},
      {"ghcr.io/" + std::string(250, 'a'), "", "", "",
       "repository name must not be more than 255 characters"},
  };
  for (const auto& c : cases) {
    // All rows share the same assertions, so the trace is what tells which input failed.
    SCOPED_TRACE(c.in);
    auto r = ParseNormalized(c.in);
    if (!c.error.empty()) {
      // ASSERT leaves the test here, because error() below is only meaningful on a failed result.
      ASSERT_FALSE(r) << r->String();
      EXPECT_EQ(r.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Name, c.name);
    EXPECT_EQ(r->Tag, c.tag);
    EXPECT_EQ(r->Digest, c.digest);
    // This proves the two parts join up to the name, but not where the cut falls.
    EXPECT_EQ(r->Domain + "/" + r->Path, r->Name);
  }
}

// The first colon in this input belongs to the port and the second starts the tag. Nothing has to
// be filled in, so String() must return the input unchanged.
TEST(ParseNormalizedTest, HostAndPathSplit) {
  auto r = ParseNormalized("localhost:5000/team/app:1@sha256:" + kSha);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Domain, "localhost:5000");
  EXPECT_EQ(r->Path, "team/app");
  EXPECT_EQ(r->String(), "localhost:5000/team/app:1@sha256:" + kSha);
  auto d = ParseNormalized("nginx");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Domain, kDefaultDomain);
  EXPECT_EQ(d->Path, "library/nginx");
}

// The "!" comes after 200000 acceptable letters, so a scanner may reach the end before refusing.
// Only the refusal is asserted; slow scanning would show as a long run.
TEST(ParseNormalizedTest, LongInputsStayLinear) {
  // Inputs that make backtracking matchers explode are plain scans here.
  for (std::string s :
       {std::string(200000, 'a') + "!", std::string(200000, '-'), "a" + std::string(200000, '/'),
        std::string(100000, 'a') + ":" + std::string(100000, 'b')}) {
    EXPECT_FALSE(ParseNormalized(s));
  }
}

}  // namespace
}  // namespace vl::imageref
