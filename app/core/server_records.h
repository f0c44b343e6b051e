#pragma once
// Records of enrolled servers, their metrics and live frames, and users.

#include <optional>
#include <string>
#include <vector>

#include "app/core/record_types.h"

namespace vl::app {

struct ResourceSnapshot {
  double cpuPercent = 0;
  double memPercent = 0;
  double diskPercent = 0;
  int64_t totalMemoryBytes = 0;
  int64_t totalDiskBytes = 0;
  std::optional<int64_t> usedMemoryBytes;
  std::optional<int64_t> usedDiskBytes;
  static Result<ResourceSnapshot> fromJson(const Json& j);
};

struct Server {
  std::string id;
  std::string name;
  std::string hostname;
  std::string os;
  std::string arch;
  std::string agentVersion;
  std::string status;
  std::optional<Instant> lastHeartbeatAt;
  std::optional<ResourceSnapshot> lastResources;
  static Result<Server> fromJson(const Json& j);
};

struct ContainerPort {
  std::string ip;
  int64_t privatePort = 0;
  int64_t publicPort = 0;
  std::string type;
  // Every host address the mapping is published on, `ip` first: the engine
  // lists a port published on all addresses once for 0.0.0.0 and once for
  // [::], and a container's list holds it once (see mergePortAddresses).
  std::vector<std::string> hostIps;
  static Result<ContainerPort> fromJson(const Json& j);
};

// One entry per mapping (container port, host port, protocol), in the order
// of their first listing, each with all its host addresses.
std::vector<ContainerPort> mergePortAddresses(std::vector<ContainerPort> ports);
// "0.0.0.0:30080", "[::]:30080" ("0.0.0.0" when the engine gave no address).
std::string portAddress(const std::string& ip, int64_t port);

struct ContainerNetworkInfo {
  std::string name;
  std::string ipAddress;
  static Result<ContainerNetworkInfo> fromJson(const Json& j);
};

struct ContainerMountInfo {
  std::string name;
  std::string source;
  std::string destination;
  bool readWrite = false;
  static Result<ContainerMountInfo> fromJson(const Json& j);
};

// One container as the server last knew it on one server.
struct ContainerInfo {
  std::string containerId;
  std::string name;
  std::string state;
  std::optional<std::string> deploymentId;
  std::optional<std::string> image;
  std::optional<std::string> imageId;
  std::optional<Instant> createdAt;
  std::optional<std::string> status;
  std::vector<ContainerPort> ports;
  std::vector<ContainerNetworkInfo> networks;
  std::vector<ContainerMountInfo> mounts;
  static Result<ContainerInfo> fromJson(const Json& j);
};

struct ServerDetail {
  Server server;
  std::vector<ContainerInfo> containers;
  static Result<ServerDetail> fromJson(const Json& j);
};

struct MetricSample {
  Instant recordedAt;
  double cpuPercent = 0;
  double memPercent = 0;
  double diskPercent = 0;
  static Result<MetricSample> fromJson(const Json& j);
};

struct ContainerResourceUsage {
  std::string containerId;
  double cpuPercent = 0;  // 100 is one full core
  int64_t memUsageBytes = 0;
  int64_t memLimitBytes = 0;
  double memPercent = 0;
  int64_t netRxBytes = 0;
  int64_t netTxBytes = 0;
  int64_t blockReadBytes = 0;
  int64_t blockWriteBytes = 0;
  int64_t pids = 0;
  static Result<ContainerResourceUsage> fromJson(const Json& j);
};

// One text message of the live server stream.
struct ServerUpdate {
  ResourceSnapshot resources;
  std::vector<ContainerInfo> containers;
  std::vector<ContainerResourceUsage> containerStats;
  Instant updatedAt;
  static Result<ServerUpdate> fromJson(const Json& j);
};

struct AppUser {
  std::string id;
  std::string email;
  std::string role;
  Instant createdAt;
  // Exactly the role "admin" (case-sensitive).
  bool isAdmin() const { return role == "admin"; }
  static Result<AppUser> fromJson(const Json& j);
};

}  // namespace vl::app
