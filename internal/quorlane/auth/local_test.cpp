/*
 * Pins down with tables of inputs which hosts count as loopback and what an origin is normalised
 * to, the two rules that local access is built on.
 */
#include <gtest/gtest.h>

#include "internal/quorlane/auth/token.h"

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
  // A bad port is a parse error that quotes the input, unlike the refusals in the table, which
  // share one fixed message.
  auto bad_port = NormalizeOrigin("http://localhost:x");
  ASSERT_FALSE(bad_port);
  EXPECT_EQ(bad_port.error().Message(),
            "parse \"http://localhost:x\": invalid port \":x\" after host");
}

}  // namespace
}  // namespace vl::auth
