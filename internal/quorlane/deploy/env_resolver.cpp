/*
 * Builds a resolver that swaps vault references for looked-up secrets and stops at the first
 * failure, so no partly resolved map is returned.
 */
#include "internal/quorlane/deploy/env_resolver.h"

#include <utility>

namespace vl::deploy {

EnvResolver MakeVaultEnvResolver(SecretLookup lookup) {
  return [lookup = std::move(lookup)](const Context& ctx, const EnvMap& env) -> Result<EnvMap> {
    EnvMap out;
    for (const auto& [key, value] : env) {
      std::string_view v = value;
      if (!v.starts_with(kVaultPrefix)) {
        out.emplace(key, value);
        continue;
      }
      // Checked only before a look-up, so an environment without references resolves even on an
      // expired context.
      if (auto err = ctx.Err()) return Fail(*err);
      auto secret = lookup(ctx, v.substr(kVaultPrefix.size()));
      if (!secret) return Fail(secret.error());
      out.emplace(key, std::move(*secret));
    }
    return out;
  };
}

}  // namespace vl::deploy
