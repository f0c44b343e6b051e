#pragma once
// A URL parser with the acceptance rules of Go's net/url.Parse, so that plan
// validation accepts and rejects exactly the addresses the front end expects,
// and so that the password of a database URL can be found for masking.

#include <string>
#include <string_view>

#include "internal/shared/errors/error.h"

namespace vl::setup {

struct URL {
  std::string Scheme;  // lower case
  std::string Opaque;  // "scheme:opaque" form
  bool HasUser = false;
  std::string Username;  // unescaped
  bool HasPassword = false;
  std::string Password;     // unescaped
  std::string RawUserinfo;  // as written, escapes kept
  std::string Host;         // host or host:port, brackets of IPv6 literals kept
  std::string Path;         // unescaped
  std::string RawQuery;
  bool ForceQuery = false;   // a "?" with nothing after it
  bool HasFragment = false;  // a "#" was present, even with nothing after it
  std::string Fragment;      // unescaped

  // Host without port and without IPv6 brackets.
  std::string Hostname() const;
  std::string Port() const;
};

Result<URL> parseURL(std::string_view raw);

}  // namespace vl::setup
