#pragma once
// The live-state bus: one update per recorded heartbeat, published under the
// server's id, a copy per subscriber (queues of 8). Updates share their
// container lists, so a copy costs the figures and two reference counts. The
// live view starts from the stored server, so a subscriber that falls behind
// only misses live frames.
//
// The update type is the live server frame (resources, containers, container
// stats, time of the update) built from the store's heartbeat records; the
// server binds it as
//   using EventBus = BasicEventBus<ServerUpdate>;

#include <cstddef>
#include <string_view>

#include "internal/shared/chan/keyed_bus.h"

namespace vl::livestate {

template <class Update>
class BasicEventBus {
 public:
  static constexpr size_t kCapacity = 8;
  BasicEventBus() : bus_(kCapacity) {}

  Subscription<Update> Subscribe(std::string_view server_id) { return bus_.Subscribe(server_id); }
  void Publish(std::string_view server_id, const Update& update) {
    bus_.Publish(server_id, update);
  }
  size_t Subscribers(std::string_view server_id) const { return bus_.Subscribers(server_id); }

 private:
  KeyedBus<Update> bus_;
};

}  // namespace vl::livestate
