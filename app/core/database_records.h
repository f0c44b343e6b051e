/*
 * Plain value types for managed databases, decoded through a static fromJson, plus
 * DatabaseRequest, which goes the other way through toJson. DatabaseInstance is the centre: the
 * creation result and the detail both contain one, and the detail adds its engine and backups. The
 * defaults shown apply to records built in code; fromJson passes its own fallbacks, so a default
 * changed here has to be changed there too. An unset optional tells a value that was not sent from
 * an empty or zero one.
 */
#pragma once
// Managed database records: the engine catalog, instances, creation and
// preview, detail, credentials, grants and the user directory.

#include <optional>
#include <string>
#include <vector>

#include "app/core/image_records.h"
#include "app/core/record_types.h"

namespace vl::app {

// A port on the container side alone; PublishedPort pairs it with the host port.
struct EnginePort {
  int64_t container = 0;
  std::string name;
  static Result<EnginePort> fromJson(const Json& j);
};

struct EngineVersion {
  std::string tag;
  std::string label;  // the tag when the server sends none
  static Result<EngineVersion> fromJson(const Json& j);
};

// A catalog entry: what can be created, with its limits and suggested sizes.
struct DatabaseEngine {
  std::string id;
  std::string name;
  std::string category;
  std::string description;
  // The server must send this list but may send it empty, so check before taking the first entry.
  std::vector<EngineVersion> versions;
  EnginePort port;
  std::vector<EnginePort> extraPorts;
  // Any other text, an empty one included, makes hasCredentials true.
  std::string auth = "none";
  std::optional<std::string> fixedUsername;
  bool usernameAllowed = false;
  std::optional<std::string> defaultUsername;
  bool databaseNameAllowed = false;
  std::optional<std::string> databaseNameLabel;
  std::vector<std::string> architectures;
  bool persistent = true;
  int64_t minMemoryMb = 0;
  int64_t defaultMemoryMb = 512;
  double defaultCpus = 1;
  int64_t defaultStorageGb = 0;
  std::optional<std::string> highAvailability;
  std::string license;
  bool requiresLicenseAcceptance = false;
  std::vector<std::string> editions;
  std::vector<std::string> notes;
  bool hasCredentials() const { return auth != "none"; }
  static Result<DatabaseEngine> fromJson(const Json& j);
};

struct PublishedPort {
  std::string name;
  int64_t container = 0;
  int64_t host = 0;
  static Result<PublishedPort> fromJson(const Json& j);
  // Null gives an empty list; otherwise an array of port objects.
  static Result<std::vector<PublishedPort>> listFrom(const Json& value);
};

// One managed database as the server reports it. Decoding demands id, name, engine, version,
// deploymentId, serverId, port, access and profile; engineName falls back to engine, and the rest
// to the values shown, to empty or to unset.
struct DatabaseInstance {
  std::string id;
  std::string name;
  std::string engine;
  std::string engineName;
  std::string category;
  std::string version;
  std::string deploymentId;
  std::string serverId;
  std::string serverName;
  std::string databaseName;
  std::string adminUsername;
  int64_t port = 0;
  std::string access;
  std::string profile;
  int64_t storageGb = 0;
  int64_t memoryMb = 0;
  double cpus = 0;
  bool highAvailability = false;
  // Unset when no schedule was sent, whereas the request marks that with an empty cron.
  std::optional<std::string> backupCron;
  std::optional<Instant> backupNextRunAt;
  std::optional<Instant> backupLastRunAt;
  std::optional<std::string> backupLastStatus;
  bool backupConsistent = true;
  int64_t retentionDays = 0;
  int64_t retentionCount = 0;
  std::string phase = "unknown";
  std::string healthStatus = "unknown";
  std::string healthMessage;  // why it is unhealthy, when the server says
  std::string failureReason;  // why its deployment failed, while failed
  std::string connectionString;
  std::string host;
  std::string rotation = "none";
  bool temporaryUsers = false;
  bool persistent = true;
  std::vector<PublishedPort> extraPorts;
  static Result<DatabaseInstance> fromJson(const Json& j);
};

// Body of database creation and preview.
struct DatabaseRequest {
  // Callers fill this struct with designated initializers, which must follow the order of
  // declaration, so moving a field can break them.
  std::string engine;
  std::string version;
  std::string name;
  std::string serverId;
  std::string databaseName;
  std::string username;
  int64_t port = 0;
  std::string access;  // "local" or "remote"
  int64_t storageGb = 0;
  int64_t memoryMb = 0;
  // A double, so a share of a CPU such as 0.5 can be asked for.
  double cpus = 0;
  bool highAvailability = false;
  std::string profile;
  std::optional<std::string> edition;
  bool acceptLicense = false;
  std::string cron;  // backup schedule; empty for none
  // False unless set, although an instance that sends no backupConsistent is read as true.
  bool consistent = false;
  int64_t retentionDays = 0;
  int64_t retentionCount = 0;
  std::string changeRequest;
  std::optional<std::string> cloneBackupId;
  Json toJson() const;
};

struct DatabaseCreateResult {
  DatabaseInstance database;
  // Unset when the answer carries no deployment or the deployment has no status.
  std::optional<std::string> deploymentStatus;
  static Result<DatabaseCreateResult> fromJson(const Json& j);
};

struct DatabaseDetail {
  DatabaseInstance database;
  // Unset when the server sends no engine, so test it before reading limits from it.
  std::optional<DatabaseEngine> engineInfo;
  std::vector<Backup> backups;
  // False when not sent, which makes the source collector skip this database's backups.
  bool canManage = false;
  std::optional<std::string> cloneStatus;
  std::optional<std::string> cloneMessage;
  static Result<DatabaseDetail> fromJson(const Json& j);
};

// Describes a credential without its plain secret, which arrives separately as a RevealedSecret.
struct DatabaseCredential {
  std::string id;
  std::string name;
  std::string kind;
  std::string username;
  int64_t version = 1;
  std::optional<std::string> ownerId;
  std::optional<Instant> expiresAt;
  std::optional<Instant> downloadedAt;
  std::optional<Instant> rotatedAt;
  std::optional<Instant> revokedAt;
  // Filled with bullets on decoding when the server sends none, but empty in a record built in
  // code.
  std::string masked;
  bool active = false;
  bool canReveal = false;
  bool canManage = false;
  // Compares the exact text, so a kind in another spelling or case counts as not temporary.
  bool isTemporary() const { return kind == "temporary"; }
  static Result<DatabaseCredential> fromJson(const Json& j);
};

// Keeps the message alone; the credential in the answer is checked while decoding and has to be
// loaded again to be shown.
struct RotationResult {
  std::string message;
  static Result<RotationResult> fromJson(const Json& j);
};

struct RevealedSecret {
  std::string value;
  static Result<RevealedSecret> fromJson(const Json& j);
};

struct DatabasePreview {
  std::string composeYaml;
  std::vector<PublishedPort> extraPorts;
  std::vector<std::string> warnings;
  std::string connectionString;
  std::vector<std::string> credentials;
  static Result<DatabasePreview> fromJson(const Json& j);
};

struct SecretGrant {
  std::string userId;
  std::string email;
  // Unset when the grant was sent without an end.
  std::optional<Instant> expiresAt;
  static Result<SecretGrant> fromJson(const Json& j);
};

struct DirectoryUser {
  std::string id;
  std::string email;
  static Result<DirectoryUser> fromJson(const Json& j);
};

}  // namespace vl::app
