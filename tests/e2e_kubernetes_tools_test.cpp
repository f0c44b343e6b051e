// A local cluster, a Helm release's life and a model server through the real
// vl-quorlane, with stand-in kind and helm programs on its PATH (kind's
// container runs in the test Docker Engine; the cluster is the fake API
// server over TLS).
#include <gtest/gtest.h>

#include "internal/quorlane/kube/testsupport/fake_cluster.h"
#include "internal/quorlane/kube/testsupport/standins.h"
#include "internal/shared/testsupport/skip.h"
#include "internal/shared/text/base64.h"
#include "tests/e2e_fleet.h"

namespace vl::e2e {
namespace {

using json = nlohmann::json;

class KubernetesToolsE2ETest : public ServerTest {
 protected:
  void SetUp() override {
    const char* docker = std::getenv("VL_TEST_DOCKER_HOST");
    // An empty variable counts as unset.
    VL_SKIP_UNLESS(docker && *docker, "VL_TEST_DOCKER_HOST is unset");
    ::setenv("DOCKER_HOST", docker, 1);
    // The Helm release goes into apps, the model server into ai.
    fake_.Put("namespaces", {{"metadata", {{"name", "apps"}}}});
    fake_.Put("namespaces", {{"metadata", {{"name", "ai"}}}});
    fake_.Put("nodes",
              {{"metadata", {{"name", "node-1"}}},
               {"status",
                {{"allocatable", {{"cpu", "8"}, {"memory", "32Gi"}}},
                 {"conditions", json::array({{{"type", "Ready"}, {"status", "True"}}})}}}});
    // Both first on the PATH the server inherits.
    kind_.emplace(fake_);
    helm_.emplace(VL_TEST_HELM);
    // This comes last because a process gets its environment when it starts: a DOCKER_HOST or PATH
    // set later would not reach the server.
    ServerTest::SetUp();
  }
  void TearDown() override {
    ServerTest::TearDown();
    helm_.reset();
    kind_.reset();
  }
  // Namespace and release name stay the same for every version, so a second post upgrades the
  // release instead of adding another. The packed chart is binary, hence the Base64 inside JSON.
  static json Chart(const std::string& version) {
    return {{"namespace", "apps"},
            {"name", "web"},
            {"chartBase64", Base64Encode(kube::testing::PackChart("nginx", version))},
            {"values", {{"replicas", 2}}}};
  }

  kube::testing::FakeCluster fake_;
  std::optional<kube::testing::StandInKind> kind_;
  std::optional<kube::testing::StandInHelm> helm_;
};

TEST_F(KubernetesToolsE2ETest, LocalClusterHelmReleaseAndModelServer) {
  auto c = Call("POST", "/api/kubernetes/local-clusters", R"({"name":"laptop"})");
  ASSERT_EQ(c.status, 201) << c.body << Logs();
  json cluster = json::parse(c.body);
  // Kept for the end of the test, where it picks this cluster's deletion out of the recorded kind
  // calls.
  std::string kind_name = cluster.value("localKindName", "");
  ASSERT_TRUE(kind_name.starts_with("vtlw-")) << c.body;
  std::string base = "/api/kubernetes/clusters/" + cluster["id"].get<std::string>();

  auto i = Call("POST", base + "/helm", Chart("1.0.0").dump());
  ASSERT_EQ(i.status, 200) << i.body << Logs();
  EXPECT_EQ(json::parse(i.body)["revision"], 1);
  // The endpoint that installed the release also upgrades it: chart 1.0.0 gave revision 1, chart
  // 1.1.0 gives 2.
  auto u = Call("POST", base + "/helm", Chart("1.1.0").dump());
  ASSERT_EQ(u.status, 200) << u.body;
  EXPECT_EQ(json::parse(u.body)["revision"], 2);
  ASSERT_EQ(Call("POST", base + "/helm/apps/web/rollback", R"({"revision":1})").status, 204);
  auto list = json::parse(Call("GET", base + "/helm?namespace=apps").body);
  ASSERT_EQ(list.size(), 1u) << list.dump();
  // A rollback adds a revision instead of returning to the old number: revision 3 carries the
  // chart of revision 1, so the version reads 1.0.0 again. The list has one entry per release,
  // while the history keeps all three revisions.
  EXPECT_EQ(list[0]["revision"], 3);
  EXPECT_EQ(list[0]["chartVersion"], "1.0.0");
  EXPECT_EQ(json::parse(Call("GET", base + "/helm/apps/web/history").body).size(), 3u);
  ASSERT_EQ(Call("DELETE", base + "/helm/apps/web").status, 204);
  // The exact text is compared, so an empty list has to be an array and not null.
  EXPECT_EQ(Call("GET", base + "/helm?namespace=apps").body, "[]\n");

  auto m = Call("POST", base + "/ai/ollama",
                json{{"namespace", "ai"},
                     {"name", "llm"},
                     {"model", "llama3.2:1b"},
                     {"cpu", "2"},
                     {"memory", "4Gi"},
                     {"storageGi", 20}}
                    .dump());
  ASSERT_EQ(m.status, 201) << m.body;
  // The address is made of the name, the namespace and the cluster's DNS suffix, here llm and ai,
  // followed by the port.
  EXPECT_EQ(json::parse(m.body)["service"], "llm.ai.svc.cluster.local:11434");
  EXPECT_TRUE(fake_.Object("deployments", "ai", "llm"));

  ASSERT_EQ(
      Call("DELETE", "/api/kubernetes/local-clusters/" + cluster["id"].get<std::string>()).status,
      204);
  EXPECT_EQ(Call("GET", "/api/kubernetes/clusters").body, "[]\n");
  auto deletes = 0;
  // Each call is an argument list such as delete, cluster, --name, vtlw-x. The size is checked
  // first because shorter calls have no fourth argument. Exactly one match means the deletion was
  // neither missed nor repeated.
  for (const auto& call : kind_->Calls())
    if (call.size() > 3 && call[0] == "delete" && call[3] == kind_name) ++deletes;
  EXPECT_EQ(deletes, 1);

  std::string all = json::parse(Call("GET", "/api/audit-events").body, nullptr, false).dump();
  for (const char* action : {"kubernetes.cluster.create_local", "kubernetes.helm.apply",
                             "kubernetes.helm.rollback", "kubernetes.helm.uninstall",
                             "kubernetes.ai.ollama.deploy", "kubernetes.cluster.delete_local"})
    EXPECT_NE(all.find(action), std::string::npos) << action << "\n" << all;
  // This test posts no kubeconfig, so the check covers key material the server obtains by itself
  // for the local cluster.
  EXPECT_EQ(Logs().find("PRIVATE KEY"), std::string::npos);
}

}  // namespace
}  // namespace vl::e2e
