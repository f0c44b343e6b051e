/*
 * Checks with one test that BasicEventBus queues updates per viewer and per key, shares the lists
 * between copies and forgets a viewer that unsubscribes.
 */
#include "internal/quorlane/livestate/event_bus.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace vl::livestate {
namespace {

struct Update {
  double cpu = 0;
  std::shared_ptr<const std::vector<std::string>> containers;
};

TEST(LiveStateBus, CopiesUpdatesSharingTheirListsAndDropsForSlowViewers) {
  BasicEventBus<Update> bus;
  auto viewer = bus.Subscribe("srv-1");
  auto other = bus.Subscribe("srv-2");
  auto list =
      std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"web", "db"});
  for (int i = 0; i < 9; ++i) bus.Publish("srv-1", {static_cast<double>(i), list});
  EXPECT_EQ(viewer.Pending(), 8u) << "the ninth update is lost for a viewer that does not read";
  auto first = viewer.TryNext();
  ASSERT_TRUE(first);
  // Reading starts at the oldest update, so cpu is still 0: the full queue of eight did not push
  // out its head.
  EXPECT_EQ(first->cpu, 0);
  EXPECT_EQ(first->containers.get(), list.get());
  EXPECT_FALSE(other.TryNext());
  viewer.Unsubscribe();
  EXPECT_EQ(bus.Subscribers("srv-1"), 0u);
}

}  // namespace
}  // namespace vl::livestate
