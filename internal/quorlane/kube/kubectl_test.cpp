// The fake API server is only as good as its wire format: kubectl, the
// reference client, must read it.
#include <gtest/gtest.h>

#include "internal/quorlane/kube/testsupport/fake_cluster.h"
#include "internal/shared/process/process.h"
#include "internal/shared/testsupport/skip.h"
#include "internal/shared/testsupport/tempdir.h"

namespace vl::kube {
namespace {

using json = nlohmann::json;

// Loads a namespace, a deployment stored twice and a pod with a log into the fake, then checks
// what the real kubectl prints about them.
TEST(KubectlTest, ReadsTheFake) {
  VL_SKIP_UNLESS(LookPath("kubectl"), "kubectl is not installed");
  testing::FakeCluster fake;
  fake.Put("namespaces", {{"metadata", {{"name", "apps"}}}});
  json tmpl = {{"metadata", {{"labels", {{"app", "web"}}}}},
               {"spec", {{"containers", json::array({{{"name", "app"}, {"image", "nginx:1"}}})}}}};
  json d = {{"metadata", {{"name", "web"}, {"namespace", "apps"}}},
            {"spec", {{"selector", {{"matchLabels", {{"app", "web"}}}}}, {"template", tmpl}}}};
  fake.Put("deployments", d);
  // Starts the second Put from the stored object and changes only the image, from nginx:1 to
  // nginx:2, which is what gives the rollout history below a second revision.
  d = *fake.Object("deployments", "apps", "web");
  d["spec"]["template"]["spec"]["containers"][0]["image"] = "nginx:2";
  fake.Put("deployments", d);
  fake.Put("pods",
           {{"metadata", {{"name", "web-1"}, {"namespace", "apps"}}},
            {"spec", {{"containers", json::array({{{"name", "app"}, {"image", "nginx:2"}}})}}},
            {"status", {{"phase", "Running"}}}});
  fake.SetLog("apps", "web-1", "app", "a\nb\nc\n");

  testsupport::TempDir dir("kubectl");
  testsupport::Spit(dir / "config", fake.KubeconfigCert(fake.ClientCert("admin")));
  auto kubectl = [&](std::vector<std::string> args) {
    ProcessOptions o;
    // The configuration, the cache directory and HOME all lie in the temporary directory, so the
    // user's own kubectl files neither influence the run nor get changed by it.
    o.argv = {"kubectl",     "--kubeconfig", dir / "config",
              "--cache-dir", dir / "cache",  "--request-timeout=10s"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.extra_env = {{"HOME", dir.path()}};
    // Bounds the whole process, while the request timeout above bounds single calls to the server.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(60));
    auto r = RunProcess(ctx, o);
    EXPECT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->exit_code, 0) << r->stderr_data;
    return r ? r->stdout_data : "";
  };
  EXPECT_EQ(kubectl({"get", "deployments", "-n", "apps", "-o", "name"}), "deployment.apps/web\n");
  // The log has three lines, so a tail of two must drop "a".
  EXPECT_EQ(kubectl({"logs", "-n", "apps", "web-1", "--tail=2"}), "b\nc\n");
  std::string history = kubectl({"rollout", "history", "deployment/web", "-n", "apps"});
  // Looks just for the revision numbers, not for the exact table layout.
  EXPECT_NE(history.find("1 "), std::string::npos) << history;
  EXPECT_NE(history.find("2 "), std::string::npos) << history;
}

}  // namespace
}  // namespace vl::kube
