#pragma once
// Durations in the unit-suffixed text form used everywhere a person reads or
// types one ("1m30s", "15m", "1h30m", "500ms"), identical to Go's
// time.Duration.String and time.ParseDuration so both sides of every wire agree.

#include <chrono>
#include <string>
#include <string_view>

#include "internal/shared/errors/error.h"

namespace vl {

// "1h2m3.5s", "500ms", "1.5µs" (micro sign U+00B5), "0s", "-1m30s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Accepts a signed sequence of decimal numbers with optional fraction and a unit
// each: ns, us, µs (U+00B5), μs (U+03BC), ms, s, m, h; "0" alone is zero.
// Errors read like `time: invalid duration "1x"`.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace vl
