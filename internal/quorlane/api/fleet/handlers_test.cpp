// The core handlers over real sockets against a real PostgreSQL.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <thread>

#include "internal/quorlane/api/api_testing.h"
#include "internal/quorlane/api/core/records.h"
#include "internal/quorlane/api/fleet/catalog.h"
#include "internal/shared/testsupport/shell_output.h"
#include "internal/shared/testsupport/skip.h"
#include "internal/shared/testsupport/time_scale.h"
#include "internal/shared/text/ids.h"
#include "internal/shared/text/timefmt.h"

namespace vl::api {
namespace {

using testing::APITest;
using json = nlohmann::json;

// Adds a lookup of audit events by action to the API fixture. Tests use it to check what a change
// recorded and that a refused one recorded nothing.
class HandlersTest : public APITest {
 protected:
  // The store's search matches more loosely than by equality, so the rows are filtered again by
  // the exact action. Order is kept as the store gives it, newest first, which is why the tests
  // read the latest event at index 0.
  std::vector<store::AuditEvent> Audit(const std::string& action) {
    auto events = st_->ListAuditEvents(ctx_, {.Search = action});
    EXPECT_TRUE(events) << events.error().Message();
    std::vector<store::AuditEvent> out;
    // On a failed read this loops over an empty list. The failure itself was recorded by the
    // EXPECT above.
    for (auto& e : events.value_or(std::vector<store::AuditEvent>{}))
      if (e.Action == action) out.push_back(e);
    return out;
  }
};

TEST_F(HandlersTest, LoginIssuesTokensAndHidesWhichPartWasWrong) {
  std::string id = NewUser("alice@example.com", "admin");
  std::string token = Login("alice@example.com");
  auto me = Do("GET", "/api/auth/me", token);
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.headers.Get("Content-Type"), "application/json");
  auto j = JSON(me);
  EXPECT_EQ(j["id"], id);
  EXPECT_EQ(j["email"], "alice@example.com");
  EXPECT_EQ(j["role"], "admin");
  // The parsed object sorts its keys, so this list shows which fields there are but not the order
  // in which they were sent. That takes the search in the raw body below.
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"createdAt", "email", "id", "role"}));
  EXPECT_TRUE(me.body.find("\"id\"") < me.body.find("\"createdAt\"")) << "declared order";

  // A NUL ends neither the e-mail nor the password early: the text after it
  // counts, and no account or password has one.
  const std::string nul("\0", 1);
  // An unknown account, a wrong password, an address in other case and the two NUL variants must
  // all get the same answer, or the reply would reveal which addresses exist.
  for (const auto& body :
       {json{{"email", "nobody@example.com"}, {"password", "password1"}},
        json{{"email", "alice@example.com"}, {"password", "wrong-one"}},
        json{{"email", "Alice@example.com"}, {"password", "password1"}},
        json{{"email", "alice@example.com" + nul + "@evil.com"}, {"password", "password1"}},
        json{{"email", "alice@example.com"}, {"password", "password1" + nul + "x"}}}) {
    auto r = Do("POST", "/api/auth/login", "", body.dump());
    EXPECT_EQ(r.status, 401) << body.dump();
    EXPECT_EQ(r.body, "invalid email or password\n");
  }
  // Elsewhere a NUL in a text is a bad request, never a server error.
  auto created =
      Do("POST", "/api/users", token,
         json{{"email", "bob@example.com" + nul}, {"password", "password1"}, {"role", "viewer"}}
             .dump());
  EXPECT_EQ(created.status, 400) << created.body;
  // An empty body, text that isn't JSON, an array and an e-mail of the wrong type: all are refused
  // as a bad body before any account is looked up.
  for (const std::string& bad :
       std::vector<std::string>{"", "not json", "[1]", R"({"email": 5})"}) {
    auto r = Do("POST", "/api/auth/login", "", bad, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "invalid request body\n");
  }
}

TEST_F(HandlersTest, LocalSessionGoesToTheOldestAdminOrSaysWhyNot) {
  std::string first = NewUser("first@example.com", "admin");
  NewUser("second@example.com", "admin");
  // Sent without a token. The session belongs to the admin who was created first, not to the
  // latest.
  auto ok = Do("POST", "/api/auth/local-session");
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto claims = manager_->ParseToken(JSON(ok)["token"].get<std::string>());
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->UserID, first);
  EXPECT_TRUE(claims->Local);
  // No Origin was sent, so no CORS header comes back. The browser case below gets its origin
  // echoed.
  EXPECT_EQ(ok.headers.Get("Access-Control-Allow-Origin"), "");

  // `reason` is the part after "local access unavailable: ", and `name` only labels a failure.
  struct Case {
    std::string name;
    testing::Headers headers;
    std::string reason;
  };
  // Each row spoils one thing about a request that would otherwise be granted, so the reason can
  // be traced to that header. Being on localhost is not enough for an origin: port 3000 is refused
  // here and 8090 accepted below.
  for (const auto& c : std::vector<Case>{
           {"relayed", {{"X-Forwarded-For", "10.0.0.1"}}, "request was relayed by a proxy"},
           {"network host",
            {{"Host", "control.example:8080"}},
            "request is not addressed to localhost"},
           {"foreign origin",
            {{"Origin", "http://localhost:3000"}},
            "browser origin http://localhost:3000 is not an allowed dashboard origin (set "
            "DASHBOARD_ORIGINS)"},
       }) {
    auto r = Do("POST", "/api/auth/local-session", "", "", c.headers);
    EXPECT_EQ(r.status, 403) << c.name;
    EXPECT_EQ(r.body, "local access unavailable: " + c.reason + "\n") << c.name;
  }
  auto browser =
      Do("POST", "/api/auth/local-session", "", "", {{"Origin", "http://localhost:8090"}});
  EXPECT_EQ(browser.status, 200);
  EXPECT_EQ(browser.headers.Get("Access-Control-Allow-Origin"), "http://localhost:8090");

  // Changes the manager directly, without the settings route, so the refusal depends on its flag
  // alone.
  manager_->SetLocalSessionsAllowed(false);
  auto off = Do("POST", "/api/auth/local-session");
  EXPECT_EQ(off.status, 403);
  EXPECT_EQ(off.body, "local access unavailable: login is required on this computer\n");
  // The search stops after the colon because the client's port differs from run to run.
  EXPECT_NE(Logs().find("msg=\"local session refused\" reason=\"login is required on this "
                        "computer\" remote=127.0.0.1:"),
            std::string::npos)
      << Logs();

  // Still bound to loopback, but told that the listener is not a local one, so this flag by itself
  // must cause the refusal.
  StartServer("127.0.0.1:0", false);
  // Allowed again first, or the "login is required" refusal from above could hide the one tested
  // here.
  manager_->SetLocalSessionsAllowed(true);
  auto network = Do("POST", "/api/auth/local-session");
  EXPECT_EQ(network.status, 403);
  EXPECT_EQ(network.body,
            "local access unavailable: the control plane listens on a network address, so login is "
            "required\n");
}

