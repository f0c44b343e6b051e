// Container list, inspection, creation, single and bulk actions over the real
// agent session with a scripted agent.
#include <atomic>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "internal/quorlane/api/containers/containers_testing.h"
#include "internal/quorlane/api/core/records.h"
#include "internal/quorlane/httpserver/http.h"
#include "internal/shared/gzip/gzip.h"

namespace vl::api::testing {
namespace {

// Answers actions and creations: container "missing" and image "bad" fail.
void answerOps(const v1::ControlMessage& m, ScriptedAgent& a) {
  // The two kinds of command handled here are answered at once, with the command's own request id
  // echoed back. Another kind falls through without a reply, so a test that needs one has to bring
  // its own script.
  if (m.has_container_action()) {
    const auto& c = m.container_action();
    if (c.container_id() == "missing")
      ReplyOp(a, c.request_id(), false, "No such container: missing");
    else
      ReplyOp(a, c.request_id(), true, "", c.container_id());
  } else if (m.has_create_container()) {
    const auto& c = m.create_container();
    // A successful creation gets an id built from the name: a container named "box" comes back as
    // "new-box", which lets a test tell that the reply's id, and not the name, reached the answer.
    if (c.config().image() == "bad")
      ReplyOp(a, c.request_id(), false, "pull access denied for bad");
    else
      ReplyOp(a, c.request_id(), true, "", "new-" + c.config().name());
  }
}

// Uses two servers: host-a has a connected agent, while host-b is registered without one. That
// separates what the agent refuses (a 200 carrying its text) from what is refused before a command
// can be sent (400, 403 and 409).
TEST_F(ContainersTest, SingleOperationsMapTheAgentsAnswers) {
  auto [server, agent] = ConnectAgent("host-a", answerOps);
  ASSERT_NE(agent, nullptr);
  std::string offline = NewServer("host-b");
  auto base = "/api/servers/" + server + "/containers";

  // The timeout of 7 and the force flag both differ from the protobuf defaults of 0 and false, so
  // a member lost between the body and the command would fail the checks below.
  auto ok =
      Post(base + "/web/action", {{"action", "stop"}, {"timeoutSeconds", 7}, {"force", true}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(JSON(ok), (nlohmann::json{{"success", true}, {"containerId", "web"}}));
  // Looked up before the next action is posted: so far the stop is the one container action the
  // agent has been sent, so the predicate needs no container id.
  auto sent = agent->WaitFor([](const v1::ControlMessage& m) { return m.has_container_action(); });
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->container_action().action(), v1::CONTAINER_ACTION_STOP);
  EXPECT_EQ(sent->container_action().timeout_seconds(), 7);
  EXPECT_TRUE(sent->container_action().force());
  EXPECT_EQ(sent->container_action().server_id(), server);
  // The request body supplies no id, so just the length can be compared, not a known value.
  EXPECT_EQ(sent->container_action().request_id().size(), 64u);

  // The agent's refusal is a 200 with its text, never an error status.
  auto refused = Post(base + "/missing/action", {{"action", "start"}});
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(JSON(refused),
            (nlohmann::json{{"success", false}, {"error", "No such container: missing"}}));

  // A creation that worked is a 201, but one the agent refused is a 200 with success false. A
  // client has to read the body as well as the status.
  auto created = Post(base, {{"image", "busybox:1"}, {"name", "box"}});
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(JSON(created)["containerId"], "new-box");
  auto failed = Post(base, {{"image", "bad"}});
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(JSON(failed)["success"], false);

  // Each row is wrong in one respect, so its answer has one cause. "Start" fails because action
  // names are case-sensitive, 1.5 because the timeout must be whole, and the viewer's row is a
  // valid action on a connected server, which leaves the role as the reason for the 403.
  struct Case {
    std::string target;
    nlohmann::json body;
    std::string token;
    int status;
    std::string text;  // plain-text body, or the JSON "error"
  } cases[] = {
      {base + "/web/action", {{"action", "Start"}}, admin_, 400, "unknown action \"Start\"\n"},
      {base + "/web/action", {{"action", 5}}, admin_, 400, "invalid request body\n"},
      {base + "/web/action",
       {{"action", "start"}, {"timeoutSeconds", 1.5}},
       admin_,
       400,
       "invalid request body\n"},
      {base, {{"name", "x"}}, admin_, 400, "image is required\n"},
      {base,
       {{"image", "x"}, {"ports", {{{"hostPort", -1}}}}},
       admin_,
       400,
       "invalid request body\n"},
      {base + "/web/action", {{"action", "start"}}, viewer_, 403, "forbidden\n"},
      {"/api/servers/" + offline + "/containers/web/action",
       {{"action", "start"}},
       admin_,
       409,
       "server not connected"},
      {"/api/servers/" + offline + "/containers",
       {{"image", "x"}},
       admin_,
       409,
       "server not connected"},
      {"/api/servers/" + offline + "/containers/web/inspect", nlohmann::json::object(), admin_, 409,
       "server not connected"},
  };
  for (const auto& c : cases) {
    auto r = Post(c.target, c.body, c.token);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
    // Refusals come in two forms. The 400 and 403 rows are plain text and their expected text ends
    // in a newline; the 409 rows are JSON, where the text is the "error" member and has no
    // newline.
    if (r.headers.Get("Content-Type") == "application/json")
      EXPECT_EQ(JSON(r)["error"], c.text) << c.target;
    else
      EXPECT_EQ(r.body, c.text) << c.target;
  }
}

// The container id selects what the agent does: "silent" gets no reply, "gone" is reported as not
// found, "full" has the lists filled in, and another id such as "bare" gets just the image,
// restart count and memory limit.
TEST_F(ContainersTest, InspectionMasksEnvForViewersAndTimesOut) {
  auto [server, agent] = ConnectAgent("host-a", [](const v1::ControlMessage& m, ScriptedAgent& a) {
    if (!m.has_inspect_container()) return;
    const auto& c = m.inspect_container();
    // Dropping the command leaves the HTTP request waiting until the inspection deadline, which is
    // what produces the 504 at the end of the test.
    if (c.container_id() == "silent") return;
    v1::AgentMessage reply;
    auto* d = reply.mutable_container_detail();
    d->set_request_id(c.request_id());
    d->set_container_id(c.container_id());
    // The found flag is left at its default of false. The message set here is the text the client
    // later sees in the 404.
    if (c.container_id() == "gone") {
      d->set_error_message("No such container: gone");
      a.Send(reply);
      return;
    }
    d->set_found(true);
    if (c.container_id() == "full") {
      // One pair and one name without a value, so that both forms of entry go through the masking
      // for viewers.
      d->add_env("PATH=/usr/bin");
      d->add_env("FLAG");
      d->add_command("sh");
      (*d->mutable_labels())["team"] = "core";
      auto* h = d->add_health_log();
      h->set_start_unix(10);
      h->set_end_unix(11);
      h->set_exit_code(1);
      h->set_output("unhealthy");
    }
    d->set_image("busybox:1");
    d->set_restart_count(2);
    d->set_memory_limit_bytes(1 << 20);
    a.Send(reply);
  });
  ASSERT_NE(agent, nullptr);
  auto base = "/api/servers/" + server + "/containers/";
  auto admin = Post(base + "full/inspect", nlohmann::json::object());
  ASSERT_EQ(admin.status, 200) << admin.body;
  auto j = JSON(admin);
  EXPECT_EQ(j["env"], (nlohmann::json{"PATH=/usr/bin", "FLAG"}));
  EXPECT_EQ(j["command"], (nlohmann::json{"sh"}));
  EXPECT_EQ(j["labels"], (nlohmann::json{{"team", "core"}}));
  EXPECT_EQ(j["healthLog"],
            (nlohmann::json{
                {{"startUnix", 10}, {"endUnix", 11}, {"exitCode", 1}, {"output", "unhealthy"}}}));
  EXPECT_EQ(j["restartCount"], 2);
  EXPECT_EQ(j["memoryLimitBytes"], 1 << 20);
  EXPECT_EQ(j["image"], "busybox:1");

  // A viewer may inspect the container but sees names alone. FLAG has no value, yet it is shown as
  // "FLAG=••••", so the answer does not reveal which entries had one.
  auto viewer = Post(base + "full/inspect", nlohmann::json::object(), viewer_);
  ASSERT_EQ(viewer.status, 200);
  EXPECT_EQ(JSON(viewer)["env"], (nlohmann::json{"PATH=••••", "FLAG=••••"}));

  // Nothing sent: null lists, an empty health log; a viewer's env is [].
  auto bare = JSON(Post(base + "bare/inspect", nlohmann::json::object()));
  EXPECT_TRUE(bare["env"].is_null());
  EXPECT_TRUE(bare["command"].is_null());
  EXPECT_TRUE(bare["entrypoint"].is_null());
  EXPECT_TRUE(bare["labels"].is_null());
  EXPECT_EQ(bare["healthLog"], nlohmann::json::array());
  // The same agent reply gives an admin null and a viewer an empty list, so a client has to accept
  // both for a container without environment entries.
  EXPECT_EQ(JSON(Post(base + "bare/inspect", nlohmann::json::object(), viewer_))["env"],
            nlohmann::json::array());

  auto gone = Post(base + "gone/inspect", nlohmann::json::object());
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(JSON(gone)["error"], "No such container: gone");

  auto silent = Post(base + "silent/inspect", nlohmann::json::object());
  EXPECT_EQ(silent.status, 504);
  EXPECT_EQ(JSON(silent)["error"], "timed out waiting for agent response");
  // Checked last, after replies, a not-found and a timeout. A request that gave up without
  // releasing its place in the waiter would leave the count above 0.
  EXPECT_EQ(link_.inspect_waiter.Reserved(), 0u);
}

TEST_F(ContainersTest, BulkActionKeepsTargetOrderAndPacesEachServer) {
  // Replies come from other threads after a moment, so commands overlap; the
  // agent counts how many it holds unanswered at once.
  std::atomic<int> open{0}, most{0};
  std::vector<std::thread> repliers;
  std::mutex mu;
  // The id and container name are copied into the thread because the message is a reference that
  // need not outlive the handler. The counter and the agent are captured by reference and must
  // outlive the threads.
  auto [server, agent] = ConnectAgent("host-a", [&](const v1::ControlMessage& m, ScriptedAgent& a) {
    if (!m.has_container_action()) return;
    int now = ++open;
    // Raises the maximum without a lock. A failed exchange reloads `seen`: with now at 5 and seen
    // at 3, if another thread has stored 6 meanwhile, seen becomes 6 and the loop ends without
    // lowering it.
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    std::string id = m.container_action().request_id(), c = m.container_action().container_id();
    std::lock_guard<std::mutex> g(mu);
    repliers.emplace_back([&open, &a, id, c] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      // Counted down before the reply goes out. The reply may let the next command in at once, and
      // if this one were still counted, a limit of 8 could be measured as 9.
      --open;
      if (c == "missing")
        ReplyOp(a, id, false, "No such container: missing");
      else
        ReplyOp(a, id, true);
    });
  });
  ASSERT_NE(agent, nullptr);
  std::string offline = NewServer("host-b");
  nlohmann::json targets = nlohmann::json::array();
  for (int i = 0; i < 30; ++i)
    targets.push_back({{"serverId", server}, {"containerId", "c" + std::to_string(i)}});
  // The offline target goes among the connected ones, so its immediate failure must not shift the
  // rows after it. With 30 containers, this one and "missing" at the end there are 32 targets: "x"
  // is at index 3, "c3" moves to 4 and "missing" is at 31.
  targets.insert(targets.begin() + 3, nlohmann::json{{"serverId", offline}, {"containerId", "x"}});
  targets.push_back(nlohmann::json{{"serverId", server}, {"containerId", "missing"}});
  auto r = Post("/api/containers/bulk-action", {{"targets", targets}, {"action", "restart"}});
  // The request as a whole succeeds even though two of its targets fail; failures are told per
  // row.
  ASSERT_EQ(r.status, 200) << r.body;
  auto rows = JSON(r)["results"];
  ASSERT_EQ(rows.size(), targets.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i]["serverId"], targets[i]["serverId"]) << i;
    EXPECT_EQ(rows[i]["containerId"], targets[i]["containerId"]) << i;
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    // The offline server's row keeps its place and has its own text, "agent not connected", where
    // the single-container route answers "server not connected".
    if (i == 3) {
      EXPECT_EQ(rows[i], (nlohmann::json{{"serverId", offline},
                                         {"containerId", "x"},
                                         {"success", false},
                                         {"error", "agent not connected"}}));
    } else if (i + 1 == rows.size()) {
      EXPECT_EQ(rows[i]["error"], "No such container: missing");
    } else {
      EXPECT_EQ(rows[i]["success"], true) << rows[i];
      EXPECT_FALSE(rows[i].contains("error")) << rows[i];
    }
  }
  EXPECT_LE(most.load(), 8);
  // Without this check the limit of 8 above would also hold if the commands were sent strictly one
  // after another.
  EXPECT_GT(most.load(), 1);
  {
    std::lock_guard<std::mutex> g(mu);
    // Destroying a joinable std::thread terminates the program, and the threads use locals of this
    // test, so they are joined before those go out of scope. They do not take `mu` themselves, so
    // joining while holding it cannot deadlock.
    for (auto& t : repliers) t.join();
  }

