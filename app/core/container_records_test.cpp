// Container records: decoding rules and the bodies the app sends.

#include "app/core/container_records.h"
#include "app/core/test_util.h"

namespace vl::app {
namespace {

using testing::decodeError;
using testing::mustDecode;

// Compares whole dumped strings, so it pins the order of the keys as well as which of them are
// left out.
TEST(ContainerRecords, ConfigWritesOnlyWhatIsSet) {
  // Only two fields are set, yet "name" appears in the output as an empty string, because name is
  // written without a test while the empty lists and zero numbers vanish.
  ContainerConfig minimal{.image = "nginx:latest", .restartPolicyName = "no"};
  EXPECT_EQ(minimal.toJson().dump(),
            R"({"image":"nginx:latest","name":"","restartPolicyName":"no"})");

  // The second port and the second volume leave hostPort and readOnly at their defaults, to show
  // that omission also works inside list elements. The labels are given as b before a and must
  // come out that way, so sorting them would break the test.
  ContainerConfig full{
      .image = "app:1",
      .name = "app",
      .command = {"python", "app.py"},
      .env = {"A=1"},
      .ports = {{.containerPort = 80, .hostPort = 8080, .protocol = "tcp"},
                {.containerPort = 53, .protocol = "udp"}},
      .volumes = {{.volumeName = "data", .target = "/data", .readOnly = true},
                  {.volumeName = "logs", .target = "/logs"}},
      .restartPolicyName = "on-failure",
      .restartPolicyMaxRetryCount = 3,
      .labels = {{"b", "2"}, {"a", "1"}},
      .nanoCpus = 1'500'000'000,
      .memoryLimitBytes = 268435456,
      .memoryReservationBytes = 1,
      .pidsLimit = 100,
  };
  EXPECT_EQ(full.toJson().dump(),
            R"({"image":"app:1","name":"app","command":["python","app.py"],"env":["A=1"],)"
            R"("ports":[{"containerPort":80,"hostPort":8080,"protocol":"tcp"},)"
            R"({"containerPort":53,"protocol":"udp"}],)"
            R"("volumes":[{"volumeName":"data","target":"/data","readOnly":true},)"
            R"({"volumeName":"logs","target":"/logs"}],)"
            R"("restartPolicyName":"on-failure","restartPolicyMaxRetryCount":3,)"
            R"("labels":{"b":"2","a":"1"},"nanoCpus":1500000000,"memoryLimitBytes":268435456,)"
            R"("memoryReservationBytes":1,"pidsLimit":100})");
  // The extra parentheses keep the commas inside the braces from being taken as separators between
  // the macro's arguments. An empty containerId is still written.
  EXPECT_EQ((BulkActionTarget{.serverId = "s", .containerId = ""}.toJson().dump()),
            R"({"serverId":"s","containerId":""})");
}

// The container's name and state sit at the top level next to serverId, as self expects. A stackId
// without a stackName is valid and leaves stackName empty.
TEST(ContainerRecords, FleetRowReadsTheContainerFromTheSameObject) {
  auto c = mustDecode<FleetContainer>(R"({"serverId": "s", "serverName": "one",
    "containerId": "c", "name": "web", "state": "running", "stackId": "k",
    "tags": ["a", "b"], "environment": "production"})");
  EXPECT_EQ(c.info.name, "web");
  EXPECT_EQ(c.tags.size(), 2u);
  EXPECT_FALSE(c.stackName);
  // The stackId is never stored, so this error can only come from the read whose result is
  // dropped.
  EXPECT_EQ(decodeError<FleetContainer>(R"({"serverId": "s", "serverName": "one",
    "containerId": "c", "name": "web", "state": "running", "stackId": 3})"),
            "stackId: expected a string, got number");
  EXPECT_EQ(decodeError<FleetContainer>(R"({"serverId": "s", "serverName": "one",
    "containerId": "c", "name": "web", "state": "running", "tags": "a"})"),
            "tags: expected an array, got string");
}