TEST_F(HandlersTest, ChangePasswordEndsEarlierSessionsAndKeepsTheTokenKind) {
  std::string id = NewUser("alice@example.com", "admin");
  std::string old_token = Login("alice@example.com");
  struct Case {
    json body;
    int status;
    std::string text;
  };
  // The limits are tried one step outside: 7 characters where 8 are needed, 73 bytes where 72 are
  // allowed. In the last row the current password is wrong too and the answer is still 400, so the
  // length is checked before the password.
  for (const auto& c : std::vector<Case>{
           {{{"currentPassword", "password1"}, {"newPassword", "short77"}},
            400,
            "new password must be at least 8 characters\n"},
           {{{"currentPassword", "wrong"}, {"newPassword", "longenough"}},
            401,
            "current password is incorrect\n"},
           {{{"currentPassword", "password1"}, {"newPassword", std::string(73, 'x')}},
            400,
            "new password must be at most 72 bytes\n"},
           {{{"currentPassword", "wrong"}, {"newPassword", std::string(73, 'x')}},
            400,
            "new password must be at most 72 bytes\n"},
       }) {
    auto r = Do("POST", "/api/auth/change-password", old_token, c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text);
  }
  EXPECT_EQ(Do("GET", "/api/auth/me", old_token).status, 200) << "failed changes keep the sessions";

  // Exactly eight characters, the shortest password that is accepted.
  auto changed = Do("POST", "/api/auth/change-password", old_token,
                    json{{"currentPassword", "password1"}, {"newPassword", "exactly8"}}.dump());
  ASSERT_EQ(changed.status, 200) << changed.body;
  std::string new_token = JSON(changed)["token"];
  // The change ends the session that made it as well, so the caller has to go on with the token
  // from the answer.
  EXPECT_EQ(Do("GET", "/api/auth/me", old_token).status, 401);
  EXPECT_EQ(Do("GET", "/api/auth/me", new_token).status, 200);
  EXPECT_FALSE(manager_->ParseToken(new_token)->Local);
  Login("alice@example.com", "exactly8");
  auto events = Audit("user.change_password");
  // One event for the one change that succeeded. The four refused attempts are not recorded.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].EntityID, id);
  EXPECT_EQ(events[0].Summary, "Password changed for alice@example.com");
  EXPECT_EQ(events[0].ActorID, id);

  // Through a local session: the replacement is a local token, and a new
  // local session still works afterwards.
  std::string local = JSON(Do("POST", "/api/auth/local-session"))["token"];
  // From here on a local session makes the change. Its replacement must stay local, or a password
  // change would turn it into an ordinary login.
  auto via_local = Do("POST", "/api/auth/change-password", local,
                      json{{"currentPassword", "exactly8"}, {"newPassword", "another-one"}}.dump());
  ASSERT_EQ(via_local.status, 200) << via_local.body;
  EXPECT_TRUE(manager_->ParseToken(JSON(via_local)["token"].get<std::string>())->Local);
  EXPECT_EQ(Do("GET", "/api/auth/me", local).status, 401);
  EXPECT_EQ(Do("POST", "/api/auth/local-session").status, 200);
  auto local_events = Audit("user.change_password");
  // Two by now, newest first, so index 0 is the change made through the local session.
  ASSERT_EQ(local_events.size(), 2u);
  EXPECT_TRUE(local_events[0].LocalSession);
}

TEST_F(HandlersTest, AccessSettingNeedsThePasswordOnlyToRequireLogin) {
  NewUser("alice@example.com", "admin");
  std::string token = Login("alice@example.com");
  auto get = Do("GET", "/api/settings/access", token);
  ASSERT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "{\"requireLocalLogin\":false,\"localListener\":true}\n");

  // A missing value, broken JSON, a string and null share one answer, because none of them yields
  // a boolean.
  for (const std::string& bad : std::vector<std::string>{
           "{}", "nope", R"({"requireLocalLogin": "yes"})", R"({"requireLocalLogin": null})"}) {
    auto r = Do("PUT", "/api/settings/access", token, bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "requireLocalLogin is required\n");
  }
  auto wrong = Do("PUT", "/api/settings/access", token,
                  json{{"requireLocalLogin", true}, {"password", "x"}}.dump());
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, "admin password is incorrect\n");
  // The default of true makes a failed read fail this check too.
  EXPECT_EQ(st_->RequireLocalLogin(ctx_).value_or(true), false);

  auto on = Do("PUT", "/api/settings/access", token,
               json{{"requireLocalLogin", true}, {"password", "password1"}}.dump());
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(on.body, "{\"requireLocalLogin\":true,\"localListener\":true}\n");
  // The setting has to reach the running manager together with the store, otherwise local sessions
  // would go on until a restart.
  EXPECT_FALSE(manager_->LocalSessionsAllowed());
  EXPECT_EQ(Do("POST", "/api/auth/local-session").status, 403);

  // Sent without a password: only the step towards requiring a login asks for one.
  auto off = Do("PUT", "/api/settings/access", token, json{{"requireLocalLogin", false}}.dump());
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_TRUE(manager_->LocalSessionsAllowed());
  auto events = Audit("settings.update_access");
  // The two changes that took effect, newest first. The bad bodies and the wrong password left
  // none.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Summary, "Login no longer required on this computer");
  EXPECT_EQ(events[1].Summary, "Login now required on this computer");
  EXPECT_EQ(json::parse(events[1].Details), json({{"requireLocalLogin", true}}));
  EXPECT_EQ(events[1].EntityType, "settings");
  EXPECT_EQ(events[1].EntityID, "access");
}

