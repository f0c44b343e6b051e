/*
 * Exercises the user queries against a real PostgreSQL database, first one call at a time and then
 * from many threads sharing one store. Each test starts from the fixture's fresh database, without
 * users, and builds up its state step by step, so the order of calls within a test matters. The
 * threaded tests join their threads before they check totals, because only then are the counters
 * and rows final.
 */
#include "internal/quorlane/store/users.h"

#include <atomic>
#include <latch>
#include <thread>

#include "internal/quorlane/store/store_testing.h"

namespace vl::store {
namespace {

using testing::StoreTest;

TEST_F(StoreTest, UsersLifecycle) {
  auto empty = st().ListUsers(ctx_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(st().CountUsers(ctx_).value(), 0);

  // Created before both admins, so GetAnyAdmin has to choose by role and not just take the oldest
  // user.
  std::string viewer = NewUser("v@example.com", "viewer");
  std::string first = NewUser("first@example.com", "admin");
  std::string second = NewUser("second@example.com", "admin");
  EXPECT_EQ(st().CountUsers(ctx_).value(), 3);
  EXPECT_EQ(st().CountAdmins(ctx_).value(), 2);

  auto u = st().GetUserByEmail(ctx_, "first@example.com");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->ID, first);
  EXPECT_EQ(u->Role, "admin");
  EXPECT_EQ(u->SessionVersion, 1);
  EXPECT_TRUE(st().GetUserByEmail(ctx_, "First@example.com").error().Is(ErrNotFound));

  // Each password change raises the version by one, the same hash included.
  ASSERT_TRUE(st().UpdateUserPassword(ctx_, first, "hash"));
  ASSERT_TRUE(st().UpdateUserPassword(ctx_, first, "hash"));
  auto admin = st().GetAnyAdmin(ctx_);
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->ID, first);
  // Version 1 at creation plus two password changes.
  EXPECT_EQ(admin->SessionVersion, 3);

  auto bad = st().UpdateUserRole(ctx_, viewer, "root");
  ASSERT_FALSE(bad);
  // 23514 is PostgreSQL's check violation: the table's constraint rejects the unknown role, and
  // the stored role stays as it was.
  EXPECT_EQ(pg::SqlState(bad.error()), "23514");
  EXPECT_EQ(st().GetUserByID(ctx_, viewer)->Role, "viewer");
  ASSERT_TRUE(st().UpdateUserRole(ctx_, viewer, "admin"));
  EXPECT_EQ(st().CountAdmins(ctx_).value(), 3);

