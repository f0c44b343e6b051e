/*
 * Turns a byte string into a quoted literal, one rune at a time. Quote escapes undecodable bytes
 * itself and passes decoded runes to appendEscapedRune, which tries the quote and backslash, then
 * printable runes, then the named escapes, then hex.
 */
#include "internal/shared/text/quote.h"

#include "internal/shared/text/utf8.h"

namespace vl {
namespace {
constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, uint32_t v, int digits) {
  // Goes from the highest nibble down and keeps leading zeros: 4 in 2 digits gives 04.
  for (int s = (digits - 1) * 4; s >= 0; s -= 4) out += kHex[(v >> s) & 0xF];
}

void appendEscapedRune(std::string& out, char32_t r) {
  if (r == '"' || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}
}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto d = DecodeRune(s, i);
    // The size matters: a real U+FFFD in the input decodes with size 3 and is kept as text.
    if (d.size == 1 && d.rune == kRuneError) {
      auto c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      appendHex(out, c, 2);
    } else {
      appendEscapedRune(out, d.rune);
    }
    i += d.size;
  }
  out += '"';
  return out;
}

}  // namespace vl
