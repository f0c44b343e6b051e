#pragma once
// What the server's outward HTTP calls share (Git remotes, registries,
// clusters, the AI service): the reading of a URL exactly as libcurl, which
// makes the connection, reads it, so that an address rule judges the host
// that is actually contacted; and the server's own short text for a transfer
// that failed, so that no library message (with its addresses, ports and
// internals) reaches a user.

#include <string>
#include <string_view>

#include "internal/shared/errors/error.h"

namespace vl::outbound {

struct URLParts {
  std::string scheme;  // lower case
  // The host libcurl connects to: numeric IPv4 spellings ("0x7f.1",
  // "2130706433") in dotted form, percent-escapes decoded, IPv6 without
  // brackets or zone, a trailing dot kept; letter case as written.
  std::string host;
  int port = 0;  // the scheme's default when the URL names none
  bool has_userinfo = false;
  bool literal = false;  // the host is an IP address

  // host:port, the host in brackets when it is an IPv6 address.
  std::string Authority() const;
};

// Reads an absolute URL as libcurl does. The error texts name the problem
// ("invalid port \":99999\"", "no host") without the URL.
Result<URLParts> ReadURL(std::string_view url);

// Whether two host texts name the same host: letter case and one trailing
// dot do not count.
bool SameHost(std::string_view a, std::string_view b);

// The short text of a failed libcurl transfer from its result code and the
// OS error it recorded (CURLINFO_OS_ERRNO): "connection refused", "TLS
// handshake failed", "timed out", ...
std::string TransferFailure(int curl_code, long os_errno);

// A socket for a connection, close-on-exec: libcurl opens its own without
// the flag, and a child started meanwhile (helm, kubectl, a hook) would hold
// the peer's connection. For an open-socket callback of one's own.
int OpenSocket(int family, int socktype, int protocol);
// Makes a libcurl easy handle (a CURL*) open its sockets with OpenSocket;
// for handles that have no open-socket callback of their own.
void UseCloseOnExecSockets(void* easy);

}  // namespace vl::outbound
