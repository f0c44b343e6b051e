/*
 * Turns a series of container samples into alerts and limit suggestions. DetectAnomalies splits
 * the series at a cutoff shortly before "now", compares the means of the two parts for spikes, and
 * fits a line through the whole series for leaks. Recommend condenses the samples with Summarize
 * and passes the result through one rule per resource; ApplyRecommendations then writes the
 * suggestions into a Limits value. EvaluateThreshold works alone, walking back from the newest
 * sample. The split, the window walk and the first/last readings all depend on samples being
 * sorted oldest first.
 */
#include "internal/quorlane/insights/insights.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "internal/shared/text/timefmt.h"

namespace vl::insights {

namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;

constexpr int64_t kMiB = 1048576;
constexpr int64_t kGiB = 1073741824;
// The spike message in detectSpike spells this length as a literal 5, so the two must change
// together.
constexpr auto kRecentWindow = std::chrono::minutes(5);
// Counts the samples before the recent window, not the whole series.
constexpr size_t kMinBaseline = 30;
constexpr size_t kMinLeakSamples = 30;
constexpr size_t kMinRecommendSamples = 90;
constexpr auto kStaleAfter = std::chrono::minutes(2);

// Both values are in the metric's own unit: percentage points for CPU and memory, processes for
// pids. minDelta is the smallest rise of the mean that counts; minStdDev is a floor for the
// deviation.
struct SpikeThreshold {
  double minDelta;
  double minStdDev;
};

// On a steady baseline minDelta decides: a CPU rise of 15 over the floor of 2 already gives z =
// 7.5. Once the CPU deviation exceeds 5, the z >= 3 test becomes the stricter one.
SpikeThreshold spikeThresholds(std::string_view metric) {
  if (metric == "cpu") return {15, 2};
  return {10, 1};  // "memory", "pids"
}

double secondsBetween(SysTime a, SysTime b) {
  return std::chrono::duration<double>(b - a).count();
}

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

// Sample standard deviation around `mu`; 0 for a single value.
double stdDev(const std::vector<double>& v, double mu) {
  // Also covers an empty vector, where size() - 1 would wrap around to a huge unsigned number.
  if (v.size() < 2) return 0;
  double ss = 0;
  for (double x : v) ss += (x - mu) * (x - mu);
  return std::sqrt(ss / static_cast<double>(v.size() - 1));
}

// Up to the next multiple of `step` (a positive value stays when it is one).
int64_t roundUp(double v, int64_t step) {
  return static_cast<int64_t>(std::ceil(v / static_cast<double>(step))) * step;
}

// Compares the mean of the recent samples with the baseline mean, in units of the baseline's
// deviation. For CPU with a usual 20%, deviation 1 and recent mean 40%, the deviation is lifted to
// 2, z is 10 and the spike is critical.
std::optional<Anomaly> detectSpike(const std::vector<Sample>& baseline,
                                   const std::vector<Sample>& recent, std::string_view metric) {
  std::vector<double> b, r;
  b.reserve(baseline.size());
  r.reserve(recent.size());
  for (const auto& s : baseline) b.push_back(SampleValue(s, metric));
  for (const auto& s : recent) r.push_back(SampleValue(s, metric));
  double mu_b = mean(b);
  double sigma = stdDev(b, mu_b);
  double mu_r = mean(r);
  auto th = spikeThresholds(metric);
  // A perfectly flat baseline has deviation 0; the floor prevents a division by zero and stops
  // tiny wobbles from scoring as huge jumps.
  double sigma_eff = std::max(sigma, th.minStdDev);
  double delta_min = th.minDelta;
  // Process counts scale with the workload, so the rise must also reach half the usual count: 100
  // processes need 50 more, while 10 still need the fixed 10.
  if (metric == "pids") delta_min = std::max(delta_min, 0.5 * mu_b);
  double z = (mu_r - mu_b) / sigma_eff;
  // Both tests must pass. A drop gives a negative z and is therefore not reported.
  if (z < 3 || mu_r - mu_b < delta_min) return std::nullopt;
  return Anomaly{
      .metric = std::string(metric),
      .kind = "spike",
      .severity = z >= 6 ? "critical" : "warning",
      .current = mu_r,
      .baseline = mu_b,
      .message =
          fmt::format("{} usage jumped to {} over the last {} minutes, versus a usual {}.",
                      MetricLabel(metric), FormatValue(metric, mu_r), 5, FormatValue(metric, mu_b)),
  };
}

// Reports a leak when memory growth is long enough, close to linear, large relative to the limit
// and due to hit that limit within a day. Each early return drops one of these conditions.
std::optional<Anomaly> detectLeak(const std::vector<Sample>& samples) {
  if (samples.size() < kMinLeakSamples) return std::nullopt;
  const Sample& first = samples.front();
  const Sample& last = samples.back();
  auto span = last.RecordedAt - first.RecordedAt;
  // Without a positive limit there is nothing to project towards. The latest sample's limit is
  // used, so a limit changed midway counts at its new value.
  if (span < std::chrono::hours(1) || last.MemLimitBytes <= 0) return std::nullopt;
  std::vector<double> xs, ys;
  xs.reserve(samples.size());
  ys.reserve(samples.size());
  for (const auto& s : samples) {
    // Seconds since the first sample, which makes the fitted slope bytes per second.
    xs.push_back(secondsBetween(first.RecordedAt, s.RecordedAt));
    ys.push_back(static_cast<double>(s.MemUsageBytes));
  }
  auto [slope, r2] = LinearFit(xs, ys);
  // A flat series comes back as slope 0 and stops here, which also protects the division by slope
  // below. The r squared bound rejects usage that rises and falls instead of climbing steadily.
  if (slope <= 0 || r2 < 0.8) return std::nullopt;
  double span_s = std::chrono::duration<double>(span).count();
  // The fitted growth over the observed span must be at least a tenth of the limit. With
  // non-negative usage this also keeps the projection within ten spans, so it fits the integer
  // cast below.
  if (span_s * slope < 0.1 * static_cast<double>(last.MemLimitBytes)) return std::nullopt;
  // Projects from the last measured usage at the fitted rate: 700 MiB of a 1000 MiB limit, growing
  // 100 MiB an hour, leaves three hours and yields a warning.
  double left_s = static_cast<double>(last.MemLimitBytes - last.MemUsageBytes) / slope;
  // Usage at (or past) the limit has no time left.
  auto to_limit = std::chrono::seconds(static_cast<int64_t>(std::max(left_s, 0.0)));
  if (to_limit > std::chrono::hours(24)) return std::nullopt;
  // Here current and baseline are the percentages of the last and first samples, not window means
  // as in a spike.
  return Anomaly{
      .metric = "memory",
      .kind = "leak",
      .severity = to_limit < std::chrono::hours(2) ? "critical" : "warning",
      .current = last.MemPercent,
      .baseline = first.MemPercent,
      .message = fmt::format(
          "Memory has grown steadily from {:.1f}% to {:.1f}% over {} \u2014 possible leak; at "
          "this rate it reaches the limit in about {}.",
          first.MemPercent, last.MemPercent, HumanDuration(span), HumanDuration(to_limit)),
  };
}

// Sizes from p95 rather than the maximum, so brief bursts don't drive the limit. A p95 of 150% is
// 1.5 cores; times 1.3 is 1.95, which rounds up to 2 cores, or 2000000000 nanoCpus.
std::optional<Recommendation> recommendCPU(const UsageStats& st, const Limits& cur) {
  double p95 = st.cpuP95 / 100;
  double limit = static_cast<double>(cur.nanoCpus) / 1e9;
  // A quarter-core step, at least a quarter core.
  auto suggested = static_cast<int64_t>(std::ceil(std::max(1.3 * p95, 0.25) * 4) * 0.25 * 1e9);
  // Must come before the comparisons: with a limit of 0, the test for "increase" would hold for
  // any usage.
  if (cur.nanoCpus == 0) {
    return Recommendation{
        "cpu",
        "set",
        "info",
        0,
        suggested,
        fmt::format("No CPU limit is set. Usage peaks around {:.2f} cores (p95), so a {:.2f}-core "
                    "limit leaves headroom while stopping a runaway process from starving its "
                    "neighbours.",
                    p95, static_cast<double>(suggested) / 1e9)};
  }
  // The suggestion is at least a quarter core above the current limit. At p95 0.95 of a 1.05-core
  // limit the formula gives 1.25 cores, so 1.30 is suggested instead.
  if (p95 >= 0.9 * limit) {
    return Recommendation{
        "cpu",
        "increase",
        "warning",
        cur.nanoCpus,
        std::max(suggested, cur.nanoCpus + 250000000),
        fmt::format("CPU usage (p95 {:.2f} cores) is at its {:.2f}-core limit, so the container "
                    "is likely being throttled.",
                    p95, limit)};
  }
  // Low usage alone isn't enough: an idle container already at 0.25 cores gets the same 0.25
  // suggested, and that is no decrease. Between 30% and 90% the limit is left alone.
  if (p95 < 0.3 * limit && suggested < cur.nanoCpus) {
    return Recommendation{
        "cpu",
        "decrease",
        "info",
        cur.nanoCpus,
        suggested,
        fmt::format("CPU usage (p95 {:.2f} cores) uses under 30% of the {:.2f}-core limit; "
                    "lowering it frees capacity for other containers.",
                    p95, limit)};
  }
  return std::nullopt;
}

// Peak plus 25%, at least 64 MiB, in 64 MiB steps: a 300 MiB peak gives 375, rounded up to 384
// MiB. Shared with recommendReservation so both rules assume the same limit.
int64_t suggestedMemoryLimit(const UsageStats& st) {
  return roundUp(std::max(1.25 * static_cast<double>(st.memBytesMax), 64.0 * kMiB), 64 * kMiB);
}

std::optional<Recommendation> recommendMemory(const UsageStats& st, const Limits& cur) {
  int64_t peak = st.memBytesMax;
  int64_t m = suggestedMemoryLimit(st);
  int64_t limit = cur.memoryLimitBytes;
  auto peak_d = static_cast<double>(peak);
  auto limit_d = static_cast<double>(limit);
  // Handled first because 0 means unset; any peak would pass the 90% test against it.
  if (limit == 0) {
    return Recommendation{
        "memory",
        "set",
        "info",
        0,
        m,
        fmt::format("No memory limit is set. Peak usage was {}, so a {} limit leaves 25% headroom "
                    "and keeps a leak from exhausting host memory.",
                    BytesLabel(peak), BytesLabel(m))};
  }
  if (peak_d >= 0.9 * limit_d) {
    // Taking the larger value guarantees a real raise on small limits: a 96 MiB peak under a 100
    // MiB limit computes to 128 MiB, but 164 MiB is suggested.
    return Recommendation{
        "memory",
        "increase",
        peak_d >= 0.95 * limit_d ? "critical" : "warning",
        limit,
        std::max(m, limit + 64 * kMiB),
        fmt::format("Memory peaked at {} of a {} limit \u2014 close to an out-of-memory kill.",
                    BytesLabel(peak), BytesLabel(limit))};
  }
  // The second test stops a "decrease" that lowers nothing, as with a 64 MiB limit, which the 64
  // MiB floor can't go below.
  if (peak_d < 0.4 * limit_d && m < limit) {
    return Recommendation{
        "memory",
        "decrease",
        "info",
        limit,
        m,
        fmt::format("Memory peaked at only {} of a {} limit; a {} limit would still leave 25% "
                    "headroom.",
                    BytesLabel(peak), BytesLabel(limit), BytesLabel(m))};
  }
  return std::nullopt;
}

// Proposes a reservation from median usage, and leaves one that is already set untouched.
std::optional<Recommendation> recommendReservation(const UsageStats& st, const Limits& cur) {
  if (cur.memoryReservationBytes != 0 || st.memBytesP50 < 1) return std::nullopt;
  int64_t step = 32 * kMiB;
  // Integer round-up to the next 32 MiB: 100 MiB becomes 128 MiB, and an exact multiple stays.
  int64_t r = (st.memBytesP50 + step - 1) / step * step;
  // With no limit set, the check uses the one recommendMemory proposes from the same statistics,
  // so the two suggestions fit together.
  int64_t limit = cur.memoryLimitBytes > 0 ? cur.memoryLimitBytes : suggestedMemoryLimit(st);
  if (r >= limit) return std::nullopt;
  return Recommendation{
      "memoryReservation",
      "set",
      "info",
      0,
      r,
      fmt::format("No memory reservation is set. Typical usage is {}; reserving {} helps Docker "
                  "keep this container's working set when the host is under memory pressure.",
                  BytesLabel(st.memBytesP50), BytesLabel(r))};
}

// Suggests twice the peak, at least 64, rounded up to a multiple of 32: a peak of 40 gives 80,
// then 96. A negative limit matches neither branch and yields nothing.
std::optional<Recommendation> recommendPids(const UsageStats& st, const Limits& cur) {
  int64_t p = std::max<int64_t>(2 * st.pidsMax, 64);
  p = (p + 31) / 32 * 32;
  if (cur.pidsLimit == 0 && st.pidsMax >= 1) {
    return Recommendation{
        "pids",
        "set",
        "info",
        0,
        p,
        fmt::format("No process limit is set. At most {} processes were seen; a limit of {} "
                    "guards against fork bombs and thread leaks.",
                    st.pidsMax, p)};
  }
  if (cur.pidsLimit > 0 &&
      static_cast<double>(st.pidsMax) >= 0.8 * static_cast<double>(cur.pidsLimit)) {
    // At least doubles the limit: a peak of 85 under 100 computes to 192, so 200 is suggested.
    return Recommendation{
        "pids",
        "increase",
        "warning",
        cur.pidsLimit,
        std::max(p, 2 * cur.pidsLimit),
        fmt::format("Process count peaked at {} of a {} limit; new processes/threads will start "
                    "failing at the limit.",
                    st.pidsMax, cur.pidsLimit)};
  }
  return std::nullopt;
}

}  // namespace

