#pragma once
// Small text helpers shared by the package's source files.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl::compose::internal {

// Trims ASCII white space (space, tab, line feed, carriage return, vertical tab, form feed).
std::string_view TrimSpace(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// Go's %q of a text.
std::string Quote(std::string_view s);
// The items, each quoted as by %q, joined with ", ".
std::string QuotedList(const std::vector<std::string>& items);
// A decimal floating-point number as Go's strconv.ParseFloat reads one (an
// optional sign, digits with a fraction and exponent, "inf", "nan").
std::optional<double> ParseFloat(std::string_view s);
// A base-10 signed 64-bit integer with an optional sign.
std::optional<int64_t> ParseInt64(std::string_view s);

}  // namespace vl::compose::internal
