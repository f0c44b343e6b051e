/*
 * Checks the container code twice over: first the pure functions against literal JSON, then the
 * calls that talk to an engine. The name, status and statistics tests need no engine, so the edge
 * cases live there as tables of input and expected result. The EngineTest cases create real
 * containers through a shared fixture and read them back through the listing, inspection and
 * statistics calls. What they assert is therefore limited to facts the test itself set up, or to
 * ranges where the engine decides the figure.
 */
#include "internal/agent/docker/containers.h"

#include <algorithm>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/agent/docker/testing_engine.h"
#include "internal/shared/text/timefmt.h"

namespace vl::agent::docker {
namespace {

using nlohmann::json;

// The expected names are spelled out in full because serviceContainerFromJSON reads the service
// back out of such a name when the label is absent. A change to the naming has to be made in both
// places.
TEST(NamesTest, ContainerNetworkAndVolumeNames) {
  EXPECT_EQ(containerName("D", "web", 1), "vl-D-web");
  EXPECT_EQ(containerName("D", "web", 3), "vl-D-web-3");
  EXPECT_EQ(networkName("D", "default"), "vl-D");
  EXPECT_EQ(networkName("D", "backend"), "vl-D-backend");
  EXPECT_EQ(volumeName("D", "data"), "vl-D-data");
}

// The service label wins when it is present. Without it the service comes from the name:
// "/vl-D-api-prev" loses the slash, the "vl-D-" prefix and the "-prev" suffix, which leaves "api"
// and marks the record as set aside.
TEST(NamesTest, ServiceContainerFromListingEntry) {
  // The last two rows hold the fallbacks. A replica label that is not a number counts as replica
  // 1. A name that is nothing but the suffix stays whole and is not set aside, since stripping it
  // would leave an empty service, and the state word is matched case-sensitively, so "Running" is
  // not running.
  struct Case {
    json entry;
    std::string service;
    int replica;
    bool running, setAside;
  } cases[] = {
      {{{"Names", {"/vl-D-web-2"}},
        {"State", "running"},
        {"Labels", {{"vantorelwick.service", "web"}, {"vantorelwick.replica", "2"}}}},
       "web",
       2,
       true,
       false},
      {{{"Names", {"/vl-D-api-prev"}}, {"State", "exited"}, {"Labels", json::object()}},
       "api",
       1,
       false,
       true},
      {{{"Names", {"/vl-D-web"}},
        {"State", "running"},
        {"Labels", {{"vantorelwick.replica", "x"}}}},
       "web",
       1,
       true,
       false},
      {{{"Names", {"/-prev"}}, {"State", "Running"}}, "-prev", 1, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry.dump());
    auto sc = serviceContainerFromJSON(c.entry, "D");
    EXPECT_EQ(sc.Service, c.service);
    EXPECT_EQ(sc.Replica, c.replica);
    EXPECT_EQ(sc.Running, c.running);
    EXPECT_EQ(sc.SetAside, c.setAside);
  }
  // Only the first row survives, because the second is set aside by its "-prev" name.
  auto live = liveContainers({serviceContainerFromJSON(cases[0].entry, "D"),
                              serviceContainerFromJSON(cases[1].entry, "D")});
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].Service, "web");
}

