/*
 * Keeps resource amounts as signed 128-bit counts of billionths and does parsing, arithmetic and
 * printing on those integers. Parsing collects the digits, turns the suffix into a binary factor
 * or a power of ten, and scales once at the end; printing goes the other way, guided by the
 * remembered format, which comparisons ignore. Amounts stay within kLimit, far enough below the
 * 128-bit maximum of about 1.7 * 10^38 that adding two of them cannot overflow before the result
 * is clamped.
 */
#include "internal/quorlane/kube/quantity.h"

#include <array>

namespace vl::kube {
namespace {

using i128 = __int128;

constexpr size_t kMaxText = 64;
constexpr int kMaxDigits = 30;
constexpr int kMaxExponent = 30;

// Valid up to n = 38; 10^39 no longer fits in 128 bits.
constexpr i128 pow10(int n) {
  i128 v = 1;
  for (int i = 0; i < n; ++i) v *= 10;
  return v;
}
// Every amount stays within this many billionths (10^27 units).
constexpr i128 kLimit = pow10(36);
constexpr i128 kNano = pow10(9);

std::string toText(i128 v) {
  if (v == 0) return "0";
  bool neg = v < 0;
  if (neg) v = -v;
  std::string s;
  while (v > 0) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  if (neg) s.insert(s.begin(), '-');
  return s;
}

i128 clamp(i128 v) {
  return v > kLimit ? kLimit : (v < -kLimit ? -kLimit : v);
}

}  // namespace

Quantity Quantity::FromInt(int64_t v) {
  Quantity q;
  q.nanos_ = static_cast<i128>(v) * kNano;
  return q;
}

// For "1.5Gi" the digits give mant 15 and frac 1, and the suffix gives mult 2^30. The product
// 16106127360 is then multiplied by 10^8, which is 1610612736 units in billionths.
Result<Quantity> Quantity::Parse(std::string_view s) {
  auto bad = [&] {
    return Failf("quantities must match the regular expression '{}'",
                 "^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$");
  };
  if (s.empty() || s.size() > kMaxText) return bad();
  size_t i = 0;
  bool neg = false;
  // Consumes one sign at most; in "--1" the second one stops the digit loop before any digit is
  // seen, and the text is refused.
  if (s[i] == '+' || s[i] == '-') neg = s[i++] == '-';
  i128 mant = 0;
  int digits = 0, frac = 0;
  bool any = false, dot = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '.') {
      if (dot) return bad();
      dot = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    any = true;
    // Leading zeros do not count toward kMaxDigits, so the limit applies to significant digits.
    if (mant == 0 && c == '0') {
      if (dot) ++frac;  // leading zeros of a fraction still scale it
      continue;
    }
    if (++digits > kMaxDigits) return bad();
    mant = mant * 10 + (c - '0');
    if (dot) ++frac;
  }
  if (!any) return bad();
  std::string_view suf = s.substr(i);
  Quantity q;
  i128 mult = 1;
  int dexp = 0;
  static constexpr std::array<std::string_view, 6> kBin = {"Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};
  static constexpr std::string_view kDec = "num kMGTPE";  // index 3 is the empty suffix
  bool matched = false;
  for (size_t k = 0; k < kBin.size(); ++k) {
    if (suf == kBin[k]) {
      mult = static_cast<i128>(1) << (10 * (k + 1));
      q.format_ = Format::kBinarySI;
      matched = true;
    }
  }
  if (!matched && suf.empty()) matched = true;
  if (!matched && suf.size() == 1) {
    auto p = kDec.find(suf[0]);
    // The exponent is the distance from index 3 in steps of three: m at 2 gives -3, k at 4 gives
    // 3, E at 9 gives 18. Index 3 itself is a space and must not match as a suffix.
    if (p != std::string_view::npos && p != 3) {
      dexp = (static_cast<int>(p) - 3) * 3;
      matched = true;
    }
  }
  // A lone "E" was already taken above as a suffix, so "1E" is 10^18 while "1E2" is 100.
  if (!matched && (suf[0] == 'e' || suf[0] == 'E')) {
    std::string_view e = suf.substr(1);
    bool eneg = false;
    if (!e.empty() && (e[0] == '+' || e[0] == '-')) {
      eneg = e[0] == '-';
      e.remove_prefix(1);
    }
    if (e.empty() || e.size() > 3) return bad();
    int v = 0;
    for (char c : e) {
      if (c < '0' || c > '9') return bad();
      v = v * 10 + (c - '0');
    }
    if (v > kMaxExponent) return bad();
    dexp = eneg ? -v : v;
    q.format_ = Format::kDecimalExponent;
    matched = true;
  }
  if (!matched) return bad();

  // Divides instead of multiplying, so the test itself cannot overflow.
  if (mant > kLimit / mult) return Failf("quantity {} is too large", s);
  i128 n = mant * mult;
  // Powers of ten still missing to reach billionths. "250m" gives 9 - 0 - 3 = 6, hence 250000000;
  // "0.1n" gives 9 - 1 - 9 = -1 and takes the rounding branch.
  int d = 9 - frac + dexp;
  if (d >= 0) {
    for (int k = 0; k < d; ++k) {
      if (n > kLimit / 10) return Failf("quantity {} is too large", s);
      n *= 10;
    }
  } else if (n != 0) {
    // Finer than a billionth: round up to the next one.
    i128 div = -d > 37 ? pow10(37) : pow10(-d);
    // The divisor stops at 10^37, which still fits and exceeds every n, so tinier amounts end up
    // as one billionth. The sign is applied later, so negative amounts round away from zero.
    i128 r = n / div;
    if (n % div != 0 || r == 0) ++r;
    n = r;
  }
  q.nanos_ = neg ? -n : n;
  return q;
}

Quantity& Quantity::operator+=(const Quantity& o) {
  // A zero takes on the other side's format, so a total started from the default prints in the
  // style of the first non-zero amount added.
  if (nanos_ == 0 && o.nanos_ != 0) format_ = o.format_;
  nanos_ = clamp(nanos_ + o.nanos_);
  return *this;
}

Quantity& Quantity::operator-=(const Quantity& o) {
  if (nanos_ == 0 && o.nanos_ != 0) format_ = o.format_;
  nanos_ = clamp(nanos_ - o.nanos_);
  return *this;
}

Quantity Quantity::Times(int64_t n) const {
  Quantity q = *this;
  if (n == 0 || nanos_ == 0) {
    q.nanos_ = 0;
    return q;
  }
  // Widens before negating, because the smallest int64_t has no positive counterpart in its own
  // type.
  i128 m = n < 0 ? -static_cast<i128>(n) : static_cast<i128>(n);
  i128 a = nanos_ < 0 ? -nanos_ : nanos_;
  i128 r = a > kLimit / m ? kLimit : a * m;
  q.nanos_ = ((nanos_ < 0) != (n < 0)) ? -r : r;
  return q;
}

int64_t Quantity::CeilInt() const {
  i128 w = nanos_ / kNano;
  // Division truncates toward zero, which is already the ceiling for negative amounts: 1500m gives
  // 2, -1500m gives -1.
  if (nanos_ % kNano > 0) ++w;
  return static_cast<int64_t>(w);
}

std::string Quantity::String() const {
  if (nanos_ == 0) return "0";
  i128 mag = nanos_ < 0 ? -nanos_ : nanos_;
  std::string sign = nanos_ < 0 ? "-" : "";
  // Binary suffixes need a whole number of at least 1024 units; anything else falls through to
  // decimal. 1.5Gi is 1610612736 units, divides by 1024 twice and prints as "1536Mi".
  if (format_ == Format::kBinarySI && mag % kNano == 0 && mag / kNano >= 1024) {
    static constexpr std::array<std::string_view, 7> kSuf = {"",   "Ki", "Mi", "Gi",
                                                             "Ti", "Pi", "Ei"};
    i128 units = mag / kNano;
    size_t k = 0;
    while (k + 1 < kSuf.size() && units % 1024 == 0) {
      units /= 1024;
      ++k;
    }
    return sign + toText(units) + std::string(kSuf[k]);
  }
  // Decimal: the largest power of a thousand that leaves a whole number.
  int e = -9;
  i128 m = mag;
  // For 1.5 the count 1500000000 is divided twice, leaving 1500 with e at -3, which prints as
  // "1500m".
  while (e < 18 && m % 1000 == 0) {
    m /= 1000;
    e += 3;
  }
  std::string suffix;
  if (format_ == Format::kDecimalExponent) {
    if (e != 0) suffix = "e" + std::to_string(e);
  } else {
    static constexpr std::string_view kDec[] = {"n", "u", "m", "", "k", "M", "G", "T", "P", "E"};
    suffix = std::string(kDec[(e + 9) / 3]);
  }
  return sign + toText(m) + suffix;
}

}  // namespace vl::kube
