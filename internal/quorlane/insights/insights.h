#pragma once
// Judgements on a container's resource samples: usage statistics, anomalies
// (a sudden rise of CPU, memory or process count, and steady memory growth
// that looks like a leak), the sustained-threshold test of alert rules and
// resource-limit recommendations. Every function is pure: samples come oldest
// first, "now" comes from the caller, nothing here reads a clock or fails.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/quorlane/store/metrics.h"

namespace vl::insights {

using Sample = store::ContainerResourceUsage;
using SysTime = std::chrono::system_clock::time_point;

struct UsageStats {
  int64_t sampleCount = 0;
  SysTime from;
  SysTime to;
  double cpuP50 = 0;
  double cpuP95 = 0;
  double cpuMax = 0;
  int64_t memBytesP50 = 0;
  int64_t memBytesP95 = 0;
  int64_t memBytesMax = 0;
  int64_t pidsMax = 0;
  int64_t hostMemLimit = 0;
};
void to_json(nlohmann::json& j, const UsageStats& s);

struct Anomaly {
  std::string metric;    // "cpu", "memory", "pids"
  std::string kind;      // "spike", "leak"
  std::string severity;  // "warning", "critical"
  double current = 0;
  double baseline = 0;
  std::string message;
};
void to_json(nlohmann::json& j, const Anomaly& a);

struct Recommendation {
  std::string resource;  // "cpu", "memory", "memoryReservation", "pids"
  std::string action;    // "set", "increase", "decrease"
  std::string severity;  // "info", "warning", "critical"
  int64_t current = 0;
  int64_t suggested = 0;
  std::string message;
};
void to_json(nlohmann::json& j, const Recommendation& r);

// 0 means not set.
struct Limits {
  int64_t nanoCpus = 0;
  int64_t memoryLimitBytes = 0;
  int64_t memoryReservationBytes = 0;
  int64_t pidsLimit = 0;
  bool operator==(const Limits&) const = default;
};
void to_json(nlohmann::json& j, const Limits& l);

// Absent for no samples.
std::optional<UsageStats> Summarize(const std::vector<Sample>& samples);
std::vector<Anomaly> DetectAnomalies(const std::vector<Sample>& samples, SysTime now);
// (breached, the metric's value in the last sample).
std::pair<bool, double> EvaluateThreshold(const std::vector<Sample>& samples,
                                          std::string_view metric,
                                          std::chrono::nanoseconds duration, SysTime now,
                                          double threshold);
std::vector<Recommendation> Recommend(const std::vector<Sample>& samples, const Limits& current);
Limits ApplyRecommendations(const Limits& current, const std::vector<Recommendation>& recs);

// "1.50 cores", "12 processes", "93.5%".
std::string FormatValue(std::string_view metric, double value);
// "CPU", "Memory", "Process count", else the name itself.
std::string MetricLabel(std::string_view metric);
// "45 s", "5 min", "1.5 h" (whole units truncated).
std::string HumanDuration(std::chrono::nanoseconds d);

// The building blocks, exposed for their own tests.
double SampleValue(const Sample& s, std::string_view metric);
// Nearest rank: the value at ceil(p/100 * n) - 1 of the sorted values; 0 for none.
double Percentile(std::vector<double> values, double p);
// (slope, r squared); (0, 0) when either series is flat.
std::pair<double, double> LinearFit(const std::vector<double>& xs, const std::vector<double>& ys);
// "300 MiB" below 1 GiB, else "1.5 GiB".
std::string BytesLabel(int64_t bytes);

}  // namespace vl::insights
