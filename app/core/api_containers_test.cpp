// Container, log, shell, schedule and alert calls: one row per method against
// the scripted server, and the stream addresses they build.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/core/api_table_testing.h"
#include "internal/shared/gzip/gzip.h"

namespace vl::app {
namespace {

using namespace testing;

// Sent with status 200: the request went through but the operation did not. It has to come back as
// a value with success false, not as an error.
const std::string kOpFailed = R"({"success":false,"error":"agent says no"})";
// Sent with status 409, so the call itself fails, and the message is taken from the "error"
// member.
const std::string kRefused = R"({"error":"server not connected"})";

// Flattens a result into one comparable text: success, then the error after a colon, then the
// container id after an at sign. A created container reads "success@new", a failed one
// "failed:agent says no". Absent parts leave no mark.
std::string op(const ContainerOpResult& r) {
  return std::string(r.success ? "success" : "failed") + (r.error ? ":" + *r.error : "") +
         (r.containerId ? "@" + *r.containerId : "");
}

// The two answers every operation-result row gives.
Row opRow(const char* name, std::function<Pending<ContainerOpResult>(ApiClient&)> f,
          std::string line, std::string body) {
  // The order is that of Row: name, call, request line, kind of headers, request body, then a good
  // reply with its expected outcome and a bad reply with its own. The good reply here is the
  // failed operation, so the two ways of failing stand side by side: one "ok:failed:", the other
  // "ApiException(409)".
  return {name,
          [f](ApiClient& c) { return outcome<ContainerOpResult>(f(c), op); },
          std::move(line),
          Sent::Standard,
          std::move(body),
          {200, kOpFailed},
          "ok:failed:agent says no",
          {409, kRefused},
          "ApiException(409): server not connected"};
}

// Called afresh for the rule that is sent and for the body expected, so it has to give the same
// values each time. Its id shows up in the path of the update row.
ContainerAlertRule rule() {
  ContainerAlertRule r;
  r.id = "r1";
  r.name = "cpu high";
  r.metric = "cpu";
  r.threshold = 80;
  r.durationSeconds = 60;
  r.severity = "warning";
  r.enabled = true;
  return r;
}

// Each row pins down the exact request line and body a method sends, along with how it reads one
// good and one bad answer. "ok:" followed by a text made from the value marks success;
// "ApiException" with the status marks failure. A new ApiClient method of this kind needs a row
// here.
std::vector<Row> rows() {
  const std::string c = "/api/servers/s1/containers/c1";
  // Chosen with an offset of one hour and with microseconds, so that the rows using it show both
  // the change to UTC and that no digits are lost.
  Instant since = *Instant::parse("2025-03-01T09:05:09.120450+01:00");
  return {
      {"listContainers with tags only",
       [](ApiClient& a) {
         // Two tags show that the key is repeated, and the space in the second that it is sent as
         // a plus sign. The count is the text compared, so an empty list gives "ok:0".
         return outcome<std::vector<FleetContainer>>(a.listContainers({.tags = {"web", "a b"}}),
                                                     count<FleetContainer>);
       },
       "GET /api/containers?tag=web&tag=a+b HTTP/1.1",
       Sent::Standard,
       "",
       {200, "[]"},
       "ok:0",
       {400, "invalid serverId\n", "text/plain"},
       "ApiException(400): invalid serverId\n"},
      {"listContainers with filters",
       [](ApiClient& a) {
         // Three of the six filters are set; the unset ones must leave no trace in the address.
         return outcome<std::vector<FleetContainer>>(
             a.listContainers({.name = "web", .serverId = "s1", .environment = "prod"}),
             count<FleetContainer>);
       },
       "GET /api/containers?name=web&serverId=s1&environment=prod HTTP/1.1",
       Sent::Standard,
       "",
       {200, "[]"},
       "ok:0",
       {500, "x", "text/plain"},
       "ApiException(500): x"},
      {"bulkContainerAction",
       [](ApiClient& a) {
         // Two targets on different servers go out in a single request. The reply holds one
         // result, and the count follows the reply, not the number of targets.
         return outcome<std::vector<BulkActionResult>>(
             a.bulkContainerAction({{"s1", "c1"}, {"s2", "c2"}}, "restart", true),
             count<BulkActionResult>);
       },
       "POST /api/containers/bulk-action HTTP/1.1",
       Sent::Standard,
       R"({"targets":[{"serverId":"s1","containerId":"c1"},{"serverId":"s2","containerId":"c2"}],"action":"restart","force":true})",
       {200, R"({"results":[{"serverId":"s1","containerId":"c1","success":true}]})"},
       "ok:1",
       {400, R"({"error":"no targets"})"},
       "ApiException(400): no targets"},
      {"bulkContainerAction without force",
       [](ApiClient& a) {
         // No targets still means a request is sent, and an unforced call must not mention force
         // at all.
         return outcome<std::vector<BulkActionResult>>(a.bulkContainerAction({}, "stop", false),
                                                       count<BulkActionResult>);
       },
       "POST /api/containers/bulk-action HTTP/1.1",
       Sent::Standard,
       R"({"targets":[],"action":"stop"})",
       {200, R"({"results":[]})"},
       "ok:0",
       {403, "forbidden\n", "text/plain"},
       "ApiException(403): forbidden\n"},
      {"inspectContainer",
       [](ApiClient& a) {
         // The image is returned as text to show that the body was really decoded, not just that
         // the status was accepted.
         return outcome<ContainerDetail>(a.inspectContainer("s1", "c1"),
                                         [](auto& d) { return d.image; });
       },
       "POST " + c + "/inspect HTTP/1.1",
       Sent::Standard,
       "",
       {200, R"({"containerId":"c1","image":"busybox"})"},
       "ok:busybox",
       {404, R"({"error":"no such container"})"},
       "ApiException(404): no such container"},
      opRow(
          "containerAction",
          [](ApiClient& a) { return a.containerAction("s1", "c1", "restart", false); },
          "POST " + c + "/action HTTP/1.1", R"({"action":"restart"})"),
      opRow(
          "containerAction forced",
          [](ApiClient& a) { return a.containerAction("s1", "c1", "remove", true); },
          "POST " + c + "/action HTTP/1.1", R"({"action":"remove","force":true})"),
      opRow(
          "cloneContainer", [](ApiClient& a) { return a.cloneContainer("s1", "c1", "web-2"); },
          "POST " + c + "/clone HTTP/1.1", R"({"newName":"web-2"})"),
      opRow(
          "renameContainer", [](ApiClient& a) { return a.renameContainer("s1", "c1", "web-3"); },
          "POST " + c + "/rename HTTP/1.1", R"({"newName":"web-3"})"),
      opRow(
          "updateResourceLimits",
          [](ApiClient& a) {
            // 1.5 CPUs and 512 MiB. The reservation of 0 must appear in the body, as the method
            // has no notion of a limit left out.
            return a.updateResourceLimits("s1", "c1", 1500000000, 536870912, 0, 100);
          },
          "PATCH " + c + "/resources HTTP/1.1",
          R"({"nanoCpus":1500000000,"memoryLimitBytes":536870912,"memoryReservationBytes":0,"pidsLimit":100})"),
      opRow(
          "updateRestartPolicy",
          [](ApiClient& a) { return a.updateRestartPolicy("s1", "c1", "on-failure", 3); },
          "PATCH " + c + "/restart-policy HTTP/1.1",
          R"({"restartPolicyName":"on-failure","restartPolicyMaxRetryCount":3})"),
      opRow(
          "rollbackContainer", [](ApiClient& a) { return a.rollbackContainer("s1", "c1"); },
          "POST " + c + "/rollback HTTP/1.1", ""),
      {"createContainer created",
       [](ApiClient& a) {
         // Not built with opRow because its answers differ: a 201 must count as success too, and
         // the error is plain text instead of JSON. The expected body comes from toJson itself, so
         // the row checks that the configuration is sent, not how it is written.
         return outcome<ContainerOpResult>(a.createContainer("s1", ContainerConfig{}), op);
       },
       "POST /api/servers/s1/containers HTTP/1.1",
       Sent::Standard,
       ContainerConfig{}.toJson().dump(),
       {201, R"({"success":true,"containerId":"new"})"},
       "ok:success@new",
       {502, "bad gateway\n", "text/plain"},
       "ApiException(502): bad gateway\n"},
      {"listImageRollbackHistory",
       [](ApiClient& a) {
         // The error keeps its line end, "not found\n", because this method takes the body as it
         // is.
         return outcome<std::vector<ImageRollbackEntry>>(a.listImageRollbackHistory("s1", "c1"),
                                                         count<ImageRollbackEntry>);
       },
       "GET " + c + "/rollback-history HTTP/1.1",
       Sent::Standard,
       "",
       {200, "[]"},
       "ok:0",
       {404, "not found\n", "text/plain"},
       "ApiException(404): not found\n"},
      {"listContainerEvents",
       [](ApiClient& a) {
         // Unlike the history row above, this error comes as JSON and only its message may remain:
         // "db down".
         return outcome<std::vector<ContainerEvent>>(a.listContainerEvents("s1", "c1"),
                                                     count<ContainerEvent>);
       },
       "GET " + c + "/events HTTP/1.1",
       Sent::Standard,
       "",
       {200, "[]"},
       "ok:0",
       {500, R"({"error":"db down"})"},
       "ApiException(500): db down"},
      {"getContainerInsights without limits",
       [](ApiClient& a) {
         // With no limits the address must have no question mark. The error text loses the blanks
         // and line end around it, which is how serverErrorText differs from rawBody.
         return outcome<ContainerInsights>(a.getContainerInsights("s1", "c1", std::nullopt),
                                           [](auto&) { return std::string("insights"); });
       },
       "GET " + c + "/insights HTTP/1.1",
       Sent::Standard,
       "",
       {200, R"({"stats":null,"anomalies":[]})"},
       "ok:insights",
       {502, " agent offline \n", "text/plain"},
       "ApiException(502): agent offline"},
      {"getContainerInsights with limits",
       [](ApiClient& a) {
         // The last two limits are zero and must still be in the query. The error reply lists two
         // messages, which are joined into "a; b".
         return outcome<ContainerInsights>(
             a.getContainerInsights("s1", "c1", ResourceLimits{1500000000, 536870912, 0, 0}),
             [](auto&) { return std::string("insights"); });
       },
       "GET " + c +
           "/insights?nanoCpus=1500000000&memoryLimitBytes=536870912&memoryReservationBytes=0&"
           "pidsLimit=0 HTTP/1.1",
       Sent::Standard,
       "",
       {200, R"({"stats":null,"anomalies":[]})"},
       "ok:insights",
       {400, R"({"errors":["a","b"]})"},
       "ApiException(400): a; b"},
      {"checkPortConflict",
       [](ApiClient& a) {
         // Reduces the answer to "free" or "conflict"; the port goes out as decimal text in the
         // query.
         return outcome<PortConflictResult>(a.checkPortConflict("s1", 8080, "tcp"), [](auto& p) {
           return std::string(p.conflict ? "conflict" : "free");
         });
       },
       "GET /api/servers/s1/ports/check?hostPort=8080&protocol=tcp HTTP/1.1",
       Sent::Standard,
       "",
       {200, R"({"conflict":false})"},
       "ok:free",
       {400, "bad port\n", "text/plain"},
       "ApiException(400): bad port\n"},
      {"aiConfigured",
       [](ApiClient& a) {
         // The one row whose bad reply is expected to give "ok": a 500 reads as not configured.
         // AiStatusNeverRaisesForAStatus tries further statuses and bodies.
         return outcome<bool>(a.aiConfigured(),
                              [](bool b) { return std::string(b ? "yes" : "no"); });
       },
       "GET /api/ai/status HTTP/1.1",
       Sent::Standard,
       "",
       {200, R"({"configured":true})"},
       "ok:yes",
       {500, "boom", "text/plain"},
       "ok:no"},
      {"analyzeContainerLogs",
       [](ApiClient& a) {
         // A 501 is passed on with the server's own message, so the user can read what has to be
         // set up.
         return outcome<LogAnalysis>(a.analyzeContainerLogs("s1", "c1"),
                                     [](auto& l) { return l.summary; });
       },
       "POST " + c + "/logs/analyze HTTP/1.1",
       Sent::Standard,
       "",
       {200, R"({"summary":"quiet","rootCause":"","recommendation":""})"},
       "ok:quiet",
       {501,
        R"({"error":"AI features are not configured: set ANTHROPIC_API_KEY on the control plane"})"},
       "ApiException(501): AI features are not configured: set ANTHROPIC_API_KEY on the control "
       "plane"},
      {"downloadContainerLogs",
       [since](ApiClient& a) {
         // 09:05:09 at +01:00 becomes 08:05:09Z, with the colons encoded as %3A and all six
         // decimals kept. The missing until leaves no parameter behind.
         return outcome<std::string>(a.downloadContainerLogs("s1", "c1", since, std::nullopt),
                                     same);
       },
       "GET " + c + "/logs/download?since=2025-03-01T08%3A05%3A09.120450Z HTTP/1.1",
       Sent::Standard,
       "",
       {200, "line 1\nline 2\n", "text/plain"},
       "ok:line 1\nline 2\n",
       {404, "no such container\n", "text/plain"},
       "ApiException(404): no such container\n"},
      {"listSchedules",
       [](ApiClient& a) {
         return outcome<std::vector<Schedule>>(a.listSchedules("c1"), count<Schedule>);
       },
       "GET /api/schedules?containerId=c1 HTTP/1.1",
       Sent::Standard,
       "",
       {200, "[]"},
       "ok:0",
       {500, "x\n", "text/plain"},
       "ApiException(500): x\n"},
      {"createSchedule recurring",
       [](ApiClient& a) {
         // The last argument is left to its default, so the body must have a cronExpr and no
         // runOnceAt.
         return outcome<std::string>(
             a.createSchedule("stop", "c1", "web", "recurring", "s1", "0 2 * * *"), same);
       },
       "POST /api/schedules HTTP/1.1",
       Sent::Standard,
       R"({"serverId":"s1","containerId":"c1","containerName":"web","action":"stop","scheduleType":"recurring","cronExpr":"0 2 * * *"})",
       {201, R"({"id":"sch1"})"},
       "ok:sch1",
       {400, "invalid cron expression\n", "text/plain"},
       "ApiException(400): invalid cron expression\n"},
      {"createSchedule once",
       [since](ApiClient& a) {
         // The same instant is passed in the local time of whatever machine runs the test, and
         // must still be sent in UTC. Passing std::nullopt for the cron expression must leave
         // cronExpr out of the body.
         return outcome<std::string>(
             a.createSchedule("start", "c1", "web", "once", "s1", std::nullopt, since.toLocal()),
             same);
       },
       "POST /api/schedules HTTP/1.1",
       Sent::Standard,
       R"({"serverId":"s1","containerId":"c1","containerName":"web","action":"start","scheduleType":"once","runOnceAt":"2025-03-01T08:05:09.120450Z"})",
       {201, R"({"id":"sch2"})"},
       "ok:sch2",
       {400, R"({"error":"in the past"})"},
       "ApiException(400): in the past"},
      {"updateScheduleEnabled",
       [](ApiClient& a) {
         // A 204 has no body, so nothing follows "ok:". False has to be written out in the
         // request, unlike an absent force flag.
         return outcome<Nothing>(a.updateScheduleEnabled("sch1", false), nothing);
       },
       "PATCH /api/schedules/sch1 HTTP/1.1",
       Sent::Standard,
       R"({"enabled":false})",
       {204, ""},
       "ok:",
       {404, "schedule not found\n", "text/plain"},
       "ApiException(404): schedule not found\n"},
      {"deleteSchedule",
       [](ApiClient& a) { return outcome<Nothing>(a.deleteSchedule("sch1"), nothing); },
       "DELETE /api/schedules/sch1 HTTP/1.1",
       Sent::Standard,
       "",
       {204, ""},
       "ok:",
       {404, "schedule not found\n", "text/plain"},
       "ApiException(404): schedule not found\n"},
      {"listContainerAlertRules",
       [](ApiClient& a) {
         // The line end of "internal\n" is gone from the expected error, as the alert rule calls
         // read errors with serverErrorText.
         return outcome<std::vector<ContainerAlertRule>>(a.listContainerAlertRules(),
                                                         count<ContainerAlertRule>);
       },
       "GET /api/container-alert-rules HTTP/1.1",
       Sent::Standard,
       "",
       {200, "[]"},
       "ok:0",
       {500, "internal\n", "text/plain"},
       "ApiException(500): internal"},
      {"createContainerAlertRule",
       [](ApiClient& a) { return outcome<std::string>(a.createContainerAlertRule(rule()), same); },
       "POST /api/container-alert-rules HTTP/1.1",
       Sent::Standard,
       rule().toJson().dump(),
       {201, R"({"id":"r9"})"},
       "ok:r9",
       {400, R"({"error":"threshold out of range"})"},
       "ApiException(400): threshold out of range"},
      {"updateContainerAlertRule",
       [](ApiClient& a) { return outcome<Nothing>(a.updateContainerAlertRule(rule()), nothing); },
       "PUT /api/container-alert-rules/r1 HTTP/1.1",
       Sent::Standard,
       rule().toJson().dump(),
       {204, ""},
       "ok:",
       {404, "alert rule not found\n", "text/plain"},
       "ApiException(404): alert rule not found"},
      {"deleteContainerAlertRule",
       [](ApiClient& a) { return outcome<Nothing>(a.deleteContainerAlertRule("r1"), nothing); },
       "DELETE /api/container-alert-rules/r1 HTTP/1.1",
       Sent::Standard,
       "",
       {204, ""},
       "ok:",
       {403, "forbidden\n", "text/plain"},
       "ApiException(403): forbidden"},
      {"listContainerAlerts open",
       [](ApiClient& a) {
         // The flag false must still send a status, "open", rather than leave the choice to the
         // server.
         return outcome<std::vector<ContainerAlert>>(a.listContainerAlerts(false),
                                                     count<ContainerAlert>);
       },
       "GET /api/container-alerts?status=open HTTP/1.1",
       Sent::Standard,
       "",
       {200, "[]"},
       "ok:0",
       {500, "x", "text/plain"},
       "ApiException(500): x"},
      {"listContainerAlerts all",
       [](ApiClient& a) {
         // Differs from the row before only in the flag, which shows that it alone changes the
         // status sent.
         return outcome<std::vector<ContainerAlert>>(a.listContainerAlerts(true),
                                                     count<ContainerAlert>);
       },
       "GET /api/container-alerts?status=all HTTP/1.1",
       Sent::Standard,
       "",
       {200, "[]"},
       "ok:0",
       {500, "x", "text/plain"},
       "ApiException(500): x"},
      {"acknowledgeContainerAlert",
       [](ApiClient& a) { return outcome<Nothing>(a.acknowledgeContainerAlert("al1"), nothing); },
       "POST /api/container-alerts/al1/acknowledge HTTP/1.1",
       Sent::Standard,
       "",
       {204, ""},
       "ok:",
       {404, "alert not found\n", "text/plain"},
       "ApiException(404): alert not found"},
  };
}

TEST(ApiContainers, RequestShapesAndErrorForms) {
  runRows(rows());
}

// Four answers that aren't a clear yes, two bad statuses and two bodies without a usable flag,
// must each give the value false and no error.
TEST(ApiContainers, AiStatusNeverRaisesForAStatus) {
  FakeServer server;
  ApiClient client(server.baseUrl());
  client.token = "tok";
  int recoveries = 0;
  // Counts how often the client reports a refused login.
  client.onUnauthorized = [&] { ++recoveries; };
  for (Response r : {Response{404, "nope"}, Response{401, "unauthorized"}, Response{200, "{}"},
                     Response{200, R"({"configured":null})"}}) {
    server.respond(r);
    auto v = await(client.aiConfigured());
    // The result itself must be a success; only then is its value looked at below.
    ASSERT_TRUE(v) << r.body;
    EXPECT_FALSE(*v) << r.body;
  }
  // Of the four answers just the 401 counts. Reading it as false does not keep the client from
  // reporting that the login was refused.
  EXPECT_EQ(recoveries, 1);
}

// The fleet list is decoded as it arrives, whatever its length: past the cap
// on a body read whole, with its first rows handed over before the rest; a
// broken answer fails with where it broke.
TEST(ApiContainers, TheFleetListIsReadAsItArrivesWithoutABodyCap) {
  FakeServer server;
  ApiClient client(server.baseUrl());
  client.token = "tok";
  std::string big = "[";
  size_t n = 0;
  // Padding that makes each row over 600 bytes long, so the size wanted is reached with far fewer
  // rows.
  const std::string status(600, 's');
  // Goes 4 MiB past the cap for bodies read whole, so the list can only be read if that cap isn't
  // applied to it.
  while (big.size() < static_cast<size_t>(ApiClient::kMaxBodyBytes) + (4 << 20)) {
    if (n) big += ',';
    // Fifty containers share a server: container 120 is on s2. Container ids count up from c0,
    // which lets the checks below spot a missing or misplaced row.
    big += R"({"serverId":"s)" + std::to_string(n / 50) +
           R"(","serverName":"host","containerId":"c)" + std::to_string(n) +
           R"(","name":"app","state":"running","status":")" + status + R"("})";
    ++n;
  }
  big += "]";
  server.respond({200, big});
  // Filled through a reference while await is running, so it has to be declared before the call
  // and outlive it.
  std::vector<FleetContainer> first;
  auto all = await(client.listContainers(
      {}, [&](std::vector<FleetContainer> rows) { first = std::move(rows); }));
  ASSERT_TRUE(all) << all.error().toString();
  // The full list must contain the rows handed over early as well; they are not taken out of it.
  ASSERT_EQ(all->size(), n);
  // The last id shows that the batches were joined in the order they came.
  EXPECT_EQ(all->back().info.containerId, "c" + std::to_string(n - 1));
  // The first rows are those of the first piece decoded, at most kFirstRows.
  ASSERT_GE(first.size(), 1u);
  // Only a range can be checked, since how many rows the first piece holds depends on how the
  // answer was cut up on its way.
  ASSERT_LE(first.size(), ApiClient::kFirstRows);
  for (size_t i = 0; i < first.size(); ++i)
    EXPECT_EQ(first[i].info.containerId, "c" + std::to_string(i));
  // A call that reads its answer whole says what its cap is.
  auto servers = await(client.listServers());
  // The server still gives the same oversized answer. It is turned down for its length, before its
  // rows could be found to be containers and not servers.
  ASSERT_FALSE(servers);
  EXPECT_EQ(servers.error().toString(), ApiClient::kTooLargeText);

  // Compressed far past what a check for bombs allows (alike containers do,
  // and Qt gives up past 10 MiB at 40 to 1): read all the same.
  std::string alike = "[";
  // Identical rows compress extremely well, which is the point of this part: a small packed body
  // that unpacks to a very long list.
  for (int i = 0; i < 300000; ++i)
    alike +=
        std::string(i ? "," : "") +
        R"({"serverId":"s","serverName":"host","containerId":"c","name":"app","state":"running"})";
  alike += "]";
  std::string packed = gzip::Deflate(alike, 9);
  // Makes sure the test data is what it claims to be, packed to less than a hundredth. At a lower
  // ratio the call below could pass without proving anything.
  ASSERT_GT(alike.size(), packed.size() * 100);
  // The fourth field is the one that holds a reply back, off here; the last names the encoding, so
  // the client has to unpack the body.
  server.respond({200, packed, "application/json", false, "gzip"});
  auto many = await(client.listContainers());
  ASSERT_TRUE(many) << many.error().toString();
  // Rows that are alike must all be kept, not merged into one.
  EXPECT_EQ(many->size(), 300000u);

  // A valid element to put in front of a bad one, so that the position in the error can be seen to
  // be 1 and not just the default 0.
  const std::string one =
      R"({"serverId":"s","serverName":"host","containerId":"c","name":"app","state":"running"})";
  // Four ways for an answer to break: an element of the wrong form, an object in place of the
  // array, an array that stops early, and an element that is too long. The last one has
  // kMaxElementBytes letters in its name alone, so the rest of the element takes it over the
  // limit.
  struct Case {
    std::string body;
    std::string error;  // the start of the error's text
  } cases[] = {
      {"[" + one + R"(,{"serverId":7}])", "[1]: serverId"},
      {R"({"error":"no"})", "the answer is not a JSON array"},
      {"[" + one, "the answer ends before its array does"},
      {"[" + one + R"(,{"name":")" + std::string(ApiClient::kMaxElementBytes, 'x') + R"("}])",
       "element 1 is longer than"},
  };
  for (const auto& c : cases) {
    // Each broken answer comes with status 200, so the failure can only come from reading the
    // body.
    server.respond({200, c.body});
    auto r = await(client.listContainers());
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().kind, ApiError::Kind::Decode);
    // Just the start is compared; the rest of the text is the decoder's own and may change. If it
    // fails, the full error is printed.
    EXPECT_EQ(r.error().error.substr(0, c.error.size()), c.error) << r.error().error;
  }
}

