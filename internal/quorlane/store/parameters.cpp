/*
 * Turns a parameter list into JSON text for storage and back, sealing secret defaults on the way
 * in and opening them on the way out. Both directions must agree on which defaults are sealed: the
 * secret ones that are not empty. A single default that fails to seal or open fails the whole
 * list.
 */
#include "internal/quorlane/store/parameters.h"

#include <nlohmann/json.hpp>

#include "internal/quorlane/store/base.h"
#include "internal/shared/json/json.h"

namespace vl::store {

void to_json(nlohmann::json& j, const Parameter& p) {
  j = nlohmann::json{
      {"key", p.Key}, {"label", p.Label}, {"default", p.Default}, {"secret", p.Secret}};
}

void from_json(const nlohmann::json& j, Parameter& p) {
  p.Key = j.value("key", "");
  p.Label = j.value("label", "");
  p.Default = j.value("default", "");
  p.Secret = j.value("secret", false);
}

Result<std::string> StoreBase::encodeParameters(const std::vector<Parameter>& params) const {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& p : params) {
    nlohmann::json j = p;
    if (p.Secret && !p.Default.empty()) {
      auto sealed = sealCredential(p.Default);
      if (!sealed) return Fail(sealed.error());
      // Overwrites the plain default that to_json has just put in j; without this the secret would
      // be stored readable.
      j["default"] = std::move(*sealed);
    }
    arr.push_back(std::move(j));
  }
  return json::Dump(arr);
}

Result<std::vector<Parameter>> StoreBase::decodeParameters(std::string_view text) const {
  std::vector<Parameter> out;
  if (text.empty()) return out;
  auto j = json::Parse(text);
  if (!j) return Fail(Wrap(j.error(), "parameters"));
  auto list = json::As<std::vector<Parameter>>(*j);
  if (!list) return Fail(Wrap(list.error(), "parameters"));
  for (auto& p : *list) {
    // An empty secret default was stored unsealed, so there is nothing to open.
    if (!p.Secret || p.Default.empty()) continue;
    auto plain = openCredential(p.Default);
    if (!plain) return Fail(Wrap(plain.error(), "parameter " + p.Key));
    p.Default = std::move(*plain);
  }
  return std::move(*list);
}

}  // namespace vl::store
