// The log downloads' budget: shares in the order asked, a bounded queue, a cap
// per caller, and places given back.
#include "internal/quorlane/api/containers/download_queue.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace vl::api {
namespace {

using Answer = DownloadQueue::Answer;

// Asks made through it keep what they were granted, in the order granted.
struct Asker {
  std::shared_ptr<DownloadQueue> q;
  std::vector<std::string> order;
  std::map<std::string, std::shared_ptr<DownloadQueue::Grant>> held;
  DownloadQueue::Asked Ask(const std::string& name, const std::string& caller, size_t bytes) {
    return q->Ask(caller, bytes, [this, name](std::shared_ptr<DownloadQueue::Grant> g) {
      order.push_back(name);
      held[name] = std::move(g);
    });
  }
  // The share goes back outside the map: who is let in lands in it.
  void Release(const std::string& name) {
    auto g = std::move(held[name]);
    held.erase(name);
    g.reset();
  }
};

TEST(DownloadQueueTest, SharesGoInTheOrderAskedAndNobodyOvertakes) {
  Asker a{DownloadQueue::Make({.budget_bytes = 100, .max_waiting = 8, .per_caller = 8})};
  EXPECT_EQ(a.Ask("big-1", "u1", 60).answer, Answer::kGranted);
  EXPECT_EQ(a.Ask("big-2", "u2", 60).answer, Answer::kWaiting);
  // It would fit, but the one before it waits.
  EXPECT_EQ(a.Ask("small", "u3", 10).answer, Answer::kWaiting);
  EXPECT_EQ(a.order, (std::vector<std::string>{"big-1"}));
  EXPECT_EQ(a.q->Used(), 60u);
  a.Release("big-1");
  EXPECT_EQ(a.order, (std::vector<std::string>{"big-1", "big-2", "small"}));
  EXPECT_EQ(a.q->Used(), 70u);
  EXPECT_EQ(a.q->Waiting(), 0u);
  // A share larger than the budget takes all of it, once the budget is free.
  EXPECT_EQ(a.Ask("huge", "u4", 1000).answer, Answer::kWaiting);
  a.Release("big-2");
  a.Release("small");
  EXPECT_EQ(a.order.back(), "huge");
  EXPECT_EQ(a.q->Used(), 100u);
  a.Release("huge");
  EXPECT_EQ(a.q->Used(), 0u);
}

TEST(DownloadQueueTest, RefusesPastTheQueueAndPastACallersDownloads) {
  Asker a{DownloadQueue::Make({.budget_bytes = 10, .max_waiting = 2, .per_caller = 2})};
  struct Step {
    std::string name, caller;
    Answer want;
  };
  for (const auto& s : std::vector<Step>{
           {"a1", "alice", Answer::kGranted},
           {"b1", "bob", Answer::kWaiting},
           {"a2", "alice", Answer::kWaiting},
           {"a3", "alice", Answer::kCallerFull},  // granted and waiting ones both count
           {"c1", "carol", Answer::kQueueFull},
       }) {
    EXPECT_EQ(a.Ask(s.name, s.caller, 10).answer, s.want) << s.name;
  }
  a.Release("a1");  // b1 in; alice has one left (a2 waiting)
  EXPECT_EQ(a.Ask("a4", "alice", 10).answer, Answer::kWaiting);
  EXPECT_EQ(a.Ask("a5", "alice", 10).answer, Answer::kCallerFull);
  EXPECT_EQ(a.order, (std::vector<std::string>{"a1", "b1"}));
}

TEST(DownloadQueueTest, ADownloadThatStopsWaitingGivesItsPlaceBack) {
  Asker a{DownloadQueue::Make({.budget_bytes = 15, .max_waiting = 2, .per_caller = 1})};
  ASSERT_EQ(a.Ask("first", "u1", 10).answer, Answer::kGranted);
  auto head = a.Ask("head", "u2", 10);
  ASSERT_EQ(head.answer, Answer::kWaiting);
  ASSERT_EQ(a.Ask("small", "u3", 5).answer, Answer::kWaiting);  // held up by the head
  EXPECT_EQ(a.Ask("third", "u4", 1).answer, Answer::kQueueFull);
  // The head leaves: the one behind it fits and is let in at once.
  EXPECT_TRUE(a.q->Withdraw(head.ticket));
  EXPECT_FALSE(a.q->Withdraw(head.ticket));
  EXPECT_EQ(a.order, (std::vector<std::string>{"first", "small"}));
  // Its place in the queue and its caller's count are free again.
  auto again = a.Ask("again", "u2", 10);
  EXPECT_EQ(again.answer, Answer::kWaiting);
  a.Release("first");
  EXPECT_EQ(a.order, (std::vector<std::string>{"first", "small", "again"}));
  EXPECT_EQ(a.held.count("head"), 0u);
  EXPECT_FALSE(a.q->Withdraw(again.ticket)) << "granted already";
}

}  // namespace
}  // namespace vl::api
