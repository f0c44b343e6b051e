#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "internal/quorlane/store/metrics.h"
#include "internal/quorlane/store/store_testing.h"
#include "internal/shared/json/json.h"

namespace vl::store {
namespace {

using testing::StoreTest;
using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

// Texts that an array literal must carry unchanged (or, for invalid UTF-8, as
// the JSON encoder of the single-row statements stored them).
const std::vector<std::string> kAwkward = {
    "",         "plain",          "with \"quotes\"", "back\\slash",   "{braces},comma", "NULL",
    " spaced ", "tab\tnew\nline", "ünï€ode",         "bad \xff utf8", "\\\"\\"};

HeartbeatWrite awkwardHeartbeat(const std::string& server, SysClock::time_point at) {
  HeartbeatWrite hb{.ServerID = server,
                    .Snapshot = {.CPUPercent = 1.25, .MemPercent = 2, .DiskPercent = 3}};
  hb.HostSamples = {{at, hb.Snapshot}};
  hb.Containers.emplace();
  hb.ContainerSampleTime = at;
  for (size_t i = 0; i < kAwkward.size(); ++i) {
    const std::string& t = kAwkward[i];
    ContainerState c{.ContainerID = "id-" + std::to_string(i) + t,
                     .Name = t,
                     .State = t,
                     .Image = t,
                     .ImageID = t,
                     .Status = t};
    if (i % 2) {
      c.DeploymentID = "0b6c5f5e-8d36-4f51-9a35-3c9d1d6a7e0" + std::to_string(i % 10);
      c.CreatedAt = at - std::chrono::hours(i);
      c.Ports = {{.IP = t, .PrivatePort = 80, .PublicPort = static_cast<uint16_t>(i), .Type = t}};
      c.Networks = {{.Name = t, .IPAddress = t}};
      c.Mounts = {{.Type = t, .Name = t, .Source = t, .Destination = t, .ReadWrite = true}};
    }
    hb.Containers->push_back(c);
    hb.ContainerSamples.push_back({.ContainerID = c.ContainerID,
                                   .CPUPercent = i == 1   ? std::nan("")
                                                 : i == 2 ? std::numeric_limits<double>::infinity()
                                                 : i == 3 ? -std::numeric_limits<double>::infinity()
                                                 : i == 4 ? -0.0
                                                          : 0.1 * static_cast<double>(i),
                                   .MemUsageBytes = std::numeric_limits<int64_t>::max(),
                                   .MemLimitBytes = -1,
                                   .MemPercent = 1e-300,
                                   .PIDs = static_cast<int64_t>(i)});
  }
  return hb;
}

class HeartbeatWriteTest : public StoreTest {
 protected:
  // Everything stored for a server but its id and the write's own time.
  std::string stored(const std::string& server) {
    auto rows =
        Sql("SELECT string_agg(concat_ws('|', container_id, name, state, deployment_id, image, "
            "image_id, created_at, status, ports, networks, mounts), E'\\n' ORDER BY container_id) "
            "FROM server_containers WHERE server_id = '" +
            server + "'");
    auto samples =
        Sql("SELECT string_agg(concat_ws('|', container_id, recorded_at, cpu_percent, "
            "mem_usage_bytes, mem_limit_bytes, mem_percent, net_rx_bytes, pids), E'\\n' ORDER BY "
            "container_id) FROM container_metric_samples WHERE server_id = '" +
            server + "'");
    auto host = Sql(
        "SELECT string_agg(concat_ws('|', recorded_at, cpu_percent, mem_percent, disk_percent), "
        "',') FROM server_metric_samples WHERE server_id = '" +
        server + "'");
    auto row = Sql("SELECT status, last_resources FROM servers WHERE id = '" + server + "'");
    return rows[0].Text(0) + "\n--\n" + samples[0].Text(0) + "\n--\n" + host[0].Text(0) + "\n--\n" +
           row[0].Text(0) + " " + row[0].Text(1);
  }
};

TEST_F(HeartbeatWriteTest, BatchStoresWhatTheSingleRowStatementsStore) {
  // Sample times off the microsecond, halves included: the binary samples
  // must land on the microsecond the text of the single-row statements does.
  auto whole = std::chrono::floor<std::chrono::seconds>(SysClock::now()) - 1min;
  for (auto frac : {0ns, 1ns, 499ns, 500ns, 1'500ns, 2'500ns, 999'999'500ns, 123'456'789ns}) {
    auto at = whole + frac;
    std::string viaBatch = NewServer(), viaSteps = NewServer();
    HeartbeatWrite a = awkwardHeartbeat(viaBatch, at);
    HeartbeatWrite b = awkwardHeartbeat(viaSteps, at);
    auto r = st().WriteHeartbeats(ctx_, {&a});
    ASSERT_TRUE(r[0]) << r[0].error().Message();
    ASSERT_TRUE(*r[0]);

    ASSERT_TRUE(st().RecordHeartbeat(ctx_, viaSteps, b.Snapshot));
    ASSERT_TRUE(st().InsertMetricSample(ctx_, viaSteps, at, b.Snapshot));
    ASSERT_TRUE(st().ReplaceContainers(ctx_, viaSteps, *b.Containers));
    // The one-statement write sent its samples as JSON, whose encoder replaces invalid UTF-8.
    for (auto u : b.ContainerSamples) {
      u.ContainerID = json::SanitizeUTF8(u.ContainerID);
      auto s = st().InsertContainerMetricSample(ctx_, viaSteps, at, u);
      ASSERT_TRUE(s) << s.error().Message();
    }

    EXPECT_EQ(stored(viaBatch), stored(viaSteps)) << frac.count() << " ns";
    EXPECT_EQ(st().ListContainers(ctx_, viaBatch)->size(), kAwkward.size());
  }
}

TEST_F(HeartbeatWriteTest, EachHeartbeatOfABatchGetsItsOwnOutcome) {
  auto at = SysClock::now();
  std::string active = NewServer(), retired = NewServer(), badSnapshot = NewServer();
  ASSERT_TRUE(st().RetireServer(ctx_, retired));
  HeartbeatWrite a = awkwardHeartbeat(active, at);
  HeartbeatWrite b = awkwardHeartbeat(retired, at);
  HeartbeatWrite c = awkwardHeartbeat(NewUUID(), at);  // never enrolled
  HeartbeatWrite d = awkwardHeartbeat(badSnapshot, at);
  d.Snapshot.MemPercent = std::numeric_limits<double>::infinity();

  auto r = st().WriteHeartbeats(ctx_, {&a, &b, &c, &d});
  ASSERT_EQ(r.size(), 4u);
  ASSERT_TRUE(r[0]) << r[0].error().Message();
  EXPECT_TRUE(*r[0]);
  ASSERT_TRUE(r[1]);
  EXPECT_FALSE(*r[1]);
  ASSERT_TRUE(r[2]);
  EXPECT_FALSE(*r[2]);
  EXPECT_FALSE(r[3]);  // no JSON form: fails alone

  EXPECT_EQ(st().ListContainers(ctx_, active)->size(), kAwkward.size());
  for (const auto& s : {retired, badSnapshot}) {
    EXPECT_TRUE(st().ListContainers(ctx_, s)->empty()) << s;
    EXPECT_TRUE(st().ListMetricSamples(ctx_, s, at - 1h)->empty()) << s;
  }
  EXPECT_FALSE(st().GetServer(ctx_, badSnapshot)->LastResources);

  // A statement that fails (a container id twice) stores nothing of any of them.
  auto before = stored(active);
  HeartbeatWrite e = awkwardHeartbeat(badSnapshot, at + 1s);
  a.Containers->push_back(a.Containers->front());
  auto failed = st().WriteHeartbeats(ctx_, {&e, &a});
  EXPECT_FALSE(failed[0]);
  EXPECT_FALSE(failed[1]);
  EXPECT_EQ(stored(active), before);
  EXPECT_TRUE(st().ListContainers(ctx_, badSnapshot)->empty());
}

TEST_F(HeartbeatWriteTest, RepeatedSamplesAreStoredOnce) {
  auto at = SysClock::now() - 1min;
  std::string server = NewServer();
  HeartbeatWrite hb = awkwardHeartbeat(server, at);
  HeartbeatWrite again = hb;  // a replay after a broken session
  HeartbeatWrite later = awkwardHeartbeat(server, at + 1s);
  auto counts = [&] {
    auto row = Sql(
        "SELECT (SELECT count(*) FROM server_metric_samples WHERE server_id = '" + server +
        "'), (SELECT count(*) FROM container_metric_samples WHERE server_id = '" + server + "')");
    return row[0].Text(0) + "/" + row[0].Text(1);
  };
  const std::string one = "1/" + std::to_string(kAwkward.size());
  auto r = st().WriteHeartbeats(ctx_, {&hb});
  ASSERT_TRUE(r[0] && *r[0]) << (r[0] ? "" : r[0].error().Message());
  ASSERT_EQ(counts(), one);

  // Again in a later batch, beside another server's, and row by row.
  std::string other = NewServer();
  HeartbeatWrite beside = awkwardHeartbeat(other, at);
  r = st().WriteHeartbeats(ctx_, {&again});
  ASSERT_TRUE(r[0] && *r[0]);
  r = st().WriteHeartbeats(ctx_, {&beside, &hb});
  ASSERT_TRUE(r[0] && *r[0] && r[1] && *r[1]);
  ASSERT_TRUE(st().InsertMetricSample(ctx_, server, at, hb.Snapshot));
  for (const auto& u : hb.ContainerSamples) {
    ContainerResourceUsage clean = u;
    clean.ContainerID = json::SanitizeUTF8(u.ContainerID);
    ASSERT_TRUE(st().InsertContainerMetricSample(ctx_, server, at, clean));
  }
  EXPECT_EQ(counts(), one);

  // A sample of its own time is a new one.
  r = st().WriteHeartbeats(ctx_, {&later});
  ASSERT_TRUE(r[0] && *r[0]);
  EXPECT_EQ(counts(), "2/" + std::to_string(2 * kAwkward.size()));
}

// A heartbeat's container samples stored meanwhile by another path, by
// another store (process), or named twice in the same heartbeat are stored
// once: skipped, not failing the batch, and counted once in the rollups.
TEST_F(HeartbeatWriteTest, SamplesStoredBehindTheWritersBackAreSkipped) {
  auto other = Store::Open(ctx_, url(), Options());
  ASSERT_TRUE(other) << other.error().Message();
  struct Case {
    const char* name;
    std::function<void(const std::string& server, HeartbeatWrite& hb)> before;
  };
  const std::vector<Case> cases = {
      {"stored row by row",
       [&](const std::string& server, HeartbeatWrite& hb) {
         for (const auto& u : hb.ContainerSamples) {
           ContainerResourceUsage clean = u;
           clean.ContainerID = json::SanitizeUTF8(u.ContainerID);
           ASSERT_TRUE(
               st().InsertContainerMetricSample(ctx_, server, hb.ContainerSampleTime, clean));
         }
       }},
      {"stored by another store",
       [&](const std::string&, HeartbeatWrite& hb) {
         auto r = (*other)->WriteHeartbeats(ctx_, {&hb});
         ASSERT_TRUE(r[0] && *r[0]);
       }},
      {"named twice in the heartbeat",
       [&](const std::string&, HeartbeatWrite& hb) {
         ContainerResourceUsage again = hb.ContainerSamples.front();
         again.CPUPercent = 99;  // the first one listed is kept
         hb.ContainerSamples.push_back(again);
       }},
  };
  auto at = SysClock::now() - 1h;
  // The check names a writer's batch server by server, and a larger batch by
  // the range of its servers: both find what is stored.
  for (size_t others : {0, 14, 16})
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}, beside {} more", c.name, others));
      std::string server = NewServer(), beside = NewServer();
      HeartbeatWrite first = awkwardHeartbeat(server, at);
      HeartbeatWrite besideFirst = awkwardHeartbeat(beside, at);
      auto r = st().WriteHeartbeats(ctx_, {&first, &besideFirst});
      ASSERT_TRUE(r[0] && *r[0] && r[1] && *r[1]);
      // The store now knows both servers' newest samples: these are later.
      HeartbeatWrite next = awkwardHeartbeat(server, at + 20s);
      HeartbeatWrite besideNext = awkwardHeartbeat(beside, at + 20s);
      c.before(server, next);
      std::vector<HeartbeatWrite> more;
      for (size_t i = 0; i < others; ++i)
        more.push_back({.ServerID = NewServer(), .Snapshot = {.CPUPercent = 1}});
      std::vector<const HeartbeatWrite*> batch = {&besideNext, &next};
      for (const auto& m : more) batch.push_back(&m);
      r = st().WriteHeartbeats(ctx_, batch);
      ASSERT_EQ(r.size(), batch.size());
      for (const auto& one : r) ASSERT_TRUE(one && *one) << (one ? "" : one.error().Message());
      EXPECT_EQ(
          Sql("SELECT count(*) FROM container_metric_samples WHERE cpu_percent = 99")[0].Text(0),
          "0");
      const std::string n = std::to_string(2 * kAwkward.size());
      for (const auto& s : {server, beside}) {
        // The buckets are closed and filled by now.
        ASSERT_TRUE(st().FillContainerMetricRollups(ctx_, AlertSliceOf(s)));
        auto counts =
            Sql("SELECT (SELECT count(*) FROM container_metric_samples WHERE server_id = '" + s +
                "'), (SELECT sum(n) FROM container_metric_rollups WHERE server_id = '" + s + "')");
        EXPECT_EQ(counts[0].Text(0) + "/" + counts[0].Text(1), n + "/" + n) << s;
      }
      // And the batches after are written as before.
      HeartbeatWrite later = awkwardHeartbeat(server, at + 40s);
      r = st().WriteHeartbeats(ctx_, {&later});
      ASSERT_TRUE(r[0] && *r[0]);
    }
}

