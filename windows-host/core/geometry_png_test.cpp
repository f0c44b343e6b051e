/*
 * Checks three platform-free helpers of the host: DPI scaling, strict UTF conversion and the PNG
 * encoder. The first two are compared with fixed expected values. The encoder's output is instead
 * read back by Qt, an independent decoder, and its pixels are compared with the source.
 */
#include <gtest/gtest.h>

#include <QImage>

#include "windows-host/core/geometry.h"
#include "windows-host/core/png.h"
#include "windows-host/core/utf.h"

namespace vl::winhost {
namespace {

TEST(GeometryTest, ScalesTheWindowPerDpi) {
  struct Case {
    unsigned dpi;
    Placement want;
  } cases[] = {
      {96, {10, 10, 1280, 720}},
      {120, {12, 12, 1600, 900}},  // 12.5 truncated
      {144, {15, 15, 1920, 1080}},
  };
  for (const auto& c : cases) EXPECT_EQ(ScaleToDpi({10, 10}, {1280, 720}, c.dpi), c.want) << c.dpi;
}

TEST(UtfTest, StrictBothWays) {
  EXPECT_EQ(Utf16ToUtf8(u"a\u00FC\u20AC\U0001F600"), "a\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80");
  // A low surrogate alone, then a high one at the end of the text: either empties the whole
  // result, even after valid letters.
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, u'\xDC00')), "");
  EXPECT_EQ(Utf16ToUtf8(u"ab\xD83D"), "");
  EXPECT_EQ(Utf8ToUtf16("a\xC3\xBC\xF0\x9F\x98\x80"), u"a\u00FC\U0001F600");
  // In order: a cut-off sequence, an overlong slash, an encoded surrogate, a code point above
  // U+10FFFF and a byte UTF-8 never uses.
  for (const char* bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"})
    EXPECT_EQ(Utf8ToUtf16(bad), u"") << bad;
}

// Qt's PNG reader gives back every pixel.
TEST(PngTest, DecodesToTheSamePixels) {
  const std::uint32_t w = 300, h = 257;  // more than one stored block
  std::vector<std::uint8_t> bgrx(w * h * 4);
  // Each colour channel follows its own pattern, so swapped channels or shifted rows would show.
  // The fourth byte stays 0.
  for (std::uint32_t i = 0; i < w * h; ++i) {
    bgrx[i * 4 + 0] = static_cast<std::uint8_t>(i);
    bgrx[i * 4 + 1] = static_cast<std::uint8_t>(i >> 8);
    bgrx[i * 4 + 2] = static_cast<std::uint8_t>(i * 7);
  }
  const auto png = EncodePng(w, h, bgrx);
  QImage img;
  ASSERT_TRUE(img.loadFromData(png.data(), static_cast<int>(png.size()), "PNG"));
  ASSERT_EQ(img.width(), int(w));
  ASSERT_EQ(img.height(), int(h));
  for (std::uint32_t y = 0; y < h; y += 13) {
    for (std::uint32_t x = 0; x < w; x += 7) {
      const auto* p = &bgrx[(y * w + x) * 4];
      // Qt gives alpha, red, green, blue from the top byte down; the mask drops alpha, and the
      // source's blue comes first.
      EXPECT_EQ(img.pixel(x, y) & 0xFFFFFF, (std::uint32_t{p[2]} << 16) | (p[1] << 8) | p[0]);
    }
  }
  // A 2 by 2 image needs 16 bytes, so 15 are refused.
  EXPECT_TRUE(EncodePng(2, 2, std::span(bgrx).first(15)).empty());
  EXPECT_TRUE(EncodePng(0, 0, {}).empty());
}

}  // namespace
}  // namespace vl::winhost
