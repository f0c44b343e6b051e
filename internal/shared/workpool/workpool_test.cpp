/*
 * These tests drive a real Pool through TrySubmit and Stop, and call RunGuarded directly for the
 * logging of failures. Jobs capture the tests' locals by reference, so the pool tests call Stop
 * with kForever before those locals go. A closed gate keeps worker threads busy, which makes the
 * submit results independent of timing. Log lines are collected under a mutex because workers
 * write them while the test thread reads.
 */
#include "internal/shared/workpool/workpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>
#include <vector>

namespace vl::workpool {
namespace {

using namespace std::chrono_literals;

// Log lines, kept for assertions.
struct Lines {
  std::mutex mu;
  std::vector<std::string> all;
  // The returned logger holds a pointer to this object, so it must outlive the logger and its
  // copies, the one in a pool's options included.
  log::Logger Logger() {
    return log::Logger([this](std::string_view l) {
      std::lock_guard<std::mutex> g(mu);
      all.emplace_back(l);
    });
  }
  // Returns a copy made under the lock, so assertions can read it while a worker still appends.
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> g(mu);
    return all;
  }
};

// A gate the test opens; jobs that wait on it hold their thread.
struct Gate {
  std::promise<void> open;
  // Initialised from the member above, so their order matters. Sharing the future lets several
  // jobs wait on one gate.
  std::shared_future<void> opened = open.get_future().share();
  std::function<void()> Wait() {
    // The job gets its own copy of the future, not a reference to the gate. A wait that begins
    // after the opening returns at once.
    return [f = opened] { f.wait(); };
  }
};

TEST(WorkPool, AThrowingJobIsLoggedAnsweredAndTheThreadGoesOn) {
  struct Case {
    std::string name;
    std::function<void()> thrower;
    std::string what;
  };
  // The thrown int has no what(), so the hook and the log line get a fixed text instead.
  const std::vector<Case> cases = {
      {"std exception", [] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
      {"anything else", [] { throw 42; }, "unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    auto pool =
        Pool::Make({.name = "handlers", .max_threads = 1, .queue_cap = 4, .log = lines.Logger()});
    // The hook runs after the failure is logged, so once this future is ready the log line exists.
    std::promise<std::string> answered;
    ASSERT_NE(pool->TrySubmit(
                  {.kind = "GET /api/things/{id}",
                   .run = c.thrower,
                   .failed = [&](std::string_view w) { answered.set_value(std::string(w)); }}),
              Pool::Submitted::kRefused);
    EXPECT_EQ(answered.get_future().get(), c.what);
    // The same single thread runs the next job.
    std::promise<void> ran;
    // Either accepted result is fine here: the worker may not be idle yet when the answer arrives,
    // in which case the job is queued.
    ASSERT_NE(pool->TrySubmit({.kind = "next", .run = [&] { ran.set_value(); }}),
              Pool::Submitted::kRefused);
    ran.get_future().get();
    EXPECT_EQ(pool->Threads(), 1u);
    EXPECT_TRUE(pool->Stop(Pool::kForever));
    auto got = lines.Get();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(
        got[0].find(
            "level=ERROR msg=\"work failed\" pool=handlers kind=\"GET /api/things/{id}\" error="),
        std::string::npos)
        << got[0];
    EXPECT_NE(got[0].find(c.what), std::string::npos) << got[0];
  }
}

TEST(WorkPool, RunGuardedLogsToTheJobsLoggerAndSurvivesAFailingAnswer) {
  Lines poolLines, jobLines;
  const auto poolLog = poolLines.Logger();
  // The job keeps a bare pointer to this logger, so it is declared before the job. Its own field
  // comes ahead of pool and kind in the line.
  const auto jobLog = jobLines.Logger().With({{"server_id", "s1"}});
  Job job{.kind = "heartbeat",
          .log = &jobLog,
          .run = [] { throw std::runtime_error("bad row"); },
          .failed = [](std::string_view) { throw std::logic_error("no answer"); }};
  EXPECT_FALSE(RunGuarded(poolLog, "sessions", job));
  EXPECT_TRUE(poolLines.Get().empty());
  auto got = jobLines.Get();
  // One line for the exception out of the job, then one for the exception out of its hook.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find("server_id=s1 pool=sessions kind=heartbeat error=\"bad row\""),
            std::string::npos)
      << got[0];
  EXPECT_NE(got[1].find("answering the failure: no answer"), std::string::npos) << got[1];
  EXPECT_TRUE(RunGuarded(poolLog, "sessions", {.kind = "fine", .run = [] {}}));
}

// Threads start only as jobs need them, up to the cap; then jobs queue up to
// theirs, and the next is refused without running.
TEST(WorkPool, ThreadsStartLazilyUpToTheCapThenTheQueueFillsThenJobsAreRefused) {
  auto pool = Pool::Make({.name = "p", .max_threads = 2, .queue_cap = 2});
  EXPECT_EQ(pool->Threads(), 0u);
  Gate gate;
  std::atomic<int> ran{0};
  auto job = [&] {
    return Job{.kind = "k", .run = [&, w = gate.Wait()] {
                 w();
                 ++ran;
               }};
  };
  std::vector<Pool::Submitted> got;
  // With the gate closed no job can finish and free a place: two take the threads, two fill the
  // queue, the fifth is refused.
  for (int i = 0; i < 5; ++i) got.push_back(pool->TrySubmit(job()));
  using S = Pool::Submitted;
  EXPECT_EQ(got, (std::vector<S>{S::kRunning, S::kRunning, S::kQueued, S::kQueued, S::kRefused}));
  EXPECT_EQ(pool->Threads(), 2u);
  gate.open.set_value();
  EXPECT_TRUE(pool->Stop(Pool::kForever));
  // Five submitted less the one refused.
  EXPECT_EQ(ran.load(), 4);
  EXPECT_EQ(pool->Threads(), 0u);
}

TEST(WorkPool, NoThreadToBeHad) {
  // The first start fails with no thread running: refused. With one running,
  // a failed start leaves the job queued for it.
  int starts = 0;
  auto pool = Pool::Make({.name = "p",
                          .max_threads = 4,
                          .queue_cap = 4,
                          .start_thread = [&](std::function<void()> fn) {
                            // Odd calls fail: the first leaves the first job refused, the second
                            // gives the second job its thread, and a third would fail while that
                            // thread is held at the gate.
                            if (++starts % 2 == 1) return false;
                            std::thread(std::move(fn)).detach();
                            return true;
                          }});
  std::atomic<int> ran{0};
  Gate gate;
  EXPECT_EQ(pool->TrySubmit({.kind = "k", .run = [&] { ++ran; }}), Pool::Submitted::kRefused);
  EXPECT_EQ(pool->Queued(), 0u);
  EXPECT_EQ(pool->TrySubmit({.kind = "k",
                             .run =
                                 [&, w = gate.Wait()] {
                                   w();
                                   ++ran;
                                 }}),
            Pool::Submitted::kRunning);
  EXPECT_EQ(pool->TrySubmit({.kind = "k", .run = [&] { ++ran; }}), Pool::Submitted::kQueued);
  gate.open.set_value();
  EXPECT_TRUE(pool->Stop(Pool::kForever));
  EXPECT_EQ(ran.load(), 2);
}

TEST(WorkPool, StopRunsWhatIsQueuedRefusesMoreAndWaitsOnlyItsGrace) {
  auto pool = Pool::Make({.name = "p", .max_threads = 1, .queue_cap = 8});
  Gate gate;
  std::vector<int> order;
  std::mutex mu;
  auto record = [&](int i) {
    // The number is copied because the parameter is gone once this returns; the vector and mutex
    // stay references.
    return [&, i] {
      std::lock_guard<std::mutex> g(mu);
      order.push_back(i);
    };
  };
  ASSERT_EQ(pool->TrySubmit({.kind = "k", .run = gate.Wait()}), Pool::Submitted::kRunning);
  for (int i = 1; i <= 3; ++i) pool->TrySubmit({.kind = "k", .run = record(i)});
  // The first job still holds the only thread: a grace of nothing is not enough.
  EXPECT_FALSE(pool->Stop(0ms));
  // The queue has room, three of eight places taken, so the refusal comes from the earlier Stop,
  // even though that one ran out of grace.
  EXPECT_EQ(pool->TrySubmit({.kind = "late", .run = record(99)}), Pool::Submitted::kRefused);
  gate.open.set_value();
  EXPECT_TRUE(pool->Stop(Pool::kForever));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));  // in the order submitted, none lost
  EXPECT_TRUE(pool->Stop(0ms));                   // again: nothing left
}

TEST(WorkPool, StopFromOneOfItsOwnJobsWaitsForTheOthersOnly) {
  auto pool = Pool::Make({.name = "p", .max_threads = 2, .queue_cap = 2});
  Gate gate;
  // Makes the stopper wait until the other job is running, so both threads are in use before Stop
  // is called.
  std::latch bothRunning(2);
  std::promise<bool> stopped;
  pool->TrySubmit({.kind = "other", .run = [&, w = gate.Wait()] {
                     bothRunning.count_down();
                     w();
                   }});
  pool->TrySubmit({.kind = "stopper", .run = [&] {
                     bothRunning.arrive_and_wait();
                     // Must come before Stop, which waits for the other thread: with the gate
                     // still closed neither job could end.
                     gate.open.set_value();
                     stopped.set_value(pool->Stop(Pool::kForever));
                   }});
  EXPECT_TRUE(stopped.get_future().get());
  // Called from outside the pool, this also waits for the stopper's own thread, which still uses
  // the locals above.
  EXPECT_TRUE(pool->Stop(Pool::kForever));
}

}  // namespace
}  // namespace vl::workpool