// A container's status line from its inspection, worded as the engine's
// list words it, at the boundaries of each unit.
TEST(StatusTextTest, FromTheInspectionsState) {
  using namespace std::chrono_literals;
  // A fixed current time makes each span exact, so the unit boundaries can be tested without
  // depending on the clock.
  const auto now = *ParseRFC3339("2026-05-01T12:00:00Z");
  // Each row's span is the distance to noon on 1 May. At 59 seconds the text still counts seconds,
  // at 60 it turns into "About a minute"; 80 minutes is "About an hour", 24 hours is not yet a day
  // count, and 30 days gives 4 weeks because 30 / 7 is cut down to whole weeks. A FinishedAt in
  // year 1 means no finish time, so the "ago" part is dropped, and a null state gives an empty
  // text.
  struct Case {
    nlohmann::json state;
    const char* want;
  } cases[] = {
      {{{"Status", "running"}, {"StartedAt", "2026-05-01T11:59:59.5Z"}}, "Up Less than a second"},
      {{{"Status", "running"}, {"StartedAt", "2026-05-01T11:59:59Z"}}, "Up 1 second"},
      {{{"Status", "running"}, {"StartedAt", "2026-05-01T11:59:01Z"}}, "Up 59 seconds"},
      {{{"Status", "running"}, {"StartedAt", "2026-05-01T11:59:00Z"}}, "Up About a minute"},
      {{{"Status", "running"}, {"StartedAt", "2026-05-01T11:44:00Z"}}, "Up 16 minutes"},
      {{{"Status", "running"}, {"StartedAt", "2026-05-01T10:40:00Z"}}, "Up About an hour"},
      {{{"Status", "running"}, {"StartedAt", "2026-04-30T12:00:00Z"}}, "Up 24 hours"},
      {{{"Status", "running"}, {"StartedAt", "2026-04-28T12:00:00Z"}}, "Up 3 days"},
      {{{"Status", "running"}, {"StartedAt", "2026-04-01T12:00:00Z"}}, "Up 4 weeks"},
      {{{"Status", "running"},
        {"StartedAt", "2026-05-01T11:58:00Z"},
        {"Health", {{"Status", "healthy"}}}},
       "Up 2 minutes (healthy)"},
      {{{"Status", "running"},
        {"StartedAt", "2026-05-01T11:58:00Z"},
        {"Health", {{"Status", "starting"}}}},
       "Up 2 minutes (health: starting)"},
      {{{"Status", "paused"}, {"StartedAt", "2026-05-01T11:58:00Z"}}, "Up 2 minutes (Paused)"},
      {{{"Status", "exited"}, {"ExitCode", 137}, {"FinishedAt", "2026-05-01T11:59:57Z"}},
       "Exited (137) 3 seconds ago"},
      {{{"Status", "exited"}, {"ExitCode", 0}, {"FinishedAt", "0001-01-01T00:00:00Z"}},
       "Exited (0)"},
      {{{"Status", "restarting"}, {"ExitCode", 1}, {"FinishedAt", "2026-05-01T11:59:50Z"}},
       "Restarting (1) 10 seconds ago"},
      {{{"Status", "created"}}, "Created"},
      {{{"Status", "dead"}}, "Dead"},
      {nlohmann::json(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(containerStatusText(c.state, now), c.want) << c.state;
}

// Memory in use is the usage less the inactive file cache: 100 MiB - 30 MiB = 70 MiB. A
// total_inactive_file of 200 MiB exceeds the usage and would give a negative result, so
// inactive_file is taken instead.
TEST(StatsTest, FiguresFromStatisticsDocument) {
  // Being a double, this puts floating-point numbers into the documents, so the rows also show
  // that byte counts need not be JSON integers.
  const double MiB = 1 << 20;
  // CPU use is the container's delta over the system's delta, times the CPU count, times 100. In
  // the last row that is 100 / 1000 * 4 * 100 = 40, with the 4 taken from the length of
  // percpu_usage because online_cpus is 0. A system delta of 0 has to give 0 rather than a
  // division by zero.
  struct Case {
    const char* name;
    json doc;
    int64_t mem;
    double cpu;
  } cases[] = {
      {"inactive_file only",
       {{"memory_stats",
         {{"usage", 100 * MiB}, {"limit", 200 * MiB}, {"stats", {{"inactive_file", 30 * MiB}}}}}},
       static_cast<int64_t>(70 * MiB),
       0},
      {"total_inactive_file too large falls back",
       {{"memory_stats",
         {{"usage", 100 * MiB},
          {"stats", {{"total_inactive_file", 200 * MiB}, {"inactive_file", 30 * MiB}}}}}},
       static_cast<int64_t>(70 * MiB),
       0},
      {"system delta 0",
       {{"cpu_stats",
         {{"cpu_usage", {{"total_usage", 200}}}, {"system_cpu_usage", 1000}, {"online_cpus", 2}}},
        {"precpu_stats", {{"cpu_usage", {{"total_usage", 100}}}, {"system_cpu_usage", 1000}}}},
       0,
       0},
      {"per-cpu entries when online is 0",
       {{"cpu_stats",
         {{"cpu_usage", {{"total_usage", 200}, {"percpu_usage", {1, 2, 3, 4}}}},
          {"system_cpu_usage", 2000},
          {"online_cpus", 0}}},
        {"precpu_stats", {{"cpu_usage", {{"total_usage", 100}}}, {"system_cpu_usage", 1000}}}},
       0,
       40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = statsFromJSON(c.doc);
    EXPECT_EQ(s.MemUsageBytes, c.mem);
    EXPECT_DOUBLE_EQ(s.CPUPercent, c.cpu);
  }
  // Interfaces are summed, so received bytes are 10 + 5 and sent bytes 1 + 2. Block operations are
  // matched without regard to case, and "Total" must be left out because it already contains the
  // reads and writes.
  auto s = statsFromJSON({{"memory_stats", {{"usage", 100}, {"limit", 400}}},
                          {"networks",
                           {{"eth0", {{"rx_bytes", 10}, {"tx_bytes", 1}}},
                            {"eth1", {{"rx_bytes", 5}, {"tx_bytes", 2}}}}},
                          {"blkio_stats",
                           {{"io_service_bytes_recursive",
                             {{{"op", "Read"}, {"value", 7}},
                              {{"op", "write"}, {"value", 3}},
                              {{"op", "Total"}, {"value", 10}}}}}},
                          {"pids_stats", {{"current", 4}}}});
  // There is no cache figure here, so nothing is subtracted: 100 of 400 is 25 percent.
  EXPECT_DOUBLE_EQ(s.MemPercent, 25.0);
  EXPECT_EQ(s.NetRxBytes, 15);
  EXPECT_EQ(s.NetTxBytes, 3);
  EXPECT_EQ(s.BlockReadBytes, 7);
  EXPECT_EQ(s.BlockWriteBytes, 3);
  EXPECT_EQ(s.PIDs, 4);
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This comes first because it supplies the host that the client is made for.
    REQUIRE_DOCKER_HOST(host);
    auto c = NewClientForRuntime("docker", host);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use client and
    // containers without checking them.
    ASSERT_TRUE(c) << c.error().Message();
    client = *c;
    containers = std::make_unique<testing::Containers>(client);
  }
  std::shared_ptr<Client> client;
  // Declared after client and therefore destroyed before it.
  std::unique_ptr<testing::Containers> containers;
};

TEST_F(EngineTest, InventoryListsRunningStoppedAndForeignContainers) {
  // A fresh id for each run keeps the deployment query below from matching containers of another
  // run, which the exact count of 2 relies on.
  std::string dep = vl::NewUUID();
  std::string runName = containerName(dep, "web", 1);
  std::string run = containers->Create(runName, {"sleep", "60"},
                                       {{"vantorelwick.deployment_id", dep},
                                        {"vantorelwick.service", "web"},
                                        {"vantorelwick.replica", "1"}},
                                       true);
  // This one has no service or replica label; the "-prev" in its name is all that marks it as set
  // aside.
  std::string stopped = containers->Create(containerName(dep, "web", 2) + "-prev", {"true"},
                                           {{"vantorelwick.deployment_id", dep}}, true);
  // Created but not started and without labels, so it stands for a container that belongs to no
  // deployment.
  std::string foreign =
      containers->Create(testing::UniqueName("vl-i8-foreign"), {"true"}, {}, false);
  ASSERT_FALSE(run.empty() || stopped.empty() || foreign.empty());
  // Without this wait the container could still be running when the list is taken, and the
  // "exited" check would depend on timing.
  containers->Wait(stopped);

  auto list = ListContainers(Context::Background(), *client);
  ASSERT_TRUE(list) << list.error().Message();
  // The pointer returned refers into list, so it is valid only while list is left unchanged.
  auto find = [&](const std::string& id) {
    auto it = std::find_if(list->begin(), list->end(),
                           [&](const ContainerSummary& s) { return s.ID == id; });
    return it == list->end() ? nullptr : &*it;
  };
  const ContainerSummary* r = find(run);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Name, runName);
  EXPECT_EQ(r->State, "running");
  EXPECT_EQ(r->DeploymentID, dep);
  EXPECT_EQ(r->Image, "busybox:latest");
  EXPECT_THAT(r->ImageID, ::testing::StartsWith("sha256:"));
  EXPECT_GT(r->CreatedUnix, 0);
  EXPECT_THAT(r->Status, ::testing::StartsWith("Up"));
  ASSERT_EQ(r->Networks.size(), 1u);
  EXPECT_EQ(r->Networks[0].Name, "none");
  const ContainerSummary* s = find(stopped);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->State, "exited");
  const ContainerSummary* f = find(foreign);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->DeploymentID, "");
  EXPECT_EQ(f->State, "created");

  // The query goes by the deployment label: it returns the exited container as well as the running
  // one, but not the foreign one.
  auto mine = deploymentContainers(Context::Background(), *client, dep);
  ASSERT_TRUE(mine) << mine.error().Message();
  ASSERT_EQ(mine->size(), 2u);
  auto live = liveContainers(*mine);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].ID, run);
  EXPECT_EQ(live[0].Service, "web");
  EXPECT_TRUE(live[0].Running);
}

