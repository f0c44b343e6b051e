#include "internal/quorlane/store/server_rows.h"

#include <gtest/gtest.h>

namespace vl::store {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

const Clock::time_point kT0 = Clock::time_point{} + 1000h;

Server server(const std::string& id, Clock::time_point beat, const std::string& res) {
  Server s;
  s.ID = id;
  s.Name = id;
  s.Status = "online";
  s.LastHeartbeatAt = beat;
  s.LastResources = res;
  return s;
}

HeartbeatRow beat(const std::string& id, Clock::time_point at, const std::string& res) {
  return {id, "online", at, res};
}

// What a heartbeat batch hands over while, before and after a read, against
// what the read brought: the later of the two is kept, a read is only made
// again after another write.
TEST(ServerRows, KeepsTheLatestOfTheReadAndTheCommittedBatches) {
  std::atomic<uint64_t> others{0};
  std::vector<Server> stored = {server("a", kT0, "{\"cpu\": 1}"), server("b", kT0, "{\"cpu\": 2}")};
  std::function<void()> during;  // runs inside the read, after its snapshot
  int reads = 0;
  ServerRows rows(others, [&](const Context&) -> Result<std::vector<Server>> {
    ++reads;
    auto copy = stored;
    if (during) during();
    return copy;
  });
  const Context ctx = Context::Background();
  auto get = [&] {
    auto v = rows.Get(ctx);
    EXPECT_TRUE(v);
    return v ? *v : ServerListView{};
  };

  // Before the first read nothing is kept: a batch then is the read's to bring.
  rows.Apply({beat("a", kT0 + 1s, "{\"cpu\": 9}")});
  auto first = get();
  ASSERT_EQ(first.Servers->size(), 2u);
  EXPECT_EQ(*(*first.Servers)[0].LastResources, "{\"cpu\": 1}");
  EXPECT_EQ(reads, 1);

  // A batch after the read: in memory, no read; the older view stays as it was.
  rows.Apply({beat("b", kT0 + 2s, "{\"cpu\": 3}"), beat("gone", kT0 + 2s, "{}")});
  auto second = get();
  EXPECT_EQ(reads, 1);
  EXPECT_GT(second.Version, first.Version);
  EXPECT_EQ(*(*second.Servers)[1].LastResources, "{\"cpu\": 3}");
  EXPECT_EQ((*second.Servers)[1].LastHeartbeatAt, kT0 + 2s);
  EXPECT_EQ(*(*first.Servers)[1].LastResources, "{\"cpu\": 2}");
  EXPECT_EQ(second.Servers->size(), 2u) << "an unknown server was added";
  // Nothing changed: the same view.
  rows.Apply({beat("b", kT0 + 2s, "{\"cpu\": 3}")});
  EXPECT_EQ(get().Version, second.Version);

  // Another write: read again. A batch committed after the read's snapshot is
  // replayed over it; one older than what the read brought is not.
  stored = {server("c", kT0, "{}"), server("a", kT0 + 5s, "{\"cpu\": 5}"),
            server("b", kT0 + 2s, "{\"cpu\": 3}")};
  others++;
  during = [&] {
    rows.Apply({beat("b", kT0 + 6s, "{\"cpu\": 6}"), beat("a", kT0 + 4s, "{\"cpu\": 4}")});
  };
  auto third = get();
  during = nullptr;
  EXPECT_EQ(reads, 2);
  ASSERT_EQ(third.Servers->size(), 3u);
  EXPECT_EQ((*third.Servers)[0].ID, "c");
  EXPECT_EQ(*(*third.Servers)[1].LastResources, "{\"cpu\": 5}");
  EXPECT_EQ((*third.Servers)[1].LastHeartbeatAt, kT0 + 5s);
  EXPECT_EQ(*(*third.Servers)[2].LastResources, "{\"cpu\": 6}");
  EXPECT_EQ(get().Version, third.Version);
  EXPECT_EQ(reads, 2);

  // A write during the read: the read may not have seen it, so the next
  // caller reads again.
  others++;
  during = [&] { others++; };
  get();
  during = nullptr;
  get();
  EXPECT_EQ(reads, 4);
  get();
  EXPECT_EQ(reads, 4);
}

// What is kept is given without a read only while Get would give it as it is.
TEST(ServerRows, TheKeptListIsGivenOnlyWhileCurrent) {
  std::atomic<uint64_t> others{0};
  int reads = 0;
  ServerRows rows(others, [&](const Context&) -> Result<std::vector<Server>> {
    ++reads;
    return std::vector<Server>{server("a", kT0, "{}")};
  });
  const Context ctx = Context::Background();
  EXPECT_FALSE(rows.Kept()) << "nothing read yet";
  auto v = rows.Get(ctx);
  ASSERT_TRUE(v);
  auto kept = rows.Kept();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Version, v->Version);
  EXPECT_EQ(kept->Servers, v->Servers);
  rows.Apply({beat("a", kT0 + 1s, "{\"cpu\": 1}")});
  EXPECT_FALSE(rows.Kept()) << "a batch changed it: Get makes the copy";
  auto after = rows.Get(ctx);
  ASSERT_TRUE(after);
  ASSERT_TRUE(rows.Kept());
  EXPECT_EQ(rows.Kept()->Version, after->Version);
  ++others;
  EXPECT_FALSE(rows.Kept()) << "another write: Get reads again";
  EXPECT_EQ(reads, 1);
}

TEST(ServerRows, AFailedReadFailsItsCallerAndTheNextReadsAgain) {
  std::atomic<uint64_t> others{0};
  bool fail = true;
  ServerRows rows(others, [&](const Context&) -> Result<std::vector<Server>> {
    if (fail) return Fail(Error("database gone"));
    return std::vector<Server>{server("a", kT0, "{}")};
  });
  const Context ctx = Context::Background();
  EXPECT_FALSE(rows.Get(ctx));
  fail = false;
  auto v = rows.Get(ctx);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Servers->size(), 1u);
  EXPECT_EQ(rows.Loads(), 2u);
}

}  // namespace
}  // namespace vl::store
