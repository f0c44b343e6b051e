// The live server stream over a real WebSocket client.
#include <gtest/gtest.h>

#include <thread>

#include "internal/quorlane/api/api_testing.h"
#include "internal/shared/text/ids.h"

namespace vl::api {
namespace {

using httpserver::testing::WSClient;
using json = nlohmann::json;

class ServerStreamTest : public testing::APITest {
 protected:
  // The base set-up may skip or fail, and its return does not stop this method. Without the check,
  // the user and server would be created on a fixture that is not ready.
  void SetUp() override {
    APITest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    NewUser("viewer@example.com", "viewer");
    token_ = Login("viewer@example.com");
    server_id_ = NewServer("edge-1");
  }

  // A failed dial records a test failure and gives null, so callers assert on the pointer before
  // they read from it. The message after << is evaluated only on failure, when error() has
  // something to hold.
  std::unique_ptr<WSClient> open(const std::string& id, const std::string& token) {
    auto ws = WSClient::Dial(addr_, "/api/servers/" + id + "/stream?token=" + token);
    EXPECT_TRUE(ws) << ws.error().Message();
    return ws ? std::move(*ws) : nullptr;
  }

  // Waits up to five seconds for one frame. A timeout records a failure and gives a null value, so
  // the test goes on to its next check.
  json next(WSClient& ws) {
    auto m = ws.Read(std::chrono::seconds(5));
    EXPECT_TRUE(m) << m.error().Message();
    return m ? json::parse(*m) : json();
  }

