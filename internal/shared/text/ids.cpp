#include "internal/shared/text/ids.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace vl {

// The kernel's generator, the one OpenSSL seeds its own from: asking OpenSSL
// would load its configuration, providers, cipher tables and error strings
// (about 2 MB resident in the agent, which needs only ids and file names).
namespace {
long KernelRandom(void* buf, size_t n, unsigned flags) {
  return static_cast<long>(::getrandom(buf, n, flags));
}
std::atomic<RandomSourceFn> g_random_source{&KernelRandom};
}  // namespace

void SetRandomSourceForTesting(RandomSourceFn fn) {
  g_random_source.store(fn ? fn : &KernelRandom, std::memory_order_relaxed);
}

Result<std::string> TryRandomBytes(size_t n) {
  std::string out(n, '\0');
  const RandomSourceFn source = g_random_source.load(std::memory_order_relaxed);
  for (size_t off = 0; off < n;) {
    long got = source(out.data() + off, n - off, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Failf("crypto/rand: failed to read random bytes");
    }
    off += static_cast<size_t>(got);
  }
  return out;
}

Result<std::string> TryRandomHex(size_t nbytes) {
  auto b = TryRandomBytes(nbytes);
  if (!b) return Fail(b.error());
  return HexEncode(*b);
}

std::string RandomBytes(size_t n) {
  auto out = TryRandomBytes(n);
  if (!out) {
    // No safe fallback exists for ids and secrets; a broken generator is fatal.
    std::fputs("fatal: cryptographic random source failed\n", stderr);
    std::abort();
  }
  return std::move(*out);
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

namespace {
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Result<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return Failf("invalid hex: odd length {}", hex.size());
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int a = hexVal(hex[i]), b = hexVal(hex[i + 1]);
    if (a < 0 || b < 0) return Failf("invalid hex: bad digit at offset {}", a < 0 ? i : i + 1);
    out += static_cast<char>(a << 4 | b);
  }
  return out;
}

std::string RandomHex(size_t nbytes) {
  return HexEncode(RandomBytes(nbytes));
}

std::string RandomToken() {
  return RandomHex(32);
}

std::string NewUUID() {
  std::string b = RandomBytes(16);
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string h = HexEncode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

bool IsUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); i++) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (hexVal(s[i]) < 0) {
      return false;
    }
  }
  return true;
}

namespace {

[[noreturn]] void sha256Failed() {
  std::fputs("fatal: SHA-256 failed\n", stderr);
  std::abort();
}

}  // namespace

std::string Sha256(std::string_view data) {
  // The algorithm fetched once and a context kept per thread: EVP_Digest
  // looks the algorithm up in the provider's table and makes and frees a
  // context on every call, about as much work as hashing a kilobyte, and
  // heartbeats hash a few hundred short texts a second per agent batch.
  static EVP_MD* const sha256 = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    if (!m) sha256Failed();
    return m;
  }();
  struct FreeCtx {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  thread_local std::unique_ptr<EVP_MD_CTX, FreeCtx> ctx(EVP_MD_CTX_new());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), sha256, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), md, &len) != 1)
    sha256Failed();
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string Sha256Hex(std::string_view data) {
  return HexEncode(Sha256(data));
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vl
