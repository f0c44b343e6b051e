/*
 * Checks the HTTP types and helpers on requests and responses made by hand, with no server or
 * socket: answers byte for byte, gzip negotiation, query decoding, upgrade detection and address
 * splitting. The tests build their own objects, so no state passes between them and their order
 * does not matter. The table-driven ones put the input into their failure messages, because the
 * line of a check inside a loop does not tell which case broke.
 */
#include "internal/quorlane/httpserver/http.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vl::httpserver {
namespace {

TEST(WriteJSON, EscapesLikeTheWireFormatAndEndsWithLineFeed) {
  Response w;
  // "b" stands before "a" on purpose: ordered_json keeps insertion order, while plain json would
  // sort the keys and hide a reordering.
  nlohmann::ordered_json v = {{"b", "<a&b>"}, {"a", nullptr}, {"l", nlohmann::json::array()}};
  WriteJSON(w, 201, v);
  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(w.headers.Get("content-type"), "application/json");
  EXPECT_EQ(w.body, "{\"b\":\"\\u003ca\\u0026b\\u003e\",\"a\":null,\"l\":[]}\n");
  Response u;
  WriteJSON(u, 200, nlohmann::json("line\u2028sep"));
  EXPECT_EQ(u.body, "\"line\\u2028sep\"\n");
}

TEST(Error, IsPlainTextAndKeepsEarlierHeaders) {
  Response w;
  w.headers.Set("Access-Control-Allow-Origin", "*");
  // A stale length: the body written below is "forbidden" plus a line feed, 10 bytes and not 99,
  // so the header must go.
  w.headers.Set("Content-Length", "99");
  Error(w, "forbidden", 403);
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(w.body, "forbidden\n");
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_FALSE(w.headers.Has("Content-Length"));
}

TEST(AcceptsGzip, ReadsTheCodingsAndTheirWeights) {
  struct Case {
    std::vector<std::string> values;  // one Accept-Encoding header each
    bool gzip;
  } cases[] = {
      {{}, false},
      {{"gzip"}, true},
      {{"GZIP"}, true},
      {{"x-gzip"}, true},
      {{"deflate, br"}, false},
      {{"br, gzip;q=0.5"}, true},
      {{"gzip;q=0"}, false},
      {{"gzip; q=0.000"}, false},
      {{"gzip;q=bad"}, false},
      {{"*"}, true},
      {{"*;q=0"}, false},
      {{"gzip;q=0, *"}, false},  // refused by name, whatever "*" says
      {{"identity", "gzip"}, true},
      {{"gzip, deflate"}, true},  // what Qt's network access sends
  };
  for (const auto& c : cases) {
    Request r;
    // Add rather than Set, which would keep only the last value: {"identity", "gzip"} has to
    // arrive as two separate headers.
    for (const auto& v : c.values) r.headers.Add("Accept-Encoding", v);
    EXPECT_EQ(AcceptsGzip(r), c.gzip) << ::testing::PrintToString(c.values);
  }
}

TEST(Request, QueryValuesAreUnescapedAndFirstWins) {
  Request r;
  // Covers a repeated name, both spellings of a blank, a malformed escape and a name without "=".
  // The malformed, valueless and missing ones all read as "", so QueryValue alone cannot tell them
  // apart.
  r.raw_query = "since=1h30m&x=a%20b&x=second&plus=a+b&bad=%zz&empty=&flag";
  EXPECT_EQ(r.QueryValue("since"), "1h30m");
  EXPECT_EQ(r.QueryValue("x"), "a b");
  EXPECT_EQ(r.QueryValue("plus"), "a b");
  EXPECT_EQ(r.QueryValue("bad"), "");
  EXPECT_EQ(r.QueryValue("flag"), "");
  EXPECT_EQ(r.QueryValue("missing"), "");
  EXPECT_EQ(Unescape("a%2Fb", false), "a/b");
  EXPECT_EQ(Unescape("a+b", false), "a+b");
  EXPECT_FALSE(Unescape("%4", false));
}

TEST(Request, DetectsWebSocketUpgrade) {
  Request r;
  // The upgrade token sits second in a list and the Upgrade value is in mixed case, so comparing
  // whole header values exactly would fail here.
  r.headers.Add("Connection", "keep-alive, Upgrade");
  r.headers.Add("Upgrade", "WebSocket");
  EXPECT_TRUE(r.IsWebSocketUpgrade());
  Request plain;
  EXPECT_FALSE(plain.IsWebSocketUpgrade());
}

}  // namespace
}  // namespace vl::httpserver

namespace vl::httpserver {
namespace {

TEST(SplitHostPort, FollowsTheStandardLibrary) {
  // An empty `err` marks a case that must split; otherwise `host` and `port` are not looked at.
  struct Case {
    std::string in, host, port, err;
  };
  for (const auto& c : std::vector<Case>{
           {"127.0.0.1:8080", "127.0.0.1", "8080", ""},
           {"localhost:80", "localhost", "80", ""},
           {":8080", "", "8080", ""},
           {"[::1]:443", "::1", "443", ""},
           {"8080", "", "", "address 8080: missing port in address"},
           {"::1:80", "", "", "address ::1:80: too many colons in address"},
           {"[::1]", "", "", "address [::1]: missing port in address"},
           {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
           {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
           {"a]:80", "", "", "address a]:80: unexpected ']' in address"},
       }) {
    auto r = SplitHostPort(c.in);
    if (c.err.empty()) {
      // ASSERT leaves the test here, since the lines below dereference the result and need it to
      // hold a value.
      ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
      EXPECT_EQ(r->first, c.host) << c.in;
      EXPECT_EQ(r->second, c.port) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

}  // namespace
}  // namespace vl::httpserver
