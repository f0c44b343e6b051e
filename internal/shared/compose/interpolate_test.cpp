/*
 * Pins down the reference forms, the exact error texts and the scan for missing names. The tables
 * pair an input with its expected output or message, using variables that are set, empty or
 * absent, because the modifiers differ in how they treat those three states.
 */
#include "internal/shared/compose/interpolate.h"

#include <gtest/gtest.h>

namespace vl::compose {
namespace {

TEST(Interpolate, Forms) {
  // NOPE and X are left out on purpose: EMPTY against NOPE shows what the colon changes, and B is
  // the value found through a nested default.
  Variables vars{{"V", "val"}, {"EMPTY", ""}, {"B", "b"}};
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain", "plain"},     {"${V}", "val"},
      {"$V-x", "val-x"},      {"${NOPE}|$NOPE", "|"},
      {"${V:-d}", "val"},     {"${EMPTY:-d}", "d"},
      {"${NOPE:-d}", "d"},    {"${EMPTY-d}", ""},
      {"${NOPE-d}", "d"},     {"${V:?m}", "val"},
      {"${EMPTY?m}", ""},     {"${V:+o}", "o"},
      {"${EMPTY:+o}", ""},    {"${EMPTY+o}", "o"},
      {"${NOPE+o}", ""},      {"$$V and $${V}", "$V and ${V}"},
      {"${NOPE:-${B}}", "b"}, {"${NOPE:-${X:-deep}}", "deep"},
      {"${NOPE:-a}}", "a}"},  {"${NOPE:-$$}", "$"},
      {"a_$V_b", "a_"},
  };
  for (const auto& c : cases) {
    auto r = Interpolate(c.in, vars);
    // Stops before the result is dereferenced, since a failed one holds no text to compare.
    ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

TEST(Interpolate, Errors) {
  // EMPTY fails with ":?" just as an absent variable does; the forms table shows that plain "?"
  // accepts it.
  Variables vars{{"EMPTY", ""}};
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {"${NOPE:?set it}", "required variable NOPE is missing a value: set it"},
      {"${EMPTY:?}", "required variable EMPTY is missing a value"},
      {"${NOPE?}", "required variable NOPE is missing a value"},
      {"price 5$", R"(invalid template: "price 5$")"},
      {"$ x", R"(invalid template: "$ x")"},
      {"${", R"(invalid template: "${")"},
      {"${V", R"(invalid template: "${V")"},
      {"${1}", R"(invalid template: "${1}")"},
      {"${A B}", R"(invalid template: "${A B}")"},
      {"${A:x}", R"(invalid template: "${A:x}")"},
      {"${A:-unclosed", R"(invalid template: "${A:-unclosed")"},
  };
  for (const auto& c : cases) {
    auto r = Interpolate(c.in, vars);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // Builds 100 nested defaults with matching braces. A is unset, so each level has to be expanded,
  // and the failure comes from the nesting limit of 32 and not from an unclosed reference.
  std::string deep;
  for (int i = 0; i < 100; i++) deep += "${A:-";
  deep += "x" + std::string(100, '}');
  EXPECT_FALSE(Interpolate(deep, {}));
}

TEST(MissingVariables, OnlyPlainReferences) {
  Variables vars{{"SET", "1"}};
  // C, D and E carry modifiers and do not count. "${H " has no closing brace after its name, and 1
  // and 2 cannot start a name.
  auto missing = MissingVariables(
      "# ${COMMENTED}\nimage: ${SET} $B ${C:-x} ${D?m} ${E:+y} $$F ${G} ${G} ${H ${1} $2 $", vars);
  // The names are sorted, G appears once though it is used twice, and COMMENTED counts although it
  // stands in a comment.
  EXPECT_EQ(missing, (std::vector<std::string>{"B", "COMMENTED", "F", "G"}));
  EXPECT_TRUE(MissingVariables("", vars).empty());
}

}  // namespace
}  // namespace vl::compose
