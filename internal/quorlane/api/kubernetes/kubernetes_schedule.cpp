/*
 * Estimates whether a number of Pod replicas would fit on the given nodes, and whether namespace
 * quotas have room for them. estimateSchedule filters the nodes by eligibility, takes the requests
 * of Pods already bound there off the allocatable amounts, then places replicas one by one on the
 * first node with room. estimateUpdate runs it without the deployment's own Pods and, where a
 * rolling update needs spare room, again with them for one extra Pod. Outcomes travel in a
 * schedulePreview, whose Reasons explain a refusal or qualify a success.
 */
#include "internal/quorlane/api/kubernetes/kubernetes_schedule.h"

#include <fmt/format.h>

#include "internal/quorlane/kube/selector.h"
#include "internal/shared/json/json.h"
#include "internal/shared/json/lenient.h"

namespace vl::api {
namespace {

using json = nlohmann::json;
using vl::json::lenient::at;
using vl::json::lenient::items;
using vl::json::lenient::text;

constexpr const char* kNoNode =
    "no ready, schedulable node matches the workload's node selectors and taints";
constexpr const char* kClosing =
    "estimate excludes admission changes, affinity, topology, and concurrent scheduling";
constexpr const char* kSurge =
    "no room for a rolling-update surge Pod beside the current Pods; free capacity, raise the "
    "deployment's maxUnavailable, or use the Recreate strategy";

}  // namespace

nlohmann::ordered_json toJSON(const schedulePreview& p) {
  // Created as an object up front, so a preview without placements serialises as {} and not as
  // null.
  nlohmann::ordered_json placements = nlohmann::ordered_json::object();
  for (const auto& [n, c] : p.Placements) placements[n] = c;
  return {{"fits", p.Fits}, {"placements", placements}, {"reasons", p.Reasons}};
}

ResourceList resourceListOf(const json& m) {
  ResourceList out;
  if (!m.is_object()) return out;
  for (const auto& [k, v] : m.items()) {
    if (!v.is_string() && !v.is_number_integer()) continue;
    // A whole number such as 2 is dumped to the text "2", so both forms go through one parser.
    auto q = kube::Quantity::Parse(v.is_string() ? v.get<std::string>() : vl::json::Dump(v));
    if (q) out[k] = *q;
  }
  return out;
}

// Init containers run before the app containers, so for each resource the Pod needs the larger of
// the containers' sum and the biggest single init request. Overhead comes on top and must be added
// after that maximum, or a large init request would swallow it. Containers of 200m and 300m with
// an init container of 1 CPU and 100m overhead give max(500m, 1) + 100m = 1100m.
ResourceList podRequests(const json& spec) {
  ResourceList out;
  for (const auto& c : items(spec, "containers"))
    addResources(out, resourceListOf(at(at(c, "resources"), "requests")));
  for (const auto& c : items(spec, "initContainers")) {
    for (const auto& [k, q] : resourceListOf(at(at(c, "resources"), "requests"))) {
      auto it = out.find(k);
      if (it == out.end() || q > it->second) out[k] = q;
    }
  }
  addResources(out, resourceListOf(at(spec, "overhead")));
  return out;
}

void addResources(ResourceList& dst, const ResourceList& src) {
  for (const auto& [k, q] : src) {
    auto it = dst.find(k);
    if (it == dst.end())
      dst[k] = q;
    else
      it->second += q;
  }
}

void subtractResources(ResourceList& dst, const ResourceList& src) {
  for (const auto& [k, q] : src) {
    auto it = dst.find(k);
    // A resource that dst does not list is skipped, so a node gains no entry for something it did
    // not report as allocatable.
    if (it != dst.end()) it->second -= q;
  }
}

bool fitsResources(const ResourceList& available, const ResourceList& request) {
  for (const auto& [k, q] : request) {
    auto it = available.find(k);
    // A resource the node does not list counts as no room, even for a request of zero; an exactly
    // equal amount still fits.
    if (it == available.end() || it->second < q) return false;
  }
  return true;
}

bool toleratesTaints(const json& spec, const json& node) {
  for (const auto& t : items(at(node, "spec"), "taints")) {
    std::string effect = text(t, "effect");
    // Other effects, such as PreferNoSchedule, do not keep a Pod off the node.
    if (effect != "NoSchedule" && effect != "NoExecute") continue;
    bool ok = false;
    for (const auto& tol : items(spec, "tolerations")) {
      std::string te = text(tol, "effect");
      // A toleration without an effect covers both blocking effects.
      if (!te.empty() && te != effect) continue;
      std::string key = text(tol, "key");
      if (text(tol, "operator") == "Exists") {
        // Exists ignores the taint's value, and without a key it matches any taint key.
        ok = key.empty() || key == text(t, "key");
      } else {
        ok = key == text(t, "key") && text(tol, "value") == text(t, "value");
      }
      if (ok) break;
    }
    if (!ok) return false;
  }
  return true;
}

bool eligibleNode(const json& spec, const json& node) {
  const json& ns = at(node, "spec");
  if (at(ns, "unschedulable").is_boolean() && at(ns, "unschedulable").get<bool>()) return false;
  // Stays false if the node reports no Ready condition at all, which rules it out just like a
  // status other than "True".
  bool ready = false;
  for (const auto& c : items(at(node, "status"), "conditions"))
    if (text(c, "type") == "Ready" && text(c, "status") == "True") ready = true;
  if (!ready || !toleratesTaints(spec, node)) return false;
  std::string name = text(at(node, "metadata"), "name");
  std::string want = text(spec, "nodeName");
  if (!want.empty() && want != name) return false;
  kube::Labels labels = kube::LabelsOf(node);
  const json& sel = at(spec, "nodeSelector");
  if (sel.is_object()) {
    for (const auto& [k, v] : sel.items()) {
      auto it = labels.find(k);
      std::string have = it == labels.end() ? "" : it->second;
      if (!v.is_string() || have != v.get<std::string>()) return false;
    }
  }
  return true;
}

schedulePreview estimateSchedule(const std::vector<json>& nodes, const std::vector<json>& pods,
                                 int32_t replicas, const json& spec) {
  schedulePreview out;
  // Remaining room per eligible node. Having an entry here is also the mark of eligibility: the
  // loops below skip Pods and nodes whose name is not found.
  std::map<std::string, ResourceList, std::less<>> free;
  for (const auto& n : nodes) {
    if (!eligibleNode(spec, n)) continue;
    free[text(at(n, "metadata"), "name")] = resourceListOf(at(at(n, "status"), "allocatable"));
  }
  if (free.empty()) {
    out.Reasons.push_back(kNoNode);
    return out;
  }
  for (const auto& p : pods) {
    std::string node = text(at(p, "spec"), "nodeName");
    std::string phase = text(at(p, "status"), "phase");
    // Unbound Pods occupy no node and finished ones no longer hold their requests. A Pending Pod
    // that is already bound still counts.
    if (node.empty() || phase == "Succeeded" || phase == "Failed") continue;
    auto it = free.find(node);
    if (it == free.end()) continue;
    subtractResources(it->second, podRequests(at(p, "spec")));
  }
  ResourceList per = podRequests(spec);
  for (int32_t i = 0; i < replicas; ++i) {
    bool placed = false;
    // Walks the input vector and not the name-sorted map, so the caller's list order decides which
    // node fills up first.
    for (const auto& n : nodes) {
      std::string name = text(at(n, "metadata"), "name");
      auto it = free.find(name);
      if (it == free.end() || !fitsResources(it->second, per)) continue;
      subtractResources(it->second, per);
      ++out.Placements[name];
      placed = true;
      break;
    }
    if (!placed) {
      // Here i equals the number of replicas already placed. The replicas are identical, so a
      // later one could not fit either; Placements keeps the partial result while Fits stays
      // false.
      out.Reasons.push_back(
          fmt::format("only {} of {} replicas fit current node requests and allocatable resources",
                      i, replicas));
      return out;
    }
  }
  out.Fits = true;
  out.Reasons.push_back(kClosing);
  return out;
}

// Tells whether an old Pod may go before its replacement starts, so that no extra room is needed.
// Percentages round down: the default 25% gives 3 * 25 / 100 = 0 for three replicas but 1 for
// four.
bool canReplaceInPlace(const json& d, int32_t replicas) {
  const json& strategy = at(at(d, "spec"), "strategy");
  if (text(strategy, "type") == "Recreate") return true;
  json mu = at(at(strategy, "rollingUpdate"), "maxUnavailable");
  if (mu.is_null()) mu = "25%";
  int64_t scaled = 0;
  if (mu.is_number_integer()) {
    scaled = mu.get<int64_t>();
  } else if (mu.is_string()) {
    std::string s = mu.get<std::string>();
    bool pct = !s.empty() && s.back() == '%';
    if (pct) s.pop_back();
    // Nine digits at most keep stoll in range and the product with a 32-bit replica count inside
    // int64_t. Signs and spaces are refused as well.
    if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos)
      return false;
    int64_t v = std::stoll(s);
    if (!pct) return false;  // a whole number written as text is not an int-or-string int
    scaled = v * replicas / 100;
  } else {
    return false;
  }
  return scaled > 0;
}

