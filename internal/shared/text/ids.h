#pragma once
// Identifiers, tokens and digests. Randomness always comes from the kernel's
// cryptographic generator (getrandom).

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/shared/errors/error.h"

namespace vl {

// A random version 4 UUID in canonical lowercase form (36 characters).
std::string NewUUID();

// True for the canonical 8-4-4-4-12 form with hex digits of either case, which is
// what Go's uuid.Parse accepts in the 36-character form (any version/variant).
bool IsUUID(std::string_view s);

// `n` bytes from the cryptographic random source; the source's failure as an
// error, for callers that answer it (enrollment, command ids).
Result<std::string> TryRandomBytes(size_t n);
// 2*nbytes lowercase hex characters, or the random source's failure.
Result<std::string> TryRandomHex(size_t nbytes);

// Tests only: the call that fills a buffer (getrandom's shape: bytes written, or
// -1 with errno set), so a test can make the source fail; nullptr restores it.
using RandomSourceFn = long (*)(void* buf, size_t n, unsigned flags);
void SetRandomSourceForTesting(RandomSourceFn fn);

// `n` bytes from the cryptographic random source; aborts when it fails.
std::string RandomBytes(size_t n);
// 2*nbytes lowercase hex characters of fresh randomness.
std::string RandomHex(size_t nbytes);
// A secret token: 64 lowercase hex characters (32 random bytes).
std::string RandomToken();

std::string HexEncode(std::string_view bytes);  // lowercase
Result<std::string> HexDecode(std::string_view hex);

// SHA-256 of `data`: raw 32 bytes, or 64 lowercase hex characters.
std::string Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);

// Compares in time that depends only on the lengths, for secrets and digests.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace vl
