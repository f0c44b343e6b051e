/*
 * Parses cron expressions into bit sets and finds the next matching time by walking the calendar.
 * Each of the five fields becomes a mask in which bit n stands for value n, so lists, ranges,
 * steps and names need no further handling after parsing. Descriptors such as @daily are rewritten
 * as five fields first, while @every stores only a period. Next adds that period when there is
 * one, and otherwise tests the masks day by day, then by hour and minute.
 */
#include "internal/shared/cron/cron.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <string>
#include <vector>

#include "internal/shared/text/duration.h"

namespace vl::cron {

constexpr std::chrono::seconds kMaxEvery = std::chrono::hours(24 * 365 * 100);

namespace {

using namespace std::chrono;

struct Bounds {
  int min;
  int max;
  const char* const* names;  // indexed from `min`; null when the field has none
};

constexpr const char* kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr const char* kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

constexpr Bounds kMinute{0, 59, nullptr};
constexpr Bounds kHour{0, 23, nullptr};
constexpr Bounds kDom{1, 31, nullptr};
constexpr Bounds kMonth{1, 12, kMonthNames};
// 7 is accepted as Sunday, as most crons do.
constexpr Bounds kDow{0, 7, kDayNames};

// Keeps empty parts, so the result has at least one element and callers may read index 0: "1,,2"
// gives "1", "" and "2", and number() later refuses the empty one.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    out.push_back(
        s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) return out;
    start = p + 1;
  }
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Names are matched whole and without regard to case, counted from the field's minimum: "Mar" is
// index 2, so 1 + 2 = 3. The upper limit is not checked here but in addRange.
Result<int> number(std::string_view s, const Bounds& b) {
  if (b.names) {
    std::string l = lower(s);
    int count = b.max - b.min + 1;
    // The weekday field spans 0 to 7, eight values, but has seven names; an eighth step would read
    // past the array.
    if (b.names == kDayNames) count = 7;
    for (int i = 0; i < count; ++i)
      if (l == b.names[i]) return b.min + i;
  }
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that is not a digit, so the end pointer must be
  // compared to refuse "5x".
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v < 0)
    return Failf("failed to parse int from {}", s);
  return v;
}

// One comma-separated part: "*", "?", "n", "n-m", each with an optional "/step".
Status addRange(std::string_view expr, const Bounds& b, uint64_t& bits, bool& star) {
  auto range_step = split(expr, '/');
  if (range_step.size() > 2) return Failf("too many slashes: {}", expr);
  auto low_high = split(range_step[0], '-');
  if (low_high.size() > 2) return Failf("too many hyphens: {}", expr);
  int start = 0, end = 0;
  bool is_star = false;
  if (low_high[0] == "*" || low_high[0] == "?") {
    if (low_high.size() > 1) return Failf("failed to parse int from {}", range_step[0]);
    start = b.min;
    end = b.max == 7 ? 6 : b.max;
    is_star = true;
  } else {
    auto s = number(low_high[0], b);
    if (!s) return Fail(s.error());
    start = end = *s;
    if (low_high.size() == 2) {
      auto e = number(low_high[1], b);
      if (!e) return Fail(e.error());
      end = *e;
    }
  }
  int step = 1;
  if (range_step.size() == 2) {
    auto st = number(range_step[1], Bounds{0, 0, nullptr});
    if (!st) return Fail(st.error());
    step = *st;
    // "n/step" runs from n to the field's end.
    if (!is_star && low_high.size() == 1) end = b.max == 7 ? 6 : b.max;
    if (step > 1) is_star = false;
  }
  if (start < b.min)
    return Failf("beginning of range ({}) below minimum ({}): {}", start, b.min, expr);
  if (end > b.max) return Failf("end of range ({}) above maximum ({}): {}", end, b.max, expr);
  if (start > end)
    return Failf("beginning of range ({}) beyond end of range ({}): {}", start, end, expr);
  // A step of 0 would keep the loop below from ever ending.
  if (step == 0) return Failf("step of range should be a positive number: {}", expr);
  // In the minute field "10-30/10" sets bits 10, 20 and 30. In the weekday field "5-7" sets bits
  // 5, 6 and 0, because 7 folds onto Sunday.
  for (int i = start; i <= end; i += step) bits |= uint64_t{1} << (b.max == 7 && i == 7 ? 0 : i);
  // Set but never cleared, so one star among the comma-separated parts marks the whole field.
  if (is_star) star = true;
  return Ok();
}

Result<uint64_t> field(std::string_view f, const Bounds& b, bool* star = nullptr) {
  uint64_t bits = 0;
  bool s = false;
  for (auto part : split(f, ',')) {
    if (auto st = addRange(part, b, bits, s); !st) return Fail(st.error());
  }
  if (star) *star = s;
  return bits;
}

std::string_view descriptor(std::string_view name) {
  if (name == "@yearly" || name == "@annually") return "0 0 1 1 *";
  if (name == "@monthly") return "0 0 1 * *";
  if (name == "@weekly") return "0 0 * * 0";
  if (name == "@daily" || name == "@midnight") return "0 0 * * *";
  if (name == "@hourly") return "0 * * * *";
  return {};
}

