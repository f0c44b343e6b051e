// The log analysis routes: logs from a scripted agent over the real session,
// masked with the vault's secrets, analysed by a Messages API stand-in.
#include <gtest/gtest.h>

#include "internal/quorlane/ai/anthropic.h"
#include "internal/quorlane/ai/fake_messages_api.h"
#include "internal/quorlane/api/linked_testing.h"
#include "internal/quorlane/vault/vault.h"

namespace vl::api::testing {
namespace {

namespace v1 = agent::v1;
using ai::testing::FakeMessagesAPI;
using ai::testing::MessagesReply;
using ai::testing::PromptOf;
using nlohmann::json;

// Used both in the vault entry and in the scripted log line. The two must match, or masking would
// have nothing to find.
constexpr char kSecret[] = "s3cret-db-password";

// Logs by container id: "web-1" has two lines (one with the secret), "quiet"
// none, "broken" fails; anything else is never answered.
void answerLogs(const v1::ControlMessage& m, ScriptedAgent& a) {
  // The agent receives other control messages too; those are left unanswered here.
  if (!m.has_stream_logs()) return;
  const auto& c = m.stream_logs();
  if (c.container_id() != "web-1" && c.container_id() != "quiet" && c.container_id() != "broken")
    return;
  v1::AgentMessage reply;
  auto* chunk = reply.mutable_log_chunk();
  // The request id is echoed so that the answer can be matched to the request that is waiting for
  // it.
  chunk->set_request_id(c.request_id());
  chunk->set_container_id(c.container_id());
  if (c.container_id() == "web-1") {
    auto* l = chunk->add_lines();
    l->set_stream("stdout");
    l->set_message("listening on :80");
    l = chunk->add_lines();
    l->set_stream("stderr");
    l->set_message(std::string("auth failed for password ") + kSecret);
  }
  if (c.container_id() == "broken") chunk->set_error_message("No such container: broken");
  // The whole answer is one chunk. For "quiet" it holds no lines, so this flag is what tells an
  // empty log from one still on its way.
  chunk->set_done(true);
  a.Send(reply);
}

// Fixture with a vault, a model client aimed at the fake API, an admin, a viewer and one connected
// agent that runs answerLogs.
class LogAnalysisTest : public LinkedAPITest {
 protected:
  void SetUp() override {
    LinkedAPITest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The vault and the client are made before the server starts, because AdjustDeps passes on
    // their raw pointers as they are at that moment.
    UseVault();
    if (HasFatalFailure()) return;
    // The virtual call picks up the override since SetUp runs on the finished object; in a
    // constructor it would not. With max_retries at 0, one scripted failure is reported at once
    // and uses up one reply.
    if (Configured())
      client_ = std::make_unique<ai::Client>(
          ai::Client::Settings{.api_key = "sk-test", .base_url = api_.URL(), .max_retries = 0});
    StartServer("127.0.0.1:0", true);
    NewUser("admin@example.com", "admin");
    NewUser("viewer@example.com", "viewer");
    admin_ = Login("admin@example.com");
    viewer_ = Login("viewer@example.com");
    auto [id, agent] = ConnectAgent("node-1", answerLogs);
    ASSERT_NE(agent, nullptr);
    server_ = id;
    agent_ = agent;
  }
  virtual bool Configured() const { return true; }
  void AdjustDeps(Deps& d) override {
    d.vault = vault_.get();
    d.ai = client_.get();
  }
  std::string Path(const std::string& container) {
    return "/api/servers/" + server_ + "/containers/" + container + "/logs/analyze";
  }
  // A managed database on the server whose password the vault keeps.
  void AddDatabaseSecret() {
    // Each row needs the id of the one before: stack, deployment, database instance. The vault
    // entry is then tied to the database on this server, which is how the route comes to mask its
    // password in the logs.
    auto stack = Sql("INSERT INTO stacks (name, compose_yaml) VALUES ('s', 'x') RETURNING id");
    auto dep = Sql("INSERT INTO deployments (stack_id, server_id) VALUES ('" + stack[0].Text(0) +
                   "', '" + server_ + "') RETURNING id");
    auto db = Sql(
        "INSERT INTO database_instances (name, engine, version, deployment_id, server_id, "
        "primary_service, port, access, profile) VALUES ('d', 'postgres', '16', '" +
        dep[0].Text(0) + "', '" + server_ + "', 'db', 5432, 'local', 'development') RETURNING id");
    ASSERT_TRUE(vault_->Create(ctx_, "pw", "admin", "u", kSecret, "", db[0].Text(0), std::nullopt));
  }

