// The cluster overview and pod logs: read-only, for every signed-in user.
#include <charconv>

#include "internal/quorlane/api/kubernetes/kubernetes.h"
#include "internal/quorlane/api/kubernetes/kubernetes_schedule.h"
#include "internal/shared/json/lenient.h"

namespace vl::api {
namespace {

using json = nlohmann::json;
using vl::json::lenient::at;
using vl::json::lenient::items;
using vl::json::lenient::num;
using vl::json::lenient::text;
using ojson = nlohmann::ordered_json;

// Reads a cluster and reshapes its answers into the small JSON the overview shows, and passes on a
// pod's recent log as plain text. The overview makes five bounded list calls and one optional
// metrics call, then walks each list with lenient accessors, so a missing field becomes an empty
// or default value and not an error. A failed list ends the request, while missing metrics only
// leave out the usage. Nothing is kept between requests.
constexpr int64_t kOverviewLimit = 500;
// 1048576 bytes; a longer log is cut to this size.
constexpr size_t kLogCap = 1 << 20;

// The API server sends a continue token when a list was cut at the limit, so a non-empty one means
// that more items exist.
bool hasContinue(const json& list) {
  return !text(at(list, "metadata"), "continue").empty();
}

// A quantity's canonical text, or the text as sent when it does not parse.
std::string quantityText(const json& v) {
  // A missing field and a number both come back empty. A string is normalised, so "0.5" CPU
  // becomes "500m".
  if (!v.is_string()) return "";
  auto q = kube::Quantity::Parse(v.get<std::string>());
  return q ? q->String() : v.get<std::string>();
}

}  // namespace

// Empty strings and a zero count mean that nothing was requested.
struct WorkloadResources {
  std::string cpu, memory, gpu_resource;
  int64_t gpu_count = 0;
};

WorkloadResources workloadResources(const json& containers) {
  WorkloadResources out;
  // Only the first container is read, the same one the overview takes the image from; sidecars do
  // not count.
  if (!containers.is_array() || containers.empty()) return out;
  const json& req = at(at(containers[0], "resources"), "requests");
  if (!req.is_object()) return out;
  for (const auto& [k, v] : req.items()) {
    if (k == "cpu") {
      out.cpu = quantityText(v);
    } else if (k == "memory") {
      out.memory = quantityText(v);
    } else if (k.find("gpu") != std::string::npos && v.is_string()) {
      auto q = kube::Quantity::Parse(v.get<std::string>());
      out.gpu_resource = k;
      // A fraction is rounded up, and a text that does not parse counts as zero.
      out.gpu_count = q ? q->CeilInt() : 0;
    }
  }
  return out;
}

// An empty result makes the overview list all namespaces.
std::string namespaceParam(const Request& r) {
  return r.QueryValue("namespace");
}

void KubernetesAPI::overview(Request& r, Response& w) const {
  auto cl = client(r.ctx, r.PathValue("id"));
  if (!cl) return error(w, cl.error());
  auto& c = *cl->client;
  std::string ns = namespaceParam(r);
  kube::ListOptions lo;
  lo.limit = kOverviewLimit;
  // The positions tie the two arrays together: 0 namespaces, 1 nodes, 2 deployments, 3 pods, 4
  // events. Reordering one means changing the indexes used below.
  json lists[5];
  const kube::Resource* res[5] = {&kube::kNamespaces, &kube::kNodes, &kube::kDeployments,
                                  &kube::kPods, &kube::kEvents};
  bool truncated = false;
  for (int i = 0; i < 5; ++i) {
    // The first two kinds belong to no namespace, so the filter applies from index 2 on.
    auto l = c.List(r.ctx, *res[i], i < 2 ? "" : ns, lo);
    if (!l) return error(w, l.error());
    truncated = truncated || hasContinue(*l);
    lists[i] = std::move(*l);
  }

  // Usage only when the metrics API answers in its own shape.
  std::map<std::string, ojson> usage;
  // A cluster without a metrics service answers with an error here; the overview is then built
  // without usage.
  if (auto m = c.RawGet(r.ctx, "/apis/metrics.k8s.io/v1beta1/nodes");
      m && m->is_object() && at(*m, "items").is_array()) {
    std::map<std::string, ojson> got;
    bool ok = true;
    for (const auto& it : (*m)["items"]) {
      const json& u = at(it, "usage");
      std::string name = text(at(it, "metadata"), "name");
      if (!u.is_object() || name.empty()) {
        // One odd entry discards the whole answer, so usage is shown from a well-formed reply or
        // not at all.
        ok = false;
        break;
      }
      ojson one = ojson::object();
      for (const auto& [k, v] : u.items()) {
        if (!v.is_string()) {
          ok = false;
          // Leaves only the inner loop; the partial entry is still stored in got, but ok is false
          // by then and got is dropped.
          break;
        }
        one[k] = v;
      }
      got[name] = std::move(one);
    }
    if (ok) usage = std::move(got);
  }

  ojson out = ojson::object();
  ojson names = ojson::array();
  for (const auto& n : items(lists[0], "items")) names.push_back(text(at(n, "metadata"), "name"));
  out["namespaces"] = std::move(names);

  ojson nodes = ojson::array();
  for (const auto& n : items(lists[1], "items")) {
    std::string name = text(at(n, "metadata"), "name");
    // A node that reports no Ready condition counts as not ready.
    bool ready = false;
    for (const auto& cond : items(at(n, "status"), "conditions"))
      if (text(cond, "type") == "Ready" && text(cond, "status") == "True") ready = true;
    const json& alloc = at(at(n, "status"), "allocatable");
    std::string cpu = quantityText(at(alloc, "cpu")), mem = quantityText(at(alloc, "memory"));
    ojson gpu = ojson::object();
    if (alloc.is_object())
      for (const auto& [k, v] : alloc.items())
        if (k.find("gpu") != std::string::npos) gpu[k] = quantityText(v);
    ojson node = {{"name", name},
                  {"ready", ready},
                  {"cpu", cpu.empty() ? "0" : cpu},
                  {"memory", mem.empty() ? "0" : mem},
                  {"gpu", gpu}};
    if (auto u = usage.find(name); u != usage.end() && !u->second.empty())
      node["usage"] = u->second;
    nodes.push_back(std::move(node));
  }
  out["nodes"] = std::move(nodes);

  ojson deps = ojson::array();
  for (const auto& d : items(lists[2], "items")) {
    const json& spec = at(d, "spec");
    const json& st = at(d, "status");
    // Kubernetes runs one replica when the field is unset, hence the default of 1.
    int64_t desired = num(spec, "replicas", 1);
    // Also progressing while the controller lags behind the spec: with generation 2 and observed
    // generation 1, the available count still describes the older spec.
    std::string status =
        num(st, "availableReplicas", 0) < desired ||
                num(st, "observedGeneration", 0) < num(at(d, "metadata"), "generation", 0)
            ? "Progressing"
            : "Available";
    // A failed Progressing condition overrides both results with its reason; with several, the
    // last one wins.
    for (const auto& cond : items(st, "conditions"))
      if (text(cond, "type") == "Progressing" && text(cond, "status") == "False")
        status = text(cond, "reason");
    const json& cs = at(at(at(spec, "template"), "spec"), "containers");
    WorkloadResources wr = workloadResources(cs);
    std::string image = cs.is_array() && !cs.empty() ? text(cs[0], "image") : "";
    deps.push_back({{"name", text(at(d, "metadata"), "name")},
                    {"namespace", text(at(d, "metadata"), "namespace")},
                    {"ready", num(st, "readyReplicas", 0)},
                    {"replicas", desired},
                    {"image", image},
                    {"cpu", wr.cpu},
                    {"memory", wr.memory},
                    {"gpuResource", wr.gpu_resource},
                    {"gpuCount", wr.gpu_count},
                    {"status", status},
                    {"managed", isManaged(d)}});
  }
  out["deployments"] = std::move(deps);

  ojson pods = ojson::array();
  for (const auto& p : items(lists[3], "items")) {
    std::string reason;
    // The first waiting container gives the reason; running ones before it are passed over.
    for (const auto& cs : items(at(p, "status"), "containerStatuses")) {
      const json& waiting = at(at(cs, "state"), "waiting");
      if (waiting.is_object()) {
        reason = text(waiting, "reason");
        break;
      }
    }
    pods.push_back({{"name", text(at(p, "metadata"), "name")},
                    {"namespace", text(at(p, "metadata"), "namespace")},
                    {"phase", text(at(p, "status"), "phase")},
                    {"reason", reason},
                    {"node", text(at(p, "spec"), "nodeName")}});
  }
  out["pods"] = std::move(pods);

  ojson events = ojson::array();
  for (const auto& e : items(lists[4], "items")) {
    std::string t = text(e, "lastTimestamp");
    events.push_back({{"namespace", text(at(e, "metadata"), "namespace")},
                      {"reason", text(e, "reason")},
                      {"message", text(e, "message")},
                      {"object", text(at(e, "involvedObject"), "name")},
                      {"type", text(e, "type")},
                      {"time", t.empty() ? ojson() : ojson(t)}});
  }
  out["events"] = std::move(events);
  out["truncated"] = truncated;
  httpserver::WriteJSON(w, 200, out);
}

void KubernetesAPI::podLogs(Request& r, Response& w) const {
  auto cl = client(r.ctx, r.PathValue("id"));
  if (!cl) return error(w, cl.error());
  kube::LogOptions o;
  o.tail_lines = 200;
  if (std::string lines = r.QueryValue("lines"); !lines.empty()) {
    int64_t n = 0;
    // The whole text must be consumed: "1.5" stops at the dot and is refused, and a number too
    // large for 64 bits sets ec.
    auto [p, ec] = std::from_chars(lines.data(), lines.data() + lines.size(), n);
    if (ec != std::errc() || p != lines.data() + lines.size() || n < 1 || n > 1000)
      return httpserver::Error(w, "lines must be between 1 and 1000", 400);
    o.tail_lines = n;
  }
  // May be empty; for a pod with several containers the cluster then refuses and names the
  // choices.
  o.container = r.QueryValue("container");
  auto log = cl->client->Logs(r.ctx, r.PathValue("namespace"), r.PathValue("pod"), o, kLogCap);
  if (!log) return error(w, log.error());
  w.status = 200;
  w.headers.Set("Content-Type", "text/plain; charset=utf-8");
  w.body = std::move(*log);
}

}  // namespace vl::api
