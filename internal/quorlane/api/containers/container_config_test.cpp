// Rename, clone, recreate with its image history, restart policy, resource
// limits and the image rollback, over a real agent session.
#include <atomic>

#include "internal/quorlane/api/containers/containers_testing.h"

namespace vl::api::testing {
namespace {

// Runs the container routes against a scripted agent that is connected in SetUp and answers each
// command from its callback. Tests send HTTP requests through the base fixture, then check three
// things: the answer, the command the agent received, and the rollback history read back over the
// API. The stored inventory changes only when a test calls SetInventory, so after a recreate it
// still shows the old container until the test renews it. Tests use that gap to choose whether the
// previous image comes from the inventory or from the agent's inspection.
class ContainerConfigTest : public ContainersTest {
 protected:
  // The agent: every recreate makes a new container "n<k>"; image "broken"
  // fails; inspection reports the image of `inspected_` with an environment.
  void SetUp() override {
    ContainersTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it is checked
    // here before an agent is connected.
    if (IsSkipped() || HasFatalFailure()) return;
    auto [id, agent] =
        ConnectAgent("host-a", [this](const v1::ControlMessage& m, ScriptedAgent& a) {
          if (m.has_recreate_container()) {
            const auto& c = m.recreate_container();
            // The refusal doesn't advance made_, so ids count successful recreates: the first is
            // n1.
            if (c.config().image() == "broken")
              ReplyOp(a, c.request_id(), false, "failed to remove existing container: busy");
            else
              ReplyOp(a, c.request_id(), true, "", "n" + std::to_string(++made_));
          } else if (m.has_clone_container()) {
            ReplyOp(a, m.clone_container().request_id(), true, "", "clone-1");
          } else if (m.has_update_resource_limits()) {
            const auto& c = m.update_resource_limits();
            // A limit missing from the request arrives as 0, so a body without memoryLimitBytes is
            // enough to trigger this refusal.
            if (c.memory_limit_bytes() == 0)
              ReplyOp(a, c.request_id(), false,
                      "cannot remove the memory limit of a running container; recreate it without "
                      "the limit");
            else
              ReplyOp(a, c.request_id(), true);
          } else if (auto id = OpRequestID(m); !id.empty()) {
            // Takes the commands that need no special answer, such as rename and restart policy.
            // The branches with their own replies must come before it.
            ReplyOp(a, id, true);
          } else if (m.has_inspect_container()) {
            v1::AgentMessage reply;
            auto* d = reply.mutable_container_detail();
            d->set_request_id(m.inspect_container().request_id());
            d->set_container_id(m.inspect_container().container_id());
            d->set_found(m.inspect_container().container_id() != "unknown");
            // Read when the inspection arrives, so a test can change inspected_ before the request
            // that needs it.
            d->set_image(inspected_);
            d->add_env("MODE=prod");
            d->set_restart_policy_name("always");
            d->set_pids_limit(100);
            a.Send(reply);
          }
        });
    ASSERT_NE(agent, nullptr);
    server_ = id;
    agent_ = agent;
    base_ = "/api/servers/" + server_ + "/containers/";
  }

  // The previous images of a container in the order the route lists them, newest first. It reads
  // as the viewer, so each call also shows that this role may see the history.
  std::vector<std::string> History(const std::string& container) {
    auto r = Do("GET", base_ + container + "/rollback-history", viewer_);
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    for (const auto& e : JSON(r)) out.push_back(e["previousImage"]);
    return out;
  }

  // Sends no ports, so no port conflict can arise, and returns the id of the new container. An
  // answer without an id gives an empty string.
  std::string Recreate(const std::string& container, const std::string& image) {
    auto r = Post(base_ + container + "/recreate", {{"image", image}, {"name", "app"}});
    EXPECT_EQ(r.status, 200) << r.body;
    return JSON(r).value("containerId", "");
  }

