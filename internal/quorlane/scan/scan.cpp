/*
 * Runs trivy on one image reference and reduces its JSON report to counts and a short list. Run
 * bounds the process by time and output size, turns its failures into errors and hands the parsed
 * "Results" to Summarize. Summarize skips entries of an unexpected shape instead of failing, and
 * the to_json overloads give the summary its JSON form.
 */
#include "internal/quorlane/scan/scan.h"

#include <nlohmann/json.hpp>

#include "internal/shared/json/json.h"
#include "internal/shared/json/lenient.h"
#include "internal/shared/process/process.h"

namespace vl::scan {

void to_json(nlohmann::json& j, const Vulnerability& v) {
  j = nlohmann::json{{"id", v.ID}, {"pkgName", v.PkgName}, {"severity", v.Severity}};
  // Title and fixed version are left out when empty, so a reader sees a missing key rather than an
  // empty string.
  if (!v.Title.empty()) j["title"] = v.Title;
  if (!v.FixedVersion.empty()) j["fixedVersion"] = v.FixedVersion;
}

void to_json(nlohmann::json& j, const Result& r) {
  j = nlohmann::json{{"criticalCount", r.CriticalCount},
                     {"highCount", r.HighCount},
                     {"mediumCount", r.MediumCount},
                     {"lowCount", r.LowCount},
                     {"unknownCount", r.UnknownCount}};
  if (r.Vulnerabilities.empty()) {
    j["vulnerabilities"] = nullptr;
  } else {
    j["vulnerabilities"] = r.Vulnerabilities;
  }
}

namespace {

using json::lenient::text;

// The error output is answered and stored: keep it to a readable size.
constexpr size_t kMaxErrorText = 4096;

}  // namespace

Result Summarize(const nlohmann::json& results) {
  Result out;
  if (!results.is_array()) return out;
  for (const auto& res : results) {
    if (!res.is_object()) continue;
    auto vs = res.find("Vulnerabilities");
    if (vs == res.end() || !vs->is_array()) continue;
    for (const auto& v : *vs) {
      if (!v.is_object()) continue;
      std::string sev = text(v, "Severity");
      if (sev == "CRITICAL")
        ++out.CriticalCount;
      else if (sev == "HIGH")
        ++out.HighCount;
      else if (sev == "MEDIUM")
        ++out.MediumCount;
      else if (sev == "LOW")
        ++out.LowCount;
      else
        ++out.UnknownCount;
      // Counting goes on past the cap: 120 findings give counts that add up to 120 and a list of
      // the first 50 in report order, whatever their severity.
      if (out.Vulnerabilities.size() < kMaxFindings) {
        out.Vulnerabilities.push_back(Vulnerability{text(v, "VulnerabilityID"), text(v, "PkgName"),
                                                    sev, text(v, "Title"),
                                                    text(v, "FixedVersion")});
      }
    }
  }
  return out;
}

vl::Result<Result> Run(const Context& ctx, std::string_view image_ref, const Options& o) {
  auto [c, cancel] = Context::WithTimeout(ctx, o.Limit);
  ProcessOptions p;
  // The "--" ends the options, so a reference that starts with a dash is not read as one.
  p.argv = {"trivy", "image", "--format", "json", "--quiet", "--", std::string(image_ref)};
  p.max_output = o.MaxOutput;
  p.kill_grace = std::chrono::seconds(2);
  auto r = RunProcess(c, p);
  cancel();
  if (!r) {
    // Other errors pass through unchanged, so a caller can still test for ErrDeadlineExceeded.
    if (r.error().Is(ErrExecNotFound)) return Fail(ErrTrivyNotInstalled);
    return Fail(r.error());
  }
  if (r->exit_code != 0) {
    // The program's own words are preferred; the signal or exit status is reported when stderr is
    // empty.
    if (!r->stderr_data.empty()) {
      std::string msg = r->stderr_data.substr(0, kMaxErrorText);
      return Fail(Error("trivy scan failed: " + msg));
    }
    if (r->signal != 0) return Failf("signal: {}", r->signal);
    return Failf("exit status {}", r->exit_code);
  }
  auto report = json::Parse(r->stdout_data);
  if (!report) return Fail(Wrap(report.error(), "failed to parse trivy output"));
  if (!report->is_object()) return Fail(Error("failed to parse trivy output: not a JSON object"));
  return Summarize(json::lenient::at(*report, "Results"));
}

}  // namespace vl::scan
