/*
 * Converts between clock instants and RFC 3339 text. The three formatters share split, which
 * breaks an instant into UTC fields, and base, which prints them to the second; they differ only
 * in the fraction. ParseRFC3339 reads left to right with one shared position, then checks the
 * calendar, the time of day and the clock's range before it builds the result.
 */
#include "internal/shared/text/timefmt.h"

#include <cstdint>

#include <fmt/format.h>

#include "internal/shared/text/quote.h"

namespace vl {
namespace {
using namespace std::chrono;

struct Parts {
  int year;
  unsigned month, day, hour, minute, second;
  int64_t nanos;  // 0..999'999'999
};

Parts split(SysTime t) {
  auto ns = time_point_cast<nanoseconds>(t);
  // Rounds down, not toward zero, so instants before 1970 get the earlier day and a non-negative
  // rest: -0.25 s is 1969-12-31 plus 86399.75 s.
  auto day = floor<days>(ns);
  year_month_day ymd{day};
  auto rest = ns - day;  // within [0, 1 day)
  int64_t r = rest.count();
  Parts p;
  p.year = static_cast<int>(ymd.year());
  p.month = static_cast<unsigned>(ymd.month());
  p.day = static_cast<unsigned>(ymd.day());
  p.nanos = r % 1000000000;
  int64_t secs = r / 1000000000;
  p.hour = static_cast<unsigned>(secs / 3600);
  p.minute = static_cast<unsigned>(secs / 60 % 60);
  p.second = static_cast<unsigned>(secs % 60);
  return p;
}

std::string base(const Parts& p) {
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", p.year, p.month, p.day, p.hour,
                     p.minute, p.second);
}
}  // namespace

std::string FormatRFC3339(SysTime t) {
  Parts p = split(t);
  std::string out = base(p);
  if (p.nanos != 0) {
    // Padding to nine digits before trimming keeps the place value: 1000 ns is 000001000, then
    // 000001.
    std::string frac = fmt::format("{:09d}", p.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

std::string FormatRFC3339Seconds(SysTime t) {
  return base(split(t)) + "Z";
}

std::string FormatRFC3339Millis(SysTime t) {
  Parts p = split(t);
  // Integer division cuts off and does not round: 999999 ns prints as .000.
  return fmt::format("{}.{:03d}Z", base(p), p.nanos / 1000000);
}

Result<SysTime> ParseRFC3339(std::string_view s) {
  auto bad = [&](std::string_view why) {
    return Fail(Errorf("parsing time {} as RFC 3339: {}", Quote(s), why));
  };
  size_t i = 0;
  // Reads exactly n digits.
  auto num = [&](size_t n, int& out) {
    if (i + n > s.size()) return false;
    int v = 0;
    for (size_t k = 0; k < n; k++) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += n;
    out = v;
    return true;
  };
  auto lit = [&](char a, char b = 0) {
    // The test on b keeps a NUL byte in the input from matching when no second character was
    // given.
    if (i < s.size() && (s[i] == a || (b && s[i] == b))) {
      i++;
      return true;
    }
    return false;
  };
  int y, mo, d, h, mi, sec;
  if (!num(4, y) || !lit('-') || !num(2, mo) || !lit('-') || !num(2, d)) return bad("bad date");
  if (!lit('T', 't')) return bad("missing 'T'");
  if (!num(2, h) || !lit(':') || !num(2, mi) || !lit(':') || !num(2, sec)) return bad("bad time");
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    size_t digits = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++, digits++) {
      // Digits after the ninth are consumed but dropped, so nanos cannot overflow.
      if (digits < 9) nanos = nanos * 10 + (s[i] - '0');
    }
    if (digits == 0) return bad("bad fraction");
    // Scales a short fraction to nanoseconds: .25 gives 25, and seven more factors of ten make
    // 250000000.
    for (size_t k = digits; k < 9; k++) nanos *= 10;
  }
  int offset_sec = 0;
  if (lit('Z', 'z')) {
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i] == '-' ? -1 : 1;
    i++;
    int oh, om;
    if (!num(2, oh) || !lit(':') || !num(2, om) || oh > 23 || om > 59) return bad("bad offset");
    offset_sec = sign * (oh * 3600 + om * 60);
  } else {
    return bad("missing time zone");
  }
  if (i != s.size()) return bad("extra text");
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return bad("day out of range");
  if (h > 23 || mi > 59 || sec > 59) return bad("time out of range");
  // The offset is subtracted to reach UTC: 18:30:00+01:30 becomes 17:00:00. The sum stays in whole
  // seconds, wide enough for years 0 to 9999, until the range check has passed.
  auto tp = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} - seconds{offset_sec};
  // The clock counts nanoseconds in 64 bits: later or earlier would wrap around.
  constexpr auto kMin = floor<seconds>(system_clock::time_point::min()) + seconds{1};
  // The one-second margin leaves room for the fraction that is added after the check.
  constexpr auto kMax = floor<seconds>(system_clock::time_point::max()) - seconds{1};
  if (tp < kMin || tp > kMax)
    return bad("outside the supported range, 1677-09-21T00:12:44Z to 2262-04-11T23:47:15Z");
  return time_point_cast<system_clock::duration>(tp + nanoseconds{nanos});
}

}  // namespace vl
