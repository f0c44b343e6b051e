// Local clusters over the whole router: a stand-in kind first on PATH that
// starts its control-plane container in the test Docker Engine and writes a
// kubeconfig for the fake API server.
#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/quorlane/api/kubernetes/kubernetes_testing.h"
#include "internal/quorlane/kube/testsupport/standins.h"
#include "internal/shared/process/process.h"
#include "internal/shared/testsupport/skip.h"

namespace vl::api::testing {
namespace {

using kube::testing::StandInKind;

class LocalClusterTest : public KubernetesRoutesTest {
 protected:
  // DOCKER_HOST is set before the base class starts its fixture, so the docker commands run from
  // this process use the test engine.
  void SetUp() override {
    const char* docker = std::getenv("VL_TEST_DOCKER_HOST");
    VL_SKIP_UNLESS(docker && *docker, "VL_TEST_DOCKER_HOST is unset");
    ::setenv("DOCKER_HOST", docker, 1);
    KubernetesRoutesTest::SetUp();
  }
  ClientResponse Create(const std::string& name) {
    return Do("POST", "/api/kubernetes/local-clusters", admin_, json{{"name", name}}.dump());
  }
  // The container's kind cluster label, or "" when there is no such container.
  static std::string Container(const std::string& kind_name) {
    ProcessOptions o;
    // The anchors make the name match whole; without them the filter would also accept a container
    // whose name merely contains this one.
    o.argv = {"docker",
              "ps",
              "-a",
              "--filter",
              "name=^" + kind_name + "-control-plane$",
              "--format",
              "{{.Label \"io.x-k8s.kind.cluster\"}}"};
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(60));
    auto r = RunProcess(ctx, o);
    cancel();
    // A command that could not run has no stderr to print, so the message then comes from the
    // error itself.
    EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->stderr_data : r.error().Message());
    if (!r) return "";
    // docker ends its line with a newline, which would spoil the comparison with the bare kind
    // name.
    std::string out = r->stdout_data;
    while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
    return out;
  }
  // The kind names that were created, from the stand-in's record.
  static std::vector<std::string> Created(const StandInKind& kind) {
    // In the recorded arguments "create cluster --name X" the name stands at index 3; shorter
    // calls are passed over.
    std::vector<std::string> out;
    for (const auto& c : kind.Calls())
      if (c.size() > 3 && c[0] == "create") out.push_back(c[3]);
    return out;
  }
  static std::vector<std::string> Deleted(const StandInKind& kind) {
    // The same layout holds for "delete cluster --name X", so this list can be compared directly
    // with that of Created.
    std::vector<std::string> out;
    for (const auto& c : kind.Calls())
      if (c.size() > 3 && c[0] == "delete") out.push_back(c[3]);
    return out;
  }
  // Counts connected clusters as well as local ones, so a test that connects one first expects one
  // more.
  size_t Records() { return Sql("SELECT 1 FROM kubernetes_clusters").size(); }
};

TEST_F(LocalClusterTest, RefusalsComeBeforeAnythingIsCreated) {
  // The wanted text is given without the newline that ends each error answer; the loop adds it.
  struct Case {
    const char* what;
    bool kind, docker;
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      {"not JSON", true, true, "{", 400, "invalid request body"},
      {"past 4096 bytes", true, true, json{{"name", std::string(5000, 'a')}}.dump(), 400,
       "invalid request body"},
      {"blank name", true, true, R"({"name":"   "})", 400, "name must be 1\u2013100 characters"},
      {"101 characters", true, true, json{{"name", std::string(101, 'a')}}.dump(), 400,
       "name must be 1\u2013100 characters"},
      {"no kind, no docker", false, false, R"({"name":"dev"})", 409,
       "kind is not installed on the control-plane host"},
      {"kind without docker", true, false, R"({"name":"dev"})", 409,
       "Docker CLI is not installed on the control-plane host"},
  };
  for (const auto& c : cases) {
    // The flags choose which of the two commands can be found. With both absent the answer names
    // kind, which shows that it is looked up first.
    StandInKind kind(fake_, c.kind, c.docker);
    auto r = Do("POST", "/api/kubernetes/local-clusters", admin_, c.body);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.want + "\n") << c.what;
    // An empty call list proves the refusal came before kind was run, not merely before a record
    // was made.
    EXPECT_TRUE(kind.Calls().empty()) << c.what;
  }
  StandInKind kind(fake_);
  // Both tools are present and the body is valid here, so the 403 comes from the viewer's role
  // alone.
  EXPECT_EQ(Do("POST", "/api/kubernetes/local-clusters", viewer_, R"({"name":"dev"})").status, 403);
  EXPECT_EQ(Records(), 0u);
}

