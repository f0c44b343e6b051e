/*
 * Seals secret values before they go to the store and opens them on the way back, so the store is
 * handed ciphertext for the value. Environments carry references instead of values: ResolveEnv
 * collects the ids, fetches their ciphertexts together and opens them into a new map. Cipher and
 * store errors go back to the caller, except that ServerSecrets skips values that do not open.
 * Password generation and masking stand apart and use neither store nor cipher.
 */
#include "internal/quorlane/vault/vault.h"

#include <openssl/rand.h>

#include <set>

#include "internal/quorlane/store/store.h"

namespace vl::vault {

std::string Reference(std::string_view secret_id) {
  return std::string(kReferencePrefix) + std::string(secret_id);
}

// The result is a view into `value` and must not outlive it. "vault:ab" gives "ab".
std::optional<std::string_view> ReferencedID(std::string_view value) {
  if (value.size() <= kReferencePrefix.size() || !value.starts_with(kReferencePrefix))
    return std::nullopt;
  return value.substr(kReferencePrefix.size());
}

Vault::Vault(store::Store& st, std::shared_ptr<const crypto::Cipher> cipher)
    : st_(&st), cipher_(std::move(cipher)) {}

Result<std::string> Vault::Create(const Context& ctx, std::string_view name, std::string_view kind,
                                  std::string_view username, std::string_view value,
                                  std::string_view owner_id, std::string_view database_id,
                                  std::optional<std::chrono::system_clock::time_point> expires_at) {
  // Sealing comes first, so a cipher failure leaves the store untouched.
  auto sealed = cipher_->Seal(value);
  if (!sealed) return Fail(sealed.error());
  store::NewSecret in;
  in.Name = name;
  in.Kind = kind;
  in.Username = username;
  in.Ciphertext = std::move(*sealed);
  in.OwnerID = owner_id;
  in.DatabaseID = database_id;
  in.ExpiresAt = expires_at;
  return st_->CreateSecret(ctx, in);
}

Result<OpenedSecret> Vault::Open(const Context& ctx, std::string_view secret_id) {
  auto rec = st_->GetSecretCiphertext(ctx, secret_id);
  if (!rec) return Fail(rec.error());
  auto value = cipher_->Open(rec->ciphertext);
  if (!value) return Fail(value.error());
  return OpenedSecret{std::move(rec->secret), std::move(*value)};
}

Status Vault::Replace(const Context& ctx, std::string_view secret_id, std::string_view value) {
  auto sealed = cipher_->Seal(value);
  if (!sealed) return Fail(sealed.error());
  return st_->ReplaceSecretValue(ctx, secret_id, *sealed);
}

Result<Env> Vault::ResolveEnv(const Context& ctx, const Env& env) const {
  // A set, so an id used under several keys is asked for once.
  std::set<std::string> ids;
  for (const auto& [key, value] : env) {
    if (auto id = ReferencedID(value)) ids.emplace(*id);
  }
  if (ids.empty()) return env;
  auto sealed = st_->SecretCiphertexts(ctx, std::vector<std::string>(ids.begin(), ids.end()));
  if (!sealed) return Fail(sealed.error());
  Env out;
  for (const auto& [key, value] : env) {
    auto id = ReferencedID(value);
    if (!id) {
      out.emplace(key, value);
      continue;
    }
    auto it = sealed->find(std::string(*id));
    // One missing secret fails the whole call, so a partly resolved environment is never returned.
    // The message names the key and not the id.
    if (it == sealed->end()) return Failf("env {} refers to a secret that no longer exists", key);
    auto plain = cipher_->Open(it->second);
    if (!plain) return Fail(Wrap(plain.error(), "env " + key));
    out.emplace(key, std::move(*plain));
  }
  return out;
}

Result<std::vector<std::string>> Vault::ServerSecrets(const Context& ctx,
                                                      std::string_view server_id) const {
  auto sealed = st_->ServerSecretCiphertexts(ctx, server_id);
  if (!sealed) return Fail(sealed.error());
  std::vector<std::string> out;
  for (const auto& s : *sealed) {
    if (auto plain = cipher_->Open(s)) out.push_back(std::move(*plain));
  }
  return out;
}

EnvResolverFunc Vault::EnvResolver() const {
  return [this](const Context&, const Env& env) -> Result<Env> {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kResolveTimeout);
    auto out = ResolveEnv(ctx, env);
    cancel();
    return out;
  };
}

namespace {

// A uniform index below n from the cryptographic source (rejection sampling,
// so no index is favoured).
Result<size_t> randomIndex(size_t n) {
  // n must be at least 1, since a zero bound would divide by zero below, and must fit in 32 bits.
  // The callers here pass 2 or more.
  const uint32_t bound = static_cast<uint32_t>(n);
  // The largest multiple of bound that fits. For the 57 characters of kAll the remainder is 24, so
  // limit is 4294967271 and each index is hit by exactly 75350303 of the accepted values. Taking
  // the rest as well would favour the low indexes.
  const uint32_t limit = UINT32_MAX - (UINT32_MAX % bound);
  for (;;) {
    uint32_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
      return Failf("crypto/rand: failed to read random bytes");
    }
    if (v < limit) return static_cast<size_t>(v % bound);
  }
}

}  // namespace

Result<std::string> GeneratePassword(size_t length) {
  static constexpr std::string_view kLower = "abcdefghijkmnopqrstuvwxyz";
  static constexpr std::string_view kUpper = "ABCDEFGHJKLMNPQRSTUVWXYZ";
  static constexpr std::string_view kDigits = "23456789";
  static constexpr std::string_view kAll =
      "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  if (length < 16) length = 16;
  std::string out(length, '\0');
  for (size_t i = 0; i < length; ++i) {
    // The first three places draw from one class each, which guarantees a lower-case letter, an
    // upper-case letter and a digit. The other places draw from the full alphabet.
    std::string_view alphabet = i == 0 ? kLower : i == 1 ? kUpper : i == 2 ? kDigits : kAll;
    auto idx = randomIndex(alphabet.size());
    if (!idx) return Fail(idx.error());
    out[i] = alphabet[*idx];
  }
  // A Fisher-Yates shuffle: place i swaps with a random place from 0 to i. Without it the first
  // three characters would always be lower case, upper case, digit. length is at least 16 here, so
  // length - 1 cannot wrap around.
  for (size_t i = length - 1; i >= 1; --i) {
    auto j = randomIndex(i + 1);
    if (!j) return Fail(j.error());
    std::swap(out[i], out[*j]);
  }
  return out;
}

std::string Redact(std::string_view text, const std::vector<std::string>& values) {
  std::string out(text);
  for (const auto& v : values) {
    // This also keeps empty values out of the loop below, where find() would match at pos again
    // and again without advancing.
    if (v.size() < 6) continue;
    std::string next;
    next.reserve(out.size());
    size_t pos = 0;
    for (;;) {
      // The search runs on the text as the earlier values left it, so where two values overlap,
      // the one earlier in the list is masked.
      size_t hit = out.find(v, pos);
      if (hit == std::string::npos) break;
      next.append(out, pos, hit - pos);
      next.append(kMask);
      pos = hit + v.size();
    }
    // A hit moves pos past at least 6 bytes, so zero means there was none and `out` stays as it
    // is.
    if (pos == 0) continue;
    next.append(out, pos, std::string::npos);
    out = std::move(next);
  }
  return out;
}

}  // namespace vl::vault
