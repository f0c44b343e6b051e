/*
 * Both directions decode one code point at a time into a 32-bit value, check it and encode it in
 * the other form. The first invalid sequence discards what was converted so far and returns an
 * empty string, so the result alone does not tell bad input from empty input.
 */
#include "windows-host/core/utf.h"

#include <cstdint>

namespace vl::winhost {

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return {};
      // Each half carries 10 bits, and the increment consumes the second one. D83D DE00 gives
      // 0x10000 + 0xF400 + 0x200 = U+1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return {};
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  // Enough for the whole result: no UTF-8 sequence yields more UTF-16 units than it has bytes.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    std::uint32_t c;
    int n;
    if (b < 0x80) {
      c = b, n = 0;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F, n = 1;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F, n = 2;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07, n = 3;
    } else {
      return {};
    }
    // i + n is the index of the last continuation byte, so this must precede the loop that reads
    // them.
    if (i + n >= text.size()) return {};  // truncated sequence
    for (int k = 1; k <= n; ++k) {
      const auto t = static_cast<std::uint8_t>(text[i + k]);
      if ((t & 0xC0) != 0x80) return {};
      c = (c << 6) | (t & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are invalid.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // kMin[n] is the smallest value that needs n continuation bytes. C0 80 decodes to 0 with n =
    // 1, which is below 0x80 and so refused.
    if (c < kMin[n] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return {};
    if (c >= 0x10000) {
      // The reverse of the pairing above: U+1F600 less 0x10000 is 0xF600, giving D83D and DE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
    i += n + 1;
  }
  return out;
}

}  // namespace vl::winhost