TEST_F(HandlersTest, UserAdministrationKeepsAnAdminAndAuditsEveryChange) {
  std::string admin = NewUser("admin@example.com", "admin");
  std::string token = Login("admin@example.com");
  struct Create {
    json body;
    int status;
    std::string text;
  };
  // The first two rows share one message for two causes. The address rows cover a domain without a
  // dot, a trailing dot, a display name and a leading space, and the role is compared with its
  // case. The last row is valid in itself and fails on the address being taken.
  for (const auto& c : std::vector<Create>{
           {{{"email", "v@example.com"}, {"password", "short77"}, {"role", "viewer"}},
            400,
            "email is required and password must be at least 8 characters\n"},
           {{{"email", ""}, {"password", "password1"}, {"role", "viewer"}},
            400,
            "email is required and password must be at least 8 characters\n"},
           {{{"email", "v@localhost"}, {"password", "password1"}, {"role", "viewer"}},
            400,
            "email must be a valid address, like name@example.com\n"},
           {{{"email", "v@example.com."}, {"password", "password1"}, {"role", "viewer"}},
            400,
            "email must be a valid address, like name@example.com\n"},
           {{{"email", "Vic <v@example.com>"}, {"password", "password1"}, {"role", "viewer"}},
            400,
            "email must be a valid address, like name@example.com\n"},
           {{{"email", " v@example.com"}, {"password", "password1"}, {"role", "viewer"}},
            400,
            "email must be a valid address, like name@example.com\n"},
           {{{"email", "v@example.com"}, {"password", "password1"}, {"role", "Viewer"}},
            400,
            "role must be 'admin' or 'viewer'\n"},
           {{{"email", "v@example.com"}, {"password", std::string(73, 'p')}, {"role", "viewer"}},
            400,
            "password must be at most 72 bytes\n"},
           {{{"email", "admin@example.com"}, {"password", "password1"}, {"role", "viewer"}},
            409,
            "email already in use\n"},
       }) {
    auto r = Do("POST", "/api/users", token, c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text) << c.body;
  }
  // The short address and the eight-character password are both the least that passes.
  auto created = Do("POST", "/api/users", token,
                    json{{"email", "a@b.c"}, {"password", "exactly8"}, {"role", "viewer"}}.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  std::string viewer = JSON(created)["id"];
  EXPECT_TRUE(IsUUID(viewer));
  auto other_case =
      Do("POST", "/api/users", token,
         json{{"email", "Admin@example.com"}, {"password", "password1"}, {"role", "admin"}}.dump());
  // Addresses are compared with their case: "Admin@" and "admin@" are two accounts. This one also
  // serves as the second admin further down.
  ASSERT_EQ(other_case.status, 201);
  std::string second_admin = JSON(other_case)["id"];

  auto list = JSON(Do("GET", "/api/users", token));
  // Oldest first, so the admin from the start of the test is at index 0 and the viewer at index 1.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], admin);
  EXPECT_EQ(list[1]["email"], "a@b.c");
  EXPECT_FALSE(list[0].contains("passwordHash"));

  // Setting the role a user already has is not treated as nothing to do: it succeeds and is
  // audited, from viewer to viewer.
  auto same = Do("PATCH", "/api/users/" + viewer + "/role", token, R"({"role":"viewer"})");
  EXPECT_EQ(same.status, 204);
  auto roles = Audit("user.update_role");
  ASSERT_EQ(roles.size(), 1u);
  EXPECT_EQ(roles[0].Summary, "Role of a@b.c changed from viewer to viewer");
  EXPECT_EQ(json::parse(roles[0].Details),
            json({{"email", "a@b.c"}, {"from", "viewer"}, {"to", "viewer"}}));
  EXPECT_EQ(Do("PATCH", "/api/users/" + viewer + "/role", token, R"({"role":"root"})").body,
            "role must be 'admin' or 'viewer'\n");
  // A well-formed ID that belongs to no user.
  EXPECT_EQ(Do("PATCH", "/api/users/" + NewUUID() + "/role", token, R"({"role":"admin"})").status,
            404);

  // Reset: every session of that user ends.
  std::string viewer_token = Login("a@b.c", "exactly8");
  EXPECT_EQ(
      Do("POST", "/api/users/" + viewer + "/reset-password", token, R"({"password":"short"})").body,
      "password must be at least 8 characters\n");
  EXPECT_EQ(Do("POST", "/api/users/" + viewer + "/reset-password", token,
               json({{"password", std::string(73, 'x')}}).dump())
                .body,
            "password must be at most 72 bytes\n");
  EXPECT_EQ(
      Do("POST", "/api/users/" + viewer + "/reset-password", token, R"({"password":"brand-new"})")
          .status,
      204);
  // The token was issued before the reset, so it no longer counts, although it has not expired.
  EXPECT_EQ(Do("GET", "/api/auth/me", viewer_token).status, 401);
  EXPECT_EQ(Audit("user.reset_password")[0].Summary,
            "Password reset for a@b.c; their sessions were signed out");

  // The last admin can be neither demoted nor delete themselves.
  EXPECT_EQ(Do("DELETE", "/api/users/" + admin, token).body, "cannot delete your own account\n");
  // PostgreSQL reads a UUID in either case as the same value. A plain comparison of the text would
  // miss that this is the caller's own account.
  std::string upper = admin;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_EQ(Do("DELETE", "/api/users/" + upper, token).body, "cannot delete your own account\n");
  // Leaves a single admin, which the demotion below depends on.
  ASSERT_EQ(Do("DELETE", "/api/users/" + second_admin, token).status, 204);
  auto deleted = Audit("user.delete");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].Summary, "User Admin@example.com deleted");
  EXPECT_EQ(json::parse(deleted[0].Details),
            json({{"email", "Admin@example.com"}, {"role", "admin"}}));
  auto demote = Do("PATCH", "/api/users/" + admin + "/role", token, R"({"role":"viewer"})");
  EXPECT_EQ(demote.status, 400);
  EXPECT_EQ(demote.body, "cannot demote the last remaining admin\n");
  // Read from the store, so the refusal is shown to have changed nothing and not merely to have
  // been reported.
  EXPECT_EQ(st_->GetUserByID(ctx_, admin)->Role, "admin");
  // The same ID a second time: a deleted user is unknown.
  EXPECT_EQ(Do("DELETE", "/api/users/" + second_admin, token).body, "user not found\n");
  auto creates = Audit("user.create");
  // The two accounts made through the API. Index 1 is the earlier, the viewer. The first admin
  // came from the fixture and has no such event.
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(creates[1].Summary, "User a@b.c created as viewer");
  EXPECT_EQ(creates[1].ActorID, admin);
}

