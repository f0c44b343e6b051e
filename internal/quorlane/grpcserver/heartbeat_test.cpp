/*
 * Drives heartbeat ingestion from a built protobuf message to the rows it leaves, the update
 * published on the bus and the lines logged. The fixture makes a server, subscribes to its updates
 * and captures the log, so that a test can send heartbeats in turn and check all three. Updates
 * queue on that one subscription, so a test has to take an earlier update before it can look at a
 * later one. One test instead runs the prepare and finish steps directly over a reused record and
 * compares the result with a freshly prepared one. The last test needs no database: it checks that
 * parsing a lone heartbeat out of a gRPC byte buffer agrees with parsing the whole message.
 */
#include "internal/quorlane/grpcserver/heartbeat.h"

#include <cmath>
#include <limits>

#include "internal/quorlane/grpcserver/grpcserver_testing.h"
#include "internal/quorlane/grpcserver/heartbeat_writer.h"
#include "internal/quorlane/grpcserver/server_impl.h"

namespace vl::grpcserver {
namespace {

using namespace testing;

// Member order matters here: log_ is built from logs_, and live_ is destroyed before the bus_ it
// subscribed to, because members are destroyed in reverse order of declaration.
class HeartbeatTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // The base set-up may skip or fail without leaving this function, so creating a server has to
    // wait for this check.
    if (IsSkipped() || HasFatalFailure()) return;
    id_ = NewServer().first;
    // The subscription has to exist before the first Ingest, so that a test finds the update of
    // its first heartbeat waiting in TryNext.
    live_ = bus_.Subscribe(id_);
  }

  void Ingest(const v1::Heartbeat& hb) { IngestHeartbeat(ctx_, *store_, bus_, log_, id_, hb); }
  // Leaves the send time unset and includes no container stats; a test that needs either sets it
  // on the result. Container ids follow from the names, so "web" becomes "id-web".
  v1::Heartbeat Beat(std::initializer_list<std::string> containers, bool included = true) {
    v1::Heartbeat hb;
    hb.set_server_id(id_);
    hb.mutable_resources()->set_cpu_percent(10);
    hb.mutable_resources()->set_mem_percent(20);
    hb.mutable_resources()->set_disk_percent(30);
    hb.set_containers_included(included);
    for (const auto& name : containers) {
      auto* c = hb.add_containers();
      c->set_id("id-" + name);
      c->set_name(name);
      c->set_state("running");
    }
    return hb;
  }
  std::string Count(const std::string& table) {
    return SqlText("SELECT count(*) FROM " + table + " WHERE server_id = '" + id_ + "'");
  }
  // Only the first $ID is replaced, by the quoted server id. The text has to contain one: without
  // it find returns npos and replace throws. Unlike Count, this also serves the servers table,
  // whose key column is id.
  std::string Q(const std::string& sql_with_id) {
    std::string s = sql_with_id;
    s.replace(s.find("$ID"), 3, "'" + id_ + "'");
    return SqlText(s);
  }

  LogCapture logs_;
  log::Logger log_ = logs_.Logger();
  livestate::EventBus bus_;
  Subscription<livestate::ServerUpdate> live_;
  std::string id_;
};

