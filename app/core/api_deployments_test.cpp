// Deployment, build, request, policy and audit calls: one row per method
// against the scripted server, the gate flags and the maintenance refusal.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/core/api_table_testing.h"

namespace vl::app {
namespace {

using namespace testing;

// Success body shared by the action rows and the compose row. Passed through status() it gives
// "d1:pending_approval", the text those rows expect after "ok:".
const std::string kOutcome = R"({"deploymentId":"d1","status":"pending_approval"})";
// Refusal body with the window flag and the next opening time. It has no member about overriding,
// which the refusal test below relies on when it expects canOverride to be false.
const std::string kWindow =
    R"({"error":"outside the maintenance window","outsideMaintenanceWindow":true,"nextWindow":"2026-12-20T02:00:00Z"})";
// What the table expects for kWindow sent with status 409: the text of its error member, without
// the window details. Those are checked separately in MaintenanceRefusalCarriesItsWindow.
const std::string kWindowText = "ApiException(409): outside the maintenance window";

// Joins both fields so that a single string comparison in a row covers the id and the status.
std::string status(const DeploymentActionOutcome& o) {
  return o.deploymentId + ":" + o.status;
}

// The two answers every governed action row gives.
Row actionRow(const char* name, std::function<Pending<DeploymentActionOutcome>(ApiClient&)> f,
              std::string line, std::string body) {
  // The initializers are positional: name, call, request line, header set, expected body, success
  // reply and its text, failure reply and its text. The call is captured by copy because the row
  // outlives this function.
  return {name,
          [f](ApiClient& c) { return outcome<DeploymentActionOutcome>(f(c), status); },
          std::move(line),
          Sent::Standard,
          std::move(body),
          {202, kOutcome},
          "ok:d1:pending_approval",
          {409, kWindow},
          kWindowText};
}

// Sets an environment on purpose: the promote row needs one to show that the target environment
// replaces it. The compose and metadata rows use the same value.
DeploymentMetadata staging() {
  DeploymentMetadata m;
  m.environment = "staging";
  m.notes = "n";
  return m;
}
// The flags are positional, override first and schedule second. With neither set, no gate member
// appears in the body.
const GateOptions kNoGate{};
const GateOptions kOverride{true, false};
const GateOptions kSchedule{false, true};

// Builds the whole table. Each row ties one client call to the exact request line and body it must
// send, then to a success reply and a failure reply with the text each must produce. Calls with
// optional arguments have several rows. Lambdas that need local data capture it by copy, since the
// rows are used after this function has returned.
std::vector<Row> rows() {
  // B is listed before A so that the expected bodies show insertion order being kept. Sorting the
  // keys anywhere on the way would put A first and fail the rows that use this map.
  TextMap env{{"B", "2"}, {"A", "1"}};
  // Taken from toJson rather than written out, so the rows using it check where the metadata ends
  // up, not how it is serialized.
  const std::string meta = staging().toJson().dump();
  // Strips the outer braces so the members can be spliced into a larger object: {"a":1} has 7
  // characters, and substr(1, 5) leaves "a":1. The metadata must produce at least one member, or
  // the compose row's expected body would contain two commas in a row.
  const std::string metaMembers = meta.substr(1, meta.size() - 2);
  return {
      {"listStacks",
       [](ApiClient& a) {
         // The failure text keeps its final newline, because this call reports the raw body. The
         // next row shows the trimmed form.
         return outcome<std::vector<StackSummary>>(a.listStacks(), count<StackSummary>);
       },
       "GET /api/stacks HTTP/1.1",
       Sent::Standard,
       "",
       {200, "[]"},
       "ok:0",
       {500, "boom\n", "text/plain"},
       "ApiException(500): boom\n"},
      {"listDeployments without filters",
       [](ApiClient& a) {
         // Covers both ways of leaving out a filter, an empty environment and an absent phase.
         // Neither may reach the request line. The failure reply has spaces and a newline around
         // "boom" to show that both ends are trimmed.
         return outcome<std::vector<DeploymentSummary>>(
             a.listDeployments("", false, std::nullopt, ""), count<DeploymentSummary>);
       },
       "GET /api/deployments HTTP/1.1",
       Sent::Standard,
       "",
       {200, "[]"},
       "ok:0",
       {500, " boom \n", "text/plain"},
       "ApiException(500): boom"},
      {"listDeployments with filters",
       [](ApiClient& a) {
         // Every filter is set, which fixes the parameter order, and the space in "web app" must
         // arrive as "+". The JSON failure reply shows that only the text of its error member is
         // reported.
         return outcome<std::vector<DeploymentSummary>>(
             a.listDeployments("production", true, "failed", "web app"), count<DeploymentSummary>);
       },
       "GET /api/deployments?environment=production&phase=failed&q=web+app&includeRemoved=true "
       "HTTP/1.1",
       Sent::Standard,
       "",
       {200, "[]"},
       "ok:0",
       {400, R"({"error":"bad phase"})"},
       "ApiException(400): bad phase"},
      {"getDeploymentDetail",
       [](ApiClient& a) {
         // The describing function returns a fixed word, so this row checks that the reply
         // decodes, not what each field holds. The preview, drift and git report rows work the
         // same way.
         return outcome<DeploymentDetail>(a.getDeploymentDetail("d1"),
                                          [](auto&) { return std::string("detail"); });
       },
       "GET /api/deployments/d1 HTTP/1.1",
       Sent::Standard,
       "",
       {200,
        R"({"id":"d1","name":"web","createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-01T00:00:00Z"})"},
       "ok:detail",
       {404, "deployment not found\n", "text/plain"},
       "ApiException(404): deployment not found"},
      {"previewDeployment",
       [env](ApiClient& a) {
         // An empty object is a sufficient preview reply. The expected failure text ends in a
         // newline, unlike the detail row above, because the preview uses a different error
         // reader.
         return outcome<DeploymentPreview>(a.previewDeployment("f1", env, "s1"),
                                           [](auto&) { return std::string("preview"); });
       },
       "POST /api/deployments/preview HTTP/1.1",
       Sent::Standard,
       R"({"composeFileId":"f1","serverId":"s1","env":{"B":"2","A":"1"}})",
       {200, "{}"},
       "ok:preview",
       {404, "compose file not found\n", "text/plain"},
       "ApiException(404): compose file not found\n"},
      {"createComposeDeployment",
       [env](ApiClient& a) {
         // The expected body is assembled in merge order: base members, metadata members, then the
         // schedule flag. It is compared as text, so a change in the order of the merges breaks
         // this row even when the same members are sent.
         return outcome<DeploymentActionOutcome>(
             a.createComposeDeployment("f1", env, staging(), "s1", kSchedule), status);
       },
       "POST /api/deployments HTTP/1.1",
       Sent::Standard,
       R"({"composeFileId":"f1","serverId":"s1","env":{"B":"2","A":"1"},)" + metaMembers +
           R"(,"scheduleForMaintenanceWindow":true})",
       {202, kOutcome},
       "ok:d1:pending_approval",
       {409, kWindow},
       kWindowText},
      {"createDeployment",
       [](ApiClient& a) { return outcome<std::string>(a.createDeployment({}, "s1", "st1"), same); },
       "POST /api/deployments HTTP/1.1",
       Sent::Standard,
       R"({"stackId":"st1","serverId":"s1","env":{}})",
       {202, R"({"deploymentId":"d9","status":"dispatched"})"},
       "ok:d9",
       {200, R"({"deploymentId":"d9"})"},
       R"(ApiException(200): {"deploymentId":"d9"})"},
      {"deploymentAction",
       [](ApiClient& a) {
         // Dumps the whole reply, so the row shows the object coming back complete and with
         // "success" still ahead of "error", as the server sent them.
         return outcome<Json>(a.deploymentAction("d1", "remove"), [](auto& j) { return j.dump(); });
       },
       "POST /api/deployments/d1/action HTTP/1.1",
       Sent::Standard,
       R"({"action":"remove"})",
       {200, R"({"success":true,"error":""})"},
       R"(ok:{"success":true,"error":""})",
       {400, "unknown action\n", "text/plain"},
       "ApiException(400): unknown action"},
      actionRow(
          "redeployDeployment without gate",
          [](ApiClient& a) { return a.redeployDeployment("d1", kNoGate); },
          "POST /api/deployments/d1/redeploy HTTP/1.1", "{}"),
      actionRow(
          "redeployDeployment with override",
          [](ApiClient& a) { return a.redeployDeployment("d1", kOverride); },
          "POST /api/deployments/d1/redeploy HTTP/1.1", R"({"overrideMaintenanceWindow":true})"),
      actionRow(
          "redeployService",
          [](ApiClient& a) { return a.redeployService("d1", "web api", kNoGate); },
          "POST /api/deployments/d1/services/web%20api/redeploy HTTP/1.1", "{}"),
      actionRow(
          "scaleService", [](ApiClient& a) { return a.scaleService("d1", "a/b", 3, kOverride); },
          "POST /api/deployments/d1/services/a%2Fb/scale HTTP/1.1",
          R"({"replicas":3,"overrideMaintenanceWindow":true})"),
      actionRow(
          "rollbackDeployment to a revision",
          [](ApiClient& a) { return a.rollbackDeployment("d1", kNoGate, 4); },
          "POST /api/deployments/d1/rollback HTTP/1.1", R"({"revision":4})"),
      actionRow(
          "rollbackDeployment without target",
          [](ApiClient& a) { return a.rollbackDeployment("d1", kSchedule); },
          "POST /api/deployments/d1/rollback HTTP/1.1", R"({"scheduleForMaintenanceWindow":true})"),
      actionRow(
          "rollbackDeployment to a commit",
          [](ApiClient& a) {
            // The two nullopt arguments skip revision and versionId to reach gitCommit. The body
            // must then hold that one member, with no nulls for the skipped ones.
            return a.rollbackDeployment("d1", kNoGate, std::nullopt, std::nullopt, "abc");
          },
          "POST /api/deployments/d1/rollback HTTP/1.1", R"({"gitCommit":"abc"})"),
      actionRow(
          "promoteDeployment",
          [](ApiClient& a) {
            // The metadata says "staging" while the target is "production"; the body expected
            // below must carry the target.
            return a.promoteDeployment("d1", "production", kNoGate, staging(), "s2");
          },
          "POST /api/deployments/d1/promote HTTP/1.1",
          [&] {
            // Repeats the assignments of promoteDeployment in the same order, so the expected text
            // matches in member order as well as in content. The lambda is called on the spot and
            // yields a plain string for the row.
            Json j = staging().toJson();
            j["serverId"] = "s2";
            j["environment"] = "production";
            return j.dump();
          }()),
      {"updateDeploymentMetadata",
       [](ApiClient& a) {
         // Success has no content, hence the bare "ok:". The failure reply uses the third error
         // form in this table, an "errors" array, whose single entry becomes the message.
         return outcome<Nothing>(a.updateDeploymentMetadata("d1", staging()), nothing);
       },
       "PATCH /api/deployments/d1/metadata HTTP/1.1",
       Sent::Standard,
       meta,
       {204, ""},
       "ok:",
       {400, R"({"errors":["changeRequest is required"]})"},
       "ApiException(400): changeRequest is required"},
      {"listDeploymentRevisions",
       [](ApiClient& a) {
         // An empty array is a success with zero items, not an error, so the expected text is
         // "ok:0".
         return outcome<std::vector<DeploymentRevision>>(a.listDeploymentRevisions("d1"),
                                                         count<DeploymentRevision>);
       },
       "GET /api/deployments/d1/revisions HTTP/1.1",
       Sent::Standard,
       "",
       {200, "[]"},
       "ok:0",
       {404, "not found\n", "text/plain"},
       "ApiException(404): not found"},
      {"getDeploymentRevision",
       [](ApiClient& a) {
         // The number is used twice: 12 must appear in the request path, and the 12 in "ok:12" is
         // read back from the decoded reply.
         return outcome<DeploymentRevision>(a.getDeploymentRevision("d1", 12),
                                            [](auto& r) { return std::to_string(r.revision); });
       },
       "GET /api/deployments/d1/revisions/12 HTTP/1.1",
       Sent::Standard,
       "",
       {200, R"({"revision":12,"createdAt":"2026-01-01T00:00:00Z"})"},
       "ok:12",
       {404, "revision not found\n", "text/plain"},
       "ApiException(404): revision not found"},
      {"getDeploymentDrift",
       [](ApiClient& a) {
         // The 502 carries a JSON error member, so the message is "agent offline" and not the raw
         // body.
         return outcome<DriftReport>(a.getDeploymentDrift("d1"),
                                     [](auto&) { return std::string("drift"); });
       },
       "GET /api/deployments/d1/drift HTTP/1.1",
       Sent::Standard,
       "",
       {200, R"({"checkedAt":"2026-01-01T00:00:00Z"})"},
       "ok:drift",
       {502, R"({"error":"agent offline"})"},
       "ApiException(502): agent offline"},
      {"getDeploymentGitReport",
       [](ApiClient& a) {
         // The client method takes no id, and the request line has "git-report" directly after
         // /api/deployments.
         return outcome<GitReport>(a.getDeploymentGitReport(),
                                   [](auto&) { return std::string("report"); });
       },
       "GET /api/deployments/git-report HTTP/1.1",
       Sent::Standard,
       "",
       {200, R"({"checkedAt":"2026-01-01T00:00:00Z"})"},
       "ok:report",
       {500, "x\n", "text/plain"},
       "ApiException(500): x"},
      {"listDeploymentBuilds",
       [](ApiClient& a) {
         return outcome<std::vector<ImageBuild>>(a.listDeploymentBuilds("d1"), count<ImageBuild>);
       },
       "GET /api/deployments/d1/builds HTTP/1.1",
       Sent::Standard,
       "",
       {200, "[]"},
       "ok:0",
       {404, "not found\n", "text/plain"},
       "ApiException(404): not found"},
      {"getBuild",
       [](ApiClient& a) {
         // Reports the decoded status, so "ok:running" shows that the field was read and not
         // merely that the reply parsed.
         return outcome<ImageBuild>(a.getBuild("b1"), [](auto& b) { return b.status; });
       },
       "GET /api/builds/b1 HTTP/1.1",
       Sent::Standard,
       "",
       {200,
        R"({"id":"b1","deploymentId":"d1","status":"running","createdAt":"2026-01-01T00:00:00Z"})"},
       "ok:running",
       {404, "build not found\n", "text/plain"},
       "ApiException(404): build not found"},
      {"cancelBuild",
       [](ApiClient& a) { return outcome<Nothing>(a.cancelBuild("b1"), nothing); },
       "POST /api/builds/b1/cancel HTTP/1.1",
       Sent::Standard,
       "",
       {204, ""},
       "ok:",
       {409, R"({"error":"build already finished"})"},
       "ApiException(409): build already finished"},
      {"pushBuild",
       [](ApiClient& a) {
         // The slash in "team/app" stays as it is because the repository is a body member, in
         // contrast to the service "a/b" in the scale row, which is part of the path. The result
         // is the imageRef string alone.
         return outcome<std::string>(a.pushBuild("b1", "reg1", "team/app"), same);
       },
       "POST /api/builds/b1/push HTTP/1.1",
       Sent::Standard,
       R"({"registryId":"reg1","repository":"team/app"})",
       {200, R"({"imageRef":"r.example/team/app:b1"})"},
       "ok:r.example/team/app:b1",
       {502, "push failed\n", "text/plain"},
       "ApiException(502): push failed"},
      {"listDeploymentRequests",
       [](ApiClient& a) {
         // The failure reply has no trailing newline here, and the message matches that of the git
         // report row, whose reply does have one.
         return outcome<std::vector<DeploymentRequest>>(a.listDeploymentRequests(),
                                                        count<DeploymentRequest>);
       },
       "GET /api/deployment-requests HTTP/1.1",
       Sent::Standard,
       "",
       {200, "[]"},
       "ok:0",
       {500, "x", "text/plain"},
       "ApiException(500): x"},
      actionRow(
          "approveDeploymentRequest",
          [](ApiClient& a) { return a.approveDeploymentRequest("rq1", "looks good"); },
          "POST /api/deployment-requests/rq1/approve HTTP/1.1", R"({"comment":"looks good"})"),
      {"rejectDeploymentRequest",
       [](ApiClient& a) { return outcome<Nothing>(a.rejectDeploymentRequest("rq1", ""), nothing); },
       "POST /api/deployment-requests/rq1/reject HTTP/1.1",
       Sent::Standard,
       R"({"comment":""})",
       {204, ""},
       "ok:",
       {403, R"({"error":"cannot reject your own request"})"},
       "ApiException(403): cannot reject your own request"},
      {"cancelDeploymentRequest",
       [](ApiClient& a) {
         // This 409 is plain text without the window flag, so its message is simply the server's
         // text. The status alone does not mean that a maintenance window caused the refusal.
         return outcome<Nothing>(a.cancelDeploymentRequest("rq1", "no"), nothing);
       },
       "POST /api/deployment-requests/rq1/cancel HTTP/1.1",
       Sent::Standard,
       R"({"comment":"no"})",
       {204, ""},
       "ok:",
       {409, "request already decided\n", "text/plain"},
       "ApiException(409): request already decided"},
      {"listEnvironmentPolicies",
       [](ApiClient& a) {
         return outcome<std::vector<EnvironmentPolicy>>(a.listEnvironmentPolicies(),
                                                        count<EnvironmentPolicy>);
       },
       "GET /api/environment-policies HTTP/1.1",
       Sent::Standard,
       "",
       {200, "[]"},
       "ok:0",
       {403, "forbidden\n", "text/plain"},
       "ApiException(403): forbidden"},
      {"updateEnvironmentPolicy",
       [](ApiClient& a) {
         // These settings must stay the same as those in the expected body below, which builds a
         // second policy of its own.
         EnvironmentPolicy p;
         p.environment = "production";
         p.requireApproval = true;
         return outcome<Nothing>(a.updateEnvironmentPolicy(p), nothing);
       },
       "PUT /api/environment-policies/production HTTP/1.1",
       Sent::Standard,
       [] {
         // Serializing a matching policy lets the row check that the complete policy is sent,
         // without spelling out its member names. The environment also has to appear in the
         // request path above.
         EnvironmentPolicy p;
         p.environment = "production";
         p.requireApproval = true;
         return p.toJson().dump();
       }(),
       {204, ""},
       "ok:",
       {400, R"({"error":"bad window"})"},
       "ApiException(400): bad window"},
      {"listAuditEvents first page",
       [](ApiClient& a) {
         // With no cursor and no filter, the limit is the only parameter left in the query.
         return outcome<std::vector<AuditEvent>>(a.listAuditEvents(std::nullopt, std::nullopt, ""),
                                                 count<AuditEvent>);
       },
       "GET /api/audit-events?limit=100 HTTP/1.1",
       Sent::Standard,
       "",
       {200, "[]"},
       "ok:0",
       {403, "forbidden\n", "text/plain"},
       "ApiException(403): forbidden"},
      {"listAuditEvents later page",
       [](ApiClient& a) {
         // Sets the cursor and both filters. "before=42" must come after the filters and ahead of
         // the limit, and the space in the search text becomes "+".
         return outcome<std::vector<AuditEvent>>(a.listAuditEvents(42, "deployment", "rolled back"),
                                                 count<AuditEvent>);
       },
       "GET /api/audit-events?entityType=deployment&q=rolled+back&before=42&limit=100 HTTP/1.1",
       Sent::Standard,
       "",
       {200, "[]"},
       "ok:0",
       {500, "x", "text/plain"},
       "ApiException(500): x"},
  };
}

// Runs the complete table, so covering a further client method normally takes a new row in rows()
// and no new test.
TEST(ApiDeployments, RequestShapesAndErrorForms) {
  runRows(rows());
}

// Looks at the structured error that the table reduces to one line of text. The same 409 reply is
// given to a call that recognises a window refusal and to the preview, which does not.
TEST(ApiDeployments, MaintenanceRefusalCarriesItsWindow) {
  FakeServer server;
  ApiClient client(server.baseUrl());
  // Set once and used by both calls below: the second one expects the same refusal without
  // scripting it again.
  server.respond({409, kWindow});
  auto r = await(client.redeployDeployment("d1", kNoGate));
  // Has to stop the test rather than just record a failure, since the lines below read the error,
  // and a successful result has none.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ApiError::Kind::MaintenanceWindow);
  // Guards the dereference on the next line, which would be invalid if no window had been read.
  ASSERT_TRUE(r.error().nextWindow);
  // The reply gives the time without a fraction, while the formatter prints milliseconds, so
  // ".000" is expected here although kWindow does not contain it.
  EXPECT_EQ(r.error().nextWindow->toIsoUtcMillis(), "2026-12-20T02:00:00.000Z");
  EXPECT_FALSE(r.error().canOverride);
  // The preview never reads a window refusal.
  auto p = await(client.previewDeployment("f1", {}, "s1"));
  ASSERT_FALSE(p);
  // Same status and body as before, yet the kind is Api, because previewDeployment picks out the
  // error member and nothing else.
  EXPECT_EQ(p.error().kind, ApiError::Kind::Api);
  EXPECT_EQ(p.error().error, "outside the maintenance window");
}

// No server is needed because these methods only compute an address.
TEST(ApiDeployments, StreamAddresses) {
  // The base address has a port and a path so that the handling of both is visible: https turns
  // into wss, port 8443 stays, and "/base/" does not appear in the stream address, which starts at
  // /api.
  ApiClient client("https://cp:8443/base/");
  // Set before the addresses are built, since the token has to appear in their query as "token=t".
  client.token = "t";
  EXPECT_EQ(client.deploymentStreamUri("d1").toEncoded().toStdString(),
            "wss://cp:8443/api/deployments/d1/stream?token=t");
  EXPECT_EQ(client.buildStreamUri("b1").toEncoded().toStdString(),
            "wss://cp:8443/api/builds/b1/stream?token=t");
}

}  // namespace
}  // namespace vl::app
