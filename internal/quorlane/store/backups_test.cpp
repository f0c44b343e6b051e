/*
 * Exercises the backup queries of the store against a real database: a backup's states and archive
 * path, the choice of expired backups, the sweep of interrupted work, and one-time restore grants.
 * The fixture makes one server and one deployment, and its helper creates backups with controlled
 * ages, so the order of results is fixed. The tests change state through the store's own methods
 * and use raw SQL where they need a date, a count or a row of another table. Concurrent use of a
 * grant is checked with real threads.
 */
#include "internal/quorlane/store/backups.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/quorlane/store/store_testing.h"

namespace vl::store {
namespace {

using testing::StoreTest;
using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

// Each test gets a fresh server and deployment, and the sequence counter starts at zero again,
// because the test framework builds a new fixture object for each test.
class BackupsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal failure or a skip in the base set-up only returns from that function, so it has to
    // be checked here before the store is used.
    if (HasFatalFailure() || IsSkipped()) return;
    server_ = NewServer();
    deployment_ = NewDeployment(server_);
    // Ages count back from one moment before every row of the test, so a
    // backdated row is older than any row made as it is, however long the
    // statements between them take.
    start_ = Sql("SELECT now()::text")[0].Text(0);
  }
  // Makes a backup, brings it to the wanted status by the same calls production code would use,
  // then backdates it. "completed" goes through the upload call so that the backup also has a
  // path, "/b/" plus its id, and "pending" is left as created.
  std::string Create(const std::string& status = "completed", int age_days = 0) {
    auto id = st().CreateBackup(ctx_, deployment_, server_, "", "manual", false, "volumes");
    EXPECT_TRUE(id) << id.error().Message();
    if (status == "completed") {
      EXPECT_TRUE(st().CompleteBackupUpload(ctx_, *id, "/b/" + *id, 10));
    } else if (status != "pending") {
      EXPECT_TRUE(st().UpdateBackupStatus(ctx_, *id, status, ""));
    }
    // The sequence number takes off one more second per call, so no two backups of equal age tie:
    // the first call with age 0 lands one second before the start, the second two seconds. Later
    // calls are therefore older, not newer.
    Sql(fmt::format("UPDATE backups SET created_at = '{}'::timestamptz - interval '{} days' - "
                    "interval '{} seconds' WHERE id = '{}'",
                    start_, age_days, ++seq_, *id)
            .c_str());
    return id.value_or("");
  }
  // Returns the ids in the order the store gave them, so that callers check the order as well as
  // the selection. An error is reported as a test failure and yields an empty list.
  std::vector<std::string> Expired(int64_t days, int64_t count) {
    auto e = st().ExpiredBackups(ctx_, deployment_, days, count, SysClock::now());
    EXPECT_TRUE(e) << e.error().Message();
    std::vector<std::string> ids;
    for (const auto& x : e.value_or(std::vector<ExpiredBackup>{})) ids.push_back(x.ID);
    return ids;
  }
  std::string server_, deployment_, start_;
  // Counts the backups made by the helper and serves as their offset in seconds.
  int seq_ = 0;
};

TEST_F(BackupsTest, LifecycleAndPaths) {
  std::string user = NewUser("a@example.com");
  auto id =
      st().CreateBackup(ctx_, deployment_, server_, user, "scheduled", true, "postgres_custom");
  ASSERT_TRUE(id) << id.error().Message();
  auto b = st().GetBackup(ctx_, *id);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Status, "pending");
  EXPECT_EQ(b->Message, "");  // NULL reads as empty, and JSON still carries it
  EXPECT_TRUE(nlohmann::json(*b).contains("message"));
  EXPECT_FALSE(nlohmann::json(*b).contains("sizeBytes"));
  EXPECT_TRUE(b->Quiesced);
  EXPECT_EQ(b->Origin, "scheduled");

  // A running backup has no completion time yet; the change to failed below sets it.
  ASSERT_TRUE(st().UpdateBackupStatus(ctx_, *id, "running", "started"));
  EXPECT_FALSE(st().GetBackup(ctx_, *id)->CompletedAt);
  EXPECT_TRUE(st().GetBackupStoragePath(ctx_, *id).error().Is(ErrNotFound));  // no archive yet
  ASSERT_TRUE(st().UpdateBackupStatus(ctx_, *id, "failed", "disk full"));
  b = st().GetBackup(ctx_, *id);
  EXPECT_EQ(b->Message, "disk full");
  EXPECT_TRUE(b->CompletedAt);

  // An upload that completes wins even over a failed status, and it clears the old failure
  // message.
  ASSERT_TRUE(st().CompleteBackupUpload(ctx_, *id, "/var/backups/x.tar", 4096));
  b = st().GetBackup(ctx_, *id);
  EXPECT_EQ(b->Status, "completed");
  EXPECT_EQ(b->Message, "");
  EXPECT_EQ(b->SizeBytes, 4096);
  EXPECT_EQ(st().GetBackupStoragePath(ctx_, *id).value(), "/var/backups/x.tar");
  // A late report of the agent leaves the archive's backup completed.
  ASSERT_TRUE(st().UpdateBackupStatus(ctx_, *id, "failed", "lost session"));
  EXPECT_EQ(st().GetBackup(ctx_, *id)->Status, "completed");

  // An unknown archive format is refused, while the updates below on ids that do not exist succeed
  // without effect. Only the reads report such an id as not found.
  EXPECT_FALSE(st().CreateBackup(ctx_, deployment_, server_, "", "manual", false, "zip"));
  EXPECT_TRUE(st().UpdateBackupStatus(ctx_, NewUUID(), "failed", "x"));
  EXPECT_TRUE(st().CompleteBackupUpload(ctx_, NewUUID(), "/x", 1));
  EXPECT_TRUE(st().GetBackup(ctx_, NewUUID()).error().Is(ErrNotFound));
  EXPECT_TRUE(st().GetBackupStoragePath(ctx_, NewUUID()).error().Is(ErrNotFound));

  std::string second = Create();
  auto list = st().ListBackupsForDeployment(ctx_, deployment_);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, *id);  // newest first (second was backdated)

  // The grant is made so that the delete has something to take along: no grant row may outlive its
  // backup. Deleting the same backup twice is no error.
  ASSERT_TRUE(st().GrantBackupRestore(ctx_, *id, server_, SysClock::now() + 1h));
  ASSERT_TRUE(st().DeleteBackup(ctx_, *id));
  EXPECT_TRUE(st().GetBackup(ctx_, *id).error().Is(ErrNotFound));
  EXPECT_EQ(Sql("SELECT count(*) FROM backup_restore_grants")[0].Int(0), 0);
  EXPECT_TRUE(st().DeleteBackup(ctx_, *id));
}

