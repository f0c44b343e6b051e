/*
 * Checks the scope table at the edges of its ranges, and the reading and writing of addresses.
 * Scope cases go from text through Parse to ScopeOf, so a failure may come from either. The second
 * test covers refused spellings, the text form, and socket addresses built by hand.
 */
#include "internal/shared/netaddr/ip.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vl::netaddr {
namespace {

TEST(IPAddressTest, ScopesOfEdgeAddresses) {
  const std::vector<std::pair<std::string, Scope>> cases = {
      {"8.8.8.8", Scope::kPublic},
      {"2001:db8::1", Scope::kPublic},
      {"9.255.255.255", Scope::kPublic},
      {"10.0.0.0", Scope::kPrivate},
      {"11.0.0.0", Scope::kPublic},
      {"172.15.255.255", Scope::kPublic},
      {"172.16.0.1", Scope::kPrivate},
      {"172.31.255.255", Scope::kPrivate},
      {"172.32.0.0", Scope::kPublic},
      {"192.168.1.10", Scope::kPrivate},
      {"100.64.0.1", Scope::kPrivate},
      {"100.128.0.1", Scope::kPublic},
      {"198.19.255.255", Scope::kPrivate},
      {"198.20.0.0", Scope::kPublic},
      {"fd00::5", Scope::kPrivate},
      {"fec0::1", Scope::kPrivate},
      {"127.0.0.1", Scope::kLoopback},
      {"127.255.255.254", Scope::kLoopback},
      {"::1", Scope::kLoopback},
      {"::ffff:127.0.0.2", Scope::kLoopback},
      {"::ffff:10.1.2.3", Scope::kPrivate},
      {"169.254.169.254", Scope::kLinkLocal},
      {"fe80::1", Scope::kLinkLocal},
      {"febf::1", Scope::kLinkLocal},
      {"224.0.0.251", Scope::kLinkLocalMulticast},
      {"ff02::1", Scope::kLinkLocalMulticast},
      {"224.0.1.1", Scope::kMulticast},
      {"239.1.2.3", Scope::kMulticast},
      {"ff05::1", Scope::kMulticast},
      {"0.0.0.0", Scope::kUnspecified},
      {"::", Scope::kUnspecified},
      {"::ffff:0.0.0.0", Scope::kUnspecified},
      {"0.1.2.3", Scope::kThisNetwork},
      {"255.255.255.255", Scope::kBroadcast},
  };
  for (const auto& [text, want] : cases) {
    auto a = IPAddress::Parse(text);
    // Stops before the optional is dereferenced on the next line.
    ASSERT_TRUE(a) << text;
    EXPECT_EQ(ScopeOf(*a), want) << text;
  }
}

TEST(IPAddressTest, ParseAndWrite) {
  // Short and hexadecimal IPv4 forms are refused here, although some other parsers read them as
  // addresses. Brackets and zones must be removed by the caller.
  for (const char* bad : {"", "127.1", "0x7f.0.0.1", "[::1]", "fe80::1%eth0", "1.2.3.4.5", "x"})
    EXPECT_FALSE(IPAddress::Parse(bad)) << bad;
  EXPECT_EQ(IPAddress::Parse("::ffff:127.0.0.1")->String(), "127.0.0.1");
  EXPECT_EQ(IPAddress::Parse("2001:0db8::0001")->String(), "2001:db8::1");
  EXPECT_FALSE(IPAddress::Parse("::ffff:10.0.0.1")->Unmapped().v6);

  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "::ffff:127.0.0.1", &sin6.sin6_addr);
  auto a = IPAddress::FromSockaddr(reinterpret_cast<const sockaddr*>(&sin6));
  ASSERT_TRUE(a);
  // FromSockaddr keeps the mapped form as IPv6; only Unmapped turns it into IPv4.
  EXPECT_TRUE(a->v6);
  EXPECT_EQ(a->Unmapped(), *IPAddress::Parse("127.0.0.1"));
  // A bare sockaddr is enough, since for this family nothing beyond sa_family is read.
  sockaddr unix_addr{};
  unix_addr.sa_family = AF_UNIX;
  EXPECT_FALSE(IPAddress::FromSockaddr(&unix_addr));
}

}  // namespace
}  // namespace vl::netaddr
