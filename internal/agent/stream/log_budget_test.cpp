#include "internal/agent/stream/log_budget.h"

#include <gtest/gtest.h>

#include <thread>

namespace vl::agent::stream {
namespace {

// Room is judged per stream and in total; a stream holding nothing always gets
// its first line once the budget is empty; a wait ends with its context.
TEST(LogBudgetTest, EachStreamAndAllTogetherStayWithinTheirShares) {
  LogBudget b(/*total=*/10, /*perStream=*/6);
  auto [ended, cancel] = Context::WithCancel(Context::Background());
  cancel();  // a full budget answers at once instead of waiting
  size_t a = 0, c = 0, d = 0;
  struct Step {
    const char* what;
    size_t* held;
    size_t n;
    bool granted;
  } steps[] = {
      {"first stream takes its share", &a, 6, true},           {"past its share", &a, 1, false},
      {"second stream takes the rest", &c, 4, true},           {"past the total", &c, 1, false},
      {"a stream holding nothing, budget full", &d, 1, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(b.Acquire(ended, *s.held, s.n), s.granted);
  }
  EXPECT_EQ(b.Used(), 10u);
  b.Release(a, 6);
  b.Release(c, 4);
  EXPECT_EQ(a + c, 0u);
  EXPECT_EQ(b.Used(), 0u);
  // A line longer than the whole budget still goes, alone.
  EXPECT_TRUE(b.Acquire(ended, d, 25));
  EXPECT_FALSE(b.Acquire(ended, a, 1));
  b.Release(d, 25);

  // A waiting read goes on once another stream gives back.
  ASSERT_TRUE(b.Acquire(ended, a, 6));
  ASSERT_TRUE(b.Acquire(ended, c, 4));
  bool got = false;
  std::thread waiter([&] { got = b.Acquire(Context::Background(), d, 3); });
  b.Release(a, 6);
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(d, 3u);
}

}  // namespace
}  // namespace vl::agent::stream
