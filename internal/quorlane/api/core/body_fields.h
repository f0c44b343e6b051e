#pragma once
// Typed members of a decoded JSON body, with the strictness of a typed
// decoder: an absent or null member leaves the target alone; a member of
// another type, a fraction for an integer or a number out of the target's
// range makes the body undecodable (false). Internal to the api package.

#include <limits>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vl::api::body {

inline const nlohmann::json* member(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

template <class T>
bool Int(const nlohmann::json& j, const char* key, T& out) {
  const auto* m = member(j, key);
  if (!m) return true;
  if (m->is_number_unsigned()) {
    auto v = m->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(v);
    return true;
  }
  if (!m->is_number_integer()) return false;
  auto v = m->get<int64_t>();
  if constexpr (std::numeric_limits<T>::is_signed) {
    if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        v > static_cast<int64_t>(std::numeric_limits<T>::max()))
      return false;
  } else {
    if (v < 0) return false;
  }
  out = static_cast<T>(v);
  return true;
}

inline bool Bool(const nlohmann::json& j, const char* key, bool& out) {
  const auto* m = member(j, key);
  if (!m) return true;
  if (!m->is_boolean()) return false;
  out = m->get<bool>();
  return true;
}

// No name, address or password of ours holds a NUL; anything downstream that
// works on C strings would cut the text short there, so one is refused.
inline bool String(const nlohmann::json& j, const char* key, std::string& out) {
  const auto* m = member(j, key);
  if (!m) return true;
  if (!m->is_string()) return false;
  out = m->get<std::string>();
  return out.find('\0') == std::string::npos;
}

inline bool Strings(const nlohmann::json& j, const char* key, std::vector<std::string>& out) {
  const auto* m = member(j, key);
  if (!m) return true;
  if (!m->is_array()) return false;
  out.clear();
  for (const auto& e : *m) {
    if (!e.is_string()) return false;
    out.push_back(e.get<std::string>());
  }
  return true;
}

inline bool StringMap(const nlohmann::json& j, const char* key,
                      std::map<std::string, std::string>& out) {
  const auto* m = member(j, key);
  if (!m) return true;
  if (!m->is_object()) return false;
  out.clear();
  for (const auto& [k, v] : m->items()) {
    if (!v.is_string()) return false;
    out[k] = v.get<std::string>();
  }
  return true;
}

}  // namespace vl::api::body
