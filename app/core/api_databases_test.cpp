// Database, secret, PostgreSQL administration and backup calls: one row per
// method against the scripted server, and the unsaved-rotation reading.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/core/api_table_testing.h"

namespace vl::app {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Used in three shapes below: alone as a record, inside brackets as a one-element list, and as the
// "credential" member of a rotation reply. A change to it affects all of those rows.
const std::string kCred =
    R"({"id":"c1","name":"tmp","kind":"temporary","createdAt":"2026-01-01T00:00:00Z"})";
// Sent bare for a migration and wrapped in {"deployment":...} for a reconfiguration, matching the
// two reply layouts the client reads.
const std::string kOutcome = R"({"deploymentId":"d1","status":"dispatched"})";

// Reduces a credential to one field, so that a row can compare the decoded result as plain text;
// with kCred it gives "tmp".
std::string credName(const DatabaseCredential& c) {
  return c.name;
}
// Compact serialisation, so expected strings must have no spaces between tokens, as in
// {"version":"16.1"}.
std::string dump(const Json& j) {
  return j.dump();
}
// Gives only the number of elements, not their contents: [{"a":1}] becomes "1".
std::string dumpList(const std::vector<Json>& v) {
  return std::to_string(v.size());
}
// With kOutcome this gives "dispatched", which shows that the outcome was found and decoded at the
// right level of the reply.
std::string status(const DeploymentActionOutcome& o) {
  return o.status;
}

// A read or change that takes the server-error-text form.
Row plain(const char* name, std::function<std::string(ApiClient&)> call, std::string line,
          std::string body, Response success, std::string result) {
  // Each row built here holds two exchanges: a successful reply with the text expected from it,
  // and a fixed 409 whose "error" member must appear in the exception text. Rows for methods that
  // use another error form have to be written out in full instead.
  return {name,
          std::move(call),
          std::move(line),
          Sent::Standard,
          std::move(body),
          std::move(success),
          std::move(result),
          {409, R"({"error":"server not connected"})"},
          "ApiException(409): server not connected"};
}

// Builds the table afresh on each call. Successful results are written as "ok:" followed by the
// formatter's text, so a call that yields nothing is expected as just "ok:".
std::vector<Row> rows() {
  const std::string db = "/api/databases/db1";
  return {
      plain(
          "listDatabaseEngines",
          [](ApiClient& a) {
            // An empty array is a valid success and must give a count of 0, not an error.
            return outcome<std::vector<DatabaseEngine>>(a.listDatabaseEngines(),
                                                        count<DatabaseEngine>);
          },
          "GET /api/database-engines HTTP/1.1", "", {200, "[]"}, "ok:0"),
      plain(
          "listDatabases",
          [](ApiClient& a) {
            return outcome<std::vector<DatabaseInstance>>(a.listDatabases(),
                                                          count<DatabaseInstance>);
          },
          "GET /api/databases HTTP/1.1", "", {200, "[]"}, "ok:0"),
      plain(
          "reconfigureDatabase whole CPUs",
          [](ApiClient& a) {
            // GateOptions{true, false} must add overrideMaintenanceWindow and leave the other flag
            // out of the body altogether. The whole number 2 is passed for cpus and expected as
            // 2.0, since the parameter is a double.
            return outcome<DeploymentActionOutcome>(
                a.reconfigureDatabase("db1", GateOptions{true, false}, 1024, 20, "16", 2), status);
          },
          "PATCH " + db + "/configuration HTTP/1.1",
          R"({"version":"16","memoryMb":1024,"cpus":2.0,"storageGb":20,"overrideMaintenanceWindow":true})",
          {202, R"({"deployment":)" + kOutcome + "}"}, "ok:dispatched"),
      plain(
          "reconfigureDatabase fractional CPUs",
          [](ApiClient& a) {
            // Default gate options must add no members, so the body holds just the four
            // configuration values, and 1.5 must arrive unrounded.
            return outcome<DeploymentActionOutcome>(
                a.reconfigureDatabase("db1", {}, 512, 10, "15", 1.5), status);
          },
          "PATCH " + db + "/configuration HTTP/1.1",
          R"({"version":"15","memoryMb":512,"cpus":1.5,"storageGb":10})",
          {202, R"({"deployment":)" + kOutcome + "}"}, "ok:dispatched"),
      plain(
          "removeDatabase",
          [](ApiClient& a) { return outcome<Nothing>(a.removeDatabase("db1"), nothing); },
          "DELETE " + db + " HTTP/1.1", "", {204, ""}, "ok:"),
      plain(
          "backupDatabase with the instance's setting",
          [](ApiClient& a) {
            // With nullopt the request must have an empty body; the next row passes false and
            // expects it to be sent, which together prove that unset and false stay distinct.
            return outcome<std::string>(a.backupDatabase("db1", std::nullopt), same);
          },
          "POST " + db + "/backups HTTP/1.1", "", {202, R"({"backupId":"bk1"})"}, "ok:bk1"),
      plain(
          "backupDatabase not consistent",
          [](ApiClient& a) { return outcome<std::string>(a.backupDatabase("db1", false), same); },
          "POST " + db + "/backups HTTP/1.1", R"({"consistent":false})",
          {202, R"({"backupId":"bk2"})"}, "ok:bk2"),
      plain(
          "createPostgresLogicalBackup",
          [](ApiClient& a) {
            // Same reply shape as the other backup calls, but a separate route and no request
            // body.
            return outcome<std::string>(a.createPostgresLogicalBackup("db1"), same);
          },
          "POST " + db + "/logical-backups HTTP/1.1", "", {202, R"({"backupId":"bk3"})"}, "ok:bk3"),
      plain(
          "refreshDatabaseFromBackup",
          [](ApiClient& a) {
            // The reply body {} is ignored; only the 202 status counts for this call.
            return outcome<Nothing>(a.refreshDatabaseFromBackup("db1", "bk1"), nothing);
          },
          "POST " + db + "/refresh-from-backup HTTP/1.1", R"({"backupId":"bk1"})", {202, "{}"},
          "ok:"),
      plain(
          "migratePostgresFromBackup",
          [](ApiClient& a) {
            // The mirror of the first reconfigure row: GateOptions{false, true} must add only
            // scheduleForMaintenanceWindow, next to backupId in the same object.
            return outcome<DeploymentActionOutcome>(
                a.migratePostgresFromBackup("db1", "bk1", GateOptions{false, true}), status);
          },
          "POST " + db + "/migrate-from-backup HTTP/1.1",
          R"({"backupId":"bk1","scheduleForMaintenanceWindow":true})", {202, kOutcome},
          "ok:dispatched"),
      {"listBackups",
       [](ApiClient& a) {
         // Written out in full because the failing reply is plain text, and the expected message
         // keeps its final newline. The createBackup and restoreBackup rows that follow are also
         // spelled out; between them they cover a JSON error and a plain-text error for the form
         // those two share.
         return outcome<std::vector<Backup>>(a.listBackups("d1"), count<Backup>);
       },
       "GET /api/deployments/d1/backups HTTP/1.1",
       Sent::Standard,
       "",
       {200, "[]"},
       "ok:0",
       {404, "deployment not found\n", "text/plain"},
       "ApiException(404): deployment not found\n"},
      {"createBackup",
       [](ApiClient& a) { return outcome<std::string>(a.createBackup("d1"), same); },
       "POST /api/deployments/d1/backups HTTP/1.1",
       Sent::Standard,
       "",
       {202, R"({"backupId":"bk4"})"},
       "ok:bk4",
       {409, R"({"error":"server not connected"})"},
       "ApiException(409): server not connected"},
      {"restoreBackup",
       [](ApiClient& a) { return outcome<Nothing>(a.restoreBackup("bk1"), nothing); },
       "POST /api/backups/bk1/restore HTTP/1.1",
       Sent::Standard,
       "",
       {202, "{}"},
       "ok:",
       {409, "backup is not in a restorable state\n", "text/plain"},
       "ApiException(409): backup is not in a restorable state\n"},
      plain(
          "listDatabaseCredentials",
          [](ApiClient& a) {
            // Uses one real element where most list rows use an empty array, so the decoding of a
            // credential inside a list is exercised too.
            return outcome<std::vector<DatabaseCredential>>(a.listDatabaseCredentials("db1"),
                                                            count<DatabaseCredential>);
          },
          "GET " + db + "/credentials HTTP/1.1", "", {200, "[" + kCred + "]"}, "ok:1"),
      plain(
          "createTemporaryCredential truncates to minutes",
          [](ApiClient& a) {
            // 90 seconds is one and a half minutes; the expected ttlMinutes of 1 pins rounding
            // down and would fail if the client rounded up.
            return outcome<DatabaseCredential>(a.createTemporaryCredential("db1", 90s), credName);
          },
          "POST " + db + "/temporary-credentials HTTP/1.1", R"({"ttlMinutes":1})", {201, kCred},
          "ok:tmp"),
      plain(
          "revealSecret",
          [](ApiClient& a) {
            // The generic lambda takes the decoded record by reference and picks out the value, so
            // the row compares the revealed text itself.
            return outcome<RevealedSecret>(a.revealSecret("sec1"), [](auto& s) { return s.value; });
          },
          "POST /api/secrets/sec1/reveal HTTP/1.1", "", {200, R"({"value":"pw"})"}, "ok:pw"),
      plain(
          "downloadSecret",
          [](ApiClient& a) { return outcome<std::string>(a.downloadSecret("sec1"), same); },
          "POST /api/secrets/sec1/download HTTP/1.1", "", {200, "PGPASSWORD=x\n", "text/plain"},
          "ok:PGPASSWORD=x\n"),
      plain(
          "rotateSecret",
          [](ApiClient& a) {
            // Only the fact of success is checked here, with a fixed word in place of the record's
            // contents. The failing cases special to rotation have their own test below.
            return outcome<RotationResult>(a.rotateSecret("sec1"),
                                           [](auto&) { return std::string("rotated"); });
          },
          "POST /api/secrets/sec1/rotate HTTP/1.1", "{}", {200, R"({"credential":)" + kCred + "}"},
          "ok:rotated"),
      plain(
          "revokeSecret",
          [](ApiClient& a) { return outcome<Nothing>(a.revokeSecret("sec1"), nothing); },
          "POST /api/secrets/sec1/revoke HTTP/1.1", "", {204, ""}, "ok:"),
      plain(
          "listSecretGrants",
          [](ApiClient& a) {
            // The grants route is shared by three calls that differ by method: GET here on the
            // collection, PUT and DELETE on one user's entry.
            return outcome<std::vector<SecretGrant>>(a.listSecretGrants("sec1"),
                                                     count<SecretGrant>);
          },
          "GET /api/secrets/sec1/grants HTTP/1.1", "", {200, "[]"}, "ok:0"),
      plain(
          "shareSecret without expiry",
          [](ApiClient& a) {
            // Without an expiry the body must still be an object, {}, and not empty or null.
            return outcome<std::vector<SecretGrant>>(a.shareSecret("sec1", "u2", std::nullopt),
                                                     count<SecretGrant>);
          },
          "PUT /api/secrets/sec1/grants/u2 HTTP/1.1", "{}", {200, "[]"}, "ok:0"),
      plain(
          "shareSecret with expiry",
          [](ApiClient& a) {
            // The time is given at -01:00 and then made local, so the expected UTC text holds only
            // if the client converts it: 23:00 plus one hour is midnight, which also moves the
            // date into 2027. The parse result is dereferenced directly, so the literal must stay
            // valid.
            return outcome<std::vector<SecretGrant>>(
                a.shareSecret("sec1", "u2", Instant::parse("2026-12-31T23:00:00-01:00")->toLocal()),
                count<SecretGrant>);
          },
          "PUT /api/secrets/sec1/grants/u2 HTTP/1.1", R"({"expiresAt":"2027-01-01T00:00:00.000Z"})",
          {200, "[]"}, "ok:0"),
      plain(
          "unshareSecret",
          [](ApiClient& a) { return outcome<Nothing>(a.unshareSecret("sec1", "u2"), nothing); },
          "DELETE /api/secrets/sec1/grants/u2 HTTP/1.1", "", {204, ""}, "ok:"),
      plain(
          "listUserDirectory",
          [](ApiClient& a) {
            // This route is not tied to a database or a secret, so the call takes no id.
            return outcome<std::vector<DirectoryUser>>(a.listUserDirectory(), count<DirectoryUser>);
          },
          "GET /api/users/directory HTTP/1.1", "", {200, "[]"}, "ok:0"),
      plain(
          "postgresOverview",
          [](ApiClient& a) { return outcome<Json>(a.postgresOverview("db1"), dump); },
          "GET " + db + "/postgres/overview HTTP/1.1", "", {200, R"({"version":"16.1"})"},
          R"(ok:{"version":"16.1"})"),
      plain(
          "postgresMetrics",
          [](ApiClient& a) { return outcome<Json>(a.postgresMetrics("db1"), dump); },
          "GET " + db + "/postgres/metrics HTTP/1.1", "", {200, "{}"}, "ok:{}"),
      plain(
          "postgresSizes", [](ApiClient& a) { return outcome<Json>(a.postgresSizes("db1"), dump); },
          "GET " + db + "/postgres/sizes HTTP/1.1", "", {200, "{}"}, "ok:{}"),
      plain(
          "postgresAlerts",
          [](ApiClient& a) {
            // A non-empty array with an arbitrary member shows that elements pass through without
            // a known schema.
            return outcome<std::vector<Json>>(a.postgresAlerts("db1"), dumpList);
          },
          "GET " + db + "/postgres/alerts HTTP/1.1", "", {200, R"([{"a":1}])"}, "ok:1"),
      plain(
          "postgresSessions",
          [](ApiClient& a) {
            return outcome<std::vector<Json>>(a.postgresSessions("db1"), dumpList);
          },
          "GET " + db + "/postgres/sessions HTTP/1.1", "", {200, "[]"}, "ok:0"),
      plain(
          "postgresSlowQueries",
          [](ApiClient& a) {
            return outcome<std::vector<Json>>(a.postgresSlowQueries("db1"), dumpList);
          },
          "GET " + db + "/postgres/slow-queries HTTP/1.1", "", {200, "[]"}, "ok:0"),
      plain(
          "enablePostgresInsights",
          [](ApiClient& a) { return outcome<Nothing>(a.enablePostgresInsights("db1"), nothing); },
          "POST " + db + "/postgres/query-insights/enable HTTP/1.1", "", {204, ""}, "ok:"),
      plain(
          "postgresQuery",
          [](ApiClient& a) {
            // The reply is CSV text, and the expected result repeats it exactly, header line and
            // final newline included, to show that the client does not parse or trim it.
            return outcome<std::string>(a.postgresQuery("db1", "select 1", "app"), same);
          },
          "POST " + db + "/postgres/query HTTP/1.1", R"({"sql":"select 1","database":"app"})",
          {200, "?column?\n1\n", "text/csv"}, "ok:?column?\n1\n"),
      plain(
          "testPostgresConnection",
          [](ApiClient& a) { return outcome<Json>(a.testPostgresConnection("db1"), dump); },
          "POST " + db + "/postgres/connection-test HTTP/1.1", "", {200, R"({"ok":true})"},
          R"(ok:{"ok":true})"),
      plain(
          "postgresCreateDatabase",
          [](ApiClient& a) {
            // Creation puts the name in the body and expects 201, so no path encoding shows up in
            // this row.
            return outcome<Nothing>(a.postgresCreateDatabase("db1", "app"), nothing);
          },
          "POST " + db + "/postgres/databases HTTP/1.1", R"({"name":"app"})", {201, "{}"}, "ok:"),
      plain(
          "postgresDeleteDatabase",
          [](ApiClient& a) {
            // The space in the name must appear as %20 in the request line, which proves that the
            // name is encoded as a path segment.
            return outcome<Nothing>(a.postgresDeleteDatabase("db1", "my app"), nothing);
          },
          "DELETE " + db + "/postgres/databases/my%20app HTTP/1.1", "", {204, ""}, "ok:"),
      plain(
          "postgresCreateUser",
          [](ApiClient& a) {
            // The result is the secretId from a 201 reply; the three strings are distinct, so
            // passing them in the wrong order would change the expected body.
            return outcome<std::string>(a.postgresCreateUser("db1", "bob", "app", "read"), same);
          },
          "POST " + db + "/postgres/users HTTP/1.1",
          R"({"username":"bob","database":"app","permission":"read"})",
          {201, R"({"secretId":"sec9"})"}, "ok:sec9"),
      plain(
          "postgresSetPermission",
          [](ApiClient& a) {
            // A slash in the user name must become %2F. Left as it is, it would split the name
            // into two path segments and reach a different route.
            return outcome<Nothing>(a.postgresSetPermission("db1", "b/ob", "app", "none"), nothing);
          },
          "PUT " + db + "/postgres/users/b%2Fob/permissions HTTP/1.1",
          R"({"database":"app","permission":"none"})", {204, ""}, "ok:"),
      plain(
          "postgresTerminateSession",
          [](ApiClient& a) {
            // The pid is expected in the path as decimal digits, with no request body.
            return outcome<Nothing>(a.postgresTerminateSession("db1", 4242), nothing);
          },
          "POST " + db + "/postgres/sessions/4242/terminate HTTP/1.1", "", {204, ""}, "ok:"),
      plain(
          "postgresSetConnectionLimit",
          [](ApiClient& a) {
            // Checks that -1 is sent unchanged, as a JSON number and not as a string.
            return outcome<Nothing>(a.postgresSetConnectionLimit("db1", "app", -1), nothing);
          },
          "PUT " + db + "/postgres/connection-limit HTTP/1.1", R"({"database":"app","limit":-1})",
          {204, ""}, "ok:"),
  };
}

// Runs the whole table, so a new client method is covered by adding a row and needs no test of its
// own unless it has special error handling.
TEST(ApiDatabases, RequestShapesAndErrorForms) {
  runRows(rows());
}

// Covers the 500 replies to a rotation: the password must survive into the error when the server
// sends one as a string, and the error must be an ordinary one in other cases.
TEST(ApiDatabases, UnsavedRotationKeepsThePassword) {
  // The server is declared first because the client needs its base URL; locals are destroyed in
  // reverse, so the client also goes away before the server.
  FakeServer server;
  ApiClient client(server.baseUrl());
  // The cases run from a full reply, through one with the message missing, to replies whose
  // newPassword is absent, a number or null, and finally a body that is not JSON. Those last four
  // must be plain Api errors, and the non-JSON text is expected without its newline.
  struct Case {
    std::string body;
    ApiError::Kind kind;
    std::string error, password;
  } cases[] = {
      {R"({"error":"vault write failed","newPassword":"Np1"})", ApiError::Kind::UnsavedCredential,
       "vault write failed", "Np1"},
      {R"({"newPassword":"Np2"})", ApiError::Kind::UnsavedCredential, "Rotation could not be saved",
       "Np2"},
      {R"({"error":"unknown engine"})", ApiError::Kind::Api, "unknown engine", ""},
      {R"({"error":"x","newPassword":5})", ApiError::Kind::Api, "x", ""},
      {R"({"error":"x","newPassword":null})", ApiError::Kind::Api, "x", ""},
      {"unknown engine\n", ApiError::Kind::Api, "unknown engine", ""},
  };
  for (auto& c : cases) {
    // The reply is set before the call is made, one for each request, so the loop must keep to a
    // single request per case.
    server.respond({500, c.body});
    auto r = await(client.rotateSecret("sec1"));
    // An ASSERT rather than an EXPECT, because the lines below read r.error(), which is undefined
    // when the result holds a value. The body is printed to show which case failed.
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().kind, c.kind) << c.body;
    EXPECT_EQ(r.error().statusCode, 500);
    // Checks the server's own message when there is one, or the client's fallback text for the
    // case that carries only a password.
    EXPECT_EQ(r.error().error, c.error) << c.body;
    // For ordinary errors the expected password is empty, so a value of the wrong type must not
    // leak into the field as text.
    EXPECT_EQ(r.error().newPassword, c.password) << c.body;
  }
}

TEST(ApiDatabases, MigrationAcceptsOnly202) {
  FakeServer server;
  ApiClient client(server.baseUrl());
  // The body is a perfectly good outcome, so the status alone is what can make this call fail.
  server.respond({200, kOutcome});
  auto r = await(client.migratePostgresFromBackup("db1", "bk1", {}));
  ASSERT_FALSE(r);
  // The error must carry the status actually received, even though 200 is normally a success code.
  EXPECT_EQ(r.error().statusCode, 200);
}

}  // namespace
}  // namespace vl::app
