// Server, metric and user records.

#include "app/core/server_records.h"
#include "app/core/test_util.h"

namespace vl::app {
namespace {

using testing::decodeError;
using testing::mustDecode;

// The closing brace is left off on purpose, so that server() can add members before it.
constexpr const char* kServer = R"({"id": "s1", "name": "web", "hostname": "h", "os": "linux",
  "arch": "amd64", "agentVersion": "1.0", "status": "online",
  "createdAt": "2026-01-01T00:00:00Z")";

// The extra text is either empty, which gives the smallest valid server, or starts with a comma
// because it follows createdAt.
std::string server(const std::string& extra) {
  return std::string(kServer) + extra + "}";
}

TEST(ServerRecords, ServerOptionalMembersAndValidatedCreatedAt) {
  // Absent members and explicit nulls must decode alike, so the same checks run on both forms.
  for (const char* extra : {"", R"(, "lastHeartbeatAt": null, "lastResources": null)"}) {
    auto s = mustDecode<Server>(server(extra));
    EXPECT_EQ(s.name, "web");
    EXPECT_FALSE(s.lastHeartbeatAt);
    EXPECT_FALSE(s.lastResources);
  }
  // Mixes number forms in one snapshot: the integer 5 is read as the real 5.0, the fraction 1.9 is
  // cut to the integer 1, the missing memory total becomes 0 and the unknown numCpus is ignored.
  auto s = mustDecode<Server>(server(
      R"(, "lastHeartbeatAt": "2026-01-01T00:00:05.5Z", "lastResources": {"cpuPercent": 5,
      "memPercent": 1.5, "diskPercent": 0, "totalDiskBytes": 1.9, "numCpus": 4})"));
  ASSERT_TRUE(s.lastResources);
  EXPECT_EQ(s.lastHeartbeatAt, testing::utc("2026-01-01T00:00:05.5Z"));
  EXPECT_EQ(s.lastResources->cpuPercent, 5.0);
  EXPECT_EQ(s.lastResources->totalMemoryBytes, 0);
  EXPECT_EQ(s.lastResources->totalDiskBytes, 1);
  EXPECT_FALSE(s.lastResources->usedMemoryBytes);

  // Spelled out in full because kServer already holds a createdAt. The member is not part of
  // Server, but leaving it out must still fail.
  EXPECT_EQ(decodeError<Server>(R"({"id": "s1", "name": "web", "hostname": "h", "os": "linux",
    "arch": "amd64", "agentVersion": "1.0", "status": "online"})"),
            "createdAt: required, missing or null");
  // Asks only for some message, so the wording for an unreadable time is not pinned here.
  EXPECT_NE(decodeError<Server>(R"({"id": "s1", "name": "web", "hostname": "h", "os": "linux",
    "arch": "amd64", "agentVersion": "1.0", "status": "online", "createdAt": "soon"})"),
            "");
  // The snapshot also lacks memPercent and diskPercent, yet the message names cpuPercent: the
  // first failure is the one reported, with the path of the outer member before it.
  EXPECT_EQ(decodeError<Server>(server(R"(, "lastResources": {"cpuPercent": "5"})")),
            "lastResources: cpuPercent: expected a number, got string");
}

TEST(ServerRecords, DetailReadsTheServerFromTheSameObject) {
  // The two containers leave out different optional members, so each default is seen once. The
  // unreadable updatedAt does no harm because ContainerInfo does not read that member.
  auto d = mustDecode<ServerDetail>(server(R"(, "containers": [
    {"containerId": "c1", "name": "a", "state": "running", "createdAt": "2026-01-01T00:00:00Z",
     "ports": [{"privatePort": 80, "type": "tcp"}], "mounts": [{"type": "volume", "name": "v"}],
     "updatedAt": "whatever"},
    {"containerId": "c2", "name": "b", "state": "exited", "networks": [{"name": "n"}]}])"));
  EXPECT_EQ(d.server.id, "s1");
  ASSERT_EQ(d.containers.size(), 2u);
  EXPECT_EQ(d.containers[0].ports[0].publicPort, 0);
  EXPECT_EQ(d.containers[0].ports[0].ip, "");
  EXPECT_FALSE(d.containers[0].mounts[0].readWrite);
  EXPECT_EQ(d.containers[1].networks[0].ipAddress, "");
  EXPECT_FALSE(d.containers[1].image);

  // The server part is valid here, so the error can come only from the missing list.
  EXPECT_EQ(decodeError<ServerDetail>(server("")), "containers: required, missing or null");
  // The second container is at fault, and the path counts from 0, hence containers[1]. The mount's
  // type fails although the record does not keep it.
  EXPECT_EQ(decodeError<ServerDetail>(server(R"(, "containers": [{"containerId": "c1",
    "name": "a", "state": "running"}, {"containerId": "c2", "name": "b", "state": "up",
    "mounts": [{"type": 1}]}])")),
            "containers[1]: mounts[0]: type: expected a string, got number");
}

