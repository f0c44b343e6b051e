#include "internal/quorlane/store/store.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "internal/quorlane/store/store_testing.h"
#include "internal/shared/testsupport/tcp_relay.h"
#include "internal/shared/testsupport/time_scale.h"

namespace vl::store {
namespace {

using testing::StoreTest;

// A loopback listener that records whether anyone dialled it.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  bool Dialled(int wait_ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, wait_ms) > 0;
  }
};

TEST(OpenTest, MalformedURLFailsWithoutDialling) {
  Listener l;
  const std::string base = "postgres://u@127.0.0.1:" + std::to_string(l.port) + "/db";
  for (const std::string& url :
       {base + "?no_such_option=1", base + "?pool_max_conns=zero",
        std::string("mysql://127.0.0.1/db"), std::string("postgres://u@[::1/db")}) {
    auto st = Store::Open(Context::Background(), url);
    ASSERT_FALSE(st) << url;
    EXPECT_NE(st.error().Message().find("invalid database URL"), std::string::npos)
        << st.error().Message();
  }
  EXPECT_FALSE(l.Dialled(0)) << "dialled";  // a dial would have connected before Open returned
}

TEST(OpenTest, UnreachableServerFails) {
  int port;
  {
    Listener l;  // a port that was free a moment ago and has no listener now
    port = l.port;
  }
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  auto st = Store::Open(ctx, "postgres://postgres@127.0.0.1:" + std::to_string(port) + "/postgres");
  cancel();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("failed to connect"), std::string::npos)
      << st.error().Message();
}

TEST_F(StoreTest, FixedErrorsKeepIdentityThroughWrapping) {
  auto missing = st().GetUserByID(ctx_, NewUUID());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Wrap(Wrap(missing.error(), "load user"), "handler").Is(ErrNotFound));
  EXPECT_FALSE(missing.error().Is(ErrEmailInUse));

  NewUser("a@example.com");
  auto dup = st().CreateUser(ctx_, "a@example.com", "h", "viewer");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(Wrap(dup.error(), "create").Is(ErrEmailInUse));
  EXPECT_EQ(dup.error().Message(), "email already in use");

  // Text that is not a UUID is the database's error, not "not found".
  auto bad = st().GetServer(ctx_, "not-a-uuid");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().Is(ErrNotFound));
  EXPECT_EQ(pg::SqlState(bad.error()), "22P02");
}

TEST_F(StoreTest, CancelAbortsRunningStatementAndRollsBack) {
  std::string server = NewServer();
  ASSERT_TRUE(st().ReplaceContainers(ctx_, server,
                                     {{.ContainerID = "old", .Name = "old", .State = "running"}}));

  // Another transaction holds an uncommitted row with the key the replacement
  // inserts, so the replacement's INSERT waits after its DELETE has run.
  auto blocker = Raw();
  ASSERT_TRUE(blocker.SimpleQuery(ctx_, "BEGIN"));
  ASSERT_TRUE(blocker.Exec(ctx_,
                           "INSERT INTO server_containers (server_id, container_id, name, state) "
                           "VALUES ($1, 'new', 'new', 'running')",
                           server));

  auto [ctx, cancel] = Context::WithTimeout(ctx_, std::chrono::milliseconds(300));
  auto st1 = st().ReplaceContainers(ctx, server,
                                    {{.ContainerID = "new", .Name = "new", .State = "running"}});
  cancel();
  ASSERT_FALSE(st1);
  EXPECT_TRUE(st1.error().Is(ErrDeadlineExceeded)) << st1.error().Message();
  ASSERT_TRUE(blocker.SimpleQuery(ctx_, "ROLLBACK"));

  // The DELETE of the cancelled transaction was rolled back with it.
  auto list = st().ListContainers(ctx_, server);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ContainerID, "old");
}

class SmallPoolTest : public StoreTest {
  PoolOptions Options() const override {
    return {.max_conns = 1, .ping_idle_after = std::chrono::milliseconds(0)};
  }
};

