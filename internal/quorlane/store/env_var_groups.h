#pragma once
// Environment names, and environment-variable groups: named, reusable sets of
// variables for one environment. Secret defaults are sealed at rest.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/quorlane/store/base.h"
#include "internal/quorlane/store/parameters.h"

namespace vl::store {

// "development", "test", "staging", "production", in this order.
const std::vector<std::string>& KnownEnvironments();
// Exactly one of those names, case-sensitive.
bool IsValidEnvironment(std::string_view name);

struct EnvVarGroup {
  std::string ID;
  std::string Name;  // not unique
  std::string Environment;
  std::vector<Parameter> Variables;  // secret defaults plain here
  std::optional<std::string> CreatedBy;
  std::chrono::system_clock::time_point CreatedAt;
  std::chrono::system_clock::time_point UpdatedAt;
};
void to_json(nlohmann::json& j, const EnvVarGroup& g);

class EnvVarGroupQueries : protected virtual StoreBase {
 public:
  // Empty environment: all groups. By environment, then name.
  Result<std::vector<EnvVarGroup>> ListEnvVarGroups(const Context& ctx,
                                                    std::string_view environment);
  Result<EnvVarGroup> GetEnvVarGroup(const Context& ctx, std::string_view id);
  Result<std::string> CreateEnvVarGroup(const Context& ctx, std::string_view name,
                                        std::string_view environment,
                                        const std::vector<Parameter>& variables,
                                        std::string_view created_by);
  Status UpdateEnvVarGroup(const Context& ctx, std::string_view id, std::string_view name,
                           std::string_view environment, const std::vector<Parameter>& variables);
  Status DeleteEnvVarGroup(const Context& ctx, std::string_view id);
};

}  // namespace vl::store
