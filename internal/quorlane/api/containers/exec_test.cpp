// Container and host terminals over a real WebSocket client and a real agent
// session.
#include "internal/quorlane/api/containers/containers.h"
#include "internal/quorlane/api/containers/containers_testing.h"

namespace vl::api::testing {
namespace {

using httpserver::testing::WSClient;

// Checks resize frames and command limits first as plain parsing, then through terminals that run
// over a WebSocket to a scripted agent. A dial becomes an exec start at the agent, whose output
// chunks carry the request id back so that they reach the same client, and a stop with that id
// ends the exchange. The fixture connects the agent before each terminal test, and the tests share
// its record of received commands. Refused requests must leave that record without an exec start
// and the relay without a reservation.
TEST(ExecParsing, ResizeFramesAndCommandLimits) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t cols, rows;
  } resizes[] = {
      {"resize:120x40", true, 120, 40}, {"resize:1x1", true, 1, 1},  {"resize:120x0", false, 0, 0},
      {"resize:", false, 0, 0},         {"resize:120", false, 0, 0}, {"resize:1x2x3", false, 0, 0},
      {"resize:-1x5", false, 0, 0},     {"ls -la", false, 0, 0},
  };
  for (const auto& c : resizes) {
    auto got = ParseResize(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (got && c.ok) {
      EXPECT_EQ(*got, std::pair(c.cols, c.rows)) << c.text;
    }
  }
  const std::string first = "exec requires a nonempty executable and at most 128 arguments";
  const std::string second = "exec command contains a NUL or exceeds 16 KiB";
  // Both limits are probed at their edge: 128 arguments pass and 129 fail; 16384 bytes pass, while
  // 16000 + 385 = 16385 fail, so the size is summed over the arguments. An empty list is accepted,
  // but an empty first argument is not.
  struct Limit {
    std::vector<std::string> args;
    std::string err;  // empty: accepted
  } limits[] = {
      {{}, ""},
      {{"ls", "-la"}, ""},
      {std::vector<std::string>(128, "a"), ""},
      {std::vector<std::string>(129, "a"), first},
      {{"", "x"}, first},
      {{"sh", std::string("a\0b", 3)}, second},
      {{std::string(16384, 'x')}, ""},
      {{std::string(16000, 'x'), std::string(385, 'y')}, second},
  };
  for (const auto& l : limits) {
    auto got = ParseExecCommand(l.args);
    if (l.err.empty())
      EXPECT_TRUE(got) << l.args.size();
    else
      EXPECT_EQ(got ? "" : got.error().Message(), l.err) << l.args.size();
  }
}

class ExecTest : public ContainersTest {
 protected:
  void SetUp() override {
    ContainersTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that call, so it has to be asked
    // for here before the agent is connected.
    if (IsSkipped() || HasFatalFailure()) return;
    // The terminal greets, echoes nothing, and ends with code 3 on "exit 3\n".
    auto [id, agent] = ConnectAgent("host-a", [](const v1::ControlMessage& m, ScriptedAgent& a) {
      // Each reply repeats the request id of the command it answers; the exit code is set on the
      // last chunk alone.
      auto chunk = [&](const std::string& req, const std::string& data, bool done) {
        v1::AgentMessage reply;
        auto* c = reply.mutable_exec_output();
        c->set_request_id(req);
        c->set_data(data);
        c->set_done(done);
        if (done) c->set_exit_code(3);
        a.Send(reply);
      };
      if (m.has_exec_start()) chunk(m.exec_start().request_id(), "hello", false);
      // The data must match in full, so an input that only carries a resize gets no reply.
      if (m.has_exec_input() && m.exec_input().data() == "exit 3\n")
        chunk(m.exec_input().request_id(), "bye", true);
    });
    ASSERT_NE(agent, nullptr);
    server_ = id;
    agent_ = agent;
  }

  // Null means that the dial failed, and callers must assert on it before they read.
  std::unique_ptr<WSClient> Dial(const std::string& target, ClientResponse* refusal = nullptr) {
    auto ws = WSClient::Dial(addr_, target, refusal);
    if (!ws) return nullptr;
    return std::move(*ws);
  }

