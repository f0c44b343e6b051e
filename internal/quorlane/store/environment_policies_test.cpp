/*
 * Checks the maintenance-window arithmetic on fixed instants, then the policy queries on a test
 * database. The first three tests are pure and compare results with literals, so the real clock
 * plays no part. The last one goes through the store and its steps build on each other: it reads
 * the rows present at the start, replaces one, adds another, then spoils the added row with raw
 * SQL.
 */
#include "internal/quorlane/store/environment_policies.h"

#include <nlohmann/json.hpp>

#include "internal/quorlane/store/store_testing.h"
#include "internal/shared/text/timefmt.h"

namespace vl::store {
namespace {

using testing::StoreTest;
using SysTime = std::chrono::system_clock::time_point;

// Text that does not parse records a failure but does not stop the test; the caller goes on with
// the epoch.
SysTime At(const char* rfc3339) {
  auto t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t.value_or(SysTime{});
}

// 2026-12-12 is a Saturday.
const MaintenanceWindow kSaturdayNight{{6}, "22:00", "02:00"};

TEST(MaintenanceWindows, OpenAndNext) {
  struct Case {
    std::vector<MaintenanceWindow> windows;
    const char* now;
    bool open;
    const char* next;  // nullptr: none
  };
  // A day names the start of an occurrence: kSaturdayNight opens on Saturday the 12th at 22:00 and
  // is still open on Sunday at 01:59:59, though Sunday is not among its days. Day 1 from 09:00 to
  // 09:00 runs from Monday the 14th to Tuesday the 15th, so it is open on Tuesday at 08:59:59.
  const Case cases[] = {
      // Crossing midnight: just before, at and after its end.
      {{kSaturdayNight}, "2026-12-13T01:59:59Z", true, "2026-12-19T22:00:00Z"},
      {{kSaturdayNight}, "2026-12-13T01:30:00Z", true, "2026-12-19T22:00:00Z"},
      {{kSaturdayNight}, "2026-12-13T02:00:00Z", false, "2026-12-19T22:00:00Z"},
      {{kSaturdayNight}, "2026-12-13T02:00:01Z", false, "2026-12-19T22:00:00Z"},
      // At its start: open, and the next one is a week later.
      {{kSaturdayNight}, "2026-12-12T22:00:00Z", true, "2026-12-19T22:00:00Z"},
      {{kSaturdayNight}, "2026-12-12T21:59:59Z", false, "2026-12-12T22:00:00Z"},
      // Another zone is judged in UTC: Friday 23:30 at UTC-2 is Saturday 01:30 UTC.
      {{{{6}, "01:00", "02:00"}}, "2026-12-11T23:30:00-02:00", true, "2026-12-19T01:00:00Z"},
      // Equal clocks: a whole day.
      {{{{1}, "09:00", "09:00"}}, "2026-12-15T08:59:59Z", true, "2026-12-21T09:00:00Z"},
      {{{{1}, "09:00", "09:00"}}, "2026-12-15T09:00:00Z", false, "2026-12-21T09:00:00Z"},
      {{{{1}, "9:00", "09:00"}}, "2026-12-14T09:00:00Z", true, "2026-12-21T09:00:00Z"},
      // The earliest of several windows.
      {{kSaturdayNight, {{2, 4}, "03:00", "04:00"}},
       "2026-12-14T12:00:00Z",
       false,
       "2026-12-15T03:00:00Z"},
      // Nothing usable.
      {{}, "2026-12-14T12:00:00Z", false, nullptr},
      {{{{1}, "25:00", "26:00"}}, "2026-12-14T12:00:00Z", false, nullptr},
      {{{{9}, "01:00", "02:00"}}, "2026-12-14T12:00:00Z", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    SysTime now = At(c.now);
    EXPECT_EQ(InMaintenanceWindow(c.windows, now), c.open);
    auto next = NextMaintenanceWindow(c.windows, now);
    if (c.next) {
      // Has to stop here when empty, since the next line dereferences it; the remaining rows are
      // then not run.
      ASSERT_TRUE(next);
      EXPECT_EQ(FormatRFC3339(*next), c.next);
    } else {
      EXPECT_FALSE(next);
    }
  }
}

TEST(MaintenanceWindows, ChangeAllowedNow) {
  SysTime inside = At("2026-12-13T01:30:00Z"), outside = At("2026-12-14T12:00:00Z");
  EXPECT_TRUE(ChangeAllowedNow(nullptr, outside));
  EXPECT_TRUE(ChangeAllowedNow(std::optional<EnvironmentPolicy>(), outside));
  EnvironmentPolicy p{.Environment = "production", .MaintenanceWindows = {kSaturdayNight}};
  // The instant is outside the policy's window, yet enforcement is off, so the window has no say.
  EXPECT_TRUE(ChangeAllowedNow(&p, outside));
  p.EnforceMaintenanceWindow = true;
  EXPECT_TRUE(ChangeAllowedNow(&p, inside));
  EXPECT_FALSE(ChangeAllowedNow(&p, outside));
  // Enforcing with no windows blocks each instant tried, even the one kSaturdayNight allowed
  // above.
  p.MaintenanceWindows.clear();
  for (const char* t : {"2026-12-13T01:30:00Z", "2026-12-14T12:00:00Z", "2027-01-01T00:00:00Z"})
    EXPECT_FALSE(ChangeAllowedNow(&p, At(t))) << t;
}

TEST(MaintenanceWindows, Validate) {
  struct Case {
    MaintenanceWindow w;
    const char* error;  // nullptr: valid
  };
  // Only the first problem is reported: days {1, 9, -1} name 9, and "9:00" with "25:00" names the
  // end, because a one-digit hour is accepted. Minutes need two digits, so "7:5" fails. A repeated
  // day and equal clocks are valid.
  const Case cases[] = {
      {{{}, "09:00", "10:00"}, "maintenance window needs at least one day"},
      {{{1, 9, -1}, "09:00", "10:00"}, "invalid weekday 9 (want 0-6, Sunday = 0)"},
      {{{-1}, "09:00", "10:00"}, "invalid weekday -1 (want 0-6, Sunday = 0)"},
      {{{1}, "9:00", "25:00"}, "invalid time \"25:00\" (want HH:MM)"},
      {{{1}, "7:5", "10:00"}, "invalid time \"7:5\" (want HH:MM)"},
      {{{1}, "07:30:00", "10:00"}, "invalid time \"07:30:00\" (want HH:MM)"},
      {{{1}, "24:00", "10:00"}, "invalid time \"24:00\" (want HH:MM)"},
      {{{1}, " 7:30", "10:00"}, "invalid time \" 7:30\" (want HH:MM)"},
      {{{1, 1}, "7:30", "7:30"}, nullptr},
      {{{0, 6}, "00:00", "23:59"}, nullptr},
  };
  for (const auto& c : cases) {
    auto st = c.w.Validate();
    if (c.error) {
      ASSERT_FALSE(st) << c.error;
      EXPECT_EQ(st.error().Message(), c.error);
    } else {
      EXPECT_TRUE(st) << st.error().Message();
    }
  }
}

TEST_F(StoreTest, EnvironmentPolicies) {
  auto list = st().ListEnvironmentPolicies(ctx_);
  ASSERT_TRUE(list) << list.error().Message();
  std::vector<std::string> names;
  // The plus sign marks a policy that requires approval, so one comparison covers both the order
  // and that switch.
  for (const auto& p : *list) names.push_back(p.Environment + (p.RequireApproval ? "+" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"development", "test", "staging", "production+"}));
  EXPECT_TRUE((*list)[0].MaintenanceWindows.empty());

  // value() unwraps the Result, so the optional inside is what must be empty: the query succeeded
  // and found no policy.
  EXPECT_FALSE(st().GetEnvironmentPolicy(ctx_, "").value());
  EXPECT_FALSE(st().GetEnvironmentPolicy(ctx_, "qa").value());

  std::string admin = NewUser("admin@example.com");
  EnvironmentPolicy p{.Environment = "staging",
                      .RequireApproval = true,
                      .EnforceMaintenanceWindow = true,
                      .MaintenanceWindows = {kSaturdayNight},
                      .UpdatedBy = "ignored"};
  // The id passed here must end up as UpdatedBy, not the record's own "ignored".
  ASSERT_TRUE(st().UpsertEnvironmentPolicy(ctx_, p, admin));
  auto got = st().GetEnvironmentPolicy(ctx_, "staging");
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE((*got)->RequireApproval);
  EXPECT_EQ((*got)->UpdatedBy, admin);
  ASSERT_EQ((*got)->MaintenanceWindows.size(), 1u);
  EXPECT_EQ((*got)->MaintenanceWindows[0].End, "02:00");
  // Uses the policy as read back, so this instant counts as inside only if the stored window
  // survived the round trip.
  EXPECT_TRUE(ChangeAllowedNow(*got, At("2026-12-13T01:30:00Z")));
  nlohmann::json j = **got;
  EXPECT_EQ(j["maintenanceWindows"][0]["days"], nlohmann::json::array({6}));

  // A replacement without windows or user; a new environment row.
  ASSERT_TRUE(st().UpsertEnvironmentPolicy(ctx_, {.Environment = "staging"}, ""));
  got = st().GetEnvironmentPolicy(ctx_, "staging");
  EXPECT_FALSE((*got)->RequireApproval);
  EXPECT_TRUE((*got)->MaintenanceWindows.empty());
  EXPECT_FALSE((*got)->UpdatedBy);
  // Looks at the raw column, because the parsed policy alone would not show that an empty list is
  // written as a JSON array.
  EXPECT_EQ(Sql("SELECT maintenance_windows::text FROM environment_policies WHERE environment = "
                "'staging'")[0]
                .Text(0),
            "[]");
  ASSERT_TRUE(st().UpsertEnvironmentPolicy(ctx_, {.Environment = "qa"}, ""));
  // This name is not one of the four known ones, so it sorts behind production.
  EXPECT_EQ(st().ListEnvironmentPolicies(ctx_)->back().Environment, "qa");

  // A stored window list that is not a list of windows fails the read.
  Sql("UPDATE environment_policies SET maintenance_windows = '[{\"days\": \"x\"}]' WHERE "
      "environment = 'qa'");
  // One unreadable row fails the whole list, though the other rows are intact.
  EXPECT_FALSE(st().ListEnvironmentPolicies(ctx_));
  EXPECT_FALSE(st().GetEnvironmentPolicy(ctx_, "qa"));
}

}  // namespace
}  // namespace vl::store
