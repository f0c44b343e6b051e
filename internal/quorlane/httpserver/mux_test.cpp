/*
 * Checks the request router by driving one table of overlapping literal and wildcard routes with
 * made-up requests, no socket involved. Each registered handler writes its own pattern and the
 * captured wildcard values into the body, so the body of an answer shows which route ran and with
 * what. Further tests cover the 404 and 405 answers, lookup without serving, and the refusal of
 * bad patterns on a router of their own.
 */
#include "internal/quorlane/httpserver/mux.h"

#include <gtest/gtest.h>

namespace vl::httpserver {
namespace {

class MuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"GET /api/servers", "POST /api/servers/enroll-token",
                          "GET /api/servers/{id}", "DELETE /api/servers/{id}",
                          "GET /api/deployments/{id}", "GET /api/deployments/git-report",
                          "GET /api/registries/search", "DELETE /api/registries/{id}",
                          "GET /api/servers/{id}/containers/{containerId}/metrics"}) {
      // The handler captures its own copy of the pattern, since it runs long after this loop
      // iteration has ended.
      std::string pattern = p;
      ASSERT_TRUE(mux.Handle(pattern, [pattern](Request& r, Response& w) {
        std::string out = pattern;
        // Values are appended in the order path_values yields them; the metrics case expects id
        // before containerId, which is path order and not alphabetical.
        for (auto& [k, v] : r.path_values) out += " " + k + "=" + v;
        w.body = out;
      }));
    }
  }
  Response serve(const std::string& method, const std::string& path) {
    Request r;
    r.method = method;
    r.path = path;
    Response w;
    mux.Serve(r, w);
    return w;
  }
  ServeMux mux;
};

TEST_F(MuxTest, MatchesBySegmentsPreferringLiterals) {
  struct Case {
    std::string method, path, body;
  };
  // The path is split before it is unescaped: a%2Fb stays one segment and arrives as id=a/b. A
  // literal wins only if it has the method, so DELETE on registries/search falls back to {id} with
  // id=search.
  for (const auto& c : std::vector<Case>{
           {"GET", "/api/servers", "GET /api/servers"},
           {"HEAD", "/api/servers", "GET /api/servers"},
           {"GET", "/api/servers/abc", "GET /api/servers/{id} id=abc"},
           {"GET", "/api/servers/a%2Fb", "GET /api/servers/{id} id=a/b"},
           {"DELETE", "/api/servers/x", "DELETE /api/servers/{id} id=x"},
           {"GET", "/api/deployments/git-report", "GET /api/deployments/git-report"},
           {"GET", "/api/deployments/other", "GET /api/deployments/{id} id=other"},
           {"DELETE", "/api/registries/search", "DELETE /api/registries/{id} id=search"},
           {"GET", "/api/registries/search", "GET /api/registries/search"},
           {"GET", "/api/servers/s/containers/c/metrics",
            "GET /api/servers/{id}/containers/{containerId}/metrics id=s containerId=c"},
       }) {
    auto w = serve(c.method, c.path);
    EXPECT_EQ(w.status, 200) << c.method << " " << c.path;
    EXPECT_EQ(w.body, c.body) << c.method << " " << c.path;
  }
}

TEST_F(MuxTest, Answers404And405WithAllow) {
  struct Case {
    std::string method, path;
    int status;
    std::string allow;
  };
  // An empty segment does not satisfy a wildcard, hence 404 for the trailing and the doubled
  // slash. Allow merges every pattern fitting the path: for PATCH on enroll-token, POST comes from
  // the literal, DELETE and GET from {id}, and HEAD follows from GET, in sorted order.
  for (const auto& c : std::vector<Case>{
           {"GET", "/api/missing", 404, ""},
           {"GET", "/api/servers/", 404, ""},
           {"GET", "/api/servers//containers/c/metrics", 404, ""},
           {"GET", "/api/servers/a/b", 404, ""},
           {"PUT", "/api/servers", 405, "GET, HEAD"},
           {"PUT", "/api/servers/x", 405, "DELETE, GET, HEAD"},
           {"GET", "/api/servers/enroll-token", 200, ""},  // the wildcard route fits GET
           {"PATCH", "/api/servers/enroll-token", 405, "DELETE, GET, HEAD, POST"},
       }) {
    auto w = serve(c.method, c.path);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.path;
    if (c.status == 404) {
      EXPECT_EQ(w.body, "404 page not found\n");
    }
    if (c.status == 405) {
      EXPECT_EQ(w.body, "Method Not Allowed\n");
      EXPECT_EQ(w.headers.Get("Allow"), c.allow) << c.method << " " << c.path;
    }
  }
}

TEST_F(MuxTest, FindReportsThePatternWithoutServing) {
  Request r;
  r.method = "GET";
  r.path = "/api/deployments/git-report";
  // Captures the request by reference, so the method change below affects the second call.
  auto pattern = [&] {
    auto m = mux.Find(r);
    return m.route ? m.route->pattern : std::string();
  };
  EXPECT_EQ(pattern(), "GET /api/deployments/git-report");
  r.method = "PUT";
  EXPECT_EQ(pattern(), "");
  // Only Serve records the pattern on the request; Find must leave it untouched.
  EXPECT_TRUE(r.pattern.empty());
}

TEST(ServeMux, RefusesBadAndDuplicatePatterns) {
  ServeMux mux;
  auto h = [](Request&, Response&) {};
  EXPECT_TRUE(mux.Handle("GET /a/{id}", h));
  EXPECT_FALSE(mux.Handle("GET /a/{id}", h));
  // Refused in turn: no method, a lowercase method, a path without its leading slash, a wildcard
  // filling part of a segment, and a wildcard without a name.
  EXPECT_FALSE(mux.Handle("/a", h));
  EXPECT_FALSE(mux.Handle("get /a", h));
  EXPECT_FALSE(mux.Handle("GET a", h));
  EXPECT_FALSE(mux.Handle("GET /a/x{id}", h));
  EXPECT_FALSE(mux.Handle("GET /a/{}", h));
  // A refused pattern, the duplicate included, must leave no entry in the list.
  EXPECT_EQ(mux.Patterns(), std::vector<std::string>{"GET /a/{id}"});
}

}  // namespace
}  // namespace vl::httpserver
