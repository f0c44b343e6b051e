#pragma once
// The repository URL guard: which addresses the server may fetch Git
// repositories from. Loopback, link-local, unspecified and multicast addresses
// are refused (also when only one of a name's addresses is); private networks
// and public addresses pass. The URL is read as libcurl, which makes the
// connection, reads it, so the host judged is the host contacted; its name is
// resolved once, and the addresses the guard approved are the only ones the
// transport connects to (a name that resolves elsewhere later is never looked
// up a second time).

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"
#include "internal/shared/netaddr/ip.h"

namespace vl::gitsource {

using IPAddress = netaddr::IPAddress;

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
  std::string host;  // as libcurl reads it from the URL (no brackets)
  int port = 0;
  bool literal = false;  // the host is an address literal
  std::vector<IPAddress> addresses;
};
Result<Approval> ApproveURL(const Context& ctx, const std::string& url);

}  // namespace vl::gitsource
