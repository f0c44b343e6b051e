#pragma once
// The one loopback test of the programs: addresses of 127.0.0.0/8, ::1 and
// ::ffff:127.x.x.x, and the name "localhost".

#include <string_view>

namespace vl::netaddr {

// True for an IP address (v4, v6 or v4-mapped v6) on the loopback network.
// Names are never resolved: a name that merely points at loopback is not.
bool IsLoopbackIP(std::string_view host);
// IsLoopbackIP, or the name "localhost" in any letter case.
bool IsLoopbackHost(std::string_view host);

}  // namespace vl::netaddr
