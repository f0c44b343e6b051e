/*
 * SetUp lets the base fixture prepare the store, builds the vault and starts the server, then
 * signs in an administrator and a viewer and seeds the fake cluster with two namespaces and one
 * ready node. The server gets only a raw pointer to the vault, through AdjustDeps, so the vault
 * has to exist first and the fixture keeps owning it. A test registers the fake cluster with
 * ConnectFake and builds its paths from the returned id with Base.
 */
#pragma once
// The Kubernetes route tests' fixture: the whole router over a real test
// database, a vault of the test's own and the fake API server over real TLS.
#include <gtest/gtest.h>

#include "internal/quorlane/api/api_testing.h"
#include "internal/quorlane/kube/testsupport/fake_cluster.h"
#include "internal/quorlane/vault/vault.h"

namespace vl::api::testing {

using kube::testing::FakeCluster;
using json = nlohmann::json;

inline json readyNode(const std::string& name, const std::string& cpu, const std::string& mem) {
  return {{"metadata", {{"name", name}}},
          {"status",
           {{"allocatable", {{"cpu", cpu}, {"memory", mem}}},
            {"conditions", json::array({{{"type", "Ready"}, {"status", "True"}}})}}}};
}

class KubernetesRoutesTest : public APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that call, so it has to be
    // tested here before the store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    UseVaultKey(RandomBytes(32));
    NewUser("admin@example.com", "admin");
    NewUser("viewer@example.com", "viewer");
    admin_ = Login("admin@example.com");
    viewer_ = Login("viewer@example.com");
    cert_ = fake_.ClientCert("admin-user");
    fake_.Put("namespaces", {{"metadata", {{"name", "default"}}}});
    fake_.Put("namespaces", {{"metadata", {{"name", "apps"}}}});
    fake_.Put("nodes", readyNode("node-1", "4", "8Gi"));
  }
  void UseVaultKey(const std::string& key) {
    auto cipher = crypto::NewCipher(key);
    ASSERT_TRUE(cipher);
    cipher_ = std::make_shared<const crypto::Cipher>(std::move(*cipher));
    vault_ = std::make_unique<vault::Vault>(*st_, cipher_);
    StartServer("127.0.0.1:0", true);
  }
  void AdjustDeps(Deps& d) override { d.vault = vault_.get(); }

  ClientResponse Connect(const std::string& name, const std::string& kubeconfig,
                         const std::string& token = "") {
    return Do("POST", "/api/kubernetes/clusters", token.empty() ? admin_ : token,
              json{{"name", name}, {"kubeconfig", kubeconfig}}.dump());
  }
  // EXPECT rather than ASSERT, because ASSERT needs a void function; when the answer has no id the
  // test goes on with an empty one.
  std::string ConnectFake() {
    auto r = Connect("fake", fake_.KubeconfigCert(cert_));
    EXPECT_EQ(r.status, 201) << r.body;
    return JSON(r).value("id", "");
  }
  std::string Base(const std::string& id) { return "/api/kubernetes/clusters/" + id; }
  std::vector<std::string> AuditActions() {
    std::vector<std::string> out;
    for (const auto& row : Sql("SELECT action, entity_id, summary FROM audit_events ORDER BY id"))
      out.push_back(row.Text(0) + " " + row.Text(1) + " " + row.Text(2));
    return out;
  }
  // The defaults fit the seeded cluster: "apps" exists, and eight replicas at 500m add up to the 4
  // CPUs of node-1.
  json Workload(const std::string& name, const std::string& image, int replicas = 1,
                const std::string& cpu = "500m") {
    return {{"namespace", "apps"},  {"name", name}, {"image", image},
            {"replicas", replicas}, {"cpu", cpu},   {"memory", "256Mi"}};
  }

  FakeCluster fake_;
  kube::testing::KeyPair cert_;
  std::shared_ptr<const crypto::Cipher> cipher_;
  std::unique_ptr<vault::Vault> vault_;
  std::string admin_, viewer_;
};

}  // namespace vl::api::testing