TEST_F(BackupsTest, RetentionSelection) {
  // Five completed (newest first: c0..c4) and one failed in between.
  std::vector<std::string> c;
  // Ages are 0, 3, 6, 9 and 12 days for c0 to c4. The failed one is 100 days old, so it would come
  // first in the results if status were ignored.
  for (int i = 0; i < 5; ++i) {
    c.push_back(Create("completed", i * 3));
    if (i == 2) Create("failed", 100);
  }
  // Zero switches a rule off, so with both at zero nothing expires.
  EXPECT_TRUE(Expired(0, 0).empty());
  // Count 3: the two oldest completed ones, oldest first; the failed one is not ranked.
  EXPECT_EQ(Expired(0, 3), (std::vector<std::string>{c[4], c[3]}));
  // Days 7: ages 9 and 12 days, however many remain.
  EXPECT_EQ(Expired(7, 0), (std::vector<std::string>{c[4], c[3]}));
  // With a limit of 4 days, c2 at 6 days goes too, while c1 at 3 days stays.
  EXPECT_EQ(Expired(4, 0), (std::vector<std::string>{c[4], c[3], c[2]}));
  // Either rule alone is enough: no completed backup is older than 30 days, yet c4 is the fifth
  // newest and exceeds a count of 4.
  EXPECT_EQ(Expired(30, 4), (std::vector<std::string>{c[4]}));

  // The source of a pending or dispatched clone job is kept until the job moves on.
  std::string db = [&] {
    // The target database hangs on a deployment of its own, so the deployment under test gains
    // nothing but the reference to its backup.
    auto r = Raw().Exec(ctx_,
                        "INSERT INTO database_instances (name, engine, version, deployment_id, "
                        "server_id, primary_service, port, access, profile) VALUES ('d', 'pg', "
                        "'16', $1, $2, 'db', 1, 'local', 'development') RETURNING id",
                        NewDeployment(server_), server_);
    EXPECT_TRUE(r) << r.error().Message();
    return (*r)[0].Text(0);
  }();
  Sql(("INSERT INTO database_clone_jobs (target_database_id, backup_id, status) VALUES ('" + db +
       "', '" + c[4] + "', 'dispatched')")
          .c_str());
  // c4 is held by the job, but c3 still expires: holding one backup does not shield the others.
  EXPECT_EQ(Expired(0, 3), (std::vector<std::string>{c[3]}));
  Sql("UPDATE database_clone_jobs SET status = 'completed'");
  EXPECT_EQ(Expired(0, 3), (std::vector<std::string>{c[4], c[3]}));
  auto paths = st().ExpiredBackups(ctx_, deployment_, 0, 4, SysClock::now());
  ASSERT_EQ(paths->size(), 1u);
  EXPECT_EQ((*paths)[0].StoragePath, "/b/" + c[4]);
}

