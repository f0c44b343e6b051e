// Managed workloads: a short request becomes (or changes) a Deployment with
// one container, after the fit estimate and, on creation, the quota check.
#include <fmt/format.h>

#include "internal/quorlane/api/core/body_fields.h"
#include "internal/quorlane/api/kubernetes/kubernetes.h"
#include "internal/quorlane/api/kubernetes/kubernetes_schedule.h"
#include "internal/shared/text/ids.h"

namespace vl::api {

using json = nlohmann::json;

namespace {

constexpr size_t kWorkloadBodyLimit = 8192;
// Nodes and pods are read in pages and only what the estimate reads of a pod
// is kept. Large pages: the client's token bucket paces every page.
constexpr int64_t kPodPage = 5000;

// The request that created a managed Deployment, so that a create whose answer was lost can
// tell its own object from one somebody else made under the same name.
constexpr const char* kCreateRequestAnnotation = "vantorelwick.io/create-request";

// Whether `found` is the Deployment the request asks for: managed, its "app" label, and the
// replicas, image and resources written for it.
bool sameWorkload(const json& found, const json& desired) {
  // A missing path reads as null, so a field absent from both sides counts as equal and one absent
  // from a single side as different. Values are compared as JSON, not as quantities: "1" and
  // "1000m" differ.
  auto at = [](const json& j, const char* p) {
    auto ptr = json::json_pointer(p);
    return j.contains(ptr) ? j.at(ptr) : json();
  };
  return isManaged(found) &&
         at(found, "/metadata/labels/app") == at(desired, "/metadata/labels/app") &&
         at(found, "/spec/replicas") == at(desired, "/spec/replicas") &&
         at(found, "/spec/template/spec/containers/0/image") ==
             at(desired, "/spec/template/spec/containers/0/image") &&
         at(found, "/spec/template/spec/containers/0/resources") ==
             at(desired, "/spec/template/spec/containers/0/resources");
}

}  // namespace

// One to 63 characters, lowercase letters, digits and hyphens, with no hyphen at either end:
// "web-1" passes, while "Web", "-web" and "a.b" fail.
bool dnsLabel(std::string_view s) {
  if (s.empty() || s.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(s.front()) || !alnum(s.back())) return false;
  for (char c : s)
    if (!alnum(c) && c != '-') return false;
  return true;
}

// The checks run in order and the first that fails gives the message. The list returned holds the
// amounts for one replica; workload() writes it as both requests and limits and passes it to the
// quota check with the replica count.
Result<ResourceList> validateWorkload(const std::string& ns, const std::string& name,
                                      const std::string& image, int32_t replicas,
                                      const std::string& cpu, const std::string& memory,
                                      const std::string& gpu_resource, int64_t gpu_count) {
  if (!dnsLabel(name) || !dnsLabel(ns))
    return Fail(Error("name and namespace must be valid Kubernetes DNS labels"));
  if (image.empty() || image.size() > 512 || image.find_first_of(" \n\t") != std::string::npos)
    return Fail(Error("valid image reference is required"));
  if (replicas < 1 || replicas > 50) return Fail(Error("replicas must be between 1 and 50"));
  if (cpu.empty() || memory.empty()) return Fail(Error("CPU and memory requests are required"));
  auto c = kube::Quantity::Parse(cpu);
  // Sign() also turns away a quantity that parses but is zero or negative, such as "0".
  if (!c || c->Sign() <= 0) return Fail(Error("invalid CPU request"));
  auto m = kube::Quantity::Parse(memory);
  if (!m || m->Sign() <= 0) return Fail(Error("invalid memory request"));
  if (gpu_count < 0 || gpu_count > 8) return Fail(Error("GPU count must be between 0 and 8"));
  ResourceList out{{"cpu", *c}, {"memory", *m}};
  if (gpu_count > 0) {
    // The name needs both a slash and "gpu": "example.com/gpu" passes and plain "gpu" does not.
    // With a count of 0 the name is neither checked nor used.
    if (gpu_resource.find('/') == std::string::npos ||
        gpu_resource.find("gpu") == std::string::npos)
      return Fail(Error("select an advertised GPU resource"));
    out[gpu_resource] = kube::Quantity::FromInt(gpu_count);
  }
  return out;
}

// The first dryRun parameter decides and only the exact value "true" turns it on, so "dryRun=1" is
// a real write, as is "dryRun=false&dryRun=true".
bool dryRun(const Request& r) {
  for (const auto& [k, v] : r.Query())
    if (k == "dryRun") return v == "true";
  return false;
}

json resourceJSON(const ResourceList& l) {
  json out = json::object();
  for (const auto& [k, q] : l) out[k] = q.String();
  return out;
}

// Serves both creation and update. Input is validated before the cluster is contacted, and the
// namespace, fit and quota checks all come before the single write, so a refusal on any of them
// leaves the cluster unchanged. A dry run passes through the same checks and differs only in the
// flag given to the write, the missing marker, the status and the missing audit entry.
void KubernetesAPI::workload(Request& r, Response& w) const {
  bool update = r.method == "PUT";
  auto body = decodeLimited(r.body, kWorkloadBodyLimit);
  workloadRequest req;
  // The shape is tested before the field readers run, so an array or a scalar never reaches them;
  // JSON null is let through.
  if (!body || !(body->is_object() || body->is_null()) ||
      !body::String(*body, "namespace", req.Namespace) || !body::String(*body, "name", req.Name) ||
      !body::String(*body, "image", req.Image) || !body::Int(*body, "replicas", req.Replicas) ||
      !body::String(*body, "cpu", req.CPU) || !body::String(*body, "memory", req.Memory) ||
      !body::String(*body, "gpuResource", req.GPUResource) ||
      !body::Int(*body, "gpuCount", req.GPUCount))
    return httpserver::Error(w, "invalid request body", 400);
  auto resources = validateWorkload(req.Namespace, req.Name, req.Image, req.Replicas, req.CPU,
                                    req.Memory, req.GPUResource, req.GPUCount);
  if (!resources) return httpserver::Error(w, resources.error().Message(), 400);
  std::string id(r.PathValue("id"));
  auto cl = client(r.ctx, id);
  if (!cl) return error(w, cl.error());
  // c refers to the client held by cl, so cl has to stay alive until the last call.
  auto& c = *cl->client;
  // Reading the namespace first gives a missing one its own error, before the costlier node and
  // pod lists.
  if (auto n = c.Get(r.ctx, kube::kNamespaces, "", req.Namespace); !n) return error(w, n.error());

  // The same labels go on the Deployment, its selector and its pod template. Kubernetes refuses a
  // Deployment whose selector does not match its template's labels, so the three must change
  // together.
  json labels = {{std::string(kManagedByLabel), std::string(kManagedByValue)}, {"app", req.Name}};
  // Requests and limits get the same amounts. For extended resources such as GPUs Kubernetes
  // requires the two to be equal.
  json res = resourceJSON(*resources);
  json desired = {
      {"apiVersion", "apps/v1"},
      {"kind", "Deployment"},
      {"metadata", {{"name", req.Name}, {"namespace", req.Namespace}, {"labels", labels}}},
      {"spec",
       {{"replicas", req.Replicas},
        {"selector", {{"matchLabels", labels}}},
        {"template",
         {{"metadata", {{"labels", labels}}},
          {"spec",
           {{"containers",
             json::array({{{"name", "app"},
                           {"image", req.Image},
                           {"resources", {{"requests", res}, {"limits", res}}}}})}}}}}}}};
  json current;
  if (update) {
    // Without this a body could name a different workload from the one the URL addresses.
    if (r.PathValue("namespace") != req.Namespace || r.PathValue("name") != req.Name)
      return httpserver::Error(w, "workload path and body must match", 400);
    auto got = c.Get(r.ctx, kube::kDeployments, req.Namespace, req.Name);
    if (!got) return error(w, got.error());
    current = std::move(*got);
    // Tested on the object as the cluster has it now, before anything is built from it, so a
    // Deployment made by other means is left alone.
    if (!isManaged(current))
      return httpserver::Error(w, "only Vantorelwick-managed deployments can be updated", 403);
    auto ptr = "/spec/template/spec/containers"_json_pointer;
    // The code below indexes containers[0] as an object. On a missing or empty array the non-const
    // operator[] would quietly add a null element instead of failing.
    if (!current.contains(ptr) || !current.at(ptr).is_array() || current.at(ptr).empty() ||
        !current.at(ptr)[0].is_object())
      return httpserver::Error(w, "deployment has no container to update", 409);
    // The update starts from the whole object just read, so environment variables, further
    // containers and the selector, which Kubernetes does not let change, stay as they are. Only
    // the replicas and the first container's image, requests and limits are replaced.
    desired = current;
    desired["spec"]["replicas"] = req.Replicas;
    json& first = desired["spec"]["template"]["spec"]["containers"][0];
    first["image"] = req.Image;
    // operator[] creates a null when "resources" is missing; it becomes an empty object here.
    // Other keys already under "resources" are kept.
    if (!first["resources"].is_object()) first["resources"] = json::object();
    first["resources"]["requests"] = res;
    first["resources"]["limits"] = res;
  }

  std::vector<json> nodes, pods;
  if (auto st = c.ListAll(r.ctx, kube::kNodes, "", kPodPage,
                          [&](json&& n) { nodes.push_back(std::move(n)); });
      !st)
    return error(w, st.error());
  // The empty namespace lists pods across the whole cluster, since pods of every namespace take up
  // room on the nodes.
  if (auto st = c.ListAll(r.ctx, kube::kPods, "", kPodPage,
                          [&](json&& p) { pods.push_back(slimPod(p)); });
      !st)
    return error(w, st.error());
  schedulePreview est =
      update ? estimateUpdate(nodes, pods, current, desired, req.Replicas)
             : estimateSchedule(nodes, pods, req.Replicas, desired["spec"]["template"]["spec"]);
  // The estimate goes out with the refusal, so the caller gets the details along with the error.
  // Dry runs are refused here too.
  if (!est.Fits)
    return httpserver::WriteJSON(
        w, 422,
        nlohmann::ordered_json{{"error", "workload does not currently fit the cluster"},
                               {"schedule", toJSON(est)}});
  if (!update) {
    std::vector<json> quotas;
    if (auto st = c.ListAll(r.ctx, kube::kResourceQuotas, req.Namespace, kPodPage,
                            [&](json&& q) { quotas.push_back(std::move(q)); });
        !st)
      return error(w, st.error());
    auto problems = quotaCheck(quotas, *resources, req.Replicas);
    // Problems are reported together, joined by "; ", rather than only the first.
    if (!problems.empty())
      return httpserver::WriteJSON(
          w, 422,
          nlohmann::ordered_json{{"error", fmt::format("{}", fmt::join(problems, "; "))},
                                 {"schedule", toJSON(est)}});
  }
  bool dry = dryRun(r);
  std::string marker;
  // A non-empty marker is what allows the recovery below. Updates and dry runs get none, so their
  // errors are returned as they come.
  if (!update && !dry) {
    marker = NewUUID();
    desired["metadata"]["annotations"] = {{kCreateRequestAnnotation, marker}};
  }
  auto written = update ? c.Update(r.ctx, kube::kDeployments, req.Namespace, req.Name, desired, dry)
                        : c.Create(r.ctx, kube::kDeployments, req.Namespace, desired, dry);
  // A create whose answer was lost (a time-out, a dropped connection) may have been made; one
  // refused as existing may have been made by an earlier try of the same request. The cluster
  // says which.
  bool earlier = false;
  if (!written && !marker.empty()) {
    const Error& failed = written.error();
    // An error without an APIStatus counts as a lost answer, so the outcome is unknown. With a
    // status the API server did answer, and only "already exists" is looked into further.
    const bool lost = failed.Detail<kube::APIStatus>() == nullptr;
    if (lost || failed.Is(kube::ErrAlreadyExists)) {
      // The request's own context may be the one that timed out, so the lookup runs on a fresh
      // one, limited to 12 seconds. If the lookup fails too, the first error is still in written
      // and is the one returned.
      auto [lctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(12));
      auto found = c.Get(lctx, kube::kDeployments, req.Namespace, req.Name);
      cancel();
      if (found) {
        // "~1" is the pointer's "/".
        std::string by =
            found->value("/metadata/annotations/vantorelwick.io~1create-request"_json_pointer, "");
        // After a lost answer only this request's own marker proves that the create went through;
        // a missing annotation reads as "" and never equals it. The result then counts as an
        // ordinary creation, with 201 and an audit entry.
        if (lost && by == marker) {
          log_.Warn("Kubernetes create answer lost; the workload was created",
                    {{"cluster_id", id}, {"error", failed}});
          // Assigned after the log call on purpose: failed may refer to the error inside written,
          // which this replaces.
          written = std::move(*found);
        } else if (failed.Is(kube::ErrAlreadyExists) && sameWorkload(*found, desired)) {
          // Each try makes a new marker, so a retry cannot recognise its predecessor by it and the
          // content is compared instead. If a first try created "web" but its answer was lost, the
          // second gets "already exists", finds the same image, replicas and resources, and
          // answers 200.
          earlier = true;
          written = std::move(*found);
        }
      }
    }
  }
  if (!written) return error(w, written.error());
  std::string out_name = written->value("/metadata/name"_json_pointer, req.Name);
  std::string out_ns = written->value("/metadata/namespace"_json_pointer, req.Namespace);
  int status = dry || update || earlier ? 200 : 201;
  // Returning here also skips the audit entry, which would otherwise record a creation that this
  // request did not make.
  if (earlier) {
    // Nothing changed now: the workload stands as asked since an earlier request.
    return httpserver::WriteJSON(
        w, 200,
        nlohmann::ordered_json{{"name", out_name},
                               {"namespace", out_ns},
                               {"image", req.Image},
                               {"replicas", req.Replicas},
                               {"dryRun", false},
                               {"schedule", toJSON(est)},
                               {"message",
                                "the workload already exists as asked; an earlier "
                                "request created it"}});
  }
  // Reached only after a successful write, so refused and failed requests leave no entry here. The
  // entity is written as namespace and name, such as "apps/web".
  if (!dry) {
    std::string action = update ? "kubernetes.workload.update" : "kubernetes.workload.create";
    audit(r, action, "kubernetes_deployment", out_ns + "/" + out_name,
          action + " on cluster " + id);
  }
  httpserver::WriteJSON(w, status,
                        nlohmann::ordered_json{{"name", out_name},
                                               {"namespace", out_ns},
                                               {"image", req.Image},
                                               {"replicas", req.Replicas},
                                               {"dryRun", dry},
                                               {"schedule", toJSON(est)}});
}

}  // namespace vl::api
