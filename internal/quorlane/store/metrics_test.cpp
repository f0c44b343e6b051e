#include "internal/quorlane/store/metrics.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/quorlane/store/sqlutil.h"
#include "internal/quorlane/store/store_testing.h"

namespace vl::store {
namespace {

using testing::StoreTest;
using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

std::vector<std::string> ids(const std::vector<FleetContainer>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.ContainerID);
  return out;
}

// The server's rollup of the bucket at `at` as "n/c_sum", or "none".
std::string bucketSumsQuery(const std::string& server, SysClock::time_point at) {
  return fmt::format(
      "SELECT coalesce((SELECT n || '/' || c_sum FROM container_metric_rollups "
      "WHERE server_id = '{}' AND bucket = '{}'), 'none')",
      server, sql::TimeParam(at));
}

std::string firstText(const pg::Rows& r) {
  return r.empty() ? std::string() : std::string(r[0].Text(0));
}

// How many of the slice's buckets before `filled` differ from what their
// samples give.
std::string filledBucketsDifferQuery(int slice, SysClock::time_point filled) {
  auto range = AlertSliceBounds(slice);
  return fmt::format(
      "SELECT count(*) FROM (SELECT * FROM open_container_metric_buckets('{0}', '{1}', "
      "'-infinity') WHERE bucket < '{2}' EXCEPT SELECT * FROM container_metric_rollups "
      "WHERE server_id BETWEEN '{0}' AND '{1}' AND bucket < '{2}') d",
      range.FirstID, range.LastID, sql::TimeParam(filled));
}

TEST_F(StoreTest, InventoryReplacementIsAtomic) {
  std::string server = NewServer();
  std::vector<ContainerState> first = {
      {.ContainerID = "b",
       .Name = "web",
       .State = "running",
       .Image = "nginx:1",
       .Status = "Up 2 hours",
       .Ports = {{.IP = "0.0.0.0", .PrivatePort = 80, .PublicPort = 8080, .Type = "tcp"},
                 {.PrivatePort = 443, .Type = "tcp"}},
       .Networks = {{.Name = "bridge", .IPAddress = "172.17.0.2"}},
       .Mounts = {{.Type = "volume",
                   .Name = "data",
                   .Source = "/var/lib/x",
                   .Destination = "/data",
                   .ReadWrite = true}}},
      {.ContainerID = "a", .Name = "api", .State = "exited"},
  };
  ASSERT_TRUE(st().ReplaceContainers(ctx_, server, first));

  // A duplicate id or a malformed deployment id fails the whole replacement.
  for (const auto& bad : std::vector<std::vector<ContainerState>>{
           {{.ContainerID = "x", .Name = "x", .State = "running"},
            {.ContainerID = "x", .Name = "y", .State = "running"}},
           {{.ContainerID = "z", .Name = "z", .State = "running", .DeploymentID = "not-a-uuid"}}}) {
    EXPECT_FALSE(st().ReplaceContainers(ctx_, server, bad));
  }
  auto list = st().ListContainers(ctx_, server);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "api");
  const auto& web = (*list)[1];
  EXPECT_EQ(web.Ports.size(), 2u);
  EXPECT_EQ(web.Ports[0].PublicPort, 8080);
  EXPECT_EQ(web.Mounts[0].Destination, "/data");

  EXPECT_TRUE((*list)[0].Ports.empty());
  EXPECT_TRUE((*list)[0].Image.empty());
  EXPECT_EQ(web.Ports[0].IP, "0.0.0.0");
  EXPECT_EQ(web.Ports[0].PrivatePort, 80);
  EXPECT_EQ(web.Ports[0].Type, "tcp");
  EXPECT_EQ(web.Ports[1].IP, "");
  EXPECT_EQ(web.Ports[1].PrivatePort, 443);
  EXPECT_EQ(web.Ports[1].PublicPort, 0);
  auto nulls = Sql(
      fmt::format("SELECT count(*) FROM server_containers WHERE server_id = '{}' AND ports IS NULL "
                  "AND image = '' AND status = ''",
                  server));
  EXPECT_EQ(nulls[0].Int(0), 1);

