#pragma once
// Credential primitives: bcrypt password hashes, random tokens and their digests.

#include <string>
#include <string_view>

#include "internal/shared/errors/error.h"

namespace vl::auth {

inline constexpr int kBcryptCost = 10;
// bcrypt reads at most 72 bytes; longer passwords are refused, never cut short.
inline constexpr size_t kMaxPasswordBytes = 72;

inline const Error ErrPasswordTooLong = Error::Fixed("bcrypt: password length exceeds 72 bytes");

// A bcrypt hash ("$2a$10$" + salt + hash, 60 characters).
Result<std::string> HashPassword(std::string_view password);
// True exactly when `password` matches the bcrypt `hash`; false for a wrong
// password, an empty or malformed hash, or a hash that is not bcrypt. Every
// answer costs one bcrypt round, refusals of malformed input included.
bool CheckPassword(std::string_view hash, std::string_view password);

// The hash that a sign-in for an unknown account is checked against, so it
// costs what a wrong password costs and does not tell which accounts exist.
// Of a random password nobody kept; no password matches it.
inline constexpr std::string_view kDummyPasswordHash =
    "$2a$10$cJNDItL2YntO8iV4.ibD9uTaqXm.MXIbfXiLQAsIWBgSZOh0kE4yG";

// 32 random bytes as 64 lower-case hex characters; the random source's error otherwise.
Result<std::string> RandomToken();
// SHA-256 of the text as 64 lower-case hex characters.
std::string HashToken(std::string_view token);

}  // namespace vl::auth