TEST_F(SmallPoolTest, WaitsForAFreeConnectionUnderTheContext) {
  {
    auto held = st().pool().Acquire(ctx_);
    ASSERT_TRUE(held);
    auto [ctx, cancel] = Context::WithTimeout(ctx_, std::chrono::milliseconds(100));
    auto p = st().Ping(ctx);
    cancel();
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().Is(ErrDeadlineExceeded));

    // A waiter gets the connection as soon as it is given back.
    std::thread releaser([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      held = Fail(Error("released"));
    });
    EXPECT_TRUE(st().Ping(ctx_));
    releaser.join();
  }
  EXPECT_EQ(st().pool().Size(), 1u);
}

TEST_F(SmallPoolTest, ReplacesConnectionsTheServerDropped) {
  ASSERT_TRUE(st().Ping(ctx_));
  // What a restart of PostgreSQL does to every open connection.
  auto killed =
      Sql(fmt::format("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname "
                      "= '{}' AND pid <> pg_backend_pid()",
                      db_->Name()));
  ASSERT_EQ(killed[0].Int(0), 2);  // the pooled one and the change feed's
  EXPECT_TRUE(st().Ping(ctx_));
  EXPECT_TRUE(st().CountUsers(ctx_));
}

TEST_F(StoreTest, CloseEndsTheStore) {
  st().Close();
  auto n = st().CountUsers(ctx_);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrPoolClosed));
}

}  // namespace
}  // namespace vl::store

