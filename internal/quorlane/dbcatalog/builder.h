/*
 * Declares an in-memory model of a Compose file, the Builder that fills it, and the templates and
 * command sets of the engines. A template hands its services to primary or addService and requests
 * passwords through secret; the results gather in the Builder's file and plan. Engine::Render then
 * passes file to Marshal and returns plan with the YAML in it.
 */
#pragma once
// The one builder every engine template writes its services through, so that
// ports, restart policy, limits, health-check timings, labels and volumes
// follow the same rules for all engines. Internal to the catalog.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/quorlane/dbcatalog/catalog.h"

namespace vl::dbcatalog {

// Builder::health fills this by position, so reordering the fields would put values in the wrong
// places.
struct Healthcheck {
  std::vector<std::string> Test;
  std::string Interval;
  std::string Timeout;
  int64_t Retries = 0;
  std::string StartPeriod;
};

// Also filled by position, CPUs before Memory, in Builder::resourceLimits.
struct Limits {
  std::string CPUs;  // empty: not written
  std::string Memory;
};

struct Deploy {
  Limits Limit;
  // Set by resourceLimits for the production profile only.
  std::optional<Limits> Reservation;
};

struct Service {
  std::string Image;
  std::vector<std::string> Command;
  std::map<std::string, std::string> Environment;
  std::vector<std::string> Ports;
  std::vector<std::string> Volumes;
  std::map<std::string, std::string> DependsOn;  // service -> condition
  // Set by addService, which overwrites a template's value.
  std::string Restart;
  std::optional<Healthcheck> Health;
  // A template may set its own limits; left empty, addService applies the full ones. The type is
  // qualified because the member shares its name.
  std::optional<dbcatalog::Deploy> Deploy;
  std::map<std::string, std::string> Labels;
};

struct ComposeFile {
  std::map<std::string, Service> Services;
  std::map<std::string, bool> Volumes;  // names; the body is always null
};
Result<std::string> Marshal(const ComposeFile& f);

using VolumeMap = std::map<std::string, std::string>;  // name -> path in the container

// Serves a single rendering. It keeps references to the engine and the options, so both must
// outlive it, whereas the image and data path are its own copies.
class Builder {
 public:
  Builder(const Engine& e, const Options& opts, std::string image, std::string data_path);

  Service& primary(const std::string& name, Service s, const VolumeMap& volumes);
  Service& addService(const std::string& name, Service s, const VolumeMap& volumes);
  std::string secret(const std::string& env, const std::string& kind, const std::string& name,
                     const std::string& username);
  std::string adminPassword();
  int64_t memoryMB(int64_t floor, double factor) const;
  dbcatalog::Deploy resourceLimits(int64_t memory_mb, double cpus) const;
  Healthcheck health(std::string start_period, std::vector<std::string> test) const;
  std::string hostBinding() const;
  std::string restartPolicy() const;

  const Engine& engine;
  const Options& opts;
  const std::string image;
  const std::string dataPath;
  ComposeFile file;
  Plan plan;
};

// The CPU count in its shortest plain decimal form (1, 0.5, 1.25).
std::string FormatCPUs(double cpus);

// The templates.
Status buildPostgres(Builder& b);
// Takes a flavour and returns the template to run, unlike the plain functions around it, which are
// templates themselves.
BuildFunc buildMySQL(std::string flavour);
Status buildMSSQL(Builder& b);
Status buildCockroach(Builder& b);
Status buildMongo(Builder& b);
Status buildCouch(Builder& b);
Status buildCassandra(Builder& b);
BuildFunc buildRedis(std::string name);
Status buildMemcached(Builder& b);
Status buildClickHouse(Builder& b);
Status buildGigAPI(Builder& b);
Status buildInflux(Builder& b);
Status buildQdrant(Builder& b);
Status buildMilvus(Builder& b);
Status buildWeaviate(Builder& b);
Status buildChroma(Builder& b);

// The command sets.
struct CommandSet {
  // Must be in lower case, as must the prefix: Normalize lowercases the username before comparing.
  std::vector<std::string> reservedUsernames;
  std::string reservedPrefix;
  std::function<Result<Command>(const CommandContext&)> rotate;
  std::function<Result<Command>(const CommandContext&, std::string_view user,
                                std::string_view password,
                                std::chrono::system_clock::time_point expires)>
      createTemp;
  std::function<Result<Command>(const CommandContext&, std::string_view user)> dropTemp;
};
// Normalize accepts an engine whose command set is null and then skips the reserved name check.
const CommandSet* postgresCommands();
const CommandSet* mysqlCommands(std::string_view flavour);  // "mysql" or "mariadb"
const CommandSet* mssqlCommands();
const CommandSet* cockroachCommands();
const CommandSet* mongoCommands();
const CommandSet* couchCommands();
const CommandSet* clickhouseCommands();
const CommandSet* influxCommands();

}  // namespace vl::dbcatalog
