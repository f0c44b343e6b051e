/*
 * Checks UUIDs, tokens, SHA-256, hex coding and constant-time comparison through their public
 * functions. Random output has no fixed text to compare with, so those tests look at shape
 * (length, alphabet, fixed positions) and at values differing between calls. Digest and hex
 * results are compared with known values. Where a later line indexes or dereferences a result, an
 * ASSERT comes first and ends the test.
 */
#include "internal/shared/text/ids.h"

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vl {
namespace {

TEST(UUID, NewIsCanonicalVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; i++) {
    std::string u = NewUUID();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_TRUE(IsUUID(u)) << u;
    EXPECT_EQ(u[14], '4') << u;
    // Index 19 is the first digit of the fourth group (8+4+4 digits and three hyphens). Its top
    // two bits are the variant, binary 10, which leaves 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    for (char c : u) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(UUID, IsUUIDAcceptsOnlyTheCanonicalForm) {
  struct Case {
    const char* in;
    bool want;
  };
  const Case cases[] = {
      {"123e4567-e89b-12d3-a456-426614174000", true},
      {"123E4567-E89B-12D3-A456-426614174000", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"", false},
      {"123e4567e89b12d3a456426614174000", false},
      {"{123e4567-e89b-12d3-a456-426614174000}", false},
      {"urn:uuid:123e4567-e89b-12d3-a456-426614174000", false},
      {"123e4567-e89b-12d3-a456-42661417400", false},
      {"123e4567-e89b-12d3-a456-4266141740000", false},
      {"123e4567-e89b-12d3-a456_426614174000", false},
      {"g23e4567-e89b-12d3-a456-426614174000", false},
      {"123e4567-e89b-12d3-a456-42661417400 ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUUID(c.in), c.want) << c.in;
}

TEST(Tokens, RandomHexAndTokenShape) {
  auto t = RandomToken();
  ASSERT_EQ(t.size(), 64u);
  for (char c : t) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << t;
  EXPECT_NE(RandomToken(), t);
  EXPECT_EQ(RandomHex(5).size(), 10u);
  EXPECT_EQ(RandomHex(0), "");
}

TEST(Digest, Sha256Vectors) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256("abc").size(), 32u);
  // A context kept per thread: digests in turn and on several threads at
  // once carry nothing of the one before.
  const std::string million(1'000'000, 'a');
  EXPECT_EQ(HexEncode(Sha256(million)),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  std::vector<std::thread> threads;
  // Atomic because four threads may add to it at once; it is compared only after the joins.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // Odd and even rounds hash different inputs, so state left over from the previous digest
        // on the same thread would give a mismatch.
        if (Sha256Hex(i % 2 ? "abc" : "") !=
            (i % 2 ? "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
                   : "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"))
          ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Hex, DecodeRoundTripAndErrors) {
  // The explicit length is needed: the literal starts with a NUL, and without it the string would
  // be empty.
  std::string bytes("\x00\x01\xfe\xff", 4);
  EXPECT_EQ(HexEncode(bytes), "0001feff");
  auto back = HexDecode("0001FEff");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, bytes);
  // An odd number of digits fails here; the next input has an even length but no hex digits.
  EXPECT_FALSE(HexDecode("abc").has_value());
  EXPECT_FALSE(HexDecode("zz").has_value());
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("secret", "secret"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret2"));
  EXPECT_FALSE(ConstantTimeEqual("", "x"));
}

}  // namespace
}  // namespace vl
