// Command handlers driven over a real session from the test control plane,
// against the test engine.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/agent/docker/containers.h"
#include "internal/agent/docker/images.h"
#include "internal/agent/docker/networks_volumes.h"
#include "internal/agent/docker/testing_engine.h"
#include "internal/agent/stream/runner_testing.h"
#include "internal/shared/scope/scope_exit.h"
#include "internal/shared/testsupport/skip.h"

namespace vl::agent::stream {
namespace {

using namespace std::chrono_literals;
using ::agent::v1::AgentMessage;
using ::agent::v1::ControlMessage;
using namespace testing;
namespace dt = docker::testing;

// The request id of a reply, whatever its kind.
std::string requestOf(const AgentMessage& m) {
  // Reflection finds the id without a list of reply kinds here, so a new kind is covered once its
  // sub-message has a field called request_id.
  const auto* d = m.GetDescriptor();
  const auto* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    // The type is tested first, so HasField is asked only about message fields. It may not be
    // called on a repeated field, so AgentMessage must have no repeated message field at its top
    // level.
    if (f->type() != google::protobuf::FieldDescriptor::TYPE_MESSAGE || !r->HasField(m, f))
      continue;
    const auto& sub = r->GetMessage(m, f);
    const auto* idf = sub.GetDescriptor()->FindFieldByName("request_id");
    // GetString needs request_id to be a string field. The first set sub-message that has the
    // field decides, even if its value is empty; a set sub-message without it lets the search go
    // on.
    if (idf) return sub.GetReflection()->GetString(sub, idf);
  }
  // No set sub-message carries an id. Replies() skips messages with an empty id, so they never
  // count towards its total.
  return "";
}

// An agent with the test engine in a session with a fresh control plane,
// which sends `cmds` as soon as the session starts.
struct Session {
  // Members are destroyed in reverse order: the agent goes first, then the runner it was given,
  // the log capture, the control plane and last the directory with the state file. Keep the agent
  // declared last.
  TempDir dir;
  FakeControlPlane cp;
  LogCapture logs;
  Runner r;
  // A pointer, because the agent may only be built once the constructor body has filled in the
  // runner.
  std::unique_ptr<RunningAgent> agent;