namespace vl::store {
namespace {

TEST(MayWriteTest, OnlyALoneSelectReadsWithoutWriting) {
  struct Case {
    std::string_view sql;
    bool writes;
  };
  for (const auto& c : std::vector<Case>{
           {"SELECT id FROM servers", false},
           {"  select 1", false},
           {"(SELECT 1) UNION (SELECT 2)", false},
           {"\n\tSELECT\n1", false},
           {"SELECT", false},
           {"INSERT INTO servers DEFAULT VALUES", true},
           {"UPDATE servers SET name = 'x'", true},
           {"DELETE FROM servers", true},
           {"WITH x AS (DELETE FROM servers RETURNING id) SELECT id FROM x", true},
           {"SELECTED", true},  // not the keyword
           {"selectx FROM t", true},
           {"", true},
       })
    EXPECT_EQ(MayWrite(c.sql), c.writes) << "\"" << c.sql << "\"";
}

TEST_F(StoreTest, TheWriteVersionMovesWithWritesOnly) {
  const uint64_t start = store_->WriteVersion();
  ASSERT_TRUE(store_->ListServers(ctx_));
  ASSERT_TRUE(store_->Ping(ctx_));
  EXPECT_EQ(store_->WriteVersion(), start) << "reads moved it";
  auto id = store_->CreateServer(ctx_, "v-1", "linux", "amd64", "1.0.0", "digest", std::nullopt);
  ASSERT_TRUE(id);
  const uint64_t afterCreate = store_->WriteVersion();
  EXPECT_GT(afterCreate, start);
  // A transaction counts even when it changed nothing and failed.
  EXPECT_FALSE(store_->RetireServer(ctx_, "00000000-0000-0000-0000-000000000000"));
  EXPECT_GT(store_->WriteVersion(), afterCreate);
}

// Only a lone INSERT, UPDATE or DELETE whose tag counts no row is taken as
// having changed nothing.
TEST_F(StoreTest, ChangedNothingOnlyForALoneStatementThatMatchedNoRow) {
  NewUser("someone@example.com");
  const struct {
    const char* sql;
    bool nothing;
  } cases[] = {
      {"UPDATE users SET email = email WHERE false", true},
      {"  delete FROM users WHERE false", true},
      {"INSERT INTO users (email, password_hash) SELECT 'x', 'y' WHERE false", true},
      {"UPDATE users SET email = email", false},
      {"WITH d AS (DELETE FROM users RETURNING 1) UPDATE users SET email = email WHERE false",
       false},
      {"SELECT 1 WHERE false", false},
  };
  auto c = Raw();
  for (const auto& k : cases) {
    auto tx = c.Begin(ctx_);
    ASSERT_TRUE(tx);
    EXPECT_EQ(ChangedNothing(k.sql, c.Exec(ctx_, k.sql)), k.nothing) << k.sql;
  }
}

// The versions the hot lists are kept by: a heartbeat moves the server rows'
// version, and the inventory version only when it carried a container list.
TEST_F(StoreTest, ListVersionsMoveWithWhatAWriteCanChange) {
  auto id = store_->CreateServer(ctx_, "v-2", "linux", "amd64", "1.0.0", "digest", std::nullopt);
  ASSERT_TRUE(id);
  auto beat = [&](bool withList) {
    HeartbeatWrite hb;
    hb.ServerID = *id;
    hb.Snapshot.CPUPercent = 5;
    if (withList)
      hb.Containers =
          std::vector<ContainerState>{{.ContainerID = "c1", .Name = "one", .State = "running"}};
    return store_->WriteHeartbeat(ctx_, hb);
  };
  struct Case {
    const char* what;
    std::function<bool()> write;
    bool rows, inventory;
  } cases[] = {
      {"read", [&] { return !!store_->ListServers(ctx_); }, false, false},
      {"lone statements that changed no row",
       [&] {
         return store_->PruneMetricSamplesOlderThan(ctx_, {}) &&
                store_->RecordHeartbeat(ctx_, "00000000-0000-0000-0000-000000000000", {});
       },
       false, false},
      {"a lone statement that changed a row",
       [&] { return !!store_->RecordHeartbeat(ctx_, *id, {}); }, true, true},
      {"heartbeat without its list", [&] { return beat(false).value_or(false); }, true, false},
      {"heartbeat with its list", [&] { return beat(true).value_or(false); }, true, true},
      {"other write",
       [&] {
         return !!store_->CreateServer(ctx_, "v-3", "linux", "amd64", "1.0.0", "digest-3",
                                       std::nullopt);
       },
       true, true},
  };
  for (const auto& c : cases) {
    const uint64_t all = store_->WriteVersion(), rows = store_->ServerRowsVersion(),
                   inv = store_->InventoryVersion();
    ASSERT_TRUE(c.write()) << c.what;
    EXPECT_EQ(store_->WriteVersion() > all, c.rows || c.inventory) << c.what;
    EXPECT_EQ(store_->ServerRowsVersion() > rows, c.rows) << c.what;
    EXPECT_EQ(store_->InventoryVersion() > inv, c.inventory) << c.what;
  }
  // An evaluation pass writes only the sample windows it keeps for itself.
  const uint64_t rows = store_->ServerRowsVersion(), inv = store_->InventoryVersion();
  const auto now = std::chrono::system_clock::now();
  ASSERT_TRUE(store_->ListAlertCandidates(ctx_, {.Since = now - std::chrono::hours(1),
                                                 .RecentSince = now - std::chrono::minutes(10),
                                                 .FreshSince = now - std::chrono::minutes(2)}));
  EXPECT_EQ(store_->ServerRowsVersion(), rows);
  EXPECT_EQ(store_->InventoryVersion(), inv);
}

using testsupport::WaitFor;
using namespace std::chrono_literals;

// Writes by another connection to any table the kept lists read move both
// list versions; the store's own writes are not counted twice.
TEST_F(StoreTest, OthersWritesMoveTheListVersionsOwnWritesAreNotCountedAgain) {
  auto id = store_->CreateServer(ctx_, "n-1", "linux", "amd64", "1.0.0", "digest", std::nullopt);
  ASSERT_TRUE(id);
  const std::string user = NewUser("owner@example.com");
  HeartbeatWrite hb;
  hb.ServerID = *id;
  hb.Containers = std::vector<ContainerState>{{.ContainerID = "c1", .Name = "one", .State = "up"}};
  ASSERT_TRUE(store_->WriteHeartbeat(ctx_, hb));
  ASSERT_TRUE(store_->RecordHeartbeat(ctx_, *id, {.CPUPercent = 2}));
  // The notifications of those writes come first; none of them counts.
  Sql("UPDATE servers SET name = 'marker' WHERE id = '" + *id + "'");
  ASSERT_TRUE(WaitFor(10s, [&] { return store_->OutsideChanges() >= 1; }));
  EXPECT_EQ(store_->OutsideChanges(), 1u) << "the store's own writes were counted";

  const struct {
    const char* table;
    std::string sql;
  } cases[] = {
      {"servers", "UPDATE servers SET name = 'renamed' WHERE id = '" + *id + "'"},
      {"server_containers", "DELETE FROM server_containers WHERE server_id = '" + *id + "'"},
      {"users", "UPDATE users SET email = 'other@example.com' WHERE id = '" + user + "'"},
      {"deployments", "DELETE FROM deployments"},
      {"stacks", "DELETE FROM stacks"},
      {"compose_files", "DELETE FROM compose_files"},
  };
  for (const auto& c : cases) {
    const uint64_t rows = store_->ServerRowsVersion(), inv = store_->InventoryVersion();
    Sql(c.sql);
    EXPECT_TRUE(WaitFor(10s, [&] {
      return store_->ServerRowsVersion() > rows && store_->InventoryVersion() > inv;
    })) << c.table;
  }
}

// The listening connection lost, and the database out of reach for as long
// as the test says: meanwhile nothing kept by the versions may be trusted;
// once the feed listens again the gap counts as a change and later writes are
// followed.
TEST_F(StoreTest, TheChangeFeedOutlivesItsConnection) {
  // This store reaches the database through a relay the test cuts.
  const std::string direct = url();
  const size_t at = direct.find('@'), slash = direct.find('/', direct.find("://") + 3);
  ASSERT_TRUE(at != std::string::npos && slash != std::string::npos && at < slash) << direct;
  const std::string host_port = direct.substr(at + 1, slash - at - 1);
  const size_t colon = host_port.rfind(':');
  testsupport::TcpRelay relay(host_port.substr(0, colon), std::stoi(host_port.substr(colon + 1)));
  auto opened = Store::Open(
      ctx_,
      direct.substr(0, at + 1) + "127.0.0.1:" + std::to_string(relay.Port()) + direct.substr(slash),
      Options());
  ASSERT_TRUE(opened) << opened.error().Message();
  Store& relayed = **opened;
  auto id = relayed.CreateServer(ctx_, "n-2", "linux", "amd64", "1.0.0", "digest", std::nullopt);
  ASSERT_TRUE(id);
  ASSERT_TRUE(relayed.FollowsOutsideWrites());
  const uint64_t before = relayed.OutsideChanges();

  relay.Cut();
  ASSERT_TRUE(WaitFor(10s, [&] { return !relayed.FollowsOutsideWrites(); }));
  const uint64_t rows = relayed.ServerRowsVersion();
  Sql("UPDATE servers SET name = 'unheard' WHERE id = '" + *id + "'");
  EXPECT_FALSE(relayed.FollowsOutsideWrites()) << "listening while the database is unreachable";

  relay.Resume();
  ASSERT_TRUE(WaitFor(30s, [&] { return relayed.FollowsOutsideWrites(); }));
  EXPECT_GT(relayed.OutsideChanges(), before) << "the gap is a change";
  EXPECT_GT(relayed.ServerRowsVersion(), rows);
  const uint64_t after = relayed.ServerRowsVersion();
  Sql("UPDATE servers SET name = 'after' WHERE id = '" + *id + "'");
  EXPECT_TRUE(WaitFor(10s, [&] { return relayed.ServerRowsVersion() > after; }));
}

}  // namespace
}  // namespace vl::store
