// A cluster's managed workload through the real vl-quorlane, against the fake
// Kubernetes API server over TLS with a client-certificate kubeconfig.
#include <gtest/gtest.h>

#include "internal/quorlane/kube/testsupport/fake_cluster.h"
#include "tests/e2e_fleet.h"

namespace vl::e2e {
namespace {

using json = nlohmann::json;

class KubernetesE2ETest : public ServerTest {};

// The steps build on each other: the create, update and rollback make the revisions that the
// history check counts, and the audit check at the end expects an event from each change made
// before it.
TEST_F(KubernetesE2ETest, ConnectDeployRollBackAndDisconnect) {
  kube::testing::FakeCluster fake;
  // The cluster starts with the namespace the workload goes into and one Ready node for the
  // overview to list.
  fake.Put("namespaces", {{"metadata", {{"name", "apps"}}}});
  fake.Put("nodes", {{"metadata", {{"name", "node-1"}}},
                     {"status",
                      {{"allocatable", {{"cpu", "4"}, {"memory", "8Gi"}}},
                       {"conditions", json::array({{{"type", "Ready"}, {"status", "True"}}})}}}});
  std::string kubeconfig = fake.KubeconfigCert(fake.ClientCert("platform"));

  auto c = Call("POST", "/api/kubernetes/clusters",
                json{{"name", "e2e"}, {"kubeconfig", kubeconfig}}.dump());
  ASSERT_EQ(c.status, 201) << c.body << Logs();
  std::string base = "/api/kubernetes/clusters/" + json::parse(c.body)["id"].get<std::string>();

  auto o = Call("GET", base + "/overview");
  ASSERT_EQ(o.status, 200) << o.body;
  EXPECT_EQ(json::parse(o.body)["nodes"][0]["name"], "node-1");

  // The same body serves the create and the update; only the image changes between them, so the
  // image tells the revisions apart.
  json w = {{"namespace", "apps"}, {"name", "web"}, {"image", "nginx:1"},
            {"replicas", 2},       {"cpu", "250m"}, {"memory", "128Mi"}};
  ASSERT_EQ(Call("POST", base + "/workloads", w.dump()).status, 201);
  w["image"] = "nginx:2";
  ASSERT_EQ(Call("PUT", base + "/workloads/apps/web", w.dump()).status, 200);
  auto rb = Call("POST", base + "/workloads/apps/web/rollback", R"({"revision":1})");
  ASSERT_EQ(rb.status, 200) << rb.body;
  EXPECT_EQ(json::parse(rb.body)["image"], "nginx:1");
  auto h = json::parse(Call("GET", base + "/workloads/apps/web/revisions").body);
  // The create is revision 1, the update 2 and the rollback 3. Going back to the first template
  // renumbers its revision from 1 to 3, as Kubernetes does for a Deployment, so two entries remain
  // and not three.
  ASSERT_EQ(h.size(), 2u);
  // The creation time cannot be known ahead, so it is copied from the answer; comparing the whole
  // object still catches a field that should not be there.
  EXPECT_EQ(h[0], json({{"revision", 3},
                        {"image", "nginx:1"},
                        {"createdAt", h[0]["createdAt"]},
                        {"current", true}}));
  EXPECT_EQ(Call("DELETE", base + "/workloads/apps/web").status, 204);
  // Asked of the fake cluster directly, to show that the delete reached it and not just the
  // server's own records.
  EXPECT_FALSE(fake.Object("deployments", "apps", "web"));
  EXPECT_EQ(Call("DELETE", base).status, 204);

  // With exceptions off, a body that is not JSON becomes a discarded value, and the searches below
  // fail with a message instead of a throw.
  auto audit = json::parse(Call("GET", "/api/audit-events").body, nullptr, false);
  std::string all = audit.dump();
  for (const char* action : {"kubernetes.cluster.connect", "kubernetes.workload.create",
                             "kubernetes.workload.update", "kubernetes.workload.rollback",
                             "kubernetes.workload.delete", "kubernetes.cluster.disconnect"})
    EXPECT_NE(all.find(action), std::string::npos) << action << "\n" << all;
  // The kubeconfig's key never reaches the server's log.
  EXPECT_EQ(Logs().find("PRIVATE KEY"), std::string::npos);
}

}  // namespace
}  // namespace vl::e2e
