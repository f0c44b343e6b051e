// Kubernetes cluster, workload, model server and Helm calls: one row per
// method against the scripted server, with the dry-run statuses.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/core/api_table_testing.h"

namespace vl::app {
namespace {

using namespace testing;

// The refusal shared by the rows. The extra "schedule" member shows that only the "error" text
// reaches the message.
const std::string kFits =
    R"({"error":"workload does not currently fit the cluster","schedule":{}})";
// The text form of the refusal above: the 422 status in parentheses, then the server's error.
const std::string kFitsText = "ApiException(422): workload does not currently fit the cluster";

// Compact JSON without spaces, which is why the expected results are written without them too.
std::string dump(const Json& j) {
  return j.dump();
}
// Reduces a list to its length, so list rows check how many elements were decoded and not what is
// in them.
std::string size(const std::vector<Json>& v) {
  return std::to_string(v.size());
}

// Fills in what the rows have in common, so that each one states just its call, request line,
// body, success answer and printed result. Pairing every method with the same 422 refusal means
// that a row added through here covers the error form as well.
Row row(const char* name, std::function<std::string(ApiClient&)> call, std::string line,
        std::string body, Response success, std::string result) {
  return {name,
          std::move(call),
          std::move(line),
          Sent::Standard,
          std::move(body),
          std::move(success),
          std::move(result),
          {422, kFits},
          kFitsText};
}

// Serves both as the argument of the calls and as the source of the expected body, so the two
// can't drift apart.
Json workload() {
  return {{"namespace", "ml"}, {"name", "api"}, {"image", "nginx"}, {"replicas", 2}};
}

// The expected results are "ok:" followed by what the row's formatter makes of the value. Where a
// call has two modes, the row's success status has to be the one that mode accepts.
std::vector<Row> rows() {
  const std::string c = "/api/kubernetes/clusters/k1";
  const std::string w = workload().dump();
  return {
      row(
          "listKubernetesClusters",
          [](ApiClient& a) { return outcome<std::vector<Json>>(a.listKubernetesClusters(), size); },
          "GET /api/kubernetes/clusters HTTP/1.1", "", {200, R"([{"id":"k1"}])"}, "ok:1"),
      row(
          "addKubernetesCluster",
          [](ApiClient& a) {
            // The line break in the kubeconfig must arrive escaped: the raw string below holds a
            // backslash and an n, not a real newline. The "{}" answer is ignored, so nothing
            // follows "ok:".
            return outcome<Nothing>(a.addKubernetesCluster("prod", "apiVersion: v1\n"), nothing);
          },
          "POST /api/kubernetes/clusters HTTP/1.1",
          R"({"name":"prod","kubeconfig":"apiVersion: v1\n"})", {201, "{}"}, "ok:"),
      row(
          "createLocalKubernetesCluster",
          [](ApiClient& a) {
            return outcome<Nothing>(a.createLocalKubernetesCluster("dev"), nothing);
          },
          "POST /api/kubernetes/local-clusters HTTP/1.1", R"({"name":"dev"})", {201, "{}"}, "ok:"),
      row(
          "removeKubernetesCluster",
          [](ApiClient& a) { return outcome<Nothing>(a.removeKubernetesCluster("k1"), nothing); },
          "DELETE " + c + " HTTP/1.1", "", {204, ""}, "ok:"),
      row(
          "deleteLocalKubernetesCluster",
          [](ApiClient& a) {
            // Same id as the row before, but the request must go to local-clusters and not to the
            // path in c.
            return outcome<Nothing>(a.deleteLocalKubernetesCluster("k1"), nothing);
          },
          "DELETE /api/kubernetes/local-clusters/k1 HTTP/1.1", "", {204, ""}, "ok:"),
      row(
          "kubernetesOverview of all namespaces",
          [](ApiClient& a) {
            // With nullopt the request line must have no query. The next row passes "" and expects
            // "?namespace=", which pins down the difference between absent and empty.
            return outcome<Json>(a.kubernetesOverview("k1", std::nullopt), dump);
          },
          "GET " + c + "/overview HTTP/1.1", "", {200, R"({"nodes":[]})"}, R"(ok:{"nodes":[]})"),
      row(
          "kubernetesOverview with an empty namespace",
          [](ApiClient& a) { return outcome<Json>(a.kubernetesOverview("k1", ""), dump); },
          "GET " + c + "/overview?namespace= HTTP/1.1", "", {200, "{}"}, "ok:{}"),
      row(
          "kubernetesPodLogs",
          [](ApiClient& a) {
            // The answer is plain text that would not parse as JSON, and its final newline has to
            // survive.
            return outcome<std::string>(a.kubernetesPodLogs("k1", "ml", "api-1"), same);
          },
          "GET " + c + "/pods/ml/api-1/logs HTTP/1.1", "", {200, "started\n", "text/plain"},
          "ok:started\n"),
      row(
          "deployKubernetesWorkload",
          [](ApiClient& a) {
            // The dry-run argument is left out, so this row also fixes the default: no query, and
            // 201 as success.
            return outcome<Json>(a.deployKubernetesWorkload("k1", workload()), dump);
          },
          "POST " + c + "/workloads HTTP/1.1", w, {201, R"({"name":"api"})"},
          R"(ok:{"name":"api"})"),
      row(
          "deployKubernetesWorkload dry run",
          [](ApiClient& a) {
            // The body is the same as in the real deployment; only the query and the accepted
            // status change.
            return outcome<Json>(a.deployKubernetesWorkload("k1", workload(), true), dump);
          },
          "POST " + c + "/workloads?dryRun=true HTTP/1.1", w, {200, R"({"fits":true})"},
          R"(ok:{"fits":true})"),
      row(
          "updateKubernetesWorkload",
          [](ApiClient& a) {
            // A space and a slash are used on purpose. They must come out as %20 and %2F, since a
            // bare slash in "a/b" would make two path segments of one name.
            return outcome<Json>(a.updateKubernetesWorkload("k1", "my ns", "a/b", workload()),
                                 dump);
          },
          "PUT " + c + "/workloads/my%20ns/a%2Fb HTTP/1.1", w, {200, "{}"}, "ok:{}"),
      row(
          "kubernetesRevisions",
          [](ApiClient& a) {
            // An empty array is a success with no elements, hence "ok:0".
            return outcome<std::vector<Json>>(a.kubernetesRevisions("k1", "ml", "api"), size);
          },
          "GET " + c + "/workloads/ml/api/revisions HTTP/1.1", "", {200, "[]"}, "ok:0"),
      row(
          "rollbackKubernetesWorkload dry run",
          [](ApiClient& a) {
            // The revision goes in the body and the dry-run flag in the query. The answer's "{}"
            // is dropped, as this call returns no value.
            return outcome<Nothing>(a.rollbackKubernetesWorkload("k1", "ml", "api", 3, true),
                                    nothing);
          },
          "POST " + c + "/workloads/ml/api/rollback?dryRun=true HTTP/1.1", R"({"revision":3})",
          {200, "{}"}, "ok:"),
      row(
          "deleteKubernetesWorkload",
          [](ApiClient& a) {
            return outcome<Nothing>(a.deleteKubernetesWorkload("k1", "ml", "api"), nothing);
          },
          "DELETE " + c + "/workloads/ml/api HTTP/1.1", "", {204, ""}, "ok:"),
      row(
          "deployKubernetesOllama",
          [](ApiClient& a) {
            return outcome<Json>(a.deployKubernetesOllama("k1", Json{{"model", "llama3"}}), dump);
          },
          "POST " + c + "/ai/ollama HTTP/1.1", R"({"model":"llama3"})", {201, "{}"}, "ok:{}"),
      row(
          "kubernetesHelmReleases with an empty namespace",
          [](ApiClient& a) {
            // Unlike the overview, this call has no way to omit the namespace, so an empty one
            // still appears in the query.
            return outcome<std::vector<Json>>(a.kubernetesHelmReleases("k1", ""), size);
          },
          "GET " + c + "/helm?namespace= HTTP/1.1", "", {200, "[]"}, "ok:0"),
      row(
          "applyKubernetesHelmChart",
          [](ApiClient& a) {
            // The chart object must be passed through unchanged, its base64 text included.
            return outcome<Json>(
                a.applyKubernetesHelmChart("k1", Json{{"name", "r"}, {"chartBase64", "AA=="}}),
                dump);
          },
          "POST " + c + "/helm HTTP/1.1", R"({"name":"r","chartBase64":"AA=="})", {200, "{}"},
          "ok:{}"),
      row(
          "kubernetesHelmHistory",
          [](ApiClient& a) {
            return outcome<std::vector<Json>>(a.kubernetesHelmHistory("k1", "ml", "r"), size);
          },
          "GET " + c + "/helm/ml/r/history HTTP/1.1", "", {200, "[]"}, "ok:0"),
      row(
          "rollbackKubernetesHelm",
          [](ApiClient& a) {
            // Success is 204 with an empty body here, while the workload rollback row uses 200.
            return outcome<Nothing>(a.rollbackKubernetesHelm("k1", "ml", "r", 2), nothing);
          },
          "POST " + c + "/helm/ml/r/rollback HTTP/1.1", R"({"revision":2})", {204, ""}, "ok:"),
      row(
          "uninstallKubernetesHelm",
          [](ApiClient& a) {
            return outcome<Nothing>(a.uninstallKubernetesHelm("k1", "ml", "r"), nothing);
          },
          "DELETE " + c + "/helm/ml/r HTTP/1.1", "", {204, ""}, "ok:"),
  };
}

TEST(ApiKubernetes, RequestShapesAndErrorForms) {
  runRows(rows());
}

// Gives each mode the status that belongs to the other one and expects both calls to fail, which
// the rows can't show because their success answers always match the mode.
TEST(ApiKubernetes, DryRunDecidesTheExpectedStatus) {
  FakeServer server;
  // The client needs the server's address, so the server has to exist first.
  ApiClient client(server.baseUrl());
  // The answer is set up before the call that will receive it; the second respond below does the
  // same for the real run.
  server.respond({201, "{}"});
  auto dry = await(client.deployKubernetesWorkload("k1", workload(), true));
  // Stops the test if the call succeeded, because reading error() from an expected that holds a
  // value is undefined.
  ASSERT_FALSE(dry);
  // The error keeps the status that came, 201, and not the 200 that a dry run was waiting for.
  EXPECT_EQ(dry.error().statusCode, 201);
  server.respond({200, "{}"});
  auto real = await(client.deployKubernetesWorkload("k1", workload()));
  ASSERT_FALSE(real);
  // The reverse case: 200 is refused because a real deployment accepts only 201.
  EXPECT_EQ(real.error().statusCode, 200);
}

}  // namespace
}  // namespace vl::app
