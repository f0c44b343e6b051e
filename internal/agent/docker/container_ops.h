#pragma once
// Operations on single containers outside a stack deployment: the lifecycle
// actions, standalone create, clone, recreate, and in-place updates of the
// restart policy and resource limits. Also the engine steps these share with
// the deployment code: the retrying image pull, port bindings, stop-and-remove.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/v1/agent.pb.h"
#include "internal/agent/docker/client.h"
#include "internal/shared/containerspec/container_config.h"
#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"

namespace vl::agent::docker {

// The standalone container specification, shared with the server.
using containerspec::ContainerConfig;
using containerspec::ContainerPortSpec;
using containerspec::ContainerVolumeSpec;

// Registry credentials of a pull or push.
struct RegistryAuth {
  std::string Username, Password;
};

Status ContainerAction(const Context& ctx, Client& c, std::string_view id,
                       ::agent::v1::ContainerAction action, int32_t timeoutSeconds, bool force);
// Created and started; a start failure returns the error with the id kept in
// `newID` (the created container stays).
Status CreateContainer(const Context& ctx, Client& c, const ContainerConfig& cfg,
                       std::string& newID);
// Created from the source's settings, not started.
Result<std::string> CloneContainer(const Context& ctx, Client& c, std::string_view source,
                                   const std::string& newName);
// Removes the old container, then creates and starts the new one.
Status RecreateContainer(const Context& ctx, Client& c, std::string_view id,
                         const ContainerConfig& cfg, std::string& newID);
Status UpdateRestartPolicy(const Context& ctx, Client& c, std::string_view id,
                           const std::string& name, int32_t retries);
Status UpdateResourceLimits(const Context& ctx, Client& c, std::string_view id, int64_t cpu,
                            int64_t memory, int64_t reservation, int64_t pids);

// Exactly "always", "on-failure" and "unless-stopped" pass; all else is "no".
std::string normaliseRestartPolicy(const std::string& name);
// The container settings of an inspected container, under a new name.
ContainerConfig configFromInspect(const nlohmann::json& inspected, const std::string& newName);
// The update's resource block for the requested limits over the current ones.
Result<nlohmann::json> resourceUpdate(const nlohmann::json& current, int64_t cpu, int64_t memory,
                                      int64_t reservation, int64_t pids);

// No pull when the image is present; otherwise up to three attempts with a
// jittered back-off from 1 s, doubling, at most 8 s.
Status pullImage(const Context& ctx, Client& c, const std::string& ref);
// One pull, its progress stream read to the end; a stream error fails it.
Status PullOnce(const Context& ctx, Client& c, const std::string& ref, const RegistryAuth* auth);
// The X-Registry-Auth header value for credentials (base64url of the JSON).
std::string registryAuthHeader(const RegistryAuth& auth, std::string_view serverAddress = "");
// Reads a stream of JSON messages (one a line) to the end; a message with an
// "error" member fails it with that text. Lines are bounded at 1 MiB.
Status readJSONMessages(BodyStream& body, const std::function<void(const nlohmann::json&)>& each);
// Exposes the port and publishes it when `hostPort` is given, on `hostIP` (empty:
// every host address).
Status addPortBinding(nlohmann::json& exposed, nlohmann::json& bindings, const std::string& port,
                      const std::string& protocol, const std::string& hostPort,
                      const std::string& hostIP = "");
// Stop with 10 s (its error ignored), then forced removal.
Status stopAndRemoveContainer(const Context& ctx, Client& c, std::string_view id);
// POST with an optional JSON body; 304 (already in that state) counts as done.
Status postOK(const Context& ctx, Client& c, const std::string& path, const Params& query = {},
              const std::string& body = "");

}  // namespace vl::agent::docker