  // `setup` runs after the defaults are set and before the agent is built, so it can override any
  // of them.
  Session(const std::string& host, const std::vector<ControlMessage>& cmds,
          const std::function<void(Runner&)>& setup = {}) {
    // The token and the commands are registered before the agent exists, so a quick first
    // connection can't miss them.
    cp.AddToken("tok");
    for (const auto& c : cmds) cp.SendOnConnect(c);
    baseRunner(r, cp.Addr(), logs);
    r.Token = "tok";
    r.ContainerHost = host;
    // The directory is new, so no identity is saved there and the session has to enroll with the
    // token above.
    r.StatePath = dir.path + "/state.json";
    if (setup) setup(r);
    agent = std::make_unique<RunningAgent>(r);
  }
  // The last reply of each request id, once `n` ids have replies.
  std::map<std::string, AgentMessage> Replies(size_t n) {
    // Later messages overwrite earlier ones under the same id, so a command that reports several
    // times counts once and its last report is the one kept. Three messages with ids "a", "b", "a"
    // give a size of 2.
    auto byID = [](const std::vector<Received>& all) {
      std::map<std::string, AgentMessage> out;
      for (const auto& m : all)
        if (!m.msg.has_heartbeat())
          if (auto id = requestOf(m.msg); !id.empty()) out[id] = m.msg;
      return out;
    };
    // EXPECT rather than ASSERT, since an ASSERT can't be used in a function that returns a value.
    // After a timeout the test goes on with what has arrived, and a missing id then reads as an
    // empty message in the caller's map.
    EXPECT_TRUE(cp.WaitFor([&](auto& all) { return byID(all).size() >= n; }, 60s));
    // Read afresh after the wait, so the result may hold more replies than the check that ended it
    // saw.
    return byID(cp.Messages());
  }
};

// Gives a filled message as one expression, so that commands can be written inline in the list
// passed to Session.
ControlMessage cmd(std::function<void(ControlMessage&)> fill) {
  ControlMessage m;
  fill(m);
  return m;
}

// Ten commands go out in one session: six must succeed and four must be refused. The replies are
// checked first, then the engine is asked directly, so a reply that claims success without the
// effect still fails the test.
TEST(SessionCommandsTest, ContainerCommands) {
  REQUIRE_DOCKER_HOST(host);
  auto engine = docker::NewClientForRuntime("docker", host);
  ASSERT_TRUE(engine);
  dt::Containers cs(*engine);
  std::string a = cs.Create(dt::UniqueName("vl-s-a"), {"sleep", "600"}, {}, true);
  std::string b = cs.Create(dt::UniqueName("vl-s-b"), {"sleep", "600"}, {}, true);
  std::string keep = cs.Create(dt::UniqueName("vl-s-keep"), {"sleep", "600"}, {}, true);
  std::string created = dt::UniqueName("vl-s-new"), clone = dt::UniqueName("vl-s-clone"),
              renamed = dt::UniqueName("vl-s-ren"), wide = dt::UniqueName("vl-s-wide");
  // Names that the commands may or may not bring into being. Deleting one that doesn't exist
  // fails, and that result is ignored.
  std::vector<std::string> cleanup = {created, clone, renamed, wide};
  // Declared before the session, so it runs after the session is destroyed and no command can
  // create a container behind the cleanup. The client is held by reference and outlives the guard
  // because it was declared earlier.
  ScopeExit guard([&e = **engine, &cleanup] {
    for (const auto& n : cleanup) {
      docker::Request r;
      r.method = "DELETE";
      r.path = "/containers/" + n;
      // Without force the engine refuses to delete a container that is still running.
      r.query = {{"force", "1"}};
      (void)e.Do(Context::Background(), r);
    }
  });

  Session s(host, {cmd([&](auto& m) {
                     auto* c = m.mutable_container_action();
                     c->set_request_id("pause");
                     c->set_container_id(a);
                     c->set_action(::agent::v1::CONTAINER_ACTION_PAUSE);
                   }),
                   cmd([&](auto& m) {
                     auto* c = m.mutable_container_action();
                     c->set_request_id("bad");
                     c->set_container_id(a);
                     // A number with no action behind it. The cast gets it into the message, and
                     // the reply must name it: "unsupported container action: 9".
                     c->set_action(static_cast<::agent::v1::ContainerAction>(9));
                   }),
                   cmd([&](auto& m) {
                     auto* c = m.mutable_create_container();
                     c->set_request_id("create");
                     c->mutable_config()->set_image("busybox:latest");
                     c->mutable_config()->set_name(created);
                     c->mutable_config()->add_command("sleep");
                     c->mutable_config()->add_command("600");
                     auto* p = c->mutable_config()->add_ports();
                     // Only the container port is set, with no host port or protocol; the engine
                     // must then list it as "81/tcp".
                     p->set_container_port(81);
                   }),
                   cmd([&](auto& m) {
                     // Beyond 16 bits: refused, never cut to port 81.
                     auto* c = m.mutable_create_container();
                     c->set_request_id("create-wide");
                     c->mutable_config()->set_image("busybox:latest");
                     c->mutable_config()->set_name(wide);
                     // 65536 + 81 = 65617, whose low 16 bits are 81. A cut to 16 bits would
                     // quietly expose port 81, so the error has to show the full 65617.
                     c->mutable_config()->add_ports()->set_container_port(0x10000 + 81);
                   }),
                   cmd([&](auto& m) {
                     // Refused before the container it replaces is removed.
                     auto* c = m.mutable_recreate_container();
                     c->set_request_id("recreate-wide");
                     // A running container that nothing else in this test touches, so its state at
                     // the end shows whether the refused command removed it.
                     c->set_container_id(keep);
                     c->mutable_config()->set_image("busybox:latest");
                     auto* p = c->mutable_config()->add_ports();
                     p->set_container_port(80);
                     // One above the highest port, 65535. The container port of 80 is valid, so
                     // the host port alone causes the refusal.
                     p->set_host_port(65536);
                   }),
                   cmd([&](auto& m) {
                     auto* c = m.mutable_clone_container();
                     c->set_request_id("clone");
                     // Clone and rename both address this container by id, so neither depends on
                     // which of them runs first.
                     c->set_container_id(b);
                     c->set_new_name(clone);
                   }),
                   cmd([&](auto& m) {
                     auto* c = m.mutable_rename_container();
                     c->set_request_id("rename");
                     c->set_container_id(b);
                     c->set_new_name(renamed);
                   }),
                   cmd([&](auto& m) {
                     auto* c = m.mutable_update_restart_policy();
                     c->set_request_id("policy");
                     c->set_container_id(a);
                     c->set_restart_policy_name("on-failure");
                     c->set_restart_policy_max_retry_count(3);
                   }),
                   cmd([&](auto& m) {
                     auto* c = m.mutable_update_resource_limits();
                     c->set_request_id("limits");
                     c->set_container_id(a);
                     // 128 << 20 is 134217728 bytes, or 128 MiB; the engine must report the same
                     // number back.
                     c->set_memory_limit_bytes(128 << 20);
                   }),
                   cmd([&](auto& m) {
                     auto* c = m.mutable_recreate_container();
                     c->set_request_id("recreate");
                     // No container has this name, so the command passes the port checks and fails
                     // at the removal step.
                     c->set_container_id("vl-s-none");
                     c->mutable_config()->set_image("busybox:latest");
                   })});
  // Must equal the number of distinct request ids sent above. A larger number waits out the full
  // timeout, and a smaller one may return before some replies are in.
  auto got = s.Replies(10);
  // Looking up an id that never came adds an empty message to the map. Its success is false and
  // its error text is empty, which fails the checks below instead of crashing them.
  auto op = [&](const std::string& id) { return got[id].container_op_result(); };
  for (const char* id : {"pause", "create", "clone", "rename", "policy", "limits"})
    EXPECT_TRUE(op(id).success()) << id << ": " << op(id).error_message();
  EXPECT_EQ(op("pause").container_id(), a);
  EXPECT_EQ(op("bad").error_message(), "unsupported container action: 9");
  EXPECT_EQ(op("rename").container_id(), b);
  EXPECT_FALSE(op("recreate").success());
  EXPECT_THAT(op("recreate").error_message(),
              ::testing::HasSubstr("failed to remove existing container: "));
  // The old container couldn't be removed, so no new one was made and there is no id to give.
  EXPECT_EQ(op("recreate").container_id(), "");
  EXPECT_FALSE(op("create-wide").success());
  EXPECT_EQ(op("create-wide").error_message(), "container port 65617 is out of range (0 to 65535)");
  EXPECT_EQ(op("create-wide").container_id(), "");
  EXPECT_FALSE(op("recreate-wide").success());
  EXPECT_EQ(op("recreate-wide").error_message(), "host port 65536 is out of range (0 to 65535)");

  // For containers that must exist: the result is dereferenced directly. The one that must be
  // absent is asked for separately below, where the error itself is examined.
  auto in = [&](const std::string& id) {
    return *docker::GetJSON(Context::Background(), **engine, "/containers/" + id + "/json");
  };
  auto ca = in(a);
  EXPECT_EQ(ca["State"]["Status"], "paused");
  EXPECT_EQ(ca["HostConfig"]["RestartPolicy"]["MaximumRetryCount"], 3);
  EXPECT_EQ(ca["HostConfig"]["Memory"], 128 << 20);
  // Looked up by the id from the reply, so this also proves that the reply names the container
  // that was really created.
  auto cn = in(op("create").container_id());
  EXPECT_EQ(cn["State"]["Status"], "running");
  EXPECT_TRUE(cn["Config"]["ExposedPorts"].contains("81/tcp"));
  // The clone is created but not started, although its source is running.
  EXPECT_EQ(in(op("clone").container_id())["State"]["Status"], "created");
  // The engine stores container names with a leading slash.
  EXPECT_EQ(in(b)["Name"], "/" + renamed);
  // Still running, so the bad host port was found before the removal step of the recreate.
  EXPECT_EQ(in(keep)["State"]["Status"], "running");
  // A refusal must leave nothing behind, so the name has to be unknown to the engine. The error
  // kind is checked too, as any other failure of this request would prove nothing.
  auto gone = docker::GetJSON(Context::Background(), **engine, "/containers/" + wide + "/json");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(docker::ErrNotFound));
}