// The to_json overloads are found by nlohmann::json through argument-dependent lookup, so they
// must stay in the namespace of their types. The key strings are the output format; renaming one
// changes it for readers.
void to_json(nlohmann::json& j, const UsageStats& s) {
  j = nlohmann::json{{"sampleCount", s.sampleCount},
                     {"from", FormatRFC3339(s.from)},
                     {"to", FormatRFC3339(s.to)},
                     {"cpuP50", s.cpuP50},
                     {"cpuP95", s.cpuP95},
                     {"cpuMax", s.cpuMax},
                     {"memBytesP50", s.memBytesP50},
                     {"memBytesP95", s.memBytesP95},
                     {"memBytesMax", s.memBytesMax},
                     {"pidsMax", s.pidsMax},
                     {"hostMemLimit", s.hostMemLimit}};
}

void to_json(nlohmann::json& j, const Anomaly& a) {
  j = nlohmann::json{{"metric", a.metric},   {"kind", a.kind},         {"severity", a.severity},
                     {"current", a.current}, {"baseline", a.baseline}, {"message", a.message}};
}

void to_json(nlohmann::json& j, const Recommendation& r) {
  j = nlohmann::json{{"resource", r.resource}, {"action", r.action},       {"severity", r.severity},
                     {"current", r.current},   {"suggested", r.suggested}, {"message", r.message}};
}

