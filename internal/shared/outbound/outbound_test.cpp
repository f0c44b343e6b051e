/*
 * Checks which host, port and flags ReadURL takes from awkward URLs, then host comparison and the
 * failure texts. The URL table is compared with what libcurl's parser yields, so a libcurl that
 * reads hosts differently can fail it too.
 */
#include "internal/shared/outbound/outbound.h"

#include <curl/curl.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace vl::outbound {
namespace {

TEST(ReadURLTest, HostsAsLibcurlReadsThem) {
  struct Case {
    const char* url;
    const char* host;  // nullptr: the URL is refused
    // The defaults serve the refused rows, where only the failure is checked.
    int port = 0;
    bool literal = false;
    bool userinfo = false;
  };
  const Case cases[] = {
      {"https://git.example.com/repo.git", "git.example.com", 443},
      {"HTTP://Git.Example.com:8080/r", "Git.Example.com", 8080},
      // A leading dotted quad followed by labels is a name, not that address.
      {"http://10.99.35.1.x:35180/repo.git", "10.99.35.1.x", 35180},
      {"http://1.2.3.4.5/", "1.2.3.4.5", 80},
      // Numeric spellings become the address libcurl connects to.
      {"http://0x7f.1/r", "127.0.0.1", 80, true},
      {"http://2130706433/r", "127.0.0.1", 80, true},
      {"http://0177.0.0.1/r", "127.0.0.1", 80, true},
      {"http://127.1/r", "127.0.0.1", 80, true},
      {"http://0/", "0.0.0.0", 80, true},
      {"http://%31%32%37.0.0.1/r", "127.0.0.1", 80, true},
      // A trailing dot stays: it is a name to resolve.
      {"http://127.0.0.1./r", "127.0.0.1.", 80},
      {"https://[::ffff:127.0.0.1]:8443/", "::ffff:127.0.0.1", 8443, true},
      {"http://[fe80::1%25eth0]/", "fe80::1", 80, true},
      // Userinfo, and what only looks like it.
      {"http://user@127.0.0.1/r", "127.0.0.1", 80, true, true},
      {"http://127.0.0.1:80@evil.example/", "evil.example", 80, false, true},
      {"http://127.0.0.1%2f@evil.example/r", "evil.example", 80, false, true},
      {"http://evil.example#@127.0.0.1/", "evil.example", 80},
      {"http://a@b@127.0.0.1/r", nullptr},
      {"http://127.0.0.1 /", nullptr},
      {"https:///repo.git", nullptr},
      {"https://git.example.com:99999/r", nullptr},
  };
  for (const auto& c : cases) {
    auto p = ReadURL(c.url);
    if (!c.host) {
      // The streamed text is evaluated only when the expectation fails, which is when p holds a
      // value to read.
      EXPECT_FALSE(p) << c.url << " read as host " << p->host;
      continue;
    }
    // Stops the test before p is dereferenced below.
    ASSERT_TRUE(p) << c.url << ": " << p.error().Message();
    EXPECT_EQ(p->host, c.host) << c.url;
    EXPECT_EQ(p->port, c.port) << c.url;
    EXPECT_EQ(p->literal, c.literal) << c.url;
    EXPECT_EQ(p->has_userinfo, c.userinfo) << c.url;
  }
  EXPECT_EQ(ReadURL("https://git.example.com:99999/r").error().Message(),
            "invalid port \":99999\"");
  EXPECT_EQ(ReadURL("https:///r").error().Message(), "no host");
  EXPECT_EQ(ReadURL("http://[::1]:5000/v2/")->Authority(), "[::1]:5000");
  // No port is written, so the scheme's default, 80, appears.
  EXPECT_EQ(ReadURL("http://reg.example/v2/")->Authority(), "reg.example:80");
}

TEST(ReadURLTest, SameHost) {
  // Letter case and the trailing dot differ at once here.
  EXPECT_TRUE(SameHost("Registry.Example", "registry.example."));
  // A shared parent domain is not enough to match.
  EXPECT_FALSE(SameHost("registry.example", "auth.registry.example"));
  EXPECT_FALSE(SameHost("", ""));
}

TEST(TransferFailureTest, ShortTextsOfOurOwn) {
  // The same libcurl code gives two texts: the OS error picks the precise one, and 0 falls back to
  // the general one.
  EXPECT_EQ(TransferFailure(CURLE_COULDNT_CONNECT, ECONNREFUSED), "connection refused");
  EXPECT_EQ(TransferFailure(CURLE_COULDNT_CONNECT, 0), "could not connect");
  EXPECT_EQ(TransferFailure(CURLE_SSL_CONNECT_ERROR, 0), "TLS handshake failed");
  EXPECT_EQ(TransferFailure(CURLE_PEER_FAILED_VERIFICATION, 0),
            "TLS certificate verification failed");
  EXPECT_EQ(TransferFailure(CURLE_OPERATION_TIMEDOUT, 0), "timed out");
  // Among receive errors, only ECONNRESET is worded as a reset.
  EXPECT_EQ(TransferFailure(CURLE_RECV_ERROR, ECONNRESET), "connection reset");
  EXPECT_EQ(TransferFailure(CURLE_COULDNT_RESOLVE_HOST, 0), "the host name could not be resolved");
}

}  // namespace
}  // namespace vl::outbound
