/*
 * Drives the guards and the Manager without a server: requests are built by hand, and the user
 * look-up is a lambda whose answer the test changes between calls. One token can therefore meet a
 * changed role, a changed session version or a failed look-up. The last two tests authenticate
 * nobody and check the dashboard origins and the local-request rule directly.
 */
#include <gtest/gtest.h>

#include "internal/quorlane/auth/guard.h"

namespace vl::auth {
namespace {

constexpr std::string_view kSecret = "test-secret";
const std::string kUser = "5b0c6a55-1d0e-4b51-9a39-6d1f3c5f0a11";

// A Manager whose look-up returns whatever `state` holds at that moment, so a test changes the
// live user by assigning to it. The look-up captures `this`, so a Fixture has to stay where it was
// built.
struct Fixture {
  Result<UserState> state = UserState{"admin", 1};
  Manager m{"s", [this](const Context&, std::string_view) { return state; }};

  // Sends one request through a guard and returns the response. The viewer rule reads `method` and
  // `pattern` separately, so a test of a write must pass both; a POST pattern with the default GET
  // would be checked against the refused reads instead. An empty `auth` leaves the header out
  // altogether.
  httpserver::Response run(const httpserver::Handler& h, const std::string& auth,
                           const std::string& method = "GET",
                           const std::string& pattern = "GET /api/servers") {
    httpserver::Request r;
    r.method = method;
    r.pattern = pattern;
    r.remote_addr = "127.0.0.1:1";
    r.headers.Set("Host", "localhost");
    if (!auth.empty()) r.headers.Set("Authorization", auth);
    httpserver::Response w;
    h(r, w);
    return w;
  }
};

// Echoes what the guard attached, so the body shows which role the handler really saw. "none"
// would mean the handler ran without claims.
httpserver::Handler echoClaims() {
  return [](httpserver::Request& r, httpserver::Response& w) {
    auto c = ClaimsFromContext(r);
    w.body = c ? c->UserID + " " + c->Role : "none";
  };
}

TEST(RequireAuth, NeedsABearerTokenAndHandsOnTheLiveClaims) {
  Fixture f;
  auto token = f.m.IssueToken(kUser, "a@example.com", "admin", 1);
  ASSERT_TRUE(token);
  auto h = auth::RequireAuth(f.m, echoClaims());
  // The values fail at different points. The empty, lower-case and Basic ones miss the
  // case-sensitive prefix, and "Bearer " alone has no token after it. With two spaces the token
  // begins with a space, and like "x.y.z" it is refused only by Authenticate.
  for (const std::string& bad : std::vector<std::string>{
           "", "bearer " + *token, "Basic abc", "Bearer ", "Bearer  " + *token, "Bearer x.y.z"}) {
    auto w = f.run(h, bad);
    EXPECT_EQ(w.status, 401) << bad;
    EXPECT_EQ(w.body, "unauthorized\n") << bad;
  }
  auto w = f.run(h, "Bearer " + *token);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, kUser + " admin");

  // The token still says admin; only the looked-up role has changed, and the body must follow the
  // look-up.
  f.state = UserState{"viewer", 1};
  EXPECT_EQ(f.run(h, "Bearer " + *token).body, kUser + " viewer");
  // This route is not among the viewer's allowed writes, so the 403 comes before the handler. The
  // GET above passed because its pattern is not among the refused reads.
  auto refused = f.run(h, "Bearer " + *token, "POST", "POST /api/deployments");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "forbidden\n");

  // A failed look-up says nothing about the token, so it must give 503 rather than 401, and the
  // body must not carry the database's error text.
  f.state = std::unexpected(Error("database is down"));
  auto down = f.run(h, "Bearer " + *token);
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body, "service unavailable\n");
}

TEST(RequireAdmin, AdmitsOnlyAdmins) {
  Fixture f;
  auto token = f.m.IssueToken(kUser, "a@example.com", "admin", 1);
  ASSERT_TRUE(token);
  auto h = auth::RequireAdmin(f.m, echoClaims());
  EXPECT_EQ(f.run(h, "Bearer " + *token, "GET", "GET /api/users").status, 200);
  f.state = UserState{"viewer", 1};
  // GET /api/users is not among the viewer's refused reads, so RequireAuth lets this request
  // through and the 403 comes from RequireAdmin's own role check.
  auto w = f.run(h, "Bearer " + *token, "GET", "GET /api/users");
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(w.body, "forbidden\n");
  EXPECT_EQ(f.run(h, "").status, 401);
}

