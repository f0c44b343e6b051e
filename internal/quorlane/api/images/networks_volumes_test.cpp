// Network and volume operations carried to the agent and answered, the fleet
// volume list, and the port check against the stored inventory.
#include <gtest/gtest.h>

#include "internal/quorlane/api/images/image_api_testing.h"

namespace vl::api::testing {
namespace {

using NetworksVolumesTest = ImageAPITest;

// Answers network and volume operations: success unless the name or id is
// "bad", with the id or name echoed.
void answerOps(const v1::ControlMessage& m, v1::AgentMessage& out) {
  auto net = [&](const std::string& req, const std::string& id) {
    auto* r = out.mutable_network_op_result();
    r->set_request_id(req);
    r->set_success(id != "bad");
    if (id == "bad") r->set_error_message("network bad not found");
    r->set_network_id(id == "new" ? "net-123" : id);
  };
  auto vol = [&](const std::string& req, const std::string& name) {
    auto* r = out.mutable_volume_op_result();
    r->set_request_id(req);
    r->set_success(name != "bad");
    if (name == "bad") r->set_error_message("volume bad is in use");
    r->set_name(name);
  };
  if (m.has_create_network()) net(m.create_network().request_id(), "new");
  if (m.has_remove_network()) net(m.remove_network().request_id(), m.remove_network().network_id());
  if (m.has_connect_container_to_network())
    net(m.connect_container_to_network().request_id(),
        m.connect_container_to_network().network_id());
  if (m.has_disconnect_container_from_network())
    net(m.disconnect_container_from_network().request_id(),
        m.disconnect_container_from_network().network_id());
  if (m.has_create_volume()) vol(m.create_volume().request_id(), m.create_volume().name());
  if (m.has_remove_volume()) vol(m.remove_volume().request_id(), m.remove_volume().name());
  if (m.has_list_networks()) {
    auto* r = out.mutable_network_list_result();
    r->set_request_id(m.list_networks().request_id());
    auto* n = r->add_networks();
    n->set_id("n1");
    n->set_name("bridge");
    n->set_driver("bridge");
    n->set_scope("local");
    auto* o = r->add_networks();
    o->set_id("n2");
    o->set_name("app");
    o->set_internal(true);
    (*o->mutable_labels())["k"] = "v";
    o->add_container_ids("c1");
  }
  if (m.has_list_volumes()) {
    auto* r = out.mutable_volume_list_result();
    r->set_request_id(m.list_volumes().request_id());
    auto* a = r->add_volumes();
    a->set_name("data");
    a->set_driver("local");
    a->set_mountpoint("/var/lib/docker/volumes/data/_data");
    a->set_size_bytes(42);
    a->add_in_use_by("c1");
    auto* b = r->add_volumes();
    b->set_name("old");
    b->set_driver("local");
  }
  if (m.has_inspect_volume()) {
    auto* d = out.mutable_volume_detail();
    d->set_request_id(m.inspect_volume().request_id());
    d->set_found(m.inspect_volume().name() == "data");
    if (!d->found()) d->set_error_message("no such volume");
    d->mutable_volume()->set_name("data");
    d->mutable_volume()->set_driver("local");
    (*d->mutable_volume()->mutable_labels())["vantorelwick.cloned_from"] = "src";
  }
}

TEST_F(NetworksVolumesTest, OperationsMapToTheirCommands) {
  auto [id, agent] = Agent("host-a", answerOps);
  ASSERT_NE(agent, nullptr);
  std::string s = "/api/servers/" + id;
  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;
    std::function<bool(const v1::ControlMessage&)> sent;  // empty: nothing sent
  };
  std::vector<Case> cases = {
      {"POST", s + "/networks",
       R"({"name":"app","driver":"bridge","internal":true,"labels":{"a":"b"}})", 201,
       R"({"success":true,"networkId":"net-123"})",
       [&](const v1::ControlMessage& m) {
         const auto& c = m.create_network();
         return m.has_create_network() && c.server_id() == id && c.name() == "app" &&
                c.driver() == "bridge" && c.internal() && c.labels().at("a") == "b";
       }},
      {"POST", s + "/networks", "{}", 400, "", {}},
      {"DELETE", s + "/networks/n1", "", 200, R"({"success":true,"networkId":"n1"})",
       [](const v1::ControlMessage& m) { return m.remove_network().network_id() == "n1"; }},
      {"DELETE", s + "/networks/bad", "", 200,
       R"({"success":false,"error":"network bad not found","networkId":"bad"})",
       [](const v1::ControlMessage& m) { return m.remove_network().network_id() == "bad"; }},
      {"POST", s + "/networks/n1/connect", R"({"containerId":"c1"})", 200,
       R"({"success":true,"networkId":"n1"})",
       [](const v1::ControlMessage& m) {
         return m.connect_container_to_network().container_id() == "c1";
       }},
      {"POST", s + "/networks/n1/connect", "{}", 400, "", {}},
      {"POST", s + "/networks/n1/disconnect", R"({"containerId":"c1","force":true})", 200,
       R"({"success":true,"networkId":"n1"})",
       [](const v1::ControlMessage& m) {
         const auto& c = m.disconnect_container_from_network();
         return c.container_id() == "c1" && c.force() && c.network_id() == "n1";
       }},
      {"POST", s + "/volumes", R"({"name":"v1","driver":"local","labels":{"x":"y"}})", 201,
       R"({"success":true,"name":"v1"})",
       [](const v1::ControlMessage& m) {
         return m.create_volume().name() == "v1" && m.create_volume().labels().at("x") == "y";
       }},
      {"POST", s + "/volumes", R"({"name":""})", 400, "", {}},
      {"POST", s + "/volumes", R"({"name":"bad"})", 200,
       R"({"success":false,"error":"volume bad is in use","name":"bad"})",
       [](const v1::ControlMessage& m) { return m.create_volume().name() == "bad"; }},
      {"DELETE", s + "/volumes/v1?force=1", "", 200, R"({"success":true,"name":"v1"})",
       [](const v1::ControlMessage& m) {
         return m.remove_volume().name() == "v1" && !m.remove_volume().force();
       }},
      {"DELETE", s + "/volumes/v1?force=true", "", 200, R"({"success":true,"name":"v1"})",
       [](const v1::ControlMessage& m) { return m.remove_volume().force(); }},
  };
  for (const auto& c : cases) {
    size_t before = agent->Received().size();
    auto r = Do(c.method, c.target, admin_, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body << ": " << r.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(JSON(r), nlohmann::json::parse(c.answer)) << c.target;
    }
    auto got = agent->Received();
    if (!c.sent) {
      EXPECT_EQ(got.size(), before) << c.target << " sent a command";
      continue;
    }
    ASSERT_EQ(got.size(), before + 1) << c.target;
    EXPECT_TRUE(c.sent(got.back())) << c.target << ": " << got.back().DebugString();
  }
  EXPECT_EQ(Do("POST", s + "/networks/n1/connect", "{}", "{}").status, 401);
  EXPECT_EQ(Do("POST", s + "/volumes", viewer_, R"({"name":"v"})").status, 403);
  auto off = Do("DELETE", "/api/servers/" + NewServer("off") + "/networks/n1", admin_);
  EXPECT_EQ(off.status, 409);
  EXPECT_EQ(JSON(off), (nlohmann::json{{"error", "server not connected"}}));
}

TEST_F(NetworksVolumesTest, ListsAndInspect) {
  auto [id, agent] = Agent("host-a", answerOps);
  ASSERT_NE(agent, nullptr);
  auto nets = Do("GET", "/api/networks", viewer_);
  ASSERT_EQ(nets.status, 200) << nets.body;
  EXPECT_EQ(JSON(nets), nlohmann::json::parse(R"([
    {"serverId":")" + id + R"(","serverName":"host-a","id":"n1","name":"bridge","driver":"bridge",
     "scope":"local","internal":false},
    {"serverId":")" + id + R"(","serverName":"host-a","id":"n2","name":"app","driver":"",
     "scope":"","internal":true,"labels":{"k":"v"},"containerIds":["c1"]}])"));
  auto vols = Do("GET", "/api/volumes?serverId=" + id, viewer_);
  ASSERT_EQ(vols.status, 200) << vols.body;
  EXPECT_EQ(JSON(vols), nlohmann::json::parse(R"([
    {"serverId":")" + id + R"(","serverName":"host-a","name":"data","driver":"local",
     "mountpoint":"/var/lib/docker/volumes/data/_data","sizeBytes":42,"inUseBy":["c1"],
     "orphaned":false,"createdUnix":0},
    {"serverId":")" + id + R"(","serverName":"host-a","name":"old","driver":"local",
     "mountpoint":"","sizeBytes":0,"orphaned":true,"createdUnix":0}])"));
  auto one = Do("GET", "/api/servers/" + id + "/volumes/data", viewer_);
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(JSON(one), nlohmann::json::parse(R"({"serverId":")" + id + R"(","name":"data",
    "driver":"local","mountpoint":"","labels":{"vantorelwick.cloned_from":"src"},"sizeBytes":0,
    "orphaned":true,"createdUnix":0})"));
  auto missing = Do("GET", "/api/servers/" + id + "/volumes/nope", viewer_);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(JSON(missing), (nlohmann::json{{"error", "no such volume"}}));
}

TEST_F(NetworksVolumesTest, PortCheckReadsTheInventory) {
  auto [id, agent] = Agent("host-a", [](const v1::ControlMessage&, v1::AgentMessage&) {});
  ASSERT_NE(agent, nullptr);
  auto container = [](const std::string& cid, const std::string& name, uint32_t port,
                      const std::string& type) {
    v1::ContainerSummary c;
    c.set_id(cid);
    c.set_name(name);
    c.set_state("running");
    auto* p = c.add_ports();
    p->set_private_port(80);
    p->set_public_port(port);
    p->set_type(type);
    return c;
  };
  // Both publish 8080/tcp: the one whose name sorts first is reported.
  ASSERT_TRUE(agent->SendHeartbeat({container("c-zeta", "zeta", 8080, "tcp"),
                                    container("c-alpha", "alpha", 8080, "tcp"),
                                    container("c-udp", "dns", 5353, "udp")}));
  for (int i = 0; i < 500; ++i) {
    if (Sql("SELECT count(*) FROM server_containers")[0].Text(0) == "3") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string base = "/api/servers/" + id + "/ports/check";
  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  const std::string invalid = "hostPort is required and must be a valid port number\n";
  for (const auto& c : std::vector<Case>{
           {"?hostPort=8080", 200, "{\"conflict\":true,\"containerId\":\"c-alpha\"}\n"},
           {"?hostPort=8080&protocol=tcp", 200,
            "{\"conflict\":true,\"containerId\":\"c-alpha\"}\n"},
           {"?hostPort=8080&protocol=udp", 200, "{\"conflict\":false}\n"},
           {"?hostPort=8080&protocol=TCP", 200, "{\"conflict\":false}\n"},
           {"?hostPort=5353&protocol=udp", 200, "{\"conflict\":true,\"containerId\":\"c-udp\"}\n"},
           {"?hostPort=9090", 200, "{\"conflict\":false}\n"},
           {"?hostPort=0", 200, "{\"conflict\":false}\n"},
           {"?hostPort=65535", 200, "{\"conflict\":false}\n"},
           {"?hostPort=65536", 400, invalid},
           {"?hostPort=-1", 400, invalid},
           {"?hostPort=+80", 400, invalid},
           {"?hostPort=80x", 400, invalid},
           {"?hostPort=http", 400, invalid},
           {"", 400, invalid},
       }) {
    auto r = Do("GET", base + c.query, viewer_);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
  }
}

}  // namespace
}  // namespace vl::api::testing
