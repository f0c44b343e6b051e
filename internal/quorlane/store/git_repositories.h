#pragma once
// Registered Git repositories. The access token and the webhook secret are
// sealed at rest and never part of the JSON form.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/quorlane/store/base.h"

namespace vl::store {

// A clone URL that carries credentials of its own ("https://user:token@host/...").
// URLs are shown to viewers and written to audit details; the token field is
// the place for a credential.
inline const Error ErrGitURLHasCredentials = Error::Fixed(
    "the repository URL must not contain a user name or password; use the "
    "username and token fields instead");

struct GitRepository {
  std::string ID;
  std::string Name;
  std::string Provider;  // "github", "gitlab", "azure_devops", "bitbucket", "generic"
  std::string URL;
  std::string Username;
  std::string Token;  // plain here; no JSON form
  bool HasToken = false;
  std::string DefaultBranch;
  std::string WebhookSecret;  // plain here; no JSON form
  std::optional<std::string> CreatedBy;
  std::chrono::system_clock::time_point CreatedAt;
  std::chrono::system_clock::time_point UpdatedAt;
};
void to_json(nlohmann::json& j, const GitRepository& r);

// Whether the URL's authority names a user (with or without a password).
bool GitURLHasCredentials(std::string_view url);

class GitRepositoryQueries : protected virtual StoreBase {
 public:
  // By name.
  Result<std::vector<GitRepository>> ListGitRepositories(const Context& ctx);
  Result<GitRepository> GetGitRepository(const Context& ctx, std::string_view id);
  // ErrGitRepositoryNameTaken for a taken name; ErrGitURLHasCredentials for a
  // URL with credentials in it.
  Result<std::string> CreateGitRepository(const Context& ctx, const GitRepository& r,
                                          std::string_view created_by);
  // The token is replaced only with `replace_token` (an empty one removes it);
  // the webhook secret is left alone.
  Status UpdateGitRepository(const Context& ctx, const GitRepository& r, bool replace_token);
  Status RotateGitWebhookSecret(const Context& ctx, std::string_view id, std::string_view secret);
  Status DeleteGitRepository(const Context& ctx, std::string_view id);
};

}  // namespace vl::store
