#include <gtest/gtest.h>

#include "internal/quorlane/auth/guard.h"

namespace vl::auth {
namespace {

TEST(IsLoopbackHost, AcceptsOnlyLoopbackNamesAndAddresses) {
  for (const char* h : {"localhost", "LocalHost", "127.0.0.1", "127.255.3.4", "::1",
                        "::ffff:127.0.0.1", "0:0:0:0:0:0:0:1"}) {
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  }
  for (const char* h : {"", "[::1]", "::1%lo", "0.0.0.0", "::", "10.0.0.1", "128.0.0.1",
                        "localhost.", "my.localhost", "::ffff:10.0.0.1", "example.com"}) {
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
  }
}

TEST(NormalizeOrigin, MakesTheBareOriginCanonical) {
  struct Case {
    std::string in, out;  // out empty: refused as not bare
  };
  for (const auto& c : std::vector<Case>{
           {"http://localhost:8090", "http://localhost:8090"},
           {"HTTP://LocalHost:8090/", "http://localhost:8090"},
           {"https://127.0.0.1", "https://127.0.0.1:443"},
           {"http://localhost", "http://localhost:80"},
           {"http://[::1]:8090", "http://[::1]:8090"},
           {"http://localhost:8090/app", ""},
           {"http://localhost:8090?x=1", ""},
           {"http://localhost:8090#f", ""},
           {"http://user@localhost:8090", ""},
           {"ftp://localhost", ""},
           {"localhost:8090", ""},
           {"http://", ""},
       }) {
    auto r = NormalizeOrigin(c.in);
    if (c.out.empty()) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), "must be a bare http(s) origin") << c.in;
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, c.out);
    }
  }
  auto bad_port = NormalizeOrigin("http://localhost:x");
  ASSERT_FALSE(bad_port);
  EXPECT_EQ(bad_port.error().Message(),
            "parse \"http://localhost:x\": invalid port \":x\" after host");
}

TEST(Manager, DashboardOriginsMustBeLoopbackAndFailuresKeepTheOldSet) {
  Manager m("s", nullptr);
  ASSERT_TRUE(m.SetDashboardOrigins({"http://localhost:8090", "http://127.0.0.1:8090"}));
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
    for (const auto& [k, v] : c.headers) r.headers.Add(k, v);
    EXPECT_EQ(auth::LocalRequestRefusal(m, r), c.reason) << c.name;
  }
}

}  // namespace
}  // namespace vl::auth
