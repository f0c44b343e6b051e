/*
 * Checks the gzip wrappers through round trips and through inputs that must be refused. The first
 * test feeds Deflate's output and some broken inputs to Inflate under different caps, and tells
 * failures apart by the fixed error they carry. The second builds streams with Writer in pieces of
 * several sizes and reads them back with Inflate.
 */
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
    // The error pointer picks the branch, so `want` is not looked at in failing rows.
    if (c.err) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_TRUE(got.error().Is(*c.err)) << c.what << ": " << got.error().Message();
    } else {
      ASSERT_TRUE(got) << c.what << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.what;
    }
  }
}

TEST(GzipTest, AStreamWrittenInPiecesInflatesToItsWhole) {
  // A repetitive answer made row by row, and incompressible bytes; each in
  // pieces of several sizes, and nothing at all.
  std::string rows, noise;
  for (int i = 0; i < 20000; ++i)
    rows += R"({"serverId":"s)" + std::to_string(i % 7) + R"(","name":"c)" + std::to_string(i) +
            R"(","state":"running"},)";
  // A fixed seed gives the same noise on every run. It must not be 0, which these shifts would
  // leave at 0.
  uint32_t x = 2463534242u;
  for (int i = 0; i < 300000; ++i) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    noise += static_cast<char>(x);
  }
  struct Case {
    const char* what;
    const std::string* text;
    size_t piece;
  } cases[] = {{"rows, 1 byte", &rows, 1},  {"rows, 4 KiB", &rows, 4096},
               {"rows, whole", &rows, 0},   {"noise, 64 KiB", &noise, 64 << 10},
               {"noise, whole", &noise, 0}, {"nothing", nullptr, 0}};
  for (const auto& c : cases) {
    std::string_view text = c.text ? std::string_view(*c.text) : std::string_view();
    Writer w;
    std::string out;
    // A piece of 0 stands for the whole text in one Write; the empty text skips the loop and goes
    // straight to Finish.
    size_t piece = c.piece ? c.piece : std::max<size_t>(text.size(), 1);
    for (size_t at = 0; at < text.size(); at += piece) w.Write(text.substr(at, piece), out);
    // Output flows before the end: a long stream is not held back whole.
    if (text.size() > (256 << 10)) {
      // Both texts are past 262144 bytes: the noise has 300000, and 20000 rows of at least 48
      // bytes make 960000 or more.
      EXPECT_GT(out.size(), 0u) << c.what;
    }
    w.Finish(out);
    EXPECT_EQ(w.TotalIn(), text.size()) << c.what;
    EXPECT_EQ(w.TotalOut(), out.size()) << c.what;
    // The cap is the exact size, so one extra byte would fail. For the empty text it is 0, and the
    // stream still needs its header and trailer to be accepted.
    auto back = Inflate(out, text.size());
    ASSERT_TRUE(back) << c.what << ": " << back.error().Message();
    EXPECT_EQ(*back, text) << c.what;
    if (c.text == &rows) {
      EXPECT_LT(out.size() * 10, text.size()) << c.what;
    }
  }
}

}  // namespace
}  // namespace vl::gzip
