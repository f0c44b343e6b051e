#pragma once
// Lenient readers of JSON that peers send (the container engine, a cluster, a
// Git host): they leave members out and send null or another type freely,
// and a missing member must read as empty, zero or false, never throw. Every
// reader returns a reference into the value or a small copy of a scalar; none
// copies a subtree.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vl::json::lenient {

// The member `key` of an object; a null value when `j` is no object or has none.
template <class J>
const J& at(const J& j, std::string_view key) {
  static const J kNull;
  if (!j.is_object()) return kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

// A string member's text; "" otherwise.
template <class J>
std::string text(const J& j, std::string_view key) {
  const J& v = at(j, key);
  return v.is_string() ? v.template get<std::string>() : std::string();
}

// An integer member (signed or unsigned); `dflt` for anything else, a
// fraction included.
template <class J>
int64_t num(const J& j, std::string_view key, int64_t dflt = 0) {
  const J& v = at(j, key);
  if (v.is_number_unsigned()) return static_cast<int64_t>(v.template get<uint64_t>());
  if (v.is_number_integer()) return v.template get<int64_t>();
  return dflt;
}

// Any number member as a double; 0 otherwise.
template <class J>
double real(const J& j, std::string_view key) {
  const J& v = at(j, key);
  return v.is_number() ? v.template get<double>() : 0.0;
}

// A boolean member; false otherwise.
template <class J>
bool flag(const J& j, std::string_view key) {
  const J& v = at(j, key);
  return v.is_boolean() && v.template get<bool>();
}

// The string elements of an array member, in order; other elements are skipped.
template <class J>
std::vector<std::string> texts(const J& j, std::string_view key) {
  std::vector<std::string> out;
  const J& v = at(j, key);
  if (v.is_array())
    for (const auto& e : v)
      if (e.is_string()) out.push_back(e.template get<std::string>());
  return out;
}

// An array member; an empty array otherwise.
template <class J>
const J& items(const J& j, std::string_view key) {
  static const J kEmpty = J::array();
  const J& v = at(j, key);
  return v.is_array() ? v : kEmpty;
}

}  // namespace vl::json::lenient