// A tracked command's final report comes after the heartbeat asked for once
// it finished, so the control plane stores the inventory the command left
// before it sees the command settled. The command is sent after the first
// heartbeat, whose list still shows the container running.
TEST(SessionCommandsTest, ATrackedCommandReportsAfterTheHeartbeatItAskedFor) {
  REQUIRE_DOCKER_HOST(host);
  auto engine = docker::NewClientForRuntime("docker", host);
  ASSERT_TRUE(engine);
  dt::Containers cs(*engine);
  const std::string a = cs.Create(dt::UniqueName("vl-s-order"), {"sleep", "600"}, {}, true);
  TempDir dir;
  FakeControlPlane cp;
  cp.AddToken("tok");
  // Waiting for a heartbeat fixes the order: had the command gone out on connect, the first
  // heartbeat might already show the container paused.
  cp.SendAfter([](const AgentMessage& m) { return m.has_heartbeat(); }, cmd([&](auto& m) {
                 auto* c = m.mutable_container_action();
                 c->set_request_id("pause");
                 c->set_container_id(a);
                 c->set_action(::agent::v1::CONTAINER_ACTION_PAUSE);
               }));
  LogCapture logs;
  Runner r;
  baseRunner(r, cp.Addr(), logs);
  r.Token = "tok";
  r.ContainerHost = host;
  r.StatePath = dir.path + "/state.json";
  // Far longer than the 60 second wait below, so a timed heartbeat can't land just before the
  // report and make the order look right by chance.
  r.heartbeatOverride = 1h;  // no heartbeat but the first and the asked-for ones
  RunningAgent agent(r);
  // Index of the first command report, or -1 while there is none. Messages are kept in order of
  // arrival, so the index also tells what came just before it.
  auto reportAt = [](const std::vector<Received>& all) {
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i].msg.has_container_op_result()) return static_cast<int>(i);
    return -1;
  };
  ASSERT_TRUE(cp.WaitFor([&](auto& all) { return reportAt(all) >= 0; }, 60s))
      << logs.Text().substr(0, 3000);
  // The session is ended before the list is read. Messages added in the meantime come after the
  // first report, so its index stays the same.
  agent.Stop();
  const auto all = cp.Messages();
  const int at = reportAt(all);
  ASSERT_TRUE(all[static_cast<size_t>(at)].msg.container_op_result().success());
  // A container absent from the heartbeat gives "missing", which matches neither expected state
  // and shows up plainly in the failure text.
  auto stateIn = [&](const ::agent::v1::Heartbeat& hb) -> std::string {
    for (const auto& c : hb.containers())
      if (c.id() == a) return c.state();
    return "missing";
  };
  // The shortest valid order is heartbeat (running), heartbeat (paused), report, which puts the
  // report at index 2. At index 1 the message before it would be the first heartbeat itself, and
  // the two state checks would read the same message.
  ASSERT_GE(at, 2);
  const auto& before = all[static_cast<size_t>(at - 1)].msg;
  ASSERT_TRUE(before.has_heartbeat()) << before.DebugString();
  EXPECT_EQ(stateIn(all[0].msg.heartbeat()), "running");
  EXPECT_EQ(stateIn(before.heartbeat()), "paused");
}

