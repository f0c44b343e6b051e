/*
 * Runs the clone job queries against the test store and checks which state changes land and which
 * are refused. The fixture gives each test one server and one backup, and its helpers add
 * instances together with their deployments, because a restore result is addressed by deployment
 * while a job is keyed by instance. The tests go through the ordinary life of a job, a late result
 * after the stale pass, results racing for one job, and the order and limit of the pending list.
 * Row ages and bulk rows are written with direct SQL.
 */
#include "internal/quorlane/store/database_clone_jobs.h"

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

class CloneJobsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal failure or a skip in the base SetUp returns only from that function, so it has to be
    // tested here before the store is used.
    if (HasFatalFailure() || IsSkipped()) return;
    server_ = NewServer();
    backup_ = NewBackup();
  }
  std::string NewBackup() {
    // The backup gets a deployment of its own, so it belongs to none of the instances from
    // NewInstance, as with a clone taken from another database.
    auto b =
        st().CreateBackup(ctx_, NewDeployment(server_), server_, "", "manual", false, "volumes");
    EXPECT_TRUE(b) << b.error().Message();
    return b.value_or("");
  }
  // An instance and its deployment.
  std::pair<std::string, std::string> NewInstance() {
    std::string dep = NewDeployment(server_);
    // The counter keeps names apart within a test: "clone-1", "clone-2" and so on.
    auto id = st().InsertDatabaseInstance(ctx_, {.Name = "clone-" + std::to_string(++n_),
                                                 .Engine = "postgres",
                                                 .Version = "16",
                                                 .DeploymentID = dep,
                                                 .ServerID = server_,
                                                 .PrimaryService = "db",
                                                 .Port = 5432,
                                                 .Access = "local",
                                                 .Profile = "development"});
    EXPECT_TRUE(id) << id.error().Message();
    return {id.value_or(""), dep};
  }
  // Falls back to a default job when the query fails or finds none, so the caller's checks fail on
  // empty fields instead of reading an empty optional.
  DatabaseCloneJob Job(const std::string& target) {
    auto j = st().GetDatabaseCloneJob(ctx_, target);
    EXPECT_TRUE(j && *j);
    return j && *j ? **j : DatabaseCloneJob{};
  }
  std::string server_, backup_;
  int n_ = 0;
};

TEST_F(CloneJobsTest, StatesAndRestoreResults) {
  auto [target, dep] = NewInstance();
  auto [plain, plainDep] = NewInstance();
  // value() yields the inner optional, so this checks that the query succeeded and found no job.
  EXPECT_FALSE(st().GetDatabaseCloneJob(ctx_, plain).value());  // created without cloning
  ASSERT_TRUE(st().CreateDatabaseCloneJob(ctx_, target, backup_));
  EXPECT_FALSE(st().CreateDatabaseCloneJob(ctx_, target, backup_));  // one job per instance
  auto j = Job(target);
  EXPECT_EQ(j.Status, "pending");
  EXPECT_EQ(j.Message, "");
  EXPECT_EQ(nlohmann::json(j)["backupId"], backup_);

  // A result for a pending job, or naming another backup, changes nothing.
  EXPECT_FALSE(
      st().SetDatabaseCloneJobStatusByRestore(ctx_, dep, backup_, "completed", "ok").value());
  // From here the state allows a result, so the next two refusals can only come from the wrong
  // backup and the wrong deployment.
  ASSERT_TRUE(st().SetDatabaseCloneJobStatus(ctx_, target, "dispatched", ""));
  EXPECT_FALSE(
      st().SetDatabaseCloneJobStatusByRestore(ctx_, dep, NewBackup(), "completed", "ok").value());
  EXPECT_FALSE(
      st().SetDatabaseCloneJobStatusByRestore(ctx_, plainDep, backup_, "completed", "ok").value());
  EXPECT_EQ(Job(target).Status, "dispatched");
  EXPECT_TRUE(
      st().SetDatabaseCloneJobStatusByRestore(ctx_, dep, backup_, "completed", "restored").value());
  EXPECT_EQ(Job(target).Status, "completed");
  EXPECT_EQ(Job(target).Message, "restored");
  // A completed job is settled for good.
  EXPECT_FALSE(st().SetDatabaseCloneJobStatusByRestore(ctx_, dep, backup_, "failed", "x").value());
  EXPECT_FALSE(st().SetDatabaseCloneJobStatus(ctx_, target, "bogus", ""));  // the check holds
}

