#pragma once
// The frame of the live server view: what one recorded heartbeat tells about a
// server. Copies share the two lists, so the bus copies only the figures.

#include <chrono>
#include <memory>
#include <vector>

#include "internal/quorlane/livestate/event_bus.h"
#include "internal/quorlane/store/metrics.h"
#include "internal/quorlane/store/servers.h"

namespace vl::livestate {

struct ServerUpdate {
  store::ResourceSnapshot Resources;
  std::shared_ptr<const std::vector<store::ContainerState>> Containers;
  std::shared_ptr<const std::vector<store::ContainerResourceUsage>> ContainerStats;
  std::chrono::system_clock::time_point UpdatedAt;
};

using EventBus = BasicEventBus<ServerUpdate>;

}  // namespace vl::livestate
