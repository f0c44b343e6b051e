// What must happen once (a schedule's run, a rollout's start, a backup's
// dispatch) is claimed only in the store's own term, and a store whose process
// may no longer act runs nothing.
#include <future>
#include <thread>

#include "internal/quorlane/store/store_testing.h"

namespace vl::store {
namespace {

using testing::StoreTest;
using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

class FencingTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    server_ = NewServer();
    user_ = NewUser("fence@example.com");
    deployment_ = NewDeployment(server_);
    now_ = std::chrono::floor<std::chrono::microseconds>(SysClock::now());
  }

  // A recurring schedule due a minute ago.
  std::string DueSchedule() {
    auto id = st().CreateSchedule(ctx_, {.ServerID = server_,
                                         .ContainerID = "c1",
                                         .ContainerName = "web",
                                         .Action = "stop",
                                         .ScheduleType = "recurring",
                                         .CronExpr = "0 * * * *",
                                         .NextRunAt = now_ - 1min,
                                         .CreatedBy = user_});
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or("");
  }
  // A database whose scheduled backup was due a minute ago.
  std::string DueDatabaseBackup() {
    auto id = st().InsertDatabaseInstance(
        ctx_, {.Name = "db-" + NewUUID().substr(0, 8),
               .Engine = "postgres",
               .Version = "16",
               .DeploymentID = NewDeployment(server_),
               .ServerID = server_,
               .PrimaryService = "db",
               .DatabaseName = "app",
               .AdminUsername = "admin",
               .Port = 5432 + static_cast<int64_t>(++ports_),
               .Access = "local",
               .Profile = "development",
               .Backup = {.Cron = "0 3 * * *", .NextRunAt = now_ - 1min}});
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or("");
  }
  void RaiseTerm() { Sql("UPDATE control_plane_epoch SET epoch = epoch + 1"); }
  int64_t Count(const std::string& q) { return Sql(q)[0].Int(0); }

  // Each claim once, on fresh rows: Ok when it was made, else its error.
  struct Claim {
    std::string name;
    std::function<Status(FencingTest&)> make;
    std::function<int64_t(FencingTest&)> made;  // how many such claims are recorded
  };
  static std::vector<Claim> Claims() {
    return {
        {"schedule run",
         [](FencingTest& t) -> Status {
           auto id = t.DueSchedule();
           auto r = t.st().ClaimRun(t.ctx_, id, t.now_ - 1min, "running", t.now_ + 1h);
           if (!r) return Fail(r.error());
           if (!*r) return Failf("not claimed");
           return Ok();
         },
         [](FencingTest& t) {
           return t.Count("SELECT count(*) FROM container_schedules WHERE last_run_at IS NOT NULL");
         }},
        {"rollout start",
         [](FencingTest& t) -> Status {
           auto r = t.st().RecordRevision(
               t.ctx_, {.DeploymentID = t.deployment_, .Action = "deploy", .ComposeContent = "x"});
           if (!r) return Fail(r.error());
           return Ok();
         },
         [](FencingTest& t) { return t.Count("SELECT count(*) FROM deployment_revisions"); }},
        {"backup dispatch",
         [](FencingTest& t) -> Status {
           auto r = t.st().CreateBackup(t.ctx_, t.deployment_, t.server_, "", "manual", false,
                                        "volumes");
           if (!r) return Fail(r.error());
           return Ok();
         },
         [](FencingTest& t) { return t.Count("SELECT count(*) FROM backups"); }},
        {"scheduled backup run",
         [](FencingTest& t) -> Status {
           auto id = t.DueDatabaseBackup();
           auto r = t.st().ClaimDatabaseBackupRun(t.ctx_, id, t.now_ - 1min, t.now_ + 24h);
           if (!r) return Fail(r.error());
           if (!*r) return Failf("not claimed");
           return Ok();
         },
         [](FencingTest& t) {
           return t.Count(
               "SELECT count(*) FROM database_instances WHERE backup_next_run_at > now()");
         }},
    };
  }

