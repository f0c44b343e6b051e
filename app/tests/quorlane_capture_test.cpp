// The answers of the real vl-quorlane (on a fresh database, with a real
// vl-agent where a Docker Engine is at hand) decode into the app's records.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/core/json_read.h"
#include "app/core/server_records.h"
#include "app/core/source_records.h"
#include "app/tests/quorlane_fixture.h"
#include "internal/quorlane/httpserver/testclient.h"
#include "internal/schema/testdb.h"
#include "internal/shared/context/context.h"
#include "internal/shared/process/process.h"
#include "internal/shared/testsupport/skip.h"
#include "internal/shared/text/ids.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vl::httpserver::testing::Fetch;

namespace vl::app {
namespace {

using testing::docker;
using testing::Quorlane;

// Decodes one answer into R. A body that doesn't decode records a non-fatal failure with `what`,
// the error and the raw text, then yields a default R, so the test runs on and its later checks
// see empty fields.
template <class R>
R decodeOrFail(const std::string& body, const char* what) {
  auto r = decodeBody<R>(body);
  EXPECT_TRUE(r) << what << ": " << (r ? "" : r.error().Message()) << "\n" << body;
  return r ? std::move(*r) : R{};
}
// The same for a JSON array. A failed decode yields an empty vector, which is why the tests assert
// a size before they index the result or call front().
template <class R>
std::vector<R> decodeListOrFail(const std::string& body, const char* what) {
  auto r = decodeListBody<R>(body);
  EXPECT_TRUE(r) << what << ": " << (r ? "" : r.error().Message()) << "\n" << body;
  return r ? std::move(*r) : std::vector<R>{};
}

// Posts the credentials and returns the session token, or an empty string once a failure is
// recorded. It leaves `q` as it was: the caller hands the token to SetToken, and that is how a
// test changes from the admin to the viewer.
std::string signIn(Quorlane& q, const std::string& email, const std::string& password) {
  auto body = q.Call("POST", "/api/auth/login", 200,
                     nlohmann::json{{"email", email}, {"password", password}}.dump());
  auto j = parseBody(body);
  // The object check comes first because looking up a key in, say, a JSON array throws. A missing
  // "token" reads as null, so it ends as a failed check and not as an exception.
  EXPECT_TRUE(j && j->is_object() && (*j)["token"].is_string()) << body;
  return j && j->is_object() && (*j)["token"].is_string() ? (*j)["token"].get<std::string>() : "";
}

TEST(QuorlaneCapture, SessionUsersAndStackCatalog) {
  VL_REQUIRE_TEST_DATABASE(admin);
  Quorlane q;
  auto started = q.Start(admin);
  ASSERT_TRUE(started) << started.error().Message();
  q.SetToken(signIn(q, q.Email(), q.Password()));
  ASSERT_FALSE(q.Token().empty());

  auto me = decodeOrFail<AppUser>(q.Call("GET", "/api/auth/me"), "me");
  EXPECT_EQ(me.email, q.Email());
  EXPECT_TRUE(me.isAdmin());

  q.Call("POST", "/api/users", 201,
         R"({"email": "viewer@example.com", "password": "viewer-password", "role": "viewer"})");
  auto users = decodeListOrFail<AppUser>(q.Call("GET", "/api/users"), "users");
  // The first admin and the viewer just made. The check is fatal because both entries are indexed
  // below.
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].email, q.Email());  // oldest first
  EXPECT_FALSE(users[1].isAdmin());
  // Equal times are accepted, as both accounts may be created within the clock's resolution.
  EXPECT_LE(users[0].createdAt, users[1].createdAt);

  auto stacks = decodeListOrFail<StackSummary>(q.Call("GET", "/api/stacks"), "stacks");
  EXPECT_FALSE(stacks.empty());
  for (auto& s : stacks) EXPECT_FALSE(s.name.empty()) << s.id;

  // A viewer's catalog has the Compose text blanked and defaultEnv null.
  q.SetToken(signIn(q, "viewer@example.com", "viewer-password"));
  auto viewerMe = decodeOrFail<AppUser>(q.Call("GET", "/api/auth/me"), "viewer me");
  EXPECT_FALSE(viewerMe.isAdmin());
  EXPECT_EQ(decodeListOrFail<StackSummary>(q.Call("GET", "/api/stacks"), "viewer stacks").size(),
            stacks.size());
  // This test enrolls no agent, so the list must be empty. A body that failed to decode would also
  // give an empty vector here, but decodeListOrFail has then failed the test itself.
  EXPECT_TRUE(decodeListOrFail<Server>(q.Call("GET", "/api/servers"), "no servers").empty());
}

