#pragma once
// Instants to the microsecond (the server writes nanoseconds; the app keeps
// microseconds), with the local/UTC view the app's screens distinguish: times
// read from the server's text are UTC, times made from Unix numbers are local.
// Local means the system time zone (TZ), looked up on every conversion.

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/shared/errors/error.h"

namespace vl::app {

// Calendar fields of an instant in one zone.
struct CivilTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;
  int offsetSeconds = 0;  // east of UTC
};

class Instant {
 public:
  constexpr Instant() = default;
  static constexpr Instant fromMicros(int64_t micros, bool utc = true) {
    return Instant(micros, utc);
  }
  // Unix seconds as a local instant (the app's rule for server numbers).
  static constexpr Instant fromUnixSeconds(int64_t seconds) {
    return Instant(seconds * 1'000'000, false);
  }
  static Instant now();

  // RFC 3339 date-time; "Z" or a numeric offset gives that instant in UTC,
  // text without either is read as local time. Fraction digits beyond the
  // sixth are dropped.
  static Result<Instant> parse(std::string_view text);

  constexpr int64_t micros() const { return micros_; }
  constexpr bool isUtc() const { return utc_; }
  constexpr Instant toUtc() const { return Instant(micros_, true); }
  constexpr Instant toLocal() const { return Instant(micros_, false); }

  // Fields in the instant's own view (UTC, or the system time zone).
  CivilTime civil() const;
  // ISO 8601 in UTC with milliseconds: "2026-03-05T09:07:42.123Z".
  std::string toIsoUtcMillis() const;

  // Two instants are equal when they are the same moment, whatever their view.
  friend constexpr bool operator==(Instant a, Instant b) { return a.micros_ == b.micros_; }
  friend constexpr std::strong_ordering operator<=>(Instant a, Instant b) {
    return a.micros_ <=> b.micros_;
  }
  friend constexpr std::chrono::microseconds operator-(Instant a, Instant b) {
    return std::chrono::microseconds(a.micros_ - b.micros_);
  }

 private:
  constexpr Instant(int64_t micros, bool utc) : micros_(micros), utc_(utc) {}
  int64_t micros_ = 0;
  bool utc_ = true;
};

}  // namespace vl::app
