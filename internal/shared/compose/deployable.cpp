/*
 * Decides what a deployment refuses of a loaded project. DeploymentRefusals runs the image, port
 * and mount checks on each service and collects their messages instead of stopping at the first,
 * while the single checks return one failure at a time.
 */
#include "internal/shared/compose/deployable.h"

#include "internal/shared/compose/strings.h"

namespace vl::compose {

Status CheckMount(const ServiceVolume& v, bool declared) {
  using internal::Quote;
  // The type is tested first, so a bind mount is refused for its type and not as an undeclared
  // volume.
  if (v.type != "volume")
    return Failf("unsupported volume type {} for {} (only named volumes are supported)",
                 Quote(v.type), Quote(v.target));
  // An anonymous volume has an empty source and is refused here with "" as its name.
  if (v.source.empty() || !declared)
    return Failf("volume {} not declared in the compose file's top-level volumes section",
                 Quote(v.source));
  return Ok();
}

Status CheckReplicaPorts(const Service& s, int64_t replicas) {
  // The count is the desired one, after scales are applied; a single replica may publish what it
  // likes.
  if (replicas <= 1) return Ok();
  for (const auto& p : s.ports)
    if (!p.published.empty() && p.published.find('-') == std::string::npos)
      return Failf("service {} publishes host port {}, so it can't run more than one replica",
                   internal::Quote(s.name), p.published);
  return Ok();
}

std::vector<Refusal> DeploymentRefusals(const Project& p,
                                        const std::map<std::string, int64_t>& scales) {
  std::vector<Refusal> out;
  for (const auto& s : p.services) {
    // An empty image is accepted when there is a build section.
    if (s.image.empty() && !s.build) out.push_back({s.name, "image", std::string(kNoImage)});
    if (auto st = CheckReplicaPorts(s, DesiredReplicas(s, scales)); !st)
      out.push_back({s.name, "ports", st.error().Message()});
    // Each refused mount adds its own entry, whereas the port check adds at most one per service.
    for (const auto& v : s.volumes)
      if (auto st = CheckMount(v, p.volumes.contains(v.source)); !st)
        out.push_back({s.name, "volumes", st.error().Message()});
  }
  return out;
}

}  // namespace vl::compose
