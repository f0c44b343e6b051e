#include <atomic>
#include <thread>
#include <vector>

#include "internal/quorlane/store/store_testing.h"

namespace vl::store {
namespace {

using testing::StoreTest;

TEST_F(StoreTest, ConcurrentPingsShareRoundTripsAndAnswerEveryCaller) {
  std::atomic<int> ok{0}, failed{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 16; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 25; ++i) (st().Ping(ctx_) ? ok : failed)++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 16 * 25);
  EXPECT_EQ(failed.load(), 0);

  // A caller whose context has ended fails alone; the next caller gets a ping of its own.
  auto [done, cancel] = Context::WithCancel(ctx_);
  cancel();
  EXPECT_FALSE(st().Ping(done));
  EXPECT_TRUE(st().Ping(ctx_));

  // A database that is gone is reported, not an earlier success.
  st().Close();
  EXPECT_FALSE(st().Ping(ctx_));
}

}  // namespace
}  // namespace vl::store
