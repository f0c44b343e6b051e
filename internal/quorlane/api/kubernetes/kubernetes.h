#pragma once
// The Kubernetes routes: the cluster registry, overviews and pod logs, managed
// workloads with their revisions. Every request that reaches a cluster opens
// its sealed kubeconfig in memory and builds its own client; nothing is cached
// and nothing runs in the background. Internal to the api package.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/quorlane/api/core/handlers.h"
#include "internal/quorlane/kube/client.h"
#include "internal/quorlane/kube/quantity.h"
#include "internal/quorlane/kube/selector.h"
#include "internal/quorlane/store/kubernetes_clusters.h"

namespace vl::vault {
class Vault;
}

namespace vl::api {

// The label value that marks the Deployments the platform manages.
inline constexpr std::string_view kManagedByLabel = "app.kubernetes.io/managed-by";
inline constexpr std::string_view kManagedByValue = "vantorelwick";
inline constexpr std::string_view kRevisionAnnotation = "deployment.kubernetes.io/revision";

// The API server URL of the current context, or the refusal as its text.
Result<std::string> validKubeconfig(std::string_view kubeconfig);

// Whether a Deployment carries the managed-by label.
bool isManaged(const nlohmann::json& deployment);

// Unicode code points of UTF-8 text (display names are measured in them).
size_t codePoints(std::string_view s);

// Decodes one JSON value from at most `limit` bytes of `body` (what follows
// it is ignored, as a streaming decoder would); nullopt when there is none.
std::optional<nlohmann::json> decodeLimited(std::string_view body, size_t limit);

// The resource list of a workload request, or the message the client sees.
struct workloadRequest {
  std::string Namespace, Name, Image;
  int32_t Replicas = 0;
  std::string CPU, Memory, GPUResource;
  int64_t GPUCount = 0;
};
Result<std::map<std::string, kube::Quantity, std::less<>>> validateWorkload(
    const std::string& ns, const std::string& name, const std::string& image, int32_t replicas,
    const std::string& cpu, const std::string& memory, const std::string& gpu_resource,
    int64_t gpu_count);
// RFC 1123 labels: 1 to 63 of a-z, 0-9 and "-", alphanumeric at both ends.
bool dnsLabel(std::string_view s);
// Nothing when both are DNS labels, else the refusal.
Status validateHelmTarget(std::string_view ns, std::string_view name);

// "vtlw-" and 12 random hex digits: a kind cluster name of our own.
Result<std::string> newLocalKindName();
// kind from PATH with the server's environment less its secrets, then
// KIND_EXPERIMENTAL_PROVIDER=docker; the combined output's tail either way.
struct kindOutcome {
  Status status;
  std::string output;
};
kindOutcome kindCommand(const Context& ctx, const std::vector<std::string>& args);

// A resource list as the API writes it ({"cpu": "500m", ...}).
nlohmann::json resourceJSON(const std::map<std::string, kube::Quantity, std::less<>>& l);

// The model server's claim, Service and Deployment, or the message the client sees.
struct ollamaObjectSet {
  nlohmann::json claim, service, deployment;
  std::map<std::string, kube::Quantity, std::less<>> resources;
};
Result<ollamaObjectSet> ollamaObjects(const std::string& ns, const std::string& name,
                                      const std::string& model, const std::string& cpu,
                                      const std::string& memory, int64_t storage_gi,
                                      const std::string& gpu_resource, int64_t gpu_count);

// A server-side dry run: the first `dryRun` query value is exactly "true".
bool dryRun(const Request& r);

struct kubernetesRevision {
  int64_t Revision = 0;
  std::string Image;
  std::string CreatedAt;
  bool Current = false;
};
// The Deployment's history among `replica_sets`, newest first, and the
// ReplicaSets by revision number.
std::pair<std::vector<kubernetesRevision>, std::map<int64_t, nlohmann::json>> ownedRevisions(
    const nlohmann::json& deployment, const std::vector<nlohmann::json>& replica_sets);

class KubernetesAPI {
 public:
  KubernetesAPI(log::Logger log, store::Store& st, vault::Vault& vault)
      : log_(std::move(log)), st_(st), vault_(vault) {}

  struct Cluster {
    std::unique_ptr<kube::Client> client;
    store::KubernetesCluster record;
  };
  Result<Cluster> client(const Context& ctx, std::string_view id) const;
  // The current context of the cluster's stored kubeconfig, for programs
  // that get a kubeconfig file of their own.
  struct Config {
    kube::ClientConfig config;
    store::KubernetesCluster record;
  };
  Result<Config> clusterConfig(const Context& ctx, std::string_view id) const;
  void error(Response& w, const Error& err) const;
  void audit(const Request& r, std::string_view action, std::string_view entity_type,
             std::string_view entity_id, std::string_view summary) const;

  void listClusters(Request& r, Response& w) const;
  void createCluster(Request& r, Response& w) const;
  void deleteCluster(Request& r, Response& w) const;
  void overview(Request& r, Response& w) const;
  void podLogs(Request& r, Response& w) const;
  void workload(Request& r, Response& w) const;
  void revisions(Request& r, Response& w) const;
  void rollbackWorkload(Request& r, Response& w) const;
  void deleteWorkload(Request& r, Response& w) const;

  void listHelm(Request& r, Response& w) const;
  void helmInstallOrUpgrade(Request& r, Response& w) const;
  void helmHistory(Request& r, Response& w) const;
  void helmRollback(Request& r, Response& w) const;
  void helmUninstall(Request& r, Response& w) const;

  void createLocalCluster(Request& r, Response& w) const;
  void deleteLocalCluster(Request& r, Response& w) const;

  void deployOllama(Request& r, Response& w) const;

 private:
  struct ManagedDeployment {
    Cluster cluster;
    nlohmann::json deployment;
    std::string ns, name;
  };
  // The client and the path's Deployment when it is managed; otherwise the
  // answer (the error mapping, or 403 with `refusal`) has been written.
  std::optional<ManagedDeployment> managedDeployment(Request& r, Response& w,
                                                     std::string_view refusal) const;

  log::Logger log_;
  store::Store& st_;
  vault::Vault& vault_;
};

}  // namespace vl::api
