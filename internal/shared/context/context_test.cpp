/*
 * Checks contexts through their public interface: how an end travels down the tree, which error it
 * leaves, and what callbacks, condition waits and signals do around it. Short sleeps and timeouts
 * provoke the events, while the limits of several seconds only bound a failing run, since the
 * waits return as soon as the context ends. Tests that need an overlap cancel from a second thread
 * and join it before their locals go away.
 */
#include "internal/shared/context/context.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancelParent] = vl::Context::WithCancel(vl::Context::Background());
  auto [child, cancelChild] = vl::Context::WithCancel(parent);
  // An hour is far beyond the test's run, so only the cancel from above can end this context,
  // which is why ErrCanceled is expected.
  auto [grandchild, cancelGrandchild] = vl::Context::WithTimeout(child, 1h);
  auto [sibling, cancelSibling] = vl::Context::WithCancel(parent);

  cancelChild();
  // No wait is needed: Cancel runs the children's callbacks on the calling thread before it
  // returns.
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err()->Is(vl::ErrCanceled));
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());
  EXPECT_FALSE(parent.Err().has_value());

  cancelParent();
  EXPECT_TRUE(sibling.Done());
  // A cancel after the end changes nothing.
  cancelSibling();
  cancelGrandchild();
  EXPECT_EQ(sibling.Err()->Message(), "context canceled");
  EXPECT_FALSE(vl::Context::Background().Done());
}

TEST(Context, DeadlinesEndWithTheirOwnError) {
  auto [ctx, cancel] = vl::Context::WithTimeout(vl::Context::Background(), 20ms);
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.Wait(5s));
  EXPECT_TRUE(ctx.Err()->Is(vl::ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err()->Message(), "context deadline exceeded");
  EXPECT_EQ(*ctx.Remaining(), vl::Clock::duration::zero());

  // A past deadline is done at once; a child cannot outlive its parent's deadline.
  auto [past, c2] = vl::Context::WithDeadline(vl::Context::Background(), vl::Clock::now() - 1s);
  EXPECT_TRUE(past.Done());
  auto [outer, c3] = vl::Context::WithTimeout(vl::Context::Background(), 30ms);
  auto [inner, c4] = vl::Context::WithTimeout(outer, 1h);
  EXPECT_EQ(inner.Deadline(), outer.Deadline());
  // inner has no timer of its own, since its hour is later than the inherited 30 ms. It ends
  // through outer's callback and takes over outer's error.
  EXPECT_TRUE(inner.Wait(5s));
  EXPECT_TRUE(inner.Err()->Is(vl::ErrDeadlineExceeded));
  // Cancelled before its deadline: canceled, not deadline.
  auto [early, c5] = vl::Context::WithTimeout(vl::Context::Background(), 1h);
  c5();
  EXPECT_TRUE(early.Err()->Is(vl::ErrCanceled));
  EXPECT_FALSE(vl::Context::Background().Wait(1ms));
}

TEST(Context, CallbacksRunOnceAndReleaseIsFinal) {
  auto [ctx, cancel] = vl::Context::WithCancel(vl::Context::Background());
  std::atomic<int> ran{0}, released{0};
  // The registration has to be kept in a variable; a discarded one would unregister the callback
  // at once.
  auto keep = ctx.OnCancel([&] { ran++; });
  {
    // Leaving the scope releases this registration before the cancel, so its callback must not
    // run.
    auto gone = ctx.OnCancel([&] { released++; });
  }
  cancel();
  cancel();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(released.load(), 0);
  // Registering on an ended context runs the callback at once.
  auto late = ctx.OnCancel([&] { ran++; });
  EXPECT_EQ(ran.load(), 2);
}

// Release must not return while the callback is still running on the cancelling
// thread: callers free what the callback touches right after.
TEST(Context, ReleaseWaitsForARunningCallback) {
  auto [ctx, cancel] = vl::Context::WithCancel(vl::Context::Background());
  std::atomic<bool> inside{false}, finished{false};
  // finished is set only after the sleep, so a Release that returned early would find it still
  // false.
  auto reg = ctx.OnCancel([&] {
    inside = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread t([&] { cancel(); });
  while (!inside) std::this_thread::yield();
  // Called once the callback is known to be running on the other thread, which forces the waiting
  // branch of Release.
  reg.Release();
  EXPECT_TRUE(finished.load());
  t.join();
}

TEST(Context, WaitConditionEndsOnPredicateCancelOrDeadline) {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;

  auto [ctx, cancel] = vl::Context::WithCancel(vl::Context::Background());
  std::thread setter([&] {
    std::this_thread::sleep_for(10ms);
    std::lock_guard<std::mutex> g(mu);
    ready = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(ctx.WaitCondition(lock, cv, [&] { return ready; }));
  }
  setter.join();

  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    // ready is true by now, so this predicate cannot hold and only the cancel can end the wait.
    EXPECT_FALSE(ctx.WaitCondition(lock, cv, [&] { return !ready; }));
    // The wait drops and retakes the lock inside, and the caller must still own it afterwards,
    // even on a false result.
    EXPECT_TRUE(lock.owns_lock());
  }
  canceller.join();

  std::unique_lock<std::mutex> lock(mu);
  // The root never ends, so the false result comes from the 10 ms timeout of the context derived
  // inside.
  EXPECT_FALSE(vl::Context::Background().WaitConditionFor(lock, cv, 10ms, [&] { return !ready; }));
}

// Many threads cancelling, deriving and registering at once: run under
// ThreadSanitizer via the tsan label.
TEST(ContextStress, ConcurrentCancelDeriveRegister) {
  // Repeated because the order in which the threads meet differs from round to round.
  for (int round = 0; round < 200; ++round) {
    auto [root, cancelRoot] = vl::Context::WithCancel(vl::Context::Background());
    std::atomic<int> fired{0};
    std::vector<std::thread> threads;
    std::vector<vl::CancelRegistration> regs(4);
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i, root = root] {
        // The timeouts are 1, 51, 101 and 151 microseconds, short enough to race with the cancel
        // of the root.
        auto [c, cc] = vl::Context::WithTimeout(root, std::chrono::microseconds(50 * i + 1));
        // Each thread writes only its own slot of a vector sized beforehand. A registration local
        // to the thread could be released there before its callback ran, and the count would fall
        // short.
        regs[i] = c.OnCancel([&] { fired++; });
        c.Wait(1s);
        cc();
      });
    }
    std::thread killer([&, cancelRoot = cancelRoot] { cancelRoot(); });
    for (auto& t : threads) t.join();
    killer.join();
    // Waiters may wake before the cancelling thread has run every callback.
    auto until = vl::Clock::now() + 5s;
    while (fired.load() < 4 && vl::Clock::now() < until) std::this_thread::yield();
    EXPECT_EQ(fired.load(), 4);
  }
}

TEST(Context, SignalContextEndsOnSignal) {
  auto [ctx, cancel] = vl::SignalContext(vl::Context::Background(), {SIGUSR1});
  EXPECT_FALSE(ctx.Done());
  raise(SIGUSR1);
  // raise() returns once the handler has written to the pipe; the cancel follows on another
  // thread, so the test has to wait for it.
  EXPECT_TRUE(ctx.Wait(5s));
  EXPECT_TRUE(ctx.Err()->Is(vl::ErrCanceled));
}

}  // namespace
