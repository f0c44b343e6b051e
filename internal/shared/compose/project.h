#pragma once
// The Compose-specification loader: one Compose text, fully interpolated from a
// map of variables, merge keys and aliases applied, every short and long form
// normalised into one project model. The server's previews, image-policy checks,
// scale checks and drift reports and the agent's stack deployment all read this
// model, so both sides see the same services, ports, volumes and networks.
//
// Consistency checks (undeclared networks or volumes, undefined dependencies, a
// service without image or build) are left to the callers: each reports them in
// its own words.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/compose/interpolate.h"
#include "internal/shared/errors/error.h"

namespace vl::compose {

struct ServicePort {
  std::string name;
  std::string mode;  // "ingress" for the short form
  std::string host_ip;
  uint32_t target = 0;
  std::string published;  // host port or range ("8080", "8000-8010"); empty when none
  std::string protocol;   // "tcp" for the short form; as written (possibly empty) in the long form
  std::string app_protocol;

  bool operator==(const ServicePort&) const = default;
};

struct ServiceVolume {
  std::string type;    // "volume", "bind", "tmpfs", "npipe", "cluster" or "image"
  std::string source;  // volume key or host path as written; empty for an anonymous volume
  std::string target;
  bool read_only = false;
  std::string consistency;
  std::string bind_propagation;
  bool bind_create_host_path = false;
  std::string bind_selinux;
  bool volume_nocopy = false;
  std::string volume_subpath;
  int64_t tmpfs_size = 0;
  uint32_t tmpfs_mode = 0;

  bool IsBind() const { return type == "bind"; }
  bool operator==(const ServiceVolume&) const = default;
};

struct HealthCheck {
  std::vector<std::string> test;  // ["CMD-SHELL", text] for the text form
  std::optional<std::chrono::nanoseconds> interval;
  std::optional<std::chrono::nanoseconds> timeout;
  std::optional<std::chrono::nanoseconds> start_period;
  std::optional<std::chrono::nanoseconds> start_interval;
  std::optional<uint64_t> retries;
  bool disable = false;
};

struct Resource {
  float cpus = 0;  // single precision, as Compose tooling holds CPU figures
  int64_t memory_bytes = 0;
  int64_t pids = 0;
};

struct Deploy {
  std::string mode;
  std::optional<int64_t> replicas;
  std::map<std::string, std::string> labels;
  std::optional<Resource> limits;
  std::optional<Resource> reservations;
  std::string restart_condition;  // deploy.restart_policy.condition
};

struct DependsOn {
  std::string condition = "service_started";
  bool required = true;
  bool restart = false;
};

struct ServiceNetwork {
  std::vector<std::string> aliases;
  std::string ipv4_address;
  std::string ipv6_address;
  int64_t priority = 0;
  std::string mac_address;
  std::vector<std::string> link_local_ips;
  std::map<std::string, std::string> driver_opts;
};

struct Build {
  std::string context;  // as written, "." when only a dockerfile is given
  std::string dockerfile;
  std::string dockerfile_inline;
  std::string target;
  std::map<std::string, std::optional<std::string>> args;
  std::map<std::string, std::string> labels;
  bool no_cache = false;
};

struct Service {
  std::string name;
  std::string image;
  std::optional<Build> build;
  std::optional<std::vector<std::string>> command;  // absent: the image's own
  std::optional<std::vector<std::string>> entrypoint;
  // A variable without a value (written as a bare name) takes it from the
  // interpolation variables when they have it, else stays without one.
  std::map<std::string, std::optional<std::string>> environment;
  std::map<std::string, std::string> labels;
  std::vector<ServicePort> ports;
  std::vector<ServiceVolume> volumes;
  std::optional<HealthCheck> healthcheck;
  std::string restart;
  std::optional<Deploy> deploy;
  std::optional<int64_t> scale;
  std::string network_mode;
  // Every service without network_mode is on at least "default".
  std::map<std::string, std::optional<ServiceNetwork>> networks;
  std::map<std::string, DependsOn> depends_on;
  std::string container_name;
  std::string pull_policy;
  std::string platform;
  std::string user;
  std::string working_dir;
  std::string hostname;
  bool privileged = false;
};

struct IpamPool {
  std::string subnet;
  std::string ip_range;
  std::string gateway;
  std::map<std::string, std::string> aux_addresses;
};

struct Network {
  std::string name;  // the declared name; "<project>_<key>" when none (the key for external)
  std::string driver;
  std::map<std::string, std::string> driver_opts;
  bool external = false;
  bool internal = false;
  bool attachable = false;
  std::optional<bool> enable_ipv6;
  std::map<std::string, std::string> labels;
  std::string ipam_driver;
  std::vector<IpamPool> ipam_config;
  std::map<std::string, std::string> ipam_options;
};

struct Volume {
  std::string name;  // as for networks
  std::string driver;
  std::map<std::string, std::string> driver_opts;
  bool external = false;
  std::map<std::string, std::string> labels;
};

struct Project {
  std::string name;
  std::vector<Service> services;  // in document order
  std::map<std::string, Network> networks;
  std::map<std::string, Volume> volumes;

  const Service* Find(std::string_view name) const;
};

struct LoadOptions {
  std::string project_name;  // wins over a "name" in the text
  Variables environment;     // the only source of variables
  // Values that refer to a variable `environment` lacks are left out, as if not
  // written: a stored file is checked for what does not depend on the variables
  // each deployment brings.
  bool skip_unset = false;
};

// Errors name the place: "services.web.ports.0: invalid hostPort: 99999",
// "error while interpolating services.web.image: required variable TAG is
// missing a value: set TAG".
Result<Project> Load(std::string_view text, const LoadOptions& options);

// The loader's refusal of a file that includes others.
inline constexpr std::string_view kIncludeNotSupported =
    "include is not supported: put every service in one file";
// Whether the loader takes a key at the top level or in a service, reading it
// or passing over it; a key it does not take fails the load.
bool LoaderTakesTopLevelKey(std::string_view key);
bool LoaderTakesServiceKey(std::string_view key);

// The most containers one service may run.
inline constexpr int kMaxReplicas = 50;
// What a service runs: a positive entry of `scales`, else deploy.replicas, else
// scale (each counted when at least 1), else 1.
int64_t DesiredReplicas(const Service& s, const std::map<std::string, int64_t>& scales = {});
// The first of those rules alone: the service's positive entry of `scales`,
// else `unscaled` (what it runs without one).
int64_t ScaledReplicas(const std::string& service, int64_t unscaled,
                       const std::map<std::string, int64_t>& scales);
// Fails for the first service that would run more than kMaxReplicas containers.
Status CheckReplicaCounts(const Project& p, const std::map<std::string, int64_t>& scales = {});

// Splits a command text as a POSIX shell would split its words (quotes and
// backslashes; no expansion).
Result<std::vector<std::string>> SplitCommand(std::string_view text);

// The short port syntax "[ip:][host[-range]:]container[-range][/protocol]", one
// entry per container port of a range.
Result<std::vector<ServicePort>> ParsePortSpec(std::string_view spec);

// The short volume syntax "source:target[:options]" or "target".
Result<ServiceVolume> ParseVolumeSpec(std::string_view spec);

// A service name the engine can carry in container names: letters, digits,
// '.', '_' and '-'.
bool IsServiceName(std::string_view s);
// A volume name as the engine accepts it: a letter or digit, then at least one
// more of letters, digits, '.', '_' and '-'; so never "..", never a "/".
bool IsVolumeName(std::string_view s);

}  // namespace vl::compose
