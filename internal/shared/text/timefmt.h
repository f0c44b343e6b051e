#pragma once
// Timestamps as RFC 3339 in UTC, in the same forms Go's time package writes
// (RFC3339Nano trims trailing zeros of the fraction and drops it when zero).

#include <chrono>
#include <string>
#include <string_view>

#include "internal/shared/errors/error.h"

namespace vl {

using SysTime = std::chrono::system_clock::time_point;

// "2026-12-15T17:00:00Z", "2026-12-15T17:00:00.5Z", "...T17:00:00.123456789Z".
std::string FormatRFC3339(SysTime t);
// Whole seconds only: "2026-12-15T17:00:00Z".
std::string FormatRFC3339Seconds(SysTime t);
// Exactly three fraction digits: "2026-12-15T17:00:00.000Z" (the log line form).
std::string FormatRFC3339Millis(SysTime t);

// Accepts "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)" (also a lowercase t/z), with
// up to nine fraction digits, and returns the instant.
Result<SysTime> ParseRFC3339(std::string_view s);

}  // namespace vl
