/*
 * Runs tables of cron expressions through Parse and Next and compares the outcome as text. One
 * table gives an expression, a start time and the expected activation; the other gives malformed
 * expressions and the exact message Parse must return. Times go in and out as RFC 3339 strings, so
 * a failed case prints readable dates.
 */
#include "internal/shared/cron/cron.h"

#include <gtest/gtest.h>

#include "internal/shared/text/timefmt.h"

namespace vl::cron {
namespace {

// A timestamp that does not parse marks the test as failed but does not stop it; the epoch stands
// in so the remaining cases still run.
Time at(const char* s) {
  auto t = ParseRFC3339(s);
  EXPECT_TRUE(t) << s;
  return t.value_or(Time{});
}

// Folds three outcomes into one string: "error: ..." when Parse refuses the expression, "never"
// when Next finds no activation, and otherwise the formatted time. An expression refused by
// mistake therefore shows its message in the comparison.
std::string next(const char* expr, const char* from) {
  auto s = Parse(expr);
  if (!s) return "error: " + s.error().Message();
  auto n = s->Next(at(from));
  return n ? FormatRFC3339(*n) : "never";
}

// 2026-12-15 is a Tuesday, which fixes the weekday answers. "5/20" means minutes 5, 25 and 45, so
// 17:26 goes to 17:45. "@every" drops fractions of a second: 17:00:00.700 plus 90s gives 17:01:30,
// and a 10ms delay is raised to one second.
TEST(Cron, NextActivations) {
  struct Case {
    const char* expr;
    const char* from;
    const char* want;
  } cases[] = {
      // Weekdays at 02:00: Friday evening goes to Monday.
      {"0 2 * * 1-5", "2026-12-18T22:00:00Z", "2026-12-21T02:00:00Z"},
      {"0 2 * * 1-5", "2026-12-21T01:59:59Z", "2026-12-21T02:00:00Z"},
      // Strictly after: the activation itself moves on.
      {"0 2 * * 1-5", "2026-12-21T02:00:00Z", "2026-12-22T02:00:00Z"},
      {"*/15 * * * *", "2026-12-15T17:07:30Z", "2026-12-15T17:15:00Z"},
      {"5/20 * * * *", "2026-12-15T17:26:00Z", "2026-12-15T17:45:00Z"},
      {"0,30 9-10 * * *", "2026-12-15T10:31:00Z", "2026-12-16T09:00:00Z"},
      {"0 0 1 jan *", "2026-12-15T00:00:00Z", "2027-01-01T00:00:00Z"},
      {"0 12 * DEC sun", "2026-12-15T00:00:00Z", "2026-12-20T12:00:00Z"},
      {"0 12 ? * 7", "2026-12-15T00:00:00Z", "2026-12-20T12:00:00Z"},
      // Both day fields restricted: either suffices (the 1st, or a Monday).
      {"0 0 1 * 1", "2026-12-15T00:00:00Z", "2026-12-21T00:00:00Z"},
      {"0 0 1 * 1", "2026-12-29T00:00:00Z", "2027-01-01T00:00:00Z"},
      // One of them "*": both must match.
      {"0 0 13 * *", "2026-12-15T00:00:00Z", "2027-01-13T00:00:00Z"},
      {"0 0 29 2 *", "2026-03-01T00:00:00Z", "2028-02-29T00:00:00Z"},
      {"@hourly", "2026-12-15T17:00:00Z", "2026-12-15T18:00:00Z"},
      {"@daily", "2026-12-15T17:00:00Z", "2026-12-16T00:00:00Z"},
      {"@midnight", "2026-12-15T17:00:00Z", "2026-12-16T00:00:00Z"},
      {"@weekly", "2026-12-15T17:00:00Z", "2026-12-20T00:00:00Z"},
      {"@monthly", "2026-12-15T17:00:00Z", "2027-01-01T00:00:00Z"},
      {"@yearly", "2026-12-15T17:00:00Z", "2027-01-01T00:00:00Z"},
      {"@annually", "2026-12-15T17:00:00Z", "2027-01-01T00:00:00Z"},
      {"@every 90s", "2026-12-15T17:00:00.700Z", "2026-12-15T17:01:30Z"},
      {"@every 1h30m", "2026-12-15T17:00:00Z", "2026-12-15T18:30:00Z"},
      {"@every 10ms", "2026-12-15T17:00:00Z", "2026-12-15T17:00:01Z"},
      {"0 0 31 2 *", "2026-12-15T00:00:00Z", "never"},
      {"0 0 30 2 *", "2026-12-15T00:00:00Z", "never"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(next(c.expr, c.from), c.want) << c.expr << " after " << c.from;
}

// Messages are compared whole, since they quote the offending part of the expression. Several
// cases sit just past a limit: minute 60 against 59, day 0 against 1, and 876001h against 876000h.
TEST(Cron, RefusesMalformedExpressions) {
  struct Case {
    const char* expr;
    const char* want;
  } cases[] = {
      {"* * *", "expected exactly 5 fields, found 3: [* * *]"},
      {"* * * * * *", "expected exactly 5 fields, found 6: [* * * * * *]"},
      {"", "empty spec string"},
      {"60 * * * *", "end of range (60) above maximum (59): 60"},
      {"* 5-2 * * *", "beginning of range (5) beyond end of range (2): 5-2"},
      {"* * 0 * *", "beginning of range (0) below minimum (1): 0"},
      {"*/0 * * * *", "step of range should be a positive number: */0"},
      {"x * * * *", "failed to parse int from x"},
      {"* * * foo *", "failed to parse int from foo"},
      {"1-2-3 * * * *", "too many hyphens: 1-2-3"},
      {"@often", "unrecognized descriptor: @often"},
      {"@every", "@every requires exactly one duration"},
      {"@every 876001h", "failed to parse duration @every 876001h: at most 876000h (100 years)"},
      {"@every 1x",
       "failed to parse duration @every 1x: time: unknown unit \"x\" in duration \"1x\""},
  };
  for (const auto& c : cases) {
    auto s = Parse(c.expr);
    // Stops at the first expression that is wrongly accepted, because reading error() from a
    // result that holds a value is undefined.
    ASSERT_FALSE(s) << c.expr;
    EXPECT_EQ(s.error().Message(), c.want) << c.expr;
  }
}

}  // namespace
}  // namespace vl::cron
