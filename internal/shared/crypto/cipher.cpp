/*
 * Seals and opens values with AES-256-GCM and obtains the 32-byte key they depend on. LoadKey
 * takes the key from the given text, else from the key file, else makes a random one and stores
 * it; NewCipher turns those raw bytes into a Cipher. Seal writes nonce, ciphertext and tag into
 * one string, and Open splits it at the same offsets, so both must change together.
 */
#include "internal/shared/crypto/cipher.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "internal/shared/files/create.h"
#include "internal/shared/text/base64.h"

namespace vl::crypto {

namespace {

// Lets the unique_ptr release the OpenSSL context on every return path, including the failures in
// the middle of a chain.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* u8(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* u8(std::string& s) {
  return reinterpret_cast<unsigned char*>(s.data());
}

// Text made up of white space alone gives an empty view. The result points into `s`, which must
// outlive it.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

Result<Cipher> NewCipher(std::string_view key) {
  if (key.size() != kKeySize) return Failf("vault key must be 32 bytes, got {}", key.size());
  return Cipher(std::string(key));
}

Result<std::string> Cipher::Seal(std::string_view text) const {
  // Allocated at full size so that OpenSSL writes each part in place: 5 bytes of text give 12 + 5
  // + 16 = 33, with ciphertext at offset 12 and the tag at 17.
  std::string out(kNonceSize + text.size() + kTagSize, '\0');
  if (RAND_bytes(u8(out), static_cast<int>(kNonceSize)) != 1) {
    return Failf("crypto/rand: failed to read random bytes");
  }
  CipherCtx c(EVP_CIPHER_CTX_new());
  int len = 0;
  // The order matters: choose the cipher, set the nonce length, then supply key and nonce. The tag
  // exists only after the final step. Empty text skips the update, leaving `len` at 0, and still
  // gets a tag.
  if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) !=
          1 ||
      EVP_EncryptInit_ex(c.get(), nullptr, nullptr, u8(key_), u8(out)) != 1 ||
      (!text.empty() && EVP_EncryptUpdate(c.get(), u8(out) + kNonceSize, &len, u8(text),
                                          static_cast<int>(text.size())) != 1) ||
      EVP_EncryptFinal_ex(c.get(), u8(out) + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          u8(out) + kNonceSize + text.size()) != 1) {
    return Failf("failed to seal secret");
  }
  return out;
}

Result<std::string> Cipher::Open(std::string_view sealed) const {
  if (sealed.size() < kNonceSize) return Fail(ErrSealedTooShort);
  // From 12 to 27 bytes there is room for a nonce but not for a whole tag. This check also keeps
  // the subtraction below from wrapping around.
  if (sealed.size() < kNonceSize + kTagSize) return Fail(ErrDecrypt);
  const size_t n = sealed.size() - kNonceSize - kTagSize;
  std::string out(n, '\0');
  // A copy, because the OpenSSL control call takes a non-const pointer.
  std::string tag(sealed.substr(kNonceSize + n));
  CipherCtx c(EVP_CIPHER_CTX_new());
  int len = 0;
  // Decrypted bytes reach `out` before the tag has been checked; the final step does that, so the
  // tag must be set before it and `out` is returned only when it succeeds.
  if (!c || EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) !=
          1 ||
      EVP_DecryptInit_ex(c.get(), nullptr, nullptr, u8(key_), u8(sealed)) != 1 ||
      (n > 0 && EVP_DecryptUpdate(c.get(), u8(out), &len, u8(sealed) + kNonceSize,
                                  static_cast<int>(n)) != 1) ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) !=
          1 ||
      EVP_DecryptFinal_ex(c.get(), u8(out) + len, &len) != 1) {
    return Fail(ErrDecrypt);
  }
  return out;
}

Result<std::string> DecodeKey(std::string_view text) {
  auto raw = Base64Decode(text);
  if (!raw) return Fail(Wrap(raw.error(), "not valid base64"));
  if (raw->size() != kKeySize) return Failf("must decode to 32 bytes, got {}", raw->size());
  return std::move(*raw);
}

Result<LoadedKey> LoadKey(std::string_view vault_key, const std::string& path) {
  if (!vault_key.empty()) {
    // Text that is set but malformed is an error and does not fall back to the key file.
    auto key = DecodeKey(vault_key);
    if (!key) return Fail(Wrap(key.error(), "VAULT_KEY"));
    return LoadedKey{std::move(*key), false};
  }
  if (path.empty()) return Failf("either VAULT_KEY or a vault key file is required");

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    std::string text;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first, since close may change errno.
        int err = errno;
        ::close(fd);
        return Failf("read {}: {}", path, std::strerror(err));
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    auto key = DecodeKey(trimSpace(text));
    if (!key) return Fail(Wrap(key.error(), path));
    return LoadedKey{std::move(*key), false};
  }
  int err = errno;
  // Only a missing file leads to a new key. Any other failure, such as denied permission, stops
  // here, because a fresh key could not open values sealed under the existing one.
  if (err != ENOENT) return Failf("open {}: {}", path, std::strerror(err));

  std::string key(kKeySize, '\0');
  if (RAND_bytes(u8(key), static_cast<int>(kKeySize)) != 1) {
    return Failf("crypto/rand: failed to read random bytes");
  }
  auto slash = path.rfind('/');
  // "a/b/key" needs folder "a/b"; "key" and "/key" need none.
  if (slash != std::string::npos && slash > 0) {
    if (auto st = files::MakeDirs(path.substr(0, slash)); !st) return Fail(st.error());
  }
  // A key that could not be stored is not returned, as values sealed with it would be unreadable
  // after a restart.
  if (auto st = files::CreateFileAtomic(path, Base64Encode(key) + "\n", 0600); !st)
    return Fail(st.error());
  return LoadedKey{std::move(key), true};
}

}  // namespace vl::crypto
