/*
 * Converts between C++ values and PostgreSQL's text forms in both directions. On the way out,
 * times, optional texts and lists become statement parameters or JSON members. On the way back,
 * RowReader walks one row from left to right, each read taking the next column, and hands
 * timestamps and arrays to the two parsers here. An integer, time or array that cannot be
 * converted yields a stand-by value and is remembered, so callers read the columns first and check
 * Err() before using them.
 */
#include "internal/quorlane/store/sqlutil.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "internal/shared/text/timefmt.h"

namespace vl::store::sql {

std::string TimeParam(SysTime t) {
  return FormatRFC3339(t);
}

// The ceiling goes towards later times, before the epoch too, and a whole microsecond stays as it
// is: 100 ns past one becomes the next.
std::string CeilTimeParam(SysTime t) {
  auto us = std::chrono::ceil<std::chrono::microseconds>(t.time_since_epoch());
  return TimeParam(SysTime(std::chrono::duration_cast<SysTime::duration>(us)));
}

pg::Param OptTimeParam(const std::optional<SysTime>& t) {
  if (!t) return std::nullopt;
  return TimeParam(*t);
}

pg::Param NullIfEmpty(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

// Quoting each item keeps commas, braces, blanks, an empty text and the word NULL as plain text.
// The items a and b"c give {"a","b\"c"}; no items give {}.
std::string ArrayParam(const std::vector<std::string>& items) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

Status Done(const Result<pg::Rows>& rows) {
  if (!rows) return Fail(rows.error());
  return Ok();
}

void SetTime(nlohmann::json& j, const char* key, const std::optional<SysTime>& t) {
  if (t) j[key] = FormatRFC3339(*t);
}

void SetText(nlohmann::json& j, const char* key, const std::string& s) {
  if (!s.empty()) j[key] = s;
}

namespace {

// Takes exactly `digits` digits. On failure neither pos nor out has changed.
bool readInt(std::string_view s, size_t& pos, size_t digits, int& out) {
  if (pos + digits > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < digits; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += digits;
  out = v;
  return true;
}

bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

Result<SysTime> ParseTimestamp(std::string_view s) {
  auto bad = [&] { return Failf("cannot read timestamp {:?}", std::string(s)); };
  size_t p = 0;
  int y, mo, d, h, mi, sec;
  // The year may have more than four digits, so its length is measured first and readInt then
  // converts just that span.
  size_t ystart = p;
  while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p;
  if (p - ystart < 4) return bad();
  {
    size_t q = ystart;
    if (!readInt(s, q, p - ystart, y)) return bad();
  }
  if (!expect(s, p, '-') || !readInt(s, p, 2, mo) || !expect(s, p, '-') || !readInt(s, p, 2, d))
    return bad();
  if (p < s.size() && (s[p] == ' ' || s[p] == 'T'))
    ++p;
  else
    return bad();
  if (!readInt(s, p, 2, h) || !expect(s, p, ':') || !readInt(s, p, 2, mi) || !expect(s, p, ':') ||
      !readInt(s, p, 2, sec)) {
    return bad();
  }
  int64_t nanos = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    int digits = 0;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      // Digits after the ninth are consumed but dropped, so a finer fraction is cut off, not
      // rounded.
      if (digits < 9) {
        nanos = nanos * 10 + (s[p] - '0');
        ++digits;
      }
      ++p;
    }
    if (digits == 0) return bad();
    // Scales a short fraction to nanoseconds: .5 leaves nanos at 5 with one digit, and eight more
    // factors of ten give 500000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int offset = 0;
  if (p < s.size() && (s[p] == 'Z' || s[p] == 'z')) {
    ++p;
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    int sign = s[p] == '-' ? -1 : 1;
    ++p;
    int oh = 0, om = 0, os = 0;
    if (!readInt(s, p, 2, oh)) return bad();
    if (p < s.size() && s[p] == ':') {
      ++p;
      if (!readInt(s, p, 2, om)) return bad();
      if (p < s.size() && s[p] == ':') {
        ++p;
        if (!readInt(s, p, 2, os)) return bad();
      }
    }
    // The sign covers the minutes and seconds too: -03:30 gives -(10800 + 1800) = -12600.
    offset = sign * (oh * 3600 + om * 60 + os);
  } else {
    return bad();
  }
  // Trailing text is an error, so a date the server marks with BC is not taken for one of our era.
  if (p != s.size()) return bad();
  std::chrono::year_month_day ymd{std::chrono::year(y),
                                  std::chrono::month(static_cast<unsigned>(mo)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  // Up to here month and day are just two digits each; this turns away dates such as 02-30.
  if (!ymd.ok()) return bad();
  // Local time less its offset is UTC: 17:00:00+05:30 becomes 11:30:00.
  auto t = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
           std::chrono::seconds(sec) - std::chrono::seconds(offset);
  return SysTime(std::chrono::duration_cast<SysTime::duration>(t.time_since_epoch() +
                                                               std::chrono::nanoseconds(nanos)));
}

Result<std::vector<std::string>> ParseTextArray(std::string_view s) {
  std::vector<std::string> out;
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') return Failf("cannot read text array");
  size_t p = 1;
  const size_t end = s.size() - 1;
  if (p == end) return out;
  for (;;) {
    std::string item;
    if (p < end && s[p] == '"') {
      ++p;
      while (p < end && s[p] != '"') {
        // Steps over the backslash so that the character after it is taken literally, even a quote
        // that would otherwise end the item.
        if (s[p] == '\\' && p + 1 < end) ++p;
        item += s[p++];
      }
      if (p >= end) return Failf("cannot read text array");
      ++p;
    } else {
      size_t start = p;
      while (p < end && s[p] != ',') ++p;
      item = std::string(s.substr(start, p - start));
      // Only the unquoted word means a missing element; a quoted "NULL" went through the other
      // branch and stays text.
      if (item == "NULL") item.clear();
    }
    out.push_back(std::move(item));
    if (p == end) break;
    if (s[p] != ',') return Failf("cannot read text array");
    ++p;
  }
  return out;
}

std::string RowReader::Text() {
  return row_.Text(col_++);
}

std::optional<std::string> RowReader::OptText() {
  return row_.Value(col_++);
}

int64_t RowReader::Int() {
  return OptInt().value_or(0);
}

// NULL gives nullopt. Text that is not an integer to its last character, such as 12x, or that
// overflows 64 bits gives 0 and records the failure. The column is passed in each case, so later
// reads stay aligned.
std::optional<int64_t> RowReader::OptInt() {
  const auto& v = row_.Value(col_++);
  if (!v) return std::nullopt;
  int64_t out = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), out);
  if (ec != std::errc() || p != v->data() + v->size()) {
    fail(Errorf("cannot read integer {:?}", *v));
    return 0;
  }
  return out;
}

double RowReader::Double() {
  auto v = row_.OptDouble(col_++);
  return v.value_or(0);
}

std::optional<double> RowReader::OptDouble() {
  return row_.OptDouble(col_++);
}

bool RowReader::Bool() {
  return row_.Bool(col_++);
}

// NULL reads as the epoch, as a failed conversion does; Err() tells the two apart.
SysTime RowReader::Time() {
  return OptTime().value_or(SysTime{});
}

std::optional<SysTime> RowReader::OptTime() {
  const auto& v = row_.Value(col_++);
  if (!v) return std::nullopt;
  auto t = ParseTimestamp(*v);
  if (!t) {
    fail(t.error());
    return SysTime{};
  }
  return *t;
}

std::string RowReader::Bytes() {
  return row_.Bytes(col_++);
}

std::vector<std::string> RowReader::TextArray() {
  const auto& v = row_.Value(col_++);
  if (!v) return {};
  auto a = ParseTextArray(*v);
  if (!a) {
    fail(a.error());
    return {};
  }
  return std::move(*a);
}

}  // namespace vl::store::sql