TEST_F(EngineTest, InspectionOfPresentAndMissingContainers) {
  std::string name = testing::UniqueName("vl-i8-inspect");
  // The limits are chosen to be recognisable on the way back: 64 << 20 is 67108864 bytes, and
  // 500000000 billionths of a CPU is half a CPU.
  std::string id =
      containers->Create(name, {"sleep", "60"}, {{"vantorelwick.managed", "true"}}, true,
                         {{"RestartPolicy", {{"Name", "on-failure"}, {"MaximumRetryCount", 3}}},
                          {"Memory", 64 << 20},
                          {"NanoCpus", 500000000}});
  ASSERT_FALSE(id.empty());
  // Looked up by name here, while the statistics tests pass the id; the parameter takes either.
  auto ins = InspectContainer(Context::Background(), *client, name);
  ASSERT_TRUE(ins.Found) << ins.Error;
  EXPECT_EQ(ins.Error, "");
  // The test passes no environment itself, so this entry comes from the Create helper.
  EXPECT_THAT(ins.Env, ::testing::Contains("VL_TEST=1"));
  EXPECT_EQ(ins.Command, (std::vector<std::string>{"sleep", "60"}));
  EXPECT_EQ(ins.Labels.at("vantorelwick.managed"), "true");
  EXPECT_EQ(ins.Image, "busybox:latest");
  EXPECT_EQ(ins.RestartPolicyName, "on-failure");
  EXPECT_EQ(ins.RestartPolicyMaxRetryCount, 3);
  EXPECT_EQ(ins.MemoryLimitBytes, 64 << 20);
  EXPECT_EQ(ins.NanoCPUs, 500000000);
  // No health check and no process limit.
  EXPECT_EQ(ins.HealthStatus, "");
  EXPECT_EQ(ins.HealthFailingStreak, 0);
  EXPECT_TRUE(ins.HealthLog.empty());
  EXPECT_EQ(ins.PidsLimit, 0);
  // The engine's own words for what it runs now, as its list has them.
  EXPECT_EQ(ins.State, "running");
  EXPECT_TRUE(ins.Status.starts_with("Up ")) << ins.Status;

  // A missing container is an ordinary result with Found false and the engine's message in Error,
  // not a failed Result, so callers have to look at Found before they use the other fields.
  auto missing = InspectContainer(Context::Background(), *client, "vl-i8-does-not-exist");
  EXPECT_FALSE(missing.Found);
  EXPECT_THAT(missing.Error, ::testing::HasSubstr("No such container: vl-i8-does-not-exist"));
  EXPECT_TRUE(missing.Env.empty());
  // An id that tries to leave its path segment is just a missing container.
  EXPECT_FALSE(InspectContainer(Context::Background(), *client, "../info").Found);
}