// Covers both directions of registry traffic and the local image commands. It needs a registry
// that both this process and the engine can use, and is skipped when none is named.
TEST(SessionCommandsTest, ImageCommands) {
  REQUIRE_DOCKER_HOST(host);
  const char* reg = std::getenv("VL_TEST_REGISTRY");
  // An empty variable counts as unset.
  VL_SKIP_UNLESS(reg && *reg, "VL_TEST_REGISTRY is not set; no registry to test with");
  auto engine = docker::NewClientForRuntime("docker", host);
  ASSERT_TRUE(engine);
  auto& e = **engine;
  const Context& bg = Context::Background();
  std::string repo = std::string(reg) + "/vl-session/" + dt::UniqueName("img");
  // In the registry but not here: for the pull. Here only: for the removal.
  ASSERT_TRUE(docker::PushImage(bg, e, "busybox:latest", repo + ":pull", nullptr));
  // The push left the image under this name locally as well. It has to go, or finding it at the
  // end wouldn't prove that the pull fetched anything.
  ASSERT_TRUE(docker::RemoveImage(bg, e, repo + ":pull", false));
  std::string local = dt::UniqueName("vl-local/rm");
  // A second name for an image that keeps its first one, so the remove command only drops this tag
  // and busybox:latest stays for the commands that share it.
  ASSERT_TRUE(docker::postOK(bg, e, "/images/busybox:latest/tag", {{"repo", local}, {"tag", "1"}}));

  auto pull = cmd([&](auto& m) {
    m.mutable_pull_image()->set_request_id("pull");
    m.mutable_pull_image()->set_image_ref(repo + ":pull");
    m.mutable_pull_image()->mutable_auth();  // present but empty: no credentials
  });
  auto push = cmd([&](auto& m) {
    m.mutable_push_image()->set_request_id("push");
    // The source is a local tag under another name than the target, so the push has to apply the
    // target name before it can send the image.
    m.mutable_push_image()->set_source_tag("busybox:latest");
    m.mutable_push_image()->set_target_ref(repo + ":push");
  });
  Session s(
      host,
      {cmd([](auto& m) { m.mutable_list_images()->set_request_id("list"); }), cmd([](auto& m) {
         m.mutable_inspect_image()->set_request_id("inspect");
         m.mutable_inspect_image()->set_image_id("busybox:latest");
       }),
       pull, push, cmd([&](auto& m) {
         m.mutable_remove_image()->set_request_id("remove");
         m.mutable_remove_image()->set_image_id(local + ":1");
       }),
       cmd([](auto& m) { m.mutable_prune_images()->set_request_id("prune"); })},
      [](Runner& r) { r.AllowBuilds = true; });
  auto got = s.Replies(6);
  // The engine may hold other images, so the list is only searched for one tag that must be there.
  bool listed = false;
  for (const auto& i : got["list"].image_list_result().images())
    for (const auto& t : i.repo_tags()) listed |= t == "busybox:latest";
  EXPECT_TRUE(listed);
  EXPECT_EQ(got["list"].image_list_result().error_message(), "");
  EXPECT_TRUE(got["inspect"].image_detail().found());
  EXPECT_EQ(got["inspect"].image_detail().os(), "linux");
  for (const char* id : {"pull", "push", "remove", "prune"})
    EXPECT_TRUE(got[id].image_op_result().success())
        << id << ": " << got[id].image_op_result().error_message();
  // The reply repeats the reference from the command, not the engine's own image id, so the caller
  // can match it with what it asked for.
  EXPECT_EQ(got["pull"].image_op_result().image_id(), repo + ":pull");
  EXPECT_EQ(got["push"].image_op_result().image_id(), repo + ":push");
  EXPECT_EQ(got["remove"].image_op_result().image_id(), local + ":1");
  // A prune isn't about one image, so there is no reference to repeat.
  EXPECT_EQ(got["prune"].image_op_result().image_id(), "");
  // The engine's own view: the pulled image is back after its removal above, and the removed tag
  // is gone.
  EXPECT_TRUE(docker::InspectImage(bg, e, repo + ":pull").Found);
  EXPECT_FALSE(docker::InspectImage(bg, e, local + ":1").Found);
  (void)docker::RemoveImage(bg, e, repo + ":pull", false);
  (void)docker::RemoveImage(bg, e, repo + ":push", false);
}