  // The server handles a connection on its own threads, so the count may lag behind the client.
  // Polls up to 200 times with 10 ms between, about two seconds, for exactly n, which serves for a
  // rising count as well as a falling one.
  bool waitSubscribers(size_t n) {
    for (int i = 0; i < 200; ++i) {
      if (bus_.Subscribers(server_id_) == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::string token_;
  std::string server_id_;
};

TEST_F(ServerStreamTest, RefusesWithoutAValidTokenOrServer) {
  struct Case {
    std::string target;
    int status;
  };
  // Storing the same hash again is enough to end the tokens issued before it, so this one must now
  // be refused.
  std::string stale = token_;
  auto u = st_->GetUserByEmail(ctx_, "viewer@example.com");
  ASSERT_TRUE(st_->UpdateUserPassword(ctx_, u->ID, u->PasswordHash));
  // The unknown-server case logs in again because token_ is stale by now; with the old token it
  // would get 401 and never reach the lookup. The last case has no token yet expects 400, a status
  // the stream handler does not write, so a malformed id has to be refused before that handler
  // runs.
  for (const auto& c : std::vector<Case>{
           {"/api/servers/" + server_id_ + "/stream", 401},
           {"/api/servers/" + server_id_ + "/stream?token=garbage", 401},
           {"/api/servers/" + server_id_ + "/stream?token=" + stale, 401},
           {"/api/servers/" + NewUUID() + "/stream?token=" + Login("viewer@example.com"), 404},
           {"/api/servers/nope/stream", 400},
       }) {
    httpserver::testing::ClientResponse refusal;
    auto ws = WSClient::Dial(addr_, c.target, &refusal);
    EXPECT_FALSE(ws) << c.target;
    EXPECT_EQ(refusal.status, c.status) << c.target;
  }
  // Each refusal comes before the handler subscribes, so none may leave a subscriber behind.
  EXPECT_EQ(bus_.Subscribers(server_id_), 0u);
}

TEST_F(ServerStreamTest, SendsTheStoredStateThenEveryPublishedUpdate) {
  auto ws = open(server_id_, token_);
  ASSERT_TRUE(ws);
  auto first = next(*ws);
  // Compares the whole object, which also proves that figures without a value, such as numCpus,
  // are left out.
  EXPECT_EQ(first["resources"], json({{"cpuPercent", 0}, {"memPercent", 0}, {"diskPercent", 0}}));
  EXPECT_EQ(first["containers"], json::array());
  // Checked before the subscript, because operator[] on a non-const json inserts null for a
  // missing key and the next check would then pass by itself.
  EXPECT_TRUE(first.contains("containerStats"));
  EXPECT_TRUE(first["containerStats"].is_null());
  EXPECT_TRUE(first["updatedAt"].is_string());
  ASSERT_TRUE(waitSubscribers(1));

  livestate::ServerUpdate update;
  update.Resources = {.CPUPercent = 12.5, .MemPercent = 40, .DiskPercent = 70, .NumCPUs = 4};
  update.Containers = std::make_shared<const std::vector<store::ContainerState>>(
      std::vector<store::ContainerState>{{.ContainerID = "c1", .Name = "web", .State = "running"}});
  update.ContainerStats = std::make_shared<const std::vector<store::ContainerResourceUsage>>(
      std::vector<store::ContainerResourceUsage>{{.ContainerID = "c1", .CPUPercent = 3}});
  update.UpdatedAt = std::chrono::system_clock::now();
  // Nothing is written to the store here, so the next frame can only come from the bus.
  bus_.Publish(server_id_, update);
  auto second = next(*ws);
  EXPECT_EQ(second["resources"]["cpuPercent"], 12.5);
  EXPECT_EQ(second["resources"]["numCpus"], 4);
  EXPECT_FALSE(second["resources"].contains("totalMemoryBytes"));
  EXPECT_EQ(second["containers"][0]["name"], "web");
  EXPECT_EQ(second["containerStats"][0]["containerId"], "c1");

  // A heartbeat without figures for a list leaves it null ("no new figures");
  // an empty list stays [] ("none").
  livestate::ServerUpdate sparse;
  // A pointer to an empty vector must become [], while ContainerStats, left as a null pointer,
  // must become null.
  sparse.Containers = std::make_shared<const std::vector<store::ContainerState>>();
  sparse.UpdatedAt = std::chrono::system_clock::now();
  bus_.Publish(server_id_, sparse);
  auto third = next(*ws);
  EXPECT_EQ(third["containers"], json::array());
  ASSERT_TRUE(third.contains("containerStats"));
  EXPECT_TRUE(third["containerStats"].is_null()) << third.dump();
  sparse.Containers = nullptr;
  bus_.Publish(server_id_, sparse);
  EXPECT_TRUE(next(*ws)["containers"].is_null());

  // Closing ends the handler and its subscription; others keep theirs.
  auto other = open(server_id_, token_);
  ASSERT_TRUE(other);
  // Takes the opening snapshot off the second client, so that its next read is the update
  // published below.
  next(*other);
  ASSERT_TRUE(waitSubscribers(2));
  // The close reaches the server asynchronously; waiting for the count to fall to one shows that
  // the first subscription is gone before the next publish.
  ws->Close();
  EXPECT_TRUE(waitSubscribers(1));
  bus_.Publish(server_id_, update);
  EXPECT_EQ(next(*other)["containers"][0]["containerId"], "c1");
}

TEST_F(ServerStreamTest, StartsFromTheStoredSnapshotAndInventoryEvenWhenRemoved) {
  // NumCPUs stays unset, so the first frame must carry totalMemoryBytes but no numCpus.
  ASSERT_TRUE(st_->RecordHeartbeat(
      ctx_, server_id_,
      {.CPUPercent = 5, .MemPercent = 6, .DiskPercent = 7, .TotalMemoryBytes = 1024}));
  ASSERT_TRUE(st_->ReplaceContainers(ctx_, server_id_,
                                     {{.ContainerID = "abc", .Name = "db", .State = "exited"}}));
  auto ws = open(server_id_, token_);
  ASSERT_TRUE(ws);
  auto first = next(*ws);
  EXPECT_EQ(
      first["resources"],
      json({{"cpuPercent", 5}, {"memPercent", 6}, {"diskPercent", 7}, {"totalMemoryBytes", 1024}}));
  ASSERT_EQ(first["containers"].size(), 1u);
  EXPECT_EQ(first["containers"][0]["containerId"], "abc");
  ws.reset();

  // A retired server can still be loaded, so its stream opens, but its container list is now
  // empty.
  ASSERT_TRUE(st_->RetireServer(ctx_, server_id_));
  auto removed = open(server_id_, token_);
  ASSERT_TRUE(removed);
  EXPECT_EQ(next(*removed)["containers"], json::array());
}

}  // namespace
}  // namespace vl::api
