// Session, users, access settings and servers: one row per method against the
// scripted server (exact request, accepted status, error form), and the
// password change's token renewal.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/core/api_client.h"
#include "app/core/api_table_testing.h"

namespace vl::app {
namespace {

using testing::await;
using testing::FakeServer;

using namespace testing;

// The getMe row checks the email of this record, and the listUsers row sends it twice to get a
// count of 2.
const std::string kUser =
    R"({"id":"u1","email":"a@example.com","role":"admin","createdAt":"2026-01-02T03:04:05Z"})";
const std::string kServer =
    R"({"id":"s1","name":"web","hostname":"web-1","os":"linux","arch":"amd64","agentVersion":"1.0","status":"online","createdAt":"2026-01-01T00:00:00Z"})";
// The server's own fields lie flat beside `containers` in the answer, yet the decoded record keeps
// them under `server`, which is where the getServerDetail row looks for the name.
const std::string kServerDetail =
    R"({"id":"s1","name":"web","hostname":"web-1","os":"linux","arch":"amd64","agentVersion":"1.0","status":"online","createdAt":"2026-01-01T00:00:00Z","containers":[]})";

// Each row holds, in this order: a label, the call with a function that turns its result into
// text, the expected request line, the expected header set, the expected body, an accepted answer
// with the text it must give, and a refused answer with its error text. A new client method needs
// a row here, and one that takes an optional argument needs a row for each form, as
// updateAccessSettings has.
std::vector<Row> rows() {
  return {
      {"localSession",
       [](ApiClient& c) {
         // The refused answer ends in a line break and the expected error does not, which pins the
         // trimming error form for this method. The login row below expects the line break to
         // survive, which pins the raw form.
         return outcome<std::string>(c.localSession(), [](auto& t) { return t; });
       },
       "POST /api/auth/local-session HTTP/1.1",
       Sent::None,
       "",
       {200, R"({"token":"L"})"},
       "ok:L",
       {403, "local access unavailable: remote client\n", "text/plain"},
       "ApiException(403): local access unavailable: remote client"},
      {"login",
       [](ApiClient& c) {
         // The password contains a double quote, so the row also proves that the body is escaped
         // as JSON and not pasted together.
         return outcome<std::string>(c.login("a@example.com", "p\"w"), [](auto& t) { return t; });
       },
       "POST /api/auth/login HTTP/1.1",
       Sent::JsonOnly,
       R"({"email":"a@example.com","password":"p\"w"})",
       {200, R"({"token":"T"})"},
       "ok:T",
       {401, "invalid email or password\n", "text/plain"},
       "ApiException(401): invalid email or password\n"},
      {"getMe",
       [](ApiClient& c) { return outcome<AppUser>(c.getMe(), [](auto& u) { return u.email; }); },
       "GET /api/auth/me HTTP/1.1",
       Sent::Standard,
       "",
       {200, kUser},
       "ok:a@example.com",
       {500, R"({"error":"x"})"},
       R"(ApiException(500): {"error":"x"})"},
      {"changePassword",
       [](ApiClient& c) { return outcome<Nothing>(c.changePassword("old", "new"), nothing); },
       "POST /api/auth/change-password HTTP/1.1",
       Sent::Standard,
       R"({"currentPassword":"old","newPassword":"new"})",
       {204, ""},
       "ok:",
       {400, "password too short\n", "text/plain"},
       "ApiException(400): password too short\n"},
      {"getAccessSettings",
       [](ApiClient& c) {
         // Dumping the whole object shows that it reaches the caller unchanged, with its members
         // in the order the server sent them. The refused answer is JSON here, and only its
         // `error` text may appear.
         return outcome<Json>(c.getAccessSettings(), [](auto& j) { return j.dump(); });
       },
       "GET /api/settings/access HTTP/1.1",
       Sent::Standard,
       "",
       {200, R"({"requireLocalLogin":false,"localListener":true})"},
       R"(ok:{"requireLocalLogin":false,"localListener":true})",
       {403, R"({"error":"admin only"})"},
       "ApiException(403): admin only"},
      {"updateAccessSettings without password",
       [](ApiClient& c) {
         // With no password the body must lack the key entirely, not carry null. The refused text
         // has blanks on both sides to show that both ends are trimmed.
         return outcome<Json>(c.updateAccessSettings(std::nullopt, true),
                              [](auto& j) { return j.dump(); });
       },
       "PUT /api/settings/access HTTP/1.1",
       Sent::Standard,
       R"({"requireLocalLogin":true})",
       {200, R"({"requireLocalLogin":true})"},
       R"(ok:{"requireLocalLogin":true})",
       {400, " bad request \n", "text/plain"},
       "ApiException(400): bad request"},
      {"updateAccessSettings with password",
       [](ApiClient& c) {
         // The given password follows `requireLocalLogin` in the body. An empty object is a valid
         // answer, so no member of the settings is required by the client.
         return outcome<Json>(c.updateAccessSettings("adm", false),
                              [](auto& j) { return j.dump(); });
       },
       "PUT /api/settings/access HTTP/1.1",
       Sent::Standard,
       R"({"requireLocalLogin":false,"password":"adm"})",
       {200, "{}"},
       "ok:{}",
       {401, R"({"error":"invalid password"})"},
       "ApiException(401): invalid password"},
      {"listUsers",
       [](ApiClient& c) { return outcome<std::vector<AppUser>>(c.listUsers(), count<AppUser>); },
       "GET /api/users HTTP/1.1",
       Sent::Standard,
       "",
       {200, "[" + kUser + "," + kUser + "]"},
       "ok:2",
       {403, "forbidden\n", "text/plain"},
       "ApiException(403): forbidden\n"},
      {"createUser",
       [](ApiClient& c) {
         // The answer has a body, but the result must be the empty text after `ok:`, since only
         // the 201 counts.
         return outcome<Nothing>(c.createUser("v@example.com", "pw", "viewer"), nothing);
       },
       "POST /api/users HTTP/1.1",
       Sent::Standard,
       R"({"email":"v@example.com","password":"pw","role":"viewer"})",
       {201, R"({"id":"u2"})"},
       "ok:",
       {409, "email already in use\n", "text/plain"},
       "ApiException(409): email already in use\n"},
      {"updateUserRole",
       [](ApiClient& c) { return outcome<Nothing>(c.updateUserRole("u1", "admin"), nothing); },
       "PATCH /api/users/u1/role HTTP/1.1",
       Sent::Standard,
       R"({"role":"admin"})",
       {204, ""},
       "ok:",
       {404, "not found\n", "text/plain"},
       "ApiException(404): not found\n"},
      {"resetUserPassword",
       [](ApiClient& c) { return outcome<Nothing>(c.resetUserPassword("u1", "np"), nothing); },
       "POST /api/users/u1/reset-password HTTP/1.1",
       Sent::Standard,
       R"({"password":"np"})",
       {204, ""},
       "ok:",
       {200, "{}"},
       "ApiException(200): {}"},
      {"deleteUser",
       [](ApiClient& c) { return outcome<Nothing>(c.deleteUser("u1"), nothing); },
       "DELETE /api/users/u1 HTTP/1.1",
       Sent::Standard,
       "",
       {204, ""},
       "ok:",
       {400, "cannot delete yourself\n", "text/plain"},
       "ApiException(400): cannot delete yourself\n"},
      {"listServers",
       [](ApiClient& c) { return outcome<std::vector<Server>>(c.listServers(), count<Server>); },
       "GET /api/servers HTTP/1.1",
       Sent::Standard,
       "",
       {200, "[" + kServer + "]"},
       "ok:1",
       {500, "boom\n", "text/plain"},
       "ApiException(500): boom\n"},
      {"getServerDetail",
       [](ApiClient& c) {
         // The refused answer is JSON and must come back whole, braces included. The removeServer
         // row below sends the same kind of answer and expects just the message.
         return outcome<ServerDetail>(c.getServerDetail("s1"),
                                      [](auto& d) { return d.server.name; });
       },
       "GET /api/servers/s1 HTTP/1.1",
       Sent::Standard,
       "",
       {200, kServerDetail},
       "ok:web",
       {404, R"({"error":"server not found"})"},
       R"(ApiException(404): {"error":"server not found"})"},
      {"removeServer",
       [](ApiClient& c) { return outcome<Nothing>(c.removeServer("s1"), nothing); },
       "DELETE /api/servers/s1 HTTP/1.1",
       Sent::Standard,
       "",
       {204, ""},
       "ok:",
       {409,
        R"({"error":"this server's agent is still connected; stop the agent before removing the server"})"},
       "ApiException(409): this server's agent is still connected; stop the agent before removing "
       "the server"},
      {"createEnrollmentToken",
       [](ApiClient& c) {
         // The expiry is printed with milliseconds, so `01:00:00Z` has to turn into
         // `01:00:00.000Z`. That shows it was read as a time and not merely passed on as text.
         return outcome<EnrollmentToken>(c.createEnrollmentToken(), [](auto& t) {
           return t.token + "@" + t.expiresAt.toIsoUtcMillis();
         });
       },
       "POST /api/servers/enroll-token HTTP/1.1",
       Sent::Standard,
       "",
       {200, R"({"token":"E","expiresAt":"2026-12-16T01:00:00Z","installHint":"curl ..."})"},
       "ok:E@2026-12-16T01:00:00.000Z",
       {403, "admin only\n", "text/plain"},
       "ApiException(403): admin only\n"},
      {"getServerMetrics",
       [](ApiClient& c) {
         // `since` must arrive as a query parameter behind the path, and the one sample in the
         // answer gives the count 1.
         return outcome<std::vector<MetricSample>>(c.getServerMetrics("s1", "1h"),
                                                   count<MetricSample>);
       },
       "GET /api/servers/s1/metrics?since=1h HTTP/1.1",
       Sent::Standard,
       "",
       {200,
        R"([{"recordedAt":"2026-12-16T00:00:00Z","cpuPercent":1,"memPercent":2,"diskPercent":3}])"},
       "ok:1",
       {400, "invalid since\n", "text/plain"},
       "ApiException(400): invalid since\n"},
      {"getContainerMetrics",
       [](ApiClient& c) {
         // The space in the container id must be sent as `%20`. An empty list is a good answer
         // with the count 0, not an error.
         return outcome<std::vector<ContainerResourceUsage>>(c.getContainerMetrics("s1", "c 1"),
                                                             count<ContainerResourceUsage>);
       },
       "GET /api/servers/s1/containers/c%201/metrics HTTP/1.1",
       Sent::Standard,
       "",
       {200, "[]"},
       "ok:0",
       {502, "agent offline\n", "text/plain"},
       "ApiException(502): agent offline\n"},
  };
}

TEST(ApiSession, RequestShapesAndErrorForms) {
  runRows(rows());
}

// Covers the error forms that the single removeServer row cannot: plain text, JSON whose `error`
// is not text, and JSON whose `error` is.
TEST(ApiSession, RemoveServerErrorReading) {
  FakeServer server;
  ApiClient client(server.baseUrl());
  // In the second case the blanks around the object must go but the object itself stays, because 5
  // is not a message that can be shown.
  struct Case {
    testing::Response answer;
    std::string error;
  } cases[] = {
      {{500, "internal server error\n", "text/plain"}, "ApiException(500): internal server error"},
      {{404, R"( {"error":5} )"}, R"(ApiException(404): {"error":5})"},
      {{409, R"({"error":"still connected"})"}, "ApiException(409): still connected"},
  };
  for (auto& c : cases) {
    // The answer has to be in place before the call, as the same server and client serve all the
    // cases in turn.
    server.respond(c.answer);
    auto r = await(client.removeServer("s1"));
    // Stops the test if the call succeeded, because reading error() from a result that holds a
    // value is undefined.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().toString(), c.error);
  }
}

// One answer brings a new token and three are successes without one: the member missing, the
// member null, and no body at all. Those three must leave the old token alone and must not call
// the callback.
TEST(ApiSession, PasswordChangeRenewsTheToken) {
  FakeServer server;
  struct Case {
    testing::Response answer;
    std::string token;
    int renewals;
  } cases[] = {
      {{200, R"({"token":"fresh"})"}, "fresh", 1},
      {{200, "{}"}, "old", 0},
      {{200, R"({"token":null})"}, "old", 0},
      {{204, ""}, "old", 0},
  };
  for (auto& c : cases) {
    // A new client for each case, since the first case leaves `fresh` behind and would spoil the
    // check for `old` in the next.
    ApiClient client(server.baseUrl());
    // Starting from a known token lets the cases tell a token that was kept from one that was
    // cleared.
    client.token = "old";
    std::vector<std::string> renewed;
    // Collects each call instead of setting a flag, so a callback that fires twice fails the count
    // below.
    client.onTokenRenewed = [&](const std::string& t) { renewed.push_back(t); };
    server.respond(c.answer);
    // The answer's body is added to the message because the loop gives no other hint about which
    // case failed.
    ASSERT_TRUE(await(client.changePassword("a", "b"))) << c.answer.body;
    EXPECT_EQ(client.token, c.token) << c.answer.body;
    EXPECT_EQ(renewed.size(), static_cast<size_t>(c.renewals)) << c.answer.body;
    if (c.renewals) {
      EXPECT_EQ(renewed[0], "fresh");
      // Later requests carry the new token.
      server.respond({200, "[]"});
      ASSERT_TRUE(await(client.listServers()));
      // The last recorded request is the listServers call just made, not the password change,
      // which still went out under the old token.
      EXPECT_EQ(server.requests.back().header("Authorization"), "Bearer fresh");
    }
  }
}

}  // namespace
}  // namespace vl::app