TEST_F(HandlersTest, ServersListGetAndRemoveOnlyWithoutAnAgent) {
  NewUser("admin@example.com", "admin");
  std::string token = Login("admin@example.com");
  // No servers yet gives an empty array, not null.
  EXPECT_EQ(Do("GET", "/api/servers", token).body, "[]\n");
  std::string older = NewServer("older");
  std::string id = NewServer("web-1");
  auto list = JSON(Do("GET", "/api/servers", token));
  ASSERT_EQ(list.size(), 2u);
  // Newest first, unlike the users' list.
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(list[1]["id"], older);
  // Left out until a first heartbeat has arrived, rather than sent as null.
  EXPECT_FALSE(list[0].contains("lastHeartbeatAt"));

  auto detail = Do("GET", "/api/servers/" + id, token);
  ASSERT_EQ(detail.status, 200);
  EXPECT_EQ(JSON(detail)["containers"], json::array());
  EXPECT_EQ(Do("GET", "/api/servers/" + NewUUID(), token).body, "server not found\n");

  {
    // Registering with the dispatcher stands for a connected agent. The session ends with this
    // block, and only then can the removal below succeed.
    auto session = dispatcher_.Register(id);
    auto busy = Do("DELETE", "/api/servers/" + id, token);
    EXPECT_EQ(busy.status, 409);
    // This refusal is a JSON object, while "server not found" is plain text.
    EXPECT_EQ(busy.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(busy.body,
              "{\"error\":\"this server's agent is still connected; stop the agent before removing "
              "the server\"}\n");
  }
  ASSERT_EQ(Do("DELETE", "/api/servers/" + id, token).status, 204);
  EXPECT_EQ(JSON(Do("GET", "/api/servers", token)).size(), 1u);
  // Removal keeps the row and marks it: the server is gone from the list but can still be read by
  // its ID.
  EXPECT_EQ(JSON(Do("GET", "/api/servers/" + id, token))["status"], "removed");
  // For a second removal, however, a removed server counts as missing.
  EXPECT_EQ(Do("DELETE", "/api/servers/" + id, token).body, "server not found\n");
  auto events = Audit("server.remove");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Summary, "Removed server web-1");
  EXPECT_EQ(json::parse(events[0].Details), json({{"hostname", "web-1"}}));
  EXPECT_NE(Logs().find("msg=\"server removed\" server_id=" + id + " name=web-1"),
            std::string::npos);
}

using testsupport::WaitFor;

// The kept lists follow writes of other connections (an installer, an admin's
// SQL, a second control-plane process) once their notification is in, with no
// write of this server in between.
TEST_F(HandlersTest, KeptListsFollowOtherConnectionsWrites) {
  NewUser("admin@example.com", "admin");
  std::string admin = Login("admin@example.com");
  std::string id = NewServer("web-1");
  // Both lists are read through the API, so what is tested is the kept copy that clients get and
  // not the store behind it.
  auto servers = [&] { return JSON(Do("GET", "/api/servers", admin)); };
  auto containers = [&] { return JSON(Do("GET", "/api/containers?serverId=" + id, admin)); };
  // Each case runs its statement outside the server and then polls `shows` until the API reflects
  // it. They build on one another: the container added second is needed for its server's new name
  // in the fourth case and is deleted in the last.
  const struct {
    const char* what;
    std::string sql;
    std::function<bool()> shows;
  } cases[] = {
      {"a server renamed", "UPDATE servers SET name = 'renamed' WHERE id = '" + id + "'",
       [&] { return servers()[0]["name"] == "renamed"; }},
      {"a container added",
       "INSERT INTO server_containers (server_id, container_id, name, state) VALUES ('" + id +
           "', 'c1', 'one', 'running')",
       [&] { return containers().size() == 1; }},
      {"a server added",
       "INSERT INTO servers (name, agent_token_hash, status) VALUES ('web-2', 'h2', 'offline')",
       [&] { return servers().size() == 2; }},
      {"the containers' server renamed",
       "UPDATE servers SET name = 'again' WHERE id = '" + id + "'",
       [&] { return containers()[0]["serverName"] == "again"; }},
      {"a container removed", "DELETE FROM server_containers WHERE server_id = '" + id + "'",
       [&] { return containers().empty(); }},
  };
  // The two reads at the start of each round fill the kept lists. Without them the first poll
  // could read afresh and would prove nothing about the notification.
  for (const auto& c : cases) {
    // Both lists kept as they are now.
    (void)servers();
    (void)containers();
    // All writes less those seen from outside leaves the server's own. If that number moved, one
    // of its own writes might have refreshed the list instead of the notification.
    const uint64_t writes = st_->WriteVersion() - st_->OutsideChanges();
    Sql(c.sql);
    // Polled, because the notification arrives some time after the statement has returned.
    EXPECT_TRUE(WaitFor(std::chrono::seconds(10), c.shows)) << c.what;
    EXPECT_EQ(st_->WriteVersion() - st_->OutsideChanges(), writes)
        << c.what << ": the server wrote";
  }
}

TEST_F(HandlersTest, ServerListIsReadAgainOnlyAfterAWrite) {
  NewUser("admin@example.com", "admin");
  NewUser("viewer@example.com", "viewer");
  std::string admin = Login("admin@example.com"), viewer = Login("viewer@example.com");
  std::string id = NewServer("web-1");
  const std::string first = Do("GET", "/api/servers", admin).body;
  // Admins and viewers get the same text, so one kept answer can serve both.
  EXPECT_EQ(Do("GET", "/api/servers", viewer).body, first);
  // A heartbeat through the store: read again.
  store::ResourceSnapshot snap;
  snap.CPUPercent = 7.5;
  ASSERT_TRUE(st_->RecordHeartbeat(ctx_, id, snap));
  auto list = JSON(Do("GET", "/api/servers", viewer));
  ASSERT_EQ(list.size(), 1u);
  // The admin's read must change as well, although it was the viewer who asked first after the
  // heartbeat.
  EXPECT_NE(Do("GET", "/api/servers", admin).body, first);
  EXPECT_EQ(list[0]["lastResources"]["cpuPercent"], 7.5);
  EXPECT_TRUE(list[0].contains("lastHeartbeatAt"));
  // A new server and a retirement each show at once.
  std::string second = NewServer("web-2");
  // No waiting here: these writes pass through the same store object, so the very next read has to
  // show them.
  EXPECT_EQ(JSON(Do("GET", "/api/servers", admin)).size(), 2u);
  ASSERT_TRUE(st_->RetireServer(ctx_, second));
  EXPECT_EQ(JSON(Do("GET", "/api/servers", admin)).size(), 1u);
}

