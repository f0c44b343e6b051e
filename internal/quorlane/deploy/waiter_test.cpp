#include "internal/quorlane/deploy/waiter.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/v1/agent.pb.h"

namespace vl::deploy {
namespace {

using agent::v1::ContainerOpResult;
using agent::v1::LogChunk;

std::shared_ptr<const ContainerOpResult> Op(const std::string& container) {
  auto r = std::make_shared<ContainerOpResult>();
  r->set_container_id(container);
  return r;
}

std::shared_ptr<const LogChunk> Chunk(int n) {
  auto c = std::make_shared<LogChunk>();
  c->set_container_id(std::to_string(n));
  return c;
}

TEST(Waiter, DeliveryRules) {
  Waiter<ContainerOpResult> w;

  // No slot: dropped, nothing registered.
  w.Deliver("nobody", Op("x"));
  EXPECT_EQ(w.Reserved(), 0u);

  // Two results before a read: the first stays, the second is dropped.
  {
    auto slot = w.Await("r1");
    w.Deliver("r1", Op("first"));
    w.Deliver("r1", Op("second"));
    EXPECT_EQ((*slot.TryNext())->container_id(), "first");
    EXPECT_FALSE(slot.TryNext());
    // A read in between: the slot stays registered until released.
    w.Deliver("r1", Op("third"));
    EXPECT_EQ((*slot.TryNext())->container_id(), "third");
  }
  EXPECT_EQ(w.Reserved(), 0u) << "destruction releases";

  // After the release: dropped.
  auto released = w.Await("r2");
  released.Release();
  w.Deliver("r2", Op("late"));
  EXPECT_EQ(w.Reserved(), 0u);
}

TEST(Waiter, SecondReservationOfAnIdWins) {
  Waiter<ContainerOpResult> w;
  auto first = w.Await("r");
  auto second = w.Await("r");
  w.Deliver("r", Op("v"));
  EXPECT_FALSE(first.TryNext());
  EXPECT_TRUE(second.TryNext());
  // Releasing the replaced one, twice, leaves the newer slot registered.
  first.Release();
  first.Release();
  EXPECT_EQ(w.Reserved(), 1u);
  w.Deliver("r", Op("w"));
  EXPECT_EQ((*second.TryNext())->container_id(), "w");
  // A moved reservation releases once, from its new owner.
  Reservation<ContainerOpResult> moved = std::move(second);
  EXPECT_EQ(w.Reserved(), 1u);
  moved.Release();
  EXPECT_EQ(w.Reserved(), 0u);
}

TEST(Waiter, WaitEndsOnReplyDeadlineOrCancel) {
  Waiter<ContainerOpResult> w;
  {
    auto slot = w.Await("r");
    std::thread agent([&] { w.Deliver("r", Op("done")); });
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
    auto got = slot.Next(ctx);
    agent.join();
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)->container_id(), "done");
    cancel();
  }
  {
    auto slot = w.Await("r");
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(10));
    auto got = slot.Next(ctx);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrDeadlineExceeded));
    cancel();
  }
  {
    auto slot = w.Await("r");
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::thread canceller([&] { cancel(); });
    auto got = slot.Next(ctx);
    canceller.join();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrCanceled));
  }
  EXPECT_EQ(w.Reserved(), 0u) << "every way out frees the slot";
}

TEST(StreamRelay, SlowReaderKeepsTheFirst64) {
  StreamRelay<LogChunk> relay;
  auto sub = relay.Subscribe("s");
  for (int i = 0; i < 64; ++i) relay.Publish("s", Chunk(i));
  EXPECT_FALSE(sub.Lost());
  for (int i = 64; i < 70; ++i) relay.Publish("s", Chunk(i));
  EXPECT_EQ(sub.Pending(), 64u);
  // The reader learns that it missed some, however much it then catches up.
  EXPECT_TRUE(sub.Lost());
  for (int i = 0; i < 64; ++i) EXPECT_EQ((*sub.TryNext())->container_id(), std::to_string(i));
  EXPECT_FALSE(sub.TryNext());
  relay.Publish("s", Chunk(99));
  EXPECT_EQ((*sub.TryNext())->container_id(), "99");
  EXPECT_TRUE(sub.Lost());
  sub.Release();
  EXPECT_EQ(relay.Reserved(), 0u);
  // A new reservation of the same id starts with nothing lost.
  auto again = relay.Subscribe("s");
  EXPECT_FALSE(again.Lost());
  relay.Publish("s", Chunk(1));
  EXPECT_FALSE(again.Lost());
}

TEST(StreamRelay, DeliveredMessagesAreSharedNotCopied) {
  StreamRelay<LogChunk> relay;
  auto sub = relay.Subscribe("s");
  auto chunk = Chunk(1);
  relay.Publish("s", chunk);
  EXPECT_EQ(sub.TryNext()->get(), chunk.get());
}

}  // namespace
}  // namespace vl::deploy
