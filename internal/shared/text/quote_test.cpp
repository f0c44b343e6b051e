/*
 * Checks Quote against literal expected strings, then how the UTF-8 helpers treat invalid bytes.
 * The Quote table runs from plain text through named escapes and non-printing runes to malformed
 * sequences, whose bytes must each come out as a separate hex escape.
 */
#include "internal/shared/text/quote.h"

#include <gtest/gtest.h>

#include "internal/shared/text/utf8.h"

namespace vl {
namespace {

TEST(Quote, MatchesGoStrconv) {
  struct Case {
    // A std::string, not a pointer, so the case made of a single NUL byte keeps its length of 1.
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a b", R"("a b")"},
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {"\\", R"("\\")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"abc\xff"
       "def",
       R"("abc\xffdef")"},
      {"\u263a", "\"\u263a\""},
      {"caf\u00e9 \u65e5\u672c", "\"caf\u00e9 \u65e5\u672c\""},
      {"\U0001F600", "\"\U0001F600\""},
      {"\U0010ffff", R"("\U0010ffff")"},
      {std::string("\x00", 1), R"("\x00")"},
      {"\x04", R"("\x04")"},
      {"\x1b[31m", R"("\x1b[31m")"},
      {"\x7f", R"("\x7f")"},
      {"!\u00a0!\u2000!\u3000!", R"("!\u00a0!\u2000!\u3000!")"},
      {"\u0085", R"("\u0085")"},
      {"soft\u00adhyphen", R"("soft\u00adhyphen")"},
      {"\u200b\u202e\u2028\u2029\ufeff", R"("\u200b\u202e\u2028\u2029\ufeff")"},
      {"\ue000", R"("\ue000")"},
      {"\ufffd", "\"\ufffd\""},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate is invalid UTF-8
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"\xe2\x82", R"("\xe2\x82")"},          // truncated sequence
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(UTF8, SanitizeReplacesEachBadByte) {
  EXPECT_EQ(SanitizeUTF8("ok \u00e9"), "ok \u00e9");
  // The literal is split because a hex escape would take the following b as another digit. The
  // cut-off pair e2 82 gives two replacements, one for each byte.
  EXPECT_EQ(SanitizeUTF8("a\xff"
                         "b\xe2\x82"),
            "a\ufffd"
            "b\ufffd\ufffd");
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));
  EXPECT_TRUE(ValidUTF8("\U0010ffff"));
  EXPECT_FALSE(ValidUTF8("\xf4\x90\x80\x80"));  // above U+10FFFF
}

}  // namespace
}  // namespace vl
