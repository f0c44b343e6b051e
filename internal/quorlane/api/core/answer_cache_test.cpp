/*
 * Exercises the cache through its public calls: version checks, shared renderings, failures,
 * deadlines and eviction. Numbered or fixed texts from the renderers show which rendering an
 * answer came from. The threaded cases hold a renderer on an atomic flag, so that a second caller
 * can arrive while the first is still at work.
 */
#include "internal/quorlane/api/core/answer_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vl::api {
namespace {

using namespace std::chrono_literals;

// A renderer that counts its calls and answers "<key>@<n>".
struct Counting {
  std::atomic<int> calls{0};
  AnswerCache::Render For(const std::string& key) {
    // The renderer points back to this counter, which must therefore outlive it; the number runs
    // across all keys.
    return [this, key](const Context&) -> Result<std::string> {
      return key + "@" + std::to_string(++calls);
    };
  }
};

TEST(AnswerCacheTest, AnAnswerIsKeptUntilTheVersionMovesOn) {
  struct Step {
    std::string key;
    uint64_t version;
    std::string want;
  };
  // Each step asks with the version a caller saw; renders are numbered.
  const std::vector<Step> steps = {
      {"servers", 1, "servers@1"},        // first ask renders
      {"servers", 1, "servers@1"},        // same version: kept
      {"servers", 0, "servers@1"},        // an older caller takes the newer answer
      {"servers", 2, "servers@2"},        // a write happened: rendered again
      {"containers", 2, "containers@3"},  // keys are apart
      {"servers", 2, "servers@2"},
  };
  AnswerCache cache;
  Counting r;
  EXPECT_EQ(cache.Peek("servers", 0), nullptr);
  for (const auto& s : steps) {
    auto got = cache.Get(Context::Background(), s.key, s.version, r.For(s.key));
    ASSERT_TRUE(got);
    EXPECT_EQ(**got, s.want) << s.key << " at " << s.version;
    // A peek gives what a kept answer would, and never renders.
    auto peeked = cache.Peek(s.key, s.version);
    ASSERT_NE(peeked, nullptr) << s.key << " at " << s.version;
    EXPECT_EQ(*peeked, s.want);
    // The highest version any step asks with is 2, so nothing kept can satisfy 3.
    EXPECT_EQ(cache.Peek(s.key, 3), nullptr) << "a later version is not kept yet";
  }
  // Six steps but three renderings: servers at 1, servers at 2 and containers at 2.
  EXPECT_EQ(r.calls, 3);
}

TEST(AnswerCacheTest, CallersThatMissTogetherShareOneRendering) {
  AnswerCache cache;
  std::atomic<int> calls{0};
  std::atomic<bool> release{false};
  auto slow = [&](const Context&) -> Result<std::string> {
    ++calls;
    while (!release) std::this_thread::sleep_for(1ms);
    return std::string("list");
  };
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; ++i)
    ts.emplace_back([&] {
      auto got = cache.Get(Context::Background(), "k", 5, slow);
      if (got && **got == "list") ++ok;
    });
  while (calls == 0) std::this_thread::sleep_for(1ms);
  // The count does not hinge on this pause: a thread arriving after the release finds the answer
  // kept at version 5 and does not render either.
  std::this_thread::sleep_for(50ms);  // let the others queue up behind it
  release = true;
  for (auto& t : ts) t.join();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ok, 16);
}

// The late caller waits out the rendering for version 1, finds 1 below its own 2, and renders for
// itself. Should it arrive only after the early one has finished, it meets the same kept version
// and does the same.
TEST(AnswerCacheTest, ARenderingBegunBeforeAWriteDoesNotServeCallersAfterIt) {
  AnswerCache cache;
  std::atomic<bool> started{false}, release{false};
  std::thread early([&] {
    auto got = cache.Get(Context::Background(), "k", 1, [&](const Context&) -> Result<std::string> {
      started = true;
      while (!release) std::this_thread::sleep_for(1ms);
      return std::string("old");
    });
    EXPECT_EQ(**got, "old");
  });
  while (!started) std::this_thread::sleep_for(1ms);
  std::atomic<int> lateCalls{0};
  std::thread late([&] {
    auto got = cache.Get(Context::Background(), "k", 2, [&](const Context&) -> Result<std::string> {
      ++lateCalls;
      return std::string("new");
    });
    EXPECT_EQ(**got, "new");
  });
  std::this_thread::sleep_for(20ms);
  release = true;
  early.join();
  late.join();
  EXPECT_EQ(lateCalls, 1);
  // The renderer fails if called, so success proves that the answer for version 2 replaced the old
  // one.
  auto kept = cache.Get(Context::Background(), "k", 2, [](const Context&) -> Result<std::string> {
    return Fail(Error("must not render"));
  });
  ASSERT_TRUE(kept);
  EXPECT_EQ(**kept, "new");
}