TEST_F(HeartbeatTest, ConvertsAndStoresEverythingAndPublishesOneUpdate) {
  // The database's time before the heartbeat: the checks below hold however
  // long a loaded machine takes to ingest it.
  const std::string t0 = SqlText("SELECT extract(epoch FROM now())");
  // No names are passed, but the inventory still counts as included, so the container added by
  // hand below replaces the stored list.
  v1::Heartbeat hb = Beat({});
  // Sent an hour before that time, so both are one reading of one clock.
  hb.mutable_sent_at()->set_seconds(static_cast<int64_t>(std::stod(t0)) - 3600);
  // The field tracks presence, so an explicit 0 has to arrive as an optional holding 0. The disk
  // figure is never set and has to arrive as an empty optional.
  hb.mutable_resources()->set_used_memory_bytes(0);  // present though zero
  auto* c = hb.add_containers();
  c->set_id("abc");
  c->set_name("web");
  c->set_created_unix(0);  // no creation time
  auto* p = c->add_ports();
  p->set_private_port(80);
  // 70000 - 65536 = 4464, which is the port expected both in the update and in the stored JSON.
  p->set_public_port(70000);  // only the low 16 bits are a port
  p->set_type("tcp");
  auto* m = c->add_mounts();
  m->set_type("volume");
  m->set_name("data");
  m->set_destination("/data");
  m->set_read_write(true);
  auto* n = c->add_networks();
  n->set_name("bridge");
  n->set_ip_address("172.17.0.2");
  hb.set_container_stats_included(true);
  hb.add_container_stats()->set_container_id("abc");
  hb.mutable_container_stats(0)->set_pids(7);
  Ingest(hb);

  auto u = live_.TryNext();
  ASSERT_TRUE(u);
  EXPECT_DOUBLE_EQ(u->Resources.CPUPercent, 10);
  EXPECT_EQ(u->Resources.UsedMemoryBytes, std::optional<uint64_t>(0));
  EXPECT_FALSE(u->Resources.UsedDiskBytes);
  ASSERT_TRUE(u->Containers);
  ASSERT_EQ(u->Containers->size(), 1u);
  const auto& got = (*u->Containers)[0];
  EXPECT_FALSE(got.CreatedAt);
  EXPECT_FALSE(got.DeploymentID);
  ASSERT_EQ(got.Ports.size(), 1u);
  EXPECT_EQ(got.Ports[0].PublicPort, 4464);
  ASSERT_EQ(got.Mounts.size(), 1u);
  EXPECT_EQ(got.Mounts[0].Name, "data");
  EXPECT_TRUE(got.Mounts[0].ReadWrite);
  ASSERT_TRUE(u->ContainerStats);
  ASSERT_EQ(u->ContainerStats->size(), 1u);
  EXPECT_EQ((*u->ContainerStats)[0].PIDs, 7);
  // The second read finds nothing, which shows that the server row, the inventory and the stats
  // together gave a single update.
  EXPECT_FALSE(live_.TryNext());

  // Samples carry the agent's send time; the row carries the database's now.
  for (std::string table : {"server_metric_samples", "container_metric_samples"})
    EXPECT_EQ(Q("SELECT abs(extract(epoch FROM recorded_at) - (" + t0 + " - 3600)) < 5 FROM " +
                table + " WHERE server_id = $ID"),
              "t")
        << table;
  // The upper bound is the database's own now(), and the sent time lies an hour back, so a row
  // stamped with the agent's time would fall below the lower bound.
  EXPECT_EQ(Q("SELECT last_heartbeat_at >= to_timestamp(" + t0 +
              ") - interval '1 second' AND last_heartbeat_at <= now() FROM servers WHERE id = $ID"),
            "t");
  // Creation time 0 and a missing deployment label both have to be stored as NULL, not as the
  // epoch or an empty value.
  EXPECT_EQ(Q("SELECT (created_at IS NULL AND deployment_id IS NULL)::text || ' ' || "
              "(ports->0->>'publicPort') FROM server_containers WHERE server_id = $ID"),
            "true 4464");
  EXPECT_EQ(
      logs_.Matching({"msg=\"heartbeat recorded\"", "containers=1", "containers_included=true"})
          .size(),
      1u);
}

TEST_F(HeartbeatTest, InventoryIsReplacedOnlyWhenIncluded) {
  Ingest(Beat({"a", "b"}));
  // Takes the first heartbeat's update off the queue, so that the next TryNext returns the second
  // one's.
  ASSERT_TRUE(live_.TryNext());

  // The agent could not list its engine: the stored list stands and is what the update shows.
  Ingest(Beat({}, /*included=*/false));
  auto u = live_.TryNext();
  ASSERT_TRUE(u);
  ASSERT_TRUE(u->Containers);
  // The heartbeat itself carried no containers, so these two come from the stored inventory. The
  // log line below counts them the same way: containers=2, not 0.
  EXPECT_EQ(u->Containers->size(), 2u);
  EXPECT_FALSE(u->ContainerStats);  // stats not included: no list at all
  EXPECT_EQ(Count("server_containers"), "2");
  EXPECT_EQ(
      logs_.Matching({"heartbeat recorded", "containers=2", "containers_included=false"}).size(),
      1u);

  // Included and empty: the inventory is cleared.
  Ingest(Beat({}, /*included=*/true));
  u = live_.TryNext();
  ASSERT_TRUE(u);
  ASSERT_TRUE(u->Containers);
  EXPECT_TRUE(u->Containers->empty());
  EXPECT_EQ(Count("server_containers"), "0");
  // One host sample for each of the three heartbeats: sampling does not depend on whether the
  // inventory was included.
  EXPECT_EQ(Count("server_metric_samples"), "3");
}

