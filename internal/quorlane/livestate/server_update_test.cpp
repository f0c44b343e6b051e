#include "internal/quorlane/livestate/server_update.h"

#include <gtest/gtest.h>

#include <string>

namespace vl::livestate {
namespace {

// The heartbeat's lists are handed to every viewer without a copy, and stay
// whole for each of them after the publisher and the other viewers let go.
TEST(ServerUpdate, EveryViewerKeepsTheListsAfterThePublisherAndTheOthersLetGo) {
  EventBus bus;
  auto first = bus.Subscribe("srv");
  auto second = bus.Subscribe("srv");
  {
    store::ContainerState web;
    web.Name = "web";
    ServerUpdate u;
    u.Containers = std::make_shared<const std::vector<store::ContainerState>>(
        std::vector<store::ContainerState>{web});
    u.ContainerStats = std::make_shared<const std::vector<store::ContainerResourceUsage>>(2);
    bus.Publish("srv", u);
  }
  auto a = first.TryNext();
  auto b = second.TryNext();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Containers.get(), b->Containers.get());
  a.reset();
  first.Unsubscribe();
  ASSERT_TRUE(b->Containers && b->ContainerStats);
  ASSERT_EQ(b->Containers->size(), 1u);
  EXPECT_EQ(b->Containers->front().Name, "web");
  EXPECT_EQ(b->ContainerStats->size(), 2u);
}

}  // namespace
}  // namespace vl::livestate
