/*
 * Checks the fit estimate and the quota check on small hand-built JSON objects. The helpers build
 * a ready node, a bound Pod, a Pod spec and a deployment, and tests change single fields to
 * isolate one rule at a time. Amounts are chosen to sit right at a limit, so that one more replica
 * or one rounding step flips the result. Reason texts are compared literally, so rewording them in
 * the implementation means changing them here too.
 */
#include "internal/quorlane/api/kubernetes/kubernetes_schedule.h"

#include <gtest/gtest.h>

namespace vl::api {
namespace {

using json = nlohmann::json;

// Builds a node that passes the eligibility checks for a plain Pod spec; extra then overrides
// parts of it.
json node(const std::string& name, const std::string& cpu, const std::string& mem,
          json extra = json::object()) {
  json n = {{"metadata", {{"name", name}, {"labels", {{"zone", "a"}}}}},
            {"spec", json::object()},
            {"status",
             {{"allocatable", {{"cpu", cpu}, {"memory", mem}}},
              {"conditions", json::array({{{"type", "Ready"}, {"status", "True"}}})}}}};
  // A merge patch combines objects key by key but replaces arrays whole. Patching
  // status.conditions therefore swaps the Ready entry and leaves the allocatable amounts in place.
  n.merge_patch(extra);
  return n;
}

json requests(const std::string& cpu, const std::string& mem) {
  return {{"resources", {{"requests", {{"cpu", cpu}, {"memory", mem}}}}}};
}

json podSpec(const std::string& cpu, const std::string& mem) {
  return {{"containers", json::array({requests(cpu, mem)})}};
}

// The memory request is zero, so only CPU reduces a node's room. The label app=other keeps the Pod
// outside the selector that deployment() builds, unless a test relabels it.
json pod(const std::string& node_name, const std::string& cpu,
         const std::string& phase = "Running") {
  return {{"metadata", {{"namespace", "default"}, {"labels", {{"app", "other"}}}}},
          {"spec", {{"nodeName", node_name}, {"containers", json::array({requests(cpu, "0")})}}},
          {"status", {{"phase", phase}}}};
}

// Repeated here because the implementation's constant sits in an unnamed namespace and cannot be
// reached from this file.
const char* kNoNode = "no ready, schedulable node matches the workload's node selectors and taints";

TEST(ScheduleTest, NodeEligibility) {
  // Shared by several cases: a blocking taint with both key and value, so tolerations can be
  // varied against it by operator, effect and value.
  json taint = {
      {"spec",
       {{"taints", json::array({{{"key", "gpu"}, {"value", "yes"}, {"effect", "NoSchedule"}}})}}}};
  struct Case {
    const char* name;
    json node_extra, spec_extra;
    bool fits;
  } cases[] = {
      {"plain", json::object(), json::object(), true},
      {"cordoned", {{"spec", {{"unschedulable", true}}}}, json::object(), false},
      {"not ready",
       {{"status", {{"conditions", json::array({{{"type", "Ready"}, {"status", "False"}}})}}}},
       json::object(),
       false},
      {"NoSchedule taint", taint, json::object(), false},
      {"NoExecute taint",
       {{"spec", {{"taints", json::array({{{"key", "k"}, {"effect", "NoExecute"}}})}}}},
       json::object(),
       false},
      {"PreferNoSchedule taint",
       {{"spec", {{"taints", json::array({{{"key", "k"}, {"effect", "PreferNoSchedule"}}})}}}},
       json::object(),
       true},
      {"Exists with empty key",
       taint,
       {{"tolerations", json::array({{{"operator", "Exists"}}})}},
       true},
      {"Exists with other effect",
       taint,
       {{"tolerations", json::array({{{"operator", "Exists"}, {"effect", "NoExecute"}}})}},
       false},
      {"Equal needs the value",
       taint,
       {{"tolerations", json::array({{{"key", "gpu"}, {"value", "no"}}})}},
       false},
      {"empty operator matching",
       taint,
       {{"tolerations", json::array({{{"key", "gpu"}, {"value", "yes"}}})}},
       true},
      {"node name elsewhere", json::object(), {{"nodeName", "other"}}, false},
      {"selector match", json::object(), {{"nodeSelector", {{"zone", "a"}}}}, true},
      {"selector mismatch", json::object(), {{"nodeSelector", {{"zone", "b"}}}}, false},
      {"empty selector value, absent label",
       json::object(),
       {{"nodeSelector", {{"disk", ""}}}},
       true},
      {"resource the node lacks",
       json::object(),
       {{"containers", json::array({{{"resources", {{"requests", {{"vendor.com/gpu", "1"}}}}}}})}},
       false},
  };
  for (auto& c : cases) {
    json spec = podSpec("100m", "64Mi");
    // Cases that set containers replace the default list completely, because arrays are not
    // merged; the others keep the small request, which fits the node easily.
    spec.merge_patch(c.spec_extra);
    auto p = estimateSchedule({node("n1", "2", "4Gi", c.node_extra)}, {}, 1, spec);
    EXPECT_EQ(p.Fits, c.fits) << c.name;
    // In the excepted case the node is eligible and only the request fails, so the reason is the
    // replica count message and not the one about missing nodes.
    if (!c.fits && c.name != std::string("resource the node lacks")) {
      EXPECT_TRUE(p.Placements.empty()) << c.name;
      EXPECT_EQ(p.Reasons, std::vector<std::string>{kNoNode}) << c.name;
    }
  }
}

TEST(ScheduleTest, FirstFitInListOrderAndCounting) {
  // B before A, room for two each.
  std::vector<json> nodes = {node("B", "1", "4Gi"), node("A", "1", "4Gi")};
  // Each node holds two Pods of 500m. B is listed first and takes two, A gets the third; an order
  // by name would give the opposite counts.
  auto p = estimateSchedule(nodes, {}, 3, podSpec("500m", "64Mi"));
  EXPECT_TRUE(p.Fits);
  EXPECT_EQ(p.Placements, (std::map<std::string, int>{{"B", 2}, {"A", 1}}));
  EXPECT_EQ(p.Reasons.back(),
            "estimate excludes admission changes, affinity, topology, and concurrent scheduling");

  // Five asked, three fit.
  std::vector<json> small = {node("n", "1500m", "4Gi")};
  // 1500m of CPU divided by 500m per Pod leaves room for three, and memory is no constraint.
  auto few = estimateSchedule(small, {}, 5, podSpec("500m", "64Mi"));
  EXPECT_FALSE(few.Fits);
  EXPECT_EQ(few.Placements, (std::map<std::string, int>{{"n", 3}}));
  EXPECT_EQ(few.Reasons, std::vector<std::string>{
                             "only 3 of 5 replicas fit current node requests and allocatable "
                             "resources"});

  // Bound pending pods count; finished and unbound pods do not.
  std::vector<json> pods = {pod("n", "500m", "Pending"), pod("n", "500m", "Succeeded"),
                            pod("n", "500m", "Failed"), pod("", "500m")};
  // Only the Pending Pod is charged, leaving 1500m - 500m = 1000m, which is room for two replicas
  // but not three. Had any of the other Pods counted as well, two would no longer fit.
  EXPECT_EQ(estimateSchedule(small, pods, 2, podSpec("500m", "64Mi")).Placements.at("n"), 2);
  EXPECT_FALSE(estimateSchedule(small, pods, 3, podSpec("500m", "64Mi")).Fits);
}

TEST(ScheduleTest, EffectiveRequestsTakeInitContainersAndOverhead) {
  json spec = {{"containers", json::array({requests("200m", "64Mi"), requests("300m", "64Mi")})},
               {"initContainers", json::array({requests("1", "32Mi")})},
               {"overhead", {{"cpu", "100m"}}}};
  // For CPU the init request of 1 beats the sum of 500m, and overhead makes it 1100m. For memory
  // the sum of 128Mi beats the init request of 32Mi, so both sides of the maximum are covered.
  auto r = podRequests(spec);
  EXPECT_EQ(r.at("cpu").String(), "1100m");
  EXPECT_EQ(r.at("memory").String(), "128Mi");
}

json deployment(int replicas, const std::string& image, json strategy = nullptr) {
  json d = {{"metadata", {{"namespace", "default"}, {"name", "web"}}},
            {"spec",
             {{"replicas", replicas},
              {"selector", {{"matchLabels", {{"app", "web"}}}}},
              {"template",
               {{"metadata", {{"labels", {{"app", "web"}}}}},
                {"spec",
                 {{"containers",
                   json::array({{{"name", "app"},
                                 {"image", image},
                                 {"resources",
                                  {{"requests", {{"cpu", "1"}, {"memory", "1Gi"}}}}}}})}}}}}}}};
  // With a null strategy the key is left out altogether, which exercises the default
  // maxUnavailable of 25%.
  if (!strategy.is_null()) d["spec"]["strategy"] = strategy;
  return d;
}

TEST(ScheduleTest, UpdateSurgeRule) {
  // Relabels the Pod so that the deployment's selector matches it; the namespace already agrees.
  // Without this the Pods would count as foreign, and the final state would not fit either.
  auto webPod = [](const std::string& n) {
    json p = pod(n, "1");
    p["metadata"]["labels"]["app"] = "web";
    return p;
  };
  // Each node full with the current pods: only an in-place replacement fits.
  struct Case {
    const char* name;
    int replicas;
    json strategy;
    bool image_change, fits;
  } cases[] = {
      {"replicas only", 3, nullptr, false, true},
      {"image, 3 replicas, default strategy", 3, nullptr, true, false},
      {"image, 4 replicas, default strategy", 4, nullptr, true, true},
      {"image, Recreate", 3, {{"type", "Recreate"}}, true, true},
      {"image, maxUnavailable 1",
       3,
       {{"type", "RollingUpdate"}, {"rollingUpdate", {{"maxUnavailable", 1}}}},
       true,
       true},
      {"image, maxUnavailable garbage",
       4,
       {{"type", "RollingUpdate"}, {"rollingUpdate", {{"maxUnavailable", "x%"}}}},
       true,
       false},
  };
  for (auto& c : cases) {
    std::vector<json> nodes, pods;
    for (int i = 0; i < c.replicas; ++i) {
      // One Pod per node uses up the whole CPU, so a surge Pod has nowhere to go, yet the same
      // number of replacements fits once the old Pods are left out.
      nodes.push_back(node("n" + std::to_string(i), "1", "1Gi"));
      pods.push_back(webPod("n" + std::to_string(i)));
    }
    json cur = deployment(c.replicas, "nginx:1", c.strategy);
    json next = deployment(c.replicas, c.image_change ? "nginx:2" : "nginx:1", c.strategy);
    auto p = estimateUpdate(nodes, pods, cur, next, c.replicas);
    EXPECT_EQ(p.Fits, c.fits) << c.name;
    if (!c.fits) {
      EXPECT_TRUE(p.Reasons.front().starts_with("no room for a rolling-update surge Pod"))
          << c.name;
      // The first estimate had succeeded and added the closing caveat, so it must still come last
      // after the surge reason is put in front.
      EXPECT_EQ(p.Reasons.back(),
                "estimate excludes admission changes, affinity, topology, and concurrent "
                "scheduling");
    }
  }
  // Quantities equal by value are no change.
  json cur = deployment(3, "nginx:1");
  // With three replicas and the default strategy, a template seen as changed would need a surge
  // Pod and fail. A positive result therefore shows that 1Gi and 1024Mi compare as equal.
  json same = cur;
  same["spec"]["template"]["spec"]["containers"][0]["resources"]["requests"]["memory"] = "1024Mi";
  std::vector<json> nodes = {node("n0", "1", "1Gi"), node("n1", "1", "1Gi"),
                             node("n2", "1", "1Gi")};
  EXPECT_TRUE(estimateUpdate(nodes, {webPod("n0"), webPod("n1"), webPod("n2")}, cur, same, 3).Fits);
}

TEST(ScheduleTest, QuotaCheck) {
  // The pods entry is already over its hard limit, yet it must cause no message, since the check
  // does not cover that key.
  json quota = {{"metadata", {{"name", "team"}}},
                {"status",
                 {{"hard", {{"requests.cpu", "2"}, {"pods", "1"}, {"requests.storage", "1Gi"}}},
                  {"used", {{"requests.cpu", "1500m"}, {"pods", "9"}}}}}};
  ResourceList per{{"cpu", *kube::Quantity::Parse("250m")},
                   {"memory", *kube::Quantity::Parse("1Gi")}};
  // 1500m used plus 2 * 250m is exactly 2 CPUs, which is still allowed; a third Pod makes 2250m
  // and goes over.
  EXPECT_TRUE(quotaCheck({quota}, per, 2).empty());
  EXPECT_EQ(quotaCheck({quota}, per, 3),
            std::vector<std::string>{"quota team: requests.cpu would exceed 2"});
  // Has no used section, so the projection starts from zero: 3 * 1Gi exceeds 2Gi. Messages are
  // expected in the order of the quotas passed in.
  json mem = {{"metadata", {{"name", "m"}}}, {"status", {{"hard", {{"limits.memory", "2Gi"}}}}}};
  EXPECT_EQ(quotaCheck({quota, mem}, per, 3),
            (std::vector<std::string>{"quota team: requests.cpu would exceed 2",
                                      "quota m: limits.memory would exceed 2Gi"}));
}

}  // namespace
}  // namespace vl::api