// The list is served from memory that heartbeat batches update as they
// commit: after each step it must be what a fresh read of the store renders.
TEST_F(HandlersTest, ServerListFromMemoryIsAFreshRenderAfterEachChange) {
  NewUser("admin@example.com", "admin");
  std::string admin = Login("admin@example.com");
  std::vector<std::string> ids = {NewServer("web-1"), NewServer("web-2"), NewServer("web-3")};
  // The expected text: rows read from the store just now, encoded by the same function, plus the
  // newline that ends the route's answer.
  auto fresh = [&] {
    auto servers = st_->ListServers(ctx_);
    EXPECT_TRUE(servers) << servers.error().Message();
    return EncodeServerList(servers.value_or(std::vector<store::Server>{})) + "\n";
  };
  double cpu = 0;
  // Sends one heartbeat per named server as a single batch. `hbs` gets its full size before
  // pointers into it are taken, since growing it later would move the elements and leave the
  // pointers dangling.
  auto batch = [&](const std::vector<std::string>& of, bool withList) {
    std::vector<store::HeartbeatWrite> hbs(of.size());
    std::vector<const store::HeartbeatWrite*> ptrs;
    for (size_t i = 0; i < of.size(); ++i) {
      hbs[i].ServerID = of[i];
      // The load climbs by 1.25 per write, so the first batch of three stores 1.25, 2.5 and 3.75,
      // and a list that missed a batch shows older numbers. The very small disk value and 2^40
      // bytes, more than 32 bits hold, check that both renderings write numbers alike.
      hbs[i].Snapshot = {.CPUPercent = cpu += 1.25,
                         .MemPercent = 40,
                         .DiskPercent = 1e-7,
                         .TotalMemoryBytes = uint64_t{1} << 40,
                         .NumCPUs = 8,
                         .UsedMemoryBytes = 12345};
      // Without a list the field stays unset, which is not the same as reporting an empty list of
      // containers.
      if (withList)
        hbs[i].Containers =
            std::vector<store::ContainerState>{{.ContainerID = "c1", .Name = "one", .State = "up"}};
      ptrs.push_back(&hbs[i]);
    }
    // One result comes back per heartbeat, so a single refused row in a batch is noticed.
    for (auto& r : st_->WriteHeartbeats(ctx_, ptrs)) EXPECT_TRUE(r) << r.error().Message();
  };
  // The steps run in order on shared state: the enrollment adds a fourth ID that later steps use,
  // and the retired server stays in `ids` so that a batch can still name it.
  struct Step {
    const char* what;
    std::function<void()> run;
  } steps[] = {
      {"first read", [] {}},
      {"a batch of every server", [&] { batch(ids, false); }},
      {"a batch with lists",
       [&] {
         // Leaves out the middle server, so a batch for some of the rows must keep the others as
         // they were.
         batch({ids[0], ids[2]}, true);
       }},
      {"a lone heartbeat",
       [&] { ASSERT_TRUE(st_->RecordHeartbeat(ctx_, ids[1], {.CPUPercent = 3})); }},
      {"an enrollment", [&] { ids.push_back(NewServer("web-4")); }},
      {"a batch with the new server", [&] { batch(ids, false); }},
      {"a retirement", [&] { ASSERT_TRUE(st_->RetireServer(ctx_, ids[0])); }},
      {"a batch naming the retired server", [&] { batch(ids, true); }},
      {"an inventory replaced", [&] { ASSERT_TRUE(st_->ReplaceContainers(ctx_, ids[1], {})); }},
      {"batches and reads at once",
       [&] {
         // The two writers have different servers, and a reader asks for the list meanwhile. Its
         // answers are checked for their status alone, because their content depends on timing.
         std::vector<std::thread> ts;
         std::vector<std::string> one = {ids[1]}, others = {ids[2], ids[3]};
         ts.emplace_back([&] {
           for (int i = 0; i < 20; ++i) batch(one, i % 2 == 0);
         });
         ts.emplace_back([&] {
           for (int i = 0; i < 20; ++i) batch(others, false);
         });
         ts.emplace_back([&] {
           for (int i = 0; i < 20; ++i) EXPECT_EQ(Do("GET", "/api/servers", admin).status, 200);
         });
         // The comparison after this step needs the writers to have finished.
         for (auto& t : ts) t.join();
       }},
  };
  for (const auto& step : steps) {
    step.run();
    // The route is asked first or the store first, the result must be the same, as nothing writes
    // in between.
    EXPECT_EQ(Do("GET", "/api/servers", admin).body, fresh()) << step.what;
  }
  // A rename by another connection, then a batch: the list read again holds
  // both, the rename and the batch's values.
  const uint64_t outside = st_->OutsideChanges();
  // The batch follows without waiting for the rename's notification, so it may well update a list
  // that still has the old name. Neither change may wipe out the other.
  Sql("UPDATE servers SET name = 'renamed' WHERE id = '" + ids[2] + "'");
  batch({ids[2]}, false);
  // Waits until the outside change has been counted, after which the list must contain it.
  ASSERT_TRUE(WaitFor(std::chrono::seconds(10), [&] { return st_->OutsideChanges() > outside; }));
  auto list = JSON(Do("GET", "/api/servers", admin));
  // web-1 was retired, which leaves web-4, web-3 and web-2, newest first. Index 1 is therefore
  // web-3, the renamed ids[2].
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1]["name"], "renamed");
  EXPECT_EQ(list[1]["lastResources"]["cpuPercent"], cpu);
  EXPECT_EQ(Do("GET", "/api/servers", admin).body, fresh());
  // One more enrollment shows that the list still follows writes after it was read again.
  ids.push_back(NewServer("web-5"));
  EXPECT_EQ(Do("GET", "/api/servers", admin).body, fresh());
}

// With users' states kept (as the server runs), a role change, a password
// reset and a deletion through the API end access on the very next request,
// and the same changes by another connection once their notification is in.
TEST_F(HandlersTest, KeptUsersLoseAccessAtOnce) {
  // Each user has one part: `second` is demoted and then deleted, `viewer` has the password reset,
  // `third` is changed from outside, and `first` carries out the changes and must keep access
  // throughout.
  std::string first = NewUser("first@example.com", "admin");
  std::string second = NewUser("second@example.com", "admin");
  std::string viewer = NewUser("viewer@example.com", "viewer");
  std::string third = NewUser("third@example.com", "admin");
  UseKeptUsers();
  NewServer("web-1");
  std::string admin = Login("first@example.com");
  std::string b = Login("second@example.com");
  std::string v = Login("viewer@example.com");
  std::string c = Login("third@example.com");
  auto status = [&](const std::string& target, const std::string& token) {
    return Do("GET", target, token).status;
  };
  // A first request with each token fills the kept states, so the count taken next starts from
  // there.
  for (const auto& t : {admin, b, v, c}) ASSERT_EQ(status("/api/servers", t), 200);
  const uint64_t live = kept_users_->LiveLookups();
  // Twelve requests, and not one may cause another live lookup.
  for (int i = 0; i < 3; ++i)
    for (const auto& t : {admin, b, v, c}) EXPECT_EQ(status("/api/servers", t), 200);
  EXPECT_EQ(kept_users_->LiveLookups(), live) << "answered from what was kept";
  auto got = Do("GET", "/api/servers", v);
  auto head = Do("HEAD", "/api/servers", v);
  EXPECT_EQ(head.status, 200);
  // HEAD announces the length of the body that GET would send, but sends none.
  EXPECT_EQ(head.headers.Get("Content-Length"), std::to_string(got.body.size()));
  EXPECT_EQ(head.body, "");
  // This route is closed to viewers, so it shows the role in use, while /api/servers only shows
  // whether the session is still accepted.
  EXPECT_EQ(status("/api/compose-files", b), 200);

  // This server's own writes: seen by the next request, with no wait.
  ASSERT_EQ(Do("PATCH", "/api/users/" + second + "/role", admin, R"({"role":"viewer"})").status,
            204);
  // A demotion takes away the admin's routes but doesn't end the session: the token is read with
  // the new role.
  EXPECT_EQ(status("/api/compose-files", b), 403);
  EXPECT_EQ(status("/api/servers", b), 200);
  ASSERT_EQ(
      Do("POST", "/api/users/" + viewer + "/reset-password", admin, R"({"password":"brand-new"})")
          .status,
      204);
  // After a reset the token itself is refused, so this is 401 and not 403.
  EXPECT_EQ(status("/api/servers", v), 401);
  ASSERT_EQ(Do("DELETE", "/api/users/" + second, admin).status, 204);
  EXPECT_EQ(status("/api/servers", b), 401);

  // Another connection's: within the notification's way here.
  auto outside = [&](const std::string& sql, const std::string& token, int want) {
    // Proves that the token works beforehand, and has the user's state kept, before the outside
    // statement makes it stale.
    EXPECT_EQ(status("/api/servers", token), 200);
    Sql(sql);
    EXPECT_TRUE(WaitFor(std::chrono::seconds(10), [&] {
      // Both routes must refuse within one poll, so an answer from a stale state on either of them
      // keeps the wait going.
      return status("/api/servers", token) == want && status("/api/compose-files", token) == want;
    })) << sql;
  };
  // Raising the version invalidates the tokens issued under the old one.
  outside("UPDATE users SET session_version = session_version + 1 WHERE id = '" + third + "'", c,
          401);
  // A new login carries the raised version and works again, so the deletion starts from a valid
  // session.
  std::string again = Login("third@example.com");
  outside("DELETE FROM users WHERE id = '" + third + "'", again, 401);
  // The other user's changes must not cost this admin the session.
  EXPECT_EQ(status("/api/servers", admin), 200);
}

