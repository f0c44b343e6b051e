#pragma once
// Small UTF-8 helpers shared by quoting, logging and JSON output.

#include <cstddef>
#include <string>
#include <string_view>

namespace vl {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kRuneError for an invalid sequence
  size_t size;    // bytes consumed: 1 for an invalid byte, 0 only at end of input
};

// Decodes the rune starting at s[pos] (shortest form only; surrogates and values
// above U+10FFFF are invalid), as Go's utf8.DecodeRuneInString.
DecodedRune DecodeRune(std::string_view s, size_t pos = 0);

// Appends the UTF-8 form of `r` (kRuneError for invalid code points).
void AppendRune(std::string& out, char32_t r);

bool ValidUTF8(std::string_view s);

// Replaces each invalid byte with U+FFFD; valid input is returned unchanged.
std::string SanitizeUTF8(std::string_view s);

// Whether a rune prints as itself (letters, marks, numbers, punctuation,
// symbols and the ASCII space). An approximation of Go's unicode.IsPrint: the C1
// controls, format characters (soft hyphen, zero-width and bidi controls, BOM),
// line/paragraph separators, surrogates, private use and noncharacters are not.
bool IsPrint(char32_t r);

}  // namespace vl
