/*
 * Converts between date-time text, a count of microseconds since 1970 and calendar fields. parse
 * checks the text and computes the count, using its own calendar arithmetic when a zone is given
 * and the system's local time rules when not. The flag stored beside the count records which form
 * applies, and civil follows it when it splits the count into fields again. Division rounds down
 * throughout, so that moments before 1970 split correctly.
 */
#include "app/core/instant.h"

#include <fmt/format.h>

#include <ctime>

namespace vl::app {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February therefore
  // belong to the year before.
  y -= m <= 2;
  // Rounds down to a 400-year cycle for negative years too, so that yoe stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March: for 1 April the month term is (153 * 1 + 2) / 5 = 31.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A cycle has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For 1970-01-01
  // itself, era 4 gives 584388 and doe is 135080, which add up to 719468 and leave 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days gathered so far before dividing by 365, or the last days of a cycle
  // would land in the wrong year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Undoes the March count: January and February go back to the next calendar year.
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

bool leap(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}
int daysInMonth(int y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : days[m - 1];
}

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // Plain division cuts towards zero; here -1 divided by 86400 gives -1, the day before.
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Reads exactly n digits at s[pos].
bool digits(std::string_view s, size_t& pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  // Position and result change only once all n digits are read, so a failed call leaves both as
  // they were.
  pos += n;
  out = v;
  return true;
}

}  // namespace

Instant Instant::now() {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return Instant(us.count(), false);
}

Result<Instant> Instant::parse(std::string_view s) {
  auto bad = [&] { return Failf("invalid date-time {:?}", std::string(s.substr(0, 64))); };
  size_t p = 0;
  int y, mo, d, h, mi, sec = 0;
  // Each length test comes before the s[p++] it guards, so text that ends early is refused without
  // reading past it.
  if (!digits(s, p, 4, y) || p >= s.size() || s[p++] != '-' || !digits(s, p, 2, mo) ||
      p >= s.size() || s[p++] != '-' || !digits(s, p, 2, d))
    return bad();
  if (p >= s.size() || (s[p] != 'T' && s[p] != 't' && s[p] != ' ')) return bad();
  ++p;
  if (!digits(s, p, 2, h) || p >= s.size() || s[p++] != ':' || !digits(s, p, 2, mi)) return bad();
  int64_t micro = 0;
  if (p < s.size() && s[p] == ':') {
    ++p;
    if (!digits(s, p, 2, sec)) return bad();
    if (p < s.size() && (s[p] == '.' || s[p] == ',')) {
      ++p;
      size_t start = p;
      int64_t scale = 100000;
      while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
        // The scale reaches 0 after six digits, so further ones are consumed but dropped:
        // ".1234567" gives 123456 microseconds, and ".5" gives 500000.
        if (scale > 0) micro += (s[p] - '0') * scale;
        scale /= 10;
        ++p;
      }
      if (p == start) return bad();
    }
  }
  // The month is tested before daysInMonth, which uses it as an array index. A leap second of 60
  // is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > daysInMonth(y, mo) || h > 23 || mi > 59 || sec > 59)
    return bad();

  bool zoned = false;
  int offset = 0;
  if (p < s.size()) {
    char c = s[p];
    if (c == 'Z' || c == 'z') {
      zoned = true;
      ++p;
    } else if (c == '+' || c == '-') {
      ++p;
      int oh, om = 0;
      if (!digits(s, p, 2, oh)) return bad();
      if (p < s.size() && s[p] == ':') ++p;
      if (p < s.size() && !digits(s, p, 2, om)) return bad();
      if (oh > 23 || om > 59) return bad();
      offset = (oh * 60 + om) * 60 * (c == '-' ? -1 : 1);
      zoned = true;
    }
  }
  if (p != s.size()) return bad();

  if (zoned) {
    // The offset is subtracted to reach UTC: 10:00+02:00 becomes 08:00.
    int64_t secs = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset;
    return Instant(secs * 1'000'000 + micro, true);
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // A negative value lets mktime decide whether daylight saving applies on that date.
  tm.tm_isdst = -1;
  time_t t = std::mktime(&tm);
  if (t == static_cast<time_t>(-1) && !(tm.tm_year == 69 && tm.tm_mon == 11 && tm.tm_mday == 31))
    return bad();
  return Instant(static_cast<int64_t>(t) * 1'000'000 + micro, false);
}

CivilTime Instant::civil() const {
  CivilTime c;
  // Rounding down keeps the microseconds within 0 to 999999: a count of -1 becomes second -1 and
  // microsecond 999999.
  int64_t secs = floorDiv(micros_, 1'000'000);
  c.microsecond = static_cast<int>(micros_ - secs * 1'000'000);
  if (!utc_) {
    time_t t = static_cast<time_t>(secs);
    std::tm tm{};
    if (localtime_r(&t, &tm)) {
      c.year = tm.tm_year + 1900;
      c.month = tm.tm_mon + 1;
      c.day = tm.tm_mday;
      c.hour = tm.tm_hour;
      c.minute = tm.tm_min;
      c.second = tm.tm_sec;
      c.offsetSeconds = static_cast<int>(tm.tm_gmtoff);
      return c;
    }
  }
  // Reached for UTC instants, and also as the fallback when localtime_r fails.
  int64_t days = floorDiv(secs, 86400);
  int64_t rem = secs - days * 86400;
  civilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  return c;
}

std::string Instant::toIsoUtcMillis() const {
  // Converts to UTC first because the text ends in a fixed "Z"; microseconds beyond the
  // millisecond are cut.
  CivilTime c = toUtc().civil();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, c.microsecond / 1000);
}

}  // namespace vl::app
