/*
 * Decodes, encodes, checks and repairs UTF-8, and decides which code points print. DecodeRune
 * reports an invalid byte as kRuneError with size 1, while a real U+FFFD has size 3; ValidUTF8 and
 * SanitizeUTF8 rely on that pair. A failed sequence consumes one byte only, so scanning resumes at
 * the very next byte. IsPrint works on code points already decoded, using a sorted table.
 */
#include "internal/shared/text/utf8.h"

namespace vl {

DecodedRune DecodeRune(std::string_view s, size_t pos) {
  if (pos >= s.size()) return {kRuneError, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  size_t left = s.size() - pos;
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  // Tests the bound before reading, so a sequence cut off at the end of s is not read past.
  auto cont = [&](size_t i) { return i < left && (b(i) & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only begin overlong forms of ASCII. Example: C3 A9
  // gives 3 << 6 | 0x29, which is U+00E9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {kRuneError, 1};
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (left < 2) return {kRuneError, 1};
    unsigned char c1 = b(1);
    // Second-byte bounds exclude overlong forms (E0) and surrogates (ED).
    unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (c1 < lo || c1 > hi || !cont(2)) return {kRuneError, 1};
    return {static_cast<char32_t>(((c0 & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (b(2) & 0x3F)), 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (left < 2) return {kRuneError, 1};
    unsigned char c1 = b(1);
    unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    // After F0, a second byte below 90 would be an overlong form; after F4, one above 8F would
    // pass U+10FFFF.
    unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (c1 < lo || c1 > hi || !cont(2) || !cont(3)) return {kRuneError, 1};
    return {static_cast<char32_t>(((c0 & 0x07) << 18) | ((c1 & 0x3F) << 12) | ((b(2) & 0x3F) << 6) |
                                  (b(3) & 0x3F)),
            4};
  }
  // Reached by stray continuation bytes (80 to BF) and by C0, C1 and F5 to FF.
  return {kRuneError, 1};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    // Example: U+20AC splits into 2, 2 and 0x2C, giving E2 82 AC.
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
      continue;
    }
    auto d = DecodeRune(s, i);
    if (d.rune == kRuneError && d.size == 1) return false;
    i += d.size;
  }
  return true;
}

std::string SanitizeUTF8(std::string_view s) {
  if (ValidUTF8(s)) return std::string(s);
  std::string out;
  // A replacement takes three bytes for one, so the spare 8 cover four of them; more only cause a
  // reallocation.
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    auto d = DecodeRune(s, i);
    if (d.rune == kRuneError && d.size == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

namespace {
// Both ends are inclusive. Entries in kNotPrint must stay in ascending order without overlap,
// because IsPrint stops at the first range that starts above r.
struct Range {
  char32_t lo, hi;
};

// Non-ASCII code points that do not print as themselves: C1 controls, the
// non-ASCII spaces, format characters, separators, surrogates, private use and
// the unassigned planes.
constexpr Range kNotPrint[] = {
    {0x0080, 0x00A0},   {0x00AD, 0x00AD},   {0x0378, 0x0379},   {0x0380, 0x0383},
    {0x038B, 0x038B},   {0x038D, 0x038D},   {0x03A2, 0x03A2},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2065, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0x40000, 0xDFFFF}, {0xE0000, 0xE00FF}, {0xE01F0, 0x10FFFF},
};
}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r > 0x10FFFF) return false;
  // Noncharacters at the end of every plane.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  for (const auto& g : kNotPrint) {
    // Example: U+00AE is past the first two ranges and below 0378, so the loop ends here and it
    // prints.
    if (r < g.lo) return true;  // the table is sorted
    if (r <= g.hi) return false;
  }
  return true;
}

}  // namespace vl