TEST_F(HeartbeatWriteTest, UnchangedInventoryIsStoredAsAReplacementWouldStoreIt) {
  auto at = SysClock::now();
  std::string server = NewServer();
  HeartbeatWrite hb = awkwardHeartbeat(server, at);
  ASSERT_TRUE(*st().WriteHeartbeat(ctx_, hb));
  auto first = st().ListContainers(ctx_, server);
  ASSERT_TRUE(first);
  std::string before = Sql("SELECT string_agg(concat_ws('|', container_id, name, ports), ',' "
                           "ORDER BY container_id) FROM server_containers")[0]
                           .Text(0);

  hb.InventoryUnchanged = true;
  ASSERT_TRUE(*st().WriteHeartbeat(ctx_, hb));
  auto second = st().ListContainers(ctx_, server);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), first->size());
  EXPECT_GT(second->front().UpdatedAt, first->front().UpdatedAt);
  for (const auto& c : *second) EXPECT_EQ(c.UpdatedAt, second->front().UpdatedAt);
  EXPECT_EQ(Sql("SELECT string_agg(concat_ws('|', container_id, name, ports), ',' "
                "ORDER BY container_id) FROM server_containers")[0]
                .Text(0),
            before);

  // Rows the writer does not vouch for (here written by another path):
  // replaced in full after all.
  ASSERT_TRUE(st().ReplaceContainers(ctx_, server, {hb.Containers->front()}));
  ASSERT_TRUE(*st().WriteHeartbeat(ctx_, hb));
  EXPECT_EQ(st().ListContainers(ctx_, server)->size(), kAwkward.size());

  // An empty inventory stays empty.
  hb.Containers->clear();
  hb.InventoryUnchanged = false;
  ASSERT_TRUE(*st().WriteHeartbeat(ctx_, hb));
  hb.InventoryUnchanged = true;
  ASSERT_TRUE(*st().WriteHeartbeat(ctx_, hb));
  EXPECT_TRUE(st().ListContainers(ctx_, server)->empty());
}

