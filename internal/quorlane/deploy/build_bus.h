#pragma once
// Build status reports keyed by build id. Subscribers share the one published
// message (read-only). A status that carries only a build id is the server's own
// wake-up signal: receivers re-read the build's stored state on any status.

#include <cstddef>
#include <memory>
#include <string_view>

#include "internal/shared/chan/keyed_bus.h"

namespace agent::v1 {
class BuildStatus;
}

namespace vl::deploy {

using BuildStatusPtr = std::shared_ptr<const agent::v1::BuildStatus>;

class BuildBus {
 public:
  static constexpr size_t kCapacity = 256;
  BuildBus() : bus_(kCapacity) {}

  Subscription<BuildStatusPtr> Subscribe(std::string_view build_id) {
    return bus_.Subscribe(build_id);
  }
  // Keyed by the status's build_id (the empty text for a null status).
  void Publish(BuildStatusPtr status);
  // The server's own wake-up signal for a build's watchers.
  void PublishWakeUp(std::string_view build_id);

  size_t Subscribers(std::string_view build_id) const { return bus_.Subscribers(build_id); }

 private:
  KeyedBus<BuildStatusPtr> bus_;
};

}  // namespace vl::deploy
