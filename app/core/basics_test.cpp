// The shared reading rules, instants and number formatting.

#include <cmath>

#include "app/core/json_read.h"
#include "app/core/test_util.h"
#include "app/core/text_format.h"

namespace vl::app {
namespace {

using testing::J;

// Exercises instant parsing and its civil views, fixed-decimal formatting, UTF-16 ordering with
// case mapping, and typed JSON number reading. Table-driven tests print the input with a failure,
// so the bad row can be found. The JSON tests decode into one small record whose fromJson reads a
// field per kind of number, and the decode helpers either return that record or an error text that
// is compared word for word.
TEST(Instant, ParsesZonedTextToUtcToTheMicrosecond) {
  struct Case {
    const char* text;
    int64_t micros;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T00:00:01.5Z", 1'500'000},
      {"1970-01-01T00:00:00.123456789Z", 123'456},  // digits past the sixth dropped
      {"1970-01-01t00:00:00.000001z", 1},
      {"1970-01-01T01:00:00+01:00", 0},
      {"1969-12-31T19:00:00-05:00", 0},
      {"1970-01-01T05:45:00+0545", 0},
      {"2026-03-05T09:07:42Z", 1772701662'000'000},
      {"2024-02-29T12:00:00Z", 1709208000'000'000},
      {"1969-12-31T23:59:59.999999Z", -1},
  };
  for (auto& c : cases) {
    auto t = Instant::parse(c.text);
    // ASSERT leaves the test here on a failed parse, because the lines below dereference t.
    ASSERT_TRUE(t) << c.text << ": " << t.error().Message();
    // A written offset is subtracted from the clock time: 01:00 at +01:00 and 19:00 the day before
    // at -05:00 both come to 0.
    EXPECT_EQ(t->micros(), c.micros) << c.text;
    EXPECT_TRUE(t->isUtc()) << c.text;
  }
}

TEST(Instant, RejectsTextThatIsNotADateTime) {
  // The entries break different rules. 2026-02-29 fails because 2026 is no leap year, while
  // 2024-02-29 parses above; others have hour 24, a dot with no digits after it, trailing text or
  // a 25-hour offset.
  for (const char* text : {"", "2026-03-05", "2026-3-05T09:07:42Z", "2026-02-29T00:00:00Z",
                           "2026-13-01T00:00:00Z", "2026-01-01T24:00:00Z", "2026-01-01T00:00:00.Z",
                           "2026-01-01T00:00:00Zjunk", "2026-01-01T00:00:00+25:00", "yesterday"}) {
    EXPECT_FALSE(Instant::parse(text)) << text;
  }
}

TEST(Instant, TextWithoutZoneIsLocalTime) {
  // Despite the helper's name, text without a Z gives a local instant here.
  Instant local = testing::utc("2026-07-05T09:07:42.25");
  Instant zulu = testing::utc("2026-07-05T09:07:42.25Z");
  EXPECT_FALSE(local.isUtc());
  CivilTime c = local.civil();
  EXPECT_EQ(c.hour, 9);
  EXPECT_EQ(c.minute, 7);
  EXPECT_EQ(c.second, 42);
  EXPECT_EQ(c.microsecond, 250'000);
  // Local clock time is UTC plus the offset, so at +7200 seconds this instant lies 7,200,000,000
  // microseconds before the Z one. Widening first keeps the product in 64 bits.
  EXPECT_EQ(local.micros(), zulu.micros() - int64_t(c.offsetSeconds) * 1'000'000);
}

TEST(Instant, LocalViewFollowsTheSystemZone) {
  Instant t = Instant::fromUnixSeconds(86400);
  EXPECT_FALSE(t.isUtc());
  // One side is local and the other UTC, so equality compares the moment and not the view.
  EXPECT_EQ(t, testing::utc("1970-01-02T00:00:00Z"));
  CivilTime c = t.civil();
  // Holds in whatever zone the machine uses. At -18000 seconds the clock shows day 1, 19:00:
  // -86400 + 68400 + 18000 = 0.
  EXPECT_EQ((c.day - 2) * 86400 + c.hour * 3600 + c.minute * 60 + c.second - c.offsetSeconds, 0);
  EXPECT_EQ(t.toUtc().civil().day, 2);
  EXPECT_EQ(t.toIsoUtcMillis(), "1970-01-02T00:00:00.000Z");
  // The last digits are cut, not rounded: .123999 gives .123.
  EXPECT_EQ(testing::utc("2026-03-05T09:07:42.123999+02:00").toIsoUtcMillis(),
            "2026-03-05T07:07:42.123Z");
}

// Ties are judged on the double's exact value. 0.125 is exact and goes to 0.13, where rounding
// half to even would give 0.12.
TEST(FormatFixed, RoundsExactHalvesAwayFromZero) {
  struct Case {
    double v;
    int digits;
    const char* want;
  } cases[] = {
      {14.5, 0, "15"},    {0.5, 0, "1"},
      {2.5, 0, "3"},      {-2.5, 0, "-3"},
      {0.125, 2, "0.13"}, {1.005, 2, "1.00"},  // 1.005 is just below the half in binary
      {2.675, 2, "2.67"}, {9.999, 1, "10.0"},
      {9.95, 1, "9.9"},  // 9.95 is below
      {80, 1, "80.0"},    {1.5, 2, "1.50"},
      {0.25, 2, "0.25"},  {999.5, 0, "1000"},
      {0, 0, "0"},        {1e20, 0, "100000000000000000000"},
      {NAN, 1, "NaN"},    {INFINITY, 0, "Infinity"},
  };
  for (auto& c : cases) EXPECT_EQ(formatFixed(c.v, c.digits), c.want) << c.v << " " << c.digits;
}

TEST(TextOrder, ComparesByUtf16CodeUnits) {
  // U+FF5E (one unit 0xFF5E) sorts after U+1F600 (surrogates 0xD83D...) in UTF-16,
  // though its UTF-8 bytes sort first.
  EXPECT_GT(compareUtf16("\xEF\xBD\x9E", "\xF0\x9F\x98\x80"), 0);
  EXPECT_LT(compareUtf16("API", "web"), 0);
  // Case is not folded: Z is 0x5A and a is 0x61.
  EXPECT_LT(compareUtf16("Z", "a"), 0);
  EXPECT_EQ(compareUtf16("same", "same"), 0);
  EXPECT_EQ(toLowerText("ÄPI Web"), "äpi web");
  EXPECT_EQ(upperFirst("staging"), "Staging");
  // É takes two bytes in UTF-8, so working on the first byte alone would not do.
  EXPECT_EQ(upperFirst("élan"), "Élan");
  EXPECT_EQ(upperFirst(""), "");
}

struct Numbers {
  int64_t integer = 0;
  std::optional<int64_t> whole;
  double real = 0;
  static Result<Numbers> fromJson(const Json& j) {
    // The reads hand back plain values, so a failure surfaces only through finish, which must come
    // last.
    Reader r(j);
    Numbers n;
    n.integer = r.integer("i", 0);
    n.whole = r.optWhole("w");
    n.real = r.real("r", 0);
    return r.finish(std::move(n));
  }
};

TEST(Reader, NumberKinds) {
  // The integer read drops the fraction toward zero (-3.9 gives -3, not -4), and the real read
  // accepts an integer literal.
  auto n = testing::mustDecode<Numbers>(R"({"i": -3.9, "w": 3, "r": 5})");
  EXPECT_EQ(n.integer, -3);
  EXPECT_EQ(n.whole, 3);
  EXPECT_EQ(n.real, 5.0);
  // Both ends must survive exactly; passing through a double would turn INT64_MAX into 2^63, which
  // does not fit.
  EXPECT_EQ(testing::mustDecode<Numbers>(R"({"i": 9223372036854775807})").integer, INT64_MAX);
  EXPECT_EQ(testing::mustDecode<Numbers>(R"({"i": -9223372036854775808})").integer, INT64_MIN);

  struct Bad {
    const char* json;
    const char* message;
  } bad[] = {
      {R"({"w": 3.0})", "w: expected a whole number, got 3.0"},
      {R"({"w": 1e3})", "w: expected a whole number, got 1000.0"},
      {R"({"w": "3"})", "w: expected a whole number, got string"},
      {R"({"i": 9223372036854775808})",
       "i: number 9223372036854775808 is out of the 64-bit integer range"},
      {R"({"i": 1e19})", "i: number 1e+19 is out of the 64-bit integer range"},
      {R"({"w": 99999999999999999999})", "w: number 1e+20 is out of the 64-bit integer range"},
      {R"({"r": true})", "r: expected a number, got boolean"},
      {R"([1])", "expected an object, got array"},
  };
  // A whole number is judged by how it is written, so 3.0 is refused. A failure at the top level
  // has no field name in front.
  for (auto& b : bad) EXPECT_EQ(testing::decodeError<Numbers>(b.json), b.message) << b.json;
}

TEST(Reader, ListAnswersAndSyntaxErrors) {
  auto list = decodeListBody<Numbers>(R"([{"i": 1}, {"i": 2}])");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].integer, 2);
  auto bad = decodeListBody<Numbers>(R"([{"i": 1}, {"i": "2"}])");
  ASSERT_FALSE(bad);
  // The path gives the zero-based element first, then the field.
  EXPECT_EQ(bad.error().Message(), "[1]: i: expected a number, got string");
  // A null body is a failure, not an empty list.
  EXPECT_FALSE(decodeListBody<Numbers>("null"));
  auto syntax = decodeBody<Numbers>("{\"i\": ");
  ASSERT_FALSE(syntax);
  EXPECT_TRUE(syntax.error().Is(ErrDecode));
}

}  // namespace
}  // namespace vl::app