schedulePreview estimateUpdate(const std::vector<json>& nodes, const std::vector<json>& pods,
                               const json& current, const json& desired, int32_t replicas) {
  std::vector<json> rest;
  auto sel = kube::Selector::FromLabelSelector(at(at(current, "spec"), "selector"));
  std::string ns = text(at(current, "metadata"), "namespace");
  for (const auto& p : pods) {
    // Pods of the current deployment are left out, as the update replaces them. Without a usable
    // selector none are, and their requests stay counted.
    if (sel && text(at(p, "metadata"), "namespace") == ns && sel->Matches(kube::LabelsOf(p)))
      continue;
    rest.push_back(p);
  }
  const json& dt = at(at(desired, "spec"), "template");
  schedulePreview out = estimateSchedule(nodes, rest, replicas, at(dt, "spec"));
  // The surge check matters only if the final state fits, the template really changes, and the
  // strategy allows no Pod to be taken down first.
  if (out.Fits && !kube::SemanticEqual(at(at(current, "spec"), "template"), dt) &&
      !canReplaceInPlace(current, replicas)) {
    // Uses the full Pod list, because the old Pods still hold their room while the first new one
    // starts.
    schedulePreview surge = estimateSchedule(nodes, pods, 1, at(dt, "spec"));
    if (!surge.Fits) {
      out.Fits = false;
      // Goes in front so the cause is read first; the closing caveat stays last.
      out.Reasons.insert(out.Reasons.begin(), kSurge);
    }
  }
  return out;
}

