#pragma once
// The vault's key and its authenticated cipher: AES-256-GCM with a fresh
// 12-byte nonce per value, sealed form = nonce || ciphertext || 16-byte tag.
// The server loads the key once at start-up; the store and the vault seal and
// open values with one Cipher from any thread.

#include <string>
#include <string_view>

#include "internal/shared/errors/error.h"

namespace vl::crypto {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

inline const Error ErrSealedTooShort = Error::Fixed("sealed value too short");
inline const Error ErrDecrypt = Error::Fixed("failed to decrypt secret (wrong vault key?)");

// Holds the key only; every call sets up its own cipher state, so one Cipher
// serves any number of threads at once.
class Cipher {
 public:
  // Seals `text`; fails only when the random source does.
  Result<std::string> Seal(std::string_view text) const;
  // Opens a sealed value: ErrSealedTooShort, or ErrDecrypt when it does not
  // authenticate (damaged, or sealed under another key).
  Result<std::string> Open(std::string_view sealed) const;

 private:
  friend Result<Cipher> NewCipher(std::string_view key);
  explicit Cipher(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

// "vault key must be 32 bytes, got N" for any other length.
Result<Cipher> NewCipher(std::string_view key);

struct LoadedKey {
  std::string key;       // 32 raw bytes
  bool created = false;  // the key file was made just now
};

// The key from `vault_key` (Base64 text, taken as is) when it is set, else from
// the key file at `path`, which is created with a new random key (mode 0600, its
// folders 0700) when it does not exist.
Result<LoadedKey> LoadKey(std::string_view vault_key, const std::string& path);

// Standard Base64 text to 32 key bytes.
Result<std::string> DecodeKey(std::string_view text);

}  // namespace vl::crypto