  ASSERT_TRUE(st().ReplaceContainers(ctx_, server, {}));
  EXPECT_TRUE(st().ListContainers(ctx_, server)->empty());
}

// The inventory's list columns read the same however they were written: the
// usual form PostgreSQL gives back, and the texts only the general parser
// takes (escapes, other scripts, numbers past a port's range, nesting), or
// refuses (a number where a text belongs).
TEST_F(StoreTest, TheInventoryListsReadTheSameWhateverTheirText) {
  std::string server = NewServer();
  ASSERT_TRUE(
      st().ReplaceContainers(ctx_, server, {{.ContainerID = "c", .Name = "c", .State = "x"}}));
  struct Case {
    const char* ports;
    const char* mounts;
    std::string want;  // "ip/private/public/type mount-source/readWrite", or "error"
  } cases[] = {
      {R"([{"ip":"0.0.0.0","privatePort":80,"publicPort":8080,"type":"tcp"}])",
       R"([{"type":"bind","source":"/a","destination":"/b","readWrite":true}])",
       "0.0.0.0/80/8080/tcp /a/1"},
      {R"([{"privatePort":443,"type":"tcp","extra":"kept out"}])", R"([{"source":"/x"}])",
       "/443/0/tcp /x/0"},
      {R"([{"ip":"a\"b\\c","privatePort":1,"type":"t\u00e9"}])", R"([{"source":"caf\u00e9"}])",
       "a\"b\\c/1/0/t\xc3\xa9 caf\xc3\xa9/0"},
      {R"([{"privatePort":70000,"type":"tcp"}])", R"([])", "/4464/0/tcp"},
      {R"([{"privatePort":80,"type":"tcp","labels":{"a":[1]}}])", R"([])", "/80/0/tcp"},
      {R"([{"privatePort":"80"}])", R"([])", "error"},
      {R"([{"privatePort":80}])", R"([{"readWrite":"yes"}])", "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ports);
    Sql(
        fmt::format("UPDATE server_containers SET ports = $${}$$::jsonb, mounts = $${}$$::jsonb "
                    "WHERE server_id = '{}'",
                    c.ports, c.mounts, server));
    auto list = st().ListContainers(ctx_, server);
    if (c.want == "error") {
      EXPECT_FALSE(list);
      continue;
    }
    ASSERT_TRUE(list) << list.error().Message();
    ASSERT_EQ(list->size(), 1u);
    const auto& row = (*list)[0];
    ASSERT_EQ(row.Ports.size(), 1u);
    const auto& p = row.Ports[0];
    std::string got = fmt::format("{}/{}/{}/{}", p.IP, p.PrivatePort, p.PublicPort, p.Type);
    for (const auto& m : row.Mounts) got += fmt::format(" {}/{}", m.Source, m.ReadWrite ? 1 : 0);
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(StoreTest, FleetFiltersAndPortConflicts) {
  std::string alpha = NewServer("alpha"), beta = NewServer("beta");
  Sql(fmt::format("UPDATE servers SET name = 'zeta' WHERE id = '{}'",
                  alpha));  // sort by server name
  std::string owner = NewUser("owner@example.com");
  std::string dProd = NewDeployment(beta, owner, "production", "{a,x}");
  std::string dTest = NewDeployment(beta, "", "test", "{b}");
  std::string dNone = NewDeployment(beta, "", "", "{c}");
  ASSERT_TRUE(
      st().ReplaceContainers(ctx_, beta,
                             {{.ContainerID = "p1",
                               .Name = "shop_web",
                               .State = "running",
                               .DeploymentID = dProd,
                               .Image = "NGINX:1.25",
                               .Status = "Exited (0)",
                               .Ports = {{.PrivatePort = 80, .PublicPort = 8080, .Type = "udp"}}},
                              {.ContainerID = "t1",
                               .Name = "test-db",
                               .State = "exited",
                               .DeploymentID = dTest,
                               .Image = "postgres:16",
                               .Status = "Up 1 minute",
                               .Ports = {{.PrivatePort = 8080, .Type = "tcp"},
                                         {.PrivatePort = 80, .PublicPort = 8080, .Type = "tcp"}}},
                              {.ContainerID = "n1",
                               .Name = "cron",
                               .State = "running",
                               .DeploymentID = dNone,
                               .Image = "busybox"}}));
  ASSERT_TRUE(st().ReplaceContainers(
      ctx_, alpha,
      {{.ContainerID = "s1", .Name = "solo", .State = "running", .Image = "nginx:latest"}}));

  struct Case {
    const char* name;
    ContainerFilter filter;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"none", {}, {"n1", "p1", "t1", "s1"}},
      {"name ignores case", {.Name = "SHOP"}, {"p1"}},
      {"underscore is a wildcard", {.Name = "t_db"}, {"t1"}},
      {"image", {.Image = "nginx"}, {"p1", "s1"}},
      {"server", {.ServerID = alpha}, {"s1"}},
      {"state not status line", {.Status = "running"}, {"n1", "p1", "s1"}},
      {"owner", {.OwnerID = owner}, {"p1"}},
      {"environment", {.Environment = "test"}, {"t1"}},
      {"tags overlap", {.Tags = {"a", "b"}}, {"p1", "t1"}},
      {"deployment", {.DeploymentID = dNone}, {"n1"}},
      {"combined", {.Image = "nginx", .Status = "running", .Tags = {"x"}}, {"p1"}},
  };
  for (const auto& c : cases) {
    auto got = st().ListContainersFiltered(ctx_, c.filter);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(ids(*got), c.want) << c.name;
    // Read a server at a time, the same rows in the same order.
    auto reader = st().ReadContainersFiltered(
        ctx_, c.filter, {.first_servers = 1, .batch_rows = 1, .max_servers = 1});
    ASSERT_TRUE(reader) << c.name << ": " << reader.error().Message();
    std::vector<FleetContainer> batched, rows;
    for (;;) {
      auto more = reader->Next(ctx_, rows);
      ASSERT_TRUE(more) << c.name << ": " << more.error().Message();
      if (!*more) break;
      for (auto& r : rows) batched.push_back(std::move(r));
    }
    EXPECT_EQ(ids(batched), c.want) << c.name;
  }

  auto all = st().ListContainersFiltered(ctx_, {.ServerID = beta});
  ASSERT_TRUE(all);
  const FleetContainer& p1 = (*all)[1];
  EXPECT_EQ(p1.ServerName, "beta");
  EXPECT_EQ(p1.OwnerEmail, "owner@example.com");
  EXPECT_EQ(p1.Environment, "production");
  EXPECT_EQ(p1.Tags, (std::vector<std::string>{"a", "x"}));
  EXPECT_TRUE(p1.StackID && p1.StackName == "s");
  auto solo = st().ListContainersFiltered(ctx_, {.ServerID = alpha});
  const FleetContainer& alone = (*solo)[0];
  EXPECT_FALSE(alone.DeploymentID || alone.StackID || alone.StackName || alone.OwnerID ||
               alone.OwnerEmail || alone.Environment);
  EXPECT_TRUE(alone.Tags.empty());

  // Host port 8080 over TCP: t1's second port, not p1 (UDP) nor t1's exposed-only 8080.
  auto hit = st().FindPortConflict(ctx_, beta, 8080, "tcp");
  ASSERT_TRUE(hit);
  EXPECT_TRUE(hit->Found);
  EXPECT_EQ(hit->ContainerID, "t1");
  EXPECT_EQ(st().FindPortConflict(ctx_, beta, 8080, "udp")->ContainerID, "p1");
  EXPECT_FALSE(st().FindPortConflict(ctx_, beta, 80, "tcp")->Found);
}

