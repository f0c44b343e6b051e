#include <gtest/gtest.h>

#include "internal/quorlane/auth/guard.h"

namespace vl::auth {
namespace {

const std::string kUser = "5b0c6a55-1d0e-4b51-9a39-6d1f3c5f0a11";

struct Fixture {
  Result<UserState> state = UserState{"admin", 1};
  Manager m{"s", [this](const Context&, std::string_view) { return state; }};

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
  for (const std::string& bad : std::vector<std::string>{
           "", "bearer " + *token, "Basic abc", "Bearer ", "Bearer  " + *token, "Bearer x.y.z"}) {
    auto w = f.run(h, bad);
    EXPECT_EQ(w.status, 401) << bad;
    EXPECT_EQ(w.body, "unauthorized\n") << bad;
  }
  auto w = f.run(h, "Bearer " + *token);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, kUser + " admin");

  f.state = UserState{"viewer", 1};
  EXPECT_EQ(f.run(h, "Bearer " + *token).body, kUser + " viewer");
  auto refused = f.run(h, "Bearer " + *token, "POST", "POST /api/deployments");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "forbidden\n");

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
  auto w = f.run(h, "Bearer " + *token, "GET", "GET /api/users");
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(w.body, "forbidden\n");
  EXPECT_EQ(f.run(h, "").status, 401);
}

TEST(WriteAuthError, MapsUnavailableTo503EvenWhenWrapped) {
  httpserver::Response a, b;
  WriteAuthError(a, Wrap(ErrAuthUnavailable, "lookup"));
  WriteAuthError(b, ErrInvalidToken);
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "service unavailable\n");
  EXPECT_EQ(b.status, 401);
}

}  // namespace
}  // namespace vl::auth
