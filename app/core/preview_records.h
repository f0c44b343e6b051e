/*
 * Holds the plain records for a deployment preview and a drift report, each with a static decoder
 * that returns the record or an error. The smaller records are parts of the two large ones,
 * DeploymentPreview and DriftReport, which own them by value. Optional members mark parts the
 * server may leave out; most other fields start at the value the decoder uses for an absent key.
 */
#pragma once
// The server's deployment preview and drift report.

#include <optional>
#include <string>
#include <vector>

#include "app/core/record_types.h"
#include "app/core/source_records.h"

namespace vl::app {

struct DeploymentPreviewService {
  std::string name;
  std::string image;
  std::vector<std::string> ports;
  std::vector<std::string> volumes;
  int64_t environmentCount = 0;
  int64_t nanoCpus = 0;
  int64_t memoryLimitBytes = 0;
  static Result<DeploymentPreviewService> fromJson(const Json& j);
};

struct DeploymentResourceCheck {
  int64_t requestedNanoCpus = 0;
  int64_t requestedMemoryBytes = 0;
  int64_t serverTotalCpus = 0;
  int64_t serverTotalMemoryBytes = 0;
  int64_t serverAvailableMemoryBytes = 0;
  double serverAvailableCpuCores = 0;
  double serverDiskPercentUsed = 0;
  // These defaults are repeated in fromJson; change both together, or a record built in code will
  // differ from one decoded from an empty object.
  bool sufficientMemory = true;
  bool sufficientCpu = true;
  std::string riskScore = "low";
  static Result<DeploymentResourceCheck> fromJson(const Json& j);
};

struct DeploymentPortConflict {
  std::string service;
  int64_t hostPort = 0;
  std::string protocol = "tcp";
  std::string containerId;
  static Result<DeploymentPortConflict> fromJson(const Json& j);
};

struct DeploymentImageCheck {
  std::string service;
  std::string image;
  // Starts false, so an image with no answer about it does not pass as available.
  bool available = false;
  std::string error;
  std::vector<std::string> platforms;
  bool archCompatible = true;
  static Result<DeploymentImageCheck> fromJson(const Json& j);
};

struct DeploymentVolumeWarning {
  std::string service;
  std::string target;
  std::string message;
  static Result<DeploymentVolumeWarning> fromJson(const Json& j);
};

// What the agent will refuse: "check" is "image", "ports" or "volumes".
struct DeploymentRefusal {
  std::string service;
  std::string check;
  std::string message;
  static Result<DeploymentRefusal> fromJson(const Json& j);
};

// An image the approved-image policy refuses: the create would be refused.
struct ImagePolicyRefusal {
  std::string service;
  std::string image;
  std::string message;
  static Result<ImagePolicyRefusal> fromJson(const Json& j);
};

struct DeploymentPreview {
  std::string name;
  std::vector<DeploymentPreviewService> services;
  // Test before use: unset when the server sent no resource check.
  std::optional<DeploymentResourceCheck> resourceCheck;
  std::vector<DeploymentPortConflict> portConflicts;
  std::vector<DeploymentImageCheck> imageChecks;
  std::vector<DeploymentVolumeWarning> volumeWarnings;
  std::vector<std::string> missingSecrets;
  std::vector<std::string> networkWarnings;
  // Filled from the key "deploymentRefusals", and separate from the policy refusals below, so a
  // reader wanting every refusal must look at both lists.
  std::vector<DeploymentRefusal> refusals;
  std::vector<ImagePolicyRefusal> imagePolicyRefusals;
  static Result<DeploymentPreview> fromJson(const Json& j);
};

struct ConfigDrift {
  // The initialisers here matter beyond decoding: DriftReport uses a default ConfigDrift when its
  // config part is absent, and that must read as not drifted.
  bool drifted = false;
  int64_t deployedRevision = 0;
  std::string reason;
  std::string deployedContent;
  std::string currentContent;
  static Result<ConfigDrift> fromJson(const Json& j);
};

struct GitDrift {
  bool drifted = false;
  std::string ref;
  std::string deployedCommit;
  std::string latestCommit;
  std::optional<Instant> deployedAt;
  // May be unset even when deployedCommit has text, as the two are decoded from separate keys.
  std::optional<GitCommit> deployedCommitInfo;
  std::optional<GitCommit> latestCommitInfo;
  std::vector<GitCommit> commitsBehind;  // newest first
  bool moreCommitsBehind = false;
  std::string detailError;
  std::string error;
  static Result<GitDrift> fromJson(const Json& j);
};

// As with ConfigDrift, a default one stands in for an absent part, so its lists must start empty
// and its flag false.
struct RuntimeDrift {
  bool drifted = false;
  std::vector<std::string> missing;
  std::vector<std::string> unexpected;
  std::vector<std::string> notRunning;
  std::vector<std::string> imageMismatch;
  std::optional<Instant> inventoryAt;
  static Result<RuntimeDrift> fromJson(const Json& j);
};

struct DriftReport {
  // Has no fallback: decoding fails without it, so a decoded report carries the time the server
  // sent.
  Instant checkedAt;
  bool drifted = false;
  ConfigDrift config;
  // Unset when the report has no git part; config and runtime can be read without such a test.
  std::optional<GitDrift> git;
  RuntimeDrift runtime;
  static Result<DriftReport> fromJson(const Json& j);
};

}  // namespace vl::app
