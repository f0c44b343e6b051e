#pragma once
// A variable of an environment-variable group or a parameter of a catalog stack.
// Stored in JSON arrays; the default of a secret one is kept sealed at rest.

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vl::store {

struct Parameter {
  std::string Key;
  std::string Label;
  std::string Default;
  bool Secret = false;
};
void to_json(nlohmann::json& j, const Parameter& p);
void from_json(const nlohmann::json& j, Parameter& p);

}  // namespace vl::store
