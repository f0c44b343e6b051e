/*
 * Checks the deployment request queries through the store that the base fixture provides. One test
 * covers joined fields, JSON and list filters, one lets threads compete for the same request, and
 * one covers due times and rescheduling. The fixture gives each test a user and a production
 * deployment, on which its helper creates requests.
 */
#include "internal/quorlane/store/deployment_requests.h"

#include <atomic>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/quorlane/store/store_testing.h"

namespace vl::store {
namespace {

using testing::StoreTest;
using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

class RequestsTest : public StoreTest {
 protected:
  // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
  // checked here before anything uses the store.
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    user_ = NewUser("req@example.com");
    dep_ = NewDeployment(NewServer("edge-1"), "", "production");
  }
  // EXPECT is used because ASSERT needs a function returning void. A failed insert is reported and
  // yields an empty id.
  std::string Create(const std::string& status,
                     std::optional<SysClock::time_point> due = std::nullopt) {
    auto id = st().CreateDeploymentRequest(ctx_, dep_, "redeploy", {{"force", true}}, status,
                                           "needs approval", user_, due);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or("");
  }
  // Runs `op` on 8 threads at once; returns how many won.
  int Race(const std::function<Result<bool>(int)>& op) {
    std::atomic<int> won{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i) {
      // `i` is captured by value because the loop goes on changing it while the thread runs; the
      // rest outlives the threads, which are joined below.
      ts.emplace_back([&, i] {
        auto r = op(i);
        // Losing must show as false; an error from a competing update fails the test.
        EXPECT_TRUE(r) << r.error().Message();
        if (r.value_or(false)) ++won;
      });
    }
    // The join must precede reading `won`, or late winners would be missed.
    for (auto& t : ts) t.join();
    return won;
  }
  std::string user_, dep_;
};

TEST_F(RequestsTest, RecordAndJoins) {
  std::string id = Create("pending_approval");
  auto r = st().GetDeploymentRequest(ctx_, id);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->RequestedByEmail, "req@example.com");
  EXPECT_EQ(r->SourceName, "s");
  EXPECT_EQ(r->ServerName, "edge-1");
  EXPECT_EQ(r->Environment, "production");
  EXPECT_FALSE(r->ScheduledFor);
  // The conversion goes through to_json, so the checks below cover the parsed params and the keys
  // left out for an unset time and an empty text.
  nlohmann::json j = *r;
  EXPECT_EQ(j["params"], nlohmann::json({{"force", true}}));
  EXPECT_FALSE(j.contains("decidedAt"));
  EXPECT_FALSE(j.contains("changeRequest"));
  EXPECT_TRUE(st().GetDeploymentRequest(ctx_, NewUUID()).error().Is(ErrNotFound));
  EXPECT_EQ(st().CountOpenRequests(ctx_, dep_).value(), 1);

  // A second deployment with a scheduled request gives each filter something to exclude. It also
  // covers null params and an empty requester.
  std::string other = NewDeployment(NewServer());
  ASSERT_TRUE(st().CreateDeploymentRequest(ctx_, other, "scale", nullptr, "scheduled", "", "",
                                           SysClock::now()));
  EXPECT_EQ(st().ListDeploymentRequests(ctx_, "", "")->size(), 2u);
  EXPECT_EQ(st().ListDeploymentRequests(ctx_, "scheduled", "")->size(), 1u);
  EXPECT_EQ(st().ListDeploymentRequests(ctx_, "", dep_)->size(), 1u);
  EXPECT_TRUE(st().ListDeploymentRequests(ctx_, "scheduled", dep_)->empty());
  // With the two requests above this makes 507 rows, of which the list may return only 500.
  Sql(
      fmt::format("INSERT INTO deployment_requests (deployment_id, action, status) SELECT '{}', "
                  "'x', 'failed' FROM generate_series(1, 505)",
                  dep_));
  EXPECT_EQ(st().ListDeploymentRequests(ctx_, "", "")->size(), 500u);
}

