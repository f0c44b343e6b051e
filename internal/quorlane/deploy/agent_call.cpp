#include "internal/quorlane/deploy/agent_call.h"

#include "internal/shared/text/ids.h"

namespace vl::deploy {

std::string NewRequestID() {
  return RandomToken();
}

}  // namespace vl::deploy
