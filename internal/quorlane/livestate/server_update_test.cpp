#include "internal/quorlane/livestate/server_update.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vl::livestate {
namespace {

TEST(ServerUpdate, FrameKeysInOrderAndListsShared) {
  ServerUpdate u;
  u.Resources.CPUPercent = 12.5;
  auto stats = std::make_shared<std::vector<store::ContainerResourceUsage>>(1);
  (*stats)[0].ContainerID = "c1";
  u.ContainerStats = stats;
  u.UpdatedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1797354000));

  const std::string text = EncodeServerUpdate(u);
  auto frame = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto it = frame.begin(); it != frame.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"resources", "containers", "containerStats", "updatedAt"}));
  EXPECT_EQ(frame["containers"], nlohmann::ordered_json::array())
      << "an absent list is written as []";
  ASSERT_EQ(frame["containerStats"].size(), 1u);
  EXPECT_EQ(frame["resources"], nlohmann::ordered_json(nlohmann::json(u.Resources)));
  EXPECT_EQ(frame["updatedAt"], "2026-12-15T17:00:00Z");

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