std::vector<std::string> quotaCheck(const std::vector<json>& quotas, const ResourceList& per_pod,
                                    int32_t replicas) {
  // Hard limits under other keys, such as a Pod count, are not checked here.
  static constexpr std::pair<const char*, const char*> kPairs[] = {
      {"requests.cpu", "cpu"},
      {"requests.memory", "memory"},
      {"limits.cpu", "cpu"},
      {"limits.memory", "memory"},
  };
  std::vector<std::string> out;
  for (const auto& q : quotas) {
    ResourceList hard = resourceListOf(at(at(q, "status"), "hard"));
    ResourceList used = resourceListOf(at(at(q, "status"), "used"));
    for (auto [key, res] : kPairs) {
      auto h = hard.find(key);
      auto pp = per_pod.find(res);
      if (h == hard.end() || pp == per_pod.end()) continue;
      kube::Quantity projected;
      if (auto u = used.find(key); u != used.end()) projected = u->second;
      // Usage missing from the status counts as zero, and landing exactly on the hard limit is
      // allowed.
      projected += pp->second.Times(replicas);
      if (projected > h->second)
        out.push_back(fmt::format("quota {}: {} would exceed {}", text(at(q, "metadata"), "name"),
                                  key, h->second.String()));
    }
  }
  return out;
}

// Must stay in step with the Pod fields that estimateSchedule, estimateUpdate and podRequests
// read. A field they start to use but that is not copied here would look absent on slimmed Pods
// and change the estimate without an error.
json slimPod(const json& pod) {
  json out = json::object();
  const json& m = at(pod, "metadata");
  out["metadata"] = {{"namespace", at(m, "namespace")}, {"labels", at(m, "labels")}};
  const json& s = at(pod, "spec");
  json spec = json::object();
  spec["nodeName"] = at(s, "nodeName");
  spec["overhead"] = at(s, "overhead");
  for (const char* list : {"containers", "initContainers"}) {
    json cs = json::array();
    for (const auto& c : items(s, list))
      cs.push_back({{"resources", {{"requests", at(at(c, "resources"), "requests")}}}});
    spec[list] = std::move(cs);
  }
  out["spec"] = std::move(spec);
  out["status"] = {{"phase", at(at(pod, "status"), "phase")}};
  return out;
}

}  // namespace vl::api
