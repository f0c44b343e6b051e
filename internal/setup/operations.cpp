#include "internal/setup/cli.h"

namespace vl::setup {

// Preflight, installation, the WSL backend and the app launcher are added here
// as they are built; until then the command line reports them as not available.
Operations builtinOperations() {
  return Operations{};
}

}  // namespace vl::setup
