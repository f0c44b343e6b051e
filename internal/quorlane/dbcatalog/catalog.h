#pragma once
// The managed-database engine catalog: 19 engines, each with its image and
// versions, ports, credential model, sizing defaults, the Compose template
// that renders a user's choices into a deployment (Normalize, Render) and the
// commands that change its credentials inside the running container. The
// catalog is constant data, read by any number of threads without locks.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/shared/errors/error.h"

namespace vl::dbcatalog {

inline const Error ErrNotSupported = Error::Fixed("not supported for this engine");

struct Version {
  std::string Tag;
  std::string Label;
  std::string dataPath;  // empty: the engine's
};

struct Port {
  int64_t Container = 0;
  std::string Name;
};

// An extra port as it is published on the server.
struct HostPort {
  std::string Name;
  int64_t Container = 0;
  int64_t Host = 0;
};
nlohmann::ordered_json ToJSON(const HostPort& p);
nlohmann::ordered_json ToJSON(const std::vector<HostPort>& ports);

// A user's choices for one database.
struct Options {
  std::string Name;
  std::string Version;
  std::string DatabaseName;
  std::string Username;
  int64_t Port = 0;
  std::string Access;
  int64_t StorageGB = 0;
  int64_t MemoryMB = 0;
  double CPUs = 0;
  bool HighAvailability = false;
  std::string Profile;
  std::string Edition;
  bool AcceptLicense = false;
};

// Memory limits above this many MB are refused: the byte count must fit the
// capacity check's arithmetic and the record's column.
inline constexpr int64_t kMaxMemoryMB = 4'194'304;

struct SecretSpec {
  std::string EnvVar;
  std::string Kind;
  std::string Name;
  std::string Username;
};

struct Plan {
  std::string ComposeYAML;
  std::map<std::string, std::string> Env;
  std::vector<SecretSpec> Secrets;
  std::string Service;
  std::string Username;
  std::vector<std::string> Warnings;
};

// What a credential command may use.
struct CommandContext {
  std::string Username;
  std::string Database;
  std::string Password;
  std::string NewPassword;
  std::string Token;
};

// A command to run in the database's container, and what it reads on its
// standard input: the credentials and statements that must never stand on a
// command line (the engine records every exec's command line, and the host's
// process list shows it).
struct Command {
  std::vector<std::string> Argv;
  std::string Input;
};

class Builder;
using BuildFunc = std::function<Status(Builder&)>;
struct CommandSet;

struct Engine {
  std::string ID;
  std::string Name;
  std::string Category;
  std::string Description;
  std::string Image;
  std::vector<Version> Versions;
  dbcatalog::Port Port;
  std::vector<dbcatalog::Port> ExtraPorts;
  std::string Auth;  // "password", "token", "none"
  std::string FixedUsername;
  bool UsernameAllowed = false;
  std::string DefaultUsername;
  bool DatabaseNameAllowed = false;
  std::string DatabaseNameLabel;
  std::vector<std::string> Architectures;
  bool Persistent = true;
  int64_t MinMemoryMB = 0;
  int64_t DefaultMemoryMB = 0;
  double DefaultCPUs = 1;
  int64_t DefaultStorageGB = 0;
  std::string HighAvailability;
  std::string Rotation;  // "exec", "redeploy", "none"
  bool TemporaryUsers = false;
  std::string License;
  bool RequiresLicenseAcceptance = false;
  std::vector<std::string> Editions;
  std::vector<std::string> Notes;
  std::string ConnectionScheme;
  std::string dataPath;
  BuildFunc build;
  const CommandSet* commands = nullptr;

  std::string DefaultVersion() const;
  // An empty architecture (not reported) is supported.
  bool SupportsArch(std::string_view arch) const;
  // A listed tag, or for PostgreSQL a minor pin of a listed major ("17.4").
  std::optional<dbcatalog::Version> version(std::string_view tag) const;
  // Always a list (empty for an engine without extra ports).
  std::vector<HostPort> ExtraHostPorts(int64_t main_host_port) const;
  // With the literal "<password>" where a password goes.
  std::string ConnectionString(std::string_view host, int64_t port, std::string_view username,
                               std::string_view database) const;

  // Checks the choices and fills in the defaults; the error is the text for
  // the user (a 400 answer).
  Result<Options> Normalize(Options opts) const;
  // Options that Normalize completed.
  Result<Plan> Render(const Options& opts) const;

  Result<Command> RotateCommand(const CommandContext& c) const;
  Result<Command> CreateTemporaryUserCommand(const CommandContext& c, std::string_view username,
                                             std::string_view password,
                                             std::chrono::system_clock::time_point expires) const;
  Result<Command> DropTemporaryUserCommand(const CommandContext& c,
                                           std::string_view username) const;
};
nlohmann::ordered_json ToJSON(const Engine& e);

// The record with exactly this id, or nullptr.
const Engine* Get(std::string_view id);
// The whole catalog in its order.
const std::vector<Engine>& All();

// "^[a-z][a-z0-9-]{1,38}[a-z0-9]$": database instance names.
bool MatchesNamePattern(std::string_view s);
// "^[A-Za-z_][A-Za-z0-9_]{0,62}$": usernames and database names.
bool MatchesIdentifierPattern(std::string_view s);
// What the vault's generator makes: letters and digits only. The command
// builders interpolate credentials into statements and refuse anything else.
bool IsGeneratedSecret(std::string_view s);

// A PostgreSQL SCRAM-SHA-256 verifier of the password (fresh random salt,
// 4096 iterations): what a role's PASSWORD is set to, so that the clear
// password never reaches the server (which logs a failing statement's text).
Result<std::string> PostgresPasswordVerifier(std::string_view password);
// The same with a given salt (tests).
std::string PostgresPasswordVerifierWithSalt(std::string_view password, std::string_view salt,
                                             int iterations = 4096);

}  // namespace vl::dbcatalog
