#include "internal/quorlane/dbops/dbops.h"

#include <gtest/gtest.h>

#include <set>

namespace vl::dbops {
namespace {

TEST(CommandError, Message) {
  struct Case {
    int64_t code;
    std::string output, want;
  };
  const std::string tail(500, 'b');
  for (const auto& c : std::vector<Case>{
           {3, " \n\t ", "command exited with status 3"},
           {1, "  ERROR: no\n", "command exited with status 1: ERROR: no"},
           {2, std::string(1500, 'a') + tail, "command exited with status 2: " + tail},
       })
    EXPECT_EQ((CommandError{c.code, c.output}.Message()), c.want);
  auto e = NewCommandError(4, "x");
  ASSERT_NE(AsCommandError(e), nullptr);
  EXPECT_EQ(AsCommandError(Wrap(e, "rotating"))->ExitCode, 4);
  EXPECT_EQ(AsCommandError(Error("plain")), nullptr);
}

TEST(TemporaryUsername, FormAndAlphabet) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto u = TemporaryUsername();
    ASSERT_TRUE(u);
    ASSERT_EQ(u->size(), 14u);
    EXPECT_EQ(u->rfind("tmp_", 0), 0u);
    EXPECT_EQ(u->substr(4).find_first_not_of("abcdefghijkmnopqrstuvwxyz23456789"),
              std::string::npos);
    EXPECT_TRUE(dbcatalog::MatchesIdentifierPattern(*u));
    seen.insert(*u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace vl::dbops
