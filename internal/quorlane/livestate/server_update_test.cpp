#include "internal/quorlane/livestate/server_update.h"

#include <gtest/gtest.h>

namespace vl::livestate {
namespace {

TEST(ServerUpdate, BusCopiesShareTheLists) {
  ServerUpdate u;
  auto stats = std::make_shared<std::vector<store::ContainerResourceUsage>>(1);
  u.ContainerStats = stats;

  // What the bus hands each viewer is a copy that shares the lists.
  EventBus bus;
  auto viewer = bus.Subscribe("srv");
  bus.Publish("srv", u);
  auto got = viewer.TryNext();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ContainerStats.get(), stats.get());
}

}  // namespace
}  // namespace vl::livestate