TEST_F(HandlersTest, EnrollmentTokensAreOneHourSecretsStoredAsDigests) {
  NewUser("admin@example.com", "admin");
  NewUser("viewer@example.com", "viewer");
  std::string token = Login("admin@example.com");
  auto a = Do("POST", "/api/servers/enroll-token", token);
  auto b = Do("POST", "/api/servers/enroll-token", token);
  ASSERT_EQ(a.status, 200) << a.body;
  auto ja = JSON(a), jb = JSON(b);
  std::string ta = ja["token"];
  // The token's full length, in characters.
  EXPECT_EQ(ta.size(), 64u);
  EXPECT_NE(ta, jb["token"].get<std::string>());
  auto expires = ParseRFC3339(ja["expiresAt"].get<std::string>());
  ASSERT_TRUE(expires);
  // Measured after the answer arrived, so slightly less than an hour is left. The range allows one
  // minute for a slow run.
  auto ahead = *expires - std::chrono::system_clock::now();
  EXPECT_GT(ahead, std::chrono::minutes(59));
  EXPECT_LE(ahead, std::chrono::minutes(60));
  // The host remains a placeholder for the person installing to fill in, while the token is
  // already in the command.
  EXPECT_EQ(ja["installHint"],
            "curl -fsSL " + std::string(kDefaultAgentInstallScriptURL) +
                " | sudo sh -s -- --server=<control-plane-host>:8443 --token=" + ta);
  // Both tokens last equally long, so ordering by expiry puts the one issued first at index 0.
  auto rows = Sql("SELECT token_hash FROM enrollment_tokens ORDER BY expires_at");
  ASSERT_EQ(rows.size(), 2u);
  // The table holds the digest alone. The token can't be recovered from it and is shown just once,
  // in the answer.
  EXPECT_EQ(rows[0].Text(0), Sha256Hex(ta));
  EXPECT_EQ(Logs().find(ta), std::string::npos) << "the token must never be logged";
  EXPECT_EQ(Do("POST", "/api/servers/enroll-token", Login("viewer@example.com")).status, 403);
}

TEST_F(HandlersTest, MetricsHonourTheSinceWindow) {
  NewUser("admin@example.com", "admin");
  std::string token = Login("admin@example.com");
  std::string id = NewServer();
  auto now = std::chrono::system_clock::now();
  // Three samples for the server and for container c1, at 120, 20 and 1 minutes ago. The windows
  // below differ in how many of them they reach.
  for (auto ago : {std::chrono::minutes(120), std::chrono::minutes(20), std::chrono::minutes(1)}) {
    ASSERT_TRUE(st_->InsertMetricSample(ctx_, id, now - ago,
                                        {.CPUPercent = 1.5, .MemPercent = 2, .DiskPercent = 3}));
    ASSERT_TRUE(
        st_->InsertContainerMetricSample(ctx_, id, now - ago, {.ContainerID = "c1", .PIDs = 4}));
  }
  // Belongs to another container on the same server, and would raise c1's counts if the route
  // didn't filter by container.
  ASSERT_TRUE(st_->InsertContainerMetricSample(ctx_, id, now, {.ContainerID = "c2"}));
  struct Case {
    std::string query;
    int status;
    size_t count;
  };
  // 3h reaches back 180 minutes and finds all three samples. 1h30m is 90 minutes and misses the
  // one at 120, as does the default window. A negative duration puts the start in the future, so
  // nothing matches, and "90" is refused for lack of a unit.
  for (const auto& c : std::vector<Case>{{"", 200, 2},
                                         {"?since=30m", 200, 2},
                                         {"?since=3h", 200, 3},
                                         {"?since=1h30m", 200, 2},
                                         {"?since=-1h", 200, 0},
                                         {"?since=90", 400, 0},
                                         {"?since=soon", 400, 0}}) {
    // Both metrics routes must read the parameter alike, so each query is run against the two of
    // them.
    for (const std::string& base : std::vector<std::string>{
             "/api/servers/" + id + "/metrics", "/api/servers/" + id + "/containers/c1/metrics"}) {
      auto r = Do("GET", base + c.query, token);
      EXPECT_EQ(r.status, c.status) << base << c.query;
      if (c.status == 400) {
        EXPECT_EQ(r.body, "invalid since duration\n");
      } else {
        EXPECT_EQ(JSON(r).size(), c.count) << base << c.query << " " << r.body;
      }
    }
  }
  auto samples = JSON(Do("GET", "/api/servers/" + id + "/metrics?since=3h", token));
  EXPECT_EQ(samples[0]["cpuPercent"], 1.5);
  // Oldest first. The times are compared as text, which works because they are written year first.
  EXPECT_LT(samples[0]["recordedAt"].get<std::string>(),
            samples[2]["recordedAt"].get<std::string>());
  auto usage = Do("GET", "/api/servers/" + id + "/containers/c1/metrics?since=30m", token);
  // Looks at the raw body, since parsing would lose the order of the fields.
  EXPECT_TRUE(usage.body.starts_with("[{\"containerId\":\"c1\",\"recordedAt\":")) << usage.body;
  // An unknown server has no samples, and that is an empty list here rather than a 404.
  EXPECT_EQ(Do("GET", "/api/servers/" + NewUUID() + "/metrics", token).body, "[]\n");
}

