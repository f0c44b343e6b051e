#pragma once
// What a test container runs when it only has to stay up until it is stopped.
// For the tests' fixtures and compose files (any thread; constants only). As a
// container's first process a plain "sleep" ignores SIGTERM, so every stop of
// it (by the engine's CLI or through the platform) would wait out the
// engine's whole grace period of 10 s before the kill; this one ends at once.

#include <string>
#include <string_view>
#include <vector>

namespace vl::testsupport {

// The busybox shell script.
inline constexpr std::string_view kIdleScript = "trap 'exit 0' TERM; sleep 3600 & wait";

// As a command line: `docker run IMAGE <these>`.
inline std::vector<std::string> IdleCommand() {
  return {"sh", "-c", std::string(kIdleScript)};
}

// As a Compose service's `command:` value.
inline constexpr std::string_view kIdleComposeCommand =
    R"(["sh", "-c", "trap 'exit 0' TERM; sleep 3600 & wait"])";

}  // namespace vl::testsupport
