#pragma once
// Helpers of the screen tests that follow a deployment on its status screen
// against the real server. Called on the test's (UI) thread; they hold nothing.

#include <cstdint>

#include "app/features/deployments/deployment_status_screen.h"
#include "app/widgets/gui_test_util.h"

namespace vl::app::testing {

// Waits for `s` to rest at `revision`: the rollout ended, the detail says
// healthy, nothing runs; whether it did within `ms`.
inline bool settles(DeploymentStatusScreen* s, int64_t revision, int ms = 150000) {
  return spinUntil(
      [&] {
        const auto& d = s->detail();
        return d && d->deployment.currentRevision == revision &&
               d->deployment.healthStatus == "healthy" && !s->rolloutInProgress() && !s->busy();
      },
      ms);
}

}  // namespace vl::app::testing
