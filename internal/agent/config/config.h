#pragma once
// The agent's settings: the YAML file the installer writes, the command line,
// and the fixed rules by which the two are merged.

#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/errors/error.h"

namespace vl::agent::config {

// The YAML file's contents; unknown keys are ignored, missing ones stay empty.
struct Config {
  std::string ContainerRuntime;  // container_runtime
  std::string ContainerHost;     // container_host
  std::string Server;            // server
  std::string Token;             // token
  std::string StatePath;         // state_path
  bool TLS = false;              // tls
  std::string TLSCAFile;         // tls_ca_file
  bool AllowBuilds = false;      // allow_builds
  std::string BuildDir;          // build_dir
};

// Reads and decodes the file; read and decode errors are returned as they are.
Result<Config> Load(const std::string& path);

// The command line, with the names of the flags given explicitly.
struct Flags {
  std::string Config;
  std::string Server = "localhost:8443";
  std::string Token;
  std::string StatePath;
  bool TLS = false;
  std::string TLSCAFile;
  bool AllowBuilds = false;
  std::string BuildDir;
  std::string Runtime = "docker";
  std::string ContainerHost;
  std::set<std::string> Set;
  bool Help = false;
};

// Flags take one or two leading dashes and their value after "=" or as the next
// argument; a boolean flag may stand alone. "-h"/"-help" sets Help.
Result<Flags> ParseFlags(const std::vector<std::string>& args);
// The flag list with defaults and help texts, for -help and usage errors.
void PrintUsage(std::ostream& out, std::string_view program);

// The merged settings the agent runs with.
struct Settings {
  std::string Server, Token, StatePath;
  bool TLS = false;
  std::string TLSCAFile;
  bool AllowBuilds = false;
  std::string BuildDir;
  std::string Runtime;
  std::string ContainerHost;
};

// Without a file: the flags as they are.
Settings FromFlags(const Flags& f);
// The per-setting rules that decide between a flag and the file's value.
Settings Merge(const Flags& f, const Config& c);

}  // namespace vl::agent::config
