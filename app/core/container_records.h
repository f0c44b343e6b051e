#pragma once
// Container records: fleet rows, bulk and single operations, inspection,
// creation bodies, events, log frames, log analysis and schedules.

#include <optional>
#include <string>
#include <vector>

#include "app/core/record_types.h"
#include "app/core/server_records.h"

namespace vl::app {

// One flat object per container of GET /api/containers.
struct FleetContainer {
  std::string serverId;
  std::string serverName;
  ContainerInfo info;
  std::optional<std::string> stackName;
  std::optional<std::string> ownerId;
  std::optional<std::string> ownerEmail;
  std::optional<std::string> environment;
  std::vector<std::string> tags;
  static Result<FleetContainer> fromJson(const Json& j);
};

struct BulkActionTarget {
  std::string serverId;
  std::string containerId;
  Json toJson() const;
};

struct BulkActionResult {
  std::string serverId;
  std::string containerId;
  bool success = false;
  std::optional<std::string> error;
  static Result<BulkActionResult> fromJson(const Json& j);
};

struct ContainerOpResult {
  bool success = false;
  std::optional<std::string> error;
  std::optional<std::string> containerId;
  static Result<ContainerOpResult> fromJson(const Json& j);
};

struct HealthCheckEntry {
  std::optional<Instant> startedAt;  // local; none for 0
  int64_t exitCode = 0;
  std::string output;
  static Result<HealthCheckEntry> fromJson(const Json& j);
};

struct ContainerDetail {
  std::vector<std::string> env;  // NAME=value
  std::string restartPolicyName;
  int64_t restartPolicyMaxRetryCount = 0;
  std::string healthStatus;
  int64_t healthFailingStreak = 0;
  int64_t restartCount = 0;
  std::vector<HealthCheckEntry> healthLog;
  std::vector<std::string> command;
  std::vector<std::string> entrypoint;
  std::string workingDir;
  TextMap labels;
  std::string image;
  int64_t nanoCpus = 0;
  int64_t memoryLimitBytes = 0;
  int64_t memoryReservationBytes = 0;
  int64_t pidsLimit = 0;
  // What the engine says of the container now; empty from a server that does not tell.
  std::string state;
  std::optional<std::string> status;
  static Result<ContainerDetail> fromJson(const Json& j);
};

struct ContainerPortSpec {
  int64_t containerPort = 0;
  int64_t hostPort = 0;  // 0: not written
  std::string protocol = "tcp";
  Json toJson() const;
};

struct ContainerVolumeSpec {
  std::string volumeName;
  std::string target;
  bool readOnly = false;
  Json toJson() const;
};

// Body that creates or recreates a container.
struct ContainerConfig {
  std::string image;
  std::string name;
  std::vector<std::string> command;
  std::vector<std::string> env;
  std::vector<ContainerPortSpec> ports;
  std::vector<ContainerVolumeSpec> volumes;
  std::string restartPolicyName;
  int64_t restartPolicyMaxRetryCount = 0;
  TextMap labels;
  int64_t nanoCpus = 0;
  int64_t memoryLimitBytes = 0;
  int64_t memoryReservationBytes = 0;
  int64_t pidsLimit = 0;
  Json toJson() const;
};

struct ContainerEvent {
  Instant timestamp;  // local; the 1970 instant when missing
  std::string action;
  static Result<ContainerEvent> fromJson(const Json& j);
};

struct LogLine {
  std::optional<Instant> timestamp;  // local; none for 0
  std::string containerId;
  std::string message;
  static Result<LogLine> fromJson(const Json& j);
};

// One text message of the container log stream.
struct LogChunk {
  std::vector<LogLine> lines;
  std::optional<std::string> error;
  static Result<LogChunk> fromJson(const Json& j);
};

struct LogAnalysis {
  std::string summary;
  std::string rootCause;
  std::string recommendation;
  static Result<LogAnalysis> fromJson(const Json& j);
};

struct Schedule {
  std::string id;
  std::string containerName;
  std::string action;
  std::string scheduleType;
  std::optional<std::string> cronExpr;
  std::optional<Instant> runOnceAt;
  Instant nextRunAt;
  std::optional<Instant> lastRunAt;
  std::optional<std::string> lastRunStatus;
  bool enabled = true;
  static Result<Schedule> fromJson(const Json& j);
};

}  // namespace vl::app
