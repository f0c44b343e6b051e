/*
 * Pins the exact text of formatted durations, the values parsed from many spellings and the full
 * wording of parse errors. A last test sends values through both functions and expects the same
 * count back. The ends of the int64_t range recur throughout, since the two signs have different
 * limits there.
 */
#include "internal/shared/text/duration.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace vl {
namespace {
using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// Its magnitude is 2^63, one more than kMax, so it cannot be negated as an int64_t.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(FormatDuration, MatchesGo) {
  struct Case {
    nanoseconds d;
    const char* want;
  };
  // The cases cross each change of unit, and they show that trailing zeros of a fraction vanish
  // while zero minutes and seconds stay, as in "1h0m0s". In "8m0.000000001s" the zeros before the
  // last digit must survive.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\u00b5s"},
      {1us, "1\u00b5s"},
      {2200us, "2.2ms"},
      {500ms, "500ms"},
      {3300ms, "3.3s"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {2min, "2m0s"},
      {1h, "1h0m0s"},
      {-90s, "-1m30s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {2h + 45min + 500ms, "2h45m0.5s"},
      {-1ns, "-1ns"},
      {nanoseconds(kMax), "2562047h47m16.854775807s"},
      {nanoseconds(kMin), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(ParseDuration, AcceptsGoForms) {
  struct Case {
    const char* in;
    nanoseconds want;
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it shows that whole numbers stay
  // in integers. "0.100000000000000000000h" has more digits than the fraction reader can gather:
  // it keeps the first 19, ignores the rest and still gives 6 minutes. "10.5s4m" shows that units
  // may come in any order.
  const Case cases[] = {
      {"0", 0ns},
      {"5s", 5s},
      {"30s", 30s},
      {"1478s", 1478s},
      {"-5s", -5s},
      {"+5s", 5s},
      {"-0", 0ns},
      {"+0", 0ns},
      {"5.0s", 5s},
      {"5.6s", 5600ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"100.00100s", 100001ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\u00b5s", 12us},
      {"12\u03bcs", 12us},
      {"13ms", 13ms},
      {"15m", 15min},
      {"16h", 16h},
      {"1.5h", 90min},
      {"3h30m", 3h + 30min},
      {"1h30m", 90min},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"39h9m14.425s", 39h + 9min + 14425ms},
      {"52763797000ns", 52763797000ns},
      {"0.3333333333333333333h", 20min},
      {"9007199254740993ns", nanoseconds((int64_t{1} << 53) + 1)},
      {"9223372036854775807ns", nanoseconds(kMax)},
      {"9223372036854775.807us", nanoseconds(kMax)},
      {"9223372036854ms775us807ns", nanoseconds(kMax)},
      {"-9223372036854775808ns", nanoseconds(kMin)},
      {"-9223372036854775.808us", nanoseconds(kMin)},
      {"-2562047h47m16.854775808s", nanoseconds(kMin)},
      {"0.100000000000000000000h", 6min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    // Compared as counts, so a mismatch prints plain nanosecond numbers.
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

TEST(ParseDuration, RejectsWithGoMessages) {
  struct Case {
    std::string in;
    const char* want;
  };
  // 9223372036854775808ns is refused here but accepted with a minus sign by the test above. The
  // overflow cases fail at different steps: "9223372036854775810ns" while its digits are read,
  // "9223372036854776us" when the unit is applied, and "9223372036854ms775us808ns" only after the
  // terms are added. The literals with \xff are split because a hex escape would otherwise swallow
  // the "ff" that follows.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1h 30m", R"(time: unknown unit "h " in duration "1h 30m")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff"
       "ff",
       R"(time: invalid duration "\xffff")"},
      {"hello \xff"
       "ff world",
       R"(time: invalid duration "hello \xffff world")"},
      {"\uFFFD", R"(time: invalid duration "\xef\xbf\xbd")"},
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854776us", R"(time: invalid duration "9223372036854776us")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      // Two terms of 2^63 each would wrap an unchecked unsigned sum to zero.
      {"-9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "-9223372036854775808ns9223372036854775808ns")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    // Stops the test here on a value, since error() below needs a failed result.
    ASSERT_FALSE(got.has_value()) << c.in << " gave " << got->count();
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(Duration, RoundTrips) {
  // 1001 becomes "1.001µs" and 3'600'000'000'001 becomes "1h0m0.000000001s", so fractions of
  // different lengths are read back. Under seconds, nine fraction digits give a scale equal to the
  // unit; the factor is then 1 and the double loses nothing, even for kMax and kMin.
  for (int64_t n : {int64_t{0}, int64_t{1}, int64_t{999}, int64_t{1001}, int64_t{123456789},
                    int64_t{3'600'000'000'001}, kMax, kMin, -int64_t{987654321012}}) {
    auto text = FormatDuration(nanoseconds(n));
    auto back = ParseDuration(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(back->count(), n) << text;
  }
}

}  // namespace
}  // namespace vl
