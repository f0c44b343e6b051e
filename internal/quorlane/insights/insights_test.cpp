// Statistics, anomaly detection and the threshold test on generated series.
#include <gtest/gtest.h>

#include <functional>

#include "internal/quorlane/insights/insights.h"

namespace vl::insights {
namespace {

using namespace std::chrono_literals;
// The unit of the memory figures below, so expected values read as 10 * kMiB instead of raw byte
// counts.
constexpr int64_t kMiB = 1048576;
// A fixed clock, passed to DetectAnomalies and EvaluateThreshold as the current time. Sample ages
// are therefore exact, and cases can sit right on a limit, such as 120 s against 121 s.
const SysTime kNow = SysTime(std::chrono::seconds(1'800'000'000));

// `n` samples `step` apart, the last one `last_age` before kNow; `fill` sets
// the values of sample i (0 is the oldest).
std::vector<Sample> series(int n, std::chrono::seconds step, std::chrono::seconds last_age,
                           const std::function<void(int, Sample&)>& fill) {
  std::vector<Sample> out;
  for (int i = 0; i < n; ++i) {
    Sample s;
    s.ContainerID = "c1";
    // Counts back from the newest sample, so index n - 1 lands on kNow - last_age. With n = 3, a
    // step of 20 s and an age of 0, the samples are 40, 20 and 0 s old. The result runs from
    // oldest to newest.
    s.RecordedAt = kNow - last_age - step * (n - 1 - i);
    fill(i, s);
    out.push_back(s);
  }
  return out;
}

// A baseline ending 6 minutes ago followed by recent samples.
std::vector<Sample> baselineThenRecent(int baseline, const std::function<void(int, Sample&)>& base,
                                       int recent, const std::function<void(int, Sample&)>& now) {
  // Six minutes keeps the baseline clear of the five-minute recent window. The tail ends at kNow,
  // and its callback counts from 0 again.
  auto out = series(baseline, 20s, 6min, base);
  auto tail = series(recent, 20s, 0s, now);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// Nearest rank returns a value from the list and does not interpolate: the rank is p/100 * n
// rounded up, counted from 1 in sorted order. For twenty values p95 is rank 19, and for ten values
// it is 9.5 rounded up to 10. With three values p34 gives 1.02, so rank 2, while p33 gives 0.99,
// so rank 1. An empty list yields 0 and p0 the smallest value.
TEST(InsightsTest, PercentilesAreNearestRank) {
  // Descending on purpose: a Percentile that relied on sorted input would return the wrong end.
  std::vector<double> ten{10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  std::vector<double> twenty;
  for (int i = 1; i <= 20; ++i) twenty.push_back(i);
  struct Case {
    std::vector<double> values;
    double p;
    double want;
  } cases[] = {
      {{}, 50, 0},      {{7}, 50, 7},       {{7}, 100, 7},      {ten, 0, 1},
      {ten, 50, 5},     {ten, 95, 10},      {ten, 100, 10},     {twenty, 95, 19},
      {twenty, 50, 10}, {{3, 1, 2}, 50, 2}, {{3, 1, 2}, 34, 2}, {{3, 1, 2}, 33, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(Percentile(c.values, c.p), c.want) << "p" << c.p;
}

TEST(InsightsTest, LinearFitAndTexts) {
  // Equal y values leave no variance to explain and equal x values leave no slope to compute. Both
  // divisions by zero must end as a plain (0, 0), not NaN.
  EXPECT_EQ(LinearFit({1, 2, 3}, {5, 5, 5}), std::make_pair(0.0, 0.0));
  EXPECT_EQ(LinearFit({2, 2, 2}, {1, 2, 3}), std::make_pair(0.0, 0.0));
  // These points lie exactly on y = 2x + 1, hence slope 2 and a perfect r squared.
  auto [slope, r2] = LinearFit({0, 1, 2, 3}, {1, 3, 5, 7});
  EXPECT_DOUBLE_EQ(slope, 2);
  EXPECT_DOUBLE_EQ(r2, 1);

  // CPU values are percentages of one core, so 150 reads as 1.50 cores.
  EXPECT_EQ(FormatValue("cpu", 150), "1.50 cores");
  EXPECT_EQ(FormatValue("pids", 12.4), "12 processes");
  EXPECT_EQ(FormatValue("memory", 93.5), "93.5%");
  EXPECT_EQ(FormatValue("disk", 7), "7.0%");
  // Whole units are cut, not rounded: 300 MiB plus 5 bytes stays 300 MiB, and one byte short of 1
  // GiB is still 1023 MiB. The durations below follow the same rule, with 59999 ms as 59 s and
  // 3599 s as 59 min.
  EXPECT_EQ(BytesLabel(300 * kMiB + 5), "300 MiB");
  EXPECT_EQ(BytesLabel(1073741823), "1023 MiB");
  EXPECT_EQ(BytesLabel(1536 * kMiB), "1.5 GiB");
  EXPECT_EQ(HumanDuration(59999ms), "59 s");
  EXPECT_EQ(HumanDuration(60s), "1 min");
  EXPECT_EQ(HumanDuration(3599s), "59 min");
  EXPECT_EQ(HumanDuration(1h), "1.0 h");
  EXPECT_EQ(HumanDuration(5400s), "1.5 h");
  EXPECT_EQ(MetricLabel("pids"), "Process count");
  // A metric without a label of its own comes back under its own name.
  EXPECT_EQ(MetricLabel("net"), "net");
}

TEST(InsightsTest, SummarizeTakesPercentilesOfEachSeries) {
  // No samples means no summary at all, rather than one filled with zeros.
  EXPECT_FALSE(Summarize({}));
  auto s = series(20, 20s, 0s, [](int i, Sample& x) {
    x.CPUPercent = i + 1;
    x.MemUsageBytes = (i + 1) * kMiB;
    // Only the newest sample has the 512 MiB limit that is expected back; a limit read from the
    // first sample would show up as 1.
    x.MemLimitBytes = i < 19 ? 1 : 512 * kMiB;
    // The peak sits in a single early sample, so pidsMax has to look through the whole series.
    x.PIDs = i == 3 ? 40 : 2;
  });
  auto st = Summarize(s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->sampleCount, 20);
  EXPECT_EQ(st->from, s.front().RecordedAt);
  EXPECT_EQ(st->to, kNow);
  // CPU runs from 1 to 20, so p50 is rank 10 and p95 rank 19; memory follows the same ranks in
  // MiB.
  EXPECT_EQ(st->cpuP50, 10);
  EXPECT_EQ(st->cpuP95, 19);
  EXPECT_EQ(st->cpuMax, 20);
  EXPECT_EQ(st->memBytesP50, 10 * kMiB);
  EXPECT_EQ(st->memBytesP95, 19 * kMiB);
  EXPECT_EQ(st->memBytesMax, 20 * kMiB);
  EXPECT_EQ(st->pidsMax, 40);
  EXPECT_EQ(st->hostMemLimit, 512 * kMiB);
}

TEST(InsightsTest, SpikeTest) {
  auto cpu = [](double v) { return [v](int, Sample& s) { s.CPUPercent = v; }; };
  // Over 60 samples half are a and half are b, so the mean is the midpoint: 10 and 12 give 11, 0
  // and 10 give 5. For the latter the sample deviation is sqrt(25 * 60 / 59), about 5.04, and z =
  // 25 / 5.04, about 4.96. A population deviation of 5 would make z exactly 5.
  auto cpuAlternating = [](double a, double b) {
    return [a, b](int i, Sample& s) { s.CPUPercent = i % 2 ? b : a; };
  };
  auto pids = [](int64_t v) { return [v](int, Sample& s) { s.PIDs = v; }; };
  auto mem = [](double v) { return [v](int, Sample& s) { s.MemPercent = v; }; };
  struct Case {
    const char* name;
    // The quiet cases sit just inside a limit: a CPU rise of 14.9 points, 29 baseline samples, or
    // 59 processes against a baseline of 40, a rise of 19 where half the mean is 20. With 61 the
    // rise is 21 and is reported. Constant baselines have zero deviation, yet the process and
    // memory cases must still give a critical spike.
    std::vector<Sample> samples;
    std::vector<std::string> want;  // "metric severity message" of each spike
  } cases[] = {
      {"critical cpu spike",
       baselineThenRecent(60, cpuAlternating(10, 12), 10, cpu(40)),
       {"cpu critical CPU usage jumped to 0.40 cores over the last 5 minutes, versus a usual "
        "0.11 cores."}},
      // sigma about 5.04, so z is just under 5.
      {"warning cpu spike",
       baselineThenRecent(60, cpuAlternating(0, 10), 10, cpu(30)),
       {"cpu warning CPU usage jumped to 0.30 cores over the last 5 minutes, versus a usual "
        "0.05 cores."}},
      {"rise below the minimum", baselineThenRecent(60, cpu(10), 10, cpu(24.9)), {}},
      {"29 baseline samples", baselineThenRecent(29, cpu(10), 10, cpu(90)), {}},
      {"no recent sample", series(60, 20s, 6min, cpu(10)), {}},
      {"pids need half the baseline mean", baselineThenRecent(60, pids(40), 5, pids(59)), {}},
      {"pids above half the baseline mean",
       baselineThenRecent(60, pids(40), 5, pids(61)),
       {"pids critical Process count usage jumped to 61 processes over the last 5 minutes, versus "
        "a usual 40 processes."}},
      {"memory spike",
       baselineThenRecent(40, mem(20), 3, mem(35)),
       {"memory critical Memory usage jumped to 35.0% over the last 5 minutes, versus a usual "
        "20.0%."}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    // The whole list is compared, so an unexpected spike on another metric fails the case too.
    for (const auto& a : DetectAnomalies(c.samples, kNow)) {
      EXPECT_EQ(a.kind, "spike") << c.name;
      got.push_back(a.metric + " " + a.severity + " " + a.message);
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  auto a = DetectAnomalies(baselineThenRecent(60, cpuAlternating(10, 12), 10, cpu(40)), kNow);
  ASSERT_EQ(a.size(), 1u);
  // The numeric fields keep the metric's own unit, percent here, while the message shows the same
  // values as 0.40 and 0.11 cores.
  EXPECT_DOUBLE_EQ(a[0].current, 40);
  EXPECT_DOUBLE_EQ(a[0].baseline, 11);
}

TEST(InsightsTest, LeakTest) {
  // 91 samples 80 s apart: a span of exactly 2 hours, growing 100 -> 400 MiB.
  auto growing = [](int64_t limit, double noise) {
    return series(91, 80s, 0s, [=](int i, Sample& s) {
      // The line climbs from 100 to 400 MiB, less 30 bytes lost to the integer division. The noise
      // is added to odd samples and subtracted from even ones, which spoils the fit but not the
      // growth, since the first and last samples are both even.
      s.MemUsageBytes = 100 * kMiB + i * (300 * kMiB / 90) +
                        static_cast<int64_t>((i % 2 ? noise : -noise) * kMiB);
      s.MemLimitBytes = limit;
      s.MemPercent = 100.0 * static_cast<double>(s.MemUsageBytes) / static_cast<double>(limit);
    });
  };
  // Keeps leaks alone, so a memory spike found in the same series would not disturb the counts.
  auto leaks = [](const std::vector<Sample>& s) {
    std::vector<Anomaly> out;
    for (auto& a : DetectAnomalies(s, kNow))
      if (a.kind == "leak") out.push_back(a);
    return out;
  };

  // Growth is 300 MiB in 2 hours, or 150 MiB per hour. The remaining 624 MiB to the 1024 MiB limit
  // take about 4.2 h, far enough away for a warning.
  auto warning = leaks(growing(1024 * kMiB, 0));
  ASSERT_EQ(warning.size(), 1u);
  EXPECT_EQ(warning[0].metric, "memory");
  EXPECT_EQ(warning[0].severity, "warning");
  EXPECT_EQ(warning[0].message,
            "Memory has grown steadily from 9.8% to 39.1% over 2.0 h \u2014 possible leak; at "
            "this rate it reaches the limit in about 4.2 h.");
  EXPECT_DOUBLE_EQ(warning[0].baseline, 100.0 * 100 / 1024);

  // With a 450 MiB limit only 50 MiB remain, which last a third of an hour at the same rate; that
  // makes the leak critical.
  auto critical = leaks(growing(450 * kMiB, 0));
  ASSERT_EQ(critical.size(), 1u);
  EXPECT_EQ(critical[0].severity, "critical");
  EXPECT_NE(critical[0].message.find("reaches the limit in about 20 min."), std::string::npos)
      << critical[0].message;

  // Noise of 60 MiB either way has a variance of 3600 against about 7667 for the line itself, so r
  // squared drops to about 0.68.
  EXPECT_TRUE(leaks(growing(1024 * kMiB, 60)).empty()) << "r squared below 0.8";
  // MemPercent is infinite in this series, since it divides by a zero limit.
  EXPECT_TRUE(leaks(growing(0, 0)).empty()) << "no limit";
  // 300 MiB is only 7.5% of 4000 MiB.
  EXPECT_TRUE(leaks(growing(4000 * kMiB, 0)).empty()) << "growth under 10% of the limit";
  auto flat = series(91, 80s, 0s, [](int, Sample& s) {
    s.MemUsageBytes = 200 * kMiB;
    s.MemLimitBytes = 1024 * kMiB;
  });
  EXPECT_TRUE(leaks(flat).empty());
  auto short_span = growing(1024 * kMiB, 0);
  // 44 samples span 43 * 80 s, about 57 minutes. The count is not what rules them out: the sparse
  // series below has 39 samples and is reported.
  short_span.erase(short_span.begin(), short_span.begin() + 47);  // 44 samples, under an hour
  EXPECT_TRUE(leaks(short_span).empty());

  // 29 samples before the recent window: no spike test, but the leak test runs.
  auto ramp = [](int, Sample& s) {
    // Memory depends on the sample's age, not its index, so the two series below fall on one
    // straight line despite their different spacing. The oldest sample is 7800 s old, which puts
    // it about 149 MiB below the final 500 MiB, or 14.5% of the limit.
    auto age = std::chrono::duration<double>(kNow - s.RecordedAt).count();
    s.MemUsageBytes = 500 * kMiB - static_cast<int64_t>(age * 20000);
    s.MemLimitBytes = 1024 * kMiB;
    s.MemPercent = 100.0 * static_cast<double>(s.MemUsageBytes) / (1024.0 * kMiB);
  };
  auto sparse = series(29, 150s, 1h, ramp);
  auto recent = series(10, 20s, 0s, ramp);
  sparse.insert(sparse.end(), recent.begin(), recent.end());
  auto found = DetectAnomalies(sparse, kNow);
  // Calls DetectAnomalies without the leak filter, so a single result also proves that no spike
  // was raised.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].kind, "leak");
}

TEST(InsightsTest, ThresholdNeedsAFreshFullyBreachedHalfCoveredWindow) {
  auto cpu = [](double v) { return [v](int, Sample& s) { s.CPUPercent = v; }; };
  struct Case {
    const char* name;
    // All cases use a threshold of 80. Half of a five-minute window is 150 s: ten samples 20 s
    // apart cover 180 s and pass, seven cover 120 s and do not, and two samples 150 s apart are
    // just enough. A newest sample 120 s old still counts, one 121 s old is stale.
    std::vector<Sample> samples;
    std::chrono::nanoseconds duration;
    bool breached;
    // The newest sample's value, reported whether or not there is a breach. In the case with one
    // sample at the threshold the mean would be 94, but 95 is expected.
    double value;
  } cases[] = {
      {"no samples", {}, 5min, false, 0},
      {"last 3 minutes above", series(10, 20s, 0s, cpu(90)), 5min, true, 90},
      {"last 2 minutes above", series(7, 20s, 0s, cpu(90)), 5min, false, 90},
      {"exactly half covered", series(2, 150s, 0s, cpu(90)), 5min, true, 90},
      {"one sample at the threshold",
       series(15, 20s, 0s, [](int i, Sample& s) { s.CPUPercent = i == 9 ? 80 : 95; }), 5min, false,
       95},
      {"breach older than the window does not count",
       series(30, 20s, 0s, [](int i, Sample& s) { s.CPUPercent = i < 10 ? 10 : 95; }), 5min, true,
       95},
      {"last sample stale", series(30, 20s, 121s, cpu(99)), 5min, false, 99},
      {"last sample two minutes old", series(30, 20s, 120s, cpu(99)), 0s, true, 99},
      {"duration zero takes the newest sample", series(3, 20s, 0s, cpu(81)), 0s, true, 81},
      {"duration zero, equal is no breach", series(3, 20s, 0s, cpu(80)), 0s, false, 80},
      {"window without samples", series(3, 20s, 100s, cpu(90)), 1min, false, 90},
  };
  for (const auto& c : cases) {
    auto [breached, value] = EvaluateThreshold(c.samples, "cpu", c.duration, kNow, 80);
    EXPECT_EQ(breached, c.breached) << c.name;
    EXPECT_EQ(value, c.value) << c.name;
  }
  auto s = series(10, 20s, 0s, [](int, Sample& x) {
    x.PIDs = 300;
    x.MemPercent = 50;
  });
  // The comparison is strict: 300 processes exceed 299, but 50% memory does not exceed 50.
  EXPECT_TRUE(EvaluateThreshold(s, "pids", 3min, kNow, 299).first);
  EXPECT_FALSE(EvaluateThreshold(s, "memory", 3min, kNow, 50).first);
  EXPECT_FALSE(EvaluateThreshold(s, "disk", 3min, kNow, 0).first);
}

}  // namespace
}  // namespace vl::insights