// A fleet's server list, long enough to be decoded off the UI thread, reads
// as a short one does; a broken one fails the same way.
TEST(ApiContainers, ALongServerListReadsAsAShortOne) {
  FakeServer server;
  ApiClient client(server.baseUrl());
  client.token = "tok";
  std::string list = "[";
  // At more than 200 bytes an entry, 3000 of them come to over 600,000 bytes, well beyond the
  // 262,144 asked for below.
  const int n = 3000;
  for (int i = 0; i < n; ++i)
    list += std::string(i ? "," : "") + R"({"id":"s)" + std::to_string(i) + R"(","name":"host-)" +
            std::to_string(i) +
            R"(","hostname":"h","os":"linux","arch":"amd64","agentVersion":"1.0.0",)"
            R"("status":"online","lastHeartbeatAt":"2026-12-01T10:00:00Z",)"
            R"("lastResources":{"cpuPercent":12.5,"memPercent":40.1,"diskPercent":63.2},)"
            R"("createdAt":"2026-01-01T00:00:00Z"})";
  list += "]";
  // Guards the test's purpose: if the entries were ever shortened below this length, the list
  // could be decoded like a short one and the test would no longer cover the long path.
  ASSERT_GT(list.size(), size_t{256} << 10);
  server.respond({200, list});
  auto r = await(client.listServers());
  ASSERT_TRUE(r) << r.error().toString();
  ASSERT_EQ(r->size(), static_cast<size_t>(n));
  // With the size check before it, this shows that the list is complete and that its end is where
  // it belongs.
  EXPECT_EQ(r->back().name, "host-" + std::to_string(n - 1));
  // Cuts off the closing bracket and nothing else. All 3000 entries are intact, yet the answer
  // must be refused as a whole.
  server.respond({200, list.substr(0, list.size() - 1)});
  auto broken = await(client.listServers());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, ApiError::Kind::Decode);
}