// The fleet read in groups of servers is the whole list in its order, for
// any grouping: servers that share a name (whose containers interleave) are
// never split, and a batch that fails ends the read.
TEST_F(StoreTest, AFleetReadInBatchesIsTheWholeListInOrder) {
  // Servers named out of creation order, three of them "dup"; every server's
  // containers named so that the dups' interleave.
  const std::vector<std::string> names = {"m", "dup", "c", "dup", "x", "a", "dup", "k", "b"};
  std::map<std::string, std::string> name_of;
  for (size_t i = 0; i < names.size(); ++i) {
    std::string id = NewServer(names[i] + std::to_string(i));
    Sql(fmt::format("UPDATE servers SET name = '{}' WHERE id = '{}'", names[i], id));
    name_of[id] = names[i];
    std::vector<ContainerState> list;
    for (size_t k = 0; k < i % 4 + 1; ++k)
      list.push_back({.ContainerID = fmt::format("c{}-{}", i, k),
                      .Name = fmt::format("svc{}", (k * 3 + i) % 7),
                      .State = k % 2 ? "exited" : "running"});
    ASSERT_TRUE(st().ReplaceContainers(ctx_, id, list));
  }
  NewServer("empty");  // no containers: no batch of its own
  for (const ContainerFilter& filter : {ContainerFilter{}, ContainerFilter{.Status = "exited"}}) {
    auto whole = st().ListContainersFiltered(ctx_, filter);
    ASSERT_TRUE(whole) << whole.error().Message();
    ASSERT_FALSE(whole->empty());
    for (const FleetReadOptions& plan :
         {FleetReadOptions{.first_servers = 1, .batch_rows = 1, .max_servers = 1},
          FleetReadOptions{.first_servers = 2, .batch_rows = 3, .max_servers = 2},
          FleetReadOptions{}}) {
      SCOPED_TRACE(fmt::format("status \"{}\", plan {}/{}/{}", filter.Status, plan.first_servers,
                               plan.batch_rows, plan.max_servers));
      std::vector<FleetContainer> got, rows;
      std::vector<std::set<std::string>> batches;  // the server names of each batch
      auto reader = st().ReadContainersFiltered(ctx_, filter, plan);
      ASSERT_TRUE(reader) << reader.error().Message();
      for (;;) {
        auto more = reader->Next(ctx_, rows);
        ASSERT_TRUE(more) << more.error().Message();
        if (!*more) break;
        EXPECT_FALSE(rows.empty());
        batches.emplace_back();
        for (auto& r : rows) {
          batches.back().insert(r.ServerName);
          got.push_back(std::move(r));
        }
      }
      EXPECT_EQ(ids(got), ids(*whole));
      EXPECT_EQ(std::count_if(batches.begin(), batches.end(),
                              [](const auto& b) { return b.contains("dup"); }),
                1);
      if (plan.max_servers == 1) {  // one server a batch, but the dups as one
        EXPECT_EQ(batches.size(), filter.Status.empty() ? names.size() - 2 : size_t{4});
      }
    }
  }
  // A server removed between two batches leaves the list without a failure;
  // one whose rows were already read stays read.
  auto reader = st().ReadContainersFiltered(ctx_, {}, {.first_servers = 1, .max_servers = 1});
  ASSERT_TRUE(reader);
  std::vector<FleetContainer> rows;
  ASSERT_TRUE(*reader->Next(ctx_, rows));
  EXPECT_EQ(rows[0].ServerName, "a");
  Sql("DELETE FROM servers WHERE name = 'b'");
  ASSERT_TRUE(*reader->Next(ctx_, rows));
  EXPECT_EQ(rows[0].ServerName, "c");
}