TEST(WriteAuthError, MapsUnavailableTo503EvenWhenWrapped) {
  httpserver::Response a, b;
  // The sentinel has to be recognised through the added context, since WriteAuthError decides by
  // Is and not by the message.
  WriteAuthError(a, Wrap(ErrAuthUnavailable, "lookup"));
  WriteAuthError(b, ErrInvalidToken);
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "service unavailable\n");
  EXPECT_EQ(b.status, 401);
}

TEST(Manager, AuthenticateUsesTheLiveRoleAndSessionVersion) {
  struct State {
    Result<UserState> answer = UserState{"admin", 1};
  } state;
  // Checks on each look-up that the id asked for is the token's user. `state` is declared before
  // the Manager so that it outlives the lambda that refers to it.
  Manager m(std::string(kSecret), [&](const Context&, std::string_view id) -> Result<UserState> {
    EXPECT_EQ(id, kUser);
    return state.answer;
  });
  httpserver::Request req;
  req.remote_addr = "127.0.0.1:5000";
  req.headers.Set("Host", "localhost:8080");
  auto v1 = m.IssueToken(kUser, "a@example.com", "admin", 1);
  // The last argument is the session version. A token issued with 0 is expected to count as
  // version 1: accepted while the user is at 1, refused once the user is at 2.
  auto none = m.IssueToken(kUser, "a@example.com", "admin", 0);
  ASSERT_TRUE(v1 && none);

  struct Case {
    std::string name;
    Result<UserState> answer;
    std::string token;
    std::string role;  // empty: refused
    Error err;
  };
  // A deleted user is a look-up that succeeds with an empty role, so the token is invalid; only a
  // look-up that fails is "unavailable". Role names are case-sensitive, which is why "Admin" is
  // refused.
  for (const auto& c : std::vector<Case>{
           {"same version", UserState{"admin", 1}, *v1, "admin", {}},
           {"demoted", UserState{"viewer", 1}, *v1, "viewer", {}},
           {"no sv counts as 1", UserState{"admin", 1}, *none, "admin", {}},
           {"password changed", UserState{"admin", 2}, *v1, "", ErrInvalidToken},
           {"no sv after a change", UserState{"admin", 2}, *none, "", ErrInvalidToken},
           {"deleted user", UserState{"", 0}, *v1, "", ErrInvalidToken},
           {"unknown role", UserState{"Admin", 1}, *v1, "", ErrInvalidToken},
           {"lookup failed", std::unexpected(Error("connection refused")), *v1, "",
            ErrAuthUnavailable},
       }) {
    state.answer = c.answer;
    auto r = auth::AuthenticateRequest(m, req, c.token);
    if (c.role.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().Is(c.err)) << c.name << ": " << r.error().Message();
      if (c.err.Is(ErrInvalidToken)) {
        // WriteAuthError tests for ErrAuthUnavailable first, so an error matching both would be
        // answered with 503 instead of 401.
        EXPECT_FALSE(r.error().Is(ErrAuthUnavailable)) << c.name;
      }
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_EQ(r->Role, c.role) << c.name;
    }
  }

  // A local token also needs a local request.
  state.answer = UserState{"admin", 1};
  m.SetLocalSessionsAllowed(true);
  auto local = m.IssueLocalToken(kUser, "a@example.com", "admin", 1);
  ASSERT_TRUE(local);
  EXPECT_TRUE(auth::AuthenticateRequest(m, req, *local));
  // The copy differs from the accepted request only in the forwarding header, so the refusal of
  // the same token is down to locality alone.
  auto relayed = req;
  relayed.headers.Set("X-Forwarded-For", "10.0.0.9");
  auto r = auth::AuthenticateRequest(m, relayed, *local);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrInvalidToken));
}