  std::string server_;
  ScriptedAgent* agent_ = nullptr;
};

TEST_F(ExecTest, ContainerTerminalRelaysBothWaysAndEndsWithTheExitCode) {
  auto ws = Dial("/api/servers/" + server_ + "/containers/c1/exec?token=" + admin_ +
                 "&cmd=sh&cmd=-c&cols=120&rows=0");
  ASSERT_NE(ws, nullptr);
  auto start = agent_->WaitFor([](const v1::ControlMessage& m) { return m.has_exec_start(); });
  ASSERT_TRUE(start);
  // This refers into `start`, which has to stay alive until the request id is compared with the
  // stop further down.
  const auto& s = start->exec_start();
  EXPECT_EQ(s.container_id(), "c1");
  EXPECT_EQ(std::vector<std::string>(s.cmd().begin(), s.cmd().end()),
            (std::vector<std::string>{"sh", "-c"}));
  EXPECT_EQ(s.cols(), 120u);
  // Each dimension falls back by itself: rows=0 becomes 24 while cols keeps the 120 that was asked
  // for.
  EXPECT_EQ(s.rows(), 24u);
  EXPECT_FALSE(s.host_shell());
  auto hello = ws->ReadFrame(std::chrono::seconds(10));
  ASSERT_TRUE(hello) << hello.error().Message();
  // Terminal output comes as binary frames and the closing status as text, which is how a client
  // tells them apart.
  EXPECT_TRUE(hello->binary);
  EXPECT_EQ(hello->data, "hello");

  // Text frames other than a valid resize are ignored; input travels as binary.
  for (const char* t : {"resize:120x0", "resize:1x2x3", "typed text", "resize:100x30"})
    ASSERT_TRUE(ws->Write(t));
  ASSERT_TRUE(ws->WriteBinary("exit 3\n"));
  auto bye = ws->ReadFrame(std::chrono::seconds(10));
  ASSERT_TRUE(bye);
  EXPECT_TRUE(bye->binary);
  EXPECT_EQ(bye->data, "bye");
  auto fin = ws->ReadFrame(std::chrono::seconds(10));
  ASSERT_TRUE(fin);
  EXPECT_FALSE(fin->binary);
  EXPECT_EQ(fin->data, "{\"done\":true,\"error\":\"\",\"exitCode\":3}\n");
  EXPECT_FALSE(ws->ReadFrame(std::chrono::seconds(10)));  // closed after the final frame

  // The stop is sent even though the agent has already reported the end of the command.
  auto stop = agent_->WaitFor([](const v1::ControlMessage& m) { return m.has_stop_stream(); });
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->stop_stream().request_id(), s.request_id());
  std::vector<v1::ExecInputCommand> inputs;
  for (const auto& m : agent_->Received())
    if (m.has_exec_input()) inputs.push_back(m.exec_input());
  // Five frames were written but two inputs arrive: the valid resize and the typed bytes, in the
  // order of writing.
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0].resize_cols(), 100u);
  EXPECT_EQ(inputs[0].resize_rows(), 30u);
  EXPECT_EQ(inputs[1].data(), "exit 3\n");
  // The reservation is given back on another thread, so the test polls for up to 200 × 10 ms = 2
  // s.
  for (int i = 0; i < 200 && link_.exec_stream_relay.Reserved() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(link_.exec_stream_relay.Reserved(), 0u);
}

TEST_F(ExecTest, HostTerminalStopsWhenTheClientCloses) {
  auto ws = Dial("/api/servers/" + server_ + "/exec?token=" + admin_ + "&cmd=ls&cmd=-la&cols=abc");
  ASSERT_NE(ws, nullptr);
  auto start = agent_->WaitFor([](const v1::ControlMessage& m) { return m.has_exec_start(); });
  ASSERT_TRUE(start);
  EXPECT_TRUE(start->exec_start().host_shell());
  EXPECT_EQ(start->exec_start().container_id(), "");
  EXPECT_EQ(start->exec_start().cmd_size(), 2);
  // "abc" is not a number, so the width falls back to 80 and the dial is not refused.
  EXPECT_EQ(start->exec_start().cols(), 80u);
  // Reading the greeting first proves that the terminal is running before the client closes it.
  ASSERT_TRUE(ws->ReadFrame(std::chrono::seconds(10)));
  ws->Close();
  auto stop = agent_->WaitFor([](const v1::ControlMessage& m) { return m.has_stop_stream(); });
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->stop_stream().request_id(), start->exec_start().request_id());
}

TEST_F(ExecTest, RefusalsComeBeforeTheUpgrade) {
  std::string offline = NewServer("host-b");
  std::string host = "/api/servers/" + server_ + "/exec";
  std::string many;
  // 129 arguments, one more than a command may have.
  for (int i = 0; i < 129; ++i) many += "&cmd=a";
  // The third case has a valid token in the query but is still refused: an Authorization header
  // that is present decides. In the command cases "&cmd=" gives one empty executable and "%00"
  // decodes to a NUL.
  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  } cases[] = {
      {host, {}, 401, "unauthorized\n"},
      {host + "?token=" + viewer_, {}, 403, "forbidden\n"},
      {host + "?token=" + admin_, {{"Authorization", "Basic abc"}}, 401, "unauthorized\n"},
      {host + "?token=" + admin_ + many,
       {},
       400,
       "exec requires a nonempty executable and at most 128 arguments\n"},
      {host + "?token=" + admin_ + "&cmd=",
       {},
       400,
       "exec requires a nonempty executable and at most 128 arguments\n"},
      {host + "?token=" + admin_ + "&cmd=a%00b",
       {},
       400,
       "exec command contains a NUL or exceeds 16 KiB\n"},
      {"/api/servers/" + offline + "/containers/c/exec",
       {{"Authorization", "Bearer " + admin_}},
       409,
       "{\"error\":\"server not connected\"}\n"},
  };
  for (const auto& c : cases) {
    auto r = httpserver::testing::Fetch(addr_, "GET", c.target, c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.target;
    EXPECT_EQ(r->body, c.body) << c.target;
  }
  // With a zero timeout this only looks at what has already arrived: none of the refused requests
  // started a command.
  EXPECT_FALSE(agent_->WaitFor([](const v1::ControlMessage& m) { return m.has_exec_start(); },
                               std::chrono::milliseconds(0)));
  EXPECT_EQ(link_.exec_stream_relay.Reserved(), 0u);
}

}  // namespace
}  // namespace vl::api::testing