TEST_F(HeartbeatTest, HeartbeatsThatChangeNothing) {
  // A server that really exists, so the claim is refused because it differs from the authenticated
  // id and not because the id is unknown.
  const std::string other = NewServer("other").first;
  struct Case {
    const char* name;
    std::string claimed;
    double cpu;
    const char* log;
  } cases[] = {
      {"empty server id", "", 1, "heartbeat server_id does not match authenticated credential"},
      {"another server", other, 1, "heartbeat server_id does not match authenticated credential"},
      {"figures without a JSON form", id_, std::numeric_limits<double>::quiet_NaN(),
       "failed to record heartbeat"},
  };
  // The first two cases stop at the identity check. The third claims the right server, passes that
  // check and fails only when it is recorded, hence the different log text.
  for (const auto& c : cases) {
    v1::Heartbeat hb = Beat({"x"});
    hb.set_server_id(c.claimed);
    hb.mutable_resources()->set_cpu_percent(c.cpu);
    // The first two cases log the same text, so each case is measured as one line more than before
    // rather than as an absolute count.
    const size_t before = logs_.Matching({c.log}).size();
    Ingest(hb);
    EXPECT_FALSE(live_.TryNext()) << c.name;
    EXPECT_EQ(logs_.Matching({c.log}).size(), before + 1) << c.name;
  }
  EXPECT_EQ(logs_.Matching({"authenticated=" + id_, "claimed=" + other}).size(), 1u);
  // Checked after all the cases: none of them may have touched the server row, added a sample or
  // stored container "x".
  EXPECT_EQ(Q("SELECT last_heartbeat_at IS NULL FROM servers WHERE id = $ID"), "t");
  EXPECT_EQ(Count("server_metric_samples"), "0");
  EXPECT_EQ(Count("server_containers"), "0");
}

TEST_F(HeartbeatTest, ARejectedSampleCostsNeitherTheInventoryNorTheUpdate) {
  // The trigger makes each insert into server_metric_samples raise, while the server row and the
  // container tables stay writable. That isolates the loss of the sample from the rest of the
  // heartbeat.
  Sql("CREATE FUNCTION reject() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION "
      "'no samples today'; END $$; CREATE TRIGGER reject BEFORE INSERT ON server_metric_samples "
      "FOR EACH ROW EXECUTE FUNCTION reject()");
  Ingest(Beat({"a"}));
  auto u = live_.TryNext();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Containers->size(), 1u);
  EXPECT_EQ(Count("server_containers"), "1");
  EXPECT_EQ(Q("SELECT last_heartbeat_at IS NOT NULL FROM servers WHERE id = $ID"), "t");
  EXPECT_EQ(
      logs_.Matching({"level=ERROR", "failed to record metric sample", "no samples today"}).size(),
      1u);
}

// What a heartbeat's write and its live update carry, but the times taken on
// receipt.
std::string carried(const store::HeartbeatWrite& w) {
  // Host samples enter only as a count, because they hold the receipt time, which differs between
  // two preparations of the same message. A write with one host sample, no inventory and no stats
  // reads "<id>|1|none".
  std::string s = w.ServerID + "|" + std::to_string(w.HostSamples.size()) + "|";
  s += w.Containers ? InventoryDigest(*w.Containers) : std::string("none");
  for (const auto& u : w.ContainerSamples)
    s += "|" + u.ContainerID + ":" + std::to_string(u.CPUPercent) + ":" + std::to_string(u.PIDs);
  return s;
}