TEST(SessionCommandsTest, NetworkAndVolumeCommands) {
  REQUIRE_DOCKER_HOST(host);
  auto engine = docker::NewClientForRuntime("docker", host);
  ASSERT_TRUE(engine);
  auto& e = **engine;
  const Context& bg = Context::Background();
  std::string netRm = dt::UniqueName("vl-sn-rm"), netJoin = dt::UniqueName("vl-sn-join"),
              netLeave = dt::UniqueName("vl-sn-leave"), netNew = dt::UniqueName("vl-sn-new");
  std::string volRm = dt::UniqueName("vl-sv-rm"), volSee = dt::UniqueName("vl-sv-see"),
              volNew = dt::UniqueName("vl-sv-new");
  // Captured by reference in the guard below, because the container id is added only later; the
  // network and volume names are final and are copied.
  std::vector<std::string> made;
  ScopeExit guard([&e, &made, networks = std::vector{netRm, netJoin, netLeave, netNew},
                   volumes = std::vector{volRm, volSee, volNew}] {
    // Containers go first: the engine refuses to remove a network with a running container
    // attached, or a volume that a container still uses.
    for (const auto& c : made)
      (void)docker::ContainerAction(Context::Background(), e, c,
                                    ::agent::v1::CONTAINER_ACTION_REMOVE, 0, true);
    for (const auto& n : networks) (void)docker::RemoveNetwork(Context::Background(), e, n);
    for (const auto& v : volumes) (void)docker::RemoveVolume(Context::Background(), e, v, true);
  });
  // The names for the two create commands are left out here on purpose, so that finding them later
  // can only be due to those commands.
  for (const auto& n : {netRm, netJoin, netLeave})
    ASSERT_TRUE(docker::CreateNetwork(bg, e, n, "", false, {}));
  for (const auto& v : {volRm, volSee}) ASSERT_TRUE(docker::CreateVolume(bg, e, v, "", {}));
  docker::ContainerConfig cfg;
  cfg.Image = "busybox:latest";
  cfg.Command = {"sleep", "600"};
  // Mounting this volume gives the inspect command a user to report.
  cfg.Volumes = {{volSee, "/d", false}};
  std::string ct;
  ASSERT_TRUE(docker::CreateContainer(bg, e, cfg, ct));
  // Recorded before anything else can fail, so that the guard removes the container even if the
  // next assertion ends the test.
  made.push_back(ct);
  // The disconnect command needs an existing connection to undo.
  ASSERT_TRUE(docker::ConnectNetwork(bg, e, netLeave, ct));

  Session s(
      host,
      {cmd([](auto& m) { m.mutable_list_networks()->set_request_id("nets"); }), cmd([&](auto& m) {
         auto* c = m.mutable_create_network();
         c->set_request_id("net-create");
         c->set_name(netNew);
         (*c->mutable_labels())["team"] = "a";
       }),
       cmd([&](auto& m) {
         m.mutable_remove_network()->set_request_id("net-rm");
         m.mutable_remove_network()->set_network_id(netRm);
       }),
       cmd([&](auto& m) {
         auto* c = m.mutable_connect_container_to_network();
         c->set_request_id("join");
         c->set_network_id(netJoin);
         c->set_container_id(ct);
       }),
       cmd([&](auto& m) {
         auto* c = m.mutable_disconnect_container_from_network();
         c->set_request_id("leave");
         c->set_network_id(netLeave);
         c->set_container_id(ct);
       }),
       cmd([](auto& m) { m.mutable_list_volumes()->set_request_id("vols"); }), cmd([&](auto& m) {
         m.mutable_create_volume()->set_request_id("vol-create");
         m.mutable_create_volume()->set_name(volNew);
       }),
       cmd([&](auto& m) {
         m.mutable_remove_volume()->set_request_id("vol-rm");
         m.mutable_remove_volume()->set_name(volRm);
       }),
       cmd([&](auto& m) {
         m.mutable_inspect_volume()->set_request_id("vol-see");
         m.mutable_inspect_volume()->set_name(volSee);
       }),
       cmd([&](auto& m) {
         m.mutable_inspect_volume()->set_request_id("vol-none");
         m.mutable_inspect_volume()->set_name("vl-sv-none");
       })});
  auto got = s.Replies(10);
  bool listed = false;
  // Either name will do: the remove command runs in the same session, so the first network may be
  // gone by the time the list is taken.
  for (const auto& n : got["nets"].network_list_result().networks())
    listed |= n.name() == netRm || n.name() == netJoin;
  EXPECT_TRUE(listed);
  for (const char* id : {"net-create", "net-rm", "join", "leave"})
    EXPECT_TRUE(got[id].network_op_result().success())
        << id << ": " << got[id].network_op_result().error_message();
  // The id field repeats what the command gave, which was a name here. Only the create reply below
  // brings an id from the engine, so that one is just checked for not being empty.
  EXPECT_EQ(got["net-rm"].network_op_result().network_id(), netRm);
  EXPECT_EQ(got["join"].network_op_result().network_id(), netJoin);
  std::string newID = got["net-create"].network_op_result().network_id();
  EXPECT_FALSE(newID.empty());
  for (const char* id : {"vol-create", "vol-rm"})
    EXPECT_TRUE(got[id].volume_op_result().success())
        << id << ": " << got[id].volume_op_result().error_message();
  EXPECT_EQ(got["vol-create"].volume_op_result().name(), volNew);
  const auto& see = got["vol-see"].volume_detail();
  EXPECT_TRUE(see.found());
  EXPECT_EQ(see.volume().name(), volSee);
  // Fatal on failure, since the next line reads element 0.
  ASSERT_EQ(see.volume().in_use_by_size(), 1);
  EXPECT_EQ(see.volume().in_use_by(0), ct);
  EXPECT_FALSE(got["vol-none"].volume_detail().found());
  // An unknown volume is reported as not found, yet the volume message is still set, so a reader
  // can tell this reply from one that lacks it.
  EXPECT_TRUE(got["vol-none"].volume_detail().has_volume());
  bool volListed = false;
  for (const auto& v : got["vols"].volume_list_result().volumes()) volListed |= v.name() == volSee;
  EXPECT_TRUE(volListed);

  auto ci = docker::GetJSON(bg, e, "/containers/" + ct + "/json");
  ASSERT_TRUE(ci);
  // The replies only claim success; the container's own network list shows that the join and the
  // leave took effect.
  EXPECT_TRUE((*ci)["NetworkSettings"]["Networks"].contains(netJoin));
  EXPECT_FALSE((*ci)["NetworkSettings"]["Networks"].contains(netLeave));
  EXPECT_TRUE(docker::InspectVolume(bg, e, volNew).Found);
  EXPECT_FALSE(docker::InspectVolume(bg, e, volRm).Found);
}