TEST_F(CloneJobsTest, StaleJobsStillTakeALateResult) {
  auto [target, dep] = NewInstance();
  auto [pending, pendingDep] = NewInstance();
  auto [other, otherDep] = NewInstance();
  ASSERT_TRUE(st().CreateDatabaseCloneJob(ctx_, target, backup_));
  ASSERT_TRUE(st().CreateDatabaseCloneJob(ctx_, pending, backup_));
  ASSERT_TRUE(st().CreateDatabaseCloneJob(ctx_, other, backup_));
  ASSERT_TRUE(st().SetDatabaseCloneJobStatus(ctx_, target, "dispatched", ""));
  ASSERT_TRUE(st().SetDatabaseCloneJobStatus(ctx_, other, "failed", "engine not supported"));
  // SetDatabaseCloneJobStatus has just set updated_at to now(), so the age has to be written
  // directly. All three jobs become 7 hours old against a cutoff of 6, which leaves status as the
  // only thing that tells them apart.
  Sql("UPDATE database_clone_jobs SET updated_at = now() - interval '7 hours', "
      "created_at = now() - interval '7 hours'");

  auto cutoff = SysClock::now() - 6h;
  // Only the dispatched job counts. The second call returns 0 because that job is now 'failed'.
  EXPECT_EQ(st().FailStaleDatabaseCloneJobs(ctx_, cutoff).value(), 1);
  EXPECT_EQ(st().FailStaleDatabaseCloneJobs(ctx_, cutoff).value(), 0);
  EXPECT_EQ(Job(target).Status, "failed");
  EXPECT_EQ(Job(target).Message, kCloneJobStaleMessage);
  EXPECT_EQ(Job(pending).Status, "pending");  // however old

  EXPECT_TRUE(
      st().SetDatabaseCloneJobStatusByRestore(ctx_, dep, backup_, "completed", "late").value());
  EXPECT_EQ(Job(target).Status, "completed");
  EXPECT_EQ(Job(target).Message, "late");
  // A job that failed for another reason is left alone.
  EXPECT_FALSE(
      st().SetDatabaseCloneJobStatusByRestore(ctx_, otherDep, backup_, "completed", "x").value());
  EXPECT_EQ(Job(other).Message, "engine not supported");
}

TEST_F(CloneJobsTest, ConcurrentResultsHaveOneWinner) {
  auto [target, dep] = NewInstance();
  ASSERT_TRUE(st().CreateDatabaseCloneJob(ctx_, target, backup_));
  ASSERT_TRUE(st().SetDatabaseCloneJobStatus(ctx_, target, "dispatched", ""));
  // Odd threads report "completed" and even ones "failed", each with its own index as the message,
  // so the stored message shows which update landed.
  constexpr int kN = 12;
  std::atomic<int> won{0};
  std::atomic<int> winner{-1};
  std::vector<std::thread> ts;
  for (int i = 0; i < kN; ++i) {
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    ts.emplace_back([&, i] {
      auto r = st().SetDatabaseCloneJobStatusByRestore(
          ctx_, dep, backup_, i % 2 ? "completed" : "failed", fmt::format("{}", i));
      EXPECT_TRUE(r) << r.error().Message();
      if (r && *r) {
        ++won;
        winner = i;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(won, 1);
  EXPECT_EQ(Job(target).Message, fmt::format("{}", winner.load()));
}

// The rows leave out status and rely on the column default being 'pending'. Ages follow the id
// order: the lowest id is 1 minute old, the highest 150 minutes.
TEST_F(CloneJobsTest, PendingPassSeesTheOldestHundred) {
  // 150 pending jobs in one go; the n-th target by id is n minutes old.
  Sql(fmt::format(
      "INSERT INTO stacks (name, compose_yaml) VALUES ('bulk', 'x');"
      "INSERT INTO deployments (stack_id, server_id) SELECT s.id, '{0}' FROM stacks s, "
      "generate_series(1, 150) WHERE s.name = 'bulk';"
      "INSERT INTO database_instances (name, engine, version, deployment_id, server_id, "
      "primary_service, port, access, profile) SELECT 'bulk-' || d.id, 'postgres', '16', d.id, "
      "d.server_id, 'db', 5432, 'local', 'development' FROM deployments d JOIN stacks s "
      "ON s.id = d.stack_id WHERE s.name = 'bulk';"
      "INSERT INTO database_clone_jobs (target_database_id, backup_id, created_at) "
      "SELECT id, '{1}', now() - interval '1 minute' * row_number() OVER (ORDER BY id) "
      "FROM database_instances WHERE name LIKE 'bulk-%'",
      server_, backup_));
  std::vector<std::string> targets;
  for (const auto& row : Sql("SELECT target_database_id FROM database_clone_jobs"))
    targets.push_back(row.Text(0));
  ASSERT_EQ(targets.size(), 150u);
  // Sorting through reverse iterators gives descending ids, and the highest id is the oldest job.
  // The first 100 entries are therefore the jobs aged 150 down to 51 minutes.
  std::sort(targets.rbegin(), targets.rend());  // oldest first
  auto p = st().PendingDatabaseCloneJobs(ctx_);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 100u);
  for (size_t i = 0; i < 100; ++i) EXPECT_EQ((*p)[i].TargetDatabaseID, targets[i]);
}

}  // namespace
}  // namespace vl::store