void to_json(nlohmann::json& j, const Limits& l) {
  j = nlohmann::json{{"nanoCpus", l.nanoCpus},
                     {"memoryLimitBytes", l.memoryLimitBytes},
                     {"memoryReservationBytes", l.memoryReservationBytes},
                     {"pidsLimit", l.pidsLimit}};
}

double SampleValue(const Sample& s, std::string_view metric) {
  if (metric == "cpu") return s.CPUPercent;
  if (metric == "memory") return s.MemPercent;
  if (metric == "pids") return static_cast<double>(s.PIDs);
  // An unknown metric reads as 0 rather than failing, so in EvaluateThreshold it can breach only a
  // negative threshold.
  return 0;
}

// Takes its argument by value because it sorts it. For 30 values and p = 95, ceil(28.5) - 1 gives
// index 28, the second highest.
double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto n = static_cast<double>(values.size());
  double idx = std::ceil(p / 100 * n) - 1;
  // p = 0 would give index -1; the clamp turns it into the minimum.
  idx = std::clamp(idx, 0.0, n - 1);
  return values[static_cast<size_t>(idx)];
}

// Ordinary least squares. The means cover each whole vector while the loop stops at the shorter
// one, so both should have equal length. For xs 0, 1, 2 and ys 1, 3, 5 the sums are 2, 8 and 4,
// giving slope 2 and r squared 1.
std::pair<double, double> LinearFit(const std::vector<double>& xs, const std::vector<double>& ys) {
  double mx = mean(xs), my = mean(ys);
  double sxx = 0, syy = 0, sxy = 0;
  for (size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
    sxx += (xs[i] - mx) * (xs[i] - mx);
    syy += (ys[i] - my) * (ys[i] - my);
    sxy += (xs[i] - mx) * (ys[i] - my);
  }
  if (sxx == 0 || syy == 0) return {0, 0};
  double r = sxy / std::sqrt(sxx * syy);
  return {sxy / sxx, r * r};
}