// A load given up before its answer never calls back, and its request goes.
TEST(ApiContainers, ACancelledListIsDroppedUnread) {
  FakeServer server;
  ApiClient client(server.baseUrl());
  // The last field, true, makes the server hold this answer back until releaseHeld.
  server.respond({200, "[]", "application/json", true});
  auto load = client.listContainers();
  // Waits until the request has reached the server. Cancelling sooner would test a request that
  // was never sent.
  ASSERT_TRUE(spinUntil([&] { return server.heldCount() == 1; }));
  QObject context;
  bool called = false;
  // Registered before the cancel, so the callback is in place and would run if the answer were
  // still delivered.
  load.then(&context, [&](ApiResult<std::vector<FleetContainer>>) { called = true; });
  load.cancel();
  // Must follow the cancel: the answer is let go only once nobody should want it any more.
  server.releaseHeld();
  // A later call on the same client is answered (the event loop ran past the first).
  server.respond({200, "[]"});
  ASSERT_TRUE(await(client.listContainers()));
  // Checked after the second call has been answered, which gives a late callback from the first
  // every chance to show itself.
  EXPECT_FALSE(called);
}

// The base address ends in /base, but that path is replaced by the /api path, and https becomes
// wss with the port kept. The token comes first in the query, ahead of the parameters of the call.
TEST(ApiContainers, StreamAddresses) {
  ApiClient client("https://cp:8443/base");
  client.token = "t";
  // Three decimals are given and three are expected back, not padded to six.
  Instant since = *Instant::parse("2025-03-01T08:05:09.120Z");
  struct Case {
    QUrl got;
    std::string want;
  } cases[] = {
      {client.containerLogsStreamUri("s1", "c1", std::nullopt, std::nullopt, {}),
       "wss://cp:8443/api/servers/s1/containers/c1/logs/stream?token=t"},
      {client.containerLogsStreamUri("s1", "c1", since, since, {"c2", "c3"}),
       "wss://cp:8443/api/servers/s1/containers/c1/logs/"
       "stream?token=t&since=2025-03-01T08%3A05%3A09.120Z&until=2025-03-01T08%3A05%3A09.120Z&with="
       "c2%2Cc3"},
      {client.containerExecUri("s1", "c1"),
       "wss://cp:8443/api/servers/s1/containers/c1/exec?token=t&cols=80&rows=24"},
      {client.hostExecUri("s1"), "wss://cp:8443/api/servers/s1/exec?token=t&cols=80&rows=24"},
  };
  // Compared in encoded form, so that %3A for the colons and %2C for the comma between c2 and c3
  // count too. A decoded address could hide a wrong encoding.
  for (auto& c : cases) EXPECT_EQ(c.got.toEncoded().toStdString(), c.want);
  // Without a token the parameter must vanish altogether, not stay behind empty.
  client.token.reset();
  EXPECT_EQ(client.hostExecUri("s1").toEncoded().toStdString(),
            "wss://cp:8443/api/servers/s1/exec?cols=80&rows=24");
}

// The fraction has three digits or six. 09.12 is filled up to 09.120, a whole second gets .000,
// and .120450 keeps its microseconds. An offset is worked into the time, so the text ends in Z.
TEST(ApiContainers, UtcText) {
  EXPECT_EQ(utcText(*Instant::parse("2025-03-01T09:05:09.12+01:00")), "2025-03-01T08:05:09.120Z");
  EXPECT_EQ(utcText(*Instant::parse("2025-03-01T08:05:09.120450Z")), "2025-03-01T08:05:09.120450Z");
  EXPECT_EQ(utcText(*Instant::parse("2025-03-01T08:05:09Z")), "2025-03-01T08:05:09.000Z");
}

}  // namespace
}  // namespace vl::app
