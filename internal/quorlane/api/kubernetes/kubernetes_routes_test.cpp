// The Kubernetes routes over the whole router, a real database and the fake
// API server over real TLS.
#include <gtest/gtest.h>

#include "internal/quorlane/api/kubernetes/kubernetes_testing.h"

namespace vl::api::testing {
namespace {

using json = nlohmann::json;
using kube::testing::FakeCluster;

// Drives the cluster and workload routes as an admin and as a viewer, and compares exact statuses,
// bodies, audit entries and the objects left in the fake API server. Tests generally connect the
// fake cluster first, then put objects into it or make it misbehave, and read the outcome through
// the routes or directly from the fake. Counts of writes and requests show that a refused or dry
// call changed nothing. Many wanted texts are whole answers, so rewording an error in the handlers
// breaks them.
TEST_F(KubernetesRoutesTest, ConnectListAndDisconnect) {
  // With nothing connected the list is an empty array, not null.
  EXPECT_EQ(Do("GET", "/api/kubernetes/clusters", viewer_).body, "[]\n");
  // The spaces around the name are trimmed before it is stored, as the next checks show.
  auto r = Connect("  prod  ", fake_.KubeconfigCert(cert_));
  ASSERT_EQ(r.status, 201) << r.body;
  json c = JSON(r);
  EXPECT_EQ(c["name"], "prod");
  EXPECT_EQ(c["apiServer"], fake_.URL());
  // A connected cluster leaves this field out entirely, and the kubeconfig is not sent back in any
  // form.
  EXPECT_FALSE(c.contains("localKindName"));
  EXPECT_FALSE(c.contains("kubeconfig"));
  // Sealed at rest: neither the key nor the certificate stands in the row.
  auto row = Sql("SELECT encode(kubeconfig_ciphertext, 'escape') FROM kubernetes_clusters");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0].Text(0).find("client-key-data"), std::string::npos);

  // Only the viewer case passes a token of its own; it is refused for its role before the
  // duplicate or the kubeconfig matters.
  struct Case {
    std::string name, kubeconfig, token;
    int status;
    std::string body;
  } cases[] = {
      {"prod", fake_.KubeconfigCert(cert_), "", 409, "cluster name already exists\n"},
      {"viewer", fake_.KubeconfigCert(cert_), viewer_, 403, "forbidden\n"},
      {"   ", fake_.KubeconfigCert(cert_), "", 400, "name must be 1\u2013100 characters\n"},
      {std::string(101, 'x'), fake_.KubeconfigCert(cert_), "", 400,
       "name must be 1\u2013100 characters\n"},
      {"refused", fake_.KubeconfigToken("wrong"), "", 403,
       "Kubernetes credentials lack permission\n"},
      {"plain", "current-context: x\n", "", 400, "current context was not found\n"},
  };
  // Each of these must leave neither a record nor an audit entry; the counts further down depend
  // on it.
  for (const auto& cs : cases) {
    auto got = Connect(cs.name, cs.kubeconfig, cs.token);
    EXPECT_EQ(got.status, cs.status) << cs.name << ": " << got.body;
    EXPECT_EQ(got.body, cs.body) << cs.name;
  }
  // A hundred multi-byte characters are a valid name.
  std::string umlauts;
  // Each letter takes two bytes, so the name is 200 bytes but 100 characters long.
  for (int i = 0; i < 100; ++i) umlauts += "\xC3\xBC";
  EXPECT_EQ(Connect(umlauts, fake_.KubeconfigCert(cert_)).status, 201);
  EXPECT_EQ(
      Do("POST", "/api/kubernetes/clusters", admin_, "{\"name\": \"x\", \"kubeconfig\": ").body,
      "invalid request body\n");

  auto list = JSON(Do("GET", "/api/kubernetes/clusters", viewer_));
  // The first cluster and the one with the long name; none of the refused ones was stored.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "prod");

  std::string id = c["id"];
  EXPECT_EQ(Do("DELETE", Base(id), admin_).status, 204);
  // Deleting twice is not silently accepted: the second call finds no record.
  auto again = Do("DELETE", Base(id), admin_);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "cluster not found\n");
  auto actions = AuditActions();
  // Two connects and one disconnect. The refused connects and the repeated delete added nothing.
  ASSERT_EQ(actions.size(), 3u);
  EXPECT_EQ(actions[0], "kubernetes.cluster.connect " + id + " connected Kubernetes cluster prod");
  EXPECT_EQ(actions[2], "kubernetes.cluster.disconnect " + id + " disconnected Kubernetes cluster");

  // A local cluster is removed by its own route only.
  auto local = st_->CreateLocalKubernetesCluster(ctx_, "kind-a", "https://127.0.0.1:1", "x", "a");
  // Written straight to the store, so this test needs neither kind nor Docker.
  ASSERT_TRUE(local);
  EXPECT_EQ(Do("DELETE", Base(local->ID), admin_).status, 409);
  // Secrets never reach the log.
  EXPECT_EQ(Logs().find("BEGIN"), std::string::npos);
}

