// Helm releases over the whole router: a stand-in helm first on PATH that
// keeps release Secrets in the fake API server as helm does, and the
// server's own reads of them.
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/quorlane/api/kubernetes/kubernetes_testing.h"
#include "internal/quorlane/kube/testsupport/standins.h"
#include "internal/shared/text/base64.h"

namespace vl::api::testing {
namespace {

using kube::testing::PackChart;
using kube::testing::StandInHelm;

class HelmRoutesTest : public KubernetesRoutesTest {
 protected:
  void SetUp() override {
    KubernetesRoutesTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // check ConnectFake would run on a half-built fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    id_ = ConnectFake();
  }
  // The query is appended as it stands, so callers pass the question mark too, as in
  // "?dryRun=true".
  ClientResponse Apply(const json& body, const std::string& query = "") {
    return Do("POST", Base(id_) + "/helm" + query, admin_, body.dump());
  }
  // The release name stays "web" unless given, so two Apply calls with different chart versions
  // hit the same release and the second becomes an upgrade.
  static json Chart(const std::string& name, const std::string& version,
                    const std::string& release = "web") {
    return {{"namespace", "apps"},
            {"name", release},
            {"chartBase64", Base64Encode(PackChart(name, version))}};
  }
  size_t ReleaseSecrets() {
    // Each stored revision is a Secret of its own, so the count is of revisions, not releases: one
    // install and one upgrade give 2. A Secret without labels or without an owner label reads as
    // "" and is left out.
    size_t n = 0;
    for (const auto& s : fake_.Objects("secrets"))
      if (s["metadata"].value("labels", json::object()).value("owner", "") == "helm") ++n;
    return n;
  }
  std::string id_;
};

// Each body breaks a single rule, and the expected text tells which check refused it. The cases
// move from the body as a whole, through names and encoded size, to the archive's contents.
TEST_F(HelmRoutesTest, ChartRequestsAreRefusedBeforeAnyClusterCallOrHelmRun) {
  StandInHelm helm(VL_TEST_HELM);
  std::string deep = "1";
  // Wraps the number 1 in 65 objects, so the values sit 65 levels deep.
  for (int i = 0; i < 65; ++i) deep = "{\"a\":" + deep + "}";
  // 11 MiB of base64 text, a multiple of four characters, so it decodes cleanly to 11534336 / 4 *
  // 3 = 8650752 bytes. That is over the 8 MiB (8388608) archive limit although the text itself is
  // within its own limit; one more "A" trips the text limit first.
  std::string at_limit(11534336, 'A');
  auto chart = Chart("web", "1.0.0");
  // Works on a fresh copy of the valid request each time, so a case differs from a good one by
  // just the named key and no change leaks into the next case.
  auto with = [&](const char* key, json v) {
    json b = chart;
    b[key] = std::move(v);
    return b.dump();
  };
  // The wanted text leaves out the newline that ends every error body; the loop adds it. The
  // archive one byte past 8 MiB encodes to 8388609 / 3 * 4 = 11184812 characters, which is under
  // the 11 MiB text limit, so that case does reach the check on decoded size.
  struct Case {
    const char* what;
    std::string body;
    std::string want;
  } cases[] = {
      {"not JSON", "{\"namespace\":", "invalid or oversized chart request"},
      {"body one past 12 MiB", with("chartBase64", std::string(12582912, 'A')),
       "invalid or oversized chart request"},
      {"values nested 65 deep",
       R"({"namespace":"apps","name":"web","chartBase64":"","values":)" + deep + "}",
       "invalid or oversized chart request"},
      {"values nested 100,000 deep",
       R"({"namespace":"apps","name":"web","chartBase64":"","values":{"a":)" +
           std::string(100000, '[') + std::string(100000, ']') + "}}",
       "invalid or oversized chart request"},
      {"values not an object", with("values", json::array()), "invalid or oversized chart request"},
      {"release name with capitals", with("name", "Web"),
       "namespace and release name must be Kubernetes DNS labels"},
      {"namespace of 64 characters", with("namespace", std::string(64, 'a')),
       "namespace and release name must be Kubernetes DNS labels"},
      {"base64 one past 11 MiB", with("chartBase64", at_limit + "A"), "chart archive is too large"},
      {"base64 at 11 MiB decodes past 8 MiB", with("chartBase64", at_limit),
       "invalid or oversized chart archive"},
      {"archive one past 8 MiB", with("chartBase64", Base64Encode(std::string(8388609, 'x'))),
       "invalid or oversized chart archive"},
      {"decodes to nothing", with("chartBase64", ""), "invalid or oversized chart archive"},
      {"not base64", with("chartBase64", "not base64!"), "invalid or oversized chart archive"},
      {"not gzip", with("chartBase64", Base64Encode("plain text")), "invalid Helm chart archive"},
      {"no Chart.yaml",
       with("chartBase64", Base64Encode(PackChart({{"web/values.yaml", "a: 1\n"}}))),
       "invalid Helm chart archive"},
      {"no name in Chart.yaml",
       with("chartBase64", Base64Encode(PackChart({{"web/Chart.yaml", "version: 1.0.0\n"}}))),
       "chart metadata is required"},
      {"a gzip bomb",
       with("chartBase64", Base64Encode(PackChart({{"web/Chart.yaml", "name: web\n"},
                                                   {"web/z", std::string(80 << 20, '\0')}}))),
       "invalid Helm chart archive"},
  };
  // Taken after SetUp, whose connection may already have reached the fake cluster, so the
  // comparison below covers the refused requests alone.
  size_t before = fake_.Requests().size();
  for (const auto& c : cases) {
    auto r = Do("POST", Base(id_) + "/helm", admin_, c.body);
    EXPECT_EQ(r.status, 400) << c.what;
    EXPECT_EQ(r.body, c.want + "\n") << c.what;
  }
  EXPECT_EQ(fake_.Requests().size(), before);
  EXPECT_TRUE(helm.Calls().empty());
}

// Follows one release through install, upgrade, dry run and another upgrade, then takes helm away
// and reads the same release back. The steps build on each other: the expected revisions 1, 2, 3
// and 3 hold only in this order.
TEST_F(HelmRoutesTest, InstallUpgradeDryRunAndTheReadsWithoutHelm) {
  ::setenv("VAULT_KEY", "server-vault-key-must-not-leak", 1);
  ::setenv("KUBECONFIG", "/etc/should-not-be-read", 1);
  {
    StandInHelm helm(VL_TEST_HELM);
    json first = Chart("nginx", "1.0.0");
    // A number, a nested object and an array, to show that values reach helm with their types and
    // structure intact.
    first["values"] = {{"replicas", 2}, {"nested", {{"a", json::array({1, 2})}}}};
    auto r = Apply(first);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(JSON(r), json({{"name", "web"},
                             {"namespace", "apps"},
                             {"chart", "nginx"},
                             {"chartVersion", "1.0.0"},
                             {"status", "applied"},
                             {"revision", 1}}));
    // Compared as parsed JSON, so key order and spacing in the values file do not matter.
    EXPECT_EQ(json::parse(helm.Values()), first["values"]);

    // The same request again upgrades; without values the chart's defaults apply.
    r = Apply(Chart("nginx", "1.1.0"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(JSON(r)["revision"], 2);
    EXPECT_EQ(helm.Values(), "{}");

    // A dry run: the revision it would get, nothing stored, nothing audited.
    // Only exactly "true" asks for one.
    r = Apply(Chart("nginx", "1.2.0"), "?dryRun=true");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(JSON(r)["status"], "dry-run");
    EXPECT_EQ(JSON(r)["revision"], 3);
    // Still the two Secrets from the install and the first upgrade: the dry run named revision 3
    // without storing it.
    EXPECT_EQ(ReleaseSecrets(), 2u);
    // The capitals make this a real upgrade. It gets revision 3 again, the number the dry run had
    // announced, which shows that the dry run did not use it up.
    r = Apply(Chart("nginx", "1.2.0"), "?dryRun=TRUE");
    EXPECT_EQ(JSON(r)["status"], "applied");
    EXPECT_EQ(JSON(r)["revision"], 3);

    auto calls = helm.Calls();
    // One helm run for each Apply, the dry run included; the order of the calls is install,
    // upgrade, dry run, upgrade.
    ASSERT_EQ(calls.size(), 4u);
    // Must stop the test on failure, since the next line reads the third argument.
    ASSERT_GE(calls[0].size(), 15u);
    // The folder differs from run to run, so it is taken from the chart path. The full comparison
    // then proves that the values file and kubeconfig lie in that same folder.
    std::string dir = std::filesystem::path(calls[0][2]).parent_path().string();
    std::vector<std::string> want{"install",
                                  "web",
                                  dir + "/chart.tgz",
                                  "-n",
                                  "apps",
                                  "-f",
                                  dir + "/values.json",
                                  "--wait",
                                  "--atomic",
                                  "--timeout",
                                  "300s",
                                  "-o",
                                  "json",
                                  "--kubeconfig",
                                  dir + "/kubeconfig"};
    EXPECT_EQ(calls[0], want);
    EXPECT_EQ(calls[1][0], "upgrade");
    // Positions 7 and 8 follow the values file. In the first call they hold "--wait" and
    // "--atomic"; here the two dry-run flags stand in their place.
    EXPECT_EQ(std::vector<std::string>(calls[2].begin() + 7, calls[2].begin() + 9),
              (std::vector<std::string>{"--dry-run=server", "--hide-secret"}));
    // A private folder of its own, gone once the request ended.
    EXPECT_NE(helm.WorkDir().find(" 448"), std::string::npos) << helm.WorkDir();
    for (const auto& c : calls)
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(c[2]).parent_path())) << c[2];
    // The test process had VAULT_KEY and KUBECONFIG set while helm ran, so their absence here
    // shows that helm gets a chosen environment and not the server's. The kubeconfig reaches it by
    // flag instead.
    std::string env = helm.Env();
    EXPECT_NE(env.find("HELM_DRIVER=secret\n"), std::string::npos);
    EXPECT_EQ(env.find("VAULT_KEY"), std::string::npos);
    EXPECT_EQ(env.find("KUBECONFIG"), std::string::npos);
    EXPECT_EQ(env.find("DATABASE"), std::string::npos);
  }
  ::unsetenv("VAULT_KEY");
  ::unsetenv("KUBECONFIG");

  // Reads are the server's own: no helm on PATH at all.
  StandInHelm none(VL_TEST_HELM, false);
  auto list = Do("GET", Base(id_) + "/helm?namespace=apps", viewer_);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(JSON(list), json::array({{{"name", "web"},
                                      {"namespace", "apps"},
                                      {"chart", "nginx"},
                                      {"chartVersion", "1.2.0"},
                                      {"status", "deployed"},
                                      {"revision", 3}}}));
  EXPECT_EQ(Do("GET", Base(id_) + "/helm", viewer_).body, "[]\n");
  auto hist = Do("GET", Base(id_) + "/helm/apps/web/history", viewer_);
  ASSERT_EQ(hist.status, 200) << hist.body;
  // Pairs of revision and status in the order received, so this also fixes the history as oldest
  // first, with only the newest revision deployed.
  std::vector<std::pair<int, std::string>> revs;
  for (const auto& h : JSON(hist)) revs.emplace_back(h["revision"], h["status"]);
  EXPECT_EQ(revs, (std::vector<std::pair<int, std::string>>{
                      {1, "superseded"}, {2, "superseded"}, {3, "deployed"}}));
  // The whole trail in order: the connection made in SetUp and one entry for each of the three
  // real applies. An entry for the dry run would make a fifth and fail the comparison.
  EXPECT_EQ(AuditActions(),
            (std::vector<std::string>{"kubernetes.cluster.connect " + id_ +
                                          " connected Kubernetes "
                                          "cluster fake",
                                      "kubernetes.helm.apply apps/web applied Helm release web",
                                      "kubernetes.helm.apply apps/web applied Helm release web",
                                      "kubernetes.helm.apply apps/web applied Helm release web"}));
  // Writes need helm.
  auto r = Apply(Chart("nginx", "2.0.0"));
  // A 409 with a message of its own, unlike the 502 that a helm which runs and fails produces.
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "helm is not installed on the control-plane host\n");
}

// Starts from two revisions, so that a rollback to 1 has something to change. The refusals run
// first and must leave that state alone, because the later revision numbers count on it.
TEST_F(HelmRoutesTest, RollbackAndUninstallAndTheirRefusals) {
  StandInHelm helm(VL_TEST_HELM);
  ASSERT_EQ(Apply(Chart("nginx", "1.0.0")).status, 200);
  ASSERT_EQ(Apply(Chart("nginx", "2.0.0")).status, 200);
  // Two runs so far; the refusals below must not add to them.
  size_t runs = helm.Calls().size();
  std::string rel = Base(id_) + "/helm/apps/web";
  // Covers several routes in one table, hence method and target in each row. The padded body is
  // valid JSON with a valid revision, so only its length past 1024 bytes can cause the refusal.
  struct Case {
    const char* what;
    std::string method, target, body;
    int status;
    std::string want;
  } refusals[] = {
      {"revision 0", "POST", rel + "/rollback", R"({"revision":0})", 400,
       "valid revision is required"},
      {"no revision", "POST", rel + "/rollback", "{}", 400, "valid revision is required"},
      {"not JSON", "POST", rel + "/rollback", "revision=1", 400, "valid revision is required"},
      {"past 1024 bytes", "POST", rel + "/rollback",
       R"({"pad":")" + std::string(1100, 'x') + R"(","revision":1})", 400,
       "valid revision is required"},
      {"bad name", "POST", Base(id_) + "/helm/apps/We.b/rollback", R"({"revision":1})", 400,
       "namespace and release name must be Kubernetes DNS labels"},
      {"unknown revision", "POST", rel + "/rollback", R"({"revision":9})", 404,
       "cluster or resource not found"},
      {"unknown release", "POST", Base(id_) + "/helm/apps/db/rollback", R"({"revision":1})", 404,
       "cluster or resource not found"},
      {"uninstall unknown", "DELETE", Base(id_) + "/helm/apps/db", "", 404,
       "cluster or resource not found"},
      {"history never installed", "GET", Base(id_) + "/helm/apps/db/history", "", 404,
       "cluster or resource not found"},
      {"install into a missing namespace", "POST", Base(id_) + "/helm",
       [] {
         // Built by a lambda called on the spot, since the table needs a finished string and just
         // the namespace differs from a good request.
         json b = Chart("nginx", "1.0.0");
         b["namespace"] = "nowhere";
         return b.dump();
       }(),
       404, "cluster or resource not found"},
      {"list with a bad namespace", "GET", Base(id_) + "/helm?namespace=Bad_NS", "", 400,
       "invalid namespace"},
      {"unknown cluster", "DELETE",
       "/api/kubernetes/clusters/00000000-0000-4000-8000-000000000000/helm/apps/web", "", 404,
       "cluster or resource not found"},
  };
  for (const auto& c : refusals) {
    auto r = Do(c.method, c.target, admin_, c.body);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.want + "\n") << c.what;
  }
  // Holds for the 404 rows too: an unknown release, revision or namespace is found out before helm
  // is started.
  EXPECT_EQ(helm.Calls().size(), runs) << "helm ran for a refused request";
  // The same body succeeds for the admin just below, so the role alone accounts for the 403.
  EXPECT_EQ(Do("POST", rel + "/rollback", viewer_, R"({"revision":1})").status, 403);

