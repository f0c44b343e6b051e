// The whole route table behind the real front door and guards, with every
// handler replaced by a probe that names the route it serves.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <tuple>

#include "internal/quorlane/api/core/layers.h"
#include "internal/quorlane/api/router.h"
#include "internal/quorlane/auth/token.h"

namespace vl::api {
namespace {

const std::string kAdminID = "11111111-1111-4111-8111-111111111111";
const std::string kViewerID = "22222222-2222-4222-8222-222222222222";
// Fills the checked wildcards of a path. It belongs to neither user, and the probes never look it
// up.
const std::string kSomeID = "33333333-3333-4333-8333-333333333333";

// Sends requests through the handler that BuildHandler makes from the real table, so the guards,
// the ID check and the CORS layer are the real ones while no store is needed. The lookup given to
// the manager knows two users; for another id it returns an empty state, as LiveUserLookup does
// for a user that does not exist.
class RouteTableTest : public ::testing::Test {
 protected:
  RouteTableTest()
      : manager_("secret", [](const Context&, std::string_view id) -> Result<auth::UserState> {
          if (id == kAdminID) return auth::UserState{"admin", 1};
          if (id == kViewerID) return auth::UserState{"viewer", 1};
          return auth::UserState{};
        }) {
    // Deps without a store gives the whole table with 501 handlers. Patterns and guards are
    // already in place, so only the handler of each route has to be swapped for a probe.
    auto routes = Routes(Deps{});
    for (auto& r : routes) {
      // Copied because routes is moved away below while the probe lives on in handler_.
      std::string pattern = r.pattern;
      r.handler = [pattern](httpserver::Request& req, httpserver::Response& w) {
        // The request itself must carry the pattern it was matched by; a correct body alone would
        // not show that.
        EXPECT_EQ(req.pattern, pattern);
        w.body = "probe:" + pattern;
      };
    }
    handler_ = BuildHandler(std::move(routes), manager_);
    // The final 1 in both calls is the session version that the lookup above reports for these
    // users.
    admin_ = *manager_.IssueToken(kAdminID, "admin@example.com", "admin", 1);
    viewer_ = *manager_.IssueToken(kViewerID, "viewer@example.com", "viewer", 1);
  }

  // Calls the handler directly, with no socket. An empty token means no Authorization header,
  // which is how the tests make an anonymous request.
  httpserver::Response serve(const std::string& method, const std::string& target,
                             const std::string& token = "",
                             std::vector<std::pair<std::string, std::string>> headers = {}) {
    httpserver::Request r;
    r.method = method;
    r.target = target;
    auto q = target.find('?');
    // With no question mark q is npos and substr takes the whole target. For
    // /api/deployments?serverId=abc the path is /api/deployments and the query serverId=abc.
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.raw_query = target.substr(q + 1);
    // A loopback peer and a localhost Host make each request look local; the local-session test
    // relies on this and varies only the method and the extra headers.
    r.remote_addr = "127.0.0.1:40000";
    r.headers.Set("Host", "localhost:8080");
    if (!token.empty()) r.headers.Set("Authorization", "Bearer " + token);
    for (auto& [k, v] : headers) r.headers.Add(k, v);
    httpserver::Response w;
    handler_(r, w);
    return w;
  }

  // A concrete path for a pattern: UUIDs for the checked wildcards, a plain word elsewhere.
  static std::string pathFor(const std::string& pattern, const std::string& bad_param = "") {
    // Drops the method and the blank. GET /api/compose-files/{id}/versions/{versionId} becomes a
    // path with kSomeID in both places; with bad_param set to versionId only the last segment
    // turns into not-a-uuid.
    std::string path = pattern.substr(pattern.find(' ') + 1);
    std::string out;
    size_t i = 0;
    while (i < path.size()) {
      if (path[i] == '{') {
        auto end = path.find('}', i);
        std::string name = path.substr(i + 1, end - i - 1);
        bool checked = std::find(kUUIDPathParams.begin(), kUUIDPathParams.end(), name) !=
                       kUUIDPathParams.end();
        // bad_param is tested first and the other checked wildcards stay valid, so a 400 can only
        // be about the one under test. The default empty name matches no wildcard.
        out += name == bad_param ? "not-a-uuid" : checked ? kSomeID : "w1";
        i = end + 1;
      } else {
        out += path[i++];
      }
    }
    return out;
  }

