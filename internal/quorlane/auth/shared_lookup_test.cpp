#include "internal/quorlane/auth/shared_lookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace vl::auth {
namespace {

// A look-up that holds each call until the test lets it go, and answers with
// the role the test set when the call began.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int begun = 0;
  int released = 0;
  std::string role = "admin";
  std::vector<std::string> ids;

  UserLookup Lookup() {
    return [this](const Context& ctx, std::string_view id) -> Result<UserState> {
      std::unique_lock<std::mutex> l(mu);
      std::string seen = role;
      ids.emplace_back(id);
      int n = ++begun;
      cv.notify_all();
      if (!ctx.WaitCondition(l, cv, [&] { return released >= n; }))
        return Fail(ctx.ErrOrCanceled());
      return UserState{seen, 1};
    };
  }
  void WaitBegun(int n) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return begun >= n; });
  }
  void Release(int n) {
    std::lock_guard<std::mutex> g(mu);
    released = n;
    cv.notify_all();
  }
  void SetRole(std::string r) {
    std::lock_guard<std::mutex> g(mu);
    role = std::move(r);
  }
};

TEST(SharedLookup, CallersShareOneLookUpThatBeganAfterTheyCalled) {
  Gate gate;
  auto lookup = SharedLookup(gate.Lookup());
  Result<UserState> first = UserState{};
  std::thread t1([&] { first = lookup(Context::Background(), "u1"); });
  gate.WaitBegun(1);
  // The role changes while the first look-up runs: callers from now on must not
  // get that look-up's answer, but they share the next one.
  gate.SetRole("viewer");
  std::vector<Result<UserState>> later(4, UserState{});
  std::vector<std::thread> ts;
  std::atomic<int> entered = 0;
  for (auto& r : later)
    ts.emplace_back([&] {
      ++entered;
      r = lookup(Context::Background(), "u1");
    });
  // Another user's look-up is its own.
  Result<UserState> other = UserState{};
  std::thread t2([&] { other = lookup(Context::Background(), "u2"); });
  gate.WaitBegun(2);
  while (entered < 4) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // all four waiting
  gate.Release(1);
  t1.join();
  gate.WaitBegun(3);
  gate.Release(100);
  for (auto& t : ts) t.join();
  t2.join();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Role, "admin");
  for (auto& r : later) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Role, "viewer");
  }
  ASSERT_TRUE(other);
  EXPECT_EQ(std::count(gate.ids.begin(), gate.ids.end(), "u1"), 2);  // not one per caller
}

TEST(SharedLookup, WaitersGoOnWhenTheRunningCallerGivesUp) {
  Gate gate;
  auto lookup = SharedLookup(gate.Lookup());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Result<UserState> first = UserState{};
  std::thread t1([&, c = ctx] { first = lookup(c, "u1"); });
  gate.WaitBegun(1);
  Result<UserState> second = UserState{};
  std::thread t2([&] { second = lookup(Context::Background(), "u1"); });
  // The first caller leaves: its failure is its own, the waiter looks up again.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  cancel();
  t1.join();
  EXPECT_FALSE(first);
  gate.WaitBegun(2);
  gate.Release(2);
  t2.join();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Role, "admin");
}

TEST(SharedLookup, AWaiterThatGivesUpLeavesAtOnceAndTheOthersStillGetTheirAnswer) {
  Gate gate;
  auto lookup = SharedLookup(gate.Lookup());
  Result<UserState> first = UserState{}, quitter = UserState{}, stayer = UserState{};
  std::thread t1([&] { first = lookup(Context::Background(), "u1"); });
  gate.WaitBegun(1);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t2([&, c = ctx] { quitter = lookup(c, "u1"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // first in line for the next round
  std::thread t3([&] { stayer = lookup(Context::Background(), "u1"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Leaves while the first look-up still runs: it need not wait for it.
  cancel();
  t2.join();
  EXPECT_FALSE(quitter);
  gate.Release(1);
  t1.join();
  gate.WaitBegun(2);  // the one left runs the next round itself
  gate.Release(2);
  t3.join();
  ASSERT_TRUE(first);
  ASSERT_TRUE(stayer);
  EXPECT_EQ(gate.begun, 2);
}

// Callers coming and going at random, some giving up mid-wait: every caller
// that stays gets an answer, none waits for ever, and they share look-ups.
TEST(SharedLookup, ABusyMixOfStayingAndLeavingCallersAllEnd) {
  std::atomic<int> calls = 0;
  auto lookup = SharedLookup([&](const Context& ctx, std::string_view) -> Result<UserState> {
    ++calls;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (ctx.Done()) return Fail(ctx.ErrOrCanceled());
    return UserState{"viewer", 1};
  });
  constexpr int kThreads = 16, kEach = 150;
  std::atomic<int> answered = 0, stayers = 0;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if ((t + i) % 3 == 0) {
          auto [c, cancel] = Context::WithTimeout(Context::Background(),
                                                  std::chrono::microseconds(50 + 37 * i % 400));
          (void)lookup(c, "u1");
          cancel();
        } else {
          ++stayers;
          if (lookup(Context::Background(), "u1")) ++answered;
        }
      }
    });
  for (auto& th : ts) th.join();
  EXPECT_EQ(answered.load(), stayers.load());
  EXPECT_LT(calls.load(), kThreads * kEach);
}

TEST(SharedLookup, AFailedLookUpFailsItsCallersAndTheNextCallTriesAgain) {
  std::atomic<int> calls = 0;
  auto lookup = SharedLookup([&](const Context&, std::string_view) -> Result<UserState> {
    if (calls++ == 0) return Failf("connection refused");
    return UserState{"viewer", 2};
  });
  EXPECT_FALSE(lookup(Context::Background(), "u1"));
  auto r = lookup(Context::Background(), "u1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->SessionVersion, 2);
}

}  // namespace
}  // namespace vl::auth
