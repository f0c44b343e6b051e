/*
 * Turns a progress record into one line of JSON: toJSON adds members in output order and
 * encodeEventLine ends the compact text with a line feed, which string values hold only in escaped
 * form.
 */
#include "internal/setup/events.h"

#include "internal/setup/gojson.h"

namespace vl::setup {

nlohmann::ordered_json toJSON(const Event& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["component"] = e.Component;
  j["status"] = e.Status;
  if (!e.Message.empty()) j["message"] = e.Message;
  if (!e.Path.empty()) j["path"] = e.Path;
  if (!e.Version.empty()) j["version"] = e.Version;
  if (e.Done) j["done"] = true;
  if (e.OK) j["ok"] = true;
  return j;
}

std::string encodeEventLine(const Event& e) {
  std::string line = encodeJSON(toJSON(e));
  line += '\n';
  return line;
}

}  // namespace vl::setup
