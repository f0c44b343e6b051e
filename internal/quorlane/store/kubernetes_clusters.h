#pragma once
// Registered and local Kubernetes clusters. The kubeconfig is sealed by the
// caller with the vault cipher; the store only moves those bytes, and only
// GetKubernetesClusterConfig returns them.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/quorlane/store/base.h"

namespace vl::store {

struct KubernetesCluster {
  std::string ID;
  std::string Name;
  std::string APIServer;
  std::string LocalKindName;  // empty for a registered cluster
  std::chrono::system_clock::time_point CreatedAt;
};
void to_json(nlohmann::json& j, const KubernetesCluster& c);

struct KubernetesClusterConfig {
  KubernetesCluster Cluster;
  std::string SealedKubeconfig;
};

class KubernetesClusterQueries : protected virtual StoreBase {
 public:
  // A taken name fails with the unique violation (SQLSTATE 23505).
  Result<KubernetesCluster> CreateKubernetesCluster(const Context& ctx, std::string_view name,
                                                    std::string_view api_server,
                                                    std::string_view sealed_kubeconfig);
  Result<KubernetesCluster> CreateLocalKubernetesCluster(const Context& ctx, std::string_view name,
                                                         std::string_view api_server,
                                                         std::string_view sealed_kubeconfig,
                                                         std::string_view local_name);
  // By name.
  Result<std::vector<KubernetesCluster>> ListKubernetesClusters(const Context& ctx);
  // Ids come from URL paths: one that is not a UUID is ErrNotFound too.
  Result<KubernetesClusterConfig> GetKubernetesClusterConfig(const Context& ctx,
                                                             std::string_view id);
  // True when a row went; an id that is not a UUID deletes nothing.
  Result<bool> DeleteKubernetesCluster(const Context& ctx, std::string_view id);
};

}  // namespace vl::store
