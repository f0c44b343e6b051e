#pragma once
// Constructors of the image, registry, scan, network, volume and volume-file
// handlers. Internal to the api package.

#include <string>
#include <string_view>

#include "internal/quorlane/api/core/handlers.h"
#include "internal/quorlane/link/link.h"

namespace vl::registryclient {
class Client;
}

namespace vl::api {

// images.cpp
Handler HandleListImages(store::Store& st, link::Link& l, log::Logger log);
Handler HandleInspectImage(link::Link& l);
Handler HandlePullImage(store::Store& st, link::Link& l, log::Logger log);
Handler HandleRemoveImage(link::Link& l);
Handler HandlePruneImages(link::Link& l);
Handler HandleImageUpdateAvailable(store::Store& st, link::Link& l,
                                   const registryclient::Client& rc, log::Logger log);

// registries.cpp
struct RegistryCreds {
  std::string Username;
  std::string Password;
  std::string URL;  // empty without a registry
  bool Found = false;
};
// The credentials of the registry of the query value `registryId`: empty
// without one; the error "registry not found" for a missing or unreadable one.
Result<RegistryCreds> ResolveCreds(const Request& r, store::Store& st);
// A registry record lends its credentials only to its own host: an error
// worded for the user when `ref` names another one (or does not parse).
Status CheckCredsHost(const RegistryCreds& c, std::string_view ref);
Handler HandleListRegistries(store::Store& st, log::Logger log);
Handler HandleCreateRegistry(store::Store& st, log::Logger log);
Handler HandleDeleteRegistry(store::Store& st, log::Logger log);
Handler HandleSearchRegistries(store::Store& st, const registryclient::Client& rc, log::Logger log);
Handler HandleListImageTags(store::Store& st, const registryclient::Client& rc, log::Logger log);

// image_scan.cpp
Handler HandleScanImage(store::Store& st, log::Logger log);
Handler HandleGetImageScan(store::Store& st, log::Logger log);

// networks.cpp
Handler HandleListNetworks(store::Store& st, link::Link& l, log::Logger log);
Handler HandleCreateNetwork(link::Link& l);
Handler HandleRemoveNetwork(link::Link& l);
Handler HandleConnectContainerToNetwork(link::Link& l);
Handler HandleDisconnectContainerFromNetwork(link::Link& l);

// volumes.cpp
Handler HandleListVolumes(store::Store& st, link::Link& l, log::Logger log);
Handler HandleCreateVolume(link::Link& l);
Handler HandleInspectVolume(link::Link& l);
Handler HandleRemoveVolume(link::Link& l);
Handler HandleCheckPortConflict(store::Store& st, log::Logger log);

// volume_files.cpp
Handler HandleListVolumeFiles(link::Link& l);
Handler HandleReadVolumeFile(link::Link& l);
Handler HandleWriteVolumeFile(store::Store& st, link::Link& l, log::Logger log);
Handler HandleCloneVolume(store::Store& st, link::Link& l, log::Logger log);

}  // namespace vl::api