// Only backups that went to a session are watched for its end; the start-up
// sweep ends every unfinished backup and restore and leaves the rest alone.
TEST_F(BackupsTest, InFlightTasksAndTheStartUpSweep) {
  // Created in this order, the backups are one to five seconds older than the start, which makes
  // the running one older than the pending one.
  std::string pending = Create("pending"), running = Create("running"), done = Create(),
              failed = Create("failed"), unsent = Create("pending");
  // The unsent backup gets no session and so must be missing from the in-flight list, though the
  // sweep must still end it. The completed and failed ones have a session but are over.
  for (const auto& id : {pending, running, done, failed})
    ASSERT_TRUE(st().SetBackupAgentSession(ctx_, id, 7));
  auto flight = st().BackupsInFlight(ctx_);
  ASSERT_TRUE(flight) << flight.error().Message();
  std::vector<std::string> ids;
  for (const auto& b : *flight) {
    ids.push_back(b.ID);
    EXPECT_EQ(b.AgentSession, 7u);
    EXPECT_EQ(b.ServerID, server_);
  }
  // Oldest first (each Create dates its backup further back).
  EXPECT_EQ(ids, (std::vector<std::string>{running, pending}));
  // The result says whether the backup was still unfinished and has now been failed. Each fallback
  // is the opposite of the expected value, so an error cannot pass for a right answer.
  EXPECT_EQ(st().FailBackupInFlight(ctx_, running, "gone").value_or(false), true);
  EXPECT_EQ(st().FailBackupInFlight(ctx_, done, "gone").value_or(true), false);
  EXPECT_EQ(st().GetBackup(ctx_, done)->Status, "completed");

  // Restores: one running, one that ended.
  std::string other = NewDeployment(server_);
  // The restore state is kept on the backup's row, apart from the backup's own status. That is why
  // a failed backup can serve here as the carrier of a restore that ended.
  ASSERT_TRUE(st().StartBackupRestore(ctx_, done, other));
  ASSERT_TRUE(st().StartBackupRestore(ctx_, failed, deployment_));
  ASSERT_EQ(st().RecordBackupRestore(ctx_, failed, deployment_, "completed", "").value_or(false),
            true);
  auto swept = st().FailInterruptedBackups(ctx_, "restarted (backup)", "restarted (restore)");
  ASSERT_TRUE(swept) << swept.error().Message();
  // Both sides are sorted because the ids are random and the order of the swept ones is not part
  // of what is tested.
  std::sort(swept->BackupIDs.begin(), swept->BackupIDs.end());
  std::vector<std::string> want{pending, unsent};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(swept->BackupIDs, want);
  EXPECT_EQ(swept->RestoreDeploymentIDs, std::vector<std::string>{other});
  auto b = st().GetBackup(ctx_, pending);
  EXPECT_EQ(b->Status + " " + b->Message, "failed restarted (backup)");
  EXPECT_TRUE(b->CompletedAt);
  // The running backup was failed before the sweep and keeps its first message, which shows that
  // the sweep skips what has already ended.
  EXPECT_EQ(st().GetBackup(ctx_, running)->Message, "gone");
  auto r = st().GetBackup(ctx_, done);
  EXPECT_EQ(r->Status, "completed");
  // Only the restore is failed; the backup it reads from stays completed and usable.
  EXPECT_EQ(r->RestoreStatus + " " + r->RestoreMessage, "failed restarted (restore)");
  auto j = nlohmann::json(*r);
  EXPECT_EQ(j["restoreDeploymentId"], other);
  EXPECT_EQ(j["restoreStatus"], "failed");
  EXPECT_EQ(st().GetBackup(ctx_, failed)->RestoreStatus, "completed");
  EXPECT_FALSE(nlohmann::json(*st().GetBackup(ctx_, unsent)).contains("restoreStatus"));
}

TEST_F(BackupsTest, RestoreGrants) {
  std::string id = Create();
  std::string other = NewServer("other");
  EXPECT_FALSE(st().HasBackupRestoreGrant(ctx_, id, other).value());
  ASSERT_TRUE(st().GrantBackupRestore(ctx_, id, other, SysClock::now() - 1s));
  EXPECT_FALSE(st().HasBackupRestoreGrant(ctx_, id, other).value());  // expired a second ago
  EXPECT_FALSE(st().UseBackupRestoreGrant(ctx_, id, other).value());
  // A second grant for the same backup and server replaces the expiry of the first.
  ASSERT_TRUE(st().GrantBackupRestore(ctx_, id, other, SysClock::now() + 1h));  // revived
  EXPECT_TRUE(st().HasBackupRestoreGrant(ctx_, id, other).value());
  // A grant holds for the named server only, not even for the one the backup was made on.
  EXPECT_FALSE(st().HasBackupRestoreGrant(ctx_, id, server_).value());

  // Used once: of many concurrent users exactly one gets it.
  constexpr int kN = 12;
  std::atomic<int> won{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kN; ++i) {
    // The threads capture locals by reference, so they must be joined before the counter is read
    // and before the test returns.
    ts.emplace_back([&] {
      auto r = st().UseBackupRestoreGrant(ctx_, id, other);
      EXPECT_TRUE(r) << r.error().Message();
      if (r && *r) ++won;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(won, 1);
  EXPECT_FALSE(st().HasBackupRestoreGrant(ctx_, id, other).value());
}

}  // namespace
}  // namespace vl::store
