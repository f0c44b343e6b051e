/*
 * Holds plain data for the image, network, volume and backup screens, with no links between the
 * records other than ids. Each struct is filled by its static fromJson, whose Result tells a
 * readable answer from an unreadable one. The operation results add a second level: the answer can
 * be read well and still say, through success and error, that the operation failed. The defaults
 * in the structs are what a record holds before anything is read into it.
 */
#pragma once
// Images, registries, the approved-image list, scans, networks, volumes,
// volume files, port checks and deployment backups; and formatBytes.

#include <optional>
#include <string>
#include <vector>

#include "app/core/record_types.h"

namespace vl::app {

struct ImageSummary {
  std::string serverId;
  std::string serverName;
  // The full id, possibly with its "sha256:" prefix. Use shortId for display only, since twelve
  // characters need not be unique.
  std::string id;
  std::vector<std::string> repoTags;
  int64_t sizeBytes = 0;
  int64_t createdUnix = 0;
  bool dangling = false;
  int64_t containersCount = 0;
  // The id without "sha256:", cut to 12 characters.
  std::string shortId() const;
  // Converts without a check, so a createdUnix of 0 gives the start of 1970;
  // VolumeSummary::createdAt answers none instead.
  Instant createdAt() const { return Instant::fromUnixSeconds(createdUnix); }
  static Result<ImageSummary> fromJson(const Json& j);
};

struct ImageLayer {
  std::string digest;
  static Result<ImageLayer> fromJson(const Json& j);
};

struct ImageDetail {
  std::string architecture;
  std::string os;
  std::vector<ImageLayer> layers;
  std::vector<std::string> env;
  TextMap labels;
  static Result<ImageDetail> fromJson(const Json& j);
};

struct ImageOpResult {
  bool success = false;
  // Separate from success, so a failure may come without a text and callers have to allow for
  // none.
  std::optional<std::string> error;
  int64_t reclaimedBytes = 0;
  static Result<ImageOpResult> fromJson(const Json& j);
};

struct ImageUpdateStatus {
  bool upToDate = true;
  static Result<ImageUpdateStatus> fromJson(const Json& j);
};

struct ImageRollbackEntry {
  std::string previousImage;
  static Result<ImageRollbackEntry> fromJson(const Json& j);
};

// The field order matters to code that fills this struct by position: with five strings in a row,
// a swap would still compile.
struct Vulnerability {
  std::string id;
  std::string pkgName;
  std::string severity;
  std::string title;
  std::string fixedVersion;
  static Result<Vulnerability> fromJson(const Json& j);
};

struct ScanResult {
  // Counts per severity as the server reports them; they are not recalculated when vulnerabilities
  // changes.
  int64_t criticalCount = 0;
  int64_t highCount = 0;
  int64_t mediumCount = 0;
  int64_t lowCount = 0;
  int64_t unknownCount = 0;
  std::vector<Vulnerability> vulnerabilities;
  static Result<ScanResult> fromJson(const Json& j);
};

struct ApprovedImage {
  std::string id;
  std::string pattern;
  std::string note;
  static Result<ApprovedImage> fromJson(const Json& j);
};

struct Registry {
  std::string id;
  std::string name;
  // Kept as it was sent. It may lack a scheme or carry a path, so take out the host before
  // comparing it with an image reference.
  std::string url;
  std::string username;
  static Result<Registry> fromJson(const Json& j);
};

struct RegistrySearchResult {
  std::string name;
  std::string description;
  bool official = false;
  static Result<RegistrySearchResult> fromJson(const Json& j);
};

struct NetworkSummary {
  std::string serverId;
  std::string serverName;
  std::string id;
  std::string name;
  std::string driver;
  std::string scope;
  bool internal = false;
  std::vector<std::string> containerIds;
  static Result<NetworkSummary> fromJson(const Json& j);
};

struct NetworkOpResult {
  bool success = false;
  std::optional<std::string> error;
  static Result<NetworkOpResult> fromJson(const Json& j);
};

struct VolumeSummary {
  std::string serverId;
  std::string serverName;
  std::string name;
  std::string driver;
  std::string mountpoint;
  TextMap labels;
  int64_t sizeBytes = 0;
  std::vector<std::string> inUseBy;
  // True until an answer says otherwise, and independent of inUseBy, which may be filled at the
  // same time.
  bool orphaned = true;
  int64_t createdUnix = 0;
  // None for a creation time below 1.
  std::optional<Instant> createdAt() const;
  static Result<VolumeSummary> fromJson(const Json& j);
};

struct VolumeOpResult {
  bool success = false;
  std::optional<std::string> error;
  static Result<VolumeOpResult> fromJson(const Json& j);
};

struct VolumeFileEntry {
  std::string name;
  bool isDirectory = false;
  bool isSymlink = false;
  int64_t sizeBytes = 0;
  static Result<VolumeFileEntry> fromJson(const Json& j);
};

struct PortConflictResult {
  bool conflict = false;
  std::optional<std::string> containerId;
  static Result<PortConflictResult> fromJson(const Json& j);
};

struct Backup {
  std::string id;
  std::string status;
  std::string message;
  std::string origin = "manual";
  bool quiesced = false;
  std::string format = "volumes";
  // None means that the size is not known, which is different from 0.
  std::optional<int64_t> sizeBytes;
  Instant createdAt;
  // The deployment the backup was taken from. restoredHere compares the restore's target with it.
  std::string deploymentId;
  // How the latest restore from this backup went: "running", "completed",
  // "failed", or empty when it was never restored; and into which deployment
  // (its own, or another database's for a refresh or a clone).
  std::string restoreStatus;
  std::string restoreMessage;
  std::string restoreDeploymentId;
  // The latest restore, when it went into this backup's own deployment.
  bool restoredHere() const {
    // Any status counts, including "running" and "failed", so true does not mean that the restore
    // succeeded. An empty target is taken as the backup's own deployment.
    return !restoreStatus.empty() &&
           (restoreDeploymentId.empty() || restoreDeploymentId == deploymentId);
  }
  // Looks at the backup alone. A completed backup stays terminal while a restore from it is
  // running, so check restoreStatus separately before you stop refreshing.
  bool isTerminal() const { return status == "completed" || status == "failed"; }
  static Result<Backup> fromJson(const Json& j);
};

// "0 B", "1023 B", "1.5 KB", "15 KB", up to TB.
std::string formatBytes(int64_t bytes);

}  // namespace vl::app
