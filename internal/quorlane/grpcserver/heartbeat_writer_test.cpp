#include "internal/quorlane/grpcserver/heartbeat_writer.h"

#include <future>
#include <limits>

#include "internal/quorlane/grpcserver/grpcserver_testing.h"

namespace vl::grpcserver {
namespace {

using namespace testing;

class HeartbeatWriterTest : public DatabaseTest {
 protected:
  store::HeartbeatWrite Write(const std::string& server, std::vector<std::string> names) {
    store::HeartbeatWrite w{.ServerID = server, .Snapshot = {.CPUPercent = 1}};
    w.HostSamples = {{.RecordedAt = std::chrono::system_clock::now(), .Snapshot = w.Snapshot}};
    w.Containers.emplace();
    for (const auto& n : names)
      w.Containers->push_back({.ContainerID = "id-" + n, .Name = n, .State = "running"});
    return w;
  }
  // Submits all at once and waits for every outcome.
  std::vector<Result<bool>> WriteAll(HeartbeatWriter& hw, std::vector<store::HeartbeatWrite*> ws) {
    std::vector<std::promise<Result<bool>>> done(ws.size());
    for (size_t i = 0; i < ws.size(); ++i) {
      std::string digest = ws[i]->Containers ? InventoryDigest(*ws[i]->Containers) : "";
      EXPECT_TRUE(hw.Submit(ctx_, ws[i], digest,
                            [&done, i](Result<bool> r) { done[i].set_value(std::move(r)); }));
    }
    std::vector<Result<bool>> out;
    for (auto& d : done) out.push_back(d.get_future().get());
    return out;
  }
  std::string Names(const std::string& server) {
    return SqlText(
        "SELECT string_agg(name, ',' ORDER BY name) FROM server_containers "
        "WHERE server_id = '" +
        server + "'");
  }
};

TEST_F(HeartbeatWriterTest, EveryHeartbeatOfABatchLearnsItsOwnOutcome) {
  HeartbeatWriter hw(*store_, {.writers = 1});
  std::string a = NewServer().first, b = NewServer().first, retired = NewServer().first;
  ASSERT_TRUE(store_->RetireServer(ctx_, retired));
  auto wa = Write(a, {"web", "db"});
  auto wb = Write(b, {"x"});
  auto wr = Write(retired, {"y"});
  auto bad = Write(b, {"z"});
  bad.ServerID = NewServer().first;
  bad.Snapshot.MemPercent = std::numeric_limits<double>::quiet_NaN();  // cannot be stored
  auto dup = Write(NewServer().first, {"same", "same"});               // a key violation

  auto r = WriteAll(hw, {&wa, &wb, &wr, &bad, &dup});
  ASSERT_TRUE(r[0]) << r[0].error().Message();
  EXPECT_TRUE(*r[0]);
  ASSERT_TRUE(r[1]) << r[1].error().Message();
  EXPECT_TRUE(*r[1]);
  ASSERT_TRUE(r[2]);
  EXPECT_FALSE(*r[2]);
  EXPECT_FALSE(r[3]);
  EXPECT_FALSE(r[4]);
  EXPECT_EQ(Names(a), "db,web");
  EXPECT_EQ(Names(b), "x");
  EXPECT_EQ(Names(dup.ServerID), "");
}

TEST_F(HeartbeatWriterTest, UnchangedInventoriesAreRenewedAndChangedOnesReplaced) {
  HeartbeatWriter hw(*store_, {.writers = 2});
  std::string a = NewServer().first;
  auto w = Write(a, {"web", "db"});
  ASSERT_TRUE(*WriteAll(hw, {&w})[0]);
  EXPECT_FALSE(w.InventoryUnchanged);
  // The inventory's times as readers see them, distinct ones only.
  auto times = [&] {
    std::set<std::chrono::system_clock::time_point> out;
    for (const auto& c : *store_->ListContainers(ctx_, a)) out.insert(c.UpdatedAt);
    return out;
  };
  auto first = times();
  ASSERT_EQ(first.size(), 1u);

  // The same list again: only renewed.
  auto again = Write(a, {"web", "db"});
  ASSERT_TRUE(*WriteAll(hw, {&again})[0]);
  EXPECT_TRUE(again.InventoryUnchanged);
  EXPECT_EQ(Names(a), "db,web");
  auto renewed = times();
  ASSERT_EQ(renewed.size(), 1u);
  EXPECT_GT(*renewed.begin(), *first.begin());

  // A changed one, and one after the digest was forgotten: replaced in full.
  auto changed = Write(a, {"web"});
  ASSERT_TRUE(*WriteAll(hw, {&changed})[0]);
  EXPECT_FALSE(changed.InventoryUnchanged);
  EXPECT_EQ(Names(a), "web");
  hw.Forget(a);
  Sql("DELETE FROM server_containers");
  auto afterForget = Write(a, {"web"});
  ASSERT_TRUE(*WriteAll(hw, {&afterForget})[0]);
  EXPECT_FALSE(afterForget.InventoryUnchanged);
  EXPECT_EQ(Names(a), "web");

  // A failed write forgets what was stored: the next one replaces in full.
  auto failing = Write(a, {"a", "a"});
  EXPECT_FALSE(WriteAll(hw, {&failing})[0]);
  auto next = Write(a, {"web"});
  ASSERT_TRUE(*WriteAll(hw, {&next})[0]);
  EXPECT_FALSE(next.InventoryUnchanged);
}

TEST_F(HeartbeatWriterTest, HeartbeatsOfOneServerAreWrittenInTurnAndStopDrainsTheQueue) {
  std::string a = NewServer().first;
  std::vector<store::HeartbeatWrite> ws;
  for (int i = 0; i < 20; ++i) ws.push_back(Write(a, {"c" + std::to_string(i)}));
  std::atomic<int> ok{0};
  {
    HeartbeatWriter hw(*store_, {.writers = 4});
    for (auto& w : ws)
      ASSERT_TRUE(hw.Submit(ctx_, &w, InventoryDigest(*w.Containers),
                            [&ok](Result<bool> r) { ok += r && *r ? 1 : 0; }));
    hw.Stop();
    auto late = Write(a, {"late"});
    EXPECT_FALSE(hw.Submit(ctx_, &late, "", [](Result<bool>) {}));
  }
  EXPECT_EQ(ok.load(), 20);
  EXPECT_EQ(Names(a), "c19");  // the last one queued is the last one written
  EXPECT_EQ(SqlText("SELECT count(*) FROM server_metric_samples"), "20");
}

}  // namespace
}  // namespace vl::grpcserver
