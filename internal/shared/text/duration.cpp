/*
 * Formats and parses durations with integer arithmetic on an unsigned magnitude, applying the sign
 * last. Formatting builds the text from its last character to its first and reverses it once at
 * the end. Parsing takes one number and unit per pass, adds the terms up, and checks each step
 * against 2^63 before the value can wrap.
 */
#include "internal/shared/text/duration.h"

#include <algorithm>
#include <cstdint>

namespace vl {
namespace {

// Writes the fraction of v/10^prec (".125", no trailing zeros, nothing when
// zero) at the front of the reversed buffer and returns v/10^prec.
uint64_t appendFracReversed(std::string& rev, uint64_t v, int prec) {
  // Digits come lowest first, so zeros are skipped until the first nonzero one; from there on
  // zeros are significant and are kept.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) rev.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
  return v;
}

void appendIntReversed(std::string& rev, uint64_t v) {
  if (v == 0) {
    rev.push_back('0');
    return;
  }
  while (v > 0) {
    rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  }
}

// The time package's own quoting for duration errors: ASCII kept (with '"' and
// '\' escaped), every other byte as \xNN.
std::string timeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    // A multi-byte character is escaped byte by byte, so U+00B5 becomes \xc2\xb5.
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// The magnitude of INT64_MIN, one more than a positive result may have; ParseDuration refuses that
// extra value at its end unless the sign is negative.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

// Succeeds with x = 0 and s unchanged when there is no digit, so the caller compares sizes to
// learn whether one was read.
bool leadingInt(std::string_view& s, uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    // Tested before multiplying: at this bound x * 10 + 9 still fits in 64 bits, and the exact
    // limit is checked afterwards.
    if (x > kMaxMagnitude / 10) return false;
    x = x * 10 + static_cast<uint64_t>(c - '0');
    if (x > kMaxMagnitude) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes digits of a fraction; stops gaining precision on overflow instead of failing.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    // Further digits are still consumed, or they would be taken for the start of the next number.
    if (overflow) continue;
    if (x > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(c - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// No unit has the value 0, so 0 can stand for an unknown one.
uint64_t unitValue(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ull * 1000000000;
  if (u == "h") return 3600ull * 1000000000;
  return 0;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = static_cast<uint64_t>(n);
  if (neg) u = ~u + 1;  // two's complement magnitude, also right for INT64_MIN

  std::string rev;  // built back to front
  if (u < 1000000000ull) {
    int prec = 0;
    rev.push_back('s');
    if (u == 0) return "0s";
    if (u < 1000ull) {
      prec = 0;
      rev.push_back('n');
    } else if (u < 1000000ull) {
      prec = 3;
      rev += "\xB5\xC2";  // U+00B5 micro sign, reversed
    } else {
      prec = 6;
      rev.push_back('m');
    }
    // For 1100 ns the precision is 3: two zeros are dropped, "1" and "." are written and 1 is
    // returned, which makes "1.1µs".
    u = appendFracReversed(rev, u, prec);
    appendIntReversed(rev, u);
  } else {
    rev.push_back('s');
    u = appendFracReversed(rev, u, 9);
    appendIntReversed(rev, u % 60);
    u /= 60;
    // Larger units appear only when reached, but the smaller ones are then written even if zero:
    // 3600 s gives "1h0m0s".
    if (u > 0) {
      rev.push_back('m');
      appendIntReversed(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        appendIntReversed(rev, u);
      }
    }
  }
  if (neg) rev.push_back('-');
  std::reverse(rev.begin(), rev.end());
  return rev;
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  auto invalid = [&] { return Fail(Error("time: invalid duration " + timeQuote(orig))); };
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit, and only when it is exactly "0" after the sign.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    size_t before = s.size();
    if (!leadingInt(s, v)) return invalid();
    bool pre = before != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      leadingFraction(s, f, scale);
      post = at != s.size();
    }
    // Digits on either side of the point are enough: "5.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    size_t i = 0;
    for (; i < s.size(); i++) {
      char c = s[i];
      // The unit runs up to the next digit or point, so "1h 30m" yields the unit "h " with its
      // space, which is unknown.
      if (c == '.' || (c >= '0' && c <= '9')) break;
    }
    if (i == 0) return Fail(Error("time: missing unit in duration " + timeQuote(orig)));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = unitValue(u);
    if (unit == 0) {
      return Fail(Error("time: unknown unit " + timeQuote(u) + " in duration " + timeQuote(orig)));
    }
    // Dividing avoids an overflowing product. For hours the quotient is 2562047, so "3000000h"
    // stops here.
    if (v > kMaxMagnitude / unit) return invalid();
    v *= unit;
    // In "1.5h" f is 5 and scale is 10, so 5 * (3.6e12 / 10) adds 1.8e12 ns, or 30 minutes.
    if (f > 0) {
      // A double keeps fractions of an hour accurate to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      // The sum itself cannot wrap: v was at most 2^63 and a fraction adds no more than one unit.
      if (v > kMaxMagnitude) return invalid();
    }
    // Checked before adding: two near-2^63 terms would wrap a plain sum.
    if (v > kMaxMagnitude - d) return invalid();
    d += v;
  }
  // Negated while unsigned, because 2^63 has no positive int64_t; its negation converts to
  // INT64_MIN.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(~d + 1));
  if (d > kMaxMagnitude - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

}  // namespace vl
