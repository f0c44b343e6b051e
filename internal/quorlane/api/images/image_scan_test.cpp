// The scan routes with a stand-in trivy on PATH (and with none).
#include <gtest/gtest.h>

#include "internal/quorlane/api/images/image_api_testing.h"
#include "internal/quorlane/scan/testing_trivy.h"

namespace vl::api::testing {
namespace {

using ImageScanTest = ImageAPITest;
using scan::testing::FakeTrivy;

// Drives the scan routes over HTTP with a fake trivy and checks both the answers and the
// image_scans rows. The first test is one story whose steps build on each other: a good scan of
// app:1, a failed scan of fail-app:1, then an unreadable report for app:1 that has to replace the
// good record. The second test takes the scanner away and expects the table to stay empty.
TEST_F(ImageScanTest, ScanStoresTheSummaryAndFailuresReplaceIt) {
  FakeTrivy trivy;
  trivy.Report(FakeTrivy::Findings(120));
  auto r = Do("POST", "/api/images/scan", admin_, R"({"imageRef":"app:1"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = JSON(r);
  EXPECT_EQ(j["criticalCount"].get<int>() + j["highCount"].get<int>() +
                j["mediumCount"].get<int>() + j["lowCount"].get<int>() +
                j["unknownCount"].get<int>(),
            120);
  // The counts cover all 120 findings while the list is cut at 50, so index 49 is its last entry.
  ASSERT_EQ(j["vulnerabilities"].size(), 50u);
  EXPECT_EQ(j["vulnerabilities"][49]["id"], "CVE-2026-49");

  auto got = Do("GET", "/api/images/scan?ref=app:1", viewer_);
  ASSERT_EQ(got.status, 200) << got.body;
  auto rec = JSON(got);
  EXPECT_EQ(rec["imageRef"], "app:1");
  EXPECT_EQ(rec["criticalCount"], 20);
  // The stored report comes back as a JSON value equal to the POST answer, not as an escaped
  // string.
  EXPECT_EQ(rec["rawResult"], j);
  EXPECT_FALSE(rec.contains("error"));

  // A failure is stored for its reference, and replaces an earlier result.
  auto fail = Do("POST", "/api/images/scan", admin_, R"({"imageRef":"fail-app:1"})");
  EXPECT_EQ(fail.status, 502);
  EXPECT_EQ(JSON(fail),
            (nlohmann::json{{"error", "trivy scan failed: FATAL unable to find the image\n"}}));
  auto stored = JSON(Do("GET", "/api/images/scan?ref=fail-app:1", viewer_));
  EXPECT_EQ(stored["error"], "trivy scan failed: FATAL unable to find the image\n");
  EXPECT_NE(Logs().find("msg=\"vulnerability scan failed\" image_ref=fail-app:1"),
            std::string::npos);
  // The JSON breaks off in the middle, so parsing fails although trivy did deliver output. For
  // app:1 the critical count must fall from 20 to 0 and rawResult must disappear.
  trivy.ReportText("{\"Results\": [");
  auto broken = Do("POST", "/api/images/scan", admin_, R"({"imageRef":"app:1"})");
  EXPECT_EQ(broken.status, 502);
  auto replaced = JSON(Do("GET", "/api/images/scan?ref=app:1", viewer_));
  EXPECT_EQ(replaced["criticalCount"], 0);
  EXPECT_FALSE(replaced.contains("rawResult"));
  EXPECT_TRUE(replaced.value("error", "").starts_with("failed to parse trivy output: "))
      << replaced.dump();
  // Three scans of two references leave two rows, because the second scan of app:1 updated its row
  // in place.
  ASSERT_EQ(Sql("SELECT count(*) FROM image_scans")[0].Text(0), "2");

  EXPECT_EQ(Do("POST", "/api/images/scan", viewer_, R"({"imageRef":"app:1"})").status, 403);
  auto bad = Do("POST", "/api/images/scan", admin_, R"({"imageRef":""})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "imageRef is required\n");
  auto noRef = Do("GET", "/api/images/scan", viewer_);
  EXPECT_EQ(noRef.status, 400);
  EXPECT_EQ(noRef.body, "ref is required\n");
  auto never = Do("GET", "/api/images/scan?ref=app", viewer_);
  EXPECT_EQ(never.status, 404);
  EXPECT_EQ(never.body, "no scan recorded for this image\n");
}

TEST_F(ImageScanTest, WithoutTrivyNothingIsStored) {
  FakeTrivy none(false);
  auto r = Do("POST", "/api/images/scan", admin_, R"({"imageRef":"app:1"})");
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(JSON(r),
            (nlohmann::json{{"error", "trivy is not installed on the control plane host"}}));
  EXPECT_EQ(Sql("SELECT count(*) FROM image_scans")[0].Text(0), "0");
}

}  // namespace
}  // namespace vl::api::testing