  // The first row has no targets either, yet the answer names the action: the action is checked
  // first. A missing list and an empty one are answered alike, while a string in place of the list
  // already fails decoding.
  struct Case {
    nlohmann::json body;
    std::string text;
  } cases[] = {
      {{{"action", "jump"}}, "unknown action \"jump\"\n"},
      {{{"action", "stop"}}, "targets is required\n"},
      {{{"action", "stop"}, {"targets", nlohmann::json::array()}}, "targets is required\n"},
      {{{"action", "stop"}, {"targets", "all"}}, "invalid request body\n"},
  };
  for (const auto& c : cases) {
    auto bad = Post("/api/containers/bulk-action", c.body);
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, c.text) << c.body;
  }
}

TEST_F(ContainersTest, CreationChecksPortsAndPolicyAndTheListFilters) {
  auto [server, agent] = ConnectAgent("host-a", answerOps);
  ASSERT_NE(agent, nullptr);
  auto web = Container("web1", "web", "nginx:1");
  // The container's port 80 is published on host port 8080, and it is the host port that later
  // creations collide with.
  web.Ports = {{"0.0.0.0", 80, 8080, "tcp"}};
  SetInventory(server, {web});
  auto base = "/api/servers/" + server + "/containers";
  auto port = [](int host, const char* proto) {
    nlohmann::json p{{"containerPort", 80}, {"hostPort", host}};
    // An empty protocol leaves the member out of the body. The conflict reported as "8080/tcp"
    // below shows that a missing protocol counts as tcp.
    if (*proto) p["protocol"] = proto;
    return p;
  };
  auto taken = Post(base, {{"image", "nginx:1"}, {"ports", {port(8080, "")}}});
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(JSON(taken)["error"], "host port 8080/tcp already used by container web1");
  // The same number under udp is accepted, because a conflict needs both the host port and the
  // protocol to match.
  auto udp = Post(base, {{"image", "nginx:1"}, {"name", "u"}, {"ports", {port(8080, "udp")}}});
  EXPECT_EQ(udp.status, 201) << udp.body;
  auto cmd = agent->WaitFor([](const v1::ControlMessage& m) { return m.has_create_container(); });
  ASSERT_TRUE(cmd);
  const auto& cfg = cmd->create_container().config();
  ASSERT_EQ(cfg.ports_size(), 1);
  EXPECT_EQ(cfg.ports(0).host_port(), 8080u);
  EXPECT_EQ(cfg.ports(0).protocol(), "udp");
  EXPECT_EQ(Post(base, {{"image", "nginx:1"}, {"ports", {port(0, "")}}}).status, 201);

  // The pattern is stored before the policy is switched on. The creations above ran without the
  // policy; from here "nginx:2" matches "nginx:*" and "busybox:1" matches nothing.
  ASSERT_TRUE(st_->CreateApprovedImage(ctx_, "nginx:*", "", ""));
  ASSERT_TRUE(st_->SetImagePolicyEnabled(ctx_, true));
  auto refused = Post(base, {{"image", "busybox:1"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(JSON(refused)["error"], "image not approved: busybox:1");
  EXPECT_EQ(Post(base, {{"image", "nginx:2"}}).status, 201);

  auto all = Do("GET", "/api/containers", viewer_);
  ASSERT_EQ(all.status, 200);
  // Three creations have succeeded by now, but the list still has one entry: it shows the stored
  // inventory, which the agent's replies to creations do not change.
  ASSERT_EQ(JSON(all).size(), 1u);
  EXPECT_EQ(JSON(all)[0]["containerId"], "web1");
  EXPECT_EQ(JSON(all)[0]["serverName"], "host-a");
  auto none = Do("GET", "/api/containers?name=nothing&tag=a&tag=b", viewer_);
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "[]\n");
  // "WE" finds the container named "web", so the name filter ignores case and accepts a part of
  // the name.
  EXPECT_EQ(JSON(Do("GET", "/api/containers?name=WE", admin_)).size(), 1u);
}

// The fleet list is the store's whole list in its order whichever way it is
// sent: as it is read, a few servers at a time (a filter's first answer, and
// any too large to keep), or kept and sent whole (a small one asked again);
// compressed when the client takes gzip.
TEST_F(ContainersTest, TheFleetListIsTheSameSentAsReadOrKept) {
  // Gives 14 servers with 3 containers each, 42 in all. Servers 1, 5, 9 and 13 are called "same";
  // the numbers of the others fall as i rises, so the order of creation is not the order by name.
  for (int i = 0; i < 14; ++i) {
    // Some servers share a name: their containers interleave by name.
    std::string id = NewServer(i % 4 == 1 ? "same" : "host-" + std::to_string(100 - i));
    std::vector<store::ContainerState> list;
    for (int k = 0; k < 3; ++k) {
      // The names cycle through app-0 to app-4, so each recurs on several servers. Eight
      // containers are called app-1, which gives the filtered rounds a list that is neither empty
      // nor complete.
      auto c = Container(fmt::format("c{}-{}", i, k), fmt::format("app-{}", (k + i) % 5),
                         "nginx:1.2" + std::to_string(k));
      c.Ports = {{"0.0.0.0", 80, static_cast<uint16_t>(8000 + i), "tcp"}};
      // Holds characters that some JSON encoders escape, so a difference in encoding between the
      // two ways of sending would show up in the comparison.
      c.Status = "Up <2> & running";
      list.push_back(std::move(c));
    }
    SetInventory(id, list);
  }
  // Builds the expected text straight from the store, with the closing newline, so that the rounds
  // can be compared byte for byte. A failed read is recorded as a test failure and then treated as
  // an empty list.
  auto body = [&](std::string_view query) {
    auto list = st_->ListContainersFiltered(ctx_, {.Name = std::string(query)});
    EXPECT_TRUE(list);
    return httpserver::EncodeJSON(ToJSONList(list.value_or(std::vector<store::FleetContainer>{}))) +
           "\n";
  };
  const std::string all = body(""), some = body("app-1");
  ASSERT_EQ(JSON(ClientResponse{200, {}, all}).size(), 42u);
  // The rounds depend on their order, since each leaves state for the next: the first request for
  // a query is streamed, and a later one finds the kept list. Moving or repeating a row changes
  // what `streamed` must be.
  struct Round {
    const char* what;
    std::string target;
    bool gzip;
    bool streamed;  // sent as read (chunked), else kept (with its length)
    const std::string* want;
  } rounds[] = {
      {"first, as read", "/api/containers", false, true, &all},
      {"again, kept", "/api/containers", false, false, &all},
      {"kept, compressed", "/api/containers", true, false, &all},
      {"a filter's first, compressed as read", "/api/containers?name=app-1", true, true, &some},
      {"that filter again, kept", "/api/containers?name=app-1", false, false, &some},
  };
  for (const auto& r : rounds) {
    SCOPED_TRACE(r.what);
    Headers h;
    if (r.gzip) h.emplace_back("Accept-Encoding", "gzip, deflate");
    auto got = Do("GET", r.target, viewer_, "", h);
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.headers.Get("Content-Type"), "application/json");
    // Every form, plain or compressed, kept or not, varies by the encoding asked.
    EXPECT_EQ(got.headers.Get("Vary"), "Accept-Encoding");
    // The two headers exclude each other: a list sent while it is being read has no known length
    // yet, whereas a kept one is announced with its size.
    EXPECT_EQ(got.headers.Get("Transfer-Encoding") == "chunked", r.streamed);
    EXPECT_EQ(got.headers.Has("Content-Length"), !r.streamed);
    std::string text = got.body;
    if (r.gzip) {
      EXPECT_EQ(got.headers.Get("Content-Encoding"), "gzip");
      auto plain = gzip::Inflate(got.body, 64 << 20);
      ASSERT_TRUE(plain) << plain.error().Message();
      text = *plain;
    } else {
      EXPECT_FALSE(got.headers.Has("Content-Encoding"));
    }
    // Compared after inflating, so compressed and plain rounds are held to the same bytes, order
    // included.
    EXPECT_EQ(text, *r.want);
  }
}

// Ports are port numbers and the retry count is 32 bits: a value beyond either
// is a 400 at the edge and reaches no agent; every value within is sent as is.
TEST_F(ContainersTest, PortAndRetryCountEdges) {
  auto [server, agent] = ConnectAgent("host-a", [](const v1::ControlMessage& m, ScriptedAgent& a) {
    // An empty id means the message is not an operation and is ignored. One script thus answers
    // creations, recreations and the restart-policy change.
    if (auto id = OpRequestID(m); !id.empty()) ReplyOp(a, id, true, "", "new");
  });
  ASSERT_NE(agent, nullptr);
  SetInventory(server, {Container("old", "old", "busybox:0")});  // no inspection for the recreate
  auto base = "/api/servers/" + server + "/containers";
  // Held in 64 bits so that one above the maximum and one below the minimum can be formed without
  // overflowing.
  const int64_t kI32Max = std::numeric_limits<int32_t>::max();
  const int64_t kI32Min = std::numeric_limits<int32_t>::min();
  // The refused values include ones that would look valid if cut short: 65536 becomes 0 in 16
  // bits, and 4294967296 becomes 0 in 32 bits. A row expected to succeed with a port needs both
  // members, because both are read back below.
  struct Case {
    nlohmann::json port;  // null: no ports
    int64_t retries;
    int status;  // of the create; the recreate answers 200 where this is 201
  } cases[] = {
      {{{"containerPort", 0}, {"hostPort", 0}}, 0, 201},
      {{{"containerPort", 65535}, {"hostPort", 65535}}, 0, 201},
      {{{"containerPort", 65536}, {"hostPort", 80}}, 0, 400},
      {{{"containerPort", 80}, {"hostPort", 65536}}, 0, 400},
      {{{"containerPort", 80}, {"hostPort", -1}}, 0, 400},
      {{{"containerPort", -80}}, 0, 400},
      {{{"containerPort", 4294967296}}, 0, 400},
      {nullptr, kI32Max, 201},
      {nullptr, kI32Max + 1, 400},
      {nullptr, -1, 201},  // the engine refuses a negative count; the agent answers it
      {nullptr, kI32Min, 201},
      {nullptr, kI32Min - 1, 400},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (bool recreate : {false, true}) {
      // A fresh name for each attempt ties a command to its request; with a shared name the search
      // below could find the command of an earlier row.
      std::string name = "edge-" + std::to_string(++n);
      nlohmann::json body{{"image", "busybox"},
                          {"name", name},
                          {"restartPolicyName", "on-failure"},
                          {"restartPolicyMaxRetryCount", c.retries}};
      if (!c.port.is_null()) body["ports"] = nlohmann::json::array({c.port});
      auto r = Post(recreate ? base + "/old/recreate" : base, body);
      int want = recreate && c.status == 201 ? 200 : c.status;
      ASSERT_EQ(r.status, want) << body << " " << r.body;
      // An accepted request may take up to 10 seconds to show at the agent. A refused one is
      // looked up with no wait, as its answer has already arrived and nothing should follow it.
      auto sent = agent->WaitFor(
          [&](const v1::ControlMessage& m) {
            return (m.has_create_container() && m.create_container().config().name() == name) ||
                   (m.has_recreate_container() && m.recreate_container().config().name() == name);
          },
          std::chrono::milliseconds(c.status == 400 ? 0 : 10'000));
      if (c.status == 400) {
        EXPECT_EQ(r.body, "invalid request body\n");
        EXPECT_FALSE(sent) << body;
        continue;
      }
      ASSERT_TRUE(sent) << body;
      const auto& cfg =
          recreate ? sent->recreate_container().config() : sent->create_container().config();
      // Also covers -1 and the 32-bit minimum, which have to arrive with their sign and not
      // clamped to 0.
      EXPECT_EQ(cfg.restart_policy_max_retry_count(), c.retries);
      if (c.port.is_null()) continue;
      ASSERT_EQ(cfg.ports_size(), 1);
      EXPECT_EQ(cfg.ports(0).container_port(), c.port["containerPort"].get<uint32_t>());
      EXPECT_EQ(cfg.ports(0).host_port(), c.port["hostPort"].get<uint32_t>());
    }
  }

  // The restart-policy change takes the same 32-bit count.
  for (auto [retries, status] : {std::pair<int64_t, int>{kI32Max, 200},
                                 {kI32Max + 1, 400},
                                 {kI32Min, 200},
                                 {kI32Min - 1, 400}}) {
    // 2147483647 is accepted and 2147483648 refused, and likewise at the negative end, so this
    // route keeps the same bounds as creation although its body holds just the policy.
    auto r = Do(
        "PATCH", base + "/c1/restart-policy", admin_,
        nlohmann::json{{"restartPolicyName", "on-failure"}, {"restartPolicyMaxRetryCount", retries}}
            .dump());
    EXPECT_EQ(r.status, status) << retries << " " << r.body;
  }
}

}  // namespace
}  // namespace vl::api::testing
