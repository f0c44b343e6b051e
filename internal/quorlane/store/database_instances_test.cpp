/*
 * Runs the instance queries of the store against a database, through the shared StoreTest fixture.
 * One test follows records from insert through lookup, server removal and update to delete, and
 * the other follows the backup schedule of four instances. The steps inside a test build on each
 * other: servers come first, then instances, and later checks rely on rows changed earlier. Times
 * and ids are kept in local variables, so expectations compare with what was written.
 */
#include "internal/quorlane/store/database_instances.h"

#include <nlohmann/json.hpp>

#include "internal/quorlane/store/store_testing.h"

namespace vl::store {
namespace {

using testing::StoreTest;
using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

class DatabaseInstancesTest : public StoreTest {
 protected:
  // Returns the id of the new instance or the insert's error. With the default policy there is
  // neither a cron expression nor a next run.
  Result<std::string> Insert(const std::string& name, const std::string& server, int64_t port,
                             BackupPolicy policy = {}) {
    // Each call makes its own deployment, since a deployment can hold only one instance; callers
    // vary just name, server, port and policy. CPUs has three decimals so that the rounding shows
    // on reading: 1.256 comes back as 1.26.
    return st().InsertDatabaseInstance(ctx_, {.Name = name,
                                              .Engine = "postgres",
                                              .Version = "16",
                                              .DeploymentID = NewDeployment(server),
                                              .ServerID = server,
                                              .PrimaryService = "db",
                                              .DatabaseName = "app",
                                              .AdminUsername = "admin",
                                              .Port = port,
                                              .Access = "local",
                                              .Profile = "development",
                                              .StorageGB = 10,
                                              .MemoryMB = 512,
                                              .CPUs = 1.256,
                                              .Backup = policy});
  }
};

TEST_F(DatabaseInstancesTest, RecordsLookupsAndRemovedServers) {
  std::string s1 = NewServer("one");
  std::string s2 = NewServer("two");
  auto a = Insert("alpha", s1, 5432);
  ASSERT_TRUE(a) << a.error().Message();
  auto b = Insert("beta", s2, 5432);  // the same port on another server is free
  ASSERT_TRUE(b) << b.error().Message();

  auto got = st().GetDatabaseInstance(ctx_, *a);
  ASSERT_TRUE(got) << got.error().Message();
  // The insert passed only the server's id, so both names have to come from the server's own
  // record.
  EXPECT_EQ(got->ServerName, "one");
  EXPECT_EQ(got->ServerHostname, "one");
  EXPECT_DOUBLE_EQ(got->CPUs, 1.26);  // two decimals
  EXPECT_EQ(got->Phase, "pending");
  EXPECT_EQ(got->HealthStatus, "unknown");
  EXPECT_FALSE(got->ComposeFileID);
  // An unset cron must be absent from the JSON, not present as an empty value.
  auto j = nlohmann::json(*got);
  EXPECT_FALSE(j.contains("backupCron"));
  EXPECT_EQ(j["storageGb"], 10);

  // Phase and health come from the deployment, without a write to the instance.
  Sql(("UPDATE deployments SET phase = 'running', health_status = 'healthy' WHERE id = '" +
       got->DeploymentID + "'")
          .c_str());
  auto by = st().GetDatabaseInstanceByDeployment(ctx_, got->DeploymentID);
  ASSERT_TRUE(by);
  EXPECT_EQ(by->ID, *a);
  EXPECT_EQ(by->Phase, "running");
  EXPECT_EQ(by->HealthStatus, "healthy");

  EXPECT_TRUE(st().DatabaseNameTaken(ctx_, "alpha").value());
  // Names are compared with case, so "Alpha" is free while "alpha" is held.
  EXPECT_FALSE(st().DatabaseNameTaken(ctx_, "Alpha").value());
  // Port use is judged per server and the answer names the instance that holds the port. A free
  // port is a successful answer with an empty Holder, not an error.
  auto port = st().DatabasePortTaken(ctx_, s1, 5432);
  ASSERT_TRUE(port);
  EXPECT_TRUE(port->Taken);
  EXPECT_EQ(port->Holder, "alpha");
  auto free = st().DatabasePortTaken(ctx_, s1, 5433);
  EXPECT_FALSE(free->Taken);
  EXPECT_EQ(free->Holder, "");

  // A removed server's instance is still found, and still holds its name, but is not listed.
  ASSERT_TRUE(st().RetireServer(ctx_, s2));
  auto list = st().ListDatabaseInstances(ctx_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, *a);
  EXPECT_TRUE(st().GetDatabaseInstance(ctx_, *b));
  EXPECT_TRUE(st().DatabaseNameTaken(ctx_, "beta").value());

  // The numbers are memory in MB, CPUs and storage in GB, in that order. CPUs is rounded here as
  // on insert: 2.004 is stored as 2.0.
  ASSERT_TRUE(st().UpdateDatabaseConfiguration(ctx_, *a, "17", 1024, 2.004, 20));
  got = st().GetDatabaseInstance(ctx_, *a);
  EXPECT_EQ(got->Version, "17");
  EXPECT_EQ(got->MemoryMB, 1024);
  EXPECT_DOUBLE_EQ(got->CPUs, 2.0);
  EXPECT_EQ(got->StorageGB, 20);
  // An update that matches no row reports ErrNotFound instead of passing silently.
  EXPECT_TRUE(
      st().UpdateDatabaseConfiguration(ctx_, NewUUID(), "1", 1, 1, 1).error().Is(ErrNotFound));

  // Checks and the one-instance-per-deployment rule are the database's.
  EXPECT_FALSE(st().InsertDatabaseInstance(ctx_, {.Name = "x",
                                                  .Engine = "e",
                                                  .Version = "1",
                                                  .DeploymentID = got->DeploymentID,
                                                  .ServerID = s1,
                                                  .PrimaryService = "db",
                                                  .Port = 1,
                                                  .Access = "local",
                                                  .Profile = "development"}));
  // Apart from the port and names it shares with the insert above, this one has a fresh
  // deployment, so the reuse rule cannot be what rejects it; the only other change is Access,
  // "public" instead of "local".
  EXPECT_FALSE(st().InsertDatabaseInstance(ctx_, {.Name = "x",
                                                  .Engine = "e",
                                                  .Version = "1",
                                                  .DeploymentID = NewDeployment(s1),
                                                  .ServerID = s1,
                                                  .PrimaryService = "db",
                                                  .Port = 1,
                                                  .Access = "public",
                                                  .Profile = "development"}));

  ASSERT_TRUE(st().DeleteDatabaseInstance(ctx_, *a));
  EXPECT_TRUE(st().GetDatabaseInstance(ctx_, *a).error().Is(ErrNotFound));
  // Deleting is not idempotent: the second call finds no row and says so.
  EXPECT_TRUE(st().DeleteDatabaseInstance(ctx_, *a).error().Is(ErrNotFound));
  // `got` is a copy read before the delete, so its DeploymentID can still be used here.
  EXPECT_EQ(
      Sql(("SELECT count(*) FROM deployments WHERE id = '" + got->DeploymentID + "'").c_str())[0]
          .Int(0),
      1);  // the deployment stays
}

TEST_F(DatabaseInstancesTest, BackupPolicyAndDueRuns) {
  // PostgreSQL timestamps hold microseconds. Without the rounding, a finer clock value would not
  // survive the round trip and the exact comparison with now + 24h below could fail.
  auto now = std::chrono::floor<std::chrono::microseconds>(SysClock::now());
  std::string s1 = NewServer("one");
  std::string gone = NewServer("gone");
  // Of the four instances just this one is due at `now`: it has a cron and a next run one minute
  // past. "nocron" is overdue but has no schedule, "later" is an hour ahead, and "removed" sits on
  // a server that is about to be retired.
  auto due = Insert("due", s1, 1, {.Cron = "0 3 * * *", .NextRunAt = now - 1min});
  auto noCron = Insert("nocron", s1, 2, {.NextRunAt = now - 1h, .RetentionCount = 3});
  auto later =
      Insert("later", s1, 3, {.Cron = "0 3 * * *", .NextRunAt = now + 1h, .RetentionDays = 7});
  auto removed = Insert("removed", gone, 4, {.Cron = "0 3 * * *", .NextRunAt = now - 1h});
  ASSERT_TRUE(due && noCron && later && removed);
  // Retiring comes after the inserts, so "removed" has a cron and a past next run, and only its
  // server keeps it off the due list.
  ASSERT_TRUE(st().RetireServer(ctx_, gone));

  auto d = st().DueDatabaseBackups(ctx_, now);
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_EQ(d->size(), 1u);
  EXPECT_EQ((*d)[0].ID, *due);
  // The bound is inclusive: the next run equals the time asked for. The two instances that were
  // due an hour ago stay excluded here as well.
  EXPECT_EQ(st().DueDatabaseBackups(ctx_, now - 1min)->size(), 1u);  // at the time itself

  // Recording a run stores the status, stamps the last run and moves the next one. With the next
  // run at now + 24h the instance is no longer due at `now`, which keeps one run from being
  // started twice.
  ASSERT_TRUE(st().RecordDatabaseBackupRun(ctx_, *due, "started", now + 24h));
  auto rec = st().GetDatabaseInstance(ctx_, *due);
  EXPECT_EQ(rec->BackupLastStatus, "started");
  EXPECT_TRUE(rec->BackupLastRunAt);
  EXPECT_EQ(rec->BackupNextRunAt, now + 24h);
  EXPECT_TRUE(st().DueDatabaseBackups(ctx_, now)->empty());
  // Passing no next run clears the stored one instead of leaving the old time in place.
  ASSERT_TRUE(st().RecordDatabaseBackupRun(ctx_, *due, "failed: x", std::nullopt));
  EXPECT_FALSE(st().GetDatabaseInstance(ctx_, *due)->BackupNextRunAt);
  // Recording a run for an unknown id succeeds, unlike the policy update below, which reports
  // ErrNotFound.
  EXPECT_TRUE(st().RecordDatabaseBackupRun(ctx_, NewUUID(), "x", std::nullopt));

  // This also gives "due" a retention of one day, which it lacked until now and needs to appear in
  // the retention list below.
  ASSERT_TRUE(st().UpdateDatabaseBackupPolicy(
      ctx_, *due,
      {.Cron = "*/5 * * * *", .NextRunAt = now, .Consistent = true, .RetentionDays = 1}));
  rec = st().GetDatabaseInstance(ctx_, *due);
  EXPECT_EQ(rec->BackupCron, "*/5 * * * *");
  EXPECT_TRUE(rec->BackupConsistent);
  EXPECT_EQ(rec->RetentionDays, 1);
  EXPECT_TRUE(st().UpdateDatabaseBackupPolicy(ctx_, NewUUID(), {}).error().Is(ErrNotFound));

  // Either kind of retention qualifies: "due" keeps 1 day, "nocron" 3 backups, "later" 7 days.
  // "removed" has no retention and a retired server. The expected order is that of insertion; by
  // name, "later" would come before "nocron".
  auto kept = st().ListDatabaseInstancesWithRetention(ctx_);
  ASSERT_TRUE(kept);
  std::vector<std::string> ids;
  for (const auto& i : *kept) ids.push_back(i.Name);
  EXPECT_EQ(ids, (std::vector<std::string>{"due", "nocron", "later"}));
}

}  // namespace
}  // namespace vl::store
