// Resource-limit recommendations and the limits they suggest.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/quorlane/insights/insights.h"

namespace vl::insights {
namespace {

// Shared by inputs and expected limits, though the want strings spell limits in bytes: 384 MiB
// appears there as 402653184.
constexpr int64_t kMiB = 1048576;
// The time of the oldest sample. Recommend takes no current time, so unlike the anomaly tests
// nothing has to line up with a clock.
const SysTime kStart = SysTime(std::chrono::seconds(1'800'000'000));

// Describes a container's load by the figures the rules look at, and samples() spreads it over a
// series. Memory has two levels so that its typical and peak usage can differ. Fields left out
// stay 0, which keeps a case down to the resource it tests.
struct Usage {
  double cpu = 0;       // every sample
  int64_t memP50 = 0;   // the first 60 of 90 samples
  int64_t memPeak = 0;  // the other 30
  int64_t pids = 0;     // every sample
};

// The default of 90 is the smallest count that Recommend accepts.
std::vector<Sample> samples(const Usage& u, int n = 90) {
  std::vector<Sample> out;
  for (int i = 0; i < n; ++i) {
    Sample s;
    s.RecordedAt = kStart + std::chrono::seconds(20 * i);
    s.CPUPercent = u.cpu;
    // Splits memory 60 to 30. Among 90 sorted values the median is rank 45, inside the lower
    // group, and p95 is rank 86, inside the upper one. This holds as long as memPeak is not below
    // memP50.
    s.MemUsageBytes = i < 60 ? u.memP50 : u.memPeak;
    s.PIDs = u.pids;
    out.push_back(s);
  }
  return out;
}

// Flattens a recommendation into one line, so a case checks action, severity, both numbers and the
// wording in a single comparison, and a failure prints them all.
std::string describe(const Recommendation& r) {
  return fmt::format("{} {} {} {} {} {}", r.resource, r.action, r.severity, r.current, r.suggested,
                     r.message);
}

// The recommendation for `resource`, described, or "none".
std::string recommendationFor(const std::vector<Recommendation>& recs, std::string_view resource) {
  // Takes the first match. "none" lets a case expect silence for one resource while Recommend
  // still reports on others.
  for (const auto& r : recs)
    if (r.resource == resource) return describe(r);
  return "none";
}

// Memory suggestions add 25% and come out as multiples of 64 MiB, with 64 as the floor: a peak of
// 300 gives 375 and then 384, a peak of 250 gives 312.5 and then 320. Process suggestions double
// the peak and go up to a multiple of 32: 40 gives 80 and then 96, 100 gives 200 and then 224. For
// a peak of 85 under a limit of 100, doubling the limit to 200 beats the 192 from the peak.
TEST(RecommendTest, EachResourceRule) {
  struct Case {
    const char* name;
    // CPU is a percentage of one core while limits are in billionths of a core, so 50 stands for
    // 500000000. Suggestions do not go below a quarter core, which is why the container at 0.05 of
    // a 0.25-core limit gets none: it uses under 30%, but the result would be no lower. An
    // increase adds at least a quarter core, so 0.10 becomes 0.35.
    Usage usage;
    // Zero, the default, counts as no limit and leads to a "set" suggestion. A process limit of -1
    // is different: it gets no suggestion even with 50 processes seen.
    Limits limits;
    // Limits the check to one resource. Most cases trigger others too; a zero-usage container
    // without limits still gets CPU advice, for example.
    const char* resource;
    // Usage near the limit decides severity: 250 of 256 MiB is about 98% and critical, 235 is
    // about 92% and a warning, 200 is about 78% and passes. A reservation must stay below the
    // current limit, or below the suggested one when none is set. So 128 MiB is dropped against a
    // suggested 128, but kept under a current 1024 even though that limit is itself advised down
    // to 128.
    std::string want;
  } cases[] = {
      {"cpu set",
       {.cpu = 50},
       {},
       "cpu",
       "cpu set info 0 750000000 No CPU limit is set. Usage peaks around 0.50 cores (p95), so a "
       "0.75-core limit leaves headroom while stopping a runaway process from starving its "
       "neighbours."},
      {"cpu set for an idle container",
       {.cpu = 0},
       {},
       "cpu",
       "cpu set info 0 250000000 No CPU limit is set. Usage peaks around 0.00 cores (p95), so a "
       "0.25-core limit leaves headroom while stopping a runaway process from starving its "
       "neighbours."},
      {"cpu increase",
       {.cpu = 95},
       {.nanoCpus = 1000000000},
       "cpu",
       "cpu increase warning 1000000000 1250000000 CPU usage (p95 0.95 cores) is at its "
       "1.00-core limit, so the container is likely being throttled."},
      {"cpu increase by at least a quarter core",
       {.cpu = 10},
       {.nanoCpus = 100000000},
       "cpu",
       "cpu increase warning 100000000 350000000 CPU usage (p95 0.10 cores) is at its "
       "0.10-core limit, so the container is likely being throttled."},
      {"cpu decrease",
       {.cpu = 20},
       {.nanoCpus = 4000000000},
       "cpu",
       "cpu decrease info 4000000000 500000000 CPU usage (p95 0.20 cores) uses under 30% of the "
       "4.00-core limit; lowering it frees capacity for other containers."},
      {"cpu fine", {.cpu = 50}, {.nanoCpus = 1000000000}, "cpu", "none"},
      {"cpu low but the suggestion is not lower",
       {.cpu = 5},
       {.nanoCpus = 250000000},
       "cpu",
       "none"},
      {"memory set",
       {.memP50 = 300 * kMiB, .memPeak = 300 * kMiB},
       {},
       "memory",
       "memory set info 0 402653184 No memory limit is set. Peak usage was 300 MiB, so a 384 MiB "
       "limit leaves 25% headroom and keeps a leak from exhausting host memory."},
      {"memory set at the 64 MiB floor",
       {.memP50 = kMiB, .memPeak = 2 * kMiB},
       {},
       "memory",
       "memory set info 0 67108864 No memory limit is set. Peak usage was 2 MiB, so a 64 MiB "
       "limit leaves 25% headroom and keeps a leak from exhausting host memory."},
      {"memory increase, critical",
       {.memP50 = 100 * kMiB, .memPeak = 250 * kMiB},
       {.memoryLimitBytes = 256 * kMiB},
       "memory",
       "memory increase critical 268435456 335544320 Memory peaked at 250 MiB of a 256 MiB limit "
       "\u2014 close to an out-of-memory kill."},
      {"memory increase, warning",
       {.memP50 = 100 * kMiB, .memPeak = 235 * kMiB},
       {.memoryLimitBytes = 256 * kMiB},
       "memory",
       "memory increase warning 268435456 335544320 Memory peaked at 235 MiB of a 256 MiB limit "
       "\u2014 close to an out-of-memory kill."},
      {"memory decrease",
       {.memP50 = 100 * kMiB, .memPeak = 100 * kMiB},
       {.memoryLimitBytes = 1024 * kMiB},
       "memory",
       "memory decrease info 1073741824 134217728 Memory peaked at only 100 MiB of a 1.0 GiB "
       "limit; a 128 MiB limit would still leave 25% headroom."},
      {"memory fine",
       {.memP50 = 100 * kMiB, .memPeak = 200 * kMiB},
       {.memoryLimitBytes = 256 * kMiB},
       "memory",
       "none"},
      {"reservation set",
       {.memP50 = 50 * kMiB, .memPeak = 100 * kMiB},
       {},
       "memoryReservation",
       "memoryReservation set info 0 67108864 No memory reservation is set. Typical usage is 50 "
       "MiB; reserving 64 MiB helps Docker keep this container's working set when the host is "
       "under memory pressure."},
      {"reservation not below the suggested limit",
       {.memP50 = 100 * kMiB, .memPeak = 100 * kMiB},
       {},
       "memoryReservation",
       "none"},
      {"reservation below the current limit",
       {.memP50 = 100 * kMiB, .memPeak = 100 * kMiB},
       {.memoryLimitBytes = 1024 * kMiB},
       "memoryReservation",
       "memoryReservation set info 0 134217728 No memory reservation is set. Typical usage is "
       "100 MiB; reserving 128 MiB helps Docker keep this container's working set when the host "
       "is under memory pressure."},
      {"reservation already set",
       {.memP50 = 50 * kMiB, .memPeak = 100 * kMiB},
       {.memoryReservationBytes = kMiB},
       "memoryReservation",
       "none"},
      {"reservation without usage", {}, {}, "memoryReservation", "none"},
      {"pids set",
       {.pids = 40},
       {},
       "pids",
       "pids set info 0 96 No process limit is set. At most 40 processes were seen; a limit of 96 "
       "guards against fork bombs and thread leaks."},
      {"pids set at the floor",
       {.pids = 3},
       {},
       "pids",
       "pids set info 0 64 No process limit is set. At most 3 processes were seen; a limit of 64 "
       "guards against fork bombs and thread leaks."},
      {"pids increase",
       {.pids = 85},
       {.pidsLimit = 100},
       "pids",
       "pids increase warning 100 200 Process count peaked at 85 of a 100 limit; new "
       "processes/threads will start failing at the limit."},
      {"pids increase to the rounded double peak",
       {.pids = 100},
       {.pidsLimit = 101},
       "pids",
       "pids increase warning 101 224 Process count peaked at 100 of a 101 limit; new "
       "processes/threads will start failing at the limit."},
      {"pids fine", {.pids = 79}, {.pidsLimit = 100}, "pids", "none"},
      {"pids never seen", {.pids = 0}, {}, "pids", "none"},
      {"pids negative limit", {.pids = 50}, {.pidsLimit = -1}, "pids", "none"},
  };
  // Recommend runs over the complete usage each time, and only the resource under test is picked
  // from its answer.
  for (const auto& c : cases)
    EXPECT_EQ(recommendationFor(Recommend(samples(c.usage), c.limits), c.resource), c.want)
        << c.name;
}

TEST(RecommendTest, NeedsNinetySamplesAndKeepsTheOrder) {
  Usage u{.cpu = 50, .memP50 = 50 * kMiB, .memPeak = 100 * kMiB, .pids = 40};
  // The same load with one sample fewer gives nothing at all, so the count alone decides.
  EXPECT_TRUE(Recommend(samples(u, 89), {}).empty());
  auto recs = Recommend(samples(u), {});
  std::vector<std::string> order;
  for (const auto& r : recs) order.push_back(r.resource);
  // The order is fixed and not sorted by severity. memoryReservation comes after memory, whose
  // suggested limit bounds it.
  EXPECT_EQ(order, (std::vector<std::string>{"cpu", "memory", "memoryReservation", "pids"}));
  // Starting from no limits, each suggestion lands in its own field: 0.75 core, 128 MiB from a
  // peak of 100, a 64 MiB reservation from a typical 50, and 96 processes from 40.
  EXPECT_EQ(ApplyRecommendations({}, recs), (Limits{.nanoCpus = 750000000,
                                                    .memoryLimitBytes = 128 * kMiB,
                                                    .memoryReservationBytes = 64 * kMiB,
                                                    .pidsLimit = 96}));
}

TEST(RecommendTest, AppliedLimitsKeepTheReservationWithinTheLimit) {
  // Chosen so that only memory gets advice: CPU runs at half its limit, a reservation exists
  // already, and no processes were seen.
  Usage u{.cpu = 50, .memP50 = 100 * kMiB, .memPeak = 100 * kMiB};
  Limits cur{.nanoCpus = 1000000000,
             .memoryLimitBytes = 1024 * kMiB,
             .memoryReservationBytes = 512 * kMiB};
  auto recs = Recommend(samples(u), cur);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].action, "decrease");
  // Lowering the limit from 1024 to 128 MiB would leave the 512 MiB reservation above it, so the
  // reservation comes down to 128 as well, although no recommendation mentions it. Docker refuses
  // a reservation larger than the limit.
  EXPECT_EQ(ApplyRecommendations(cur, recs), (Limits{.nanoCpus = 1000000000,
                                                     .memoryLimitBytes = 128 * kMiB,
                                                     .memoryReservationBytes = 128 * kMiB}));
  // With no recommendations the limits come back unchanged; 512 is already within 1024.
  EXPECT_EQ(ApplyRecommendations(cur, {}), cur);
  // Without a memory limit the reservation stays as it is.
  EXPECT_EQ(ApplyRecommendations({.memoryReservationBytes = 5}, {}).memoryReservationBytes, 5);
}

}  // namespace
}  // namespace vl::insights
