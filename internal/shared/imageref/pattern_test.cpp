/*
 * Covers the approved-image patterns from both sides: which references a pattern lets through, and
 * which patterns are refused with what message. The last test takes the two building blocks of
 * wildcard matching separately, the completion of a pattern with registry and namespace and the
 * plain glob. Expected results are written out in tables, and each row is checked independently of
 * the others.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/shared/imageref/imageref.h"

namespace vl::imageref {
namespace {

// Carries the algorithm prefix already, so rows add only the "@" before it.
const std::string kDigest = "sha256:" + std::string(64, 'b');

struct MatchCase {
  std::string pattern;
  std::string ref;
  bool want;
};

TEST(PatternTest, Matches) {
  const MatchCase cases[] = {
      // an exact name accepts every tag and digest of that name only
      {"nginx", "nginx", true},
      {"nginx", "nginx:1.25", true},
      {"nginx", "nginx@" + kDigest, true},
      {"nginx", "docker.io/library/nginx:1", true},
      {"nginx", "team/nginx", false},
      {"nginx", "ghcr.io/library/nginx", false},
      // an exact tag or digest must be there and equal
      {"nginx:latest", "nginx:latest", true},
      {"nginx:latest", "nginx", false},
      {"nginx:1.25", "nginx:1.26", false},
      {"nginx@" + kDigest, "nginx:1@" + kDigest, true},
      {"nginx@" + kDigest, "nginx:1", false},
      // wildcards are anchored to the default registry unless a host is named
      {"nginx:*", "nginx", true},
      {"nginx:*", "nginx:1.25", true},
      {"nginx*", "nginx-proxy", true},
      {"nginx*", "nginx:1.25", true},
      {"nginx*", "team/nginx", false},
      {"*nginx*", "team/nginx", true},
      {"*nginx*", "ghcr.io/team/nginx", false},
      {"ghcr.io/team/", "ghcr.io/team/app", true},
      {"ghcr.io/team/", "ghcr.io/team/a/b/c:9@" + kDigest, true},
      {"ghcr.io/team/", "ghcr.io/other/app", false},
      {"localhost/", "localhost/app:1", true},
      {"team/", "team/app:2", true},
      {"team/", "team2/app", false},
      {"*", "anything/at:all", true},
      {"*", "Not A Reference", false},
      // a digest-pinned reference has no ":latest"
      {"nginx:latest*", "nginx@" + kDigest, false},
      {"*:latest", "nginx@" + kDigest, false},
      {"*@sha256:*", "nginx@" + kDigest, true},
      // references that do not parse match only their exact text
      {"Not A Reference", "Not A Reference", true},
      {"  Not A Reference ", "Not A Reference", true},
      {"nginx", "Nginx", false},
      // surrounding spaces are trimmed, empty patterns match nothing
      {"  nginx  ", "nginx:1", true},
      {"  nginx* ", "nginx:1", true},
      {"", "nginx", false},
      {"   ", "nginx", false},
      // an exact pattern that does not parse matches nothing that parses
      {"Bad:Pattern:x", "nginx", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " vs " + c.ref);
    // The reference goes first here, while the table and GlobMatch put the pattern first; both are
    // strings, so a swap would still compile.
    EXPECT_EQ(MatchesPattern(c.ref, c.pattern), c.want);
  }
}

TEST(PatternTest, Validate) {
  struct Case {
    std::string pattern;
    std::string error;  // empty = valid
  };
  // A "*" or trailing "/" makes the message say "image pattern" instead of "image reference". The
  // quoted text is the trimmed pattern, but the inner message shows "team/Nginxx", with an x
  // standing where the "*" was.
  const Case cases[] = {
      {"nginx", ""},
      {"  nginx:1.25  ", ""},
      {"ghcr.io/team/", ""},
      {"team/", ""},
      {"*", ""},
      {"nginx*", ""},
      {"*nginx*", ""},
      {"nginx:*", ""},
      {"", "pattern is required"},
      {" \t", "pattern is required"},
      {"/", "\"/\" is not a valid image pattern: invalid reference format"},
      {"team/Nginx",
       "\"team/Nginx\" is not a valid image reference: invalid reference format: repository "
       "name (team/Nginx) must be lowercase"},
      {" team/Nginx* ",
       "\"team/Nginx*\" is not a valid image pattern: invalid reference format: repository "
       "name (team/Nginxx) must be lowercase"},
      {"a b", "\"a b\" is not a valid image reference: invalid reference format"},
      {"ghcr.io//", "\"ghcr.io//\" is not a valid image pattern: invalid reference format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto st = ValidatePattern(c.pattern);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      // Stops before error() is read from a status that holds none.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
}

// A first part with a dot or a port, or "localhost", counts as a host and is left alone. "*" also
// stays as it is, since a "docker.io/" prefix would keep it from matching other registries. "x*"
// gets "library/" but "*x" does not, so its star can still cover a namespace such as "team/".
TEST(PatternTest, NormalizeAndGlob) {
  EXPECT_EQ(NormalizePatternName("*"), "*");
  EXPECT_EQ(NormalizePatternName("ghcr.io/x*"), "ghcr.io/x*");
  EXPECT_EQ(NormalizePatternName("host:5000/x*"), "host:5000/x*");
  EXPECT_EQ(NormalizePatternName("localhost/x*"), "localhost/x*");
  EXPECT_EQ(NormalizePatternName("team/x*"), "docker.io/team/x*");
  EXPECT_EQ(NormalizePatternName("*x"), "docker.io/*x");
  EXPECT_EQ(NormalizePatternName("x*"), "docker.io/library/x*");

  struct Case {
    std::string pattern, text;
    bool want;
  };
  // In "a*a" against "a" one byte cannot serve both ends. "a*b*c" fails on "acb" because no c is
  // left after the b, while "*b*b*" accepts "bb" with all three stars empty.
  const Case cases[] = {
      {"abc", "abc", true},     {"abc", "abcd", false},  {"*", "", true},
      {"a*", "a", true},        {"*a", "ba", true},      {"a*a", "a", false},
      {"a*b*c", "aXbYc", true}, {"a*b*c", "acb", false}, {"*/*:*", "x/y:z", true},
      {"a**b", "ab", true},     {"A*", "a", false},      {"*b*b*", "bb", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GlobMatch(c.pattern, c.text), c.want) << c.pattern << " vs " << c.text;
  }
  // Many stars over a long text stay cheap.
  EXPECT_FALSE(GlobMatch(std::string(2000, '*') + "b", std::string(100000, 'a')));
}

}  // namespace
}  // namespace vl::imageref