TEST(SessionCommandsTest, LogEventAndExecStreams) {
  REQUIRE_DOCKER_HOST(host);
  auto engine = docker::NewClientForRuntime("docker", host);
  ASSERT_TRUE(engine);
  dt::Containers cs(*engine);
  // Set before the containers are created, so that their start events fall inside the range. The
  // two spare seconds also cover the cut to whole seconds below: 100.9 becomes 98.9 and then 98.
  auto since = std::chrono::system_clock::now() - 2s;
  std::string done =
      cs.Create(dt::UniqueName("vl-sl-done"), {"sh", "-c", "echo a; echo b; echo c"}, {}, true);
  // The container must have exited before the commands go out, or its log could still be growing
  // and its "die" event might be absent from the list.
  cs.Wait(done);
  std::string live =
      cs.Create(dt::UniqueName("vl-sl-live"), {"sh", "-c", "echo x; sleep 600"}, {}, true);
  ASSERT_FALSE(done.empty());
  ASSERT_FALSE(live.empty());
  int64_t sinceUnix =
      std::chrono::duration_cast<std::chrono::seconds>(since.time_since_epoch()).count();

  // With both sizes above zero the message is a resize and its data is dropped; with either at
  // zero the data is typed into the terminal. So "ignored" with 100 by 30 only sets the size,
  // while the script sent with 100 by 0 is run.
  auto input = [](const std::string& id, std::string data, uint32_t cols, uint32_t rows) {
    return cmd([=](auto& m) {
      auto* c = m.mutable_exec_input();
      c->set_request_id(id);
      c->set_data(data);
      c->set_resize_cols(cols);
      c->set_resize_rows(rows);
    });
  };
  Session s(
      host,
      {cmd([&](auto& m) {
         auto* c = m.mutable_stream_logs();
         c->set_request_id("logs");
         c->set_container_id(done);
         c->set_tail_lines(-1);
         c->set_until_unix(-5);  // no bound
       }),
       cmd([&](auto& m) {
         auto* c = m.mutable_stream_logs();
         c->set_request_id("follow");
         c->set_container_id(live);
         // This container sleeps for ten minutes, so within the test's time the stream can only
         // end through the stop command that follows.
         c->set_follow(true);
       }),
       cmd([](auto& m) { m.mutable_stop_stream()->set_request_id("follow"); }), cmd([&](auto& m) {
         auto* c = m.mutable_list_events();
         c->set_request_id("events");
         c->set_container_id(done);
         c->set_since_unix(sinceUnix);
       }),
       cmd([&](auto& m) {
         auto* c = m.mutable_exec_start();
         c->set_request_id("exec");
         // The shell runs in the container that stays up; an exec needs a running one.
         c->set_container_id(live);
         c->add_cmd("sh");
       }),
       input("exec", "ignored", 100, 30),
       input("exec", "sleep 0.2; stty size; head -c 100000 /dev/zero | tr '\\0' y; echo; exit 3\n",
             100, 0),
       cmd([&](auto& m) {
         // Asks for the host and a container at once, which contradict each other. The refusal
         // must still arrive as a final chunk, or the client would wait for ever.
         m.mutable_exec_start()->set_request_id("host-ct");
         m.mutable_exec_start()->set_host_shell(true);
         m.mutable_exec_start()->set_container_id(live);
       }),
       cmd([&](auto& m) { m.mutable_exec_start()->set_request_id("no-ct"); })});
  auto finished = [](const std::vector<Received>& all) {
    // A set, so an id counts once. Six ends are due: "logs", "follow", "exec", "host-ct" and
    // "no-ct" by their final chunks, and "events" by its single reply.
    std::set<std::string> ends;
    for (const auto& m : all) {
      if (m.msg.has_log_chunk() && m.msg.log_chunk().done())
        ends.insert(m.msg.log_chunk().request_id());
      if (m.msg.has_exec_output() && m.msg.exec_output().done())
        ends.insert(m.msg.exec_output().request_id());
      if (m.msg.has_event_list_result()) ends.insert("events");
    }
    return ends.size() >= 6;
  };
  ASSERT_TRUE(s.cp.WaitFor(finished, 60s));
  std::vector<std::string> lines;
  bool logsDone = false, followDone = false;
  std::string execOut;
  size_t biggest = 0;
  std::map<std::string, ::agent::v1::ExecOutputChunk> finals;
  for (const auto& r : s.cp.Messages()) {
    const auto& m = r.msg;
    if (m.has_log_chunk() && m.log_chunk().request_id() == "logs") {
      // The final chunk closes the stream, so nothing may follow it under the same id.
      EXPECT_FALSE(logsDone) << "a chunk after the final one";
      for (const auto& l : m.log_chunk().lines()) {
        lines.push_back(l.message());
        EXPECT_GT(l.timestamp_unix_nano(), 0);
      }
      if (m.log_chunk().done()) {
        logsDone = true;
        // The final chunk carries only the outcome; the log lines have to be in the chunks before
        // it.
        EXPECT_EQ(m.log_chunk().lines_size(), 0);
        EXPECT_EQ(m.log_chunk().error_message(), "");
      }
    }
    if (m.has_log_chunk() && m.log_chunk().request_id() == "follow" && m.log_chunk().done()) {
      followDone = true;
      EXPECT_EQ(m.log_chunk().error_message(), "");
    }
    if (m.has_exec_output()) {
      if (m.exec_output().done()) finals[m.exec_output().request_id()] = m.exec_output();
      if (m.exec_output().request_id() == "exec") {
        // Chunks can split the output at any byte, so they are joined before the text is searched.
        execOut += m.exec_output().data();
        biggest = std::max(biggest, m.exec_output().data().size());
      }
    }
    if (m.has_event_list_result()) {
      std::set<std::string> actions;
      for (const auto& e : m.event_list_result().events()) {
        // The query named one container, so an event of the other one here would mean the filter
        // was lost.
        EXPECT_EQ(e.container_id(), done);
        actions.insert(e.action());
      }
      EXPECT_TRUE(actions.count("start") && actions.count("die"));
    }
  }
  EXPECT_THAT(lines, ::testing::ElementsAre("a", "b", "c"));
  EXPECT_TRUE(logsDone);
  EXPECT_TRUE(followDone);
  // At least, not exactly: the terminal also echoes the typed script, which has a few more of this
  // letter.
  EXPECT_GE(std::count(execOut.begin(), execOut.end(), 'y'), 100000);
  // stty prints rows before columns, so 100 columns and 30 rows read "30 100".
  EXPECT_NE(execOut.find("\n30 100"), std::string::npos);  // the resize applied
  EXPECT_EQ(execOut.find("ignored"), std::string::npos);
  // No chunk may carry more than 32 KiB of data. The 100000 bytes therefore need at least four
  // chunks, as three hold only 98304.
  EXPECT_LE(biggest, 32768u);
  EXPECT_EQ(finals["exec"].exit_code(), 3);
  EXPECT_EQ(finals["exec"].error_message(), "");
  EXPECT_EQ(finals["host-ct"].error_message(), "host terminal cannot target a container");
  EXPECT_EQ(finals["no-ct"].error_message(),
            "container terminal requires a container and an available runtime");
}