TEST_F(StoreTest, MetricSamples) {
  std::string server = NewServer();
  auto t0 = std::chrono::floor<std::chrono::microseconds>(SysClock::now()) - 10min;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(st().InsertMetricSample(
        ctx_, server, t0 + i * 1min,
        {.CPUPercent = 1.5 * i, .MemPercent = 2, .DiskPercent = 3, .NumCPUs = 8}));
    for (const char* c : {"c2", "c1"}) {
      ASSERT_TRUE(st().InsertContainerMetricSample(ctx_, server, t0 + i * 1min,
                                                   {.ContainerID = c,
                                                    .RecordedAt = SysClock::time_point{},
                                                    .CPUPercent = double(i),
                                                    .MemUsageBytes = 1 << 20,
                                                    .PIDs = 3}));
    }
  }
  // The since time is inclusive.
  auto host = st().ListMetricSamples(ctx_, server, t0 + 1min);
  ASSERT_TRUE(host);
  ASSERT_EQ(host->size(), 2u);
  EXPECT_DOUBLE_EQ((*host)[0].CPUPercent, 1.5);
  EXPECT_LT((*host)[0].RecordedAt, (*host)[1].RecordedAt);

  auto one = st().ListContainerMetricSamples(ctx_, server, "c1", t0);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 3u);
  EXPECT_EQ((*one)[2].PIDs, 3);
  EXPECT_EQ((*one)[0].RecordedAt, t0);

  auto fleet = st().ListContainerMetricSamplesSince(ctx_, t0 + 1min);
  ASSERT_TRUE(fleet);
  ASSERT_EQ(fleet->size(), 2u);
  const auto& c2 = fleet->at(server + "|c2");
  ASSERT_EQ(c2.size(), 2u);
  EXPECT_DOUBLE_EQ(c2[0].CPUPercent, 1);
  EXPECT_DOUBLE_EQ(c2[1].CPUPercent, 2);
  // Samples stored out of time order still come back oldest first, each with
  // its own server, container and time.
  std::string other = NewServer("other");
  for (int i : {2, 0, 1})
    ASSERT_TRUE(st().InsertContainerMetricSample(ctx_, other, t0 + i * 1min,
                                                 {.ContainerID = "c2", .PIDs = i}));
  auto late = st().ListContainerMetricSamplesSince(ctx_, t0);
  ASSERT_TRUE(late);
  const auto& o = late->at(other + "|c2");
  ASSERT_EQ(o.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(o[i].PIDs, i);
    EXPECT_EQ(o[i].RecordedAt, t0 + i * 1min);
    EXPECT_EQ(o[i].ContainerID, "c2");
  }
  EXPECT_EQ(late->at(server + "|c2").size(), 3u);

  ASSERT_TRUE(st().PruneMetricSamplesOlderThan(ctx_, t0 + 2min));
  ASSERT_TRUE(st().PruneContainerMetricSamplesOlderThan(ctx_, t0 + 2min));
  EXPECT_EQ(st().ListMetricSamples(ctx_, server, t0)->size(), 1u);
  EXPECT_EQ(st().ListContainerMetricSamplesSince(ctx_, t0)->at(server + "|c1").size(), 1u);
  // Unknown server: the foreign key refuses the sample.
  EXPECT_FALSE(st().InsertMetricSample(ctx_, NewUUID(), t0, {}));
}

