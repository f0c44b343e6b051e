#include "internal/quorlane/app/allocator.h"

#include <gtest/gtest.h>

#include <vector>

namespace vl::app {
namespace {

constexpr size_t MiB = size_t{1} << 20;

TEST(FreedMemoryReturner, TrimsOnlyAfterInUseFellFromItsHighest) {
  struct Pass {
    size_t in_use_mib, free_mib;
    bool trims;
  };
  // 15,000 sessions: growing, then level with their churn, then leaving.
  const std::vector<Pass> passes = {
      {600, 260, false},  // sessions opening
      {840, 300, false},  // all open: in use at its highest
      {780, 320, false},  // churn: 60 MiB below, under the keep
      {850, 310, false},  // a new highest
      {750, 400, false},  // 100 MiB below, over the keep but not an eighth
      {390, 760, true},   // most sessions gone
      {380, 770, false},  // the count starts again from the trim
      {13, 1120, true},   // the rest gone
      {13, 1120, false},  // nothing new
      {500, 40, false},   // in use again, little free
      {20, 60, false},    // fell, but no more free than the keep
  };
  FreedMemoryReturner r(64 * MiB);
  for (size_t i = 0; i < passes.size(); ++i)
    EXPECT_EQ(r.ShouldTrim(passes[i].in_use_mib * MiB, passes[i].free_mib * MiB), passes[i].trims)
        << "pass " << i;
}

}  // namespace
}  // namespace vl::app
