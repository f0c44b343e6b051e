#pragma once
// The stack catalog: one-click Compose templates, written once at start-up.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/quorlane/store/base.h"
#include "internal/quorlane/store/parameters.h"

namespace vl::store {

struct Stack {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Category;
  std::string ComposeYAML;
  std::map<std::string, std::string> DefaultEnv;
  std::vector<Parameter> Parameters;  // secret defaults plain here, sealed at rest
  std::chrono::system_clock::time_point CreatedAt;
};
void to_json(nlohmann::json& j, const Stack& s);

// A catalog entry to be created.
struct NewStack {
  std::string Name;
  std::string Description;
  std::string Category;
  std::string ComposeYAML;
  std::map<std::string, std::string> DefaultEnv;
  std::vector<Parameter> Parameters;
};

class StackQueries : protected virtual StoreBase {
 public:
  // Creates `stacks` in order, in one transaction, only while the catalog is
  // empty; the table is locked meanwhile, so two servers starting at once seed
  // it once. Returns how many were created (0 when stacks existed).
  Result<int> SeedStacks(const Context& ctx, const std::vector<NewStack>& stacks);
  Result<std::string> CreateStack(const Context& ctx, std::string_view name,
                                  std::string_view description, std::string_view category,
                                  std::string_view compose_yaml,
                                  const std::map<std::string, std::string>& default_env,
                                  const std::vector<Parameter>& parameters);
  // By category, then name.
  Result<std::vector<Stack>> ListStacks(const Context& ctx);
  Result<Stack> GetStack(const Context& ctx, std::string_view id);
  Result<int64_t> CountStacks(const Context& ctx);
};

}  // namespace vl::store
