#include "internal/quorlane/grpcserver/event_engine.h"

#include <grpc/event_engine/event_engine.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace vl::grpcserver {
namespace {

namespace gee = grpc_event_engine::experimental;
using namespace std::chrono_literals;

TEST(BoundedEventEngineTest, BurstsOfTimersRunOnTheSameFewThreadsAndCancelledOnesNever) {
  // Half the cores, 4 to 8, when a server of an earlier test set it first.
  BoundEventEngineThreads(4);
  std::unique_ptr<gee::EventEngine> engine = gee::CreateEventEngine();
  ASSERT_TRUE(engine);

  std::mutex mu;
  std::condition_variable cv;
  std::set<std::thread::id> threads;
  size_t ran = 0;
  std::vector<std::atomic<int>> runs(4000);
  auto note = [&](size_t i) {
    runs[i]++;
    std::lock_guard<std::mutex> g(mu);
    threads.insert(std::this_thread::get_id());
    ++ran;
    cv.notify_all();
  };

  // Three rounds of 500 timers due at once (the idle checks of many
  // connections expiring together) and 1,000 tasks to run now; between the
  // timers of each round, 500 that are cancelled before they are due.
  std::vector<gee::EventEngine::TaskHandle> handles(runs.size());
  size_t expected = 0, cancelled = 0;
  for (size_t round = 0; round < 3; ++round) {
    for (size_t k = 0; k < 1000; ++k) {
      const size_t i = round * 1000 + k;
      // The ones to cancel are due long after the test.
      handles[i] =
          engine->RunAfter(i % 2 ? 10ms * static_cast<int>(round) : 1h, [&, i] { note(i); });
    }
    for (size_t k = 0; k < 1000; k += 2) {
      EXPECT_TRUE(engine->Cancel(handles[round * 1000 + k]));
      ++cancelled;
    }
    expected += 500;
  }
  for (size_t k = 0; k < 1000; ++k) engine->Run([&, i = 3000 + k] { note(i); });
  expected += 1000;

  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, 60s, [&] { return ran >= expected; }));
  }
  for (size_t i = 0; i < 3000; ++i) {
    EXPECT_EQ(runs[i].load(), i % 2 ? 1 : 0) << i;
    // A timer that has run (or was cancelled) cannot be cancelled again.
    EXPECT_FALSE(engine->Cancel(handles[i])) << i;
  }
  for (size_t i = 3000; i < 4000; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
  EXPECT_EQ(cancelled, 1500u);
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_LE(threads.size(), 8u);
  }
  EXPECT_FALSE(engine->IsWorkerThread());
}

}  // namespace
}  // namespace vl::grpcserver
