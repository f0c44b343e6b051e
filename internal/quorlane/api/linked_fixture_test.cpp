// The scripted agent fixture itself: commands reach it over the real session
// and its replies reach the waiting caller.
#include <gtest/gtest.h>

#include "internal/quorlane/api/linked_testing.h"

namespace vl::api::testing {
namespace {

namespace v1 = agent::v1;

TEST_F(LinkedAPITest, ScriptedAgentAnswersOverTheRealSession) {
  auto [id, agent] = ConnectAgent("host-a", [](const v1::ControlMessage& m, ScriptedAgent& a) {
    if (!m.has_inspect_container()) return;
    v1::AgentMessage reply;
    auto* d = reply.mutable_container_detail();
    d->set_request_id(m.inspect_container().request_id());
    d->set_container_id(m.inspect_container().container_id());
    d->set_found(true);
    a.Send(reply);
  });
  ASSERT_NE(agent, nullptr);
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
  EXPECT_TRUE(
      agent->WaitFor([](const v1::ControlMessage& m) { return m.has_inspect_container(); }));

  // A heartbeat is ingested like a real agent's.
  v1::ContainerSummary s;
  s.set_id("abc");
  s.set_name("web");
  ASSERT_TRUE(agent->SendHeartbeat({s}));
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

}  // namespace
}  // namespace vl::api::testing