TEST(ServerRecords, LiveFrame) {
  // An empty container list is a valid frame, and null containerStats reads as an empty list.
  auto u = mustDecode<ServerUpdate>(R"({"resources": {"cpuPercent": 1, "memPercent": 2,
    "diskPercent": 3}, "containers": [], "containerStats": null,
    "updatedAt": "2026-01-01T00:00:00Z"})");
  EXPECT_TRUE(u.containerStats.empty());

  // Each case breaks one rule of the frame: null containers, no resources, and a usage entry
  // without the recordedAt that is checked but not stored.
  struct Bad {
    const char* json;
    const char* message;
  } bad[] = {
      {R"({"resources": {"cpuPercent": 1, "memPercent": 2, "diskPercent": 3},
          "containers": null, "updatedAt": "2026-01-01T00:00:00Z"})",
       "containers: required, missing or null"},
      {R"({"containers": [], "updatedAt": "2026-01-01T00:00:00Z"})",
       "resources: required, missing or null"},
      {R"({"resources": {"cpuPercent": 1, "memPercent": 2, "diskPercent": 3}, "containers": [],
          "containerStats": [{"containerId": "c", "cpuPercent": 1, "memUsageBytes": 1,
          "memLimitBytes": 1, "memPercent": 1, "netRxBytes": 1, "netTxBytes": 1,
          "blockReadBytes": 1, "blockWriteBytes": 1, "pids": 1}],
          "updatedAt": "2026-01-01T00:00:00Z"})",
       "containerStats[0]: recordedAt: required, missing or null"},
  };
  for (auto& b : bad) EXPECT_EQ(decodeError<ServerUpdate>(b.json), b.message);
}

TEST(ServerRecords, ContainerUsageAndMetricSample) {
  // Usage above 100 is kept as sent, since 100 stands for one core, and a memory limit of 0 is
  // accepted.
  auto c = mustDecode<ContainerResourceUsage>(R"({"containerId": "c",
    "recordedAt": "2026-01-01T00:00:00Z", "cpuPercent": 150, "memUsageBytes": 1048576,
    "memLimitBytes": 0, "memPercent": 12.5, "netRxBytes": 1, "netTxBytes": 2,
    "blockReadBytes": 3, "blockWriteBytes": 4, "pids": 7})");
  EXPECT_EQ(c.cpuPercent, 150.0);
  EXPECT_EQ(c.pids, 7);
  // Same members as a valid entry except for the unreadable time, so the time check alone must
  // reject it.
  EXPECT_NE(decodeError<ContainerResourceUsage>(R"({"containerId": "c", "recordedAt": "x",
    "cpuPercent": 150, "memUsageBytes": 1, "memLimitBytes": 0, "memPercent": 12.5,
    "netRxBytes": 1, "netTxBytes": 2, "blockReadBytes": 3, "blockWriteBytes": 4, "pids": 7})"),
            "");
  auto m = mustDecode<MetricSample>(R"({"recordedAt": "2026-01-01T00:00:00.000001Z",
    "cpuPercent": 1, "memPercent": 2, "diskPercent": 3})");
  // The remainder drops the whole seconds: a fraction of .000001 leaves exactly 1, which shows
  // that decoding keeps single microseconds.
  EXPECT_EQ(m.recordedAt.micros() % 1'000'000, 1);
}

TEST(ServerRecords, UserAdminFlagIsExact) {
  // An empty role still counts as present, so it decodes and is simply not an admin.
  struct Case {
    const char* role;
    bool admin;
  } cases[] = {{"admin", true}, {"Admin", false}, {"viewer", false}, {"", false}};
  for (auto& c : cases) {
    // The role is pasted into the JSON as it stands, so a case with a quote or backslash would
    // need escaping first.
    auto u = mustDecode<AppUser>(std::string(R"({"id": "u", "email": "a@b.c", "role": ")") +
                                 c.role + R"(", "createdAt": "2026-01-01T00:00:00Z"})");
    EXPECT_EQ(u.isAdmin(), c.admin) << c.role;
  }
}

}  // namespace
}  // namespace vl::app
