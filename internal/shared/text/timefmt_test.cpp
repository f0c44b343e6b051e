/*
 * Checks the three formatters and the parser against instants built by the helper at, then sends
 * the current time through both directions. The accepted inputs cover offsets, fractions and
 * lowercase letters; the rejected ones cover broken syntax, impossible dates and times, and
 * instants the clock cannot hold.
 */
#include "internal/shared/text/timefmt.h"

#include <gtest/gtest.h>

namespace vl {
namespace {
using namespace std::chrono;

// Builds the expected instant with chrono's calendar types, so the expectations do not depend on
// the code under test. The fields are taken as UTC and are not validated.
SysTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds frac = 0ns) {
  return time_point_cast<system_clock::duration>(sys_days{year{y} / mo / d} + hours{h} +
                                                 minutes{mi} + seconds{s} + frac);
}

TEST(FormatRFC3339, TrimsFractionLikeGo) {
  struct Case {
    SysTime t;
    const char* nano;
    const char* secs;
    const char* millis;
  };
  const Case cases[] = {
      {at(2026, 12, 15, 17, 0, 0), "2026-12-15T17:00:00Z", "2026-12-15T17:00:00Z",
       "2026-12-15T17:00:00.000Z"},
      {at(2026, 12, 15, 17, 0, 0, 500ms), "2026-12-15T17:00:00.5Z", "2026-12-15T17:00:00Z",
       "2026-12-15T17:00:00.500Z"},
      {at(2024, 2, 29, 23, 59, 59, 123456789ns), "2024-02-29T23:59:59.123456789Z",
       "2024-02-29T23:59:59Z", "2024-02-29T23:59:59.123Z"},
      {at(2024, 1, 2, 3, 4, 5, 1000ns), "2024-01-02T03:04:05.000001Z", "2024-01-02T03:04:05Z",
       "2024-01-02T03:04:05.000Z"},
      {at(1970, 1, 1, 0, 0, 0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z",
       "1970-01-01T00:00:00.000Z"},
      // Before the epoch the fraction still counts forward from the second.
      {at(1969, 12, 31, 23, 59, 59, 750ms), "1969-12-31T23:59:59.75Z", "1969-12-31T23:59:59Z",
       "1969-12-31T23:59:59.750Z"},
  };
  // Each instant goes through all three forms. The 1000 ns row shows the difference: .000001, no
  // fraction, and .000.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t), c.nano);
    EXPECT_EQ(FormatRFC3339Seconds(c.t), c.secs);
    EXPECT_EQ(FormatRFC3339Millis(c.t), c.millis);
  }
}

TEST(ParseRFC3339, AcceptsOffsetsAndFractions) {
  struct Case {
    const char* in;
    SysTime want;
  };
  // Rows with an offset expect the UTC instant: 23:00 at -01:00 is midnight of the next day, here
  // in the next year. In the last row the tenth fraction digit is dropped.
  const Case cases[] = {
      {"2026-12-15T17:00:00Z", at(2026, 12, 15, 17, 0, 0)},
      {"2026-12-15T17:00:00.5Z", at(2026, 12, 15, 17, 0, 0, 500ms)},
      {"2026-12-15t17:00:00z", at(2026, 12, 15, 17, 0, 0)},
      {"2026-12-15T18:30:00+01:30", at(2026, 12, 15, 17, 0, 0)},
      {"2026-12-15T12:00:00.25-05:00", at(2026, 12, 15, 17, 0, 0, 250ms)},
      {"2026-12-31T23:00:00-01:00", at(2027, 1, 1, 0, 0, 0)},
      {"2024-02-29T00:00:00.123456789Z", at(2024, 2, 29, 0, 0, 0, 123456789ns)},
      {"2024-02-29T00:00:00.1234567891Z", at(2024, 2, 29, 0, 0, 0, 123456789ns)},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    // Ends the test on a failed parse, before the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(ParseRFC3339, RejectsMalformed) {
  // The last three inputs are valid dates outside the range of 64-bit nanoseconds, so they must
  // fail and not wrap around. 2023-02-29 fails because 2023 is not a leap year.
  for (const char* in :
       {"", "2026-12-15", "2026-12-15 17:00:00Z", "2026-12-15T17:00:00", "2026-12-15T17:00Z",
        "2026-13-01T00:00:00Z", "2023-02-29T00:00:00Z", "2026-12-15T24:00:00Z",
        "2026-12-15T17:60:00Z", "2026-12-15T17:00:60Z", "2026-12-15T17:00:00.Z",
        "2026-12-15T17:00:00+0100", "2026-12-15T17:00:00+24:00", "2026-12-15T17:00:00Zjunk",
        "26-12-15T17:00:00Z", "2262-04-12T00:00:00Z", "1677-09-21T00:00:00Z",
        "9999-12-31T23:59:59Z"}) {
    auto got = ParseRFC3339(in);
    EXPECT_FALSE(got.has_value()) << in;
    if (!got) {
      EXPECT_NE(got.error().Message().find("parsing time"), std::string::npos);
    }
  }
}

TEST(RFC3339, RoundTripsNanoseconds) {
  // The text holds nine fraction digits, so a clock that ticks in nanoseconds or coarser comes
  // back equal.
  auto now = system_clock::now();
  auto back = ParseRFC3339(FormatRFC3339(now));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, now);
}

}  // namespace
}  // namespace vl