TEST_F(LocalClusterTest, CreateRegistersTheKindClusterAndDeleteRemovesBoth) {
  ::setenv("VAULT_KEY", "server-vault-key-must-not-leak", 1);
  ::setenv("JWT_SECRET", "server-jwt-must-not-leak", 1);
  ::setenv("KIND_EXPERIMENTAL_PROVIDER", "podman", 1);
  StandInKind kind(fake_);
  auto r = Create("  dev cluster  ");
  ::unsetenv("VAULT_KEY");
  ::unsetenv("JWT_SECRET");
  ::unsetenv("KIND_EXPERIMENTAL_PROVIDER");
  ASSERT_EQ(r.status, 201) << r.body;
  json c = JSON(r);
  std::string kn = c.value("localKindName", "");
  EXPECT_TRUE(std::regex_match(kn, std::regex("vtlw-[0-9a-f]{12}"))) << kn;
  EXPECT_EQ(c["name"], "dev cluster");
  EXPECT_EQ(c["apiServer"], fake_.URL());
  EXPECT_EQ(Container(kn), kn);
  auto calls = kind.Calls();
  // One call means that the guard stayed quiet after a success; a second would be its delete.
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 8u);
  // The folder name is random, so the path is checked by its shape and then reused in the full
  // comparison below.
  EXPECT_EQ(calls[0][5], std::filesystem::path(calls[0][5]).parent_path().string() + "/kubeconfig");
  EXPECT_TRUE(std::filesystem::path(calls[0][5])
                  .parent_path()
                  .filename()
                  .string()
                  .starts_with("vtlw-kind-"));
  EXPECT_EQ(calls[0], (std::vector<std::string>{"create", "cluster", "--name", kn, "--kubeconfig",
                                                calls[0][5], "--wait", "4m"}));
  // The kubeconfig holds credentials in plain form, and its folder must be gone once the request
  // has been answered.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(calls[0][5]).parent_path()));
  std::string env = kind.Env();
  EXPECT_EQ(env.find("VAULT_KEY"), std::string::npos);
  EXPECT_EQ(env.find("JWT_SECRET"), std::string::npos);
  EXPECT_NE(env.find("KIND_EXPERIMENTAL_PROVIDER=docker\n"), std::string::npos);
  EXPECT_EQ(env.find("KIND_EXPERIMENTAL_PROVIDER=podman"), std::string::npos);

  // A usable cluster from then on, like a connected one; a second gets its own kind name.
  std::string id = c["id"];
  // This call has to unseal the stored kubeconfig and reach the API server with it.
  EXPECT_EQ(Do("GET", Base(id) + "/overview", viewer_).status, 200);
  auto r2 = Create("second");
  ASSERT_EQ(r2.status, 201) << r2.body;
  std::string kn2 = JSON(r2).value("localKindName", "");
  EXPECT_NE(kn2, kn);
  EXPECT_TRUE(kn2.starts_with("vtlw-"));

  // The disconnect route refuses a local record; this one removes both.
  EXPECT_EQ(Do("DELETE", Base(id), admin_).status, 409);
  auto d = Do("DELETE", "/api/kubernetes/local-clusters/" + id, admin_);
  ASSERT_EQ(d.status, 204) << d.body;
  EXPECT_EQ(Container(kn), "");
  // The second cluster's record is still there, so the delete touched only the one it was asked
  // for.
  EXPECT_EQ(Records(), 1u);
  d = Do("DELETE", "/api/kubernetes/local-clusters/" + std::string(JSON(r2)["id"]), admin_);
  ASSERT_EQ(d.status, 204) << d.body;
  EXPECT_EQ(Container(kn2), "");
  auto audit = AuditActions();
  // Two creations and two deletions in the order they were asked for, which puts the first
  // deletion at index 2.
  ASSERT_EQ(audit.size(), 4u);
  EXPECT_EQ(audit[0],
            "kubernetes.cluster.create_local " + id + " created local kind cluster dev cluster");
  EXPECT_EQ(audit[2],
            "kubernetes.cluster.delete_local " + id + " deleted local kind cluster dev cluster");

  // Only local records, and only known ones.
  std::string connected = ConnectFake();
  EXPECT_EQ(Do("DELETE", "/api/kubernetes/local-clusters/" + connected, admin_).body,
            "cluster is not managed locally\n");
  EXPECT_EQ(
      Do("DELETE", "/api/kubernetes/local-clusters/00000000-0000-4000-8000-000000000000", admin_)
          .body,
      "cluster not found\n");
}

