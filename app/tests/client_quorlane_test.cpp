// The app's ApiClient and StreamSocket against the real vl-quorlane (on a
// fresh database) and, where a Docker Engine is at hand, a real vl-agent.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/core/api_client.h"
#include "app/core/fake_server.h"
#include "app/core/json_read.h"
#include "app/core/stream_socket.h"
#include "app/tests/quorlane_fixture.h"
#include "internal/shared/testsupport/skip.h"

using namespace std::chrono_literals;

namespace vl::app {
namespace {

using testing::await;
using testing::Quorlane;
using testing::spinUntil;

TEST(ClientAgainstQuorlane, SessionAndUsers) {
  VL_REQUIRE_TEST_DATABASE(admin);
  testing::ensureApp();
  Quorlane q;
  auto started = q.Start(admin);
  ASSERT_TRUE(started) << started.error().Message();
  ApiClient client("http://" + q.HTTP());
  int recoveries = 0;
  client.onUnauthorized = [&] { ++recoveries; };

  auto wrong = await(client.login(q.Email(), "not-the-password"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().statusCode, 401);
  EXPECT_TRUE(wrong.error().isApi());

  auto token = await(client.login(q.Email(), q.Password()));
  ASSERT_TRUE(token) << token.error().toString();
  client.token = *token;
  auto me = await(client.getMe());
  ASSERT_TRUE(me) << me.error().toString();
  EXPECT_EQ(me->email, q.Email());
  EXPECT_TRUE(me->isAdmin());

  ASSERT_TRUE(await(client.createUser("viewer@example.com", "viewer-password", "viewer")));
  auto dup = await(client.createUser("viewer@example.com", "viewer-password", "viewer"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().statusCode, 409);
  auto users = await(client.listUsers());
  ASSERT_TRUE(users) << users.error().toString();
  ASSERT_EQ(users->size(), 2u);
  EXPECT_FALSE((*users)[1].isAdmin());

  auto settings = await(client.getAccessSettings());
  ASSERT_TRUE(settings) << settings.error().toString();
  EXPECT_TRUE(settings->contains("requireLocalLogin"));
  EXPECT_EQ(recoveries, 0);

  // A password change renews the session token; the renewed one works.
  std::vector<std::string> renewed;
  client.onTokenRenewed = [&](const std::string& t) { renewed.push_back(t); };
  auto changed = await(client.changePassword(q.Password(), "changed-" + q.Password()));
  ASSERT_TRUE(changed) << changed.error().toString();
  // The server ends earlier sessions and answers with a fresh token.
  ASSERT_EQ(renewed.size(), 1u);
  EXPECT_EQ(client.token, renewed[0]);
  EXPECT_NE(renewed[0], *token);
  auto again = await(client.getMe());
  ASSERT_TRUE(again) << again.error().toString();
  EXPECT_EQ(again->email, q.Email());
  EXPECT_EQ(recoveries, 0);

  // A token the server no longer knows: the call fails and a recovery starts.
  client.token = std::string(64, 'a');
  auto stale = await(client.getMe());
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().statusCode, 401);
  EXPECT_EQ(recoveries, 1);
}

TEST(ClientAgainstQuorlane, EnrolledServerAndLiveStream) {
  VL_REQUIRE_TEST_DATABASE(admin);
  const char* dockerHost = std::getenv("VL_TEST_DOCKER_HOST");
  VL_SKIP_UNLESS(dockerHost, "VL_TEST_DOCKER_HOST is not set; no Docker Engine for the agent");
  testing::ensureApp();
  Quorlane q;
  auto started = q.Start(admin);
  ASSERT_TRUE(started) << started.error().Message();
  ApiClient client("http://" + q.HTTP());
  auto token = await(client.login(q.Email(), q.Password()));
  ASSERT_TRUE(token) << token.error().toString();
  client.token = *token;

  auto enroll = await(client.createEnrollmentToken());
  ASSERT_TRUE(enroll) << enroll.error().toString();
  EXPECT_GT(enroll->expiresAt, Instant::now());
  q.StartAgent(dockerHost, enroll->token);

  // Until the agent's first heartbeat reached the list.
  std::string serverId;
  for (auto deadline = std::chrono::steady_clock::now() + 60s;;) {
    auto list = await(client.listServers());
    ASSERT_TRUE(list) << list.error().toString();
    if (list->size() == 1 && (*list)[0].lastResources) {
      EXPECT_EQ((*list)[0].status, "online");
      serverId = (*list)[0].id;
      break;
    }
    ASSERT_FALSE(q.AgentExited()) << q.Logs();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << q.Logs();
    std::this_thread::sleep_for(200ms);
  }
  auto detail = await(client.getServerDetail(serverId));
  ASSERT_TRUE(detail) << detail.error().toString();
  EXPECT_EQ(detail->server.id, serverId);
  EXPECT_TRUE(await(client.getServerMetrics(serverId, "1h")));

  auto connected = await(client.removeServer(serverId));
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().statusCode, 409);
  EXPECT_FALSE(connected.error().error.empty());

  // The stream: the stored state at once, then an update the agent sends.
  StreamSocket stream;
  std::vector<std::string> frames;
  std::string failure;
  bool done = false;
  stream.onText = [&](const QString& t) { frames.push_back(t.toStdString()); };
  stream.onError = [&](const QString& e) { failure = e.toStdString(); };
  stream.onDone = [&] { done = true; };
  stream.open(client.serverStreamUri(serverId));
  ASSERT_TRUE(spinUntil([&] { return frames.size() >= 2 || done; }, 90000)) << q.Logs();
  ASSERT_GE(frames.size(), 2u) << failure;
  for (auto& f : frames) {
    auto update = decodeBody<ServerUpdate>(f);
    ASSERT_TRUE(update) << update.error().Message() << "\n" << f;
  }
  auto live = decodeBody<ServerUpdate>(frames[1]);
  EXPECT_GT(live->resources.totalMemoryBytes, 0);
  stream.cancel();
  EXPECT_FALSE(done);

  // A stream address without a token is refused: one error, then done.
  client.token.reset();
  StreamSocket refused;
  std::vector<std::string> events;
  refused.onText = [&](const QString&) { events.push_back("text"); };
  refused.onError = [&](const QString&) { events.push_back("error"); };
  refused.onDone = [&] { events.push_back("done"); };
  refused.open(client.serverStreamUri(serverId));
  ASSERT_TRUE(spinUntil([&] { return !events.empty() && events.back() == "done"; }));
  EXPECT_EQ(events, (std::vector<std::string>{"error", "done"}));
}

}  // namespace
}  // namespace vl::app
