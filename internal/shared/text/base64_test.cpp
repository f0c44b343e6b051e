/*
 * Checks both alphabets in both directions against fixed pairs, then feeds each decoder text it
 * must refuse.
 */
#include "internal/shared/text/base64.h"

#include <gtest/gtest.h>

namespace vl {
namespace {

TEST(Base64, Vectors) {
  struct Case {
    std::string raw;
    const char* std;
    const char* url;
  };
  // The bytes fb ff give the symbols 62 and 63, the two where the alphabets differ.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
      {std::string("\x00\x00\x00", 3), "AAAA", "AAAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw), c.std);
    EXPECT_EQ(Base64URLEncode(c.raw), c.url);
    auto s = Base64Decode(c.std);
    // The message is built only when the assertion fails, so error() is not called on a success.
    ASSERT_TRUE(s.has_value()) << c.std << ": " << s.error().Message();
    EXPECT_EQ(*s, c.raw);
    auto u = Base64URLDecode(c.url);
    ASSERT_TRUE(u.has_value()) << c.url << ": " << u.error().Message();
    EXPECT_EQ(*u, c.raw);
  }
}

TEST(Base64, RejectsBadInput) {
  // These cover missing or excess padding, '=' inside the text, foreign symbols and, in "Zh==",
  // nonzero leftover bits.
  for (const char* in : {"Zg", "Zg=", "Z===", "====", "Zm9v!A==", "-_8=", "Zm=v", "Zh=="}) {
    EXPECT_FALSE(Base64Decode(in).has_value()) << in;
  }
  for (const char* in : {"Zg==", "+/8", "Z", "Zm9vY", "Zh"}) {
    EXPECT_FALSE(Base64URLDecode(in).has_value()) << in;
  }
}

}  // namespace
}  // namespace vl