// A run of blanks counts as one separator, and blanks at either end add no field. The views point
// into the caller's text, which must outlive them.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    size_t j = i;
    while (j < s.size() && !(s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\r')) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

Result<Schedule> Parse(std::string_view expr) {
  // Nothing a person types is longer; a bound keeps the parser's work small.
  if (expr.size() > 1024) return Failf("expression longer than 1024 characters");
  auto fs = fields(expr);
  if (fs.empty()) return Failf("empty spec string");
  Schedule s;
  if (fs[0].starts_with("@")) {
    if (fs[0] == "@every") {
      if (fs.size() != 2) return Failf("@every requires exactly one duration");
      auto d = ParseDuration(fs[1]);
      if (!d) return Failf("failed to parse duration @every {}: {}", fs[1], d.error().Message());
      auto secs = duration_cast<seconds>(*d);
      // Next() adds it to a clock that ends in 2262.
      if (secs > kMaxEvery)
        return Failf("failed to parse duration @every {}: at most {}h (100 years)", fs[1],
                     duration_cast<hours>(kMaxEvery).count());
      // Periods below one second are raised to one. Zero must not be stored, since Next takes a
      // positive every_ as the sign of an @every schedule.
      s.every_ = secs < seconds(1) ? seconds(1) : secs;
      return s;
    }
    auto d = descriptor(fs[0]);
    if (d.empty() || fs.size() != 1) return Failf("unrecognized descriptor: {}", expr);
    fs = fields(d);
  }
  if (fs.size() != 5) {
    std::string list;
    for (auto f : fs) list += (list.empty() ? "" : " ") + std::string(f);
    return Failf("expected exactly 5 fields, found {}: [{}]", fs.size(), list);
  }
  auto mi = field(fs[0], kMinute);
  if (!mi) return Fail(mi.error());
  auto h = field(fs[1], kHour);
  if (!h) return Fail(h.error());
  auto dom = field(fs[2], kDom, &s.dom_star_);
  if (!dom) return Fail(dom.error());
  auto mo = field(fs[3], kMonth);
  if (!mo) return Fail(mo.error());
  auto dow = field(fs[4], kDow, &s.dow_star_);
  if (!dow) return Fail(dow.error());
  s.minute_ = *mi;
  // The highest bits here are 23, 31, 12 and 6, so 32 bits hold these four masks; minutes reach
  // bit 59 and are not narrowed.
  s.hour_ = static_cast<uint32_t>(*h);
  s.dom_ = static_cast<uint32_t>(*dom);
  s.month_ = static_cast<uint32_t>(*mo);
  s.dow_ = static_cast<uint32_t>(*dow);
  return s;
}

std::optional<Time> Schedule::Next(Time t) const {
  if (every_ > seconds(0)) {
    // Compares by subtracting from the clock's maximum, because adding the period first could
    // overflow.
    if (floor<seconds>(t) > floor<seconds>(Time::max()) - every_) return std::nullopt;
    return floor<seconds>(t) + every_;
  }
  // The search begins at the next whole minute, so the result is later than t: both 10:05:00 and
  // 10:05:30 start at 10:06.
  auto start = floor<minutes>(t) + minutes(1);
  auto day0 = floor<days>(start);
  int h0 = static_cast<int>(duration_cast<hours>(start - day0).count());
  int m0 = static_cast<int>(duration_cast<minutes>(start - day0).count() % 60);
  // Eight years cover every date that exists at all (29 February included).
  for (int i = 0; i < 8 * 366 + 1; ++i) {
    sys_days day = day0 + days(i);
    year_month_day ymd(day);
    unsigned mon = static_cast<unsigned>(ymd.month());
    unsigned dom = static_cast<unsigned>(ymd.day());
    // c_encoding() counts from Sunday as 0 to Saturday as 6, matching the bits that parsing sets.
    unsigned dow = weekday(day).c_encoding();
    if (!(month_ >> mon & 1)) continue;
    bool dom_ok = dom_ >> dom & 1, dow_ok = dow_ >> dow & 1;
    // With a star in either day field both must match, so the restricted one decides. With both
    // restricted one match is enough: "0 0 13 * 5" fires on each 13th and also on each Friday.
    bool day_ok = (dom_star_ || dow_star_) ? (dom_ok && dow_ok) : (dom_ok || dow_ok);
    if (!day_ok) continue;
    for (int hh = i == 0 ? h0 : 0; hh < 24; ++hh) {
      if (!(hour_ >> hh & 1)) continue;
      // The starting minute counts only within the starting hour. From 10:40 with minute 30 and
      // hours 10-11, hour 10 yields nothing and hour 11 is searched from 0, giving 11:30.
      for (int mm = (i == 0 && hh == h0) ? m0 : 0; mm < 60; ++mm) {
        if (minute_ >> mm & 1) return Time(day) + hours(hh) + minutes(mm);
      }
    }
  }
  // Reached by a date that does not exist, such as "0 0 30 2 *".
  return std::nullopt;
}

}  // namespace vl::cron
