/*
 * Runs the container operations against a Docker engine and checks the effect in the engine's own
 * inspect output, not just in the returned status. Each engine-backed test opens with ENGINE,
 * which builds the client and an Engine value whose destructor deletes the containers and volumes
 * recorded in it. A test therefore records an ID as soon as it has one, before an assertion can
 * leave the test body. The last test needs no engine: it feeds JSON to resourceUpdate and compares
 * the resulting block or error text.
 */
#include "internal/agent/docker/container_ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/agent/docker/containers.h"
#include "internal/agent/docker/testing_engine.h"

namespace vl::agent::docker {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
namespace pb = ::agent::v1;

// Cleans up at scope end, ignoring the results, so something already gone does no harm. ENGINE
// initialises the members by position, so their order has to match the macro.
struct Engine {
  std::shared_ptr<Client> c;
  std::vector<std::string> containers, volumes;
  ~Engine() {
    for (const auto& id : containers) {
      Request r;
      r.method = "DELETE";
      r.path = "/containers/" + EscapePathSegment(id);
      // Force is needed because the recorded containers may still be running, and the engine
      // refuses to delete a running one without it.
      r.query = {{"force", "1"}};
      (void)c->Do(Context::Background(), r);
    }
    // Volumes go after the containers: the engine refuses to delete a volume that a container
    // still uses, even a stopped one.
    for (const auto& v : volumes) {
      Request r;
      r.method = "DELETE";
      r.path = "/volumes/" + EscapePathSegment(v);
      (void)c->Do(Context::Background(), r);
    }
  }
  // A failed request gives a null document, which is how the tests recognise a removed container.
  json inspect(const std::string& id) {
    auto j = GetJSON(Context::Background(), *c, "/containers/" + EscapePathSegment(id) + "/json");
    return j ? *j : json();
  }
  // Only for containers that exist: on a null document `value` throws, since "State" is then no
  // object.
  std::string state(const std::string& id) { return inspect(id)["State"].value("Status", ""); }
};

// Works only inside a test body, because ASSERT_TRUE returns from the enclosing function. The
// final semicolon comes from the place of use.
#define ENGINE(e)                                        \
  REQUIRE_DOCKER_HOST(host);                             \
  auto client_##e = NewClientForRuntime("docker", host); \
  ASSERT_TRUE(client_##e);                               \
  Engine e {                                             \
    *client_##e, {}, {}                                  \
  }

const Context& bg() {
  static Context c = Context::Background();
  return c;
}

// The steps share one container and depend on their order, each leaving it in the state the next
// one starts from: resume needs the pause before it, and start needs the stop.
TEST(ContainerActionTest, ActionsTableOnARealContainer) {
  ENGINE(e);
  testing::Containers cs(e.c);
  std::string id = cs.Create(testing::UniqueName("vl-act"), {"sleep", "600"}, {}, true);
  ASSERT_FALSE(id.empty());
  struct Step {
    pb::ContainerAction action;
    int32_t timeout;
    std::string want;
  };
  // The repeated stop covers the engine's 304 answer, which has to count as success. One-second
  // timeouts bound the wait for the sleep process to end.
  for (const Step& s : std::vector<Step>{{pb::CONTAINER_ACTION_PAUSE, 0, "paused"},
                                         {pb::CONTAINER_ACTION_RESUME, 0, "running"},
                                         {pb::CONTAINER_ACTION_STOP, 1, "exited"},
                                         {pb::CONTAINER_ACTION_STOP, 1, "exited"},  // already
                                         {pb::CONTAINER_ACTION_START, 0, "running"},
                                         {pb::CONTAINER_ACTION_RESTART, 1, "running"},
                                         {pb::CONTAINER_ACTION_KILL, 0, "exited"}}) {
    auto st = ContainerAction(bg(), *e.c, id, s.action, s.timeout, false);
    ASSERT_TRUE(st) << pb::ContainerAction_Name(s.action) << ": " << st.error().Message();
    EXPECT_EQ(e.state(id), s.want) << pb::ContainerAction_Name(s.action);
  }
  // Remove without force refuses a running container with the engine's text.
  ASSERT_TRUE(ContainerAction(bg(), *e.c, id, pb::CONTAINER_ACTION_START, 0, false));
  // KILL left the container exited, so it was started again to make this removal hit a running
  // one. The refusal leaves it in place for the forced removal below.
  auto refused = ContainerAction(bg(), *e.c, id, pb::CONTAINER_ACTION_REMOVE, 0, false);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("Error response from daemon:"));
  EXPECT_TRUE(refused.error().Is(ErrConflict));
  ASSERT_TRUE(ContainerAction(bg(), *e.c, id, pb::CONTAINER_ACTION_REMOVE, 0, true));
  EXPECT_TRUE(e.inspect(id).is_null());

  // The container is gone by now, so the exact message also shows that the action is rejected as
  // such, not reported as a missing container. A declared value is shown by name, an undeclared
  // one such as 42 by number.
  for (auto [action, text] :
       std::vector<std::pair<int, std::string>>{{0, "CONTAINER_ACTION_UNSPECIFIED"}, {42, "42"}}) {
    auto st = ContainerAction(bg(), *e.c, id, static_cast<pb::ContainerAction>(action), 0, true);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "unsupported container action: " + text);
  }
  auto missing = ContainerAction(bg(), *e.c, "vl-no-such", pb::CONTAINER_ACTION_START, 0, false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotFound));
}

