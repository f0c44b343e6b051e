// The container insights route over stored samples.
#include <gtest/gtest.h>

#include "internal/quorlane/api/api_testing.h"
#include "internal/shared/text/timefmt.h"

namespace vl::api::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Fixture with one viewer and one server. The tests write samples and alerts straight to the
// store, so no agent is involved, and they read the route with the viewer's login.
class InsightsRouteTest : public APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so without this
    // check the lines below would run on a half-built fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    NewUser("viewer@example.com", "viewer");
    viewer_ = Login("viewer@example.com");
    server_ = NewServer("node-1");
  }
  // The query is appended as it stands, so callers supply the "?" and any percent-encoding.
  std::string Path(const std::string& container, const std::string& query = "") {
    return "/api/servers/" + server_ + "/containers/" + container + "/insights" + query;
  }
  std::string viewer_, server_;
};

TEST_F(InsightsRouteTest, QueryErrors) {
  // Each case trips one check: "6" lacks a unit, twenty nines exceed the signed 64-bit range, and
  // %20 puts a blank before the 10, which strtoll alone would skip. The handler answers before it
  // reads the store, so the container "web" needs no samples.
  struct Case {
    std::string query;
    std::string message;
  } cases[] = {
      {"?since=0", "invalid since duration"},
      {"?since=-5m", "invalid since duration"},
      {"?since=6", "invalid since duration"},
      {"?since=abc", "invalid since duration"},
      {"?nanoCpus=1.5", "invalid nanoCpus"},
      {"?memoryLimitBytes=ten", "invalid memoryLimitBytes"},
      {"?memoryReservationBytes=99999999999999999999", "invalid memoryReservationBytes"},
      {"?pidsLimit=%2010", "invalid pidsLimit"},
  };
  for (const auto& c : cases) {
    auto r = Do("GET", Path("web", c.query), viewer_);
    EXPECT_EQ(r.status, 400) << c.query;
    // The plain-text error answer ends with a newline, which is part of the comparison.
    EXPECT_EQ(r.body, c.message + "\n") << c.query;
  }
}

TEST_F(InsightsRouteTest, NoSamplesIsNoError) {
  // Covers the lenient side of the limit parsing: -5 is raised to 0, and %2B100 is "+100", whose
  // sign is allowed.
  auto r = Do("GET", Path("nothing", "?nanoCpus=-5&pidsLimit=%2B100&since=30m"), viewer_);
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = JSON(r);
  // With no samples the member is absent, not null.
  EXPECT_FALSE(j.contains("stats"));
  EXPECT_EQ(j["anomalies"], json::array());
  EXPECT_EQ(j["recommendations"], json::array());
  EXPECT_EQ(j["openAlerts"], json::array());
  json limits{
      {"nanoCpus", 0}, {"memoryLimitBytes", 0}, {"memoryReservationBytes", 0}, {"pidsLimit", 100}};
  EXPECT_EQ(j["currentLimits"], limits);
  // Without recommendations the suggested limits equal the current ones.
  EXPECT_EQ(j["suggestedLimits"], limits);
}

TEST_F(InsightsRouteTest, StatsRecommendationsAndOpenAlerts) {
  constexpr int64_t kMiB = 1048576;
  // Cut to whole seconds so that the time of the newest sample can be compared as text with
  // FormatRFC3339(now) below.
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // One sample every 20 seconds, oldest first: i = 0 lies 1980 seconds, or 33 minutes, back and i
  // = 99 falls on now. All of them fit in the default window of six hours.
  for (int i = 0; i < 100; ++i) {
    store::ContainerResourceUsage u{.ContainerID = "web-1",
                                    .CPUPercent = 50,
                                    .MemUsageBytes = 100 * kMiB,
                                    .MemLimitBytes = 1024 * kMiB,
                                    .MemPercent = 9.8,
                                    .PIDs = 10};
    ASSERT_TRUE(st_->InsertContainerMetricSample(ctx_, server_, now - 20s * (99 - i), u));
  }
  // Another container's samples and alerts stay out.
  ASSERT_TRUE(st_->InsertContainerMetricSample(ctx_, server_, now, {.ContainerID = "db-1"}));
  // The two alerts differ only in their container, so the single one expected below shows that the
  // route filters by container.
  for (const char* c : {"web-1", "db-1"}) {
    ASSERT_TRUE(st_->OpenContainerAlert(ctx_, {.Kind = "anomaly",
                                               .AnomalyKind = "spike",
                                               .ServerID = server_,
                                               .ContainerID = c,
                                               .ContainerName = c,
                                               .Metric = "cpu",
                                               .Severity = "warning",
                                               .Value = 1,
                                               .Message = "m"}));
  }

  auto j =
      JSON(Do("GET", Path("web-1", "?memoryLimitBytes=" + std::to_string(1024 * kMiB)), viewer_));
  // 100 and not 101: the db-1 sample on the same server is not counted.
  EXPECT_EQ(j["stats"]["sampleCount"], 100);
  EXPECT_EQ(j["stats"]["cpuP95"], 50.0);
  EXPECT_EQ(j["stats"]["memBytesMax"], 100 * kMiB);
  EXPECT_EQ(j["stats"]["pidsMax"], 10);
  EXPECT_EQ(j["stats"]["hostMemLimit"], 1024 * kMiB);
  EXPECT_EQ(j["stats"]["to"], FormatRFC3339(now));
  // Usage is the same in all samples, so there is nothing to stand out. The stored "spike" alert
  // appears under openAlerts, not here.
  EXPECT_EQ(j["anomalies"], json::array());
  std::vector<std::string> recs;
  for (const auto& r : j["recommendations"])
    recs.push_back(r["resource"].get<std::string>() + " " + r["action"].get<std::string>());
  // The order of the recommendations is part of the check. The request gives only the memory
  // limit, so the other three start at 0 and are "set", while memory, at 1024 MiB for a use of 100
  // MiB, is a "decrease".
  EXPECT_EQ(recs, (std::vector<std::string>{"cpu set", "memory decrease", "memoryReservation set",
                                            "pids set"}));
  EXPECT_EQ(j["suggestedLimits"], (json{{"nanoCpus", 750000000},
                                        {"memoryLimitBytes", 128 * kMiB},
                                        {"memoryReservationBytes", 128 * kMiB},
                                        {"pidsLimit", 64}}));
  ASSERT_EQ(j["openAlerts"].size(), 1u);
  EXPECT_EQ(j["openAlerts"][0]["containerId"], "web-1");

  // A short window holds fewer samples.
  auto recent = JSON(Do("GET", Path("web-1", "?since=1m"), viewer_));
  // At 20 seconds apart, one minute holds about three samples. The loose bound allows for the time
  // that passes between taking now and the request.
  EXPECT_LT(recent["stats"]["sampleCount"].get<int>(), 10);
  EXPECT_EQ(recent["recommendations"], json::array());
  // 87600h is ten years, far more than the samples cover, so the count must be the same 100.
  auto everything = JSON(Do("GET", Path("web-1", "?since=87600h"), viewer_));
  EXPECT_EQ(everything["stats"]["sampleCount"], 100);
}

}  // namespace
}  // namespace vl::api::testing