  FakeMessagesAPI api_;
  std::unique_ptr<ai::Client> client_;
  std::string admin_, viewer_, server_;
  // Comes from ConnectAgent; the fixture does not delete it.
  ScriptedAgent* agent_ = nullptr;
};

// Leaves client_ null and the rest of the setup unchanged, so its test shows what the missing
// client alone does.
class LogAnalysisOffTest : public LogAnalysisTest {
  bool Configured() const override { return false; }
};

TEST_F(LogAnalysisOffTest, NotConfigured) {
  EXPECT_EQ(Do("GET", "/api/ai/status", viewer_).body, "{\"configured\":false}\n");
  auto r = Do("POST", Path("web-1"), admin_);
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(JSON(r), (json{{"error",
                            "AI features are not configured: set ANTHROPIC_API_KEY on "
                            "the control plane"}}));
  // The refusal comes before the fetch, so the agent must not have been asked for logs.
  for (const auto& m : agent_->Received()) EXPECT_FALSE(m.has_stream_logs());
}

TEST_F(LogAnalysisTest, AnalysesMaskedLogsWithTheContainersContext) {
  AddDatabaseSecret();
  v1::ContainerSummary web;
  web.set_id("web-1");
  web.set_name("web");
  web.set_image("nginx:1.25");
  web.set_state("running");
  web.set_status("Up 5 minutes");
  ASSERT_TRUE(agent_->SendHeartbeat({web}));
  // The heartbeat is stored in the background, so this waits up to 500 times 10 ms, five seconds,
  // for the row. Without it the route could fall back to the container id. Running out of time is
  // not reported here but shows up in the prompt comparison.
  for (int i = 0; i < 500 && Sql("SELECT 1 FROM server_containers").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  EXPECT_EQ(Do("GET", "/api/ai/status", viewer_).body, "{\"configured\":true}\n");
  // Reading the status is open to a viewer, running an analysis is not. The refused call also
  // reaches no model, as the count of one request below confirms.
  EXPECT_EQ(Do("POST", Path("web-1"), viewer_).status, 403);
  // The reply wraps its JSON in a Markdown code fence, and the expected fields show that the fence
  // is removed before parsing.
  api_.Script(
      {{.body = MessagesReply({"```json\n{\"summary\": \"Auth failures\", \"rootCause\": "
                               "\"Wrong password\", \"recommendation\": \"Rotate it\"}\n```"})}});
  auto r = Do("POST", Path("web-1"), admin_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(JSON(r), (json{{"summary", "Auth failures"},
                           {"rootCause", "Wrong password"},
                           {"recommendation", "Rotate it"}}));
  // Looks at what the agent was really asked: the last 500 lines, once, without following the log.
  auto cmd = agent_->WaitFor([](const v1::ControlMessage& m) { return m.has_stream_logs(); });
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->stream_logs().tail_lines(), 500);
  EXPECT_FALSE(cmd->stream_logs().follow());

  auto seen = api_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  std::string prompt = PromptOf(seen[0]);
  // Compares the full prompt, which covers the quoted status, the stream prefixes and the mask in
  // place of the password.
  EXPECT_EQ(prompt,
            ai::BuildPrompt("image=nginx:1.25 status=\"Up 5 minutes\" state=running",
                            "[stdout] listening on :80\n[stderr] auth failed for password " +
                                std::string(vault::kMask) + "\n"));
  // Searches the entire request body, so a leak outside the prompt would be caught as well.
  EXPECT_EQ(seen[0].body.dump().find(kSecret), std::string::npos) << "the secret never leaves";

  // A container the inventory does not know is named by its id.
  api_.Script({{.body = MessagesReply({"no braces here"})}});
  // The fetch fails before the model is called, so the reply scripted above stays unused until the
  // next web-1 request. That is why two requests are counted at the end, not three.
  auto plain = Do("POST", Path("broken"), admin_);
  EXPECT_EQ(plain.status, 504);
  EXPECT_EQ(JSON(plain), (json{{"error", "No such container: broken"}}));
  // Emptying the inventory makes containerContext fall back to the id for the same container.
  Sql("DELETE FROM server_containers");
  r = Do("POST", Path("web-1"), admin_);
  ASSERT_EQ(r.status, 200) << r.body;
  // A reply without a JSON object is not an error: its text becomes the summary and the other
  // fields stay empty.
  EXPECT_EQ(JSON(r),
            (json{{"summary", "no braces here"}, {"rootCause", ""}, {"recommendation", ""}}));
  seen = api_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(PromptOf(seen[1]).find("Container context:\ncontainer_id=web-1\n\n"),
            std::string::npos);
}

TEST_F(LogAnalysisTest, NoOutputNoAgentAndAFailingService) {
  auto quiet = Do("POST", Path("quiet"), admin_);
  ASSERT_EQ(quiet.status, 200) << quiet.body;
  EXPECT_EQ(JSON(quiet), (json{{"summary", "No log output available for this container yet."},
                               {"rootCause", ""},
                               {"recommendation", ""}}));
  EXPECT_TRUE(api_.Requests().empty()) << "no call without output";

  // This server is created but no agent connects for it, so the fetch fails at once with a
  // conflict and not after a timeout.
  std::string offline = NewServer("node-2");
  auto r = Do("POST", "/api/servers/" + offline + "/containers/web-1/logs/analyze", admin_);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(JSON(r), (json{{"error", "server not connected"}}));

  // The model service's own 500 becomes a 502, which marks the fault as lying behind this server.
  // Its status and body are carried in the message.
  api_.Script({{.status = 500, .body = "{\"type\":\"error\"}"}});
  r = Do("POST", Path("web-1"), admin_);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(JSON(r)["error"], "AI analysis failed: POST \"" + api_.URL() +
                                  "/v1/messages\": 500 Internal Server Error {\"type\":\"error\"}");
  // The log entry must name the server and the container, so that a failure can be traced to its
  // source.
  EXPECT_NE(Logs().find("msg=\"AI log analysis failed\" server_id=" + server_ +
                        " container_id=web-1 error="),
            std::string::npos)
      << Logs();
}

}  // namespace
}  // namespace vl::api::testing