TEST_F(StoreTest, HeartbeatWriteIsOneTransaction) {
  std::string server = NewServer();
  HeartbeatWrite hb{.ServerID = server,
                    .Snapshot = {.CPUPercent = 5, .MemPercent = 6, .DiskPercent = 7}};
  auto now = SysClock::now();
  hb.HostSamples = {{now - 2s, {.CPUPercent = 1}},
                    {now - 1s, {.CPUPercent = 2}},
                    {now, {.CPUPercent = std::nan("")}}};
  hb.Containers =
      std::vector<ContainerState>{{.ContainerID = "c", .Name = "c", .State = "running"}};
  hb.ContainerSampleTime = now;
  hb.ContainerSamples = {{.ContainerID = "c", .CPUPercent = 3, .MemUsageBytes = 10}};
  auto ok = st().WriteHeartbeat(ctx_, hb);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE(*ok);
  EXPECT_EQ(st().ListMetricSamples(ctx_, server, now - 1h)->size(), 3u);
  EXPECT_TRUE(std::isnan(st().ListMetricSamples(ctx_, server, now - 1h)->back().CPUPercent));
  EXPECT_EQ(st().ListContainers(ctx_, server)->size(), 1u);
  EXPECT_EQ(st().ListContainerMetricSamples(ctx_, server, "c", now - 1h)->size(), 1u);

  // A failing inventory undoes the server row and the samples of the same heartbeat.
  auto before = st().GetServer(ctx_, server)->LastHeartbeatAt;
  hb.Snapshot.CPUPercent = 99;
  hb.Containers = std::vector<ContainerState>{{.ContainerID = "d", .Name = "d", .State = "x"},
                                              {.ContainerID = "d", .Name = "d", .State = "x"}};
  EXPECT_FALSE(st().WriteHeartbeat(ctx_, hb));
  EXPECT_EQ(st().GetServer(ctx_, server)->LastHeartbeatAt, before);
  EXPECT_EQ(st().ListMetricSamples(ctx_, server, now - 1h)->size(), 3u);
  EXPECT_EQ(st().ListContainers(ctx_, server)->at(0).ContainerID, "c");

  // A retired server stores nothing at all.
  ASSERT_TRUE(st().RetireServer(ctx_, server));
  hb.Containers.reset();
  auto retired = st().WriteHeartbeat(ctx_, hb);
  ASSERT_TRUE(retired);
  EXPECT_FALSE(*retired);
  EXPECT_TRUE(st().ListMetricSamples(ctx_, server, now - 1h)->empty());
}

