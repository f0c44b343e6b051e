#include "internal/quorlane/auth/passwords.h"

#include <crypt.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

#include "internal/shared/text/ids.h"

namespace vl::auth {

namespace {

// crypt_rn works on C strings: a NUL inside a password would silently end it.
bool hasNul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

}  // namespace

Result<std::string> HashPassword(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) return Fail(ErrPasswordTooLong);
  if (hasNul(password)) return Failf("bcrypt: password must not contain NUL bytes");
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2a$", kBcryptCost, nullptr, 0, salt, sizeof salt)) {
    return Failf("bcrypt: failed to generate salt: {}", std::strerror(errno));
  }
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  std::string pw(password);
  const char* h = crypt_rn(pw.c_str(), salt, data.get(), sizeof(crypt_data));
  OPENSSL_cleanse(pw.data(), pw.size());
  if (!h || h[0] == '*') return Failf("bcrypt: hashing failed");
  std::string out(h);
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return out;
}

bool CheckPassword(std::string_view hash, std::string_view password) {
  // Only bcrypt: crypt(3) would also accept DES or SHA-crypt "hashes". A
  // refused input still costs one bcrypt round, so the answer's timing says
  // nothing about why it failed.
  if (hash.size() != 60 || !hash.starts_with("$2") || password.size() > kMaxPasswordBytes ||
      hasNul(password) || hasNul(hash)) {
    hash = kDummyPasswordHash;
    password = {};
  }
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  std::string pw(password), hs(hash);
  const char* h = crypt_rn(pw.c_str(), hs.c_str(), data.get(), sizeof(crypt_data));
  OPENSSL_cleanse(pw.data(), pw.size());
  bool ok = h && h[0] != '*' && ConstantTimeEqual(h, hash) && hash != kDummyPasswordHash;
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return ok;
}

Result<std::string> RandomToken() {
  unsigned char buf[32];
  if (RAND_bytes(buf, sizeof buf) != 1) return Failf("crypto/rand: failed to read random bytes");
  std::string out = HexEncode(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
  OPENSSL_cleanse(buf, sizeof buf);
  return out;
}

std::string HashToken(std::string_view token) {
  return Sha256Hex(token);
}

}  // namespace vl::auth
