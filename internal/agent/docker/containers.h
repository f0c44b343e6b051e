#pragma once
// Engine object names and labels by which the agent and the server recognise what
// belongs to a deployment, and the read-only container operations: inventory,
// inspection and one statistics sample.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/agent/docker/client.h"
#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"

namespace vl::agent::docker {

inline constexpr std::string_view kLabelDeploymentID = "vantorelwick.deployment_id";
inline constexpr std::string_view kLabelStack = "vantorelwick.stack";
inline constexpr std::string_view kLabelService = "vantorelwick.service";
inline constexpr std::string_view kLabelReplica = "vantorelwick.replica";
inline constexpr std::string_view kLabelManaged = "vantorelwick.managed";
inline constexpr std::string_view kLabelClonedFrom = "vantorelwick.cloned_from";
inline constexpr std::string_view kLabelContentKey = "vantorelwick.content-key";
inline constexpr std::string_view kLabelBuild = "vantorelwick.build";
// Digest of everything a service container was created from (its creation
// body, further network endpoints and the image id), so a redeploy can leave
// a container whose digest is unchanged running.
inline constexpr std::string_view kLabelConfigHash = "vantorelwick.config-hash";
// The short-lived containers through which the agent reads and writes volume
// files: they mount a volume without using it.
inline constexpr std::string_view kLabelVolumeHelper = "vantorelwick.volume_helper";
inline constexpr std::string_view kSetAsideSuffix = "-prev";

// "vl-<deploymentId>-<service>" for replica 1, "...-<n>" from replica 2 on.
std::string containerName(std::string_view deploymentID, std::string_view service, int replica);
// "vl-<deploymentId>" for the key "default", "vl-<deploymentId>-<key>" otherwise.
std::string networkName(std::string_view deploymentID, std::string_view key);
std::string volumeName(std::string_view deploymentID, std::string_view key);

// One container of a deployment as the deployment code sees it.
struct serviceContainer {
  std::string ID;
  std::string Name;
  std::string Service;
  int Replica = 1;
  bool Running = false;
  bool SetAside = false;
  std::string ConfigHash;  // the config-hash label; empty on containers made before it
};

// Every container (running or not) labelled with the deployment id, engine order.
Result<std::vector<serviceContainer>> deploymentContainers(const Context& ctx, Client& c,
                                                           std::string_view deploymentID);
// The records that are not set aside, in order.
std::vector<serviceContainer> liveContainers(const std::vector<serviceContainer>& list);
// The record for one engine listing entry (exposed for tests).
serviceContainer serviceContainerFromJSON(const nlohmann::json& entry,
                                          std::string_view deploymentID);

struct ContainerPort {
  std::string IP;
  uint16_t PrivatePort = 0;
  uint16_t PublicPort = 0;
  std::string Type;
};
struct ContainerNetwork {
  std::string Name;
  std::string IPAddress;
};
struct ContainerMount {
  std::string Type, Name, Source, Destination;
  bool ReadWrite = false;
};

struct ContainerSummary {
  std::string ID;
  std::string Name;
  std::string State;
  std::string DeploymentID;
  std::string Image;
  std::string ImageID;
  int64_t CreatedUnix = 0;
  std::string Status;
  std::vector<ContainerPort> Ports;
  std::vector<ContainerNetwork> Networks;
  std::vector<ContainerMount> Mounts;
};

// Every container of the engine, stopped and foreign ones included; the engine's
// error unchanged and no partial list on failure.
Result<std::vector<ContainerSummary>> ListContainers(const Context& ctx, Client& c);
ContainerSummary containerSummaryFromJSON(const nlohmann::json& entry);

struct HealthCheckEntry {
  std::chrono::system_clock::time_point Start, End;
  int64_t ExitCode = 0;
  std::string Output;
};

struct ContainerInspection {
  bool Found = false;
  std::string Error;
  std::string State;   // the engine's state word
  std::string Status;  // as the engine's list words it: "Up 16 minutes (healthy)"

  std::vector<std::string> Env;
  std::string RestartPolicyName;
  int64_t RestartPolicyMaxRetryCount = 0;
  std::string HealthStatus;
  int64_t HealthFailingStreak = 0;
  std::vector<HealthCheckEntry> HealthLog;
  int64_t RestartCount = 0;
  std::vector<std::string> Command;
  std::vector<std::string> Entrypoint;
  std::string WorkingDir;
  std::map<std::string, std::string> Labels;
  std::string Image;
  int64_t NanoCPUs = 0;
  int64_t MemoryLimitBytes = 0;
  int64_t MemoryReservationBytes = 0;
  int64_t PidsLimit = 0;
};

// Never fails: any failure (not found, unreachable engine) is Found=false + Error.
ContainerInspection InspectContainer(const Context& ctx, Client& c, std::string_view idOrName);
ContainerInspection containerInspectionFromJSON(const nlohmann::json& doc);
// The engine's wording of a span: "Less than a second", "About a minute", "16 minutes".
std::string HumanDuration(std::chrono::nanoseconds d);
// A container's status line from its inspection's State, as the engine's list has it.
std::string containerStatusText(const nlohmann::json& state,
                                std::chrono::system_clock::time_point now);

struct ContainerStats {
  double CPUPercent = 0;
  int64_t MemUsageBytes = 0;
  int64_t MemLimitBytes = 0;
  double MemPercent = 0;
  int64_t NetRxBytes = 0, NetTxBytes = 0;
  int64_t BlockReadBytes = 0, BlockWriteBytes = 0;
  int64_t PIDs = 0;
};

// One statistics document (not a stream) of the container.
Result<ContainerStats> CollectContainerStats(const Context& ctx, Client& c,
                                             std::string_view idOrName);
// The figures of one decoded statistics document.
ContainerStats statsFromJSON(const nlohmann::json& doc);

}  // namespace vl::agent::docker
