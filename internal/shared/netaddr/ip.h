#pragma once
// IP addresses as the outward calls meet them (a URL's literal, a resolver's
// answer, the socket a client is about to connect) and the one reading of
// which network an address belongs to. Each caller keeps its own rule of
// which scopes it may reach; the scopes themselves are decided here only.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace vl::netaddr {

struct IPAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // the first 4 for IPv4

  // Dotted or colon form (no brackets, no zone); nullopt when `s` is none.
  static std::optional<IPAddress> Parse(std::string_view s);
  // The address of an AF_INET or AF_INET6 socket address; nullopt otherwise.
  static std::optional<IPAddress> FromSockaddr(const sockaddr* sa);
  // An IPv4 address written as ::ffff:a.b.c.d becomes that IPv4 address.
  IPAddress Unmapped() const;
  // The address in its usual text; a mapped IPv4 address as IPv4.
  std::string String() const;
  bool operator==(const IPAddress&) const = default;
};

enum class Scope {
  kPublic,
  // 10/8, 172.16/12, 192.168/16, 100.64/10 (shared), 198.18/15 (benchmarks),
  // fc00::/7 (unique local), fec0::/10 (old site-local).
  kPrivate,
  kLoopback,            // 127/8, ::1
  kLinkLocal,           // 169.254/16, fe80::/10
  kLinkLocalMulticast,  // 224.0.0/24, IPv6 multicast of link-local scope (ff02::/16)
  kMulticast,           // the rest of 224/4 and ff00::/8
  kUnspecified,         // 0.0.0.0, ::
  kThisNetwork,         // the rest of 0/8
  kBroadcast,           // 255.255.255.255
};

// The scope of the address; an IPv4-mapped IPv6 address has its IPv4 scope.
Scope ScopeOf(const IPAddress& a);

}  // namespace vl::netaddr