  std::string server_, user_, deployment_;
  SysClock::time_point now_;
  int ports_ = 0;
};

TEST_F(FencingTest, ClaimsAreMadeOnlyInTheStoresOwnTerm) {
  for (const auto& c : Claims()) {
    SCOPED_TRACE(c.name);
    // An unfenced store on a database no control plane has taken: term 0.
    ASSERT_TRUE(c.make(*this));
    EXPECT_EQ(c.made(*this), 1);
  }
  // Another process took over: this store's term has ended.
  RaiseTerm();
  for (const auto& c : Claims()) {
    SCOPED_TRACE(c.name);
    auto s = c.make(*this);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(ErrNotActive)) << s.error().Message();
    EXPECT_EQ(c.made(*this), 1) << "a claim of an ended term changed something";
  }
  // The store of the process that holds the new term claims again.
  st().SetFencing(1, nullptr);
  for (const auto& c : Claims()) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.make(*this));
    EXPECT_EQ(c.made(*this), 2);
  }
  // A process whose lease has lapsed runs no statement at all, reads included.
  st().SetFencing(1, [] { return false; });
  auto read = st().GetSchedule(ctx_, NewUUID());
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(ErrNotActive)) << read.error().Message();
}

// A schedule read as due by two processes: the first claim moves it on, the
// second finds it no longer due as read. Its outcome lands on its own run only.
TEST_F(FencingTest, ARunIsClaimedOnceAndItsOutcomeStaysWithIt) {
  auto id = DueSchedule();
  auto first = st().ClaimRun(ctx_, id, now_ - 1min, "running", now_ + 1h);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(*first);
  auto second = st().ClaimRun(ctx_, id, now_ - 1min, "running", now_ + 1h);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_FALSE(*second);
  // The next activation is claimed (by another process) before the first
  // run's outcome comes: the outcome leaves the newer run alone.
  auto next = st().ClaimRun(ctx_, id, now_ + 1h, "running", now_ + 2h);
  ASSERT_TRUE(next && *next);
  ASSERT_TRUE(st().RecordRunOutcome(ctx_, id, **first, "completed"));
  auto s = st().GetSchedule(ctx_, id);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->LastRunStatus, "running");
  EXPECT_EQ(s->NextRunAt, now_ + 2h);
  ASSERT_TRUE(st().RecordRunOutcome(ctx_, id, **next, "completed"));
  EXPECT_EQ(st().GetSchedule(ctx_, id)->LastRunStatus, "completed");
  EXPECT_TRUE(st().GetSchedule(ctx_, id)->Enabled);
}

// A claim that comes while a takeover raises the term waits for the raise and
// then finds the new term: nothing of the old term lands after the new began.
TEST_F(FencingTest, AClaimDuringATakeoverWaitsAndIsRefused) {
  auto id = DueSchedule();
  auto raiser = Raw();
  ASSERT_TRUE(raiser.SimpleQuery(ctx_, "BEGIN; UPDATE control_plane_epoch SET epoch = epoch + 1"));
  auto claim = std::async(std::launch::async, [&] {
    return st().ClaimRun(ctx_, id, now_ - 1min, "running", now_ + 1h);
  });
  // The claim waits for the raise's row.
  auto watcher = Raw();
  bool waiting = false;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !waiting && std::chrono::steady_clock::now() < until;) {
    auto r = watcher.SimpleQuery(
        ctx_,
        "SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid "
        "WHERE NOT l.granted AND a.datname = current_database()");
    ASSERT_TRUE(r) << r.error().Message();
    waiting = (*r)[0].Int(0) > 0;
    if (!waiting) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(waiting) << "the claim never waited for the raise";
  ASSERT_TRUE(raiser.SimpleQuery(ctx_, "COMMIT"));
  auto r = claim.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNotActive)) << r.error().Message();
  auto s = st().GetSchedule(ctx_, id);
  EXPECT_FALSE(s->LastRunAt);
  EXPECT_EQ(s->NextRunAt, now_ - 1min);
}

}  // namespace
}  // namespace vl::store