TEST(Manager, DashboardOriginsMustBeLoopbackAndFailuresKeepTheOldSet) {
  // No look-up is given because this test never authenticates a token.
  Manager m("s", nullptr);
  ASSERT_TRUE(m.SetDashboardOrigins({"http://localhost:8090", "http://127.0.0.1:8090"}));
  // The first origin is valid and the second is not. The whole update must be dropped, so port
  // 9000 is still refused below while 8090 stays accepted.
  auto st = m.SetDashboardOrigins({"http://localhost:9000", "http://example.com:8090"});
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().Message(),
      "dashboard origin \"http://example.com:8090\": local access only accepts loopback origins");
  auto st2 = m.SetDashboardOrigins({"http://localhost/app"});
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().Message(),
            "dashboard origin \"http://localhost/app\": must be a bare http(s) origin");

  httpserver::Request r;
  r.remote_addr = "127.0.0.1:40000";
  r.headers.Set("Host", "localhost:8080");
  r.headers.Set("Origin", "http://localhost:8090");
  EXPECT_EQ(auth::LocalRequestRefusal(m, r), "");
  r.headers.Set("Origin", "http://localhost:9000");  // only in the refused update
  EXPECT_EQ(auth::LocalRequestRefusal(m, r),
            "browser origin http://localhost:9000 is not an allowed dashboard origin (set "
            "DASHBOARD_ORIGINS)");
  // An empty list is a valid update that clears the set, so the origin accepted a moment ago is
  // now refused.
  ASSERT_TRUE(m.SetDashboardOrigins({}));
  r.headers.Set("Origin", "http://localhost:8090");
  EXPECT_FALSE(auth::IsLocalRequest(m, r));
}

TEST(Manager, LocalRequestRefusalChecksPeerHostProxiesAndOrigin) {
  Manager m("s", nullptr);
  ASSERT_TRUE(m.SetDashboardOrigins({"http://localhost:8090", "http://127.0.0.1:8090"}));
  struct Case {
    std::string name, peer, host;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string reason;
  };
  const std::string kFar = "request does not come from this computer";
  const std::string kHost = "request is not addressed to localhost";
  const std::string kProxy = "request was relayed by a proxy";
  // Each refused case breaks one check: peer, host, proxy header or origin. A peer without a port
  // cannot be split and is refused, while a plain "localhost" host needs no port. "[::1]" without
  // a port keeps its brackets and so does not count as loopback.
  for (const auto& c : std::vector<Case>{
           {"native app", "127.0.0.1:5000", "127.0.0.1:8080", {}, ""},
           {"ipv6 peer and host", "[::1]:5000", "[::1]:8080", {}, ""},
           {"host without port", "127.0.0.1:5000", "localhost", {}, ""},
           {"allowed origin with trailing slash",
            "127.0.0.1:5000",
            "localhost:8080",
            {{"Origin", "HTTP://LOCALHOST:8090/"}},
            ""},
           {"empty forwarding header",
            "127.0.0.1:5000",
            "localhost:8080",
            {{"X-Forwarded-For", ""}},
            ""},
           {"remote peer", "10.1.2.3:5000", "localhost:8080", {}, kFar},
           {"peer without port", "127.0.0.1", "localhost:8080", {}, kFar},
           {"network host name", "127.0.0.1:5000", "server.example:8080", {}, kHost},
           {"bracketed host without port", "127.0.0.1:5000", "[::1]", {}, kHost},
           {"forwarded for",
            "127.0.0.1:5000",
            "localhost:8080",
            {{"x-forwarded-for", "10.0.0.1"}},
            kProxy},
           {"via", "127.0.0.1:5000", "localhost:8080", {{"Via", "1.1 proxy"}}, kProxy},
           {"fastly",
            "127.0.0.1:5000",
            "localhost:8080",
            {{"Fastly-Client-Ip", "1.2.3.4"}},
            kProxy},
           {"other loopback port",
            "127.0.0.1:5000",
            "localhost:8080",
            {{"Origin", "http://localhost:3000"}},
            "browser origin http://localhost:3000 is not an allowed dashboard origin (set "
            "DASHBOARD_ORIGINS)"},
           {"origin with a path",
            "127.0.0.1:5000",
            "localhost:8080",
            {{"Origin", "http://localhost:8090/x"}},
            "browser origin http://localhost:8090/x is not an allowed dashboard origin (set "
            "DASHBOARD_ORIGINS)"},
       }) {
    httpserver::Request r;
    r.remote_addr = c.peer;
    r.headers.Set("Host", c.host);
    // Names are added as the case spells them, so the lower-case "x-forwarded-for" also checks
    // that header look-up ignores case.
    for (const auto& [k, v] : c.headers) r.headers.Add(k, v);
    EXPECT_EQ(auth::LocalRequestRefusal(m, r), c.reason) << c.name;
  }
}

}  // namespace
}  // namespace vl::auth
