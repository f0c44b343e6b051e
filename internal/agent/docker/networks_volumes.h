#pragma once
// Networks and named volumes of the local engine, with the containers that use
// each volume.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/agent/docker/client.h"
#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"

namespace vl::agent::docker {

struct NetworkSummary {
  std::string ID, Name, Driver, Scope;
  bool Internal = false;
  std::map<std::string, std::string> Labels;
  std::vector<std::string> ContainerIDs;
};

struct VolumeSummary {
  std::string Name, Driver, Mountpoint;
  std::map<std::string, std::string> Labels;
  int64_t SizeBytes = 0;
  std::vector<std::string> InUseBy;
  int64_t CreatedUnix = 0;
};

struct VolumeInspection {
  bool Found = false;
  std::string ErrorMessage;
  VolumeSummary Volume;
};

using VolumeUsage = std::map<std::string, std::vector<std::string>>;

Result<std::vector<NetworkSummary>> ListNetworks(const Context& ctx, Client& c);
Result<std::string> CreateNetwork(const Context& ctx, Client& c, const std::string& name,
                                  const std::string& driver, bool internal,
                                  const std::map<std::string, std::string>& labels);
Status RemoveNetwork(const Context& ctx, Client& c, const std::string& id);
// The engine's network connect and disconnect.
Status ConnectNetwork(const Context& ctx, Client& c, const std::string& network,
                      const std::string& container);
Status DisconnectNetwork(const Context& ctx, Client& c, const std::string& network,
                         const std::string& container, bool force);

// Volume name to the ids of the containers (running or not) that mount it.
Result<VolumeUsage> volumeUsage(const Context& ctx, Client& c);
VolumeSummary summarizeVolume(const nlohmann::json& volume, const VolumeUsage& usage);
Result<std::vector<VolumeSummary>> ListVolumes(const Context& ctx, Client& c);
// Names that are not the engine's volume names ("..", "a/b") never reach its URLs.
Status CheckVolumeName(const std::string& name);
// Never fails: an error is Found=false with its text.
VolumeInspection InspectVolume(const Context& ctx, Client& c, const std::string& name);
Status CreateVolume(const Context& ctx, Client& c, const std::string& name,
                    const std::string& driver, const std::map<std::string, std::string>& labels);
Status RemoveVolume(const Context& ctx, Client& c, const std::string& name, bool force);

}  // namespace vl::agent::docker