TEST_F(EngineTest, StatisticsOfRunningContainer) {
  std::string id =
      containers->Create(testing::UniqueName("vl-i8-stats"), {"sleep", "60"}, {}, true);
  ASSERT_FALSE(id.empty());
  auto st = CollectContainerStats(Context::Background(), *client, id);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_GE(st->PIDs, 1);
  // Create was given no memory limit, yet the engine still reports a positive one.
  EXPECT_GT(st->MemLimitBytes, 0);
  // Zero is allowed because a sleeping process may use no measurable CPU between the samples.
  EXPECT_GE(st->CPUPercent, 0);
  auto missing = CollectContainerStats(Context::Background(), *client, "vl-i8-does-not-exist");
  ASSERT_FALSE(missing);
  // Unlike InspectContainer, this call fails, and the kind of error lets a caller tell a missing
  // container from other trouble.
  EXPECT_TRUE(missing.error().Is(ErrNotFound));
}

// The loop never sleeps, so CPU use has to be above zero, and the memory limit set here gives an
// exact figure to compare with.
TEST_F(EngineTest, StatisticsOfABusyLimitedContainer) {
  std::string id =
      containers->Create(testing::UniqueName("vl-stats-busy"), {"sh", "-c", "while :; do :; done"},
                         {}, true, nlohmann::json{{"Memory", 64 << 20}});
  ASSERT_FALSE(id.empty());
  auto st = CollectContainerStats(Context::Background(), *client, id);
  ASSERT_TRUE(st) << st.error().Message();
  // Whichever cgroup version the engine runs on, the figures mean the same.
  EXPECT_EQ(st->MemLimitBytes, 64 << 20);
  EXPECT_GT(st->MemUsageBytes, 0);
  EXPECT_LE(st->MemUsageBytes, st->MemLimitBytes);
  EXPECT_GT(st->MemPercent, 0);
  EXPECT_LE(st->MemPercent, 100);
  EXPECT_GT(st->CPUPercent, 0);  // a spinning shell uses CPU between the two samples
  // One fully used CPU counts as 100, so 8 hardware threads allow up to 800; the extra 1 leaves
  // room for sampling error.
  EXPECT_LE(st->CPUPercent, 100.0 * std::thread::hardware_concurrency() + 1);
  EXPECT_GE(st->PIDs, 1);
}

}  // namespace
}  // namespace vl::agent::docker
