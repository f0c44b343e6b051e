/*
 * Exercises password hashing and checking, the dummy hash and the random tokens. Password hashes
 * are made fresh in each test because they are salted, and several bad inputs are small edits of
 * such a hash, so a refusal can be put down to that one edit. Token digests carry no salt and are
 * compared with fixed text instead.
 */
#include "internal/quorlane/auth/passwords.h"

#include <gtest/gtest.h>

#include <set>

namespace vl::auth {
namespace {

TEST(PasswordsTest, HashAndCheck) {
  auto h = HashPassword("correct horse");
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(h->size(), 60u);
  EXPECT_TRUE(h->starts_with("$2a$10$"));
  EXPECT_NE(*h, HashPassword("correct horse").value());  // salted

  struct Case {
    const char* name;
    std::string hash;
    std::string password;
    bool want;
  };
  // Two cases are cut from the fresh hash: substr(0, 59) drops its last character, and substr(4)
  // drops "$2a$" so that the same cost, salt and digest follow "$2b$".
  const Case cases[] = {
      {"match", *h, "correct horse", true},
      {"wrong password", *h, "correct horsE", false},
      {"empty hash", "", "correct horse", false},
      {"malformed hash", h->substr(0, 59), "correct horse", false},
      {"not bcrypt", "ab01FAX.bQ0Qk", "x", false},
      {"2b form", "$2b$" + h->substr(4), "correct horse", true},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckPassword(c.hash, c.password), c.want) << c.name;
}

TEST(PasswordsTest, LengthLimitIsNotTruncation) {
  const std::string max(72, 'p');
  auto h = HashPassword(max);
  ASSERT_TRUE(h);
  EXPECT_TRUE(CheckPassword(*h, max));
  auto longer = HashPassword(max + "q");
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().Message(), "bcrypt: password length exceeds 72 bytes");
  EXPECT_TRUE(longer.error().Is(ErrPasswordTooLong));
  // A longer password never matches what its first 72 bytes hashed to.
  EXPECT_FALSE(CheckPassword(*h, max + "q"));
  // The explicit length 3 keeps the zero byte; built from the literal alone, the string would end
  // after "a".
  EXPECT_FALSE(HashPassword(std::string("a\0b", 3)));
}

TEST(PasswordsTest, TheDummyHashCostsWhatARealOneCostsAndMatchesNothing) {
  auto real = HashPassword("password1");
  ASSERT_TRUE(real);
  // Same scheme and cost, so checking against it takes as long.
  EXPECT_EQ(std::string(kDummyPasswordHash).substr(0, 7), real->substr(0, 7));
  EXPECT_EQ(kDummyPasswordHash.size(), real->size());
  for (std::string_view pw : {"", "password1", "x"})
    EXPECT_FALSE(CheckPassword(kDummyPasswordHash, pw));
}

TEST(TokensTest, RandomTokenAndDigest) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto t = RandomToken();
    ASSERT_TRUE(t);
    ASSERT_EQ(t->size(), 64u);
    EXPECT_EQ(t->find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(*t);
  }
  // A single repeated token would leave the set smaller than 100.
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(HashToken(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace vl::auth