TEST(CreateContainerTest, StandaloneContainerFromConfig) {
  ENGINE(e);
  std::string vol = testing::UniqueName("vl-vol");
  // Recorded before the create call, so the volume is deleted even if a later step of the creation
  // fails.
  e.volumes.push_back(vol);
  ContainerConfig cfg;
  cfg.Image = "busybox:latest";
  cfg.Name = testing::UniqueName("vl-create");
  cfg.Command = {"sleep", "600"};
  cfg.Env = {"A=1"};
  // The empty protocol has to come out as tcp, which the "80/tcp" check below confirms.
  cfg.Ports = {{80, 0, ""}, {53, 0, "udp"}};
  // The third member makes the mount read-only, seen below as "RW" false.
  cfg.Volumes = {{vol, "/data", true}};
  cfg.RestartPolicyName = "ON-FAILURE";  // not a policy name: becomes "no"
  cfg.RestartPolicyMaxRetryCount = 4;
  // A managed label given in the config must win over the default. The volume is labelled "true"
  // all the same, as checked at the end.
  cfg.Labels = {{std::string(kLabelManaged), "false"}, {"team", "a"}};
  cfg.MemoryLimitBytes = 64 << 20;
  cfg.PidsLimit = 0;
  std::string id;
  auto st = CreateContainer(bg(), *e.c, cfg, id);
  // Comes before the assertion because a failed start returns an error and still sets the ID of
  // the container it leaves behind.
  if (!id.empty()) e.containers.push_back(id);
  ASSERT_TRUE(st) << st.error().Message();
  auto in = e.inspect(id);
  EXPECT_EQ(in["State"]["Status"], "running");
  EXPECT_EQ(in["Name"], "/" + cfg.Name);
  EXPECT_EQ(in["Config"]["Labels"][std::string(kLabelManaged)], "false");
  EXPECT_EQ(in["Config"]["Labels"]["team"], "a");
  EXPECT_THAT(in["Config"]["Env"].dump(), HasSubstr("\"A=1\""));
  EXPECT_TRUE(in["Config"]["ExposedPorts"].contains("80/tcp"));
  EXPECT_TRUE(in["Config"]["ExposedPorts"].contains("53/udp"));
  EXPECT_TRUE(in["HostConfig"]["PortBindings"].empty());  // host port 0: not published
  EXPECT_EQ(in["HostConfig"]["RestartPolicy"]["Name"], "no");
  EXPECT_EQ(in["HostConfig"]["RestartPolicy"]["MaximumRetryCount"], 0);
  EXPECT_EQ(in["HostConfig"]["Memory"], 64 << 20);
  ASSERT_EQ(in["Mounts"].size(), 1u);
  EXPECT_EQ(in["Mounts"][0]["Name"], vol);
  EXPECT_EQ(in["Mounts"][0]["RW"], false);
  auto v = GetJSON(bg(), *e.c, "/volumes/" + vol);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["Labels"][std::string(kLabelManaged)], "true");

  // A name in use fails with the engine's text and creates nothing new.
  std::string second;
  auto dup = CreateContainer(bg(), *e.c, cfg, second);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Is(ErrConflict));
  EXPECT_EQ(second, "");
  // An image that is neither here nor pullable fails the pull step.
  ContainerConfig bad;
  // Port 1 on the loopback address is expected to have no registry, so each pull attempt fails
  // quickly. The back-off between the three attempts still makes this step take a few seconds.
  bad.Image = "127.0.0.1:1/vl-nothing:latest";
  auto pull = CreateContainer(bg(), *e.c, bad, second);
  ASSERT_FALSE(pull);
  EXPECT_THAT(pull.error().Message(),
              HasSubstr("failed to pull image: pull failed after 3 attempts: "));
}