std::string FormatValue(std::string_view metric, double value) {
  if (metric == "cpu") return fmt::format("{:.2f} cores", value / 100);
  if (metric == "pids") return fmt::format("{:.0f} processes", value);
  return fmt::format("{:.1f}%", value);
}

std::string MetricLabel(std::string_view metric) {
  if (metric == "cpu") return "CPU";
  if (metric == "memory") return "Memory";
  if (metric == "pids") return "Process count";
  return std::string(metric);
}

std::string BytesLabel(int64_t bytes) {
  // Integer division drops the fraction, so anything under 1 MiB shows as "0 MiB".
  if (bytes < kGiB) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / static_cast<double>(kGiB));
}

std::string HumanDuration(nanoseconds d) {
  if (d < std::chrono::seconds(60))
    return fmt::format("{} s", duration_cast<std::chrono::seconds>(d).count());
  if (d >= std::chrono::hours(1))
    return fmt::format("{:.1f} h", std::chrono::duration<double, std::ratio<3600>>(d).count());
  return fmt::format("{} min", duration_cast<std::chrono::minutes>(d).count());
}

std::optional<UsageStats> Summarize(const std::vector<Sample>& samples) {
  if (samples.empty()) return std::nullopt;
  UsageStats st;
  st.sampleCount = static_cast<int64_t>(samples.size());
  st.from = samples.front().RecordedAt;
  st.to = samples.back().RecordedAt;
  std::vector<double> cpu, mem;
  cpu.reserve(samples.size());
  mem.reserve(samples.size());
  for (const auto& s : samples) {
    cpu.push_back(s.CPUPercent);
    mem.push_back(static_cast<double>(s.MemUsageBytes));
    // Folded in directly, since only the maximum of the process count is needed; it starts from
    // the field's default of 0.
    st.pidsMax = std::max(st.pidsMax, s.PIDs);
  }
  st.cpuP50 = Percentile(cpu, 50);
  st.cpuP95 = Percentile(cpu, 95);
  st.cpuMax = Percentile(cpu, 100);
  st.memBytesP50 = static_cast<int64_t>(Percentile(mem, 50));
  st.memBytesP95 = static_cast<int64_t>(Percentile(mem, 95));
  // Moves the vector instead of copying it, so this must remain the last use of mem.
  st.memBytesMax = static_cast<int64_t>(Percentile(std::move(mem), 100));
  // Taken from the newest sample, not aggregated.
  st.hostMemLimit = samples.back().MemLimitBytes;
  return st;
}

