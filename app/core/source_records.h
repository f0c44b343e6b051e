/*
 * Declares plain value records that own their data, each built from JSON by a static fromJson that
 * returns a Result. The member initialisers match the fallbacks used in decoding, so a
 * default-built record agrees with one decoded without its optional keys; change the two together.
 * ComposeParseResult, EnvVarGroup, GitRefs and StackSummary hold lists of other records declared
 * before them, which fixes the order of those declarations.
 */
#pragma once
// Deployment sources: Compose files and versions, the server's parse of
// Compose text, visual-editor service drafts, environment-variable groups,
// Git repositories, the stack catalog and image builds.

#include <optional>
#include <string>
#include <vector>

#include "app/core/record_types.h"

namespace vl::app {

struct ComposeFile {
  std::string id;
  std::string name;
  std::string content;
  int64_t version = 1;
  std::vector<std::string> serviceNames;
  Instant updatedAt;
  // Empty when the object names no repository. The text fields below use an empty string for
  // absence instead.
  std::optional<std::string> gitRepositoryId;
  std::string gitRef;
  std::string gitPath;
  std::string gitCommit;
  std::optional<Instant> gitSyncedAt;
  static Result<ComposeFile> fromJson(const Json& j);
};

// Describes a version without its content, which ComposeFileVersion carries.
struct ComposeFileVersionSummary {
  std::string id;
  int64_t versionNumber = 0;
  std::string name;
  std::string gitCommit;
  Instant createdAt;
  static Result<ComposeFileVersionSummary> fromJson(const Json& j);
};

// Holds only the text. The id and number are not kept, so a caller that needs to know which
// version this is must remember that itself.
struct ComposeFileVersion {
  std::string content;
  static Result<ComposeFileVersion> fromJson(const Json& j);
};

// Travels both ways: decoded as part of a parse result and written out by toJson. Designated
// initialisers name these members in declaration order, so reordering them breaks such code.
struct ComposeServiceDraft {
  std::string name;
  std::string image;
  std::string command;
  std::vector<std::string> ports;  // "host:container"
  TextMap environment;
  std::vector<std::string> volumes;  // "source:target"
  std::string restart;
  // For this and the other numbers here, zero or less means not set, and toJson omits it.
  int64_t nanoCpus = 0;
  int64_t memoryLimitBytes = 0;
  int64_t memoryReservationBytes = 0;
  // While this is empty, toJson leaves out the four health-check numbers below, whatever they
  // hold.
  std::string healthCheckTest;
  int64_t healthCheckIntervalSeconds = 0;
  int64_t healthCheckTimeoutSeconds = 0;
  int64_t healthCheckRetries = 0;
  int64_t healthCheckStartPeriodSeconds = 0;
  static Result<ComposeServiceDraft> fromJson(const Json& j);
  Json toJson() const;
};

// The flags and lists are copied as received. Decoding doesn't check that they agree, for instance
// that valid comes with an empty errors list.
struct ComposeParseResult {
  bool valid = false;
  std::vector<std::string> errors;
  std::vector<std::string> serviceNames;
  bool visualEditable = false;
  std::vector<ComposeServiceDraft> services;
  std::vector<std::string> warnings;
  static Result<ComposeParseResult> fromJson(const Json& j);
};

struct EnvVariable {
  std::string key;
  std::string label;
  std::string defaultValue;  // JSON key "default"
  bool secret = false;
  static Result<EnvVariable> fromJson(const Json& j);
  Json toJson() const;
};

struct EnvVarGroup {
  std::string id;
  std::string name;
  // Kept as free text; decoding doesn't limit it to a set of known names.
  std::string environment = "development";
  std::vector<EnvVariable> variables;
  static Result<EnvVarGroup> fromJson(const Json& j);
};

struct GitRepository {
  std::string id;
  std::string name;
  std::string provider = "generic";
  std::string url;
  std::string username;
  bool hasToken = false;
  std::string defaultBranch = "main";
  std::string providerLabel() const;
  static Result<GitRepository> fromJson(const Json& j);
};

struct GitCommit {
  std::string hash;
  std::string message;
  std::string author;
  Instant date;
  static Result<GitCommit> fromJson(const Json& j);
};

// The JSON must also carry a commit, but that value is not stored.
struct GitRef {
  std::string name;
  static Result<GitRef> fromJson(const Json& j);
};

struct GitRefs {
  std::vector<GitRef> branches;
  std::vector<GitRef> tags;
  static Result<GitRefs> fromJson(const Json& j);
};

struct GitWebhookInfo {
  std::string url;
  std::string secret;
  static Result<GitWebhookInfo> fromJson(const Json& j);
};

// Has the same members as EnvVariable, but its key and label are required and it is never written
// back to JSON.
struct StackParameter {
  std::string key;
  std::string label;
  std::string defaultValue;  // JSON key "default"
  bool secret = false;
  static Result<StackParameter> fromJson(const Json& j);
};

struct StackSummary {
  std::string id;
  std::string name;
  std::string description;
  std::string category = "other";
  std::vector<StackParameter> parameters;
  static Result<StackSummary> fromJson(const Json& j);
};

struct ImageBuild {
  std::string id;
  std::string deploymentId;
  std::string service;
  int64_t revision = 0;
  // Plain text and not an enum, so an unknown status survives decoding and isFinished reports
  // false for it.
  std::string status = "queued";
  std::string statusMessage;
  std::string imageTag;
  std::string gitCommit;
  std::string log;
  bool reused = false;
  bool isFinished() const;
  static Result<ImageBuild> fromJson(const Json& j);
};

}  // namespace vl::app
