// The scripted agent fixture itself: commands reach it over the real session
// and its replies reach the waiting caller.
#include <gtest/gtest.h>

#include "internal/quorlane/api/core/agent_calls.h"
#include "internal/quorlane/api/linked_testing.h"
#include "internal/quorlane/vault/vault.h"

namespace vl::api::testing {
namespace {

namespace v1 = agent::v1;

TEST_F(LinkedAPITest, ScriptedAgentAnswersOverTheRealSession) {
  auto [id, agent] = ConnectAgent("host-a", [](const v1::ControlMessage& m, ScriptedAgent& a) {
    // The responder may be handed other commands as well; it answers only this one and copies the
    // request id back, which ties the reply to its waiter.
    if (!m.has_inspect_container()) return;
    v1::AgentMessage reply;
    auto* d = reply.mutable_container_detail();
    d->set_request_id(m.inspect_container().request_id());
    d->set_container_id(m.inspect_container().container_id());
    d->set_found(true);
    a.Send(reply);
  });
  ASSERT_NE(agent, nullptr);
  // The waiter is registered before the command goes out, so that even an immediate reply finds
  // someone waiting.
  auto wait = link_.inspect_waiter.Await("req-1");
  v1::ControlMessage cmd;
  cmd.mutable_inspect_container()->set_request_id("req-1");
  cmd.mutable_inspect_container()->set_container_id("c1");
  ASSERT_TRUE(link_.dispatcher.Send(id, cmd));
  auto [c, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  auto got = wait.Next(c);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)->container_id(), "c1");
  EXPECT_TRUE((*got)->found());
  // Looks at the agent's side of the exchange: the command itself arrived, not just a reply.
  EXPECT_TRUE(
      agent->WaitFor([](const v1::ControlMessage& m) { return m.has_inspect_container(); }));

  // A heartbeat is ingested like a real agent's.
  v1::ContainerSummary s;
  s.set_id("abc");
  s.set_name("web");
  ASSERT_TRUE(agent->SendHeartbeat({s}));
  // Ingestion runs apart from the send, so the row is polled for, 500 times 10 ms or about 5
  // seconds at most. Running out is not a failure here; the assertion after the loop reports it.
  for (int i = 0; i < 500; ++i) {
    auto rows = Sql("SELECT count(*) FROM server_containers WHERE server_id = '" + id + "'");
    if (rows.size() && rows[0].Text(0) == "1") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto names = Sql("SELECT name FROM server_containers WHERE server_id = '" + id + "'");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].Text(0), "web");
  agent->Close();
  EXPECT_TRUE(agent->Ended());
}

TEST_F(LinkedAPITest, OneShotLogFetchMasksCollectsAndTimesOut) {
  // Two chunks, the second last; a third command gets a failing last chunk;
  // the fourth is never answered.
  auto [id, agent] = ConnectAgent("host-a", [](const v1::ControlMessage& m, ScriptedAgent& a) {
    if (!m.has_stream_logs()) return;
    const auto& c = m.stream_logs();
    // The container id picks the script: "silent" gets no answer, "broken" an error on its last
    // chunk, and other ids two plain chunks.
    if (c.container_id() == "silent") return;
    for (int i = 0; i < 2; ++i) {
      v1::AgentMessage reply;
      auto* chunk = reply.mutable_log_chunk();
      chunk->set_request_id(c.request_id());
      chunk->set_container_id(c.container_id());
      auto* l = chunk->add_lines();
      l->set_timestamp_unix_nano(i + 1);
      l->set_stream("stdout");
      // Echoing tail_lines shows that the caller's value reached the agent: a tail of 7 ends the
      // line in "at 7".
      l->set_message("password=hunter2secret at " + std::to_string(c.tail_lines()));
      chunk->set_done(i == 1);
      if (i == 1 && c.container_id() == "broken") chunk->set_error_message("no such container");
      a.Send(reply);
    }
  });
  ASSERT_NE(agent, nullptr);
  auto lines = FetchContainerLogs(dispatcher_, link_.log_stream_relay, id, "web", 7,
                                  std::chrono::seconds(10), 0, 0, {"hunter2secret", "short"});
  ASSERT_TRUE(lines) << lines.error().Message();
  ASSERT_EQ(lines->size(), 2u);
  // The second line comes from i == 1, hence timestamp 2. Only the secret is replaced; the text
  // around it stays.
  EXPECT_EQ((*lines)[1].Message, "password=" + std::string(vault::kMask) + " at 7");
  EXPECT_EQ((*lines)[1].TimestampUnixNano, 2);

  // Both chunks carry a line, yet the error on the last one makes the whole fetch fail with the
  // agent's message.
  auto broken = FetchContainerLogs(dispatcher_, link_.log_stream_relay, id, "broken", 1,
                                   std::chrono::seconds(10), 0, 0, {});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(), "no such container");
  // Nothing will arrive, so the short limit only keeps the test quick.
  auto silent = FetchContainerLogs(dispatcher_, link_.log_stream_relay, id, "silent", 1,
                                   std::chrono::milliseconds(200), 0, 0, {});
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().Is(deploy::ErrAgentTimeout));
  // A fresh id has no session, and the error must say so instead of looking like a time-out.
  auto offline = FetchContainerLogs(dispatcher_, link_.log_stream_relay, NewUUID(), "web", 1,
                                    std::chrono::seconds(1), 0, 0, {});
  ASSERT_FALSE(offline);
  EXPECT_TRUE(offline.error().Is(deploy::ErrAgentNotConnected));
}

}  // namespace
}  // namespace vl::api::testing
