#pragma once
// The credential vault: the one place where the values of vault secrets are
// sealed and opened. Deployment environments hold only references
// ("vault:" + secret id), resolved at the moment a command goes to an agent.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/quorlane/store/secrets.h"
#include "internal/shared/context/context.h"
#include "internal/shared/crypto/cipher.h"
#include "internal/shared/errors/error.h"

namespace vl::store {
class Store;
}

namespace vl::vault {

inline constexpr std::string_view kReferencePrefix = "vault:";
// Each resolution through EnvResolver gets this long, whatever its caller has.
inline constexpr std::chrono::seconds kResolveTimeout{10};

using Env = std::map<std::string, std::string>;
// Same shape as the dispatcher's resolver hook.
using EnvResolverFunc = std::function<Result<Env>(const Context& ctx, const Env& env)>;

// "vault:" followed by the id.
std::string Reference(std::string_view secret_id);
// The secret id of a reference, or nullopt for any other value (a bare
// "vault:" included).
std::optional<std::string_view> ReferencedID(std::string_view value);

struct OpenedSecret {
  store::Secret secret;
  std::string value;
};

class Vault {
 public:
  // `st` must outlive the vault.
  Vault(store::Store& st, std::shared_ptr<const crypto::Cipher> cipher);

  // Seals the value and stores a new secret; empty owner or database ids are
  // stored as absent. Returns the new secret's id.
  Result<std::string> Create(const Context& ctx, std::string_view name, std::string_view kind,
                             std::string_view username, std::string_view value,
                             std::string_view owner_id, std::string_view database_id,
                             std::optional<std::chrono::system_clock::time_point> expires_at);
  Result<OpenedSecret> Open(const Context& ctx, std::string_view secret_id);
  // New value, new version; the store's ErrNotFound when the secret is gone.
  Status Replace(const Context& ctx, std::string_view secret_id, std::string_view value);

  // The cipher alone, for values kept outside secret records.
  Result<std::string> Seal(std::string_view text) const { return cipher_->Seal(text); }
  Result<std::string> OpenValue(std::string_view sealed) const { return cipher_->Open(sealed); }

  // Replaces every reference in `env` by its secret's value, reading all of them
  // with one query; without references, no query at all.
  Result<Env> ResolveEnv(const Context& ctx, const Env& env) const;

  // The plain values of the non-revoked secrets of the server's databases, for
  // masking its logs; values that do not open are left out.
  Result<std::vector<std::string>> ServerSecrets(const Context& ctx,
                                                 std::string_view server_id) const;

  // ResolveEnv under a fresh context with its own kResolveTimeout deadline,
  // independent of the caller's context. The vault must outlive the function.
  EnvResolverFunc EnvResolver() const;

  const crypto::Cipher& cipher() const { return *cipher_; }

 private:
  store::Store* st_;
  std::shared_ptr<const crypto::Cipher> cipher_;
};

// A database password of max(length, 16) characters from an alphabet without
// look-alikes (no l, I, O, 0, 1), with at least one lower-case letter, one
// upper-case letter and one digit at random places.
Result<std::string> GeneratePassword(size_t length);

// Eight U+2022 bullets.
inline constexpr std::string_view kMask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

// Replaces every occurrence of each value of at least 6 bytes, in order, by
// kMask; shorter values stay visible.
std::string Redact(std::string_view text, const std::vector<std::string>& values);

}  // namespace vl::vault
