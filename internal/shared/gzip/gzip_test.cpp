#include "internal/shared/gzip/gzip.h"

#include <gtest/gtest.h>

namespace vl::gzip {
namespace {

TEST(GzipTest, InflatesWithinItsCapAndRefusesTheRest) {
  std::string text(100000, 'a');
  std::string gz = Deflate(text);
  std::string two = Deflate("ab") + Deflate("cd");
  struct Case {
    const char* what;
    std::string input;
    size_t cap;
    std::string want;  // empty: failure
    const Error* err;
  } cases[] = {
      {"round trip", gz, text.size(), text, nullptr},
      {"exactly at the cap", Deflate("abc"), 3, "abc", nullptr},
      {"one byte past the cap", Deflate("abcd"), 3, "", &ErrTooLarge},
      {"a bomb stops at its cap", gz, 4096, "", &ErrTooLarge},
      {"concatenated members", two, 16, "abcd", nullptr},
      {"not gzip", "plain text", 100, "", &ErrFormat},
      {"cut short", gz.substr(0, gz.size() / 2), text.size(), "", &ErrFormat},
      {"empty", "", 100, "", &ErrFormat},
  };
  for (const auto& c : cases) {
    auto got = Inflate(c.input, c.cap);
    if (c.err) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_TRUE(got.error().Is(*c.err)) << c.what << ": " << got.error().Message();
    } else {
      ASSERT_TRUE(got) << c.what << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.what;
    }
  }
}

}  // namespace
}  // namespace vl::gzip