TEST(CloneContainerTest, StackContainerBecomesStandaloneCopy) {
  ENGINE(e);
  std::string vol = testing::UniqueName("vl-cvol");
  e.volumes.push_back(vol);
  // Declared after `e` and so destroyed before it, which matters because `e` deletes the volume
  // that the source container mounts.
  testing::Containers cs(e.c);
  // The source is running, so "created" on the clone shows that its state isn't carried over. The
  // empty host port lets the engine pick a free one, which avoids clashes on the test host.
  std::string src = cs.Create(
      testing::UniqueName("vl-src"), {"sleep", "600"},
      {{std::string(kLabelDeploymentID), "d1"},
       {std::string(kLabelStack), "s"},
       {std::string(kLabelService), "web"},
       {std::string(kLabelManaged), "true"}},
      true,
      json{{"Mounts", {{{"Type", "volume"}, {"Source", vol}, {"Target", "/v"}}}},
           {"RestartPolicy", {{"Name", "on-failure"}, {"MaximumRetryCount", 2}}},
           {"PortBindings", {{"8080/tcp", {{{"HostIp", "127.0.0.1"}, {"HostPort", ""}}}}}},
           {"PidsLimit", 50}});
  ASSERT_FALSE(src.empty());
  std::string name = testing::UniqueName("vl-clone");
  auto id = CloneContainer(bg(), *e.c, src, name);
  ASSERT_TRUE(id) << id.error().Message();
  e.containers.push_back(*id);
  auto in = e.inspect(*id);
  EXPECT_EQ(in["State"]["Status"], "created");  // not started
  // Without the deployment label the clone no longer matches the filter in deploymentContainers,
  // so it isn't taken for part of the stack. The service and managed labels stay.
  const auto& l = in["Config"]["Labels"];
  EXPECT_FALSE(l.contains(std::string(kLabelDeploymentID)));
  EXPECT_FALSE(l.contains(std::string(kLabelStack)));
  EXPECT_EQ(l[std::string(kLabelManaged)], "true");
  EXPECT_EQ(l[std::string(kLabelService)], "web");
  EXPECT_EQ(in["HostConfig"]["RestartPolicy"]["Name"], "on-failure");
  EXPECT_EQ(in["HostConfig"]["RestartPolicy"]["MaximumRetryCount"], 2);
  EXPECT_EQ(in["HostConfig"]["PidsLimit"], 50);
  EXPECT_TRUE(in["Config"]["ExposedPorts"].contains("8080/tcp"));
  ASSERT_EQ(in["Mounts"].size(), 1u);
  EXPECT_EQ(in["Mounts"][0]["Name"], vol);  // shared with the source

  auto missing = CloneContainer(bg(), *e.c, "vl-no-such", name + "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotFound));
}

TEST(RecreateContainerTest, OldGoneNewRunning) {
  ENGINE(e);
  testing::Containers cs(e.c);
  std::string old = cs.Create(testing::UniqueName("vl-old"), {"sleep", "600"}, {}, true);
  ContainerConfig cfg;
  cfg.Image = "busybox:latest";
  cfg.Name = testing::UniqueName("vl-new");
  cfg.Command = {"sleep", "600"};
  std::string id;
  auto st = RecreateContainer(bg(), *e.c, old, cfg, id);
  if (!id.empty()) e.containers.push_back(id);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(e.inspect(old).is_null());
  EXPECT_EQ(e.state(id), "running");
  // `cfg` still names the container created above and `id` still holds its ID. The message prefix
  // shows that the call ends at the removal, before the create step.
  auto missing = RecreateContainer(bg(), *e.c, "vl-no-such", cfg, id);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("failed to remove existing container: "));
}