// A rollup bucket is filled from its samples when it closes, and samples that
// come after its close are added by their writers. Writers racing the close
// (one that took the bucket for open and commits while the close waits, one
// that the close holds up and that finds the bucket closed) and a sample
// arriving after the fill are each counted once: the bucket ends as its
// samples' own sums, whatever the interleaving, and whether or not an older
// transaction is still open when the close takes its snapshot.
TEST_F(StoreTest, RollupsCountEachSampleOnceWhenWritersRaceTheClose) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "writers only" : "beside an older open transaction");
    const std::string server = NewServer();
    const int slice = AlertSliceOf(server);
    // Buckets an hour ahead are open whatever the template's closes.
    auto b = Sql(
        fmt::format("SELECT date_bin('5 minutes', now() + interval '1 hour' + {} * interval '30 "
                    "minutes', TIMESTAMPTZ '2000-01-01 00:00:00+00')",
                    round));
    ASSERT_EQ(b.size(), 1u);
    auto parsed = sql::ParseTimestamp(b[0].Text(0));
    ASSERT_TRUE(parsed) << parsed.error().Message();
    const SysClock::time_point bucket = *parsed;
    auto insert = [&](pg::Conn& c, SysClock::time_point at, double cpu) {
      auto r = c.Exec(ctx_,
                      "INSERT INTO container_metric_samples (server_id, container_id, recorded_at, "
                      "cpu_percent, mem_usage_bytes, mem_limit_bytes, mem_percent, net_rx_bytes, "
                      "net_tx_bytes, block_read_bytes, block_write_bytes, pids) "
                      "VALUES ($1, 'x', $2, $3, 1, 2, 3, 0, 0, 0, 0, 4)",
                      server, sql::TimeParam(at), cpu);
      EXPECT_TRUE(r) << r.error().Message();
    };
    // Waits, without a deadline of its own, until `n` advisory lock requests wait.
    auto waiting = [&](int n) {
      auto c = Raw();
      for (;;) {
        auto r = c.SimpleQuery(ctx_,
                               "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' "
                               "AND NOT granted");
        ASSERT_TRUE(r) << r.error().Message();
        if (std::stoi((*r)[0].Text(0)) >= n) return;
        std::this_thread::sleep_for(5ms);
      }
    };
    auto bucketSums = [&](SysClock::time_point at) {
      return firstText(Sql(bucketSumsQuery(server, at)));
    };

    // In the second round a transaction older than every writer stays open
    // throughout, so the close's snapshot reaches back past the writers that
    // committed before it: their samples are judged by the snapshot's list of
    // running ones rather than by preceding its oldest.
    std::optional<pg::Conn> older;
    if (round == 1) {
      older.emplace(Raw());
      ASSERT_TRUE(older->SimpleQuery(ctx_, "BEGIN; SELECT pg_current_xact_id()"));
    }
    {
      auto before = Raw();
      insert(before, bucket, 1);
    }
    auto early = Raw();
    ASSERT_TRUE(early.SimpleQuery(ctx_, "BEGIN"));
    insert(early, bucket + 10s, 2);
    insert(early, bucket + 5min + 10s, 32);  // the next bucket, open after the close

    std::string closed;
    std::thread closer([&] {
      auto c = Raw();
      auto r = c.Exec(ctx_, "SELECT close_container_metric_buckets($1, interval '1 hour')",
                      sql::TimeParam(bucket + 5min));
      EXPECT_TRUE(r) << r.error().Message();
      if (r) closed = (*r)[0].Text(0);
    });
    waiting(1);  // the close waits for the early writer
    auto held = Raw();
    ASSERT_TRUE(held.SimpleQuery(ctx_, "BEGIN"));
    std::thread heldWriter([&] { insert(held, bucket + 20s, 4); });
    waiting(2);  // and holds this one up
    ASSERT_TRUE(early.SimpleQuery(ctx_, "COMMIT"));
    closer.join();
    heldWriter.join();
    // The held writer found the bucket closed and added its sample itself.
    ASSERT_TRUE(held.SimpleQuery(ctx_, "COMMIT"));
    EXPECT_EQ(bucketSums(bucket), "1/4");

    auto filled = st().FillContainerMetricRollups(ctx_, slice, bucket + 5min);
    ASSERT_TRUE(filled) << filled.error().Message();
    EXPECT_EQ(*filled, bucket + 5min);
    EXPECT_EQ(bucketSums(bucket), "3/7");
    EXPECT_EQ(bucketSums(bucket + 5min), "none");
    // A second fill finds nothing more to do.
    ASSERT_TRUE(st().FillContainerMetricRollups(ctx_, slice, bucket + 5min));
    EXPECT_EQ(bucketSums(bucket), "3/7");
    {
      auto late = Raw();
      insert(late, bucket + 30s, 8);
    }
    EXPECT_EQ(bucketSums(bucket), "4/15");

    filled = st().FillContainerMetricRollups(ctx_, slice, bucket + 10min);
    ASSERT_TRUE(filled) << filled.error().Message();
    EXPECT_EQ(*filled, bucket + 10min);
    EXPECT_EQ(bucketSums(bucket + 5min), "1/32");
    // Every filled bucket holds what its samples give.
    auto diff = Sql(filledBucketsDifferQuery(slice, *filled));
    ASSERT_EQ(diff.size(), 1u);
    EXPECT_EQ(diff[0].Text(0), "0");
  }
}