  std::string server_, base_;
  ScriptedAgent* agent_ = nullptr;
  // Atomic because the agent's callback increments it, outside the test's own flow. The fixture is
  // built anew for each test, so numbering restarts at n1.
  std::atomic<int> made_{0};
  std::string inspected_ = "img:inspected";
};

TEST_F(ContainerConfigTest, RenameCloneRestartPolicyAndLimits) {
  auto renamed = Post(base_ + "c1/rename", {{"newName", "web2"}});
  EXPECT_EQ(renamed.status, 200);
  EXPECT_EQ(JSON(renamed)["success"], true);
  auto cmd = agent_->WaitFor([](const v1::ControlMessage& m) { return m.has_rename_container(); });
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->rename_container().new_name(), "web2");
  EXPECT_EQ(cmd->rename_container().container_id(), "c1");

  auto cloned = Post(base_ + "c1/clone", {{"newName", "web3"}});
  EXPECT_EQ(cloned.status, 201);
  EXPECT_EQ(JSON(cloned)["containerId"], "clone-1");
  // Rename and clone share one handler, so both must refuse an empty name and a name that isn't a
  // string.
  for (const char* route : {"rename", "clone"}) {
    EXPECT_EQ(Post(base_ + "c1/" + route, {{"newName", ""}}).body, "newName is required\n");
    EXPECT_EQ(Post(base_ + "c1/" + route, {{"newName", 3}}).status, 400);
  }

  auto policy =
      Do("PATCH", base_ + "c1/restart-policy", admin_,
         nlohmann::json{{"restartPolicyName", "on-failure"}, {"restartPolicyMaxRetryCount", 3}}
             .dump());
  EXPECT_EQ(policy.status, 200);
  cmd = agent_->WaitFor([](const v1::ControlMessage& m) { return m.has_update_restart_policy(); });
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->update_restart_policy().restart_policy_name(), "on-failure");
  EXPECT_EQ(cmd->update_restart_policy().restart_policy_max_retry_count(), 3);

  auto limits = Do("PATCH", base_ + "c1/resources", admin_,
                   nlohmann::json{{"nanoCpus", 500000000}, {"memoryLimitBytes", 1 << 26}}.dump());
  EXPECT_EQ(limits.status, 200);
  cmd = agent_->WaitFor([](const v1::ControlMessage& m) { return m.has_update_resource_limits(); });
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->update_resource_limits().nano_cpus(), 500000000);
  // pidsLimit was not in the body, and the handler sends 0 for it.
  EXPECT_EQ(cmd->update_resource_limits().pids_limit(), 0);
  // Clearing a limit is the agent's refusal, answered 200.
  auto cleared = Do("PATCH", base_ + "c1/resources", admin_, "{\"nanoCpus\":1}");
  // The body carries nanoCpus alone, so memoryLimitBytes goes out as 0 and the scripted agent
  // refuses. The call itself worked, hence 200 with success false.
  EXPECT_EQ(cleared.status, 200);
  EXPECT_EQ(JSON(cleared)["success"], false);
  EXPECT_EQ(Do("PATCH", base_ + "c1/resources", admin_, "{\"pidsLimit\":\"x\"}").body,
            "invalid request body\n");
  EXPECT_EQ(Do("PATCH", base_ + "c1/restart-policy", viewer_, "{}").status, 403);
}