// A whole inventory written without the writer's knowledge of what is stored
// (a control plane's first heartbeat of a server after its start, or one
// written outside the writers) changes only the rows that differ: a row stored
// as listed keeps its version and gets no lock (a lock is written to the WAL
// and dirties the row's page, fifty times a heartbeat).
TEST_F(HeartbeatWriteTest, AWholeInventoryLeavesTheRowsStoredAsListedUntouched) {
  auto at = SysClock::now();
  std::string server = NewServer();
  HeartbeatWrite hb = awkwardHeartbeat(server, at);
  ASSERT_TRUE(*st().WriteHeartbeat(ctx_, hb));
  const std::string firstXmin =
      Sql("SELECT min(xmin::text) FROM server_containers WHERE server_id = '" + server + "'")[0]
          .Text(0);

  // One container changed, one gone, one new; the rest as stored.
  ContainerState& changed = (*hb.Containers)[1];
  changed.Status = "Exited (1) 2 seconds ago";
  const std::string changedId = changed.ContainerID;
  const std::string goneId = hb.Containers->back().ContainerID;
  hb.Containers->pop_back();
  hb.Containers->push_back({.ContainerID = "new-one", .Name = "n", .State = "running"});
  const std::vector<ContainerState> listed = *hb.Containers;
  hb.HostSamples = {{at + 1s, hb.Snapshot}};
  hb.ContainerSampleTime = at + 1s;
  ASSERT_TRUE(*st().WriteHeartbeat(ctx_, hb));

  auto rows =
      Sql("SELECT container_id, xmin::text = '" + firstXmin +
          "', xmax::text = '0', status FROM server_containers WHERE server_id = '" + server + "'");
  ASSERT_EQ(rows.size(), listed.size());
  for (const auto& r : rows) {
    const std::string id = r.Text(0);
    EXPECT_NE(id, json::SanitizeUTF8(goneId));
    const bool rewritten = id == json::SanitizeUTF8(changedId) || id == "new-one";
    EXPECT_EQ(r.Bool(1), !rewritten) << id;
    if (!rewritten) {
      EXPECT_TRUE(r.Bool(2)) << id << " was locked";
    }
    if (id == json::SanitizeUTF8(changedId)) {
      EXPECT_EQ(r.Text(3), "Exited (1) 2 seconds ago");
    }
  }
  // And the list reads as the one listed, renewed as a whole.
  auto read = st().ListContainers(ctx_, server);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), listed.size());
  for (const auto& c : *read) EXPECT_EQ(c.UpdatedAt, read->front().UpdatedAt);
}

