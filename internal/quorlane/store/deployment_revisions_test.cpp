/*
 * Runs the revision queries against a database through the StoreTest fixture. The fixture helpers
 * create a server, a deployment and its revisions through the store itself, and raw SQL then sets
 * deployment columns that the revision calls read or reset. The tests check three things:
 * numbering under parallel writers, which earlier revision counts as good or as a target for a
 * revert, and the status and auto-rollback marks. Results are read back through GetDeployment, the
 * revision getters or a direct count.
 */
#include "internal/quorlane/store/deployment_revisions.h"

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/quorlane/store/store_testing.h"

namespace vl::store {
namespace {

using testing::StoreTest;

class RevisionsTest : public StoreTest {
 protected:
  // Returns the allocated number, or 0 on failure. A real number starts at 1, so a 0 also breaks
  // the callers' later comparisons. It uses EXPECT rather than ASSERT because ASSERT needs a void
  // function.
  int64_t Record(const std::string& dep, const std::string& action = "deploy") {
    auto n = st().RecordRevision(ctx_, {.DeploymentID = dep,
                                        .Action = action,
                                        .ComposeContent = "services: {}",
                                        .Env = {{"K", "v"}},
                                        .Scales = {{"web", 2}}});
    EXPECT_TRUE(n) << n.error().Message();
    return n.value_or(0);
  }
  // A deployment whose revisions 1..n carry these statuses, the last one current.
  std::string WithRevisions(const std::vector<std::string>& statuses) {
    std::string dep = NewDeployment(NewServer());
    for (size_t i = 0; i < statuses.size(); ++i) {
      int64_t n = Record(dep);
      // The message carries the number ("m1", "m2"), so a test can tell from the deployment's
      // health message which revision it was taken from.
      EXPECT_TRUE(st().UpdateRevisionStatus(ctx_, dep, n, statuses[i], "m" + std::to_string(n)));
    }
    return dep;
  }
};

TEST_F(RevisionsTest, ConcurrentRecordsNumberWithoutGaps) {
  std::string dep = NewDeployment(NewServer());
  // Health starts as "healthy" with a check time, so the later "unknown" and empty check time can
  // only come from recording a revision.
  Sql(
      fmt::format("UPDATE deployments SET health_status = 'healthy', health_checked_at = now() "
                  "WHERE id = '{}'",
                  dep));
  constexpr int kN = 10;
  std::vector<int64_t> got(kN);
  std::vector<std::thread> ts;
  // Each thread writes its own slot of a vector that was sized beforehand, so the results need no
  // lock; `i` is captured by value because the loop goes on changing it.
  for (int i = 0; i < kN; ++i) ts.emplace_back([&, i] { got[i] = Record(dep); });
  for (auto& t : ts) t.join();
  // Threads finish in no fixed order. After sorting, slot i must hold i + 1, which rules out
  // duplicates and gaps together: 1, 2, 2, 4 would fail at the third slot.
  std::sort(got.begin(), got.end());
  for (int i = 0; i < kN; ++i) EXPECT_EQ(got[i], i + 1);
  auto d = st().GetDeployment(ctx_, dep);
  EXPECT_EQ(d->CurrentRevision, kN);
  EXPECT_EQ(d->HealthStatus, "unknown");
  EXPECT_FALSE(d->HealthCheckedAt);

  auto list = st().ListDeploymentRevisions(ctx_, dep);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), size_t(kN));
  EXPECT_EQ((*list)[0].Revision, kN);
  nlohmann::json j = (*list)[0];
  EXPECT_FALSE(j.contains("composeContent"));
  EXPECT_FALSE(j.contains("env"));
  EXPECT_EQ(j["scales"]["web"], 2);
  EXPECT_EQ(j["status"], "dispatched");
  EXPECT_EQ(j["strategy"], "recreate");

  // Lists leave out the Compose text and env, and the single read brings them back. No
  // SourceContent was recorded, so SourceOf falls back to ComposeContent.
  auto full = st().GetDeploymentRevision(ctx_, dep, 3);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->ComposeContent, "services: {}");
  EXPECT_EQ(full->Env->at("K"), "v");
  EXPECT_EQ(full->SourceOf(), "services: {}");
  EXPECT_TRUE(st().GetDeploymentRevision(ctx_, dep, 99).error().Is(ErrNotFound));

  auto unknown = st().RecordRevision(ctx_, {.DeploymentID = NewUUID(), .Action = "deploy"});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(ErrNotFound));
  // The count spans the whole table: the ten recorded revisions are there, and the refused call
  // for an unknown deployment left no row.
  EXPECT_EQ(Sql("SELECT count(*) FROM deployment_revisions")[0].Int(0), kN);
}