TEST_F(KubernetesRoutesTest, AnotherVaultKeyLeavesListAndDisconnect) {
  std::string id = ConnectFake();
  // With a new random key the stored kubeconfig can no longer be opened, as after a server start
  // with the wrong key.
  UseVaultKey(RandomBytes(32));
  // The list works because it reads only the plain columns of the record.
  EXPECT_EQ(JSON(Do("GET", "/api/kubernetes/clusters", admin_)).size(), 1u);
  auto o = Do("GET", Base(id) + "/overview", admin_);
  // The overview has to unseal the kubeconfig before it can call the cluster, so it fails at that
  // point.
  EXPECT_EQ(o.status, 502);
  EXPECT_EQ(o.body, "Kubernetes request failed: failed to decrypt secret (wrong vault key?)\n");
  // Disconnecting must not need the key, or such a record could not be removed any more.
  EXPECT_EQ(Do("DELETE", Base(id), admin_).status, 204);
  // An unknown cluster on a client route.
  auto missing = Do("GET", Base("3f2504e0-4f89-41d3-9a0c-0305e82c3301") + "/overview", admin_);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "cluster or resource not found\n");
}

// What a cluster answers, and an API server that is not one, reach the user
// only as our own short text; an answer nested 100,000 deep is malformed, not
// a crash; a kubeconfig nested as deep is refused as such.
TEST_F(KubernetesRoutesTest, OutsideAnswersAndUnreachableServers) {
  std::string id = ConnectFake();
  // 100,000 open brackets and as many closing ones: valid JSON by its syntax, refused for its
  // depth alone. The parser stops at 256 levels, long before recursion could exhaust the stack.
  fake_.SetRawAnswers(std::string(100'000, '[') + std::string(100'000, ']'));
  auto deep = Do("GET", Base(id) + "/overview", viewer_);
  EXPECT_EQ(deep.status, 502);
  EXPECT_EQ(deep.body,
            "Kubernetes request failed: malformed answer: JSON nested deeper than 256\n");
  // Brings the normal answers back; the same cluster works again, so the bad answer left no
  // lasting state.
  fake_.SetRawAnswers(std::nullopt);
  EXPECT_EQ(Do("GET", Base(id) + "/overview", viewer_).status, 200);

  // The control plane's own REST port speaks no TLS; nothing listens on port 1.
  std::string token_config = fake_.KubeconfigToken("tok");
  // Swaps only the server address in an otherwise good kubeconfig, so a failure can come from
  // nothing but the address. The kubeconfig must contain the fake's URL for the replace to find
  // it.
  auto pointedAt = [&](const std::string& server) {
    std::string k = token_config;
    k.replace(k.find(fake_.URL()), fake_.URL().size(), server);
    return k;
  };
  struct Case {
    std::string server, body;
  };
  const Case cases[] = {
      {"https://" + addr_,
       "Kubernetes request failed: GET /version: could not reach the API server: TLS handshake "
       "failed\n"},
      {"https://127.0.0.1:1",
       "Kubernetes request failed: GET /version: could not reach the API server: connection "
       "refused\n"},
  };
  // Both cases fail in GET /version, which shows that connecting tries the server out before it
  // stores anything.
  for (const auto& c : cases) {
    auto r = Connect("elsewhere", pointedAt(c.server));
    EXPECT_EQ(r.status, 502) << c.server << ": " << r.body;
    EXPECT_EQ(r.body, c.body) << c.server;
  }

  // The first document is nested from the start, the second only in the value of a known key. Both
  // pass the limit of 64 levels and are the caller's mistake, hence 400 and not 502.
  for (const std::string& doc : {std::string(100'000, '[') + std::string(100'000, ']'),
                                 "clusters: " + std::string(100'000, '{')}) {
    auto r = Connect("deep", doc);
    EXPECT_EQ(r.status, 400) << r.body.substr(0, 200);
    EXPECT_TRUE(r.body.starts_with("invalid kubeconfig: ")) << r.body.substr(0, 200);
    EXPECT_NE(r.body.find("nesting deeper than 64 levels"), std::string::npos)
        << r.body.substr(0, 200);
  }
  // The server still answers after both documents.
  EXPECT_EQ(Do("GET", "/api/kubernetes/clusters", viewer_).status, 200);
}

TEST_F(KubernetesRoutesTest, Overview) {
  std::string id = ConnectFake();
  // A node with GPUs whose Ready condition is turned to False.
  json gpu = readyNode("gpu-1", "3800m", "15Gi");
  gpu["status"]["allocatable"]["nvidia.com/gpu"] = "2";
  gpu["status"]["conditions"][0]["status"] = "False";
  fake_.Put("nodes", gpu);
  // No status at all, so each value has to come from a default.
  fake_.Put("nodes", {{"metadata", {{"name", "bare"}}}});
  // Only this node gets usage; the exact comparisons below show that the others have no such
  // field.
  fake_.SetNodeUsage("node-1", {{"cpu", "250m"}, {"memory", "1Gi"}});
  // Replicas are left unset, and the second container has no resources, so the expected row must
  // come from the first one alone.
  fake_.Put(
      "deployments",
      {{"metadata",
        {{"name", "web"},
         {"namespace", "apps"},
         {"labels", {{"app.kubernetes.io/managed-by", "vantorelwick"}}}}},
       {"spec",
        {{"selector", {{"matchLabels", {{"app", "web"}}}}},
         {"template",
          {{"metadata", {{"labels", {{"app", "web"}}}}},
           {"spec",
            {{"containers",
              json::array(
                  {{{"name", "a"},
                    {"image", "nginx:1"},
                    {"resources",
                     {{"requests", {{"cpu", "0.5"}, {"memory", "1Gi"}, {"nvidia.com/gpu", "1"}}}}}},
                   {{"name", "b"}, {"image", "side"}}})}}}}}}}});
  // The first container runs and the second waits, so finding the reason means looking past the
  // first.
  fake_.Put("pods",
            {{"metadata", {{"name", "web-1"}, {"namespace", "apps"}}},
             {"spec", {{"nodeName", "node-1"}}},
             {"status",
              {{"phase", "Running"},
               {"containerStatuses",
                json::array({{{"state", {{"running", json::object()}}}},
                             {{"state", {{"waiting", {{"reason", "CrashLoopBackOff"}}}}}}})}}}});
  fake_.Put("events", {{"metadata", {{"name", "e1"}, {"namespace", "apps"}}},
                       {"reason", "Pulled"},
                       {"message", "pulled"},
                       {"type", "Normal"},
                       {"involvedObject", {{"kind", "Pod"}, {"name", "web-1"}}},
                       {"lastTimestamp", "2026-12-16T10:00:00Z"}});
  // An event without a timestamp, to get the null time checked below.
  fake_.Put("events", {{"metadata", {{"name", "e2"}, {"namespace", "default"}}}});

  json o = JSON(Do("GET", Base(id) + "/overview", viewer_));
  EXPECT_EQ(o["namespaces"], json::array({"apps", "default"}));
  EXPECT_FALSE(o["truncated"]);
  // The fixture's own node-1 and the two added above; they come back in name order.
  ASSERT_EQ(o["nodes"].size(), 3u);
  EXPECT_EQ(o["nodes"][0],
            json::parse(R"({"name":"bare","ready":false,"cpu":"0","memory":"0","gpu":{}})"));
  EXPECT_EQ(
      o["nodes"][1],
      json::parse(
          R"({"name":"gpu-1","ready":false,"cpu":"3800m","memory":"15Gi","gpu":{"nvidia.com/gpu":"2"}})"));
  EXPECT_EQ(o["nodes"][2]["usage"], json::parse(R"({"cpu":"250m","memory":"1Gi"})"));
  json d = o["deployments"][0];
  // The request of "0.5" CPU is shown as "500m". The ready count of 1 comes from the fake, which
  // fills in a status for a Deployment stored this way.
  EXPECT_EQ(d, json::parse(R"({"name":"web","namespace":"apps","ready":1,"replicas":1,
      "image":"nginx:1","cpu":"500m","memory":"1Gi","gpuResource":"nvidia.com/gpu","gpuCount":1,
      "status":"Available","managed":true})"));
  EXPECT_EQ(o["pods"][0], json::parse(R"({"name":"web-1","namespace":"apps","phase":"Running",
      "reason":"CrashLoopBackOff","node":"node-1"})"));
  EXPECT_EQ(o["events"][0]["time"], "2026-12-16T10:00:00Z");
  EXPECT_TRUE(o["events"][1]["time"].is_null());

  // The filter narrows the namespaced lists only.
  json ghost = JSON(Do("GET", Base(id) + "/overview?namespace=ghost", viewer_));
  // Both namespaces are still listed, and an unknown namespace gives empty lists and not an error.
  EXPECT_EQ(ghost["namespaces"].size(), 2u);
  EXPECT_TRUE(ghost["deployments"].empty() && ghost["pods"].empty() && ghost["events"].empty());

  // Status rules, on Deployments stored as they are (no controller).
  struct StatusCase {
    const char* name;
    json spec, status, generation;
    const char* want;
  } statuses[] = {
      {"unset replicas, none available",
       json::object(),
       {{"availableReplicas", 0}},
       1,
       "Progressing"},
      {"zero replicas", {{"replicas", 0}}, {{"observedGeneration", 2}}, 2, "Available"},
      {"old generation",
       {{"replicas", 1}},
       {{"availableReplicas", 1}, {"observedGeneration", 1}},
       2,
       "Progressing"},
      {"deadline",
       {{"replicas", 1}},
       {{"availableReplicas", 1},
        {"observedGeneration", 1},
        {"conditions",
         json::array({{{"type", "Progressing"}, {"status", "False"}, {"reason", "First"}},
                      {{"type", "Progressing"},
                       {"status", "False"},
                       {"reason", "ProgressDeadlineExceeded"}}})}},
       1,
       "ProgressDeadlineExceeded"},
  };
  // Removed so that each round below finds exactly one Deployment in the namespace.
  fake_.Remove("deployments", "apps", "web");
  for (const auto& sc : statuses) {
    // The last argument keeps the fake from filling in a status, which would overwrite the one
    // under test. The name stays the same, so each round replaces the one before.
    fake_.Put("deployments",
              {{"metadata", {{"name", "s"}, {"namespace", "apps"}, {"generation", sc.generation}}},
               {"spec", sc.spec},
               {"status", sc.status}},
              false);
    json got = JSON(Do("GET", Base(id) + "/overview?namespace=apps", viewer_));
    ASSERT_EQ(got["deployments"].size(), 1u) << sc.name;
    EXPECT_EQ(got["deployments"][0]["status"], sc.want) << sc.name;
    EXPECT_FALSE(got["deployments"][0]["managed"]) << sc.name;
  }
  // Without metrics the overview still succeeds and just lacks the usage.
  fake_.SetMetrics(false);
  json noMetrics = JSON(Do("GET", Base(id) + "/overview", viewer_));
  EXPECT_FALSE(noMetrics["nodes"][2].contains("usage"));

  // More than 500 of a kind.
  for (int i = 0; i < 501; ++i)
    fake_.Put("events",
              {{"metadata", {{"name", fmt::format("x{:03}", i)}, {"namespace", "apps"}}}});
  json big = JSON(Do("GET", Base(id) + "/overview", viewer_));
  EXPECT_TRUE(big["truncated"]);
  // 501 new events and the two from before make 503, of which the first 500 are shown.
  EXPECT_EQ(big["events"].size(), 500u);

  // The signed-in viewer may use this route; the refusal comes from the cluster, for the user in
  // the stored credentials.
  fake_.Forbid("admin-user");
  auto no = Do("GET", Base(id) + "/overview?namespace=apps", viewer_);
  EXPECT_EQ(no.status, 403);
  EXPECT_EQ(no.body, "Kubernetes credentials lack permission\n");
}

TEST_F(KubernetesRoutesTest, PodLogs) {
  std::string id = ConnectFake();
  fake_.Put("pods", {{"metadata", {{"name", "one"}, {"namespace", "apps"}}},
                     {"spec", {{"containers", json::array({{{"name", "a"}}})}}}});
  fake_.Put("pods", {{"metadata", {{"name", "two"}, {"namespace", "apps"}}},
                     {"spec", {{"containers", json::array({{{"name", "a"}}, {{"name", "b"}}})}}}});
  std::string lines;
  // 300 numbered lines, so that the first line of an answer tells how many were returned.
  for (int i = 1; i <= 300; ++i) lines += "line " + std::to_string(i) + "\n";
  fake_.SetLog("apps", "one", "a", lines);
  // Three mebibytes in one line, well past the cap of one.
  fake_.SetLog("apps", "two", "b", std::string(3 << 20, 'z') + "\n");
  std::string path = Base(id) + "/pods/apps/one/logs";
  auto def = Do("GET", path, viewer_);
  EXPECT_EQ(def.status, 200);
  EXPECT_EQ(def.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(def.body.starts_with("line 101\n")) << def.body.substr(0, 20);
  EXPECT_EQ(Do("GET", path + "?lines=2", viewer_).body, "line 299\nline 300\n");
  // An empty parameter counts as a missing one.
  EXPECT_TRUE(Do("GET", path + "?lines=", viewer_).body.starts_with("line 101\n"));
  // One value just outside each end of the range, a negative, a word, and a number with trailing
  // text.
  for (const char* bad : {"0", "1001", "-1", "ten", "1.5"}) {
    auto r = Do("GET", path + "?lines=" + bad, viewer_);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "lines must be between 1 and 1000\n") << bad;
  }
  auto big = Do("GET", Base(id) + "/pods/apps/two/logs?container=b", viewer_);
  EXPECT_EQ(big.status, 200);
  // Exactly 1 << 20 bytes; the answer is cut and still succeeds.
  EXPECT_EQ(big.body.size(), 1048576u);
  auto which = Do("GET", Base(id) + "/pods/apps/two/logs", viewer_);
  // The cluster's own message and status pass through, so the user learns which container names
  // exist.
  EXPECT_EQ(which.status, 400);
  EXPECT_EQ(which.body, "a container name must be specified for pod two, choose one of: [a b]\n");
  size_t before = fake_.Requests().size();
  // Path parts that would change the API path if they were joined to it after decoding, such as
  // "a/b" or "../../nodes".
  for (const char* hostile : {"..", "%2E%2E", "a%2Fb", "..%2F..%2Fnodes"}) {
    auto r = Do("GET", Base(id) + "/pods/apps/" + hostile + "/logs", viewer_);
    EXPECT_EQ(r.status, 404) << hostile;
    EXPECT_EQ(r.body, "cluster or resource not found\n") << hostile;
  }
  // An unchanged count means that the names were refused here, before a request went to the
  // cluster.
  EXPECT_EQ(fake_.Requests().size(), before);
}

TEST_F(KubernetesRoutesTest, CreateWorkload) {
  std::string id = ConnectFake();
  std::string path = Base(id) + "/workloads";
  // A dry run answers 200, a real creation 201.
  auto dry = Do("POST", path + "?dryRun=true", admin_, Workload("web", "nginx:1").dump());
  ASSERT_EQ(dry.status, 200) << dry.body;
  EXPECT_TRUE(JSON(dry)["dryRun"]);
  EXPECT_FALSE(fake_.Object("deployments", "apps", "web"));

  // Only the exact word "true" was dry above; with a capital letter the request is real and
  // creates the Deployment.
  auto made = Do("POST", path + "?dryRun=True", admin_, Workload("web", "nginx:1", 2).dump());
  ASSERT_EQ(made.status, 201) << made.body;
  json m = JSON(made);
  // There is a single node, so both replicas are planned on it.
  EXPECT_EQ(m["schedule"]["placements"], json::parse(R"({"node-1":2})"));
  EXPECT_FALSE(m["dryRun"]);
  json d = *fake_.Object("deployments", "apps", "web");
  EXPECT_EQ(d["metadata"]["labels"],
            json::parse(R"({"app":"web","app.kubernetes.io/managed-by":"vantorelwick"})"));
  // The amount asked for is written as both request and limit.
  EXPECT_EQ(
      d["spec"]["template"]["spec"]["containers"][0]["resources"],
      json::parse(
          R"({"limits":{"cpu":"500m","memory":"256Mi"},"requests":{"cpu":"500m","memory":"256Mi"}})"));

  // Leaves 512Mi of the 1Gi. Three replicas at the default 256Mi need 768Mi and break it.
  fake_.Put("resourcequotas",
            {{"metadata", {{"name", "mem"}, {"namespace", "apps"}}},
             {"status",
              {{"hard", {{"requests.memory", "1Gi"}}}, {"used", {{"requests.memory", "512Mi"}}}}}});
  // The order of the rows matters, since one is changed by its index below. The fit case breaks
  // the quota too, so it also shows that the missing room is reported first.
  struct Case {
    const char* name;
    json body;
    int status;
    std::string error;
  } cases[] = {
      {"replicas", Workload("x", "nginx", 51), 400, "replicas must be between 1 and 50"},
      {"tab", Workload("x", "ngi\tnx"), 400, "valid image reference is required"},
      {"long image", Workload("x", std::string(513, 'a')), 400,
       "valid image reference is required"},
      {"zero cpu", Workload("x", "nginx", 1, "0"), 400, "invalid CPU request"},
      {"name", Workload("X", "nginx"), 400,
       "name and namespace must be valid Kubernetes DNS labels"},
      {"fit", Workload("x", "nginx", 3, "2"), 422, "workload does not currently fit the cluster"},
      {"quota", Workload("x", "nginx", 3, "100m"), 422,
       "quota mem: requests.memory would exceed 1Gi"},
      {"exists", Workload("web", "nginx"), 409, "deployments.apps \"web\" already exists"},
      {"no namespace", Workload("x", "nginx"), 404, "cluster or resource not found"},
  };
  // The helper fills in an existing namespace, so the last row's body is rebuilt and pointed at an
  // unknown one.
  cases[8].body = Workload("x", "nginx");
  cases[8].body["namespace"] = "ghost";
  for (const auto& c : cases) {
    auto r = Do("POST", path, admin_, c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // These answers are JSON and carry the planned schedule, so the user can see why it failed;
    // other refusals are plain text.
    if (c.status == 422) {
      json j = JSON(r);
      EXPECT_EQ(j["error"], c.error) << c.name;
      EXPECT_TRUE(j.contains("schedule")) << c.name;
    } else {
      EXPECT_EQ(r.body, c.error + "\n") << c.name;
    }
  }
  EXPECT_EQ(Do("POST", path, viewer_, Workload("v", "nginx").dump()).status, 403);
  EXPECT_EQ(Do("POST", path, admin_, "{\"name\": 5}").status, 400);
  // The content is valid JSON after 9000 spaces, so it is the length that gets it refused.
  EXPECT_EQ(Do("POST", path, admin_, std::string(9000, ' ') + "{}").body, "invalid request body\n");
  auto actions = AuditActions();
  ASSERT_EQ(actions.size(), 2u);  // connect and the one real creation
  EXPECT_EQ(actions[1],
            "kubernetes.workload.create apps/web kubernetes.workload.create on cluster " + id);
}

// The cluster made the Deployment but its answer never arrived: the server asks the cluster and
// answers as the create would have; a retry of the same create is answered as done, while
// another workload under that name is still refused.
TEST_F(KubernetesRoutesTest, CreateWhoseAnswerIsLost) {
  std::string id = ConnectFake();
  std::string path = Base(id) + "/workloads";
  // The fake carries out the next matching request but drops its answer, so the server cannot tell
  // from the call alone whether it worked.
  fake_.LoseNextAnswer("POST", "/apis/apps/v1/namespaces/apps/deployments");
  auto made = Do("POST", path, admin_, Workload("lost", "nginx:1", 2).dump());
  // Still 201: the lookup after the lost answer found the Deployment that this request had made.
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(JSON(made)["name"], "lost");
  ASSERT_TRUE(fake_.Object("deployments", "apps", "lost"));
  // Counted after the creation, so the retry can be shown to write nothing.
  const int writes = fake_.Writes();

  auto again = Do("POST", path, admin_, Workload("lost", "nginx:1", 2).dump());
  // 200 and not 201, because this request created nothing itself.
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(JSON(again)["message"],
            "the workload already exists as asked; an earlier request created it");
  EXPECT_EQ(fake_.Writes(), writes);

  // Only the image differs, and that is enough to make it another workload.
  auto other = Do("POST", path, admin_, Workload("lost", "nginx:2", 2).dump());
  EXPECT_EQ(other.status, 409) << other.body;
  // One creation made, one audit event.
  auto actions = AuditActions();
  // The connect and one creation; the retry and the refused request are not recorded.
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[1],
            "kubernetes.workload.create apps/lost kubernetes.workload.create on cluster " + id);
}

TEST_F(KubernetesRoutesTest, UpdateWorkload) {
  std::string id = ConnectFake();
  fake_.Put("nodes", readyNode("node-2", "4", "8Gi"));
  // Holds things a workload body does not carry: an annotation, an environment value with a quote
  // and a non-ASCII letter, a second container and a field that no known type has. An update must
  // leave them in place.
  json d = {
      {"metadata",
       {{"name", "api"},
        {"namespace", "apps"},
        {"labels", {{"app.kubernetes.io/managed-by", "vantorelwick"}, {"app", "api"}}},
        {"annotations", {{"team", "core"}}}}},
      {"spec",
       {{"replicas", 1},
        {"selector", {{"matchLabels", {{"app", "api"}}}}},
        {"template",
         {{"metadata", {{"labels", {{"app", "api"}}}}},
          {"spec",
           {{"containers",
             json::array({{{"name", "app"},
                           {"image", "api:1"},
                           {"env", json::array({{{"name", "A"}, {"value", "x\u00e9\"y"}}})},
                           {"resources", {{"requests", {{"cpu", "1"}, {"nvidia.com/gpu", "1"}}}}}},
                          {{"name", "sidecar"},
                           {"image", "proxy:7"},
                           {"futureField", {{"k", 1}}}}})}}}}}}}};
  fake_.Put("deployments", d);
  std::string path = Base(id) + "/workloads/apps/api";
  // Asks for a new image and three replicas, and for no GPU.
  json body = Workload("api", "api:2", 3);
  auto up = Do("PUT", path, admin_, body.dump());
  ASSERT_EQ(up.status, 200) << up.body;
  json got = *fake_.Object("deployments", "apps", "api");
  auto& cs = got["spec"]["template"]["spec"]["containers"];
  EXPECT_EQ(got["spec"]["replicas"], 3);
  EXPECT_EQ(cs[0]["image"], "api:2");
  EXPECT_EQ(cs[0]["env"], d["spec"]["template"]["spec"]["containers"][0]["env"]);
  // The old GPU request goes away because the body has none; resources are replaced, not merged.
  EXPECT_FALSE(cs[0]["resources"]["requests"].contains("nvidia.com/gpu"));
  // The whole sidecar is compared, including the unknown field, which would be lost if the object
  // were rebuilt from fixed types.
  EXPECT_EQ(cs[1], d["spec"]["template"]["spec"]["containers"][1]);
  EXPECT_EQ(got["metadata"]["annotations"]["team"], "core");

  // A change between the read and the write (here while the nodes are
  // listed) is refused, not overwritten.
  bool bumped = false;
  // The node list is fetched after the Deployment was read and before it is written, so a change
  // made here falls between the two. The flag limits it to one change.
  fake_.SetHook([&](const std::string& method, const std::string& p) {
    if (method == "GET" && p == "/api/v1/nodes" && !bumped) {
      bumped = true;
      json now = *fake_.Object("deployments", "apps", "api");
      now["metadata"]["annotations"]["touched"] = "yes";
      fake_.Put("deployments", now);
    }
  });
  auto stale = Do("PUT", path, admin_, Workload("api", "api:3").dump());
  // The write carries the version that was read, and the cluster refuses it because the object has
  // moved on.
  EXPECT_EQ(stale.status, 409) << stale.body;
  EXPECT_NE(stale.body.find("the object has been modified"), std::string::npos);
  // The hook refers to a local variable and must not act on the requests that follow.
  fake_.SetHook(nullptr);

  json other = d;
  other["metadata"]["name"] = "foreign";
  // A label with another value counts as not ours, just like a missing one.
  other["metadata"]["labels"]["app.kubernetes.io/managed-by"] = "Helm";
  fake_.Put("deployments", other);
  json nocont = d;
  nocont["metadata"]["name"] = "empty";
  // An update replaces the first container, so a Deployment with none has nothing to change.
  nocont["spec"]["template"]["spec"]["containers"] = json::array();
  fake_.Put("deployments", nocont);
  struct Case {
    std::string path;
    json body;
    int status;
    std::string text;
  } cases[] = {
      {Base(id) + "/workloads/apps/other", Workload("api", "x"), 400,
       "workload path and body must match"},
      {Base(id) + "/workloads/apps/foreign", Workload("foreign", "x"), 403,
       "only Vantorelwick-managed deployments can be updated"},
      {Base(id) + "/workloads/apps/empty", Workload("empty", "x"), 409,
       "deployment has no container to update"},
      {Base(id) + "/workloads/apps/gone", Workload("gone", "x"), 404,
       "cluster or resource not found"},
  };
  for (const auto& c : cases) {
    auto r = Do("PUT", c.path, admin_, c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    EXPECT_EQ(r.body, c.text + "\n") << c.path;
  }
}

TEST_F(KubernetesRoutesTest, RevisionsRollbackAndDelete) {
  std::string id = ConnectFake();
  std::string wl = Base(id) + "/workloads";
  // One creation and two updates give revisions 1 to 3, each with its own image to tell them
  // apart.
  ASSERT_EQ(Do("POST", wl, admin_, Workload("web", "nginx:1").dump()).status, 201);
  ASSERT_EQ(Do("PUT", wl + "/apps/web", admin_, Workload("web", "nginx:2").dump()).status, 200);
  ASSERT_EQ(Do("PUT", wl + "/apps/web", admin_, Workload("web", "nginx:3").dump()).status, 200);
  // A ReplicaSet of another Deployment, and one of ours without a number.
  fake_.Put("replicasets", {{"metadata",
                             {{"name", "stray"},
                              {"namespace", "apps"},
                              {"annotations", {{"deployment.kubernetes.io/revision", "9"}}}}}});
  json history = JSON(Do("GET", wl + "/apps/web/revisions", viewer_));
  // The stray one is left out although its number, 9, is the highest: membership does not follow
  // from the namespace alone.
  ASSERT_EQ(history.size(), 3u);
  // The newest revision comes first, so the creation is the last entry.
  EXPECT_EQ(history[0]["revision"], 3);
  EXPECT_TRUE(history[0]["current"]);
  EXPECT_EQ(history[2]["image"], "nginx:1");
  EXPECT_FALSE(history[2]["current"]);
  EXPECT_TRUE(history[2]["createdAt"].get<std::string>().ends_with("Z"));

  std::string rb = wl + "/apps/web/rollback";
  struct Case {
    std::string body;
    int status;
    std::string text;
  } refusals[] = {
      {R"({"revision":0})", 400, "valid revision is required"},
      {R"({"revision":"2"})", 400, "valid revision is required"},
      {R"({"revision":-1})", 400, "valid revision is required"},
      {R"({"revision":7})", 404, "revision not found"},
      {R"({"revision":3})", 409, "revision is already current"},
  };
  for (const auto& c : refusals) {
    auto r = Do("POST", rb, admin_, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text + "\n") << c.body;
  }
  // Taken before the dry run, which must find the target image without writing to the cluster.
  int writes = fake_.Writes();
  auto dry = Do("POST", rb + "?dryRun=true", admin_, R"({"revision":1})");
  ASSERT_EQ(dry.status, 200) << dry.body;
  EXPECT_EQ(JSON(dry)["image"], "nginx:1");
  EXPECT_EQ(fake_.Writes(), writes);

  auto back = Do("POST", rb, admin_, R"({"revision":1})");
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(JSON(back), json::parse(R"({"name":"web","namespace":"apps","targetRevision":1,
      "image":"nginx:1","dryRun":false})"));
  // Revision 1 came back as 4, as the controller renumbers it.
  history = JSON(Do("GET", wl + "/apps/web/revisions", viewer_));
  // Still three entries, now 4, 3 and 2: going back reuses the old ReplicaSet and does not add
  // one.
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0]["revision"], 4);
  EXPECT_EQ(history[0]["image"], "nginx:1");
  EXPECT_TRUE(history[0]["current"]);

  // A template whose labels no longer meet the selector.
  json d = *fake_.Object("deployments", "apps", "web");
  for (auto& rs : fake_.Objects("replicasets")) {
    if (rs["metadata"]["annotations"]["deployment.kubernetes.io/revision"] == "2") {
      // The Deployment selects pods by this label, so pods made from the changed template would no
      // longer belong to it.
      rs["spec"]["template"]["metadata"]["labels"].erase("app");
      fake_.Put("replicasets", rs);
    }
  }
  // The revision exists and is not the current one, so the missing label is the only ground for
  // the refusal.
  EXPECT_EQ(Do("POST", rb, admin_, R"({"revision":2})").body,
            "revision selector no longer matches deployment\n");

  json foreign = d;
  foreign["metadata"]["name"] = "foreign";
  // Without this label the Deployment is not ours; reading its history, rolling it back and
  // deleting it are each refused with their own text.
  foreign["metadata"]["labels"].erase("app.kubernetes.io/managed-by");
  fake_.Put("deployments", foreign);
  EXPECT_EQ(Do("GET", wl + "/apps/foreign/revisions", viewer_).body,
            "only Vantorelwick-managed deployments have a managed history\n");
  EXPECT_EQ(Do("POST", wl + "/apps/foreign/rollback", admin_, R"({"revision":1})").body,
            "only Vantorelwick-managed deployments can be rolled back\n");
  EXPECT_EQ(Do("DELETE", wl + "/apps/foreign", admin_).body,
            "only Vantorelwick-managed deployments can be deleted\n");
  EXPECT_EQ(Do("DELETE", wl + "/apps/nothing", admin_).body, "cluster or resource not found\n");

  auto del = Do("DELETE", wl + "/apps/web", admin_);
  EXPECT_EQ(del.status, 204);
  EXPECT_TRUE(del.body.empty());
  json opts = fake_.LastDeleteOptions();
  // The cluster removes the Deployment at once and clears its ReplicaSets and pods afterwards.
  EXPECT_EQ(opts["propagationPolicy"], "Background");
  // Ties the delete to this very object; one recreated under the same name has another uid and
  // would be left alone.
  EXPECT_EQ(opts["preconditions"]["uid"], d["metadata"]["uid"]);
  EXPECT_FALSE(fake_.Object("deployments", "apps", "web"));

  auto actions = AuditActions();
  ASSERT_GE(actions.size(), 2u);
  // Looking at the last two entries also shows that the refused calls between the rollback and the
  // delete were not recorded.
  EXPECT_EQ(
      actions[actions.size() - 2],
      "kubernetes.workload.rollback apps/web rolled back Kubernetes deployment to revision 1");
  EXPECT_EQ(actions.back(), "kubernetes.workload.delete apps/web deleted Kubernetes deployment");
}

}  // namespace
}  // namespace vl::api::testing
