#pragma once
// Vulnerability scans of image references with the `trivy` program found on
// PATH, summarised to counts per severity and the first findings.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"

namespace vl::scan {

inline const Error ErrTrivyNotInstalled =
    Error::Fixed("trivy is not installed on the control plane host");

inline constexpr size_t kMaxFindings = 50;

struct Vulnerability {
  std::string ID;
  std::string PkgName;
  std::string Severity;
  std::string Title;
  std::string FixedVersion;
};
void to_json(nlohmann::json& j, const Vulnerability& v);

struct Result {
  int64_t CriticalCount = 0;
  int64_t HighCount = 0;
  int64_t MediumCount = 0;
  int64_t LowCount = 0;
  int64_t UnknownCount = 0;
  std::vector<Vulnerability> Vulnerabilities;  // at most kMaxFindings
};
void to_json(nlohmann::json& j, const Result& r);

struct Options {
  std::chrono::milliseconds Limit{std::chrono::minutes(5)};
  // Bytes of the report (and of the error output) kept; a longer report
  // fails to parse.
  size_t MaxOutput = 64 << 20;
};

// Scans one reference; the program is killed when the limit or ctx ends.
vl::Result<Result> Run(const Context& ctx, std::string_view image_ref, const Options& o = {});

// The summary of a report's "Results" array (anything else counts as none).
Result Summarize(const nlohmann::json& results);

}  // namespace vl::scan
