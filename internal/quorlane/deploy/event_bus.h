#pragma once
// The deployment event bus: every event stored for a deployment is published
// under the deployment's id, a copy per subscriber (queues of 8). The stream
// routes start from the stored events, so a subscriber that falls behind only
// misses live values, never history.
//
// The event type is the store's deployment event record; the server binds it as
//   using EventBus = BasicEventBus<store::DeploymentEvent>;

#include <cstddef>
#include <string_view>

#include "internal/shared/chan/keyed_bus.h"

namespace vl::deploy {

template <class Event>
class BasicEventBus {
 public:
  static constexpr size_t kCapacity = 8;
  BasicEventBus() : bus_(kCapacity) {}

  Subscription<Event> Subscribe(std::string_view deployment_id) {
    return bus_.Subscribe(deployment_id);
  }
  void Publish(std::string_view deployment_id, const Event& event) {
    bus_.Publish(deployment_id, event);
  }
  size_t Subscribers(std::string_view deployment_id) const {
    return bus_.Subscribers(deployment_id);
  }
  size_t Keys() const { return bus_.Keys(); }

 private:
  KeyedBus<Event> bus_;
};

}  // namespace vl::deploy
