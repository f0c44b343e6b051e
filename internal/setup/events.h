#pragma once
// One progress record of an installer run. The front end reads these as JSON
// lines; their member order, omissions and escapes are part of that contract.

#include <string>

#include <nlohmann/json.hpp>

namespace vl::setup {

struct Event {
  std::string Component{};  // empty only for a run's summary
  std::string
      Status{};  // "Installing", "Installed", "Already available", "Skipped", "Passed", "Failed"
  std::string Message{};
  std::string Path{};
  std::string Version{};
  bool Done = false;
  bool OK = false;

  bool operator==(const Event&) const = default;
};

// component and status always; message, path and version when not empty; done
// and ok only when true.
nlohmann::ordered_json toJSON(const Event& e);

// The compact JSON object followed by one line feed.
std::string encodeEventLine(const Event& e);

}  // namespace vl::setup
