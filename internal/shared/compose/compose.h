#pragma once
// The server's own reading of Compose files: the subset a deployment on an agent
// can carry out (with warnings for what it ignores) and the smaller subset the
// desktop app's visual editor shows field by field. Everything here is stateless
// and works on the text it is given; nothing throws.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/compose/yaml.h"
#include "internal/shared/errors/error.h"

namespace vl::compose {

// One service as the visual editor sees it (also one element of a render request).
struct ServiceDraft {
  std::string name;
  std::string image;
  std::string command;
  std::vector<std::string> ports;
  std::map<std::string, std::string> environment;
  std::vector<std::string> volumes;
  std::string restart;
  int64_t nano_cpus = 0;
  int64_t memory_limit_bytes = 0;
  int64_t memory_reservation_bytes = 0;
  std::string health_check_test;
  int64_t health_check_interval_seconds = 0;
  int64_t health_check_timeout_seconds = 0;
  int64_t health_check_retries = 0;
  int64_t health_check_start_period_seconds = 0;

  bool operator==(const ServiceDraft&) const = default;
};

struct ParseResult {
  bool valid = false;
  std::vector<std::string> errors;         // JSON null when empty
  std::vector<std::string> service_names;  // JSON null when empty
  bool visual_editable = false;
  std::vector<ServiceDraft> services;  // left out of the JSON when empty
  std::vector<std::string> warnings;   // left out of the JSON when empty
};

// Reads a Compose text of the dialect; every problem is reported in the result.
// Its findings are those of the document as the deployment's loader reads it
// (aliases followed, merge keys applied); whether the visual editor can show
// the file is judged on the text as written.
ParseResult Parse(std::string_view text);

struct Findings {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

// The dialect's rules over a root mapping: dependency errors and all warnings.
// Both lists are empty for an absent root or one that is not a mapping. A key
// the loader refuses is left to its error: it draws no "ignored" warning.
Findings Validate(const yaml::Node* root);

// Environment variables of a service's "environment" value (mapping or list
// of NAME=value). `readable` is cleared when an entry cannot be read.
std::map<std::string, std::string> ReadEnvironment(const yaml::Node* value, bool* readable);

// "512m", "1.5g", "512MiB", "100": bytes, 1024-based; nullopt when it does not parse.
std::optional<int64_t> ParseMemory(std::string_view text);

// Render: the visual editor's records back to Compose YAML in a fixed layout.
Result<std::string> Render(const std::vector<ServiceDraft>& services);
// The text as a YAML double-quoted scalar.
std::string YamlQuote(std::string_view text);
// The text as a mapping key: plain when it can stand plain, else quoted.
std::string YamlKey(std::string_view text);
// Billionths of a CPU as the shortest decimal text: 500000000 -> "0.5".
std::string FormatCPUs(int64_t nano_cpus);

// One service's build section.
struct BuildSpec {
  std::string service;
  std::string context;
  std::string dockerfile;
  std::string target;
  std::map<std::string, std::string> args;
  std::map<std::string, std::string> labels;
  bool no_cache = false;

  bool operator==(const BuildSpec&) const = default;
};

// Whether any service has a "build" key (of any value).
bool HasBuild(std::string_view text);
// Every build section, interpolated from `environment`, with paths checked to
// stay inside the repository; `directory` is the Compose file's directory in it.
Result<std::vector<BuildSpec>> BuildSpecs(std::string_view text, std::string_view directory,
                                          const std::map<std::string, std::string>& environment);
// "vtlw-build/<repo8>-<service>:<commit12>-<settings10>".
std::string BuildTag(std::string_view repository_id, std::string_view commit,
                     const BuildSpec& spec);
// SHA-256 (hex) of the build's settings; the service name and no_cache do not count.
std::string SettingsKey(const BuildSpec& spec);
// The text with each service in `tags` running its tag instead of building.
Result<std::string> PinBuiltImages(std::string_view text,
                                   const std::map<std::string, std::string>& tags);
// Lower-case letters and digits with runs of anything else as one "-".
std::string ImageNameComponent(std::string_view service);
// Lexical cleaning of a slash-separated path ("a//b/../c/" -> "a/c", "" -> ".").
std::string CleanPath(std::string_view path);

// One line per added, removed or changed service and per changed top-level key.
std::vector<std::string> DescribeChanges(std::string_view old_text, std::string_view new_text);
// "+NEW, ~CHANGED, -REMOVED"; empty when the maps are equal.
std::string DescribeEnvChanges(const std::map<std::string, std::string>& old_env,
                               const std::map<std::string, std::string>& new_env);

}  // namespace vl::compose