// Builds a heartbeat whose shape the arguments control. A negative `containers` means the
// inventory is not included, while 0 means it is included and empty. `salt` shifts which
// containers carry the optional fields.
v1::Heartbeat shaped(const std::string& id, int containers, int ports, bool nul, bool stats,
                     int salt) {
  v1::Heartbeat hb;
  hb.set_server_id(id);
  hb.set_containers_included(containers >= 0);
  hb.set_container_stats_included(stats);
  for (int i = 0; i < containers; ++i) {
    auto* c = hb.add_containers();
    // The length 5 is needed: built from the bare literal, the string would end at the NUL and
    // lose the dash after it.
    c->set_id((nul ? std::string("nul\0-", 5) : std::string("id-")) + std::to_string(i));
    c->set_name("name-" + std::to_string(i) + std::string(i % 7, 'x'));
    c->set_state(i % 2 ? "running" : "exited");
    // With salt 0 containers 0, 3 and 6 get a deployment id, with salt 1 containers 2, 5 and 8.
    // The same slot thus gains and loses its id between steps, and a value left over from the step
    // before would show. i % 10 keeps the last part of the uuid at twelve digits.
    if ((i + salt) % 3 == 0)
      c->set_deployment_id("0b6c5f5e-8d36-4f51-9a35-3c9d1d6a7e0" + std::to_string(i % 10));
    if ((i + salt) % 4 == 0) c->set_created_unix(1'700'000'000 + i);
    for (int p = 0; p < ports; ++p) {
      auto* port = c->add_ports();
      port->set_ip("0.0.0.0");
      port->set_private_port(static_cast<uint32_t>(80 + p));
      port->set_type("tcp");
    }
    // Networks and mounts come and go with the ports, so a step with no ports also has to empty
    // those lists in a reused container.
    if (ports > 0) {
      c->add_networks()->set_name("net-" + std::to_string(i));
      auto* m = c->add_mounts();
      m->set_type("volume");
      m->set_destination("/data-" + std::to_string(i));
    }
    if (stats) {
      auto* u = hb.add_container_stats();
      u->set_container_id(c->id());
      u->set_cpu_percent(i);
      u->set_pids(i + 1);
    }
  }
  return hb;
}

TEST_F(HeartbeatTest, AReusedRecordCarriesWhatAFreshOneCarries) {
  // One session's heartbeats in turn, each prepared into the record the one
  // before left (longer and shorter lists, lists gone and back, NULs), with
  // the published list still held by a reader for some of them.
  struct Step {
    int containers, ports;
    bool nul, stats, readerHolds;
  };
  // The order is the test: each step is prepared over what the previous one left, going from 50
  // containers to 3, to no inventory, then up to 60 with NULs and down to an empty list.
  const std::vector<Step> steps = {{50, 2, false, true, false}, {50, 2, false, true, false},
                                   {3, 0, false, true, true},   {-1, 0, false, false, false},
                                   {60, 3, true, true, false},  {0, 0, false, true, false},
                                   {50, 1, false, false, true}, {50, 2, false, true, false}};
  const std::string& id = id_;
  PendingHeartbeat reused;
  // A room that keeps only two lists of each kind makes its limit matter within a few steps.
  reused.Room = HeartbeatRoom::Make(2);
  for (size_t k = 0; k < steps.size(); ++k) {
    const Step& s = steps[k];
    v1::Heartbeat hb = shaped(id, s.containers, s.ports, s.nul, s.stats, static_cast<int>(k));
    // The record made from scratch is the reference. The reused one has to match it, whatever it
    // held before.
    auto fresh = PrepareHeartbeat(log_, id, hb);
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(PrepareHeartbeat(log_, id, hb, reused));
    EXPECT_EQ(carried(reused.Write), carried(fresh->Write)) << "step " << k;
    EXPECT_EQ(reused.ContainersIncluded, fresh->ContainersIncluded);
    EXPECT_EQ(reused.StatsIncluded, fresh->StatsIncluded);
    EXPECT_FALSE(reused.Write.StoredRows);
    // What the live update gets, as FinishHeartbeat hands it over after a write.
    const std::string expected = carried(fresh->Write);
    // This step's record is never finished, so the next step also covers preparing over a record
    // whose content was not handed on.
    if (s.containers < 0) continue;  // finishing would read the stored list
    // The outcome of the write is passed in as a success and no write takes place here. With the
    // inventory included, the update is built from the record alone.
    FinishHeartbeat(Context::Background(), *store_, bus_, log_, reused, Result<bool>(true));
    auto update = live_.TryNext();
    ASSERT_TRUE(update) << "step " << k;
    // The update is turned back into a write so that carried can compare both sides. The update
    // has no list of host samples, so one is added to match the count in the expected text.
    store::HeartbeatWrite shown;
    shown.ServerID = id;
    shown.HostSamples.resize(1);
    if (update->Containers) shown.Containers = *update->Containers;
    if (update->ContainerStats) shown.ContainerSamples = *update->ContainerStats;
    EXPECT_EQ(carried(shown), expected) << "step " << k;
    // A reader that keeps the update keeps its lists as they were.
    if (s.readerHolds) {
      // While this pointer is held, the list must not return to the room. The next heartbeat has
      // five containers, so if it were prepared into the held list, the comparison below would
      // show those five instead of this step's.
      auto kept = update->Containers;
      v1::Heartbeat next = shaped(id, 5, 1, false, true, 1);
      ASSERT_TRUE(PrepareHeartbeat(log_, id, next, reused));
      FinishHeartbeat(Context::Background(), *store_, bus_, log_, reused, Result<bool>(true));
      // Takes the extra heartbeat's update off the queue; otherwise the next step would compare
      // itself with it.
      ASSERT_TRUE(live_.TryNext());
      store::HeartbeatWrite again;
      again.ServerID = id;
      again.HostSamples.resize(1);
      again.Containers = *kept;
      // The usage entries come from the copy made earlier, so this comparison is about the
      // container list alone.
      again.ContainerSamples = shown.ContainerSamples;
      EXPECT_EQ(carried(again), expected) << "step " << k << ": a held list was reused";
    }
    // At most two container lists and two usage lists are kept: 2 + 2 = 4.
    EXPECT_LE(reused.Room->Kept(), 4u);
  }
}
}  // namespace
}  // namespace vl::grpcserver