// Chunks of one terminal so far, and its final chunk if it came.
std::string execOutput(const std::vector<Received>& all, const std::string& id,
                       const ::agent::v1::ExecOutputChunk** final = nullptr) {
  // `final` is written only when the final chunk is found, so callers start it at null. It then
  // points into `all` and is valid only as long as that vector is alive and unchanged.
  std::string out;
  for (const auto& m : all)
    if (m.msg.has_exec_output() && m.msg.exec_output().request_id() == id) {
      out += m.msg.exec_output().data();
      if (m.msg.exec_output().done() && final) *final = &m.msg.exec_output();
    }
  return out;
}

// True once the process is gone or is a zombie, which has ended and only waits for its parent to
// collect it. In "4242 (sh) Z 1" the state letter stands two places after the closing bracket.
bool dead(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  // The last bracket is sought because a process name may itself contain one.
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.substr(close + 2, 1) == "Z";
}

// A client that leaves a container terminal takes its shell and what that
// shell started along; the engine itself sends no hangup.
TEST(SessionCommandsTest, StoppedContainerTerminalEndsItsProcesses) {
  REQUIRE_DOCKER_HOST(host);
  auto engine = docker::NewClientForRuntime("docker", host);
  ASSERT_TRUE(engine);
  dt::Containers cs(*engine);
  // The container's main process, which must survive when the terminal's processes are ended.
  std::string live = cs.Create(dt::UniqueName("vl-sl-tree"), {"sleep", "600"}, {}, true);
  ASSERT_FALSE(live.empty());
  // Asks the engine for the process list, so the answer doesn't depend on the terminal under test.
  // A failed request gives an empty string.
  auto top = [&] {
    auto j = docker::GetJSON(Context::Background(), **engine, "/containers/" + live + "/top");
    std::string all;
    if (j && (*j)["Processes"].is_array())
      for (const auto& p : (*j)["Processes"]) all += p.dump() + "\n";
    return all;
  };
  // Pairs the start of a terminal with its first input under the same id, start first, as the
  // input needs a terminal to go to.
  auto exec = [&](std::string id, std::vector<std::string> argv, std::string input) {
    return std::vector<ControlMessage>{cmd([=](auto& m) {
                                         auto* c = m.mutable_exec_start();
                                         c->set_request_id(id);
                                         c->set_container_id(live);
                                         for (const auto& a : argv) c->add_cmd(a);
                                       }),
                                       cmd([=](auto& m) {
                                         m.mutable_exec_input()->set_request_id(id);
                                         m.mutable_exec_input()->set_data(input);
                                       })};
  };
  std::vector<ControlMessage> cmds;
  // The shell echoes what is typed: the marker is only in the output once run.
  for (auto& m : exec("tty", {"sh"}, "sleep 301 & sleep 302; echo never\n")) cmds.push_back(m);
  Session s(host, cmds);
  auto marks = [&](const std::string& needle) {
    // 300 tries, 100 ms apart: about 30 seconds, plus the time the requests take.
    for (int i = 0; i < 300; ++i) {
      if (top().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  // Both the background and the foreground process must be seen running before the stop is sent;
  // otherwise their absence later would prove nothing.
  ASSERT_TRUE(marks("sleep 301") && marks("sleep 302")) << top();
  // Any message from the agent will do as the trigger, so the stop doesn't wait for a particular
  // reply.
  s.cp.SendAfter([](const AgentMessage&) { return true; },
                 cmd([](auto& m) { m.mutable_stop_stream()->set_request_id("tty"); }));
  // Only compared with null. It points into the list given to the check below and must not be read
  // once the wait is over.
  const ::agent::v1::ExecOutputChunk* f = nullptr;
  ASSERT_TRUE(s.cp.WaitFor(
      [&](auto& all) {
        execOutput(all, "tty", &f);
        return f != nullptr;
      },
      30s));
  // Read once, without polling: the processes have to be gone by the time the final chunk arrives,
  // not some time after it.
  auto left = top();
  EXPECT_EQ(left.find("sleep 301"), std::string::npos) << left;
  EXPECT_EQ(left.find("sleep 302"), std::string::npos) << left;
  EXPECT_NE(left.find("sleep 600"), std::string::npos) << left;
}

TEST(SessionCommandsTest, HostTerminal) {
  auto input = [](const std::string& id, std::string data, uint32_t cols, uint32_t rows) {
    return cmd([=](auto& m) {
      auto* c = m.mutable_exec_input();
      c->set_request_id(id);
      c->set_data(data);
      c->set_resize_cols(cols);
      c->set_resize_rows(rows);
    });
  };
  // No container id is set, since a host terminal that names one is refused.
  auto start = [](const std::string& id) {
    return cmd([=](auto& m) {
      m.mutable_exec_start()->set_request_id(id);
      m.mutable_exec_start()->set_host_shell(true);
      m.mutable_exec_start()->add_cmd("/bin/sh");
    });
  };
  // Without an engine: the host terminal does not need one.
  Session s("unix:///nonexistent/docker.sock",
            {start("sh"), input("sh", "", 90, 20),
             input("sh", "echo term=$TERM; stty size; exit 4\n", 0, 0), start("tree"),
             input("tree", "sleep 300 & echo bg=$!; sleep 300\n", 0, 0)});
  // The terminal echoes the typed line ("bg=$!") before the shell prints the
  // pid: only "bg=" and a digit, with its line ended, is the answer.
  auto pidLine = [](const std::string& tree) -> size_t {
    // Moves on from each rejected hit: "bg=$!" fails because '$' is no digit, while "bg=4242" with
    // its line end is taken.
    for (size_t at = tree.find("bg="); at != std::string::npos; at = tree.find("bg=", at + 1)) {
      // The line end matters because a chunk may stop inside the number: "bg=42" could still grow
      // into "bg=4242". The cast is needed because isdigit is undefined for negative values, which
      // a plain char can hold.
      if (at + 3 < tree.size() && std::isdigit(static_cast<unsigned char>(tree[at + 3])) &&
          tree.find('\n', at) != std::string::npos)
        return at;
    }
    return std::string::npos;
  };
  // The result is kept rather than asserted at once, so that the failure text can show the output
  // of both terminals.
  bool got = s.cp.WaitFor(
      [&](auto& all) {
        const ::agent::v1::ExecOutputChunk* f = nullptr;
        execOutput(all, "sh", &f);
        return f != nullptr && pidLine(execOutput(all, "tree")) != std::string::npos;
      },
      30s);
  // This copy must stay alive below, because the pointer to the final chunk refers into it.
  auto all = s.cp.Messages();
  ASSERT_TRUE(got) << "sh: " << execOutput(all, "sh") << "\ntree: " << execOutput(all, "tree");
  const ::agent::v1::ExecOutputChunk* f = nullptr;
  auto out = execOutput(all, "sh", &f);
  // The echo of the typed line reads "term=$TERM", so this text can only come from the shell
  // itself.
  EXPECT_NE(out.find("term=dumb"), std::string::npos) << out;
  // Rows first: the resize asked for 90 columns and 20 rows.
  EXPECT_NE(out.find("20 90"), std::string::npos) << out;
  EXPECT_EQ(f->exit_code(), 4);
  EXPECT_EQ(f->error_message(), "");

  auto tree = execOutput(all, "tree");
  auto at = pidLine(tree);
  ASSERT_NE(at, std::string::npos) << tree;
  // Skips the three characters of "bg="; atoi then stops at the first character that isn't a
  // digit.
  pid_t bg = static_cast<pid_t>(std::atoi(tree.c_str() + at + 3));
  ASSERT_GT(bg, 0) << tree;
  // Still alive while its terminal is open, so its death below can be put down to the end of the
  // session.
  EXPECT_FALSE(dead(bg));
  // The session's end takes the terminal and everything it started along.
  s.agent->Stop();
  // Polls for up to two seconds, as a killed process may take a moment to leave the process table
  // or become a zombie.
  for (int i = 0; i < 100 && !dead(bg); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(dead(bg));
}

}  // namespace
}  // namespace vl::agent::stream
