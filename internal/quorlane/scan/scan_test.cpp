// Scans through a stand-in trivy on PATH: the summary, the failures, the
// time limit and a missing program.
#include "internal/quorlane/scan/scan.h"

#include <gtest/gtest.h>

#include "internal/quorlane/scan/testing_trivy.h"

namespace vl::scan {
namespace {

using testing::FakeTrivy;

Context bg() {
  return Context::Background();
}

// Findings(120) puts 0 to 59 in the first result and 60 to 119 in the second, so the counts span
// both while the kept fifty come from the first alone.
TEST(ScanTest, SummarisesEveryFindingAndKeepsTheFirstFifty) {
  FakeTrivy trivy;
  trivy.Report(FakeTrivy::Findings(120));
  auto r = scan::Run(bg(), "-registry.example/app:1");
  ASSERT_TRUE(r) << r.error().Message();
  // The reference comes after the end-of-options marker.
  EXPECT_EQ(trivy.Argv(), "image --format json --quiet -- -registry.example/app:1\n");
  // 120 findings: 20 of each of the six severity texts; "UNKNOWN" and the
  // lower-case "high" count as unknown.
  EXPECT_EQ(r->CriticalCount, 20);
  EXPECT_EQ(r->HighCount, 20);
  EXPECT_EQ(r->MediumCount, 20);
  EXPECT_EQ(r->LowCount, 20);
  EXPECT_EQ(r->UnknownCount, 40);
  ASSERT_EQ(r->Vulnerabilities.size(), 50u);
  EXPECT_EQ(r->Vulnerabilities.front().ID, "CVE-2026-0");
  EXPECT_EQ(r->Vulnerabilities.back().ID, "CVE-2026-49");
  // Finding 0 is divisible by 2 and by 3, so it has a title and a fixed version; finding 1 has
  // neither, and its keys must be absent rather than empty.
  nlohmann::json j = r->Vulnerabilities[0];
  EXPECT_EQ(
      j.dump(),
      R"({"fixedVersion":"1.0","id":"CVE-2026-0","pkgName":"pkg0","severity":"CRITICAL","title":"title 0"})");
  EXPECT_EQ(nlohmann::json(r->Vulnerabilities[1]).dump(),
            R"({"id":"CVE-2026-1","pkgName":"pkg1","severity":"HIGH"})");

  // A null "Results" is a scan without findings, not an error, and the empty list is written as
  // null.
  trivy.Report(nlohmann::json{{"Results", nullptr}});
  auto none = scan::Run(bg(), "clean:1");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(
      nlohmann::json(*none).dump(),
      R"({"criticalCount":0,"highCount":0,"lowCount":0,"mediumCount":0,"unknownCount":0,"vulnerabilities":null})");
}

TEST(ScanTest, Failures) {
  FakeTrivy trivy;
  struct Case {
    std::string ref, want;
  };
  // The newline in the first text is the one echo adds, as stderr is passed on untrimmed. The
  // garbage case gives just a prefix because the parser's own message follows it.
  for (const auto& c : std::vector<Case>{
           {"fail:1", "trivy scan failed: FATAL unable to find the image\n"},
           {"silent:1", "exit status 3"},
           {"garbage:1", "failed to parse trivy output: "},
       }) {
    auto r = scan::Run(bg(), c.ref);
    ASSERT_FALSE(r) << c.ref;
    EXPECT_TRUE(r.error().Message().starts_with(c.want)) << c.ref << ": " << r.error().Message();
  }
}

// The script replaces itself with a 600 second sleep, so the 300 ms limit has to end it, and the
// deadline error must still be recognisable to the caller.
TEST(ScanTest, AHangIsKilledAtTheLimit) {
  FakeTrivy trivy;
  auto r = scan::Run(bg(), "hang:1", Options{.Limit = std::chrono::milliseconds(300)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded)) << r.error().Message();
}

TEST(ScanTest, MissingProgram) {
  // PATH is then the temporary directory alone, into which no trivy script was written.
  FakeTrivy none(false);
  auto r = scan::Run(bg(), "nginx");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTrivyNotInstalled)) << r.error().Message();
  EXPECT_EQ(r.error().Message(), "trivy is not installed on the control plane host");
}

}  // namespace
}  // namespace vl::scan