TEST_F(LocalClusterTest, AFailedCreationLeavesNoContainerAndNoRecord) {
  ConnectFake();  // holds the display name "fake"
  struct Case {
    const char* what;
    std::string mode, name;
    int status;
    std::string want;  // a prefix of the answer
  } cases[] = {
      {"kind fails", "fail", "dev", 502,
       "kind could not create the cluster; check the control-plane Docker Engine and logs\n"},
      {"an unusable kubeconfig", "bad-kubeconfig", "dev", 502,
       "Kubernetes request failed: kind returned an unusable kubeconfig: "},
      {"a display name already used", "", "fake", 409, "cluster name already exists\n"},
  };
  // The three cases fail at different depths: in kind itself, after it when the file is read, and
  // at the insert. Each must end with one created name, the same name deleted, and only the
  // connected record left.
  for (const auto& c : cases) {
    StandInKind kind(fake_);
    kind.SetMode(c.mode);
    auto r = Create(c.name);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_TRUE(r.body.starts_with(c.want)) << c.what << ": " << r.body;
    auto made = Created(kind);
    ASSERT_EQ(made.size(), 1u) << c.what;
    EXPECT_EQ(Deleted(kind), made) << c.what << ": the clean-up did not run";
    EXPECT_EQ(Container(made[0]), "") << c.what;
    EXPECT_EQ(Records(), 1u) << c.what;
  }

  // A kind that cannot delete keeps the record for another try.
  StandInKind kind(fake_);
  auto r = Create("dev");
  ASSERT_EQ(r.status, 201) << r.body;
  std::string id = JSON(r)["id"], kn = JSON(r)["localKindName"];
  kind.SetMode("fail-delete");
  auto d = Do("DELETE", "/api/kubernetes/local-clusters/" + id, admin_);
  EXPECT_EQ(d.status, 502);
  EXPECT_EQ(d.body, "kind could not delete the local cluster\n");
  // The connected cluster and the one that kind failed to delete.
  EXPECT_EQ(Records(), 2u);
  kind.SetMode("");
  // The same request succeeds once kind works again, because the record still carried the kind
  // name.
  EXPECT_EQ(Do("DELETE", "/api/kubernetes/local-clusters/" + id, admin_).status, 204);
  EXPECT_EQ(Container(kn), "");
}

TEST_F(LocalClusterTest, ACallerThatGoesAwayEndsKindAndTheCleanupRuns) {
  // In this mode the create does not finish by itself, so only the end of the request can stop it.
  StandInKind kind(fake_);
  kind.SetMode("hang");
  std::thread t([&] {
    (void)httpserver::testing::Fetch(
        addr_, "POST", "/api/kubernetes/local-clusters",
        {{"Authorization", "Bearer " + admin_}, {"Content-Type", "application/json"}},
        R"({"name":"dev"})");
  });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (kind.ChildPid() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  int child = kind.ChildPid();
  ASSERT_NE(child, 0) << "kind never started";
  StopServer();  // ends the request's context
  // The thread uses the fixture's members by reference, so it has to end before the test does.
  t.join();
  until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!kube::testing::ProcessGone(child) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Ending kind alone is not enough; the process it started must be gone too.
  EXPECT_TRUE(kube::testing::ProcessGone(child));
  auto made = Created(kind);
  ASSERT_EQ(made.size(), 1u);
  // The delete ran although the request's context had already ended, which is what the separate
  // clean-up context is for.
  EXPECT_EQ(Deleted(kind), made);
  EXPECT_EQ(Records(), 0u);
  auto calls = kind.Calls();
  // The first call is the create, and index 5 holds its kubeconfig path.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(calls[0][5]).parent_path()));
}

}  // namespace
}  // namespace vl::api::testing