  auto r = Do("POST", rel + "/rollback", admin_, R"({"revision":1})");
  ASSERT_EQ(r.status, 204) << r.body;
  // The kubeconfig path changes with each run, so the last argument is compared with itself; the
  // others are fixed, with the target revision passed as the text "1".
  EXPECT_EQ(
      helm.Calls().back(),
      (std::vector<std::string>{"rollback", "web", "1", "-n", "apps", "--wait", "--cleanup-on-fail",
                                "--timeout", "300s", "--kubeconfig", helm.Calls().back().back()}));
  auto list = JSON(Do("GET", Base(id_) + "/helm?namespace=apps", viewer_));
  ASSERT_EQ(list.size(), 1u);
  // A rollback does not rewind the counter. It adds revision 3, which carries the chart of
  // revision 1, hence version 1.0.0.
  EXPECT_EQ(list[0]["revision"], 3);
  EXPECT_EQ(list[0]["chartVersion"], "1.0.0");

  r = Do("DELETE", rel, admin_);
  ASSERT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(helm.Calls().back()[0], "uninstall");
  EXPECT_EQ(Do("GET", Base(id_) + "/helm?namespace=apps", viewer_).body, "[]\n");
  // With its last Secret gone the release is unknown, so history answers 404 while the list is
  // merely empty.
  EXPECT_EQ(Do("GET", rel + "/history", viewer_).status, 404);
  // History is not kept: the next install starts again at 1.
  EXPECT_EQ(JSON(Apply(Chart("nginx", "3.0.0")))["revision"], 1);
  auto audit = AuditActions();
  EXPECT_NE(std::find(audit.begin(), audit.end(),
                      "kubernetes.helm.rollback apps/web rolled back Helm release"),
            audit.end());
  EXPECT_NE(std::find(audit.begin(), audit.end(),
                      "kubernetes.helm.uninstall apps/web uninstalled Helm release"),
            audit.end());
}

