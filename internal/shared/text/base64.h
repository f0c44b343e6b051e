#pragma once
// Base64 in the two alphabets of RFC 4648: standard (with '=' padding, as Go's
// base64.StdEncoding) and URL-safe without padding (as base64.RawURLEncoding).

#include <string>
#include <string_view>

#include "internal/shared/errors/error.h"

namespace vl {

std::string Base64Encode(std::string_view data);
// Requires correct padding; fails on any byte outside the alphabet.
Result<std::string> Base64Decode(std::string_view text);

std::string Base64URLEncode(std::string_view data);
// Fails on padding or on any byte outside the URL-safe alphabet.
Result<std::string> Base64URLDecode(std::string_view text);

}  // namespace vl