TEST_F(RevisionsTest, LastGoodAndRevert) {
  // One row of the table feeds both lookups, because they accept different statuses and may choose
  // different revisions for the same history.
  struct Case {
    const char* name;
    std::vector<std::string> statuses;  // revisions 1..n; n is current
    int64_t lastGood;                   // below n; 0 = none
    int64_t revertTo;                   // 0 = unchanged
    const char* health;
  };
  // In the first case, revision 1 is "healthy" and 2 is "running": LastGoodRevision prefers
  // healthy and gives 1, while the revert takes the nearest usable one, 2. The health after a
  // revert follows the target's status: "running" becomes "unknown", while "healthy" and
  // "unhealthy" carry over.
  const Case cases[] = {
      {"healthy beats newer running", {"healthy", "running", "failed"}, 1, 2, "unknown"},
      {"newest running", {"running", "running", "failed"}, 2, 2, "unknown"},
      {"unhealthy is usable for revert only", {"unhealthy", "failed"}, 0, 1, "unhealthy"},
      {"healthy revert", {"failed", "healthy", "rolled_back"}, 2, 2, "healthy"},
      {"nothing usable", {"failed", "superseded", "failed"}, 0, 0, ""},
      {"first revision", {"failed"}, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dep = WithRevisions(c.statuses);
    int64_t current = static_cast<int64_t>(c.statuses.size());
    auto good = st().LastGoodRevision(ctx_, dep, current);
    if (c.lastGood) {
      ASSERT_TRUE(good) << good.error().Message();
      EXPECT_EQ(good->Revision, c.lastGood);
    } else {
      EXPECT_TRUE(good.error().Is(ErrNotFound));
    }
    // These values differ from what a revert writes, so the branch below can tell an untouched row
    // from a reverted one.
    Sql(
        fmt::format("UPDATE deployments SET phase = 'failed', health_message = 'before' WHERE "
                    "id = '{}'",
                    dep));
    // Finding no usable revision is still a success, so the call must succeed in every case and
    // the row itself shows what happened.
    ASSERT_TRUE(st().RevertToPreviousRevision(ctx_, dep));
    auto d = st().GetDeployment(ctx_, dep);
    if (c.revertTo) {
      EXPECT_EQ(d->CurrentRevision, c.revertTo);
      EXPECT_EQ(d->Phase, "running");
      EXPECT_EQ(d->HealthStatus, c.health);
      EXPECT_EQ(d->HealthMessage, "m" + std::to_string(c.revertTo));
    } else {
      EXPECT_EQ(d->CurrentRevision, current);
      EXPECT_EQ(d->Phase, "failed");
      EXPECT_EQ(d->HealthMessage, "before");
    }
  }
}

TEST_F(RevisionsTest, StatusAndAutoRollbackBookkeeping) {
  std::string dep = NewDeployment(NewServer());
  EXPECT_TRUE(st().IsCurrentRevision(ctx_, NewUUID(), 0).value());
  auto missing = st().IsCurrentRevision(ctx_, NewUUID(), 1);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().Is(ErrNotFound));
  Record(dep);
  Record(dep);
  EXPECT_TRUE(st().IsCurrentRevision(ctx_, dep, 2).value());
  EXPECT_FALSE(st().IsCurrentRevision(ctx_, dep, 1).value());

  // Revision 0 stands for the current one, here 2; revision 1 must keep its "dispatched".
  ASSERT_TRUE(st().UpdateRevisionStatus(ctx_, dep, 0, "running", "up"));
  EXPECT_EQ(st().GetDeploymentRevision(ctx_, dep, 2)->Status, "running");
  EXPECT_EQ(st().GetDeploymentRevision(ctx_, dep, 1)->Status, "dispatched");
  EXPECT_TRUE(st().UpdateRevisionStatus(ctx_, dep, 7, "failed", ""));
  EXPECT_TRUE(st().UpdateRevisionStatus(ctx_, NewUUID(), 0, "failed", ""));

  // Only an unhealthy deployment with automatic rollback and a current revision
  // that its rollout found unhealthy.
  Sql(
      fmt::format("UPDATE deployments SET auto_rollback = true, health_status = 'unhealthy' WHERE "
                  "id = '{}'",
                  dep));
  // A second deployment that meets the deployment-side conditions but has no revision at all. It
  // must stay out of the pending list, also after the first one gets in.
  std::string zero = NewDeployment(NewServer());
  Sql(
      fmt::format("UPDATE deployments SET auto_rollback = true, health_status = 'unhealthy' WHERE "
                  "id = '{}'",
                  zero));
  // Unhealthy by the inventory alone (the revision ran): no rollback.
  EXPECT_TRUE(st().ListPendingAutoRollbacks(ctx_)->empty());
  ASSERT_TRUE(st().UpdateRevisionStatus(ctx_, dep, 2, "unhealthy", "probe failed"));
  auto pending = st().ListPendingAutoRollbacks(ctx_);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].DeploymentID, dep);
  EXPECT_EQ((*pending)[0].Revision, 2);

  // Eight threads compete to mark one revision. A failed call counts as not having won, so exactly
  // one true is expected.
  std::atomic<int> won{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      if (st().MarkAutoRollbackAttempted(ctx_, dep, 2).value_or(false)) ++won;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(won, 1);
  // A repeated mark is an ordinary false, not an error, and the marked revision has left the
  // pending list.
  EXPECT_FALSE(st().MarkAutoRollbackAttempted(ctx_, dep, 2).value());
  EXPECT_TRUE(st().ListPendingAutoRollbacks(ctx_)->empty());
}

}  // namespace
}  // namespace vl::store