// First a helm that exits with an error, then one that never ends. Neither may leave a release,
// and the second must not outlive its request.
TEST_F(HelmRoutesTest, AFailingHelmIs502AndAHangingOneDiesWithItsChild) {
  StandInHelm helm(VL_TEST_HELM);
  helm.SetMode("fail");
  auto r = Apply(Chart("nginx", "1.0.0"));
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(r.body.starts_with("Kubernetes request failed: helm install: exit status 1"))
      << r.body;
  EXPECT_NE(r.body.find("INSTALLATION FAILED"), std::string::npos) << r.body;
  EXPECT_EQ(ReleaseSecrets(), 0u);
  // Counted after the failed install, so that the final comparison concerns the hanging request
  // only.
  size_t audits = AuditActions().size();

  helm.SetMode("hang");
  // The answer never comes: the server stops serving the request.
  std::string body = Chart("nginx", "1.0.0").dump();
  // Fetch blocks until the request ends, so it needs its own thread while the test waits for helm
  // and stops the server. The captured body has to stay alive until the join.
  std::thread t([&] {
    (void)httpserver::testing::Fetch(
        addr_, "POST", Base(id_) + "/helm",
        {{"Authorization", "Bearer " + admin_}, {"Content-Type", "application/json"}}, body);
  });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (helm.ChildPid() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  int child = helm.ChildPid();
  ASSERT_NE(child, 0) << "helm never started";
  // The request ends (the server stops serving it): helm and its child go.
  StopServer();
  // Joined only after the server stops, since that is what ends the blocked request.
  t.join();
  // Processes may take a moment to disappear after the kill, so this polls for up to 30 seconds
  // before checking.
  until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!kube::testing::ProcessGone(child) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(kube::testing::ProcessGone(child));
  // The kubeconfig path is the last argument of the run. Its folder must be removed even when helm
  // was cut off midway.
  auto kubeconfig = helm.Calls().back().back();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(kubeconfig).parent_path()))
      << kubeconfig;
  EXPECT_EQ(AuditActions().size(), audits);
}

}  // namespace
}  // namespace vl::api::testing
