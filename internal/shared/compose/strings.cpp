/*
 * Supplies the compose code with trimming, joining, quoting, strict number parsing and name
 * checks. The number parsers return nullopt unless the whole text is consumed, so callers need no
 * separate check for trailing characters. The name checks compare ASCII ranges directly, so the
 * locale has no effect on them.
 */
#include "internal/shared/compose/strings.h"
#include "internal/shared/compose/project.h"

#include <algorithm>

#include <charconv>
#include <limits>

#include "internal/shared/text/quote.h"

namespace vl::compose::internal {

// The result is a view into the input and must not outlive it.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string Quote(std::string_view s) {
  return vl::Quote(s);
}

std::string QuotedList(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out += ", ";
    out += vl::Quote(items[i]);
  }
  return out;
}

std::optional<double> ParseFloat(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // One sign is already gone, so another means bad input; without this test from_chars would
  // accept the '-' in "+-5".
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  double d = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), d);
  if (r.ec == std::errc::result_out_of_range) return std::nullopt;
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return neg ? -d : d;
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  uint64_t u = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), u);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!neg && u > kMax) return std::nullopt;
  // The negative range reaches one further. For "-9223372036854775808", u is 2^63, and 0 - u wraps
  // to the bit pattern of the smallest int64_t.
  if (neg && u > kMax + 1) return std::nullopt;
  return neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
}

}  // namespace vl::compose::internal

namespace vl::compose {

namespace {
bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}
}  // namespace

bool IsServiceName(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), nameChar);
}

// Stricter than a service name: "a" is too short and "_db" starts wrongly, while "db" passes.
bool IsVolumeName(std::string_view s) {
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  return s.size() >= 2 && alnum(s[0]) && std::all_of(s.begin() + 1, s.end(), nameChar);
}

}  // namespace vl::compose
