#include <gtest/gtest.h>

#include <string>

#include "agent/v1/agent.pb.h"
#include "internal/quorlane/deploy/build_bus.h"
#include "internal/quorlane/deploy/event_bus.h"

namespace vl::deploy {
namespace {

struct FakeEvent {
  int id = 0;
  std::string message;
};

TEST(EventBus, PublishReachesEverySubscriberAndSkipsFullOnes) {
  BasicEventBus<FakeEvent> bus;
  bus.Publish("d1", {1, "nobody listens"});
  EXPECT_EQ(bus.Keys(), 0u);

  auto slow = bus.Subscribe("d1");
  auto fast = bus.Subscribe("d1");
  auto elsewhere = bus.Subscribe("d2");
  for (int i = 1; i <= 8; ++i) bus.Publish("d1", {i, "e"});
  ASSERT_EQ((*fast.TryNext()).id, 1);
  // The slow subscriber is full: it misses the ninth event, the fast one still gets it.
  bus.Publish("d1", {9, "e"});
  EXPECT_EQ(slow.Pending(), 8u);
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(slow.TryNext()->id, i);
  EXPECT_FALSE(slow.TryNext());
  int last = 0;
  while (auto e = fast.TryNext()) last = e->id;
  EXPECT_EQ(last, 9);
  EXPECT_FALSE(elsewhere.TryNext());
}

TEST(EventBus, UnsubscribeKeepsOrderAndRemovesEmptyKeys) {
  KeyedBus<int> bus(8);
  auto a = bus.Subscribe("k");
  auto b = bus.Subscribe("k");
  auto c = bus.Subscribe("k");
  b.Unsubscribe();
  b.Unsubscribe();
  EXPECT_EQ(bus.Subscribers("k"), 2u);
  bus.Publish("k", 7);
  EXPECT_EQ(*a.TryNext(), 7);
  EXPECT_FALSE(b.TryNext());
  EXPECT_EQ(*c.TryNext(), 7);
  a.Unsubscribe();
  EXPECT_EQ(bus.Keys(), 1u);
  { auto moved = std::move(c); }
  EXPECT_EQ(bus.Keys(), 0u) << "the last unsubscribe removes the key";
}

TEST(BuildBus, SharesStatusesKeyedByBuildId) {
  BuildBus bus;
  auto sub = bus.Subscribe("b1");
  auto other = bus.Subscribe("b2");

  auto status = std::make_shared<agent::v1::BuildStatus>();
  status->set_build_id("b1");
  status->set_phase(agent::v1::BUILD_PHASE_BUILDING);
  bus.Publish(status);
  EXPECT_EQ(sub.TryNext()->get(), status.get()) << "one shared message, not a copy";

  // The server's own wake-up carries only the build id and reaches the same subscribers.
  bus.PublishWakeUp("b1");
  auto wake = sub.TryNext();
  ASSERT_TRUE(wake);
  EXPECT_EQ((*wake)->build_id(), "b1");
  EXPECT_EQ((*wake)->phase(), agent::v1::BUILD_PHASE_UNSPECIFIED);
  EXPECT_FALSE(other.TryNext());

  // A null status is keyed by the empty id.
  auto empty = bus.Subscribe("");
  bus.Publish(nullptr);
  EXPECT_TRUE(empty.TryNext());

  // 256 places; the 257th status is lost.
  for (int i = 0; i < 257; ++i) bus.Publish(status);
  EXPECT_EQ(sub.Pending(), 256u);
}

}  // namespace
}  // namespace vl::deploy
