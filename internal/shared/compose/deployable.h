#pragma once
// What a stack deployment on an agent refuses of a loaded project, in the
// agent's own words. The agent's stack deployment checks each service with
// these, and the server's deployment preview lists them before anything is
// created, so the two cannot tell different stories. Stateless; any thread.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/compose/project.h"
#include "internal/shared/errors/error.h"

namespace vl::compose {

// A service without an image of its own or a build section.
inline constexpr std::string_view kNoImage = "the service names no image";

// The one kind of mount the engine is given: a named volume declared under
// the top-level volumes.
Status CheckMount(const ServiceVolume& v, bool declared);
// More than one replica cannot share a fixed host port (a range is fine).
Status CheckReplicaPorts(const Service& s, int64_t replicas);

struct Refusal {
  std::string service;
  std::string check;  // "image", "ports" or "volumes"
  std::string message;
  bool operator==(const Refusal&) const = default;
};

// Every refusal of every service, in document order, with `scales` laid over
// what the file asks for as the rollout does.
std::vector<Refusal> DeploymentRefusals(const Project& p,
                                        const std::map<std::string, int64_t>& scales = {});

}  // namespace vl::compose
