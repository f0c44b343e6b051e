/*
 * Chooses the key for each published build status and builds wake-up messages.
 */
#include "internal/quorlane/deploy/build_bus.h"

#include <string>

#include "agent/v1/agent.pb.h"

namespace vl::deploy {

void BuildBus::Publish(BuildStatusPtr status) {
  // The conditional yields a temporary string, which the reference keeps alive.
  const std::string& key = status ? status->build_id() : std::string();
  bus_.Publish(key, status);
}

void BuildBus::PublishWakeUp(std::string_view build_id) {
  auto status = std::make_shared<agent::v1::BuildStatus>();
  status->set_build_id(std::string(build_id));
  Publish(std::move(status));
}

}  // namespace vl::deploy
