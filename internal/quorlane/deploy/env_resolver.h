#pragma once
// The environment resolver that replaces vault references: a value that is
// exactly "vault:" followed by a secret id becomes that secret's value; every
// other value is copied unchanged. The secret look-up itself is the vault's.

#include <functional>
#include <string>
#include <string_view>

#include "internal/quorlane/deploy/dispatcher.h"

namespace vl::deploy {

inline constexpr std::string_view kVaultPrefix = "vault:";

// Fetches one secret's plain value; fails when it no longer exists or cannot be decrypted.
using SecretLookup =
    std::function<Result<std::string>(const Context& ctx, std::string_view secret_id)>;

EnvResolver MakeVaultEnvResolver(SecretLookup lookup);

}  // namespace vl::deploy
