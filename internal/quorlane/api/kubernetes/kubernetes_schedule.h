#pragma once
// The resource-fit estimate: a small first-fit scheduler over one snapshot of
// nodes and pods, and the namespace quota check. Pure functions; every list
// built here is fresh, no input object is changed. Internal to the api package.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/quorlane/kube/quantity.h"

namespace vl::api {

using ResourceList = std::map<std::string, kube::Quantity, std::less<>>;

struct schedulePreview {
  bool Fits = false;
  std::map<std::string, int> Placements;
  std::vector<std::string> Reasons;
};
nlohmann::ordered_json toJSON(const schedulePreview& p);

// A resource list of an object member ({"cpu": "1", ...}); entries that do not
// parse are left out.
ResourceList resourceListOf(const nlohmann::json& m);

ResourceList podRequests(const nlohmann::json& pod_spec);
void addResources(ResourceList& dst, const ResourceList& src);
void subtractResources(ResourceList& dst, const ResourceList& src);
bool fitsResources(const ResourceList& available, const ResourceList& request);
bool toleratesTaints(const nlohmann::json& pod_spec, const nlohmann::json& node);
bool eligibleNode(const nlohmann::json& pod_spec, const nlohmann::json& node);
schedulePreview estimateSchedule(const std::vector<nlohmann::json>& nodes,
                                 const std::vector<nlohmann::json>& pods, int32_t replicas,
                                 const nlohmann::json& pod_spec);
schedulePreview estimateUpdate(const std::vector<nlohmann::json>& nodes,
                               const std::vector<nlohmann::json>& pods,
                               const nlohmann::json& current, const nlohmann::json& desired,
                               int32_t replicas);
bool canReplaceInPlace(const nlohmann::json& deployment, int32_t replicas);
std::vector<std::string> quotaCheck(const std::vector<nlohmann::json>& quotas,
                                    const ResourceList& per_pod, int32_t replicas);

// What the estimate reads of a pod, so that a listing of many pods need not
// be held whole.
nlohmann::json slimPod(const nlohmann::json& pod);

}  // namespace vl::api