TEST(QuorlaneCapture, EnrolledServerListDetailMetricsAndLiveFrame) {
  VL_REQUIRE_TEST_DATABASE(admin);
  const char* dockerHost = std::getenv("VL_TEST_DOCKER_HOST");
  VL_SKIP_UNLESS(dockerHost, "VL_TEST_DOCKER_HOST is not set; no Docker Engine for the agent");
  // A container with a published port, a network and a volume, so the
  // inventory rows carry every nested record.
  std::string cname = "vl-app-capture-" + RandomHex(4);
  auto run = docker(dockerHost, {"run", "-d", "--name", cname, "-p", "127.0.0.1::8080", "-v",
                                 cname + ":/data", "busybox:latest", "sleep", "300"});
  ASSERT_TRUE(run && run->exit_code == 0) << (run ? run->stderr_data : run.error().Message());
  // Cleans up when a fatal check returns early too. The container goes before the volume because
  // Docker refuses to remove a volume that a container still uses. Declared ahead of `q`, it runs
  // after `q` is destroyed.
  struct RemoveContainer {
    std::string host, name;
    ~RemoveContainer() {
      (void)docker(host, {"rm", "-f", name});
      (void)docker(host, {"volume", "rm", name});
    }
  } removeContainer{dockerHost, cname};

  Quorlane q;
  auto started = q.Start(admin);
  ASSERT_TRUE(started) << started.error().Message();
  q.SetToken(signIn(q, q.Email(), q.Password()));
  auto enroll = parseBody(q.Call("POST", "/api/servers/enroll-token"));
  ASSERT_TRUE(enroll && (*enroll)["token"].is_string());
  q.StartAgent(dockerHost, (*enroll)["token"].get<std::string>());

  // Wait until the first heartbeat has reached the list, the detail and the metrics.
  std::string serverId, listBody, metricsBody;
  // Asks again every 200 ms for up to 60 s. Both bodies are kept outside the loop, so the checks
  // below decode the very answers that ended the wait.
  for (auto deadline = std::chrono::steady_clock::now() + 60s;;) {
    listBody = q.Call("GET", "/api/servers");
    auto list = decodeListBody<Server>(listBody);
    ASSERT_TRUE(list) << list.error().Message() << "\n" << listBody;
    if (list->size() == 1 && (*list)[0].lastResources) {
      serverId = (*list)[0].id;
      metricsBody = q.Call("GET", "/api/servers/" + serverId + "/metrics?since=1h");
      // "[]" means no sample is stored yet, and Call returns an empty string when the request
      // itself failed.
      if (metricsBody != "[]" && !metricsBody.empty()) break;
    }
    // An agent that has died ends the wait at once, with the logs, where the deadline would take
    // the full minute.
    ASSERT_FALSE(q.AgentExited()) << q.Logs();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << listBody << "\n" << q.Logs();
    std::this_thread::sleep_for(200ms);
  }
  auto servers = decodeListOrFail<Server>(listBody, "servers");
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].status, "online");
  EXPECT_TRUE(servers[0].lastHeartbeatAt);
  EXPECT_GT(servers[0].lastResources->totalMemoryBytes, 0);

  auto detail = decodeOrFail<ServerDetail>(q.Call("GET", "/api/servers/" + serverId), "detail");
  EXPECT_EQ(detail.server.id, serverId);
  // The engine may run other containers too, so ours is looked up by its name and not by position.
  auto ours = std::find_if(detail.containers.begin(), detail.containers.end(),
                           [&](const ContainerInfo& c) { return c.name == cname; });
  ASSERT_NE(ours, detail.containers.end()) << "container " << cname << " not in the detail";
  EXPECT_EQ(ours->state, "running");
  EXPECT_TRUE(ours->image && ours->createdAt);
  ASSERT_FALSE(ours->ports.empty());
  EXPECT_EQ(ours->ports[0].privatePort, 8080);
  EXPECT_GT(ours->ports[0].publicPort, 0);
  EXPECT_FALSE(ours->networks.empty());
  ASSERT_FALSE(ours->mounts.empty());
  EXPECT_EQ(ours->mounts[0].destination, "/data");

  auto metrics = decodeListOrFail<MetricSample>(metricsBody, "metrics");
  ASSERT_FALSE(metrics.empty());
  EXPECT_TRUE(metrics.front().recordedAt.isUtc());

  auto ws = httpserver::testing::WSClient::Dial(
      q.HTTP(), "/api/servers/" + serverId + "/stream?token=" + q.Token());
  ASSERT_TRUE(ws) << ws.error().Message();
  auto frame = (*ws)->Read(10s);
  ASSERT_TRUE(frame) << frame.error().Message();
  auto update = decodeOrFail<ServerUpdate>(*frame, "live frame");
  EXPECT_EQ(update.containers.size(), detail.containers.size());
  EXPECT_TRUE(update.containerStats.empty());  // the first frame is built from the stored state
  (*ws)->Close();
}

}  // namespace
}  // namespace vl::app
