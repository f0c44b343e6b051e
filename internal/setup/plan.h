#pragma once
// The installation choices that the front end passes on standard input, with the
// validation every operation applies before it changes anything.

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/shared/errors/error.h"

namespace vl::setup {

struct Plan {
  std::string Mode{};  // "local" or "remote"
  std::string
      Runtime{};         // "install-docker", "install-podman", "existing-docker", "existing-podman"
  std::string Socket{};  // unix:// URL of the engine's API socket
  std::string Database{};     // "install" or "existing"
  std::string DatabaseURL{};  // may hold a password: never shown unmasked
  std::string APIURL{};
  std::string AppPath{};
  std::string DataPath{};
  int64_t CPUs = 0;
  int64_t MemoryGB = 0;
  int64_t DiskGB = 0;
  bool AutoStart = false;
  bool AllowHomebrew = false;
  std::string AdminEmail{};
  std::string AdminPassword{};  // never shown, logged or stored

  bool operator==(const Plan&) const = default;
};

// All fifteen members, always, in their fixed order.
nlohmann::ordered_json toJSON(const Plan& p);

// Decodes a plan the way the front end's encoder expects it to be read: absent
// and null members keep their empty values, unknown members are ignored, member
// names match without regard to case, and a member of the wrong type (or a
// document that is not an object) is an error.
Result<Plan> planFromJSON(const nlohmann::ordered_json& j);
// Reads exactly one JSON value from `in` and decodes it as a plan.
Result<Plan> readPlan(std::istream& in);

// The plan as it may be written to disk: the administrator password removed.
Plan storablePlan(Plan p);

// The defaults, with the two folders under `home`.
Plan DefaultLinuxPlan(std::string_view home);

// The first rule the plan breaks, or none. Only the home folder is looked up.
Status validateFor(std::string_view platform, const Plan& plan);

// An error whose whole text is the installer's own fixed wording (the plan
// checks, this program's status texts): shown as it is. Secrets are masked only
// in text that came from programs and peers; a short password could otherwise
// be "found" inside these words.
Error OwnText(std::string text);
// True while the error's text is still exactly that fixed wording (wrapping
// it with anything else makes it ordinary text again).
bool IsOwnText(const Error& e);
// The same with the home folder given.
Status validatePlan(const Plan& plan, std::string_view home);

}  // namespace vl::setup