namespace vl::grpcserver {
namespace {

TEST_F(HeartbeatTest, ALabelThatIsNoDeploymentIdAndAnImpossibleSendTimeAreIgnored) {
  const std::string dep = "0b9e2c4d-1f3a-4e5b-8c7d-9a0b1c2d3e4f";
  struct Case {
    const char* name;
    std::string label;
    int64_t sent_seconds;
    int32_t sent_nanos;
  };
  // 2^40 seconds is roughly 34,800 years. A clock that counts nanoseconds in 64 bits ends near 9.2
  // * 10^9 seconds, about 292 years from 1970, so converting such a time unchecked would overflow.
  // Nanos in a protobuf timestamp have to lie between 0 and 999,999,999, so -5 is invalid even
  // beside a plausible second count.
  for (const Case& k : {Case{"a label that is no uuid", "web-prod", 0, 0},
                        Case{"sent far beyond the clock", dep, int64_t{1} << 40, 0},
                        Case{"sent long before it", dep, -(int64_t{1} << 40), 0},
                        Case{"nanos out of range", dep, 1'700'000'000, -5}}) {
    SCOPED_TRACE(k.name);
    v1::Heartbeat hb = Beat({"web", "db"});
    hb.mutable_containers(0)->set_deployment_id(k.label);
    // The second container always has a valid label, so each case also shows that a bad label on
    // "web" costs neither "db" nor its deployment id.
    hb.mutable_containers(1)->set_deployment_id(dep);
    // Two zeros leave the send time absent, which keeps the first case about the label only.
    if (k.sent_seconds != 0 || k.sent_nanos != 0) {
      hb.mutable_sent_at()->set_seconds(k.sent_seconds);
      hb.mutable_sent_at()->set_nanos(k.sent_nanos);
    }
    (void)live_.TryNext();
    Ingest(hb);
    // The inventory is replaced, not frozen by one bad label.
    EXPECT_EQ(Q("SELECT string_agg(name || '=' || coalesce(deployment_id::text, '-'), ',' "
                "ORDER BY name) FROM server_containers WHERE server_id = $ID"),
              "db=" + dep + ",web=" + (k.label == dep ? dep : "-"));
    EXPECT_TRUE(logs_.Matching({"failed to replace container inventory"}).empty());
    // Samples fall back to the receive time instead of a wrapped-around year.
    EXPECT_EQ(Q("SELECT bool_and(abs(extract(epoch FROM now() - recorded_at)) < 60)::text FROM "
                "server_metric_samples WHERE server_id = $ID"),
              "true")
        << Q("SELECT string_agg(recorded_at::text, ',') FROM server_metric_samples WHERE server_id "
             "= $ID");
    EXPECT_TRUE(live_.TryNext());
  }
}

// Engine text can hold NUL bytes, which PostgreSQL text refuses: they are dropped,
// so the inventory is replaced, never left as it was by a failed write.
TEST_F(HeartbeatTest, NulBytesFromTheEngineAreDroppedBeforeStoring) {
  using namespace std::string_literals;
  // Stores a container that the next heartbeat does not list. If the replacement failed, "old"
  // would still be in the table and the name check below would show it.
  ASSERT_NO_FATAL_FAILURE(Ingest(Beat({"old"})));
  // The s suffix keeps the bytes after the NUL; a plain literal would end at "web". The
  // container's id is built from this name, so it holds the NUL too.
  v1::Heartbeat hb = Beat({"web\0x"s, "db"});
  auto* c = hb.mutable_containers(0);
  c->set_image("busybox\0:latest"s);
  c->set_status("Up\0 2 minutes"s);
  auto* m = c->add_mounts();
  m->set_type("bind");
  m->set_source("/srv/\0data"s);
  m->set_destination("/data");
  c->add_networks()->set_name("br\0idge"s);
  hb.set_container_stats_included(true);
  auto* u = hb.add_container_stats();
  // The same id as the container's, NUL included. Both have to be cleaned alike, to "id-webx", or
  // the sample would no longer match its container.
  u->set_container_id("id-web\0x"s);
  u->set_cpu_percent(5);
  Ingest(hb);
  EXPECT_TRUE(logs_.Matching({"failed to replace container inventory"}).empty());
  // Only the NUL goes and the text on both sides of it is joined. "db" has neither image nor
  // status, so its entry is "db||".
  EXPECT_EQ(Q("SELECT string_agg(name || '|' || coalesce(image, '') || '|' || coalesce(status, "
              "''), ',' ORDER BY name) FROM "
              "server_containers WHERE server_id = $ID"),
            "db||,webx|busybox:latest|Up 2 minutes");
  EXPECT_EQ(Q("SELECT count(*)::text FROM server_containers WHERE server_id = $ID AND "
              "mounts::text LIKE '%/srv/data%' AND networks::text LIKE '%bridge%'"),
            "1");
  EXPECT_EQ(Q("SELECT string_agg(container_id, ',') FROM container_metric_samples WHERE "
              "server_id = $ID"),
            "id-webx");
}

// Heartbeats in turn as a session reads them: each parsed into the one
// reused message (cleared, keeping the room of the one before) when it
// stands alone, and otherwise left to the parse of the whole message.
// Wherever the reused parse is taken, it is the whole parse's heartbeat.
TEST(LoneHeartbeatTest, AReusedParseGivesWhatTheWholeMessageGives) {
  // Returns the wire bytes of an AgentMessage holding one heartbeat. `extras` switches the
  // optional figures, nested lists and stats together, so a message without them that follows one
  // with them shows whether the reused object was cleared.
  auto beat = [](int containers, bool extras) {
    v1::AgentMessage m;
    v1::Heartbeat& hb = *m.mutable_heartbeat();
    hb.set_server_id("a6b1c7f0-0000-4000-8000-00000000000" + std::to_string(containers % 10));
    hb.mutable_sent_at()->set_seconds(1'700'000'000 + containers);
    hb.mutable_resources()->set_cpu_percent(12.5);
    if (extras) hb.mutable_resources()->set_used_memory_bytes(1 << 20);
    hb.set_containers_included(containers > 0);
    hb.set_container_stats_included(extras);
    for (int i = 0; i < containers; ++i) {
      auto* c = hb.add_containers();
      c->set_id(std::string(64, static_cast<char>('a' + i % 26)));
      c->set_name("service-with-a-long-name-" + std::to_string(i));
      c->set_state(i % 2 ? "running" : "exited");
      c->set_image("registry.example.com/team/image:" + std::to_string(i));
      c->set_created_unix(1'600'000'000 + i);
      if (extras) {
        c->set_status("Up 3 hours (healthy) and a status longer than the short-string room");
        auto* p = c->add_ports();
        p->set_ip("0.0.0.0");
        p->set_private_port(8080);
        c->add_networks()->set_name("bridge-" + std::to_string(i));
        auto* mount = c->add_mounts();
        mount->set_source("/var/lib/docker/volumes/data-" + std::to_string(i) + "/_data");
        mount->set_read_write(true);
        auto* u = hb.add_container_stats();
        u->set_container_id(c->id());
        u->set_cpu_percent(i);
      }
    }
    return m.SerializeAsString();
  };
  v1::AgentMessage deploy;
  deploy.mutable_deploy_status()->set_deployment_id("d1");
  const std::string other = deploy.SerializeAsString();
  std::string badUtf8 = beat(2, false);
  // Two bytes replace two bytes, so the length prefixes in the wire format still fit and the text
  // itself is the only thing wrong.
  badUtf8.replace(badUtf8.find("service-with"), 2, "\xff\xfe");
  const std::string full = beat(5, true);
  // Joined protobuf messages parse as one: of different payloads in a oneof the last wins, and two
  // heartbeats merge. Neither result is the first heartbeat alone, so both cases expect a refusal.
  // Empty bytes are a valid message with no payload, so there the whole parse succeeds although no
  // heartbeat is found.
  struct Case {
    std::string name;
    std::string wire;
    bool lone;  // taken by the reused parse
  } cases[] = {
      {"five containers, every field", full, true},
      {"fewer containers, fewer fields", beat(2, false), true},
      {"no containers", beat(0, false), true},
      {"more containers again", beat(7, true), true},
      {"another message", other, false},
      {"a heartbeat, then another message (the last wins)", beat(3, true) + other, false},
      {"two heartbeats (merged)", beat(3, true) + beat(1, false), false},
      {"cut short", full.substr(0, full.size() / 2), false},
      {"invalid UTF-8 in a text", badUtf8, false},
      {"empty", "", false},
      {"after all that, a heartbeat", beat(4, true), true},
  };
  // Shared by all the cases on purpose: it shrinks from five containers to two to none, grows to
  // seven, and is used again after the refused inputs, which must leave nothing behind in the last
  // result.
  v1::Heartbeat reused;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Split in two, as a message read in parts arrives.
    const size_t cut = c.wire.size() / 3;
    grpc::Slice parts[] = {grpc::Slice(c.wire.substr(0, cut)), grpc::Slice(c.wire.substr(cut))};
    grpc::ByteBuffer buf(parts, 2);
    v1::AgentMessage whole;
    const bool parsed = whole.ParseFromString(c.wire);
    EXPECT_EQ(ParseLoneHeartbeat(buf, reused), c.lone);
    if (!c.lone) {
      // The bytes are left as they were for the parse of the whole message.
      v1::AgentMessage again;
      // A refusal must not consume the buffer. Deserializing it afterwards has to succeed or fail
      // just as the plain parse of the same bytes did.
      EXPECT_EQ(grpc::SerializationTraits<v1::AgentMessage>::Deserialize(&buf, &again).ok(),
                parsed);
      // After a failed parse the two messages may hold partial content, so they are compared only
      // when the parse succeeded.
      if (parsed) {
        EXPECT_EQ(again.SerializeAsString(), whole.SerializeAsString());
      }
      continue;
    }
    ASSERT_TRUE(parsed);
    ASSERT_EQ(whole.payload_case(), v1::AgentMessage::kHeartbeat);
    // Comparing the serialized bytes covers every field at once, including a field left set from
    // an earlier case that this heartbeat does not carry.
    EXPECT_EQ(reused.SerializeAsString(), whole.heartbeat().SerializeAsString());
    EXPECT_EQ(reused.containers_size(), whole.heartbeat().containers_size());
  }
}

}  // namespace
}  // namespace vl::grpcserver
