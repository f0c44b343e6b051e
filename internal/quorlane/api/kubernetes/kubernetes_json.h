#pragma once
// Reading members of objects as the cluster sent them: a missing member or
// one of another type reads as empty, never throws. Internal to the api package.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace vl::api::kjson {

inline const nlohmann::json& at(const nlohmann::json& j, const char* key) {
  static const nlohmann::json kNull;
  if (!j.is_object()) return kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

inline std::string text(const nlohmann::json& j, const char* key) {
  const auto& v = at(j, key);
  return v.is_string() ? v.get<std::string>() : "";
}

inline int64_t integer(const nlohmann::json& j, const char* key, int64_t dflt) {
  const auto& v = at(j, key);
  return v.is_number_integer() ? v.get<int64_t>() : dflt;
}

inline const nlohmann::json& items(const nlohmann::json& j, const char* key) {
  static const nlohmann::json kEmpty = nlohmann::json::array();
  const auto& v = at(j, key);
  return v.is_array() ? v : kEmpty;
}

}  // namespace vl::api::kjson
