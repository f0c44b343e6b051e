#pragma once
// The repository URL guard: which addresses the server may fetch Git
// repositories from. Loopback, link-local, unspecified and multicast addresses
// are refused (also when only one of a name's addresses is); private networks
// and public addresses pass. The addresses the guard approved are the only ones
// the transport connects to, so a name that resolves elsewhere later is never
// looked up a second time.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"

namespace vl::gitsource {

struct IPAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // the first 4 for IPv4

  // Dotted or colon form; nullopt when `s` is no address literal.
  static std::optional<IPAddress> Parse(std::string_view s);
  // An IPv4 address written as ::ffff:a.b.c.d becomes that IPv4 address.
  IPAddress Unmapped() const;
  std::string String() const;
  bool operator==(const IPAddress&) const = default;
};

// Resolves a host name to its IPv4 and IPv6 addresses; bounded by ctx.
using LookupFunc =
    std::function<Result<std::vector<IPAddress>>(const Context& ctx, const std::string& host)>;

// The system resolver's lookup (the default).
Result<std::vector<IPAddress>> SystemLookup(const Context& ctx, const std::string& host);
// Replaces the address lookup as a whole (set once at start-up, or by tests);
// an empty function restores the system lookup.
void SetLookup(LookupFunc fn);

// No error when the server may fetch from `url`; else the refusal, worded for
// the user.
Status CheckURL(const Context& ctx, const std::string& url);

// What the guard approved: the transport connects only to these addresses of
// this host and port.
struct Approval {
  std::string host;  // as the URL names it (no brackets)
  int port = 0;
  bool literal = false;  // the host is an address literal
  std::vector<IPAddress> addresses;
};
Result<Approval> ApproveURL(const Context& ctx, const std::string& url);

}  // namespace vl::gitsource