std::vector<Anomaly> DetectAnomalies(const std::vector<Sample>& samples, SysTime now) {
  std::vector<Anomaly> out;
  auto cutoff = now - kRecentWindow;
  size_t split = 0;
  while (split < samples.size() && samples[split].RecordedAt < cutoff) ++split;
  // Both sides need samples: an empty recent part would average to 0 and say nothing about current
  // usage. One recent sample is enough.
  if (split >= kMinBaseline && split < samples.size()) {
    std::vector<Sample> baseline(samples.begin(), samples.begin() + static_cast<long>(split));
    std::vector<Sample> recent(samples.begin() + static_cast<long>(split), samples.end());
    for (std::string_view metric : {"cpu", "memory", "pids"}) {
      if (auto a = detectSpike(baseline, recent, metric)) out.push_back(std::move(*a));
    }
  }
  // Runs on the unsplit series even when the spike check was skipped, so memory can be reported as
  // both a spike and a leak.
  if (auto a = detectLeak(samples)) out.push_back(std::move(*a));
  return out;
}

// Decides whether the metric stayed above the threshold for the whole duration. A value equal to
// the threshold is not a breach, and the latest value is returned whatever the verdict.
std::pair<bool, double> EvaluateThreshold(const std::vector<Sample>& samples,
                                          std::string_view metric, nanoseconds duration,
                                          SysTime now, double threshold) {
  if (samples.empty()) return {false, 0};
  const Sample& last = samples.back();
  double value = SampleValue(last, metric);
  // Old data can't confirm a current breach; an age of exactly two minutes is still accepted.
  if (now - last.RecordedAt > kStaleAfter) return {false, value};
  // Without a duration, the last sample decides alone.
  if (duration <= nanoseconds::zero()) return {value > threshold, value};
  auto window_start = now - duration;
  std::optional<SysTime> earliest;
  // Walks from newest to oldest, and a single sample at or below the threshold ends the breach.
  // Afterwards earliest holds the oldest sample inside the window: for a 10-minute duration, one 6
  // minutes old covers enough, one 4 minutes old doesn't.
  for (auto it = samples.rbegin(); it != samples.rend() && it->RecordedAt >= window_start; ++it) {
    if (SampleValue(*it, metric) <= threshold) return {false, value};
    earliest = it->RecordedAt;
  }
  // Happens when the duration is shorter than the age of the last sample, so the window is empty.
  if (!earliest) return {false, value};
  // Samples must cover at least half the window.
  return {(now - *earliest) * 2 >= duration, value};
}

