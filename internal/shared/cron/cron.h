#pragma once
// Cron expressions, evaluated in UTC: the standard five fields (minute, hour,
// day of month, month, day of week) with names, lists, ranges, steps and "?",
// the descriptors ("@hourly", "@daily", ...) and "@every <duration>".
// A day matches when both day fields match, except that when both are
// restricted (neither is "*" or "?") either one suffices.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/shared/errors/error.h"

namespace vl::cron {

using Time = std::chrono::system_clock::time_point;

class Schedule {
 public:
  // The first activation strictly after `t`; nullopt when the expression can
  // never fire (such as "0 0 31 2 *").
  std::optional<Time> Next(Time t) const;

 private:
  friend Result<Schedule> Parse(std::string_view expr);
  uint64_t minute_ = 0;  // bit n: minute n
  uint32_t hour_ = 0;
  uint32_t dom_ = 0;    // bits 1..31
  uint32_t month_ = 0;  // bits 1..12
  uint32_t dow_ = 0;    // bits 0..6, Sunday 0
  bool dom_star_ = false;
  bool dow_star_ = false;
  std::chrono::seconds every_{0};  // "@every": a fixed delay instead of the fields
};

// Errors read like "expected exactly 5 fields, found 3: [a b c]".
Result<Schedule> Parse(std::string_view expr);

}  // namespace vl::cron
