// Images across the fleet, registries, scanning, networks, volumes and volume files.
#include "internal/quorlane/api/core/groups.h"
#include "internal/quorlane/api/images/image_handlers.h"

namespace vl::api {

// Builds the table that maps a method and path pattern to a factory for the matching handler.
// Without a store or a link the table is empty, so none of these routes exist. With both, the base
// table is filled first, and the routes that ask a registry are added only when a registry client
// is present. A handler is created when its factory is called, not while the table is built, and
// the handlers share the same store and link.
PatternHandlers ImageRoutes(const Deps& d) {
  if (!d.st || !d.link) return {};
  store::Store& st = *d.st;
  link::Link& l = *d.link;
  const log::Logger& log = d.log;
  // The factories capture by reference, and log is itself a reference into d, so the Deps object,
  // its store and its link must still exist when a factory is called. The logger is then passed on
  // by value, while store and link stay references.
  PatternHandlers h{
      {"GET /api/images", [&] { return HandleListImages(st, l, log); }},
      {"POST /api/images/scan", [&] { return HandleScanImage(st, log); }},
      {"GET /api/images/scan", [&] { return HandleGetImageScan(st, log); }},
      {"GET /api/servers/{id}/images/{imageId}/inspect", [&] { return HandleInspectImage(l); }},
      {"POST /api/servers/{id}/images/pull", [&] { return HandlePullImage(st, l, log); }},
      {"DELETE /api/servers/{id}/images/{imageId}", [&] { return HandleRemoveImage(l); }},
      {"POST /api/servers/{id}/images/prune", [&] { return HandlePruneImages(l); }},
      {"GET /api/networks", [&] { return HandleListNetworks(st, l, log); }},
      {"POST /api/servers/{id}/networks", [&] { return HandleCreateNetwork(l); }},
      {"DELETE /api/servers/{id}/networks/{networkId}", [&] { return HandleRemoveNetwork(l); }},
      {"POST /api/servers/{id}/networks/{networkId}/connect",
       [&] { return HandleConnectContainerToNetwork(l); }},
      {"POST /api/servers/{id}/networks/{networkId}/disconnect",
       [&] { return HandleDisconnectContainerFromNetwork(l); }},
      {"GET /api/volumes", [&] { return HandleListVolumes(st, l, log); }},
      {"POST /api/servers/{id}/volumes", [&] { return HandleCreateVolume(l); }},
      {"GET /api/servers/{id}/volumes/{name}", [&] { return HandleInspectVolume(l); }},
      {"DELETE /api/servers/{id}/volumes/{name}", [&] { return HandleRemoveVolume(l); }},
      {"GET /api/servers/{id}/volumes/{name}/files", [&] { return HandleListVolumeFiles(l); }},
      {"GET /api/servers/{id}/volumes/{name}/files/content",
       [&] { return HandleReadVolumeFile(l); }},
      {"PUT /api/servers/{id}/volumes/{name}/files/content",
       [&] { return HandleWriteVolumeFile(st, l, log); }},
      {"POST /api/servers/{id}/volumes/{name}/clone",
       [&] { return HandleCloneVolume(st, l, log); }},
      {"GET /api/servers/{id}/ports/check", [&] { return HandleCheckPortConflict(st, log); }},
      {"GET /api/registries", [&] { return HandleListRegistries(st, log); }},
      {"POST /api/registries", [&] { return HandleCreateRegistry(st, log); }},
      {"DELETE /api/registries/{id}", [&] { return HandleDeleteRegistry(st, log); }},
  };
  // The routes that reach registries need the client.
  if (d.registry) {
    // This binds to the client itself and not to the pointer in d, so the client must outlive the
    // handlers built from it.
    const registryclient::Client& rc = *d.registry;
    h.emplace("GET /api/images/newer",
              [&st, &l, &rc, &log] { return HandleImageUpdateAvailable(st, l, rc, log); });
    h.emplace("GET /api/registries/search",
              [&st, &rc, &log] { return HandleSearchRegistries(st, rc, log); });
    h.emplace("GET /api/registries/tags",
              [&st, &rc, &log] { return HandleListImageTags(st, rc, log); });
  }
  return h;
}

}  // namespace vl::api
