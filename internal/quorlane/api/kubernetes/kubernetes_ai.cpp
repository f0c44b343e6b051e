// A model server in one request: a claim for the model files, a Service on
// Ollama's port and a managed one-replica Deployment that pulls the model and
// serves it. Everything is first sent as a dry run, so a request the cluster
// would refuse leaves nothing behind.
#include <fmt/format.h>

#include <regex>

#include "internal/quorlane/api/core/body_fields.h"
#include "internal/quorlane/api/kubernetes/kubernetes.h"
#include "internal/quorlane/api/kubernetes/kubernetes_schedule.h"
#include "internal/shared/json/lenient.h"

namespace vl::api {

using json = nlohmann::json;

namespace {

// The JSON value must end within the first 8192 bytes of the body; a longer one cannot be decoded
// and is answered with 400.
constexpr size_t kOllamaBodyLimit = 8192;
constexpr int64_t kPage = 5000;
// Used both for the workload check and in the container, so the image that is checked is the one
// that runs.
constexpr std::string_view kOllamaImage = "ollama/ollama:0.34.1";
// The Service names no targetPort, which then defaults to its port, so Service and container have
// to share this number.
constexpr int kOllamaPort = 11434;
// The model reaches the shell only as "$1", never inside the script text.
constexpr std::string_view kStartScript =
    "ollama serve & server=$!; until ollama list >/dev/null 2>&1; do sleep 2; done; ollama pull "
    "\"$1\" || exit 1; wait \"$server\"";
// Kubernetes' default cluster domain.
constexpr std::string_view kServiceDomain = ".svc.cluster.local";

// One letter or digit and then up to 119 further characters. The rule for the first one refuses an
// empty name and names such as "-m", which a command would read as an option.
bool validModel(const std::string& m) {
  static const std::regex re("^[a-zA-Z0-9][a-zA-Z0-9._:/-]{0,119}$");
  // The length is tested first, so the regex matcher sees at most 120 characters.
  return m.size() <= 120 && std::regex_match(m, re);
}

}  // namespace

// Builds the objects without contacting the cluster. The first failed check decides the message,
// in the order names, model, storage, then CPU, memory and GPU; deployOllama sends that message to
// the client with 400.
Result<ollamaObjectSet> ollamaObjects(const std::string& ns, const std::string& name,
                                      const std::string& model, const std::string& cpu,
                                      const std::string& memory, int64_t storage_gi,
                                      const std::string& gpu_resource, int64_t gpu_count) {
  if (!dnsLabel(name) || !dnsLabel(ns))
    return Fail(Error("name and namespace must be valid Kubernetes DNS labels"));
  if (!validModel(model)) return Fail(Error("invalid model name"));
  // Both ends are allowed: 5 and 1000 pass, 4 and 1001 do not.
  if (storage_gi < 5 || storage_gi > 1000)
    return Fail(Error("storage must be between 5 and 1000 GiB"));
  auto res = validateWorkload(ns, name, std::string(kOllamaImage), 1, cpu, memory, gpu_resource,
                              gpu_count);
  if (!res) return Fail(res.error());
  // These labels are also the Service's selector, the Deployment's matchLabels and the pod
  // template's labels. They must stay the same: the API refuses a Deployment whose selector misses
  // its own template, and a Service with other labels would find no pods. "app" keeps two model
  // servers in one namespace apart.
  json labels = {{std::string(kManagedByLabel), std::string(kManagedByValue)},
                 {"app.kubernetes.io/name", "ollama"},
                 {"app", name}};
  // A name of 63 characters gives a claim name of 70. That is valid, since claims are held to the
  // DNS subdomain limit of 253 and not to the label limit.
  std::string claim_name = name + "-models";
  ollamaObjectSet out;
  out.resources = *res;
  out.claim = {{"apiVersion", "v1"},
               {"kind", "PersistentVolumeClaim"},
               {"metadata", {{"name", claim_name}, {"namespace", ns}, {"labels", labels}}},
               {"spec",
                {{"accessModes", {"ReadWriteOnce"}},
                 {"resources", {{"requests", {{"storage", fmt::format("{}Gi", storage_gi)}}}}}}}};
  out.service = {
      {"apiVersion", "v1"},
      {"kind", "Service"},
      {"metadata", {{"name", name}, {"namespace", ns}, {"labels", labels}}},
      {"spec",
       {{"type", "ClusterIP"},
        {"selector", labels},
        {"ports", json::array({{{"name", "http"}, {"port", kOllamaPort}, {"protocol", "TCP"}}})}}}};
  // Requests and limits get the same list; Kubernetes demands equal values for extended resources
  // such as GPUs.
  json rl = resourceJSON(*res);
  // sh takes the word after the script as $0, so "--" fills that place and the model becomes "$1".
  // Readiness waits until the model itself can be shown, which keeps Service traffic away during
  // the pull. Liveness asks only for the server's version, so a long pull does not restart the
  // container; five failures 30 seconds apart do.
  json container = {
      {"name", "ollama"},
      {"image", std::string(kOllamaImage)},
      {"command", {"sh", "-c", std::string(kStartScript), "--", model}},
      {"ports", json::array({{{"name", "http"}, {"containerPort", kOllamaPort}}})},
      {"resources", {{"requests", rl}, {"limits", rl}}},
      {"volumeMounts", json::array({{{"name", "models"}, {"mountPath", "/root/.ollama"}}})},
      {"readinessProbe",
       {{"exec", {{"command", {"ollama", "show", model}}}},
        {"periodSeconds", 15},
        {"failureThreshold", 3}}},
      {"livenessProbe",
       {{"httpGet", {{"path", "/api/version"}, {"port", kOllamaPort}}},
        {"periodSeconds", 30},
        {"failureThreshold", 5}}}};
  // The model is kept in an annotation because a label value may not hold the "/" and ":" that
  // validModel accepts.
  out.deployment = {
      {"apiVersion", "apps/v1"},
      {"kind", "Deployment"},
      {"metadata",
       {{"name", name},
        {"namespace", ns},
        {"labels", labels},
        {"annotations", {{"vantorelwick.ai/model", model}}}}},
      {"spec",
       {{"replicas", 1},
        {"selector", {{"matchLabels", labels}}},
        {"template",
         {{"metadata", {{"labels", labels}}},
          {"spec",
           {{"volumes", json::array({{{"name", "models"},
                                      {"persistentVolumeClaim", {{"claimName", claim_name}}}}})},
            {"containers", json::array({container})}}}}}}}};
  return out;
}

// Reads and checks come first, then the dry-run creates, then the real ones, so a refusal at an
// earlier stage has changed nothing. Only a complete deployment is audited.
void KubernetesAPI::deployOllama(Request& r, Response& w) const {
  auto body = decodeLimited(r.body, kOllamaBodyLimit);
  std::string ns, name, model, cpu, memory, gpu_resource;
  int64_t storage_gi = 0, gpu_count = 0;
  if (!body || !(body->is_object() || body->is_null()) || !body::String(*body, "namespace", ns) ||
      !body::String(*body, "name", name) || !body::String(*body, "model", model) ||
      !body::String(*body, "cpu", cpu) || !body::String(*body, "memory", memory) ||
      !body::Int(*body, "storageGi", storage_gi) ||
      !body::String(*body, "gpuResource", gpu_resource) || !body::Int(*body, "gpuCount", gpu_count))
    return httpserver::Error(w, "invalid request body", 400);
  auto objs = ollamaObjects(ns, name, model, cpu, memory, storage_gi, gpu_resource, gpu_count);
  if (!objs) return httpserver::Error(w, objs.error().Message(), 400);
  auto cl = client(r.ctx, r.PathValue("id"));
  if (!cl) return error(w, cl.error());
  auto& c = *cl->client;
  // Namespaces are cluster-scoped, hence the empty namespace argument. A missing one is answered
  // here, before the larger lists are read.
  if (auto n = c.Get(r.ctx, kube::kNamespaces, "", ns); !n) return error(w, n.error());
  std::vector<json> nodes, pods, quotas;
  if (auto st = c.ListAll(r.ctx, kube::kNodes, "", kPage,
                          [&](json&& n) { nodes.push_back(std::move(n)); });
      !st)
    return error(w, st.error());
  // Pods of other namespaces count too, because they take room on the same nodes. Each is cut down
  // by slimPod as it arrives, so the full objects are not all held at once.
  if (auto st =
          c.ListAll(r.ctx, kube::kPods, "", kPage, [&](json&& p) { pods.push_back(slimPod(p)); });
      !st)
    return error(w, st.error());
  // The estimate uses the very pod spec that is created below, for its one replica.
  schedulePreview est =
      estimateSchedule(nodes, pods, 1, objs->deployment["spec"]["template"]["spec"]);
  if (!est.Fits)
    return httpserver::WriteJSON(
        w, 422,
        nlohmann::ordered_json{{"error", "model service does not currently fit the cluster"},
                               {"schedule", toJSON(est)}});
  if (auto st = c.ListAll(r.ctx, kube::kResourceQuotas, ns, kPage,
                          [&](json&& q) { quotas.push_back(std::move(q)); });
      !st)
    return error(w, st.error());
  // All quota problems go into one answer, joined by "; ".
  if (auto problems = quotaCheck(quotas, objs->resources, 1); !problems.empty())
    return httpserver::Error(w, fmt::format("{}", fmt::join(problems, "; ")), 422);

  // The resource is chosen by comparing addresses, so the loop has to run over pointers to the
  // members of objs and not over copies.
  for (const auto* o : {&objs->claim, &objs->service, &objs->deployment}) {
    const auto& res = o == &objs->claim     ? kube::kPersistentVolumeClaims
                      : o == &objs->service ? kube::kServices
                                            : kube::kDeployments;
    if (auto got = c.Create(r.ctx, res, ns, *o, true); !got) return error(w, got.error());
  }
  bool dry = dryRun(r);
  nlohmann::ordered_json answer{
      {"name", name},
      {"model", model},
      {"service", fmt::format("{}.{}{}:{}", name, ns, kServiceDomain, kOllamaPort)},
      {"schedule", toJSON(est)},
      {"dryRun", dry}};
  if (dry) return httpserver::WriteJSON(w, 200, answer);

  // Clean-up deletes carry the created object's uid: an object of the same
  // name made by somebody else in between is never removed.
  auto undo = [&](const kube::Resource& res, const json& created) {
    json opts = {
        {"kind", "DeleteOptions"},
        {"apiVersion", "v1"},
        {"preconditions",
         {{"uid", vl::json::lenient::text(vl::json::lenient::at(created, "metadata"), "uid")}}}};
    (void)c.Delete(r.ctx, res, ns,
                   vl::json::lenient::text(vl::json::lenient::at(created, "metadata"), "name"),
                   opts);
  };
  // The dry runs reserve no names, so each create can still fail. What was made before it is then
  // undone in reverse order, and the client gets the error of the failed create.
  auto claim = c.Create(r.ctx, kube::kPersistentVolumeClaims, ns, objs->claim, false);
  if (!claim) return error(w, claim.error());
  auto service = c.Create(r.ctx, kube::kServices, ns, objs->service, false);
  if (!service) {
    undo(kube::kPersistentVolumeClaims, *claim);
    return error(w, service.error());
  }
  auto deployment = c.Create(r.ctx, kube::kDeployments, ns, objs->deployment, false);
  if (!deployment) {
    undo(kube::kServices, *service);
    undo(kube::kPersistentVolumeClaims, *claim);
    return error(w, deployment.error());
  }
  audit(r, "kubernetes.ai.ollama.deploy", "kubernetes_deployment", ns + "/" + name,
        "deployed Ollama model " + model);
  httpserver::WriteJSON(w, 201, answer);
}

}  // namespace vl::api
