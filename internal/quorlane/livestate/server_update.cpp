/*
 * Turns a ServerUpdate into the JSON text of one frame, with the top-level keys in the order they
 * are inserted.
 */
#include "internal/quorlane/livestate/server_update.h"

#include <nlohmann/json.hpp>

#include "internal/shared/json/json.h"
#include "internal/shared/text/timefmt.h"

namespace vl::livestate {

namespace {

template <class T>
nlohmann::ordered_json listOf(const std::shared_ptr<const std::vector<T>>& list) {
  auto out = nlohmann::ordered_json::array();
  // A null list becomes an empty array, so a reader finds an array either way.
  if (!list) return out;
  for (const auto& item : *list) {
    // Going through plain json sorts each item's own keys by name.
    nlohmann::json j = item;
    out.push_back(nlohmann::ordered_json(j));
  }
  return out;
}

}  // namespace

std::string EncodeServerUpdate(const ServerUpdate& u) {
  nlohmann::ordered_json frame = nlohmann::ordered_json::object();
  nlohmann::json resources = u.Resources;
  frame["resources"] = nlohmann::ordered_json(resources);
  frame["containers"] = listOf(u.Containers);
  frame["containerStats"] = listOf(u.ContainerStats);
  frame["updatedAt"] = FormatRFC3339(u.UpdatedAt);
  return json::Dump(frame);
}

}  // namespace vl::livestate