// A fill that lags behind two closes fills both buckets in one call: each
// bucket's samples are judged by the snapshot of the close that closed it, so
// a sample its writer counted after the first close is not counted again, and
// one written before the second close is.
TEST_F(StoreTest, OneFillOverTwoClosesJudgesEachBucketByItsOwnClose) {
  const std::string server = NewServer();
  const int slice = AlertSliceOf(server);
  // Buckets an hour ahead are open whatever the template's closes.
  auto b =
      Sql("SELECT date_bin('5 minutes', now() + interval '1 hour', TIMESTAMPTZ '2000-01-01 "
          "00:00:00+00')");
  ASSERT_EQ(b.size(), 1u);
  auto parsed = sql::ParseTimestamp(b[0].Text(0));
  ASSERT_TRUE(parsed) << parsed.error().Message();
  const SysClock::time_point bucket = *parsed;
  auto insert = [&](SysClock::time_point at, double cpu) {
    Sql(
        fmt::format("INSERT INTO container_metric_samples (server_id, container_id, recorded_at, "
                    "cpu_percent, mem_usage_bytes, mem_limit_bytes, mem_percent, net_rx_bytes, "
                    "net_tx_bytes, block_read_bytes, block_write_bytes, pids) "
                    "VALUES ('{}', 'x', '{}', {}, 1, 2, 3, 0, 0, 0, 0, 4)",
                    server, sql::TimeParam(at), cpu));
  };
  auto close = [&](SysClock::time_point before) {
    Sql(fmt::format("SELECT close_container_metric_buckets('{}', interval '1 hour')",
                    sql::TimeParam(before)));
  };
  auto bucketSums = [&](SysClock::time_point at) {
    return firstText(Sql(bucketSumsQuery(server, at)));
  };

  insert(bucket + 10s, 1);
  close(bucket + 5min);
  insert(bucket + 20s, 4);  // after its bucket's close: counted by its writer
  insert(bucket + 5min + 10s, 32);
  close(bucket + 10min);
  insert(bucket + 5min + 20s, 16);  // after its bucket's close as well
  EXPECT_EQ(bucketSums(bucket), "1/4");
  EXPECT_EQ(bucketSums(bucket + 5min), "1/16");

  auto filled = st().FillContainerMetricRollups(ctx_, slice, bucket + 10min);
  ASSERT_TRUE(filled) << filled.error().Message();
  EXPECT_EQ(*filled, bucket + 10min);
  EXPECT_EQ(bucketSums(bucket), "2/5");
  EXPECT_EQ(bucketSums(bucket + 5min), "2/48");
  auto diff = Sql(filledBucketsDifferQuery(slice, *filled));
  ASSERT_EQ(diff.size(), 1u);
  EXPECT_EQ(diff[0].Text(0), "0");
}

