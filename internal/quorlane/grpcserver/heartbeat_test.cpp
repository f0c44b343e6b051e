#include "internal/quorlane/grpcserver/heartbeat.h"

#include <cmath>
#include <limits>

#include "internal/quorlane/grpcserver/grpcserver_testing.h"

namespace vl::grpcserver {
namespace {

using namespace testing;
using Clock = std::chrono::system_clock;

class HeartbeatTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    id_ = NewServer().first;
    live_ = bus_.Subscribe(id_);
  }

  void Ingest(const v1::Heartbeat& hb) { IngestHeartbeat(ctx_, *store_, bus_, log_, id_, hb); }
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
  std::string Q(const std::string& sql_with_id) {
    std::string s = sql_with_id;
    s.replace(s.find("$ID"), 3, "'" + id_ + "'");
    return SqlText(s);
  }

  LogCapture logs_;
  log::Logger log_ = logs_.Logger();
  livestate::EventBus bus_;
  deploy::Subscription<livestate::ServerUpdate> live_;
  std::string id_;
};

TEST_F(HeartbeatTest, ConvertsAndStoresEverythingAndPublishesOneUpdate) {
  // The database's time before the heartbeat: the checks below hold however
  // long a loaded machine takes to ingest it.
  const std::string t0 = SqlText("SELECT extract(epoch FROM now())");
  v1::Heartbeat hb = Beat({});
  const auto hourAgo = Clock::now() - std::chrono::hours(1);
  hb.mutable_sent_at()->set_seconds(
      std::chrono::duration_cast<std::chrono::seconds>(hourAgo.time_since_epoch()).count());
  hb.mutable_resources()->set_used_memory_bytes(0);  // present though zero
  auto* c = hb.add_containers();
  c->set_id("abc");
  c->set_name("web");
  c->set_created_unix(0);  // no creation time
  auto* p = c->add_ports();
  p->set_private_port(80);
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
  EXPECT_FALSE(live_.TryNext());

  // Samples carry the agent's send time; the row carries the database's now.
  for (std::string table : {"server_metric_samples", "container_metric_samples"})
    EXPECT_EQ(Q("SELECT abs(extract(epoch FROM recorded_at) - (" + t0 + " - 3600)) < 5 FROM " +
                table + " WHERE server_id = $ID"),
              "t")
        << table;
  EXPECT_EQ(Q("SELECT last_heartbeat_at >= to_timestamp(" + t0 +
              ") - interval '1 second' AND last_heartbeat_at <= now() FROM servers WHERE id = $ID"),
            "t");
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
  ASSERT_TRUE(live_.TryNext());

  // The agent could not list its engine: the stored list stands and is what the update shows.
  Ingest(Beat({}, /*included=*/false));
  auto u = live_.TryNext();
  ASSERT_TRUE(u);
  ASSERT_TRUE(u->Containers);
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
  EXPECT_EQ(Count("server_metric_samples"), "3");
}

TEST_F(HeartbeatTest, HeartbeatsThatChangeNothing) {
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
  for (const auto& c : cases) {
    v1::Heartbeat hb = Beat({"x"});
    hb.set_server_id(c.claimed);
    hb.mutable_resources()->set_cpu_percent(c.cpu);
    const size_t before = logs_.Matching({c.log}).size();
    Ingest(hb);
    EXPECT_FALSE(live_.TryNext()) << c.name;
    EXPECT_EQ(logs_.Matching({c.log}).size(), before + 1) << c.name;
  }
  EXPECT_EQ(logs_.Matching({"authenticated=" + id_, "claimed=" + other}).size(), 1u);
  EXPECT_EQ(Q("SELECT last_heartbeat_at IS NULL FROM servers WHERE id = $ID"), "t");
  EXPECT_EQ(Count("server_metric_samples"), "0");
  EXPECT_EQ(Count("server_containers"), "0");
}

TEST_F(HeartbeatTest, ARejectedSampleCostsNeitherTheInventoryNorTheUpdate) {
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
  for (const Case& k : {Case{"a label that is no uuid", "web-prod", 0, 0},
                        Case{"sent far beyond the clock", dep, int64_t{1} << 40, 0},
                        Case{"sent long before it", dep, -(int64_t{1} << 40), 0},
                        Case{"nanos out of range", dep, 1'700'000'000, -5}}) {
    SCOPED_TRACE(k.name);
    v1::Heartbeat hb = Beat({"web", "db"});
    hb.mutable_containers(0)->set_deployment_id(k.label);
    hb.mutable_containers(1)->set_deployment_id(dep);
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
  ASSERT_NO_FATAL_FAILURE(Ingest(Beat({"old"})));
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
  u->set_container_id("id-web\0x"s);
  u->set_cpu_percent(5);
  Ingest(hb);
  EXPECT_TRUE(logs_.Matching({"failed to replace container inventory"}).empty());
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

}  // namespace
}  // namespace vl::grpcserver
