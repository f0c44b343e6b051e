#pragma once
// vl-quorlane's configuration: twelve flags, ten of them defaulting from the
// environment, and the checks made before anything starts.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/errors/error.h"

namespace vl::app {

inline constexpr std::string_view kVersion = "1.0.0";
inline constexpr std::string_view kCommit = "none";
inline constexpr std::string_view kBuildDate = "unknown";

inline constexpr std::string_view kDefaultDatabaseURL =
    "postgres://vantorelwick@localhost:55432/vantorelwick?sslmode=disable";

struct Config {
  std::string grpc_addr;
  std::string http_addr;
  std::string tls_cert;
  std::string tls_key;
  std::string database_url;
  std::string jwt_secret;
  std::string admin_email;
  std::string admin_password;
  std::string public_url;
  std::string backup_dir;
  int64_t backup_max_upload_mb = 0;
  std::string vault_key_file;
  std::string dashboard_origins;
};

using Getenv = std::function<const char*(const char* name)>;

struct Parsed {
  Config config;
  bool help = false;  // -h: print `usage` and exit 0
  std::string usage;  // the flags with their help texts
};

// Parses the arguments after the program name. Errors are those of the flag
// parser (unknown flag, missing value) or "unexpected argument ...".
Result<Parsed> ParseConfig(const std::vector<std::string>& args, const Getenv& getenv);

// Plaintext listeners only on loopback; both TLS files or neither.
Status ValidateListeners(std::string_view grpc_addr, std::string_view http_addr,
                         std::string_view cert, std::string_view key);

// "localhost" (exactly) or a loopback IP address as the host of "host:port".
bool IsLoopbackListener(std::string_view addr);

// Comma-separated pieces, trimmed, empty ones dropped.
std::vector<std::string> SplitList(std::string_view text);

}  // namespace vl::app
