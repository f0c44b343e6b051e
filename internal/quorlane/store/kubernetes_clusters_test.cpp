/*
 * Takes a registered and a local cluster through create, list, config lookup and delete against
 * the test database, including a taken name and ids that are malformed or unknown.
 */
#include "internal/quorlane/store/kubernetes_clusters.h"

#include <nlohmann/json.hpp>

#include "internal/quorlane/store/store_testing.h"
#include "internal/shared/pg/pg.h"

namespace vl::store {
namespace {

using testing::StoreTest;

TEST_F(StoreTest, KubernetesClusters) {
  // The length is given because the value starts with a NUL byte; without it the string would be
  // empty. NUL and 0xff also show that the bytes survive the trip unchanged.
  std::string sealed("\x00\x01sealed\xff", 9);
  auto reg = st().CreateKubernetesCluster(ctx_, "zeta", "https://10.0.0.1:6443", sealed);
  ASSERT_TRUE(reg) << reg.error().Message();
  EXPECT_EQ(reg->LocalKindName, "");
  EXPECT_FALSE(nlohmann::json(*reg).contains("localKindName"));
  auto local = st().CreateLocalKubernetesCluster(ctx_, "alpha", "https://127.0.0.1:1", "k", "vl-1");
  ASSERT_TRUE(local);
  EXPECT_EQ(nlohmann::json(*local)["localKindName"], "vl-1");

  auto dup = st().CreateKubernetesCluster(ctx_, "zeta", "x", "y");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(pg::IsUniqueViolation(dup.error()));

  auto list = st().ListKubernetesClusters(ctx_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "alpha");
  EXPECT_EQ((*list)[1].ID, reg->ID);

  auto cfg = st().GetKubernetesClusterConfig(ctx_, reg->ID);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->SealedKubeconfig, sealed);
  EXPECT_EQ(cfg->Cluster.APIServer, "https://10.0.0.1:6443");
  EXPECT_TRUE(st().GetKubernetesClusterConfig(ctx_, "abc").error().Is(ErrNotFound));
  EXPECT_TRUE(st().GetKubernetesClusterConfig(ctx_, NewUUID()).error().Is(ErrNotFound));

  // value() makes the point: a malformed id is a successful call that answers false, not an error.
  EXPECT_FALSE(st().DeleteKubernetesCluster(ctx_, "abc").value());
  EXPECT_TRUE(st().DeleteKubernetesCluster(ctx_, reg->ID).value());
  // The row is already gone, so the same id now answers false.
  EXPECT_FALSE(st().DeleteKubernetesCluster(ctx_, reg->ID).value());
}

}  // namespace
}  // namespace vl::store
