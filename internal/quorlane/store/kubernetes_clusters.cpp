/*
 * Stores Kubernetes clusters and reads them back, with the kubeconfig carried as opaque sealed
 * bytes. Both create methods end in the same INSERT, and an empty local name is what marks a
 * registered cluster. Lookups and deletes pass the id to PostgreSQL as it came and treat its
 * complaint about a malformed id as a row that does not exist.
 */
#include "internal/quorlane/store/kubernetes_clusters.h"

#include <nlohmann/json.hpp>

#include "internal/quorlane/store/sqlutil.h"
#include "internal/shared/text/timefmt.h"

namespace vl::store {

namespace {

// scanCluster reads these by position, so both must change together. The kubeconfig is left out on
// purpose of listing: only the config lookup selects it.
constexpr std::string_view kClusterColumns = "id, name, api_server, local_kind_name, created_at";

Result<KubernetesCluster> scanCluster(sql::RowReader& r) {
  KubernetesCluster c;
  c.ID = r.Text();
  c.Name = r.Text();
  c.APIServer = r.Text();
  c.LocalKindName = r.Text();
  c.CreatedAt = r.Time();
  if (auto st = r.Err(); !st) return Fail(st.error());
  return c;
}

// 22P02 is PostgreSQL's invalid_text_representation, raised when the id text cannot be converted
// to the column's type.
bool invalidText(const Error& e) {
  return pg::SqlState(e) == "22P02";
}

}  // namespace

void to_json(nlohmann::json& j, const KubernetesCluster& c) {
  j = nlohmann::json::object();
  j["id"] = c.ID;
  j["name"] = c.Name;
  j["apiServer"] = c.APIServer;
  if (!c.LocalKindName.empty()) j["localKindName"] = c.LocalKindName;
  j["createdAt"] = FormatRFC3339(c.CreatedAt);
}

Result<KubernetesCluster> KubernetesClusterQueries::CreateKubernetesCluster(
    const Context& ctx, std::string_view name, std::string_view api_server,
    std::string_view sealed_kubeconfig) {
  return CreateLocalKubernetesCluster(ctx, name, api_server, sealed_kubeconfig, "");
}

Result<KubernetesCluster> KubernetesClusterQueries::CreateLocalKubernetesCluster(
    const Context& ctx, std::string_view name, std::string_view api_server,
    std::string_view sealed_kubeconfig, std::string_view local_name) {
  // RETURNING hands back the stored row, with its id and creation time, without a second query.
  return sql::ScanOne<KubernetesCluster>(
      exec(ctx,
           fmt::format("INSERT INTO kubernetes_clusters (name, api_server, kubeconfig_ciphertext, "
                       "local_kind_name) VALUES ($1, $2, $3::bytea, $4) RETURNING {}",
                       kClusterColumns),
           name, api_server, pg::ByteaParam(sealed_kubeconfig), local_name),
      scanCluster, ErrNotFound);
}

Result<std::vector<KubernetesCluster>> KubernetesClusterQueries::ListKubernetesClusters(
    const Context& ctx) {
  return sql::ScanAll<KubernetesCluster>(
      exec(ctx, fmt::format("SELECT {} FROM kubernetes_clusters ORDER BY name", kClusterColumns)),
      scanCluster);
}

Result<KubernetesClusterConfig> KubernetesClusterQueries::GetKubernetesClusterConfig(
    const Context& ctx, std::string_view id) {
  // The kubeconfig is selected after the shared columns: scanCluster consumes the first five and
  // leaves the reader at the sixth, which r.Bytes() then takes.
  auto rows = exec(ctx,
                   fmt::format("SELECT {}, kubeconfig_ciphertext FROM kubernetes_clusters "
                               "WHERE id = $1",
                               kClusterColumns),
                   id);
  if (!rows) {
    if (invalidText(rows.error())) return Fail(ErrNotFound);
    return Fail(rows.error());
  }
  if (rows->empty()) return Fail(ErrNotFound);
  sql::RowReader r((*rows)[0]);
  auto c = scanCluster(r);
  if (!c) return Fail(c.error());
  return KubernetesClusterConfig{std::move(*c), r.Bytes()};
}

Result<bool> KubernetesClusterQueries::DeleteKubernetesCluster(const Context& ctx,
                                                               std::string_view id) {
  auto rows = exec(ctx, "DELETE FROM kubernetes_clusters WHERE id = $1", id);
  if (!rows) {
    // A malformed id can match no row, so it gives the same answer as an unknown one. Other
    // database errors are passed on.
    if (invalidText(rows.error())) return false;
    return Fail(rows.error());
  }
  return rows->Affected() > 0;
}

}  // namespace vl::store
