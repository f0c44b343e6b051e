#pragma once
// What every record header needs: the JSON type (declared only), the
// insertion-ordered map of JSON objects, and the decode error.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/core/instant.h"
#include "internal/shared/errors/error.h"

namespace vl::app {

// Keeps integers apart from fractions and keeps member order for toJson.
using Json = nlohmann::ordered_json;

// Every failed decode carries this identity.
inline const Error ErrDecode = Error::Fixed("invalid response");

// A JSON object's members in the order the server wrote them.
template <class V>
class OrderedMap {
 public:
  using value_type = std::pair<std::string, V>;
  OrderedMap() = default;
  OrderedMap(std::initializer_list<value_type> init) {
    for (auto& e : init) set(e.first, e.second);
  }
  // Replaces the value of a key already there (keeping its place), else appends.
  void set(std::string key, V value) {
    for (auto& e : entries_) {
      if (e.first == key) {
        e.second = std::move(value);
        return;
      }
    }
    entries_.emplace_back(std::move(key), std::move(value));
  }
  const V* get(std::string_view key) const {
    for (auto& e : entries_)
      if (e.first == key) return &e.second;
    return nullptr;
  }
  bool contains(std::string_view key) const { return get(key) != nullptr; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  friend bool operator==(const OrderedMap&, const OrderedMap&) = default;

 private:
  std::vector<value_type> entries_;
};

using TextMap = OrderedMap<std::string>;
using IntegerMap = OrderedMap<int64_t>;

}  // namespace vl::app
