#include "internal/shared/chan/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

TEST(Channel, FullClosedAndDrain) {
  vl::Channel<int> ch(2);
  EXPECT_EQ(ch.TryPush(1), vl::PushResult::kOk);
  EXPECT_EQ(ch.TryPush(2), vl::PushResult::kOk);
  EXPECT_EQ(ch.TryPush(3), vl::PushResult::kFull);
  ch.Close();
  EXPECT_EQ(ch.TryPush(4), vl::PushResult::kClosed);
  EXPECT_TRUE(ch.Push(vl::Context::Background(), 5).error().Is(vl::ErrChannelClosed));
  // What was queued before the close is still delivered, in order.
  EXPECT_EQ(ch.Pop(vl::Context::Background()).value(), 1);
  EXPECT_EQ(ch.TryPop().value(), 2);
  EXPECT_TRUE(ch.Pop(vl::Context::Background()).error().Is(vl::ErrChannelClosed));
  EXPECT_FALSE(ch.TryPop().has_value());
}

// A consumer without a thread of its own is woken for every value it can
// take: values waiting when it sets its waker, each push (blocking or not) and
// the close; a full queue's refused push wakes no one, and a removed waker is
// not called again.
TEST(Channel, TheWakerRunsWheneverAValueMayBeThere) {
  vl::Channel<int> ch(2);
  int wakes = 0;
  EXPECT_EQ(ch.TryPush(1), vl::PushResult::kOk);
  ch.SetWaker([&] { ++wakes; });
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(ch.TryPush(2), vl::PushResult::kOk);
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(ch.TryPush(3), vl::PushResult::kFull);
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(ch.TryPop().value(), 1);
  ASSERT_TRUE(ch.Push(vl::Context::Background(), 4));
  EXPECT_EQ(wakes, 3);
  ch.Close();
  EXPECT_EQ(wakes, 4);
  ch.SetWaker(nullptr);
  ch.Close();
  EXPECT_EQ(wakes, 4);
  // A waker may take the values itself: it is called without the queue's lock.
  vl::Channel<int> again(4);
  std::vector<int> taken;
  again.SetWaker([&] {
    while (auto v = again.TryPop()) taken.push_back(*v);
  });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(again.TryPush(i), vl::PushResult::kOk);
  EXPECT_EQ(taken, (std::vector<int>{0, 1, 2}));
}

TEST(Channel, BlockingCallsEndWithTheContext) {
  vl::Channel<int> ch(1);
  auto [ctx, cancel] = vl::Context::WithTimeout(vl::Context::Background(), 20ms);
  EXPECT_TRUE(ch.Pop(ctx).error().Is(vl::ErrDeadlineExceeded));
  ASSERT_EQ(ch.TryPush(1), vl::PushResult::kOk);
  auto [ctx2, cancel2] = vl::Context::WithCancel(vl::Context::Background());
  std::thread t([c = cancel2] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  EXPECT_TRUE(ch.Push(ctx2, 2).error().Is(vl::ErrCanceled));
  t.join();
}

TEST(Channel, CloseWakesABlockedConsumer) {
  vl::Channel<int> ch(1);
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    ch.Close();
  });
  EXPECT_TRUE(ch.Pop(vl::Context::Background()).error().Is(vl::ErrChannelClosed));
  t.join();
}

TEST(ChannelStress, ManyProducersOneConsumerLosesNothing) {
  vl::Channel<int> ch(8);
  constexpr int kPerProducer = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([&] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(ch.Push(vl::Context::Background(), 1));
    });
  long sum = 0;
  for (int i = 0; i < 4 * kPerProducer; ++i) sum += ch.Pop(vl::Context::Background()).value();
  for (auto& t : producers) t.join();
  EXPECT_EQ(sum, 4 * kPerProducer);
  EXPECT_EQ(ch.Size(), 0u);
}

}  // namespace