TEST_F(RequestsTest, RacesHaveExactlyOneWinner) {
  // Decisions: one wins, the others' comments are not stored.
  std::string decided = Create("pending_approval");
  // All eight decisions would move the request out of "pending_approval", so just one can match.
  // Each carries its own comment, which lets the later check tell whether the winner's text was
  // replaced.
  EXPECT_EQ(Race([&](int i) {
              return st().DecideDeploymentRequest(ctx_, decided, "scheduled", user_,
                                                  "by " + std::to_string(i), SysClock::now());
            }),
            1);
  auto r = st().GetDeploymentRequest(ctx_, decided);
  EXPECT_EQ(r->Status, "scheduled");
  EXPECT_TRUE(r->DecidedAt);
  EXPECT_TRUE(r->ScheduledFor);
  std::string winner = r->DecisionComment;
  EXPECT_FALSE(
      st().DecideDeploymentRequest(ctx_, decided, "rejected", user_, "late", std::nullopt).value());
  EXPECT_EQ(st().GetDeploymentRequest(ctx_, decided)->DecisionComment, winner);

  // Claims and cancellations of one scheduled request: one of them wins.
  std::string contested = Create("scheduled", SysClock::now());
  // Odd threads claim and even ones cancel, four of each, so the single winner may be of either
  // kind and both final statuses are accepted.
  EXPECT_EQ(Race([&](int i) {
              return i % 2 ? st().ClaimDeploymentRequest(ctx_, contested, {"scheduled"})
                           : st().CancelDeploymentRequest(ctx_, contested, user_, "stop");
            }),
            1);
  std::string final = st().GetDeploymentRequest(ctx_, contested)->Status;
  EXPECT_TRUE(final == "executed" || final == "cancelled") << final;

  // Once claimed, it can no longer be cancelled; a claim needs the expected status.
  std::string claimed = Create("scheduled", SysClock::now());
  EXPECT_EQ(Race([&](int) { return st().ClaimDeploymentRequest(ctx_, claimed, {"scheduled"}); }),
            1);
  EXPECT_FALSE(st().CancelDeploymentRequest(ctx_, claimed, user_, "too late").value());
  std::string pending = Create("pending_approval");
  // The refused claim must leave the request pending, otherwise the wider claim that follows
  // couldn't succeed.
  EXPECT_FALSE(st().ClaimDeploymentRequest(ctx_, pending, {"scheduled"}).value());
  EXPECT_TRUE(
      st().ClaimDeploymentRequest(ctx_, pending, {"scheduled", "pending_approval"}).value());
  // An unknown id is reported as lost, not as an error.
  EXPECT_FALSE(
      st().DecideDeploymentRequest(ctx_, NewUUID(), "rejected", user_, "", std::nullopt).value());

  // Read before finishing, to show that the outcome update keeps the time of the claim.
  auto executedAt = st().GetDeploymentRequest(ctx_, claimed)->ExecutedAt;
  ASSERT_TRUE(st().FinishDeploymentRequest(ctx_, claimed, true, "agent not connected"));
  r = st().GetDeploymentRequest(ctx_, claimed);
  EXPECT_EQ(r->Status, "failed");
  EXPECT_EQ(r->ResultMessage, "agent not connected");
  EXPECT_EQ(r->ExecutedAt, executedAt);
  // Finishing an unknown id changes nothing and still succeeds.
  EXPECT_TRUE(st().FinishDeploymentRequest(ctx_, NewUUID(), false, ""));
}

TEST_F(RequestsTest, DueScheduledRequests) {
  // PostgreSQL keeps timestamps to the microsecond. Without the floor, a finer clock value could
  // come back altered and break the exact comparisons below.
  auto due = std::chrono::floor<std::chrono::microseconds>(SysClock::now()) + 1h;
  std::string later = Create("scheduled", due + 1min);
  std::string first = Create("scheduled", due);
  Create("scheduled");  // without a due time: never due
  // Its time has passed at each moment queried below, so its absence from the lists proves that
  // the status is checked too.
  Create("pending_approval", due - 1h);
  EXPECT_TRUE(st().ListDueScheduledRequests(ctx_, due - 1s)->empty());
  // Exactly at the due time the request is already listed, while one second earlier it was not.
  auto list = st().ListDueScheduledRequests(ctx_, due);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, first);
  list = st().ListDueScheduledRequests(ctx_, due + 1h);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].ID, later);

  // This moves `first` from one minute before `later` to one minute after it, so the order of the
  // due list must flip.
  ASSERT_TRUE(st().RescheduleDeploymentRequest(ctx_, first, due + 2min));
  EXPECT_EQ(st().GetDeploymentRequest(ctx_, first)->ScheduledFor, due + 2min);
  EXPECT_EQ(st().ListDueScheduledRequests(ctx_, due + 1h).value()[0].ID, later);
  // Only a scheduled request moves.
  std::string pending = Create("pending_approval");
  // The call succeeds although no row matches; the unset time afterwards shows that nothing was
  // written.
  ASSERT_TRUE(st().RescheduleDeploymentRequest(ctx_, pending, due));
  EXPECT_FALSE(st().GetDeploymentRequest(ctx_, pending)->ScheduledFor);
}

}  // namespace
}  // namespace vl::store
