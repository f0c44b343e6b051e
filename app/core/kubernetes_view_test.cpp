/*
 * Pins down the exact texts and request bodies of the Kubernetes screens with no server and no
 * widgets. Inputs are JSON literals parsed by J(), and the expected texts are spelled out, so a
 * changed separator, space or key order fails a test. The workload and model-server tests follow
 * one path: fill a form, build the request from it, then pass that request with a made-up server
 * answer to the review text. Rules with many small cases sit in local tables whose loops print the
 * failing case.
 */
#include "app/core/kubernetes_view.h"

#include <gtest/gtest.h>

namespace vl::app {
namespace {

// Malformed text makes parse throw, so a typo in a test's JSON fails that test instead of passing
// as null.
Json J(const char* text) {
  return Json::parse(text);
}

// The node-b case holds only while Json keeps members in insertion order; a sorting object type
// would give {node-a: 1, node-b: 2}. Strings inside nested objects lose their quotes too.
TEST(KubernetesView, TextFormKeepsTheOrderReceived) {
  struct Case {
    const char* json;
    std::string want;
  } cases[] = {
      {R"("web")", "web"},
      {"3", "3"},
      {"true", "true"},
      {"false", "false"},
      {"{}", "{}"},
      {R"({"node-b": 2, "node-a": 1})", "{node-b: 2, node-a: 1}"},
      {R"({"cpu": "250m", "memory": {"used": "1Gi"}})", "{cpu: 250m, memory: {used: 1Gi}}"},
      {"null", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(kubeText(J(c.json)), c.want) << c.json;
}

TEST(KubernetesView, RowTexts) {
  // An empty reason vanishes along with its separator, while an empty node, as in the next case,
  // leaves its separator at the end.
  EXPECT_EQ(kubePodSubtitle(J(R"({"phase":"Running","reason":"","node":"n1"})")),
            "Running \u00b7 n1");
  EXPECT_EQ(kubePodSubtitle(J(R"({"phase":"Pending","reason":"Unschedulable","node":""})")),
            "Pending \u00b7 Unschedulable \u00b7 ");
  EXPECT_EQ(kubeNodeSubtitle(J(R"({"cpu":"4","memory":"8Gi","gpu":{}})")),
            "Capacity: CPU 4 \u00b7 Memory 8Gi \u00b7 GPU {}");
  // A usage member adds a second line; the node above has none and gets the capacity line alone.
  EXPECT_EQ(kubeNodeSubtitle(J(
                R"({"cpu":"4","memory":"8Gi","gpu":{"nvidia.com/gpu":"2"},"usage":{"cpu":"1"}})")),
            "Capacity: CPU 4 \u00b7 Memory 8Gi \u00b7 GPU {nvidia.com/gpu: 2}\nUsage: {cpu: 1}");
  EXPECT_EQ(kubeDeploymentSubtitle(
                J(R"({"image":"nginx:1","ready":1,"replicas":2,"status":"Progressing"})")),
            "nginx:1 \u00b7 1/2 ready \u00b7 Progressing");
  EXPECT_EQ(kubeClusterSubtitle(J(R"({"apiServer":"https://a","localKindName":"vl-x"})")),
            "Local kind \u2022 https://a");
  // An empty kind name is a connected cluster.
  EXPECT_FALSE(kubeIsLocal(J(R"({"apiServer":"https://a","localKindName":""})")));
  EXPECT_EQ(kubeClusterSubtitle(J(R"({"apiServer":"https://a","localKindName":""})")), "https://a");
  EXPECT_EQ(kubeHelmReleaseSubtitle(
                J(R"({"chart":"redis","chartVersion":"1.2.0","status":"deployed","revision":3})")),
            "redis 1.2.0 \u00b7 deployed \u00b7 revision 3");
  // A missing list and a member of another type both count as no items, so callers can loop over
  // the result without checking first.
  EXPECT_TRUE(kubeItems(J("{}"), "pods").empty());
  EXPECT_TRUE(kubeItems(J(R"({"pods":"x"})"), "pods").empty());
}

TEST(KubernetesView, GpuAndNamespaceChoices) {
  // The four nodes cover a resource seen twice, an empty gpu object and a missing one. Sorting
  // puts amd.com/gpu first although it is met last.
  auto nodes = kubeItems(J(R"({"nodes":[{"gpu":{"nvidia.com/gpu":"1"}},{"gpu":{}},
      {"gpu":{"nvidia.com/gpu":"4","amd.com/gpu":"1"}},{}]})"),
                         "nodes");
  EXPECT_EQ(kubeGpuResources(nodes), (std::vector<std::string>{"amd.com/gpu", "nvidia.com/gpu"}));

  std::vector<std::string> ns = {"apps", "default"};
  EXPECT_EQ(kubeNamespaceChoices(ns, std::nullopt), ns);
  EXPECT_EQ(kubeNamespaceChoices(ns, "apps"), ns);
  // An unlisted filter goes to the end rather than into sorted position.
  EXPECT_EQ(kubeNamespaceChoices(ns, "gone"),
            (std::vector<std::string>{"apps", "default", "gone"}));

  // A filter wins even when the list lacks it. Without one, "default" beats an earlier entry, and
  // {"b", "a"} shows that the fallback is the first listed, not the smallest.
  struct Case {
    std::vector<std::string> list;
    std::optional<std::string> filter;
    std::string want;
  } cases[] = {
      {{"apps", "default"}, "apps", "apps"},
      {{"apps", "default"}, std::nullopt, "default"},
      {{"b", "a"}, std::nullopt, "b"},
      {{}, std::nullopt, ""},
      {{"a"}, "gone", "gone"},
  };
  for (const auto& c : cases) EXPECT_EQ(kubeInitialNamespace(c.list, c.filter), c.want) << c.want;

  // The text must be a decimal integer as a whole: "2.5" is not cut to 2 and "0x10" is not read as
  // 16.
  struct Num {
    const char* text;
    int64_t want;
  } nums[] = {{" 3 ", 3}, {"abc", 0}, {"", 0}, {"2.5", 0}, {"12", 12}, {"0x10", 0}};
  for (const auto& n : nums) EXPECT_EQ(kubeWholeNumber(n.text), n.want) << n.text;
}

TEST(KubernetesView, WorkloadFormRequestAndReview) {
  std::vector<std::string> ns = {"apps", "default"};
  // The CPU and memory texts are left untouched below, so the request shows the defaults a new
  // form starts with.
  WorkloadForm fresh = kubeWorkloadForm(ns, {}, std::nullopt, nullptr);
  EXPECT_EQ(fresh.ns, "default");
  EXPECT_TRUE(fresh.gpuChoices.empty());
  fresh.name = " web ";
  fresh.image = "nginx:1 ";
  fresh.replicas = "abc";
  // Comparing the dump also fixes the member order and the types: counts go out as numbers, names
  // are trimmed, and the unreadable "abc" becomes 0 replicas.
  EXPECT_EQ(kubeWorkloadRequest(fresh).dump(),
            R"({"namespace":"default","name":"web","image":"nginx:1","cpu":"250m",)"
            R"("memory":"512Mi","replicas":0,"gpuCount":0,"gpuResource":""})");

  // An update keeps an empty text, takes defaults only for absent members,
  // and still offers a GPU resource no node advertises any more.
  Json existing = J(R"({"namespace":"gone","name":"api","image":"api:1","cpu":"",
      "memory":null,"replicas":3,"gpuResource":"amd.com/gpu","gpuCount":1})");
  // The workload's own namespace outranks the "apps" filter and joins the choices although the
  // list lacks it.
  WorkloadForm upd = kubeWorkloadForm(ns, {"nvidia.com/gpu"}, "apps", &existing);
  EXPECT_EQ(upd.ns, "gone");
  EXPECT_EQ(upd.namespaceChoices, (std::vector<std::string>{"apps", "default", "gone"}));
  EXPECT_EQ(upd.cpu, "");
  // A null member counts as absent and takes the default, unlike the empty cpu text above.
  EXPECT_EQ(upd.memory, "512Mi");
  EXPECT_EQ(upd.replicas, "3");
  EXPECT_EQ(upd.gpuResource, "amd.com/gpu");
  EXPECT_EQ(upd.gpuChoices, (std::vector<std::string>{"nvidia.com/gpu", "amd.com/gpu"}));
  upd.image = "api:2";
  Json r = kubeWorkloadRequest(upd);
  // The empty CPU text leaves two spaces before the dot, and the placements keep the answer's
  // order, n2 before n1.
  EXPECT_EQ(kubeWorkloadReview(r, &existing, J(R"({"schedule":{"placements":{"n2":2,"n1":1}}})")),
            "gone/api\nCurrent image: api:1\nImage: api:2\nReplicas: 3\nCPU:  \u00b7 Memory: "
            "512Mi\nGPU: 1 amd.com/gpu\n\nEstimated placement: {n2: 2, n1: 1}\n"
            "Kubernetes dry-run validation passed.");
  // The first 19 characters are 8 for "gone/api", 1 for the line break and 10 for "Image: api",
  // which proves that no "Current image" line comes between them.
  EXPECT_EQ(kubeWorkloadReview(r, nullptr, J("{}")).substr(0, 19), "gone/api\nImage: api");
  // An answer without a schedule reads as "{}", not as the empty text kubeText gives for null.
  EXPECT_NE(kubeWorkloadReview(r, nullptr, J("{}")).find("placement: {}\n"), std::string::npos);
}

TEST(KubernetesView, ModelServerRequestAndReview) {
  // Name, CPU, memory and GPU count stay at the struct's initial values, so the dump below checks
  // those as well.
  ModelServerForm f;
  f.ns = "ai";
  f.model = " llama3.2:1b ";
  f.storageGi = "";
  Json r = kubeModelServerRequest(f);
  EXPECT_EQ(r.dump(), R"({"namespace":"ai","name":"ollama","model":"llama3.2:1b","cpu":"2",)"
                      R"("memory":"4Gi","storageGi":0,"gpuResource":"","gpuCount":0})");
  // With no GPU resource the space after the count remains, hence "GPU 0 " before the line break.
  EXPECT_EQ(kubeModelServerReview(r, J(R"({"schedule":{"placements":{"n1":1}}})")),
            "ai/ollama \u00b7 llama3.2:1b\nCPU 2 \u00b7 RAM 4Gi \u00b7 Storage 0 GiB\nGPU 0 \n"
            "Estimated placement: {n1: 1}\n\nThe model will download before the service "
            "becomes ready.");
}

TEST(KubernetesView, HelmChecksInOrderAndBody) {
  // Several rows break more than one rule, and the expected message shows which check comes first:
  // "nope" without a file reports the file, "nope" with a huge size reports the JSON. The limit is
  // inclusive, so 8'388'608 passes and 8'388'609 does not; an unknown size is refused, but a size
  // of 0 is accepted.
  struct Case {
    bool file;
    const char* values;
    std::optional<int64_t> size;
    std::optional<std::string> want;
  } cases[] = {
      {false, "nope", 1, "Select a .tgz Helm chart first."},
      {true, "nope", 99'999'999, "Values must be valid JSON."},
      {true, " {", 1, "Values must be valid JSON."},
      {true, "[1]", 99'999'999, "Values must be a JSON object."},
      {true, "null", 1, "Values must be a JSON object."},
      {true, "\"x\"", 1, "Values must be a JSON object."},
      {true, "{}", std::nullopt, "Chart must be 8 MB or smaller."},
      {true, "{}", 8'388'609, "Chart must be 8 MB or smaller."},
      {true, " {\"a\": 1} ", 8'388'608, std::nullopt},
      {true, "{}", 0, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kubeHelmCheck(c.file, c.values, c.size), c.want) << c.values;

  // Three bytes fill exactly four base64 characters, so no padding appears. The values text is
  // embedded as a parsed object, not as a string, with "replicas" still ahead of "a".
  Json body = kubeHelmRequest("apps", " redis ", QByteArray("\x1f\x8b\x08", 3),
                              R"({"replicas": 2, "a": {"b": true}})");
  EXPECT_EQ(body.dump(), R"({"namespace":"apps","name":"redis","chartBase64":"H4sI",)"
                         R"("values":{"replicas":2,"a":{"b":true}}})");
  // Name, chart and version come from the server's answer, the namespace and file name from the
  // arguments.
  EXPECT_EQ(kubeHelmReview(J(R"({"name":"redis","chart":"redis","chartVersion":"1.2.0"})"), "apps",
                           "redis-1.2.0.tgz"),
            "redis \u00b7 redis 1.2.0\nNamespace: apps\nChart: redis-1.2.0.tgz\n\nHelm server "
            "dry-run passed.");
}

}  // namespace
}  // namespace vl::app
