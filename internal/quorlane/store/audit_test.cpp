/*
 * Runs the audit queries against a test store: what RecordAudit writes must come back through
 * ListAuditEvents and the JSON form, and filters, limits and paging must select the right rows.
 */
#include "internal/quorlane/store/audit.h"

#include <set>

#include "internal/quorlane/store/store_testing.h"

namespace vl::store {
namespace {

using testing::StoreTest;

// Records one event without an actor or details and one with both, so that each optional part is
// seen present and absent.
TEST_F(StoreTest, AuditRecordsAndDetails) {
  std::string actor = NewUser("admin@example.com");
  ASSERT_TRUE(
      st().RecordAudit(ctx_, "", false, "deploy.auto", "deployment", "d1", "redeploy on push"));
  ASSERT_TRUE(st().RecordAudit(ctx_, actor, true, "server.remove", "server", "s1",
                               "Removed server x", nlohmann::json{{"name", "x"}}));
  auto list = st().ListAuditEvents(ctx_, {});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  nlohmann::json newest = (*list)[0], oldest = (*list)[1];
  EXPECT_EQ(newest["actorEmail"], "admin@example.com");
  EXPECT_EQ(newest["localSession"], true);
  EXPECT_EQ(newest["details"], nlohmann::json({{"name", "x"}}));
  EXPECT_EQ(oldest["details"], nlohmann::json::object());
  EXPECT_FALSE(oldest.contains("actorId"));
  EXPECT_FALSE(oldest.contains("actorEmail"));

  struct Case {
    const char* name;
    AuditFilter filter;
    size_t want;
  };
  // Each filter fits exactly one of the two events, or none. "SERVER" finds only server.remove,
  // since neither the action nor the summary of the deploy event contains that word.
  const Case cases[] = {
      {"search ignores case", {.Search = "SERVER"}, 1},
      {"search in summary", {.Search = "push"}, 1},
      {"entity type", {.EntityType = "deployment"}, 1},
      {"entity id", {.EntityID = "s1"}, 1},
      {"actor", {.ActorID = actor}, 1},
      {"no match", {.EntityType = "cluster"}, 0},
  };
  for (const auto& c : cases) {
    auto got = st().ListAuditEvents(ctx_, c.filter);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->size(), c.want) << c.name;
  }
  // A deleted actor leaves the event without an actor.
  ASSERT_TRUE(st().DeleteUser(ctx_, actor));
  // Index 0 is the newest event, the one recorded with the actor that was just deleted.
  EXPECT_FALSE(st().ListAuditEvents(ctx_, {})->at(0).ActorID);
  // An actor id that belongs to no user makes the insert fail.
  EXPECT_FALSE(st().RecordAudit(ctx_, NewUUID(), false, "a", "b", "c", "d"));
}

TEST_F(StoreTest, AuditLimitsAndPaging) {
  // 600 rows are more than the largest limit, so the limit alone decides each count below.
  Sql("INSERT INTO audit_events (action, entity_type) SELECT 'a' || g, 't' FROM generate_series(1, "
      "600) g");
  for (auto [limit, want] :
       std::vector<std::pair<int, size_t>>{{0, 100}, {-1, 100}, {501, 100}, {500, 500}, {7, 7}}) {
    EXPECT_EQ(st().ListAuditEvents(ctx_, {.Limit = limit})->size(), want) << limit;
  }
  std::set<int64_t> seen;
  int64_t before = 0;
  // Pages of 250, 250 and 100 rows, then an empty one that ends the loop; the set catches an id
  // returned twice.
  for (;;) {
    auto page = st().ListAuditEvents(ctx_, {.Before = before, .Limit = 250});
    ASSERT_TRUE(page);
    if (page->empty()) break;
    for (const auto& e : *page) EXPECT_TRUE(seen.insert(e.ID).second) << e.ID;
    EXPECT_GT(page->front().ID, page->back().ID);
    before = page->back().ID;
  }
  EXPECT_EQ(seen.size(), 600u);
}

}  // namespace
}  // namespace vl::store
