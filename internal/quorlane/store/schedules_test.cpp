/*
 * Checks how stored schedules are created, found due, moved on, switched off and deleted, against
 * the store that StoreTest provides. The fixture makes one server and one user, which the
 * schedules refer to, and fixes a single base time so that every next run is an exact offset from
 * it. The test is one long sequence: each step works on the state left by the steps before it, so
 * moving or removing a RecordRun or an enable changes which ids later Due calls return.
 */
#include "internal/quorlane/store/schedules.h"

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/quorlane/store/store_testing.h"

namespace vl::store {
namespace {

using testing::StoreTest;
using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

class SchedulesTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal failure or a skip in the base SetUp returns from that function alone, so without
    // this check the code below would go on to use a store that was not set up.
    if (HasFatalFailure() || IsSkipped()) return;
    server_ = NewServer();
    user_ = NewUser("a@example.com");
    // PostgreSQL timestamps hold microseconds while the system clock may tick finer. Cutting the
    // rest off here lets times read back compare equal to the ones written.
    now_ = std::chrono::floor<std::chrono::microseconds>(SysClock::now());
  }
  // Adds a "start" schedule for the container. With `once` set, `next` becomes both the run-once
  // time and the next run; otherwise an hourly cron expression is stored and `next` is taken as
  // given, not computed from it.
  std::string Create(const std::string& container, SysClock::time_point next, bool once = false) {
    auto id = st().CreateSchedule(
        ctx_, {.ServerID = server_,
               .ContainerID = container,
               .ContainerName = container + "-name",
               .Action = "start",
               .ScheduleType = once ? "once" : "recurring",
               .CronExpr = once ? std::nullopt : std::optional<std::string>("0 * * * *"),
               .RunOnceAt = once ? std::optional<SysClock::time_point>(next) : std::nullopt,
               .NextRunAt = next,
               .CreatedBy = user_});
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or("");
  }
  // Ids of the due schedules, sorted here because DueSchedules promises no order.
  std::vector<std::string> Due(SysClock::time_point at) {
    auto d = st().DueSchedules(ctx_, at);
    EXPECT_TRUE(d) << d.error().Message();
    std::vector<std::string> ids;
    for (const auto& s : d.value_or(std::vector<Schedule>{})) ids.push_back(s.ID);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  std::string server_, user_;
  SysClock::time_point now_;
};

TEST_F(SchedulesTest, DueRunsAndLifecycle) {
  // Three next runs around the base time: `rec` exactly at it, `once` an hour before, `later` an
  // hour after. `rec` and `later` share container c1, which the list filter further down relies
  // on.
  std::string rec = Create("c1", now_);
  std::string once = Create("c2", now_ - 1h, true);
  std::string later = Create("c1", now_ + 1h);

  auto s = st().GetSchedule(ctx_, once);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->RunOnceAt, now_ - 1h);
  EXPECT_FALSE(s->CronExpr);
  EXPECT_TRUE(s->Enabled);
  EXPECT_EQ(s->CreatedBy, user_);
  auto j = nlohmann::json(*s);
  // Unset optional fields leave their key out of the JSON instead of writing null.
  EXPECT_FALSE(j.contains("cronExpr"));
  EXPECT_FALSE(j.contains("lastRunAt"));

  // Due includes a next run exactly at the given time.
  std::vector<std::string> want = {rec, once};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Due(now_), want);

  // A recurring run moves on and stays enabled.
  ASSERT_TRUE(st().RecordRun(ctx_, rec, "completed", now_ + 2h));
  auto r = st().GetSchedule(ctx_, rec);
  EXPECT_TRUE(r->Enabled);
  EXPECT_EQ(r->NextRunAt, now_ + 2h);
  EXPECT_EQ(r->LastRunStatus, "completed");
  EXPECT_TRUE(r->LastRunAt);
  // A run without a next time disables, keeping the next run time.
  ASSERT_TRUE(st().RecordRun(ctx_, once, "failed: agent not connected", std::nullopt));
  auto o = st().GetSchedule(ctx_, once);
  EXPECT_FALSE(o->Enabled);
  EXPECT_EQ(o->NextRunAt, now_ - 1h);
  EXPECT_TRUE(Due(now_ + 1h + 1us).size() == 1);  // only `later`; the disabled one is out
  // `rec` was moved to exactly two hours ahead, so it joins `later` here. The min and max put the
  // two ids in the sorted order that Due returns.
  EXPECT_EQ(Due(now_ + 2h), (std::vector<std::string>{std::min(rec, later), std::max(rec, later)}));

  // Re-enabling keeps the past next run time, so it is due at once.
  ASSERT_TRUE(st().UpdateScheduleEnabled(ctx_, once, true));
  // This is exactly the stored next run of `once`; the other two lie later and stay out.
  EXPECT_EQ(Due(now_ - 1h), std::vector<std::string>{once});

  // Lists: newest first, filtered by server and container.
  auto all = st().ListSchedules(ctx_, {});
  ASSERT_EQ(all->size(), 3u);
  auto c1 = st().ListSchedules(ctx_, {.ServerID = server_, .ContainerID = "c1"});
  ASSERT_EQ(c1->size(), 2u);
  EXPECT_TRUE(st().ListSchedules(ctx_, {.ContainerID = "none"})->empty());

  EXPECT_TRUE(st().UpdateScheduleEnabled(ctx_, NewUUID(), true).error().Is(ErrNotFound));
  EXPECT_TRUE(st().DeleteSchedule(ctx_, NewUUID()).error().Is(ErrNotFound));
  // Unlike the enable and delete calls above, recording a run for an unknown id succeeds.
  EXPECT_TRUE(st().RecordRun(ctx_, NewUUID(), "completed", std::nullopt));
  ASSERT_TRUE(st().DeleteSchedule(ctx_, rec));
  EXPECT_TRUE(st().GetSchedule(ctx_, rec).error().Is(ErrNotFound));

  // The table's checks and the creator reference hold.
  EXPECT_FALSE(st().CreateSchedule(ctx_, {.ServerID = server_,
                                          .ContainerID = "c",
                                          .ContainerName = "c",
                                          .Action = "restart",
                                          .ScheduleType = "once",
                                          .NextRunAt = now_,
                                          .CreatedBy = user_}));
  EXPECT_FALSE(st().CreateSchedule(ctx_, {.ServerID = server_,
                                          .ContainerID = "c",
                                          .ContainerName = "c",
                                          .Action = "stop",
                                          .ScheduleType = "once",
                                          .NextRunAt = now_,
                                          .CreatedBy = ""}));
}

}  // namespace
}  // namespace vl::store
