// The model server route over the whole router and the fake API server.
#include <gtest/gtest.h>

#include "internal/quorlane/api/kubernetes/kubernetes_testing.h"

namespace vl::api::testing {
namespace {

// Every test starts with a connected fake cluster that has the namespace "ai". Connecting leaves
// one audit entry, which is why a test without a deployment expects a count of one.
class OllamaRouteTest : public KubernetesRoutesTest {
 protected:
  void SetUp() override {
    KubernetesRoutesTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked before the fake is used.
    if (IsSkipped() || HasFatalFailure()) return;
    fake_.Put("namespaces", {{"metadata", {{"name", "ai"}}}});
    id_ = ConnectFake();
  }
  // Sends a valid request with the fields of `body` laid over it, so a case names only what it
  // changes. `{}` arrives as a JSON null, which update would throw on, hence the is_object test.
  ClientResponse Deploy(json body, const std::string& query = "") {
    json b = {{"namespace", "ai"}, {"name", "llm"},   {"model", "llama3.2:1b"},
              {"cpu", "1"},        {"memory", "2Gi"}, {"storageGi", 20}};
    if (body.is_object()) b.update(body);
    return Do("POST", Base(id_) + "/ai/ollama" + query, admin_, b.dump());
  }
  bool Has(const std::string& plural, const std::string& name) {
    return fake_.Object(plural, "ai", name).has_value();
  }
  std::string id_;
};

TEST_F(OllamaRouteTest, DryRunThenCreateThenConflict) {
  int writes = fake_.Writes();
  auto r = Deploy({}, "?dryRun=true");
  ASSERT_EQ(r.status, 200) << r.body;
  json a = JSON(r);
  EXPECT_EQ(a["dryRun"], true);
  EXPECT_EQ(a["service"], "llm.ai.svc.cluster.local:11434");
  EXPECT_EQ(a["schedule"]["fits"], true);
  // The count taken before the request is unchanged: a dry run stores nothing.
  EXPECT_EQ(fake_.Writes(), writes);
  EXPECT_EQ(AuditActions().size(), 1u);  // the connect only

  r = Deploy({});
  ASSERT_EQ(r.status, 201) << r.body;
  a = JSON(r);
  EXPECT_EQ(a["name"], "llm");
  EXPECT_EQ(a["model"], "llama3.2:1b");
  EXPECT_EQ(a["dryRun"], false);
  EXPECT_TRUE(Has("persistentvolumeclaims", "llm-models"));
  EXPECT_TRUE(Has("services", "llm"));
  EXPECT_TRUE(Has("deployments", "llm"));
  EXPECT_EQ(AuditActions().back(),
            "kubernetes.ai.ollama.deploy ai/llm deployed Ollama model llama3.2:1b");
  // Every object went first as a dry run, claim, Service, Deployment.
  std::vector<std::string> posts;
  for (const auto& q : fake_.Requests())
    if (q.starts_with("POST ")) posts.push_back(q);
  // The first request made three dry-run POSTs, at 0 to 2. The second made three dry runs, at 3 to
  // 5, and then the three real creates, at 6 to 8.
  ASSERT_EQ(posts.size(), 9u);
  EXPECT_EQ(posts[3], "POST /api/v1/namespaces/ai/persistentvolumeclaims?dryRun=All");
  EXPECT_EQ(posts[5], "POST /apis/apps/v1/namespaces/ai/deployments?dryRun=All");
  EXPECT_EQ(posts[6], "POST /api/v1/namespaces/ai/persistentvolumeclaims");

  // The same name again fails in the dry-run pass and changes nothing.
  writes = fake_.Writes();
  // The claim "llm-models" already exists, so the first dry-run create is the one that conflicts.
  r = Deploy({});
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(fake_.Writes(), writes);
}

// Takes one request through each kind of refusal: a bad body or model, a missing namespace, an
// exhausted quota and a pod that no node can hold.
TEST_F(OllamaRouteTest, RefusalsBeforeCreation) {
  fake_.Put("namespaces", {{"metadata", {{"name", "tight"}}}});
  // Used equals hard at 1Gi, so nothing is left for the 2Gi that Deploy asks for by default.
  fake_.Put("resourcequotas",
            {{"metadata", {{"name", "mem"}, {"namespace", "tight"}}},
             {"status",
              {{"hard", {{"requests.memory", "1Gi"}}}, {"used", {{"requests.memory", "1Gi"}}}}}});
  // Taken after the setup, so the comparison at the end covers the requests alone.
  int writes = fake_.Writes();
  struct Case {
    const char* what;
    json body;
    int status;
    std::string content_type, want;  // want: the body, or the JSON error
  } cases[] = {
      {"bad model", {{"model", "-x"}}, 400, "text/plain", "invalid model name\n"},
      {"storage as text", {{"storageGi", "20"}}, 400, "text/plain", "invalid request body\n"},
      {"missing namespace",
       {{"namespace", "nowhere"}},
       404,
       "text/plain",
       "cluster or resource not found\n"},
      {"quota left no memory", {{"namespace", "tight"}}, 422, "text/plain", ""},
      {"no such GPU on any node",
       {{"gpuResource", "nvidia.com/gpu"}, {"gpuCount", 1}},
       422,
       "application/json",
       "model service does not currently fit the cluster"},
  };
  for (const auto& c : cases) {
    auto r = Deploy(c.body, "?dryRun=true");
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_TRUE(r.headers.Get("Content-Type").starts_with(c.content_type))
        << c.what << ": " << r.headers.Get("Content-Type");
    // Only the scheduling refusal is JSON, since it carries the estimate along with the message;
    // the others are plain text.
    if (c.content_type == "application/json") {
      EXPECT_EQ(JSON(r)["error"], c.want) << c.what;
      EXPECT_EQ(JSON(r)["schedule"]["fits"], false) << c.what;
    } else if (!c.want.empty()) {
      EXPECT_EQ(r.body, c.want) << c.what;
    } else {
      // The quota message is not pinned word for word. It has to name memory, and the absence of
      // "{" shows that it is not JSON.
      EXPECT_NE(r.body.find("memory"), std::string::npos) << c.what << ": " << r.body;
      EXPECT_EQ(r.body.find('{'), std::string::npos) << c.what << ": " << r.body;
    }
  }
  EXPECT_EQ(fake_.Writes(), writes);
}

TEST_F(OllamaRouteTest, AFailedDeploymentCreateLeavesNoServiceOrClaim) {
  // Somebody makes a Deployment of that name between the dry run and ours.
  int deployment_posts = 0;
  // The first matching POST is the dry run, which must pass. At the second, the real create, the
  // hook stores a rival Deployment of the same name first, so the create conflicts once the claim
  // and the Service exist. The count relies on `path` coming without its query.
  fake_.SetHook([&](const std::string& method, const std::string& path) {
    if (method == "POST" && path == "/apis/apps/v1/namespaces/ai/deployments" &&
        ++deployment_posts == 2)
      fake_.Put(
          "deployments",
          {{"metadata", {{"name", "llm"}, {"namespace", "ai"}}},
           {"spec",
            {{"selector", {{"matchLabels", {{"app", "other"}}}}},
             {"template",
              {{"metadata", {{"labels", {{"app", "other"}}}}},
               {"spec", {{"containers", json::array({{{"name", "c"}, {"image", "x"}}})}}}}}}}});
  });
  auto r = Deploy({});
  // The hook holds a reference to the local counter, so it is removed before the test goes on.
  fake_.SetHook(nullptr);
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_FALSE(Has("services", "llm"));
  EXPECT_FALSE(Has("persistentvolumeclaims", "llm-models"));
  // The claim is undone last, so these are the options of its delete; the uid must be there to tie
  // the delete to that one object.
  EXPECT_EQ(fake_.LastDeleteOptions()["preconditions"]["uid"].get<std::string>().empty(), false);
  // Still the connect alone: a deployment that was undone is not audited.
  EXPECT_EQ(AuditActions().size(), 1u);
}

}  // namespace
}  // namespace vl::api::testing