TEST(UpdateContainerTest, RestartPolicyAndResourceRules) {
  ENGINE(e);
  testing::Containers cs(e.c);
  std::string id = cs.Create(testing::UniqueName("vl-upd"), {"sleep", "600"}, {}, true,
                             json{{"Memory", 512 << 20}, {"PidsLimit", 100}});
  ASSERT_FALSE(id.empty());
  struct Policy {
    std::string name;
    int32_t retries;
    std::string wantName;
    int wantRetries;
  };
  // The retry count survives only with "on-failure"; "always" with 5 has to store 0. Names match
  // by exact case, so "ON-FAILURE" becomes "no".
  for (const auto& p : std::vector<Policy>{{"on-failure", 5, "on-failure", 5},
                                           {"always", 5, "always", 0},
                                           {"ON-FAILURE", 3, "no", 0},
                                           {"", 0, "no", 0}}) {
    auto st = UpdateRestartPolicy(bg(), *e.c, id, p.name, p.retries);
    ASSERT_TRUE(st) << p.name << ": " << st.error().Message();
    auto rp = e.inspect(id)["HostConfig"]["RestartPolicy"];
    EXPECT_EQ(rp["Name"], p.wantName) << p.name;
    EXPECT_EQ(rp["MaximumRetryCount"], p.wantRetries) << p.name;
  }

  // Zero asks for no limit, which is refused here because the container was created with 512 MiB.
  auto lift = UpdateResourceLimits(bg(), *e.c, id, 0, 0, 0, 0);
  ASSERT_FALSE(lift);
  EXPECT_EQ(lift.error().Message(),
            "docker can't remove the memory limit from an existing container; set a new value, or "
            "recreate the container without the limit");
  // Half a CPU and 256 MiB; swap has to follow at twice the memory, 512 MiB. The zero for pids
  // lifts the limit of 100 set at creation.
  ASSERT_TRUE(UpdateResourceLimits(bg(), *e.c, id, 500'000'000, 256 << 20, 0, 0));
  auto h = e.inspect(id)["HostConfig"];
  EXPECT_EQ(h["NanoCpus"], 500'000'000);
  EXPECT_EQ(h["Memory"], 256 << 20);
  EXPECT_EQ(h["MemorySwap"], 512 << 20);
  // Null, 0 and -1 are all accepted as the engine's way of reporting no pids limit.
  EXPECT_TRUE(h["PidsLimit"].is_null() || h["PidsLimit"] == 0 || h["PidsLimit"] == -1)
      << h["PidsLimit"];  // lifted
}

TEST(ResourceUpdateTest, BlockFromCurrentAndRequested) {
  struct Case {
    json current;
    int64_t cpu, mem, res, pids;
    // Matched as a substring, so an error case may give just the telling part of the message.
    // Blocks are written with sorted keys because that is the order in which nlohmann's `dump`
    // prints them.
    std::string want;  // the block, or the error
  };
  const int64_t M = 1 << 20;
  // Swap of -1 (unlimited) is kept, while 600 MiB with a new memory limit of 256 MiB becomes 2 x
  // 256 MiB = 536870912. A pids request of 0 yields -1 only if a limit is set now; otherwise the
  // key is left out.
  for (const auto& c : std::vector<Case>{
           {{{"Memory", 512 * M}}, 0, 0, 0, 0, "can't remove the memory limit"},
           {{{"NanoCpus", 1}, {"Memory", 1}, {"MemoryReservation", 1}},
            0,
            0,
            0,
            0,
            "remove the CPU and memory and memory reservation limit"},
           {{{"MemorySwap", -1}},
            0,
            256 * M,
            0,
            0,
            R"({"Memory":268435456,"MemoryReservation":0,"MemorySwap":-1,"NanoCpus":0})"},
           {{{"MemorySwap", 600 * M}},
            0,
            256 * M,
            0,
            0,
            R"({"Memory":268435456,"MemoryReservation":0,"MemorySwap":536870912,"NanoCpus":0})"},
           {{{"PidsLimit", 100}},
            0,
            0,
            0,
            0,
            R"({"Memory":0,"MemoryReservation":0,"NanoCpus":0,"PidsLimit":-1})"},
           {json::object(), 0, 0, 0, 0, R"({"Memory":0,"MemoryReservation":0,"NanoCpus":0})"},
           {{{"PidsLimit", 100}},
            0,
            0,
            0,
            7,
            R"({"Memory":0,"MemoryReservation":0,"NanoCpus":0,"PidsLimit":7})"},
       }) {
    auto r = resourceUpdate(c.current, c.cpu, c.mem, c.res, c.pids);
    std::string got = r ? r->dump() : r.error().Message();
    EXPECT_THAT(got, HasSubstr(c.want)) << c.current;
  }
}

}  // namespace
}  // namespace vl::agent::docker
