/*
 * Exercises the server and token queries through the fixture's store, with raw SQL where a test
 * must see or set what the queries do not expose. Race tests start threads on one token or one
 * server, tally the outcomes in atomics and compare the totals after joining. The others check
 * that a failed enrollment gives its token back, what retirement leaves behind, and how a
 * heartbeat's snapshot is stored and shown.
 */
#include "internal/quorlane/store/servers.h"

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/quorlane/store/store_testing.h"

namespace vl::store {
namespace {

using testing::StoreTest;
using namespace std::chrono_literals;

// One token state: its expiry relative to now (negative means already past), whether it is used up
// beforehand, and whether the consumption under test should succeed.
struct TokenCase {
  const char* name;
  std::chrono::seconds expires_in;
  bool consumed_before;
  bool ok;
};

TEST_F(StoreTest, ConsumeEnrollmentTokenChecksStateAndExpiry) {
  std::string user = NewUser("a@example.com");
  const TokenCase cases[] = {
      {"fresh", 3600s, false, true},
      {"consumed", 3600s, true, false},
      {"expired", -1s, false, false},
  };
  for (const auto& c : cases) {
    // Each case has its own digest, since the tokens of earlier cases are still in the table.
    std::string digest = std::string("digest-") + c.name;
    ASSERT_TRUE(st().CreateEnrollmentToken(ctx_, digest, user,
                                           std::chrono::system_clock::now() + c.expires_in));
    // The first consumption must succeed, so the refusal below can only come from the token being
    // used up.
    if (c.consumed_before) {
      ASSERT_TRUE(st().ConsumeEnrollmentToken(ctx_, digest));
    }
    auto r = st().ConsumeEnrollmentToken(ctx_, digest);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    // The kind of error matters too: a database failure would also give no value, but must not
    // pass for a refusal.
    if (!r) {
      EXPECT_TRUE(r.error().Is(ErrEnrollmentTokenInvalid)) << c.name;
    }
  }
  EXPECT_TRUE(st().ConsumeEnrollmentToken(ctx_, "unknown").error().Is(ErrEnrollmentTokenInvalid));
  // A creator is required.
  EXPECT_FALSE(st().CreateEnrollmentToken(ctx_, "d", "", std::chrono::system_clock::now()));
}

// Races both ways of using up a token: t1 by the lone UPDATE, t2 by the whole enrollment
// transaction.
TEST_F(StoreTest, ExactlyOneOfManyConcurrentEnrollmentsWins) {
  std::string user = NewUser("a@example.com");
  auto expiry = std::chrono::system_clock::now() + 1h;
  ASSERT_TRUE(st().CreateEnrollmentToken(ctx_, "t1", user, expiry));
  ASSERT_TRUE(st().CreateEnrollmentToken(ctx_, "t2", user, expiry));
  constexpr int kN = 50;
  std::atomic<int> consumed{0}, enrolled{0}, refused{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kN; ++i) {
    ts.emplace_back([&, i] {
      auto r = st().ConsumeEnrollmentToken(ctx_, "t1");
      if (r) {
        ++consumed;
      } else if (r.error().Is(ErrEnrollmentTokenInvalid)) {
        // Other errors are counted nowhere, so they show up as a refused total that is too low.
        ++refused;
      }
      auto id = st().EnrollServer(ctx_, "t2",
                                  {.Hostname = "h" + std::to_string(i), .AgentTokenHash = "cred"});
      if (id) {
        ++enrolled;
      } else if (id.error().Is(ErrEnrollmentTokenInvalid)) {
        ++refused;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(consumed, 1);
  EXPECT_EQ(enrolled, 1);
  // 50 threads make two attempts each, 100 in all; one wins per token, which leaves 98 refusals.
  EXPECT_EQ(refused, 2 * kN - 2);
  auto servers = st().ListServers(ctx_);
  ASSERT_TRUE(servers);
  // Consuming t1 creates no server and the losers on t2 stop before the insert, so the winner's
  // row is the only one.
  ASSERT_EQ(servers->size(), 1u);
  // The link is read with raw SQL and must name the server that the winner created.
  auto link = Sql("SELECT server_id FROM enrollment_tokens WHERE token_hash = 't2'");
  EXPECT_EQ(link[0].Text(0), (*servers)[0].ID);
}

TEST_F(StoreTest, FailedEnrollmentKeepsTheToken) {
  std::string user = NewUser("a@example.com");
  ASSERT_TRUE(st().CreateEnrollmentToken(ctx_, "t", user, std::chrono::system_clock::now() + 1h));
  // Invalid UTF-8 makes the server insert fail after the token was consumed.
  auto bad = st().EnrollServer(ctx_, "t", {.Hostname = "bad\xff", .AgentTokenHash = "c"});
  ASSERT_FALSE(bad);
  // Shows that the token itself was accepted and that the failure came from a later step.
  EXPECT_FALSE(bad.error().Is(ErrEnrollmentTokenInvalid));
  // The same token works now only if the rollback also undid its consumption.
  auto ok =
      st().EnrollServer(ctx_, "t", {.Hostname = "good", .OS = "linux", .AgentTokenHash = "c"});
  ASSERT_TRUE(ok) << ok.error().Message();
  auto s = st().GetServer(ctx_, *ok);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Name, "good");
  EXPECT_EQ(s->OS, "linux");
  EXPECT_EQ(s->Status, "online");
}

TEST_F(StoreTest, ServerListingAndRetirement) {
  auto empty = st().CreateServer(ctx_, "", "", "", "", "d0", std::nullopt);
  ASSERT_TRUE(empty);
  // Read with raw SQL because the store's own column list turns a NULL hostname into '', which
  // would hide the difference tested here.
  auto nulls = Sql(fmt::format(
      "SELECT name IS NULL, hostname IS NULL, hostname FROM servers WHERE id = '{}'", *empty));
  EXPECT_EQ(nulls[0].Text(0), "f");
  EXPECT_EQ(nulls[0].Text(1), "f");

  std::string older = NewServer("older");
  std::string newer = NewServer("newer");
  // Same-transaction timestamps would tie; make the order explicit.
  Sql(fmt::format("UPDATE servers SET created_at = now() - interval '1 hour' WHERE id = '{}'",
                  older));
  // The ages are now 0, 1 and 2 hours for newer, older and empty, so the newest-first order is
  // fixed.
  Sql(fmt::format("UPDATE servers SET created_at = now() - interval '2 hour' WHERE id = '{}'",
                  *empty));
  // Gives the server a container, samples and a schedule, so the zero count after retirement means
  // that rows were really deleted.
  ASSERT_TRUE(
      st().ReplaceContainers(ctx_, older, {{.ContainerID = "c", .Name = "c", .State = "running"}}));
  ASSERT_TRUE(st().InsertMetricSample(ctx_, older, std::chrono::system_clock::now(), {}));
  ASSERT_TRUE(st().InsertContainerMetricSample(ctx_, older, std::chrono::system_clock::now(),
                                               {.ContainerID = "c"}));
  Sql(
      fmt::format("INSERT INTO container_schedules (server_id, container_id, container_name, "
                  "action, schedule_type, "
                  "next_run_at) VALUES ('{}', 'c', 'c', 'start', 'once', now())",
                  older));

  // Read before the removal, to contrast with the ErrNotFound for the same server afterwards.
  EXPECT_EQ(st().GetAgentTokenHash(ctx_, older).value(), "digest");
  // Concurrent removals: exactly one retires the server.
  std::atomic<int> ok{0}, notFound{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 10; ++i) {
    ts.emplace_back([&] {
      auto r = st().RetireServer(ctx_, older);
      if (r) {
        ++ok;
      } else if (r.error().Is(ErrNotFound)) {
        ++notFound;
      }
    });
  }
  for (auto& t : ts) t.join();
  // One success and nine ErrNotFound account for all ten threads, so none ended with another
  // error.
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(notFound, 9);

  auto list = st().ListServers(ctx_);
  ASSERT_TRUE(list);
  // Three servers were made and one retired.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, newer);
  EXPECT_EQ((*list)[1].ID, *empty);
  // The row outlives retirement: GetServer does not filter on removed_at, while GetAgentTokenHash
  // does.
  EXPECT_EQ(st().GetServer(ctx_, older)->Status, "removed");
  EXPECT_TRUE(st().GetAgentTokenHash(ctx_, older).error().Is(ErrNotFound));
  auto left =
      Sql(fmt::format("SELECT (SELECT count(*) FROM server_containers WHERE server_id = '{0}') + "
                      "(SELECT count(*) FROM server_metric_samples WHERE server_id = '{0}') + "
                      "(SELECT count(*) FROM container_metric_samples WHERE server_id = '{0}') + "
                      "(SELECT count(*) FROM container_schedules WHERE server_id = '{0}')",
                      older));
  // Counts cannot be negative, so a sum of 0 means that each of the four tables is empty for this
  // server.
  EXPECT_EQ(left[0].Int(0), 0);
  EXPECT_TRUE(st().RetireServer(ctx_, NewUUID()).error().Is(ErrNotFound));
  EXPECT_TRUE(st().GetServer(ctx_, NewUUID()).error().Is(ErrNotFound));
}

TEST_F(StoreTest, HeartbeatKeepsTheSnapshot) {
  std::string id = NewServer();
  // Before the first heartbeat the column is NULL, which reads as no value rather than as an empty
  // snapshot.
  EXPECT_FALSE(st().GetServer(ctx_, id)->LastResources);
  ASSERT_TRUE(st().RecordHeartbeat(ctx_, id,
                                   {.CPUPercent = 12.5,
                                    .MemPercent = 40,
                                    .DiskPercent = 70,
                                    .NumCPUs = 4,
                                    .UsedMemoryBytes = 1024}));
  auto s = st().GetServer(ctx_, id);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->LastHeartbeatAt);
  nlohmann::json j = *s;
  // Compared as parsed JSON, since jsonb keeps neither the spacing nor the key order of the text
  // sent. The totals left at 0 and the unset usedDiskBytes must be absent.
  EXPECT_EQ(j["lastResources"],
            nlohmann::json::parse(R"({"cpuPercent":12.5,"memPercent":40.0,"diskPercent":70.0,
                                                         "numCpus":4,"usedMemoryBytes":1024})"));
  EXPECT_TRUE(j.contains("lastHeartbeatAt"));

  // A NaN percentage is refused while encoding, before any SQL runs, so the earlier snapshot must
  // still be there.
  auto nan = st().RecordHeartbeat(ctx_, id, {.CPUPercent = std::nan("")});
  ASSERT_FALSE(nan);
  EXPECT_EQ(st().GetServer(ctx_, id)->LastResources, s->LastResources);
  // Unknown servers are not an error.
  EXPECT_TRUE(st().RecordHeartbeat(ctx_, NewUUID(), {}));
}

}  // namespace
}  // namespace vl::store
