#pragma once
// The deployment event bus as the server uses it: stored deployment events,
// published under their deployment's id.

#include "internal/quorlane/deploy/event_bus.h"
#include "internal/quorlane/store/deployments.h"

namespace vl::deploy {

using EventBus = BasicEventBus<store::DeploymentEvent>;

}  // namespace vl::deploy