// The writers plan their statement once per connection and keep the plan,
// often from a moment when a new fleet's inventory table was empty. A first
// inventory must still cost a look at its own server's rows, not a read of
// every row the fleet has stored since, whatever the table's statistics said
// when the plan was made.
class OneWriterConnectionTest : public HeartbeatWriteTest {
 protected:
  PoolOptions Options() const override { return {.max_conns = 1}; }

  // A store of one connection again, which plans its statements anew.
  void reopen() {
    store_.reset();
    auto st = Store::Open(ctx_, url(), Options());
    ASSERT_TRUE(st) << st.error().Message();
    store_ = std::move(*st);
    store_->SetCipher(cipher_);
  }

  // The inventory's heap blocks looked at so far, once the statistics count
  // at least `rows` inserted inventory rows (a backend reports its counts
  // after its transactions, at once when it ends).
  int64_t heapBlocksOnceInserted(int64_t rows) {
    for (int i = 0; i < 6000; ++i) {
      auto r =
          Sql("SELECT s.n_tup_ins, io.heap_blks_read + io.heap_blks_hit FROM pg_stat_user_tables s "
              "JOIN pg_statio_user_tables io USING (relid) WHERE s.relname = 'server_containers'");
      if (r.size() == 1 && r[0].Int(0) >= rows) return r[0].Int(1);
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the statistics never counted " << rows << " inserted inventory rows";
    return 0;
  }
};

TEST_F(OneWriterConnectionTest, AFirstInventoryReadsItsOwnServersRowsNotTheWholeInventory) {
  constexpr int kFleet = 300, kRows = 50, kListed = 10;
  // The fleet's servers, enrolled before their first heartbeats and known to
  // the statistics; the inventory analyzed only when a case says so.
  Sql(
      fmt::format("INSERT INTO servers (name, agent_token_hash) SELECT 'fleet-' || g, "
                  "md5(g::text) FROM generate_series(1, {}) g",
                  kFleet));
  Sql("ANALYZE servers; ALTER TABLE server_containers SET (autovacuum_enabled = off)");
  const struct {
    const char* statistics;
    const char* before;  // run before the plan is made
  } cases[] = {
      {"never analyzed", ""},
      {"analyzed while empty", "TRUNCATE server_containers; ANALYZE server_containers"},
  };
  auto firstInventory = [&](const std::string& server) {
    HeartbeatWrite hb{.ServerID = server, .Snapshot = {.CPUPercent = 1}};
    hb.Containers.emplace();
    for (int i = 0; i < kListed; ++i) {
      const std::string id = "c" + std::to_string(i);
      hb.Containers->push_back({.ContainerID = id, .Name = id, .State = "running"});
    }
    return hb;
  };
  int64_t inserted = 0;  // what the statistics count: a truncation leaves it
  for (const auto& c : cases) {
    if (*c.before) Sql(c.before);
    reopen();
    // Its first heartbeat plans the writers' statement on the empty table.
    HeartbeatWrite first = firstInventory(NewServer());
    ASSERT_TRUE(*st().WriteHeartbeat(ctx_, first)) << c.statistics;
    // Then the fleet's first wave stores its inventories.
    Sql(
        fmt::format("INSERT INTO server_containers (server_id, container_id, name, state, status) "
                    "SELECT s.id, 'c' || k, 'name-' || k, 'running', repeat('s', 200) "
                    "FROM servers s, generate_series(1, {}) k WHERE s.name LIKE 'fleet-%'",
                    kRows));
    inserted += kFleet * kRows;
    const int64_t pages = Sql("SELECT pg_relation_size('server_containers') / 8192")[0].Int(0);
    ASSERT_GE(pages, 400) << c.statistics;
    // (The first heartbeat's own few blocks may be counted here or later.)
    const int64_t before = heapBlocksOnceInserted(inserted);
    inserted += kListed;

    HeartbeatWrite a = firstInventory(NewServer()), b = firstInventory(NewServer());
    auto r = st().WriteHeartbeats(ctx_, {&a, &b});
    ASSERT_TRUE(r[0] && *r[0] && r[1] && *r[1]) << c.statistics;
    EXPECT_EQ(st().ListContainers(ctx_, a.ServerID)->size(), size_t{kListed}) << c.statistics;
    inserted += 2 * kListed;
    store_.reset();  // its connection ends and reports what it looked at
    // Inserting the two lists looks at a page or so a row; a scan of the
    // inventory would look at every page.
    EXPECT_LT(heapBlocksOnceInserted(inserted) - before, pages / 4) << c.statistics;
  }
  reopen();
}

// A transaction that notifies takes the database-wide notify lock at its
// commit: heartbeats that only renew liveness must queue nothing, while an
// inventory that really changes and any write beyond liveness still tell the
// other processes.
TEST_F(HeartbeatWriteTest, OnlyChangesBeyondLivenessNotify) {
  const std::string server = NewServer();
  pg::Conn listener = Raw();
  ASSERT_TRUE(listener.SimpleQuery(ctx_, "LISTEN rows_changed"));
  pg::Conn marker = Raw();
  int markers = 0;
  // Notifications arrive in commit order, so whatever `step` queued comes
  // before a marker sent after it, once what the heartbeat writes announce
  // after their commit has been sent.
  auto notifies = [&](const std::function<void()>& step) {
    const uint64_t asked = st().AnnouncementsRequested();
    step();
    const uint64_t now = st().AnnouncementsRequested();
    for (int i = 0; i < 3000 && st().AnnouncementsCovered() < now; ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_GE(st().AnnouncementsCovered(), now) << "an announcement was never sent";
    if (now > asked && st().AnnouncementsCovered() < now) return true;
    const std::string tag = "marker-" + std::to_string(++markers);
    EXPECT_TRUE(marker.SimpleQuery(ctx_, "NOTIFY rows_changed, '" + tag + "'"));
    auto [wait, cancel] = Context::WithTimeout(ctx_, 60s);
    bool any = false;
    for (;;) {
      auto got = listener.WaitNotifications(wait);
      if (!got || got->empty()) {
        ADD_FAILURE() << "the marker never came";
        return any;
      }
      for (const auto& n : *got) {
        if (n.payload == tag) return any;
        any = true;
      }
    }
  };
  HeartbeatWrite hb{.ServerID = server, .Snapshot = {.CPUPercent = 1}};
  auto write = [&] {
    hb.Snapshot.CPUPercent += 1;
    auto r = st().WriteHeartbeat(ctx_, hb);
    ASSERT_TRUE(r && *r) << (r ? "not recorded" : r.error().Message());
  };
  const std::vector<ContainerState> two = {{.ContainerID = "a", .Name = "a", .State = "running"},
                                           {.ContainerID = "b", .Name = "b", .State = "running"}};
  const struct {
    const char* what;
    std::function<void()> step;
    bool notifies;
  } cases[] = {
      {"a heartbeat without an inventory", [&] { write(); }, false},
      {"a first inventory",
       [&] {
         hb.Containers = two;
         write();
       },
       true},
      {"the same inventory renewed",
       [&] {
         hb.InventoryUnchanged = true;
         write();
       },
       false},
      {"the same inventory compared row by row",
       [&] {
         hb.InventoryUnchanged = false;
         write();
       },
       false},
      {"a container changed",
       [&] {
         (*hb.Containers)[1].State = "exited";
         write();
       },
       true},
      {"a container gone",
       [&] {
         hb.Containers->pop_back();
         write();
       },
       true},
      {"a lone heartbeat",
       [&] { ASSERT_TRUE(st().RecordHeartbeat(ctx_, server, {.CPUPercent = 9})); }, false},
      {"a rename", [&] { Sql("UPDATE servers SET name = 'renamed' WHERE id = '" + server + "'"); },
       true},
      {"a status other than online",
       [&] { Sql("UPDATE servers SET status = 'offline' WHERE id = '" + server + "'"); }, true},
      {"a retirement", [&] { ASSERT_TRUE(st().RetireServer(ctx_, server)); }, true},
  };
  for (const auto& c : cases) EXPECT_EQ(notifies(c.step), c.notifies) << c.what;
}

// The trigger that announces a server row's changes beyond liveness is bound
// to the columns an update names, so that a heartbeat's update does not even
// consider it. A column of the row beyond liveness that it does not name would
// change unannounced.
TEST_F(HeartbeatWriteTest, EveryServerColumnBeyondLivenessIsWatched) {
  const std::string server = NewServer();
  auto unwatched =
      Sql("SELECT string_agg(k, ', ' ORDER BY k) FROM servers s, "
          "jsonb_object_keys(server_row_beyond_liveness(s)) AS k WHERE s.id = '" +
          server +
          "' AND NOT EXISTS (SELECT 1 FROM pg_trigger t JOIN pg_attribute a "
          "ON a.attrelid = t.tgrelid AND a.attnum = ANY (t.tgattr::int2[]) "
          "WHERE t.tgrelid = 'servers'::regclass "
          "AND t.tgname = 'servers_rows_changed_beyond_liveness' AND a.attname = k)");
  ASSERT_EQ(unwatched.size(), size_t{1});
  EXPECT_TRUE(unwatched[0].IsNull(0)) << "not watched: " << unwatched[0].Text(0);
  auto watched =
      Sql("SELECT count(*) FROM servers s, jsonb_object_keys(server_row_beyond_liveness(s)) "
          "WHERE s.id = '" +
          server + "'");
  EXPECT_GE(watched[0].Int(0), 10);
}

}  // namespace
}  // namespace vl::store