TEST(AnswerCacheTest, FailuresAreNotKeptAndWaitsEndWithTheirContext) {
  AnswerCache cache;
  auto failing = [](const Context&) -> Result<std::string> { return Fail(Error("db down")); };
  auto got = cache.Get(Context::Background(), "k", 1, failing);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "db down");
  // The failed rendering left no body behind, so the next call with the same key and version
  // renders afresh.
  EXPECT_EQ(cache.Entries(), 0u);
  Counting r;
  EXPECT_EQ(**cache.Get(Context::Background(), "k", 1, r.For("k")), "k@1");

  // A caller behind a rendering that hangs leaves when its own deadline ends.
  std::atomic<bool> started{false}, release{false};
  std::thread hung([&] {
    (void)cache.Get(Context::Background(), "h", 1, [&](const Context&) -> Result<std::string> {
      started = true;
      while (!release) std::this_thread::sleep_for(1ms);
      return std::string("late");
    });
  });
  while (!started) std::this_thread::sleep_for(1ms);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  // The key is held by the other thread, so this call can only wait; its renderer never runs and
  // the 50 ms deadline ends it.
  auto waited = cache.Get(ctx, "h", 1, r.For("h"));
  cancel();
  EXPECT_FALSE(waited);
  // Set only after the wait has failed, and before the join, as the hung renderer loops until it
  // sees this.
  release = true;
  hung.join();
}

TEST(AnswerCacheTest, KeptAnswersStayWithinTheirBounds) {
  AnswerCache::Options opts;
  // Two keys, 10 bytes in total and 6 per answer, small enough for the 4-byte texts below to reach
  // each bound.
  opts.max_entries = 2;
  opts.max_bytes = 10;
  opts.max_entry_bytes = 6;
  AnswerCache cache(opts);
  auto text = [](std::string s) {
    return [s](const Context&) -> Result<std::string> { return s; };
  };
  const Context bg = Context::Background();
  ASSERT_TRUE(cache.Get(bg, "a", 1, text("aaaa")));
  ASSERT_TRUE(cache.Get(bg, "b", 1, text("bbbb")));
  EXPECT_EQ(cache.Entries(), 2u);
  // Served from the cache, so the text "unused" never appears; the hit only renews a's place in
  // the order of use.
  ASSERT_TRUE(cache.Get(bg, "a", 1, text("unused")));  // a is now the newest
  // For a moment there are 3 entries and 12 bytes; dropping b leaves a and c with 8.
  ASSERT_TRUE(cache.Get(bg, "c", 1, text("cccc")));    // b, the oldest, goes
  EXPECT_EQ(cache.Entries(), 2u);
  EXPECT_EQ(cache.Bytes(), 8u);
  // Storing b again makes three keys, so a, now the least recently used, goes, leaving 4 + 2 = 6
  // bytes.
  EXPECT_EQ(**cache.Get(bg, "b", 1, text("b2")), "b2");  // rendered again
  // Too large to keep, served all the same.
  EXPECT_EQ(**cache.Get(bg, "big", 1, text("1234567")), "1234567");
  EXPECT_LE(cache.Bytes(), 10u);
  EXPECT_LE(cache.Entries(), 2u);
  // The 7-byte answer was not kept, so this renders anew. Its 5 bytes fit the entry limit, but 4 +
  // 2 + 5 = 11 exceeds the total and c is evicted.
  EXPECT_EQ(**cache.Get(bg, "big", 1, text("again")), "again");
}

}  // namespace
}  // namespace vl::api