TEST_F(HandlersTest, HealthReportsTheDatabase) {
  auto ok = Do("GET", "/api/health");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"service\":\"vantorelwick\",\"status\":\"ready\",\"version\":\"1.0.0\"}\n");
  EXPECT_EQ(Do("HEAD", "/api/health").status, 200);

  // The database goes away: no new connections, the pooled ones are cut.
  Sql("ALTER DATABASE \"" + db_->Name() + "\" WITH ALLOW_CONNECTIONS false", true);
  // Runs after new connections were forbidden. The other way round, the pool could reconnect
  // between the two statements and the check would still succeed.
  Sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + db_->Name() +
          "'",
      true);
  auto started = Clock::now();
  auto down = Do("GET", "/api/health");
  // The check has to give up on its own within a bounded time, which is scaled for slow machines.
  EXPECT_LT(Clock::now() - started, testsupport::Scaled(std::chrono::seconds(3)));
  EXPECT_EQ(down.status, 503);
  // The version is left out when the database can't be reached.
  EXPECT_EQ(down.body, "{\"service\":\"vantorelwick\",\"status\":\"unavailable\"}\n");
  // Undone at the end, because otherwise the database would go on refusing connections.
  Sql("ALTER DATABASE \"" + db_->Name() + "\" WITH ALLOW_CONNECTIONS true", true);
}

// Checks arrive without pause from several clients (and so share pings) while
// the database goes away: every check sent after it went is answered 503, none
// by a ping begun before, and checks are ready again once it is back.
TEST_F(HandlersTest, SharedHealthPingsNeverAnswerFromBeforeTheDatabaseWent) {
  const std::string db = db_->Name();
  // The processes serving this database, without the one that runs the query, which must not be
  // stopped along with them.
  auto backends = [&] {
    std::vector<int> pids;
    auto rows = Sql(
        "SELECT pid FROM pg_stat_activity WHERE datname = '" + db + "' AND pid <> pg_backend_pid()",
        true);
    for (size_t i = 0; i < rows.size(); ++i) pids.push_back(std::stoi(rows[i].Text(0)));
    return pids;
  };
  // Two ways for a database to vanish: ended backends close their connections, so a ping fails
  // quickly, while paused ones keep them open and never answer, so a ping hangs until it times
  // out.
  struct Way {
    const char* name;
    bool pause;  // the backends are stopped rather than ended
  };
  for (const Way& way : {Way{"connections refused, backends ended", false},
                         Way{"connections refused, backends paused", true}}) {
    SCOPED_TRACE(way.name);
    if (way.pause && geteuid() != 0) continue;  // stopping PostgreSQL's processes needs root
    constexpr int kClients = 6;
    // `gone` marks the moment from which answers are judged, and `stop` ends the client threads.
    std::atomic<bool> gone{false}, stop{false};
    std::atomic<int> ready{0};
    // Each thread appends to its own element, and the main thread reads them after the join, so
    // they need no lock.
    std::vector<std::vector<httpserver::testing::ClientResponse>> after(kClients);
    // Atomic counters beside the lists, because the main thread watches progress while the clients
    // are still appending.
    std::vector<std::atomic<size_t>> answered_after(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        while (!stop) {
          // Read before the request is sent. A check already under way when the database went may
          // rightly be answered 200, so only those sent afterwards are collected.
          bool sent_after = gone.load();
          auto r = httpserver::testing::Fetch(addr_, "GET", "/api/health", {}, "");
          // A request that got no answer is simply tried again and counts for neither side.
          if (!r) continue;
          if (sent_after) {
            after[i].push_back(*r);
            ++answered_after[i];
          } else if (r->status == 200) {
            ++ready;
          }
        }
      });
    }
    // Polls every 10 ms up to 3000 times, about 30 seconds, and then reports whether the condition
    // holds.
    auto settle = [&](auto cond) {
      for (int i = 0; i < 3000 && !cond(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return cond();
    };
    // Two hundred good answers first, so that the checks are in full flow when the database goes.
    bool warmed = settle([&] { return ready.load() >= 200; });
    std::vector<int> paused;
    if (warmed) {
      Sql("ALTER DATABASE \"" + db + "\" WITH ALLOW_CONNECTIONS false", true);
      if (way.pause) {
        // Collected once new connections are refused, so no backend can appear after the list was
        // made.
        paused = backends();
        for (int pid : paused) ::kill(pid, SIGSTOP);
      } else {
        Sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + db + "'",
            true);
      }
      // Set only when the database is out of reach by either way. Any earlier, a check marked as
      // late could still find it up.
      gone = true;
      settle([&] {
        for (auto& n : answered_after)
          if (n < 3) return false;
        return true;
      });
    }
    // From here to the end of the cleanup nothing may return early: destroying a thread that was
    // not joined ends the program, and paused backends would stay stopped.
    stop = true;
    for (auto& t : clients) t.join();
    // Empty unless backends were paused, so nothing happens in the other case.
    for (int pid : paused) ::kill(pid, SIGCONT);
    Sql("ALTER DATABASE \"" + db + "\" WITH ALLOW_CONNECTIONS true", true);
    // Put off until after the cleanup, because ASSERT leaves the function.
    ASSERT_TRUE(warmed) << "no run of ready checks before the database went";
    size_t answered = 0;
    for (auto& a : after) {
      EXPECT_GE(a.size(), 3u);
      for (auto& r : a) {
        ++answered;
        EXPECT_EQ(r.status, 503) << r.body;
        EXPECT_EQ(r.body, "{\"service\":\"vantorelwick\",\"status\":\"unavailable\"}\n");
      }
    }
    // Six clients with three answers each, 18 at least, so the loop above can't pass by having had
    // nothing to check.
    EXPECT_GE(answered, 3u * kClients);
    // Back: the checks find the database again (through the pool at first,
    // then on a connection of their own once more).
    bool back = settle([&] { return Do("GET", "/api/health").status == 200; });
    // Recovery may take a moment, and the poll allows for it. After that, 20 checks in a row must
    // be ready, which rules out a service that wavers between the two.
    EXPECT_TRUE(back);
    int again = 0;
    for (int i = 0; i < 20; ++i) again += Do("GET", "/api/health").status == 200;
    EXPECT_EQ(again, 20);
  }
}