TEST(ContainerRecords, InspectionAndHealthLog) {
  // The first entry has startUnix 0 and the second has nothing but a start, which covers the empty
  // time and the defaults for exitCode and output. Writing nanoCpus as 5e8 shows that a whole
  // number in exponent form is accepted as an integer.
  auto d = mustDecode<ContainerDetail>(R"({"containerId": "c", "env": ["A=1"],
    "healthLog": [{"startUnix": 0, "endUnix": 5, "exitCode": 1, "output": "x"},
                  {"startUnix": 86400}], "labels": {"k": "v"}, "nanoCpus": 5e8})");
  // Stops the test here if the size is wrong, since the lines below index both entries.
  ASSERT_EQ(d.healthLog.size(), 2u);
  EXPECT_FALSE(d.healthLog[0].startedAt);
  ASSERT_TRUE(d.healthLog[1].startedAt);
  EXPECT_EQ(*d.healthLog[1].startedAt, testing::utc("1970-01-02T00:00:00Z"));
  EXPECT_FALSE(d.healthLog[1].startedAt->isUtc());
  EXPECT_EQ(d.healthLog[1].output, "");
  EXPECT_EQ(d.nanoCpus, 500'000'000);
  EXPECT_EQ(*d.labels.get("k"), "v");
  EXPECT_EQ(decodeError<ContainerDetail>(R"({"env": []})"),
            "containerId: required, missing or null");
  // The error path names the key inside the map, not just the labels field.
  EXPECT_EQ(decodeError<ContainerDetail>(R"({"containerId": "c", "labels": {"k": 1}})"),
            "labels.k: expected a string, got number");
}

TEST(ContainerRecords, EventsLogsAndResults) {
  auto e = mustDecode<ContainerEvent>(R"({"action": "start"})");
  // With no timestampUnix the event gets the instant of second 0, and the next check shows that it
  // is marked local.
  EXPECT_EQ(e.timestamp, testing::utc("1970-01-01T00:00:00Z"));
  EXPECT_FALSE(e.timestamp.isUtc());

  auto chunk = mustDecode<LogChunk>(R"({"lines": [
    {"timestampUnixNano": 1500, "message": "a", "stream": "stdout"},
    {"message": null}], "done": false})");
  ASSERT_EQ(chunk.lines.size(), 2u);
  // 1500 ns is cut to 1 µs by the integer division, not rounded to 2.
  EXPECT_EQ(chunk.lines[0].timestamp->micros(), 1);
  EXPECT_FALSE(chunk.lines[1].timestamp);
  // A null message is read like a missing one and gives the default empty text.
  EXPECT_EQ(chunk.lines[1].message, "");
  // The record has no done field, but a value of the wrong type still fails the whole chunk.
  EXPECT_EQ(decodeError<LogChunk>(R"({"lines": [], "done": "yes"})"),
            "done: expected true or false, got string");

  // Without a success key the result must count as failed.
  EXPECT_FALSE(mustDecode<BulkActionResult>(R"({"serverId": "s", "containerId": "c",
    "error": "boom"})")
                   .success);
  EXPECT_EQ(decodeError<BulkActionResult>(R"({"serverId": "s", "success": true})"),
            "containerId: required, missing or null");
  auto op = mustDecode<ContainerOpResult>(R"({"success": true, "containerId": "c"})");
  EXPECT_TRUE(op.success);
  EXPECT_FALSE(op.error);
  // Each field of the analysis has a default, so even an empty object decodes.
  EXPECT_EQ(mustDecode<LogAnalysis>("{}").rootCause, "");
}

TEST(ContainerRecords, Schedule) {
  // The closing brace is left off on purpose, so that each case below can add its own ending: one
  // with nextRunAt, one without.
  const char* base = R"({"id": "1", "serverId": "s", "containerId": "c", "containerName": "n",
    "action": "stop", "scheduleType": "cron", "cronExpr": "0 * * * *")";
  // Neither enabled nor lastRunAt is given, so this also checks that a schedule is enabled by
  // default and has no last run.
  auto s = mustDecode<Schedule>(std::string(base) + R"(, "nextRunAt": "2026-01-01T00:00:00Z"})");
  EXPECT_TRUE(s.enabled);
  EXPECT_FALSE(s.lastRunAt);
  EXPECT_EQ(decodeError<Schedule>(std::string(base) + "}"), "nextRunAt: required, missing or null");
}

}  // namespace
}  // namespace vl::app
