/*
 * Brings text and socket addresses into one byte form and sorts an address into a network scope.
 * Parse and FromSockaddr fill the bytes in network order. ScopeOf and String go through Unmapped
 * first, so an IPv4 address gets the same answer whether it arrives plain or wrapped in IPv6.
 */
#include "internal/shared/netaddr/ip.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace vl::netaddr {

std::optional<IPAddress> IPAddress::Parse(std::string_view s) {
  if (s.empty() || s.size() > INET6_ADDRSTRLEN) return std::nullopt;
  std::string str(s);
  IPAddress a;
  if (inet_pton(AF_INET, str.c_str(), a.bytes.data()) == 1) return a;
  // A successful IPv6 parse writes all 16 bytes, so nothing of the IPv4 attempt can remain.
  a.v6 = true;
  if (inet_pton(AF_INET6, str.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

// sa must be non-null and point to a structure as large as its family implies. For IPv4 the last
// 12 bytes stay zero, which the defaulted comparison relies on.
std::optional<IPAddress> IPAddress::FromSockaddr(const sockaddr* sa) {
  IPAddress a;
  if (sa->sa_family == AF_INET) {
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return a;
  }
  if (sa->sa_family == AF_INET6) {
    a.v6 = true;
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return a;
  }
  return std::nullopt;
}

IPAddress IPAddress::Unmapped() const {
  if (!v6) return *this;
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!std::equal(kPrefix, kPrefix + 12, bytes.begin())) return *this;
  IPAddress v4;
  std::copy(bytes.begin() + 12, bytes.end(), v4.bytes.begin());
  return v4;
}

std::string IPAddress::String() const {
  IPAddress a = Unmapped();
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(a.v6 ? AF_INET6 : AF_INET, a.bytes.data(), buf, sizeof buf);
  return buf;
}

Scope ScopeOf(const IPAddress& in) {
  IPAddress a = in.Unmapped();
  const auto& b = a.bytes;
  if (!a.v6) {
    if (b[0] == 0) {
      return b[1] == 0 && b[2] == 0 && b[3] == 0 ? Scope::kUnspecified : Scope::kThisNetwork;
    }
    if (b[0] == 127) return Scope::kLoopback;
    if (b[0] == 169 && b[1] == 254) return Scope::kLinkLocal;
    // Must come before the wider 224/4 test, which would also match 224.0.0.251.
    if (b[0] == 224 && b[1] == 0 && b[2] == 0) return Scope::kLinkLocalMulticast;
    if ((b[0] & 0xf0) == 0xe0) return Scope::kMulticast;
    if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return Scope::kBroadcast;
    // The masks keep the network bits of the second byte: 31 & 0xf0 is 16, so 172.31 is inside,
    // while 128 & 0xc0 is 128, so 100.128 is outside.
    if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
        (b[0] == 100 && (b[1] & 0xc0) == 64) || (b[0] == 198 && (b[1] & 0xfe) == 18))
      return Scope::kPrivate;
    return Scope::kPublic;
  }
  bool zero15 = std::all_of(b.begin(), b.begin() + 15, [](uint8_t x) { return x == 0; });
  if (zero15 && b[15] == 1) return Scope::kLoopback;
  if (zero15 && b[15] == 0) return Scope::kUnspecified;
  // 0xbf & 0xc0 is 0x80, so febf:: still belongs here; fec0:: gives 0xc0 and reaches the private
  // test below.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return Scope::kLinkLocal;
  // The low four bits hold the multicast scope and the high four are flags, so ff12:: matches as
  // well as ff02::.
  if (b[0] == 0xff && (b[1] & 0x0f) == 0x02) return Scope::kLinkLocalMulticast;
  if (b[0] == 0xff) return Scope::kMulticast;
  if ((b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0)) return Scope::kPrivate;
  return Scope::kPublic;
}

}  // namespace vl::netaddr
