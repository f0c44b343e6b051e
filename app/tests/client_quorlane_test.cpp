// The app's ApiClient and StreamSocket against the real vl-quorlane (on a
// fresh database) and, where a Docker Engine is at hand, a real vl-agent.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <unistd.h>

#include "app/core/api_client.h"
#include "app/core/fake_server.h"
#include "app/core/json_read.h"
#include "app/core/stream_socket.h"
#include "app/tests/quorlane_fixture.h"
#include "internal/quorlane/httpserver/testclient.h"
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

// A relay in front of the real server that keeps every request line the
// client sent: the real answers come back, so each call's path and query are
// the ones the server took.
class RecordingRelay {
 public:
  explicit RecordingRelay(std::string upstream) : upstream_(std::move(upstream)) {
    fake_.route = [this](const testing::RecordedRequest& r) -> std::optional<testing::Response> {
      const std::string& line = r.requestLine;
      const auto sp1 = line.find(' '), sp2 = line.rfind(' ');
      const std::string method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      std::vector<std::pair<std::string, std::string>> headers;
      for (const char* h : {"Authorization", "Content-Type"})
        if (auto v = r.header(h)) headers.emplace_back(h, *v);
      auto a = httpserver::testing::Fetch(upstream_, method, target, headers, r.body);
      if (!a) return testing::Response{502, a.error().Message(), "text/plain"};
      auto type = a->headers.Find("Content-Type");
      return testing::Response{a->status, a->body, type ? std::string(*type) : "text/plain"};
    };
  }
  std::string baseUrl() const { return fake_.baseUrl(); }
  // The request lines so far that begin with `prefix`.
  std::vector<std::string> lines(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests)
      if (r.requestLine.starts_with(prefix)) out.push_back(r.requestLine);
    return out;
  }

 private:
  std::string upstream_;
  testing::FakeServer fake_;
};

// The image calls name the image by its id as the server gave it (a digest's
// colon unencoded), and the update check sends its three members only.
TEST(ClientAgainstQuorlane, ImageCallsAsTheServerTakesThem) {
  VL_REQUIRE_TEST_DATABASE(admin);
  const char* dockerHost = std::getenv("VL_TEST_DOCKER_HOST");
  VL_SKIP_UNLESS(dockerHost, "VL_TEST_DOCKER_HOST is not set; no Docker Engine for the agent");
  testing::ensureApp();
  Quorlane q;
  auto started = q.Start(admin);
  ASSERT_TRUE(started) << started.error().Message();
  q.SignInAsAdmin();
  auto serverId = q.EnrollAgent(dockerHost);
  ASSERT_TRUE(serverId) << serverId.error().Message() << q.Logs();
  RecordingRelay relay(q.HTTP());
  ApiClient client(relay.baseUrl());
  auto token = await(client.login(q.Email(), q.Password()));
  ASSERT_TRUE(token) << token.error().toString();
  client.token = *token;

  auto images = await(client.listImages(*serverId));
  ASSERT_TRUE(images) << images.error().toString();
  const ImageSummary* busybox = nullptr;
  for (const auto& i : *images)
    for (const auto& t : i.repoTags)
      if (t == "busybox:latest") busybox = &i;
  ASSERT_TRUE(busybox) << "the test engine has no busybox:latest";
  ASSERT_TRUE(busybox->id.starts_with("sha256:")) << busybox->id;

  auto inspected = await(client.inspectImage(*serverId, busybox->id));
  ASSERT_TRUE(inspected) << inspected.error().toString();
  // A second name of its own holds the image, so that the engine refuses the
  // removal whatever else the shared engine holds at the moment (with no other
  // name or container on it, busybox:latest would go for every later test).
  const std::string holder = "vl-client-test-hold:" + std::to_string(::getpid());
  auto tagged = testing::docker(dockerHost, {"tag", "busybox:latest", holder});
  ASSERT_TRUE(tagged && tagged->exit_code == 0)
      << (tagged ? tagged->stderr_data : tagged.error().Message());
  struct Untag {
    std::string host, name;
    ~Untag() { (void)testing::docker(host, {"rmi", name}); }
  } untag{dockerHost, holder};
  auto removed = await(client.removeImage(*serverId, busybox->id, false));
  ASSERT_TRUE(removed) << removed.error().toString();
  EXPECT_FALSE(removed->success);
  // The registry is out of reach here; the answer is the server's, whatever it says.
  (void)await(client.imageUpdateAvailable(busybox->id, "busybox:latest", *serverId));

  const std::string path = "/api/servers/" + *serverId + "/images/" + busybox->id;
  EXPECT_EQ(relay.lines("GET /api/servers/"),
            (std::vector<std::string>{"GET " + path + "/inspect HTTP/1.1"}));
  EXPECT_EQ(relay.lines("DELETE "), (std::vector<std::string>{"DELETE " + path + " HTTP/1.1"}));
  EXPECT_EQ(relay.lines("GET /api/images/newer"),
            (std::vector<std::string>{"GET /api/images/newer?serverId=" + *serverId +
                                      "&imageId=" + encodeQueryValue(busybox->id) +
                                      "&ref=busybox%3Alatest HTTP/1.1"}));
  EXPECT_TRUE(relay.lines("GET /api/registries").empty());
}

}  // namespace
}  // namespace vl::app
