/*
 * Pins the canonical text of parsed quantities, the inputs that must be refused, and arithmetic
 * and ordering without rounding.
 */
#include "internal/quorlane/kube/quantity.h"

#include <gtest/gtest.h>

namespace vl::kube {
namespace {

TEST(QuantityTest, ParsesToCanonicalText) {
  struct Case {
    const char* in;
    const char* canonical;
  } cases[] = {
      {"250m", "250m"},    {"1.5", "1500m"},  {"0.25", "250m"}, {"2000", "2k"},   {"4", "4"},
      {"1Gi", "1Gi"},      {"1024Mi", "1Gi"}, {"1536", "1536"}, {"512", "512"},   {"1e3", "1e3"},
      {"100n", "100n"},    {"0", "0"},        {"-2", "-2"},     {"15Gi", "15Gi"}, {".5", "500m"},
      {"1.5Gi", "1536Mi"}, {"0.1n", "1n"},
  };
  for (const auto& c : cases) {
    auto q = Quantity::Parse(c.in);
    ASSERT_TRUE(q) << c.in << ": " << q.error().Message();
    EXPECT_EQ(q->String(), c.canonical) << c.in;
  }
}

// The last two inputs hit different bounds: the 40-digit number has too many digits, while the Ei
// one passes the digit limit and fails when its factor is applied.
TEST(QuantityTest, RefusesWhatIsNotAQuantity) {
  for (const char* in :
       {"", "abc", "1.2.3", "1Xi", "m", "1e", "1e999", "1 Gi", "--1",
        "1234567890123456789012345678901234567890", "99999999999999999999999999Ei"}) {
    EXPECT_FALSE(Quantity::Parse(in)) << in;
  }
}

TEST(QuantityTest, ArithmeticIsExact) {
  auto q = [](const char* s) { return *Quantity::Parse(s); };
  Quantity used = q("1.5");
  used += q("250m").Times(2);
  EXPECT_EQ(used, q("2"));
  EXPECT_FALSE(used > q("2"));
  Quantity free = q("3800m");
  // Must come out at exactly zero, 3.8 - 38 * 0.1; binary floating point cannot represent 0.1
  // exactly.
  free -= q("0.1").Times(38);
  EXPECT_EQ(free.Sign(), 0);
  EXPECT_EQ(q("1Gi"), q("1073741824"));
  EXPECT_EQ(q("500m").CeilInt(), 1);
  EXPECT_EQ(q("2").CeilInt(), 2);
  EXPECT_LT(q("999Mi"), q("1Gi"));
}

}  // namespace
}  // namespace vl::kube
