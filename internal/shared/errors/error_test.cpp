/*
 * Checks that identity and detail survive wrapping while the message only gains prefixes, and that
 * Result, Status and fmt work with Error.
 */
#include "internal/shared/errors/error.h"

#include <gtest/gtest.h>

namespace {

const vl::Error ErrNotFound = vl::Error::Fixed("not found");
const vl::Error ErrConflict = vl::Error::Fixed("name already exists");

struct SqlDetail {
  std::string state;
};

TEST(Error, IdentitySurvivesWrappingAndTextChains) {
  vl::Error e = vl::Wrap(vl::Wrap(ErrNotFound, "get server"), "failed to deploy");
  EXPECT_EQ(e.Message(), "failed to deploy: get server: not found");
  EXPECT_TRUE(e.Is(ErrNotFound));
  EXPECT_FALSE(e.Is(ErrConflict));
  // Same text, different identity: only the constant counts.
  EXPECT_FALSE(vl::Error("not found").Is(ErrNotFound));
  // Two fixed errors with equal text stay distinct, as each call to Fixed makes its own token.
  EXPECT_FALSE(ErrNotFound.Is(vl::Error::Fixed("not found")));
  // A plain error is never a target.
  EXPECT_FALSE(e.Is(vl::Error("x")));
}

TEST(Error, AlsoJoinsIdentitiesAndDetailTravels) {
  vl::Error e = vl::Errorf("server {} busy", 7);
  // Adding the same identity twice is harmless, and the message stays unchanged.
  e.Also(ErrConflict).Also(ErrConflict).WithDetail(SqlDetail{"23505"});
  vl::Error w = vl::Wrap(e, "create");
  EXPECT_EQ(w.Message(), "create: server 7 busy");
  EXPECT_TRUE(w.Is(ErrConflict));
  ASSERT_NE(w.Detail<SqlDetail>(), nullptr);
  EXPECT_EQ(w.Detail<SqlDetail>()->state, "23505");
  // Asking for a type other than the stored one gives null instead of throwing.
  EXPECT_EQ(w.Detail<int>(), nullptr);
}

// Returns through both paths of Result: half(4) holds 2, while half(3) holds the error "3 is odd".
vl::Result<int> half(int v) {
  if (v % 2) return vl::Failf("{} is odd", v);
  return v / 2;
}

TEST(Error, ResultAndFormatting) {
  EXPECT_EQ(half(4).value(), 2);
  auto r = half(3);
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt::format("[{}]", r.error()), "[3 is odd]");
  vl::Status s = vl::Ok();
  EXPECT_TRUE(s);
}

}  // namespace