  auto list = st().ListUsers(ctx_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  // A promotion does not move a user in the list, which is ordered by creation time.
  EXPECT_EQ((*list)[0].ID, viewer);
  EXPECT_EQ((*list)[2].ID, second);

  ASSERT_TRUE(st().DeleteUser(ctx_, second));
  // The user is already deleted, so each of the three statements affects no row.
  for (auto st1 : {st().DeleteUser(ctx_, second), st().UpdateUserRole(ctx_, second, "admin"),
                   st().UpdateUserPassword(ctx_, second, "h")}) {
    ASSERT_FALSE(st1);
    EXPECT_TRUE(st1.error().Is(ErrNotFound));
  }
}

TEST_F(StoreTest, GetAnyAdminWithoutAdmins) {
  NewUser("v@example.com", "viewer");
  // The table is not empty here; the one viewer must not be returned in place of an admin.
  EXPECT_TRUE(st().GetAnyAdmin(ctx_).error().Is(ErrNotFound));
}

TEST_F(StoreTest, AccessSettingFlag) {
  EXPECT_EQ(st().RequireLocalLogin(ctx_).value(), false);
  ASSERT_TRUE(st().SetRequireLocalLogin(ctx_, true));
  EXPECT_EQ(st().RequireLocalLogin(ctx_).value(), true);
  ASSERT_TRUE(st().SetRequireLocalLogin(ctx_, false));
  EXPECT_EQ(st().RequireLocalLogin(ctx_).value(), false);
}

TEST_F(StoreTest, ConcurrentUserWritesAreRaceSafe) {
  constexpr int kN = 20;
  std::atomic<int> created{0}, taken{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kN; ++i) {
    ts.emplace_back([&] {
      // All threads insert the same address, so one wins and the other 19 must see ErrEmailInUse.
      // Any other error raises neither counter and shows up in the totals below.
      auto id = st().CreateUser(ctx_, "same@example.com", "h", "admin");
      if (id) {
        ++created;
      } else if (id.error().Is(ErrEmailInUse)) {
        ++taken;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(created, 1);
  EXPECT_EQ(taken, kN - 1);

  // Concurrent password changes each count: none is lost.
  std::string id = st().GetUserByEmail(ctx_, "same@example.com")->ID;
  // The threads were joined above; destroying a std::thread that is still joinable would end the
  // process.
  ts.clear();
  for (int i = 0; i < kN; ++i)
    ts.emplace_back([&] { EXPECT_TRUE(st().UpdateUserPassword(ctx_, id, "h2")); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(st().GetUserByID(ctx_, id)->SessionVersion, 1 + kN);
}

TEST_F(StoreTest, ChangesKeepingAnAdmin) {
  std::string viewer = NewUser("v@example.com", "viewer");
  std::string admin = NewUser("a@example.com", "admin");

  // The only admin can be neither demoted nor deleted; nothing changes.
  for (auto res : {st().UpdateUserRoleKeepingAdmin(ctx_, admin, "viewer"),
                   st().DeleteUserKeepingAdmin(ctx_, admin)}) {
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Is(ErrLastAdmin)) << res.error().Message();
  }
  EXPECT_EQ(st().GetUserByID(ctx_, admin)->Role, "admin");

  // Changes that keep an admin pass and return the user as it was.
  auto same = st().UpdateUserRoleKeepingAdmin(ctx_, admin, "admin");
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_EQ(same->Role, "admin");
  // From here there are two admins, which is what lets the demotion of the first one pass.
  auto promoted = st().UpdateUserRoleKeepingAdmin(ctx_, viewer, "admin");
  ASSERT_TRUE(promoted) << promoted.error().Message();
  EXPECT_EQ(promoted->Email, "v@example.com");
  EXPECT_EQ(promoted->Role, "viewer");
  auto demoted = st().UpdateUserRoleKeepingAdmin(ctx_, admin, "viewer");
  ASSERT_TRUE(demoted) << demoted.error().Message();
  EXPECT_EQ(demoted->Role, "admin");
  // This user is a viewer by now, so its deletion passes although only one admin is left.
  auto deleted = st().DeleteUserKeepingAdmin(ctx_, admin);
  ASSERT_TRUE(deleted) << deleted.error().Message();
  EXPECT_EQ(deleted->ID, admin);
  EXPECT_EQ(deleted->Role, "viewer");
  // Despite its name, viewer now holds the id of the only admin.
  EXPECT_TRUE(st().DeleteUserKeepingAdmin(ctx_, viewer).error().Is(ErrLastAdmin));
  EXPECT_EQ(st().CountAdmins(ctx_).value(), 1);

  // A user that is gone.
  for (auto res : {st().UpdateUserRoleKeepingAdmin(ctx_, admin, "viewer"),
                   st().DeleteUserKeepingAdmin(ctx_, admin)}) {
    // One admin is left at this point, yet the answer is not found: the target's absence is
    // checked before the last-admin rule.
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Is(ErrNotFound)) << res.error().Message();
  }
}

// Two admins and a crowd of demotions and deletions of both, started together:
// every round ends with exactly one admin, and each refusal is the last-admin
// one (no deadlock or other failure).
TEST_F(StoreTest, ConcurrentAdminRemovalsLeaveOneAdmin) {
  constexpr int kRounds = 8;
  constexpr int kPerRound = 16;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // Removes the survivor of the previous round, so each round starts with exactly two admins.
    Sql("DELETE FROM users");
    std::string admins[2] = {NewUser(fmt::format("a{}@example.com", round)),
                             NewUser(fmt::format("b{}@example.com", round))};
    // Counts one arrival per thread: none goes on until all 16 are running, which makes the calls
    // overlap.
    std::latch start(kPerRound);
    std::atomic<int> refused{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < kPerRound; ++i) {
      // The index is captured by value because the loop goes on changing it. The references stay
      // valid, as the threads are joined before the round ends.
      ts.emplace_back([&, i] {
        const std::string& id = admins[i % 2];
        start.arrive_and_wait();
        // The lowest bit of i picks the admin and the next bit the operation: 0 demotes a, 1
        // demotes b, 2 deletes a, 3 deletes b, and so on, four calls of each kind.
        auto res = (i / 2) % 2 == 0 ? st().UpdateUserRoleKeepingAdmin(ctx_, id, "viewer")
                                    : st().DeleteUserKeepingAdmin(ctx_, id);
        // Success does not mean an admin was removed: demoting or deleting a user that is already
        // a viewer passes too.
        if (res) return;
        if (res.error().Is(ErrLastAdmin)) {
          ++refused;
        } else {
          // Expected when an earlier call in the round has already deleted the same user.
          EXPECT_TRUE(res.error().Is(ErrNotFound)) << res.error().Message();
        }
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(st().CountAdmins(ctx_).value(), 1);
    // Eight calls target the admin that survives, and none of them could pass without removing it,
    // so there must be refusals.
    EXPECT_GT(refused, 0);
  }
}

}  // namespace
}  // namespace vl::store
