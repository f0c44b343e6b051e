/*
 * Judges a host by its text alone: IsLoopbackHost compares it with one fixed name and otherwise
 * hands it to IsLoopbackIP, which tests the parsed address bytes.
 */
#include "internal/shared/netaddr/loopback.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>
#include <string>

namespace vl::netaddr {

bool IsLoopbackIP(std::string_view host) {
  if (host.empty() || host.size() > 64) return false;
  std::string h(host);
  unsigned char buf[16];
  if (::inet_pton(AF_INET, h.c_str(), buf) == 1) return buf[0] == 127;
  if (::inet_pton(AF_INET6, h.c_str(), buf) == 1) {
    static const unsigned char loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(buf, loop6, 16) == 0) return true;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(buf, mapped, 12) == 0 && buf[12] == 127;
  }
  return false;
}

bool IsLoopbackHost(std::string_view host) {
  constexpr std::string_view kLocal = "localhost";
  if (host.size() == kLocal.size()) {
    bool same = true;
    for (size_t i = 0; i < host.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(host[i])) != kLocal[i]) same = false;
    if (same) return true;
  }
  return IsLoopbackIP(host);
}

}  // namespace vl::netaddr
