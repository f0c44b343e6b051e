#pragma once
// The specification of a standalone container: one record for the server,
// which fills it from a create or recreate request, and the agent, which
// creates the container from it, with the one conversion to and from the
// protocol's message. Ports are port numbers (16 bits) and the retry count is
// 32 bits, as on the wire; the protocol carries ports in 32 bits, so a value
// beyond 65535 is refused on the way in, never cut to its low bits.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "internal/shared/errors/error.h"

namespace agent::v1 {
class ContainerConfig;
}

namespace vl::containerspec {

struct ContainerPortSpec {
  uint16_t ContainerPort = 0;
  uint16_t HostPort = 0;  // 0: exposed, not published
  std::string Protocol;   // empty: "tcp"
  bool operator==(const ContainerPortSpec&) const = default;
};

struct ContainerVolumeSpec {
  std::string VolumeName;
  std::string Target;
  bool ReadOnly = false;
  bool operator==(const ContainerVolumeSpec&) const = default;
};

struct ContainerConfig {
  std::string Image;
  std::string Name;  // empty: the engine chooses one
  std::vector<std::string> Command;
  std::vector<std::string> Env;  // "KEY=value"
  std::vector<ContainerPortSpec> Ports;
  std::vector<ContainerVolumeSpec> Volumes;
  std::string RestartPolicyName;
  int32_t RestartPolicyMaxRetryCount = 0;  // used only with "on-failure"
  std::map<std::string, std::string> Labels;
  int64_t NanoCPUs = 0;                // 0: no limit
  int64_t MemoryLimitBytes = 0;        // 0: no limit
  int64_t MemoryReservationBytes = 0;  // 0: none
  int64_t PidsLimit = 0;               // 0 or less: none
  bool operator==(const ContainerConfig&) const = default;
};

// The engine keeps a retry count in 64 bits: one beyond the protocol's 32 is
// held at the nearest limit rather than wrapped.
inline int32_t RetryCountFromEngine(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

::agent::v1::ContainerConfig ToProto(const ContainerConfig& c);
// Field for field; a port beyond 65535 fails with a text naming it.
Result<ContainerConfig> FromProto(const ::agent::v1::ContainerConfig& m);

}  // namespace vl::containerspec
