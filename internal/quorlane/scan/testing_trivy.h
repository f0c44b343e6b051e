#pragma once
// Test support: a stand-in `trivy` first on PATH while the object lives. It
// records its arguments and answers by the image reference it is given:
// "fail…" writes to stderr and exits 1, "silent…" exits 3 without output,
// "hang…" sleeps past any limit, "garbage…" prints no JSON, and anything else
// prints the report set with Report().

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/shared/testsupport/tempdir.h"

namespace vl::scan::testing {

class FakeTrivy {
 public:
  // `installed` false: PATH holds no trivy at all.
  explicit FakeTrivy(bool installed = true) : dir_("trivy") {
    const char* old = std::getenv("PATH");
    old_path_ = old ? old : "";
    if (installed) {
      std::string script = "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + (dir_ / "argv") +
                           "'\nfor a; do ref=\"$a\"; done\ncase \"$ref\" in\n"
                           "  fail*) echo 'FATAL unable to find the image' >&2; exit 1;;\n"
                           "  silent*) exit 3;;\n"
                           "  hang*) exec sleep 600;;\n"
                           "  garbage*) echo 'not json';;\n"
                           "  *) cat '" +
                           (dir_ / "report.json") + "';;\nesac\n";
      testsupport::Spit(dir_ / "trivy", script);
      ::chmod((dir_ / "trivy").c_str(), 0755);
      ::setenv("PATH", (dir_.path() + ":" + old_path_).c_str(), 1);
    } else {
      // The usual system folders hold no trivy on these machines.
      ::setenv("PATH", dir_.path().c_str(), 1);
    }
    Report(nlohmann::json{{"Results", nlohmann::json::array()}});
  }
  ~FakeTrivy() { ::setenv("PATH", old_path_.c_str(), 1); }

  void Report(const nlohmann::json& report) { ReportText(report.dump()); }
  void ReportText(const std::string& text) { testsupport::Spit(dir_ / "report.json", text); }
  // A report of `n` findings spread over two results; severities cycle
  // through CRITICAL, HIGH, MEDIUM, LOW, UNKNOWN and "high".
  static nlohmann::json Findings(int n) {
    static const char* kSev[] = {"CRITICAL", "HIGH", "MEDIUM", "LOW", "UNKNOWN", "high"};
    nlohmann::json results = nlohmann::json::array();
    for (int r = 0; r < 2; ++r) {
      nlohmann::json vs = nlohmann::json::array();
      for (int i = r * (n / 2); i < (r == 0 ? n / 2 : n); ++i) {
        nlohmann::json v{{"VulnerabilityID", "CVE-2026-" + std::to_string(i)},
                         {"PkgName", "pkg" + std::to_string(i)},
                         {"Severity", kSev[i % 6]},
                         {"InstalledVersion", "1.0"}};
        if (i % 2 == 0) v["Title"] = "title " + std::to_string(i);
        if (i % 3 == 0) v["FixedVersion"] = "1." + std::to_string(i);
        vs.push_back(v);
      }
      results.push_back({{"Target", "t" + std::to_string(r)}, {"Vulnerabilities", vs}});
    }
    return nlohmann::json{{"SchemaVersion", 2}, {"Results", results}};
  }
  std::string Argv() const { return testsupport::Slurp(dir_ / "argv"); }

 private:
  testsupport::TempDir dir_;
  std::string old_path_;
};

}  // namespace vl::scan::testing