TEST_F(HandlersTest, CatalogIsSeededOnceAndViewersSeeNoCompose) {
  // Two servers starting at once seed the catalog once.
  auto a = std::async(std::launch::async, [&] { return SeedCatalog(ctx_, log::Logger(), *st_); });
  // std::launch::async puts each call on a thread of its own. Without it the library could defer
  // them to get(), one after the other.
  auto b = std::async(std::launch::async, [&] { return SeedCatalog(ctx_, log::Logger(), *st_); });
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  // A third run finds a full catalog, which is success and not an error.
  ASSERT_TRUE(SeedCatalog(ctx_, log::Logger(), *st_));
  // Four entries, not eight or twelve. A failed count gives 0 and fails as well.
  EXPECT_EQ(st_->CountStacks(ctx_).value_or(0), 4);

  NewUser("admin@example.com", "admin");
  NewUser("viewer@example.com", "viewer");
  auto admin = JSON(Do("GET", "/api/stacks", Login("admin@example.com")));
  ASSERT_EQ(admin.size(), 4u);
  std::vector<std::string> names;
  for (auto& s : admin) names.push_back(s["name"]);
  // Not the seeding order: the two "ai" stacks come first, then "database", then "web", and within
  // "ai" the names are in order.
  EXPECT_EQ(names, (std::vector<std::string>{"ollama", "qdrant", "postgres-db", "nginx-hello"}));
  const auto& pg = admin[2];
  // The parsed objects are compared, so the order of the keys doesn't matter here.
  EXPECT_EQ(pg["defaultEnv"], json({{"POSTGRES_DB", "app"}, {"POSTGRES_PASSWORD", ""}}));
  EXPECT_EQ(
      pg["parameters"],
      json::parse(
          R"([{"key":"POSTGRES_PASSWORD","label":"Database password","default":"","secret":true},
                                               {"key":"POSTGRES_DB","label":"Database name","default":"app","secret":false}])"));
  EXPECT_NE(pg["composeYaml"].get<std::string>().find("\"55433:5432\""), std::string::npos);
  // A stack without variables or parameters sends an empty object and an empty array, so a null in
  // defaultEnv is left to mean hidden, as for the viewer below.
  EXPECT_EQ(admin[3]["defaultEnv"], json::object());
  EXPECT_EQ(admin[3]["parameters"], json::array());

  auto viewer = JSON(Do("GET", "/api/stacks", Login("viewer@example.com")));
  ASSERT_EQ(viewer.size(), 4u);
  EXPECT_EQ(viewer[2]["composeYaml"], "");
  EXPECT_TRUE(viewer[2]["defaultEnv"].is_null());
  // Viewers still see which parameters a stack has.
  EXPECT_EQ(viewer[2]["parameters"], pg["parameters"]);
}

// One stack of the user's own is enough to stop the seeding: the count stays at 1, and the
// built-in entries are not added beside it.
TEST_F(HandlersTest, CatalogSeedingSkipsACatalogThatHasStacks) {
  ASSERT_TRUE(st_->CreateStack(ctx_, "mine", "", "misc", "services: {}\n", {}, {}));
  ASSERT_TRUE(SeedCatalog(ctx_, log::Logger(), *st_));
  EXPECT_EQ(st_->CountStacks(ctx_).value_or(0), 1);
}

// A peer on another host: a network namespace joined to this one by a veth
// pair, from which a client calls the server on the host side's address.
TEST_F(HandlersTest, LocalAccessRefusesAPeerOnAnotherHost) {
  VL_SKIP_UNLESS(geteuid() == 0, "needs root to make a network namespace");
  // Random, so that runs at the same time don't collide, and short, because Linux allows at most
  // 15 characters in an interface name.
  std::string ns = "vlt" + RandomHex(3);
  std::string host_if = ns + "h", peer_if = ns + "p";
  // Taken as unsigned, a byte modulo 200 is 0 to 199, so the octet lies between 16 and 215. A
  // signed char could have made it negative.
  int octet = 16 + static_cast<int>(static_cast<unsigned char>(RandomBytes(1)[0]) % 200);
  std::string host_ip = "10.213." + std::to_string(octet) + ".1",
              peer_ip = "10.213." + std::to_string(octet) + ".2";
  // Yields the command's exit status, 0 on success, and discards its output.
  auto sh = [](const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); };
  // Runs the cleanup from a destructor, so the namespace and the interface are removed even when
  // one of the ASSERTs below returns early.
  struct Cleanup {
    std::function<void()> f;
    ~Cleanup() { f(); }
  } cleanup{[&] {
    // Deleting the namespace normally takes the veth pair with it. The second command covers a
    // failure before the peer was moved there, and its own error is ignored.
    sh("ip netns delete " + ns);
    sh("ip link delete " + host_if);
  }};
  ASSERT_EQ(sh("ip netns add " + ns), 0);
  ASSERT_EQ(sh("ip link add " + host_if + " type veth peer name " + peer_if), 0);
  // Moved before it gets an address, because changing the namespace drops the addresses an
  // interface has.
  ASSERT_EQ(sh("ip link set " + peer_if + " netns " + ns), 0);
  ASSERT_EQ(sh("ip addr add " + host_ip + "/24 dev " + host_if), 0);
  ASSERT_EQ(sh("ip link set " + host_if + " up"), 0);
  ASSERT_EQ(sh("ip netns exec " + ns + " ip addr add " + peer_ip + "/24 dev " + peer_if), 0);
  ASSERT_EQ(sh("ip netns exec " + ns + " ip link set " + peer_if + " up"), 0);
  ASSERT_EQ(sh("ip netns exec " + ns + " ip link set lo up"), 0);

  NewUser("admin@example.com", "admin");
  // The listener flag stays "loopback" so that the peer check itself decides.
  StartServer(host_ip + ":0", true);
  std::string local =
      *manager_->IssueLocalToken(st_->GetAnyAdmin(ctx_)->ID, "admin@example.com", "admin", 1);
  // Calls the server from inside the namespace. The Host header says localhost so that the check
  // on the addressed host passes and the peer's address is what decides.
  auto remote = [&](const std::string& args) {
    return testsupport::ShellOutput("ip netns exec " + ns +
                                    " curl -s --max-time 10 -H 'Host: localhost' " + args);
  };
  EXPECT_EQ(remote("-X POST http://" + addr_ + "/api/auth/local-session"),
            "local access unavailable: request does not come from this computer\n");
  // A valid local token is refused as well when it arrives from another machine, so copying one
  // gains nothing.
  EXPECT_EQ(remote("-H 'Authorization: Bearer " + local + "' http://" + addr_ + "/api/auth/me"),
            "unauthorized\n");
  // The log names the peer's own address, followed by a port that varies.
  EXPECT_NE(Logs().find("remote=" + peer_ip + ":"), std::string::npos);
}

}  // namespace
}  // namespace vl::api