// Follows one container through a chain of recreates, each of which gives it a new id that the
// history must move to. The steps depend on each other: each starts from the id and history the
// one before it left.
TEST_F(ContainerConfigTest, RecreateRecordsThePreviousImage) {
  auto other = Container("o1", "other", "db:1");
  other.Ports = {{"", 5432, 5432, "tcp"}};
  auto app = Container("a1", "app", "img:1");
  app.Ports = {{"", 80, 8080, "tcp"}};
  SetInventory(server_, {other, app});

  // Its own published port is no conflict; another container's is.
  auto clash =
      Post(base_ + "a1/recreate",
           {{"image", "img:2"}, {"ports", {{{"containerPort", 5432}, {"hostPort", 5432}}}}});
  EXPECT_EQ(clash.status, 409);
  // The request named no protocol; the check takes tcp, which is why the message says 5432/tcp.
  EXPECT_EQ(JSON(clash)["error"], "host port 5432/tcp already used by container o1");
  auto b = Post(base_ + "a1/recreate",
                {{"image", "img:2"}, {"ports", {{{"containerPort", 80}, {"hostPort", 8080}}}}});
  ASSERT_EQ(b.status, 200) << b.body;
  std::string id = JSON(b)["containerId"];
  EXPECT_EQ(History(id), std::vector<std::string>{"img:1"});
  // The entries moved to the new id, and none stay behind under the old one.
  EXPECT_TRUE(History("a1").empty());

  // The same image again: no entry, but the history follows the new id.
  SetInventory(server_, {other, Container(id, "app", "img:2")});
  std::string same = Recreate(id, "img:2");
  // The inventory says img:2 and img:2 is asked for, so the previous image is cleared and the list
  // keeps its single entry.
  EXPECT_EQ(History(same), std::vector<std::string>{"img:1"});

  // Not in the inventory: the agent's inspection names the previous image.
  inspected_ = "img:from-agent";
  // The inventory still lists the id before this one, so the lookup misses and the handler asks
  // the agent.
  std::string fresh = Recreate(same, "img:3");
  EXPECT_EQ(History(fresh), (std::vector<std::string>{"img:from-agent", "img:1"}));

  // A failed recreate leaves the history alone.
  auto failed = Post(base_ + fresh + "/recreate", {{"image", "broken"}});
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(JSON(failed)["success"], false);
  // The record step is skipped when the agent reports failure, so both entries remain under the
  // same id.
  EXPECT_EQ(History(fresh).size(), 2u);

  // Six changes keep the newest five.
  std::string cur = fresh;
  for (int i = 0; i < 6; ++i) {
    // Without this the new id would be missing from the inventory and each entry would be the
    // inspected image. In round i the container runs v<i> and moves to v<i+1>, so the rounds
    // record v0 to v5.
    SetInventory(server_, {Container(cur, "app", "v" + std::to_string(i))});
    cur = Recreate(cur, "v" + std::to_string(i + 1));
  }
  // Six new entries on top of the two older ones make eight; the cut to five drops v0,
  // img:from-agent and img:1.
  EXPECT_EQ(History(cur), (std::vector<std::string>{"v5", "v4", "v3", "v2", "v1"}));

  ASSERT_TRUE(st_->CreateApprovedImage(ctx_, "allowed:*", "", ""));
  ASSERT_TRUE(st_->SetImagePolicyEnabled(ctx_, true));
  // With the policy on and only allowed:* approved, img:9 is refused before a command reaches the
  // agent.
  auto refused = Post(base_ + cur + "/recreate", {{"image", "img:9"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(JSON(refused)["error"], "image not approved: img:9");
  // The missing image is reported first, ahead of the policy check, which would have nothing to
  // judge.
  EXPECT_EQ(Post(base_ + cur + "/recreate", {{"name", "x"}}).body, "image is required\n");
}

// Rolls a container back and then forward again, checking what the rebuilt config takes from the
// inventory, the inspection and the history. It ends with the refusals for a viewer and for an
// agent that is offline.
TEST_F(ContainerConfigTest, RollbackGoesBackAndForth) {
  EXPECT_EQ(Do("GET", base_ + "a/rollback-history", viewer_).body, "[]\n");
  auto none = Post(base_ + "a/rollback", nlohmann::json::object());
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "no rollback history for this container\n");

  auto a = Container("a", "app", "one");
  // One mapping listed for IPv4 and IPv6, and one port that isn't published. The rollback must
  // turn these into a single port, 80 to 8080.
  a.Ports = {{"0.0.0.0", 80, 8080, "tcp"}, {"::", 80, 8080, "tcp"}, {"", 9000, 0, "tcp"}};
  // A bind mount and a named volume; the rollback config carries just the volume. The last flag
  // means writable, so false must come out as read_only.
  a.Mounts = {{"bind", "", "/srv", "/srv", true}, {"volume", "data", "/var/lib/v", "/data", false}};
  SetInventory(server_, {a});
  std::string b = Recreate("a", "two");
  EXPECT_EQ(History(b), std::vector<std::string>{"one"});

  // The inventory shows the new container a moment later, as a heartbeat would;
  // a rollback asked at once by the id the caller's list still shows finds the
  // history that moved with the container.
  auto b_state = a;
  b_state.ContainerID = b;
  b_state.Image = "two";
  std::thread heartbeat([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    SetInventory(server_, {b_state});
  });
  auto back = Post(base_ + "a/rollback", nlohmann::json::object());
  // Joined before the assertion below, because a fatal failure returns at once and destroying a
  // thread that is still joinable ends the process.
  heartbeat.join();
  ASSERT_EQ(back.status, 200) << back.body;
  std::string c = JSON(back)["containerId"];
  // Matching on b skips the earlier recreate, which was sent for "a", and proves that the rollback
  // reached the new container although the old id was asked for.
  auto cmd = agent_->WaitFor([&](const v1::ControlMessage& m) {
    return m.has_recreate_container() && m.recreate_container().container_id() == b;
  });
  ASSERT_TRUE(cmd);
  const auto& cfg = cmd->recreate_container().config();
  EXPECT_EQ(cfg.image(), "one");
  EXPECT_EQ(cfg.name(), "app");
  ASSERT_EQ(cfg.ports_size(), 1);
  EXPECT_EQ(cfg.ports(0).container_port(), 80u);
  EXPECT_EQ(cfg.ports(0).host_port(), 8080u);
  ASSERT_EQ(cfg.volumes_size(), 1);
  EXPECT_EQ(cfg.volumes(0).volume_name(), "data");
  EXPECT_EQ(cfg.volumes(0).target(), "/data");
  EXPECT_TRUE(cfg.volumes(0).read_only());
  // The environment, restart policy and pids limit are the values the scripted agent reports on
  // inspection; the requests in this test never carried them.
  EXPECT_EQ(cfg.env_size(), 1);
  EXPECT_EQ(cfg.restart_policy_name(), "always");
  EXPECT_EQ(cfg.pids_limit(), 100);
  EXPECT_EQ(cfg.command_size(), 0);
  // The entry "one" was used up by the rollback, and the image just left took its place. That
  // makes the next rollback go forward to "two".
  EXPECT_EQ(History(c), std::vector<std::string>{"two"});

  auto c_state = b_state;
  c_state.ContainerID = c;
  c_state.Image = "one";
  // Shows c running "one", so that the second rollback records this image as the previous one.
  SetInventory(server_, {c_state});
  auto again = Post(base_ + c + "/rollback", nlohmann::json::object());
  ASSERT_EQ(again.status, 200) << again.body;
  std::string d = JSON(again)["containerId"];
  EXPECT_EQ(History(d), std::vector<std::string>{"one"});
  EXPECT_EQ(Post(base_ + d + "/rollback", nlohmann::json::object(), viewer_).status, 403);

  // Offline agent: the inspection's error, 409.
  std::string offline = NewServer("host-b");
  // No agent is connected for this server, so the container and its history are put into the store
  // directly. With an entry present the rollback gets past the "no rollback history" answer and as
  // far as the agent.
  ASSERT_TRUE(st_->ReplaceContainers(ctx_, offline, {Container("z", "z", "two")}));
  ASSERT_TRUE(st_->RecordContainerRecreate(
      ctx_, {.ServerID = offline, .OldContainerID = "z", .PreviousImage = "one"}));
  auto off = Post("/api/servers/" + offline + "/containers/z/rollback", nlohmann::json::object());
  EXPECT_EQ(off.status, 409);
  EXPECT_EQ(JSON(off)["error"], "agent not connected");
}

}  // namespace
}  // namespace vl::api::testing