// A sample written in a subtransaction carries an id that no close's snapshot
// lists as running, so the fill could count it beside its writer: such writes
// are refused, whichever way the subtransaction was opened, and the same
// statement outside one is stored.
TEST_F(StoreTest, ContainerSamplesAreRefusedInsideSubtransactions) {
  const std::string server = NewServer();
  const std::string insert = fmt::format(
      "INSERT INTO container_metric_samples (server_id, container_id, recorded_at, cpu_percent, "
      "mem_usage_bytes, mem_limit_bytes, mem_percent, net_rx_bytes, net_tx_bytes, "
      "block_read_bytes, block_write_bytes, pids) "
      "SELECT '{}', 'c' || g, now() + g * interval '1 second', 1, 1, 2, 3, 0, 0, 0, 0, 4 "
      "FROM generate_series(1, 3) g",
      server);
  const struct {
    const char* what;
    std::string sql;
    bool stored;
  } cases[] = {
      {"at the top level", "BEGIN; " + insert + "; COMMIT", true},
      {"after a savepoint", "BEGIN; SAVEPOINT s; " + insert + "; RELEASE s; COMMIT", false},
      {"in an exception block",
       "DO $$ BEGIN " + insert + "; EXCEPTION WHEN unique_violation THEN NULL; END $$", false},
      {"after a savepoint released before it",
       "BEGIN; SAVEPOINT s; RELEASE s; " + insert + "; COMMIT", true},
  };
  for (const auto& c : cases) {
    Sql("DELETE FROM container_metric_samples");
    auto conn = Raw();
    auto r = conn.SimpleQuery(ctx_, c.sql);
    EXPECT_EQ(r.has_value(), c.stored) << c.what;
    if (!r) {
      EXPECT_NE(r.error().Message().find("outside subtransactions"), std::string::npos)
          << c.what << ": " << r.error().Message();
    }
    EXPECT_EQ(Sql("SELECT count(*) FROM container_metric_samples")[0].Text(0), c.stored ? "3" : "0")
        << c.what;
  }
}

}  // namespace
}  // namespace vl::store
