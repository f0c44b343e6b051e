// Kubernetes clusters, workloads, model servers and Helm releases.

#include "app/core/api_internal.h"

namespace vl::app {

namespace {

// The id is percent-encoded as one path segment, so a slash or space in it can't add a segment or
// break the request line. The routes for one cluster start from this path, apart from the
// local-clusters delete, which writes its own.
std::string clusterPath(const std::string& id) {
  return "/api/kubernetes/clusters/" + encodePathSegment(id);
}
// Namespace comes before name, and each is encoded on its own so that the slashes between them
// stay separators. For cluster k1, namespace "my ns" and name "a/b" the result ends in
// /clusters/k1/workloads/my%20ns/a%2Fb.
std::string workloadPath(const std::string& id, const std::string& ns, const std::string& name) {
  return clusterPath(id) + "/workloads/" + encodePathSegment(ns) + "/" + encodePathSegment(name);
}
// Same layout as workloadPath under /helm. The bare path serves the uninstall, while history and
// rollback add their suffix after it.
std::string helmPath(const std::string& id, const std::string& ns, const std::string& name) {
  return clusterPath(id) + "/helm/" + encodePathSegment(ns) + "/" + encodePathSegment(name);
}
// A real run sends no parameter at all instead of dryRun=false, so its URL carries no query.
QueryParams dryRunQuery(bool dryRun) {
  if (dryRun) return {{"dryRun", "true"}};
  return {};
}

// Decodes a list whose elements stay raw JSON. The result is all or nothing: [{"id":"a"}, 3] gives
// a decode error and not a list of one, while [] is a success with an empty vector. The status is
// checked first, so an error answer is reported by its own text and not as a wrong shape.
ApiResult<std::vector<Json>> objectList(const HttpReply& r) {
  if (r.status != 200) return std::unexpected(serverErrorText(r));
  auto j = replyJson(r);
  if (!j) return std::unexpected(j.error());
  if (!j->is_array()) return std::unexpected(ApiError::decode("expected an array"));
  std::vector<Json> out;
  for (auto& e : *j) {
    if (!e.is_object()) return std::unexpected(ApiError::decode("expected an array of objects"));
    out.push_back(e);
  }
  return out;
}
// Makes the decoder that call() runs once the reply is in. The status is captured by value because
// this function has returned long before then.
auto object(int status) {
  return [status](const HttpReply& r) { return readObject(r, status, serverErrorText); };
}
// The match is exact: another 2xx status is an error too. The body is not looked at, so "{}" on
// 201 and an empty body on 204 both succeed.
auto nothingOn(int status) {
  return [status](const HttpReply& r) { return readNothing(r, status, serverErrorText); };
}

}  // namespace

Pending<std::vector<Json>> ApiClient::listKubernetesClusters() {
  return call<std::vector<Json>>({"GET", "/api/kubernetes/clusters"}, objectList);
}

// The kubeconfig text travels as one JSON string, its line breaks escaped, and is not parsed here.
// The answer's body is dropped, so the caller learns only that the cluster was accepted.
Pending<Nothing> ApiClient::addKubernetesCluster(const std::string& name,
                                                 const std::string& kubeconfig) {
  Json body = {{"name", name}, {"kubeconfig", kubeconfig}};
  // The empty braces hold the place of the query, so that the text after them lands in the
  // request's body.
  return call<Nothing>({"POST", "/api/kubernetes/clusters", {}, bodyText(body)}, nothingOn(201));
}

Pending<Nothing> ApiClient::createLocalKubernetesCluster(const std::string& name) {
  Json body = {{"name", name}};
  return call<Nothing>({"POST", "/api/kubernetes/local-clusters", {}, bodyText(body)},
                       nothingOn(201));
}

// Goes to the general clusters route; deleteLocalKubernetesCluster uses a separate one, so the two
// calls are not interchangeable.
Pending<Nothing> ApiClient::removeKubernetesCluster(const std::string& clusterId) {
  return call<Nothing>({"DELETE", clusterPath(clusterId)}, nothingOn(204));
}

Pending<Nothing> ApiClient::deleteLocalKubernetesCluster(const std::string& clusterId) {
  // Spelled out because clusterPath leads to /clusters and not to /local-clusters.
  return call<Nothing>({"DELETE", "/api/kubernetes/local-clusters/" + encodePathSegment(clusterId)},
                       nothingOn(204));
}

Pending<Json> ApiClient::kubernetesOverview(const std::string& clusterId,
                                            const std::optional<std::string>& ns) {
  QueryParams q;
  // Absent and empty differ: nullopt sends no parameter, while "" still sends "?namespace=".
  if (ns) q.emplace_back("namespace", *ns);
  return call<Json>({"GET", clusterPath(clusterId) + "/overview", q}, object(200));
}

// The logs are plain text, so the decoder skips JSON parsing and returns the body byte for byte.
// An empty log is a success with an empty string.
Pending<std::string> ApiClient::kubernetesPodLogs(const std::string& clusterId,
                                                  const std::string& ns, const std::string& pod) {
  return call<std::string>(
      {"GET", clusterPath(clusterId) + "/pods/" + encodePathSegment(ns) + "/" + encodePathSegment(pod) + "/logs"},
      [](const HttpReply& r) -> ApiResult<std::string> {
        if (r.status != 200) return std::unexpected(serverErrorText(r));
        return r.body;
      });
}

// The expected status follows the mode: 200 for a dry run, 201 for a real deployment. A 201 answer
// to a dry run is therefore reported as an error, and so is a 200 to a real one.
Pending<Json> ApiClient::deployKubernetesWorkload(const std::string& clusterId,
                                                  const Json& workload, bool dryRun) {
  return call<Json>(
      {"POST", clusterPath(clusterId) + "/workloads", dryRunQuery(dryRun), bodyText(workload)},
      object(dryRun ? 200 : 201));
}

// Both modes expect 200 here, unlike the deployment, so the status does not tell a dry run from a
// real update. The path names the target; the workload object is sent as given, without being
// compared with ns and name.
Pending<Json> ApiClient::updateKubernetesWorkload(const std::string& clusterId,
                                                  const std::string& ns, const std::string& name,
                                                  const Json& workload, bool dryRun) {
  return call<Json>(
      {"PUT", workloadPath(clusterId, ns, name), dryRunQuery(dryRun), bodyText(workload)},
      object(200));
}

Pending<std::vector<Json>> ApiClient::kubernetesRevisions(const std::string& clusterId,
                                                          const std::string& ns,
                                                          const std::string& name) {
  return call<std::vector<Json>>({"GET", workloadPath(clusterId, ns, name) + "/revisions"},
                                 objectList);
}

// The answer object is not passed on even for a dry run, so the caller learns only whether the
// rollback was accepted or why it was refused.
Pending<Nothing> ApiClient::rollbackKubernetesWorkload(const std::string& clusterId,
                                                       const std::string& ns,
                                                       const std::string& name, int64_t revision,
                                                       bool dryRun) {
  Json body = {{"revision", revision}};
  return call<Nothing>({"POST", workloadPath(clusterId, ns, name) + "/rollback",
                        dryRunQuery(dryRun), bodyText(body)},
                       nothingOn(200));
}

Pending<Nothing> ApiClient::deleteKubernetesWorkload(const std::string& clusterId,
                                                     const std::string& ns,
                                                     const std::string& name) {
  return call<Nothing>({"DELETE", workloadPath(clusterId, ns, name)}, nothingOn(204));
}

// Splits the expected status as deployKubernetesWorkload does, 200 for a dry run and 201
// otherwise.
Pending<Json> ApiClient::deployKubernetesOllama(const std::string& clusterId,
                                                const Json& modelServer, bool dryRun) {
  return call<Json>(
      {"POST", clusterPath(clusterId) + "/ai/ollama", dryRunQuery(dryRun), bodyText(modelServer)},
      object(dryRun ? 200 : 201));
}

// The namespace is sent even when empty, as "?namespace=", since there is no optional here to
// leave it out.
Pending<std::vector<Json>> ApiClient::kubernetesHelmReleases(const std::string& clusterId,
                                                             const std::string& ns) {
  return call<std::vector<Json>>({"GET", clusterPath(clusterId) + "/helm", {{"namespace", ns}}},
                                 objectList);
}

// Only the cluster is in the path, so whatever identifies the release has to be inside the chart
// object. A dry run and a real run both expect 200.
Pending<Json> ApiClient::applyKubernetesHelmChart(const std::string& clusterId, const Json& chart,
                                                  bool dryRun) {
  return call<Json>(
      {"POST", clusterPath(clusterId) + "/helm", dryRunQuery(dryRun), bodyText(chart)},
      object(200));
}

Pending<std::vector<Json>> ApiClient::kubernetesHelmHistory(const std::string& clusterId,
                                                            const std::string& ns,
                                                            const std::string& name) {
  return call<std::vector<Json>>({"GET", helmPath(clusterId, ns, name) + "/history"}, objectList);
}

// Expects 204, where the workload rollback expects 200, and offers no dry run.
Pending<Nothing> ApiClient::rollbackKubernetesHelm(const std::string& clusterId,
                                                   const std::string& ns, const std::string& name,
                                                   int64_t revision) {
  Json body = {{"revision", revision}};
  return call<Nothing>({"POST", helmPath(clusterId, ns, name) + "/rollback", {}, bodyText(body)},
                       nothingOn(204));
}

Pending<Nothing> ApiClient::uninstallKubernetesHelm(const std::string& clusterId,
                                                    const std::string& ns,
                                                    const std::string& name) {
  return call<Nothing>({"DELETE", helmPath(clusterId, ns, name)}, nothingOn(204));
}

}  // namespace vl::app