std::vector<Recommendation> Recommend(const std::vector<Sample>& samples, const Limits& current) {
  std::vector<Recommendation> out;
  if (samples.size() < kMinRecommendSamples) return out;
  // The size check above guarantees a value, which makes the dereference below valid.
  auto st = Summarize(samples);
  // The list order is the order of the results. Each rule sees the current limits, not the
  // suggestions of the rules before it, and all must share one signature for this list to compile.
  for (auto* rec : {recommendCPU, recommendMemory, recommendReservation, recommendPids}) {
    if (auto r = rec(*st, current)) out.push_back(std::move(*r));
  }
  return out;
}

// Works on a copy and leaves limits without a matching entry as they were. Unknown resources are
// skipped, and with duplicates the last one wins.
Limits ApplyRecommendations(const Limits& current, const std::vector<Recommendation>& recs) {
  Limits l = current;
  for (const auto& r : recs) {
    if (r.resource == "cpu")
      l.nanoCpus = r.suggested;
    else if (r.resource == "memory")
      l.memoryLimitBytes = r.suggested;
    else if (r.resource == "memoryReservation")
      l.memoryReservationBytes = r.suggested;
    else if (r.resource == "pids")
      l.pidsLimit = r.suggested;
  }
  // Runs after the loop so that it sees the final values: an existing 512 MiB reservation is cut
  // to 384 MiB when the limit drops to that. A limit of 0 means unset and caps nothing.
  if (l.memoryLimitBytes > 0 && l.memoryReservationBytes > l.memoryLimitBytes)
    l.memoryReservationBytes = l.memoryLimitBytes;
  return l;
}

}  // namespace vl::insights
