#pragma once
// Vault secret records (their values sealed by the vault before they get here)
// and per-user grants on them. The store never opens a value.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/quorlane/store/base.h"

namespace vl::store {

// A secret's metadata, without its value.
struct Secret {
  std::string ID;
  std::string Name;
  std::string Kind;  // "admin", "token", "temporary", "managed"
  std::string Username;
  std::optional<std::string> DatabaseID;
  int64_t Version = 0;
  std::optional<std::string> OwnerID;
  std::optional<std::chrono::system_clock::time_point> ExpiresAt;
  std::optional<std::chrono::system_clock::time_point> DownloadedAt;
  std::optional<std::chrono::system_clock::time_point> RotatedAt;
  std::optional<std::chrono::system_clock::time_point> RevokedAt;
  std::chrono::system_clock::time_point CreatedAt;

  // Not revoked, and without expiry or `at` before it.
  bool Active(std::chrono::system_clock::time_point at) const;
};
void to_json(nlohmann::json& j, const Secret& s);

struct NewSecret {
  std::string Name;
  std::string Kind;
  std::string Username;
  std::string Ciphertext;  // sealed bytes
  std::string OwnerID;     // empty = none
  std::string DatabaseID;  // empty = none
  std::optional<std::chrono::system_clock::time_point> ExpiresAt;
};

struct SecretCiphertext {
  Secret secret;
  std::string ciphertext;
};

struct SecretGrant {
  std::string SecretID;
  std::string UserID;
  std::string Email;
  std::optional<std::string> GrantedBy;
  std::optional<std::chrono::system_clock::time_point> ExpiresAt;  // absent = permanent
  std::chrono::system_clock::time_point CreatedAt;
};
void to_json(nlohmann::json& j, const SecretGrant& g);

class SecretQueries : protected virtual StoreBase {
 public:
  Result<std::string> CreateSecret(const Context& ctx, const NewSecret& in);
  Result<Secret> GetSecret(const Context& ctx, std::string_view id);
  Result<SecretCiphertext> GetSecretCiphertext(const Context& ctx, std::string_view id);
  // id -> sealed value for each listed secret that exists, whatever its state.
  Result<std::map<std::string, std::string>> SecretCiphertexts(const Context& ctx,
                                                               const std::vector<std::string>& ids);
  // Sealed values of the non-revoked secrets of the server's database instances.
  Result<std::vector<std::string>> ServerSecretCiphertexts(const Context& ctx,
                                                           std::string_view server_id);
  // "admin" first, then "token", then the rest; newest first within each.
  Result<std::vector<Secret>> ListSecretsForDatabase(const Context& ctx,
                                                     std::string_view database_id);
  Status LinkSecretsToDatabase(const Context& ctx, std::string_view database_id,
                               const std::vector<std::string>& secret_ids);
  Status DeleteSecrets(const Context& ctx, const std::vector<std::string>& secret_ids);
  // New value and version, rotation time now, one-time download armed again.
  Status ReplaceSecretValue(const Context& ctx, std::string_view id, std::string_view ciphertext);
  // Compare-and-set: true exactly for the one call that marked the download.
  Result<bool> ClaimSecretDownload(const Context& ctx, std::string_view id);
  // The first revocation time is kept.
  Status RevokeSecret(const Context& ctx, std::string_view id);
  // Temporary, not revoked, expiring at or before `at`.
  Result<std::vector<Secret>> ExpiredTemporarySecrets(const Context& ctx,
                                                      std::chrono::system_clock::time_point at);

  // By e-mail.
  Result<std::vector<SecretGrant>> ListSecretGrants(const Context& ctx, std::string_view secret_id);
  Status UpsertSecretGrant(const Context& ctx, std::string_view secret_id, std::string_view user_id,
                           std::string_view granted_by,
                           const std::optional<std::chrono::system_clock::time_point>& expires_at);
  Status DeleteSecretGrant(const Context& ctx, std::string_view secret_id,
                           std::string_view user_id);
  Result<bool> HasActiveSecretGrant(const Context& ctx, std::string_view secret_id,
                                    std::string_view user_id,
                                    std::chrono::system_clock::time_point at);
};

}  // namespace vl::store
