// The records' own rules: user names per provider, provider keys, JSON forms.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/shared/gitsource/gitsource.h"

namespace vl::gitsource {
namespace {

TEST(Repo, AuthUsernameAndProviders) {
  struct Case {
    std::string provider, username, want;
  };
  // The "GitLab" row pins case-sensitive matching, which falls through to "git"; the last row
  // shows a set user name beating the provider's default.
  const Case cases[] = {
      {"gitlab", "", "oauth2"}, {"bitbucket", "", "x-token-auth"},
      {"github", "", "git"},    {"azure_devops", "", "git"},
      {"generic", "", "git"},   {"GitLab", "", "git"},
      {"gitlab", "me", "me"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((Repo{"", c.provider, c.username, "t"}).AuthUsername(), c.want) << c.provider;
  }
  for (const char* p : {"github", "gitlab", "azure_devops", "bitbucket", "generic"})
    EXPECT_TRUE(ValidProvider(p));
  // One capital letter or a trailing space is enough for refusal: keys are neither folded nor
  // trimmed.
  for (const char* p : {"GitHub", "", "gitea", "github "}) EXPECT_FALSE(ValidProvider(p)) << p;
}

TEST(Records, JSONForms) {
  EXPECT_EQ(nlohmann::json(Refs{}).dump(), R"({"branches":[],"tags":[]})");
  // 1765000000 is 05:46:40 UTC on 2025-12-06, so 90 minutes ahead reads 07:16:40+01:30.
  Commit c{"ab", "msg", "Ada", SysTime(std::chrono::seconds(1765000000)), 90};
  // nlohmann::json sorts its keys, so "author" leads here; ordered_json below keeps the order of
  // assignment.
  EXPECT_EQ(nlohmann::json(c).dump(),
            R"({"author":"Ada","date":"2025-12-06T07:16:40+01:30","hash":"ab","message":"msg"})");
  EXPECT_EQ(nlohmann::ordered_json(c).dump(),
            R"({"hash":"ab","message":"msg","author":"Ada","date":"2025-12-06T07:16:40+01:30"})");
  Refs refs{{{"main", "c1"}}, {}};
  EXPECT_EQ(nlohmann::ordered_json(refs).dump(),
            R"({"branches":[{"name":"main","commit":"c1"}],"tags":[]})");
  // 300 minutes behind UTC turns 05:46:40 into 00:46:40, still the same day.
  c.OffsetMinutes = -300;
  EXPECT_EQ(FormatCommitDate(c), "2025-12-06T00:46:40-05:00");
  // A zero offset prints "Z", not "+00:00".
  c.OffsetMinutes = 0;
  EXPECT_EQ(FormatCommitDate(c), "2025-12-06T05:46:40Z");
}

}  // namespace
}  // namespace vl::gitsource