  // Declared before handler_, so it is built first and destroyed last; the handler keeps using it
  // after BuildHandler returns.
  auth::Manager manager_;
  httpserver::Handler handler_;
  std::string admin_, viewer_;
};

// Binding the table is all or nothing: a route nothing binds (a group left
// out of the list), one bound twice or one bound outside the table stops
// start-up.
TEST(BindRoutes, EveryRouteOfTheTableIsBoundExactlyOnce) {
  const std::vector<RouteSpec> table = {{"GET /a", Guard::kAuth, "handleA"},
                                        {"GET /b", Guard::kAdmin, "handleB"}};
  // Two layers, because the maps hold factories: the outer call fixes the body, the returned
  // lambda is the factory, and running that gives the handler.
  auto handler = [](std::string body) {
    return [body] {
      return httpserver::Handler(
          [body](httpserver::Request&, httpserver::Response& w) { w.body = body; });
    };
  };
  // This map is keyed by handler name, the two group maps below by pattern.
  const PatternHandlers named = {{"handleA", handler("named a")}};
  const PatternHandlers groupB = {{"GET /b", handler("group b")}};
  const PatternHandlers extra = {{"GET /c", handler("c")}};

  // Even a complete binding succeeds here, since GET /a is found by its name and GET /b by its
  // pattern.
  auto routes = BindRoutes(table, {groupB}, named, true);
  ASSERT_EQ(routes.size(), 2u);
  for (auto [i, pattern, guard, body] :
       std::vector<std::tuple<size_t, std::string, Guard, std::string>>{
           {0, "GET /a", Guard::kAuth, "named a"}, {1, "GET /b", Guard::kAdmin, "group b"}}) {
    EXPECT_EQ(routes[i].pattern, pattern);
    EXPECT_EQ(routes[i].guard, guard);
    httpserver::Request r;
    httpserver::Response w;
    routes[i].handler(r, w);
    EXPECT_EQ(w.body, body);
  }

  struct Case {
    std::string name;
    std::vector<PatternHandlers> groups;
    PatternHandlers named;
    std::string error;
  };
  // Each case breaks one rule and keeps the others. The last one still binds GET /b, so that GET
  // /c is the only thing left to complain about.
  for (const auto& c : std::vector<Case>{
           {"a group left out", {}, named, "route not bound: GET /b"},
           {"bound twice", {groupB, groupB}, named, "route bound twice: GET /b"},
           {"not in the table", {groupB, extra}, named, "route not in the table: GET /c"},
       }) {
    SCOPED_TRACE(c.name);
    try {
      BindRoutes(table, c.groups, c.named, true);
      ADD_FAILURE() << "bound";
    } catch (const std::logic_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // Built from part of the objects, a group may leave routes to answer 501.
  auto partial = BindRoutes(table, {}, named, false);
  httpserver::Request r;
  httpserver::Response w;
  // Entry 1 is GET /b, which has neither a group nor a name here.
  partial[1].handler(r, w);
  EXPECT_EQ(w.status, 501);
}

TEST_F(RouteTableTest, PatternsAreUniqueAndUnderTheAPI) {
  std::set<std::string> patterns;
  for (const auto& r : RouteTable()) {
    EXPECT_TRUE(patterns.insert(r.pattern).second) << r.pattern;
    // The blank before /api/ pins the prefix to the start of the path, right after the method.
    EXPECT_TRUE(r.pattern.find(" /api/") != std::string::npos) << r.pattern;
  }
}

TEST_F(RouteTableTest, EveryRouteIsReachedAndGuardedAsDeclared) {
  int viewer_allowed = 0;
  std::vector<std::string> viewer_admin_reads;
  for (const auto& r : RouteTable()) {
    std::string method = r.pattern.substr(0, r.pattern.find(' '));
    std::string path = pathFor(r.pattern);
    SCOPED_TRACE(r.pattern);

    auto anon = serve(method, path);
    // Even a 401 carries the CORS header. The local session route is the exception: it sends none
    // here because the request has no Origin.
    EXPECT_EQ(anon.headers.Get("Access-Control-Allow-Origin"),
              path == "/api/auth/local-session" ? "" : "*");
    if (r.guard == Guard::kOpen) {
      EXPECT_EQ(anon.status, 200);
      EXPECT_EQ(anon.body, "probe:" + r.pattern);
    } else {
      EXPECT_EQ(anon.status, 401);
      EXPECT_EQ(anon.body, "unauthorized\n");
    }

    auto as_admin = serve(method, path, admin_);
    EXPECT_EQ(as_admin.status, 200);
    EXPECT_EQ(as_admin.body, "probe:" + r.pattern);
    if (method == "GET") {
      // HEAD has no rows of its own in the table; the GET route serves it and its pattern is still
      // the GET one.
      EXPECT_EQ(serve("HEAD", path, admin_).body, "probe:" + r.pattern);
    }

    auto as_viewer = serve(method, path, viewer_);
    if (r.guard == Guard::kAdmin) {
      EXPECT_EQ(as_viewer.status, 403);
      EXPECT_EQ(as_viewer.body, "forbidden\n");
      if (method == "GET") viewer_admin_reads.push_back(r.pattern);
    } else if (r.guard == Guard::kAuth) {
      // For a signed-in route the table does not say whether a viewer may use it, so both answers
      // pass here. The total after the loop pins how many are allowed, and a new viewer-readable
      // route changes that number.
      EXPECT_TRUE(as_viewer.status == 200 || as_viewer.status == 403) << as_viewer.status;
      if (as_viewer.status == 200) ++viewer_allowed;
      if (as_viewer.status == 403) {
        EXPECT_EQ(as_viewer.headers.Get("Access-Control-Allow-Origin"), "*");
      }
    }

    auto pre = serve("OPTIONS", path);
    EXPECT_EQ(pre.status, 204);
    EXPECT_EQ(pre.body, "");
    EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Methods"),
              "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Headers"), "Content-Type, Authorization");

    for (auto name : kUUIDPathParams) {
      // The braces are part of the search, so id is not found inside {containerId} or {userId}.
      if (r.pattern.find("{" + std::string(name) + "}") == std::string::npos) continue;
      // Sent without a token even to guarded routes: a 400 instead of a 401 shows that the ID
      // check comes before the guards.
      auto bad = serve(method, pathFor(r.pattern, std::string(name)));
      EXPECT_EQ(bad.status, 400);
      EXPECT_EQ(bad.body, std::string(name) + " not-a-uuid is not a valid ID\n");
    }
  }
  // 59 reads and 8 writes of the auth routes are open to viewers.
  EXPECT_EQ(viewer_allowed, 67);
  // The list was filled while walking the table, so it is compared in table order.
  EXPECT_EQ(
      viewer_admin_reads,
      (std::vector<std::string>{"GET /api/settings/access", "GET /api/users",
                                "GET /api/audit-events", "GET /api/git-repositories/{id}/webhook",
                                "GET /api/registries", "GET /api/image-policies"}));
}

// Most of these rows are Guard::kAuth in the table and still differ for a viewer: POST inspect
// passes although it is a write, and GET on the compose files is refused although it is a read.
// The pair files and files/content shows that a shared path prefix decides nothing.
TEST_F(RouteTableTest, ViewerRuleFollowsThePatternNotThePath) {
  struct Case {
    std::string method, path;
    int status;
  };
  for (const auto& c : std::vector<Case>{
           {"POST", "/api/auth/change-password", 200},
           {"POST", "/api/deployments/preview", 200},
           {"POST", "/api/servers/" + kSomeID + "/containers/web/inspect", 200},
           {"POST", "/api/deployments", 403},
           {"POST", "/api/deployments/" + kSomeID + "/redeploy", 403},
           {"GET", "/api/compose-files", 403},
           {"HEAD", "/api/compose-files/" + kSomeID, 403},
           {"GET", "/api/servers/" + kSomeID + "/volumes/data/files", 200},
           {"GET", "/api/servers/" + kSomeID + "/volumes/data/files/content", 403},
           {"DELETE", "/api/schedules/" + kSomeID, 403},
           {"PATCH", "/api/schedules/" + kSomeID, 403},
           {"GET", "/api/registries", 403},
           {"GET", "/api/servers", 200},
       }) {
    EXPECT_EQ(serve(c.method, c.path, viewer_).status, c.status) << c.method << " " << c.path;
  }
}

TEST_F(RouteTableTest, FrontDoorAnswersBeforeAnyGuard) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  const std::string upper = "ABCDEF01-2345-6789-ABCD-EF0123456789";
  // Literal segments win over wildcards: GET registries/search has its own route, but DELETE has
  // none there, so search is taken as an id. Upper-case IDs pass, while the form without hyphens
  // or with braces does not. For a repeated query name the first value counts, an empty value
  // passes, and a bad path ID is reported before a bad query ID.
  for (const auto& c : std::vector<Case>{
           {"GET", "/api/deployments/git-report", 200, "probe:GET /api/deployments/git-report"},
           {"GET", "/api/registries/search", 200, "probe:GET /api/registries/search"},
           {"DELETE", "/api/registries/search", 400, "id search is not a valid ID\n"},
           {"GET", "/api/servers/" + upper, 200, "probe:GET /api/servers/{id}"},
           {"GET", "/api/servers/ABCDEF0123456789ABCDEF0123456789", 400,
            "id ABCDEF0123456789ABCDEF0123456789 is not a valid ID\n"},
           {"GET", "/api/servers/%7B" + kSomeID + "%7D", 400,
            "id {" + kSomeID + "} is not a valid ID\n"},
           {"GET", "/api/compose-files/" + kSomeID + "/versions/7", 400,
            "versionId 7 is not a valid ID\n"},
           {"GET", "/api/compose-files/x/versions/7", 400, "id x is not a valid ID\n"},
           {"GET", "/api/deployments?serverId=", 200, "probe:GET /api/deployments"},
           {"GET", "/api/deployments?serverId=abc", 400, "serverId abc is not a valid ID\n"},
           {"GET", "/api/deployments?ownerId=" + kSomeID + "&actorId=zz&serverId=yy", 400,
            "serverId yy is not a valid ID\n"},
           {"GET", "/api/deployments?serverId=" + kSomeID + "&serverId=bad", 200,
            "probe:GET /api/deployments"},
           {"GET", "/api/servers/bad/metrics?serverId=bad2", 400, "id bad is not a valid ID\n"},
           {"GET", "/api/health?deploymentId=nope", 400, "deploymentId nope is not a valid ID\n"},
           {"GET", "/api/nothing/not-a-uuid", 404, "404 page not found\n"},
           {"PUT", "/api/servers", 405, "Method Not Allowed\n"},
       }) {
    auto w = serve(c.method, c.target, admin_);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(w.body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(w.headers.Get("Access-Control-Allow-Origin"), "*") << c.target;
    if (c.status == 400) {
      // The same 400 without a token proves that no guard ran first.
      EXPECT_EQ(serve(c.method, c.target).status, 400) << "without a token: " << c.target;
    }
  }
  EXPECT_EQ(serve("PUT", "/api/servers", admin_).headers.Get("Allow"), "GET, HEAD");
  EXPECT_EQ(serve("OPTIONS", "/api/not/registered/at/all").status, 204);
}

TEST_F(RouteTableTest, LocalSessionEchoesTheOriginOnlyToLocalRequests) {
  // handler_ was already built by the constructor, so this also shows that its layers see later
  // changes to the manager.
  ASSERT_TRUE(manager_.SetDashboardOrigins({"http://localhost:8090"}));
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string allow_origin;
  };
  for (const auto& c : std::vector<Case>{
           {"OPTIONS", {{"Origin", "http://localhost:8090"}}, "http://localhost:8090"},
           {"POST", {{"Origin", "http://localhost:8090"}}, "http://localhost:8090"},
           {"OPTIONS", {{"Origin", "http://evil.example"}}, ""},
           {"POST", {{"Origin", "http://localhost:8090"}, {"X-Forwarded-For", "1.2.3.4"}}, ""},
           {"POST", {}, ""},
       }) {
    auto w = serve(c.method, "/api/auth/local-session", "", c.headers);
    EXPECT_EQ(w.headers.Get("Access-Control-Allow-Origin"), c.allow_origin) << c.method;
    EXPECT_EQ(w.headers.Get("Vary"), c.allow_origin.empty() ? "" : "Origin");
    // A foreign origin only loses the headers; the request itself still reaches the probe and gets
    // its 200.
    EXPECT_EQ(w.status, c.method == "OPTIONS" ? 204 : 200);
  }
}

}  // namespace
}  // namespace vl::api
