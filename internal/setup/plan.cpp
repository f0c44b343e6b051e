/*
 * Turns plans into JSON and back, supplies the Linux defaults and checks a plan against the setup
 * rules. One table of member pointers serves both JSON directions, so key names and their order
 * are kept in a single place. Decoding checks types only: a plan from readPlan still has to go
 * through validateFor or validatePlan. Those stop at the first broken rule and report it as
 * OwnText, while a failed home lookup comes back as an ordinary error.
 */
#include "internal/setup/plan.h"

#include <array>
#include <functional>
#include <limits>
#include <variant>

#include "internal/setup/gojson.h"
#include "internal/setup/paths.h"
#include "internal/setup/url.h"

namespace vl::setup {
namespace {

using Member = std::variant<std::string Plan::*, int64_t Plan::*, bool Plan::*>;

struct MemberDef {
  const char* key;
  Member member;
};

const std::array<MemberDef, 15>& members() {
  // ordered_json keeps insertion order, so the order here is the order written out. A new Plan
  // member needs an entry here, and the array size raised, or it is neither written nor read.
  static const std::array<MemberDef, 15> defs{{
      {"mode", &Plan::Mode},
      {"runtime", &Plan::Runtime},
      {"socket", &Plan::Socket},
      {"database", &Plan::Database},
      {"databaseURL", &Plan::DatabaseURL},
      {"apiURL", &Plan::APIURL},
      {"appPath", &Plan::AppPath},
      {"dataPath", &Plan::DataPath},
      {"cpus", &Plan::CPUs},
      {"memoryGB", &Plan::MemoryGB},
      {"diskGB", &Plan::DiskGB},
      {"autoStart", &Plan::AutoStart},
      {"allowHomebrew", &Plan::AllowHomebrew},
      {"adminEmail", &Plan::AdminEmail},
      {"adminPassword", &Plan::AdminPassword},
  }};
  return defs;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// An exact match wins over a case-blind one. If a document holds both "cpus" and "CPUS", both lead
// to the same member and the later non-null value stays.
const MemberDef* findMember(std::string_view key) {
  for (const auto& d : members()) {
    if (key == d.key) return &d;
  }
  for (const auto& d : members()) {
    if (equalFoldASCII(key, d.key)) return &d;
  }
  return nullptr;
}

Error typeError(std::string_view key, std::string_view want) {
  return Errorf("plan member {}: expected {}", key, want);
}

// The URL rules as the front end states them: http or https, a host name, and
// nothing that could carry credentials or smuggle parameters.
bool validAPIURL(std::string_view raw) {
  auto u = parseURL(raw);
  if (!u) return false;
  if (u->Scheme != "http" && u->Scheme != "https") return false;
  if (u->Hostname().empty()) return false;
  // ForceQuery catches a bare "?" with nothing after it, which leaves RawQuery empty.
  if (u->HasUser || !u->RawQuery.empty() || u->ForceQuery || u->HasFragment) return false;
  return true;
}

bool validDatabaseURL(std::string_view raw) {
  auto u = parseURL(raw);
  if (!u) return false;
  if (u->Scheme != "postgres" && u->Scheme != "postgresql") return false;
  if (u->Hostname().empty()) return false;
  // Slashes alone name no database: "/" and "///" fail, "/vl" passes.
  return u->Path.find_first_not_of('/') != std::string::npos;
}

bool hasLineBreakOrNul(std::string_view s) {
  // The length 3 is given because a view built from the bare literal would end at the NUL.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool cleanAbsolute(std::string_view p) {
  // A path is clean when cleaning does not change it: "/a/" becomes "/a" and is refused.
  return !p.empty() && p.front() == '/' && cleanPath(p) == p && !hasLineBreakOrNul(p);
}

bool hasPrefix(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

nlohmann::ordered_json toJSON(const Plan& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& d : members()) {
    std::visit([&](auto m) { j[d.key] = p.*m; }, d.member);
  }
  return j;
}

Result<Plan> planFromJSON(const nlohmann::ordered_json& j) {
  Plan p;
  if (j.is_null()) return p;
  if (!j.is_object()) return Fail(Error("plan must be a JSON object"));
  for (auto it = j.begin(); it != j.end(); ++it) {
    const MemberDef* d = findMember(it.key());
    // Null is skipped before the type checks, so it is accepted for a member of any type.
    if (d == nullptr || it.value().is_null()) continue;
    const auto& v = it.value();
    if (auto s = std::get_if<std::string Plan::*>(&d->member)) {
      if (!v.is_string()) return Fail(typeError(d->key, "string"));
      // s points to a member pointer, so it is dereferenced once to get that and then applied to
      // p.
      p.** s = v.get<std::string>();
    } else if (auto n = std::get_if<int64_t Plan::*>(&d->member)) {
      // The JSON library reports unsigned numbers as integers too, so they are split off here. One
      // above the int64_t maximum, such as 9223372036854775808, would turn negative in the cast
      // and falls through to the error instead.
      if (v.is_number_integer() && !v.is_number_unsigned()) {
        p.** n = v.get<int64_t>();
      } else if (v.is_number_unsigned() &&
                 v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        p.** n = static_cast<int64_t>(v.get<uint64_t>());
      } else {
        return Fail(typeError(d->key, "integer"));
      }
    } else if (auto b = std::get_if<bool Plan::*>(&d->member)) {
      if (!v.is_boolean()) return Fail(typeError(d->key, "boolean"));
      p.** b = v.get<bool>();
    }
  }
  return p;
}

Result<Plan> readPlan(std::istream& in) {
  auto j = readJSONValue(in);
  if (!j) return Fail(j.error());
  return planFromJSON(*j);
}

Plan storablePlan(Plan p) {
  // p is a copy, so the caller's plan keeps its password.
  p.AdminPassword.clear();
  return p;
}

Plan DefaultLinuxPlan(std::string_view home) {
  Plan p;
  p.Mode = "local";
  p.Runtime = "install-docker";
  p.Socket = "unix:///var/run/docker.sock";
  p.Database = "install";
  p.APIURL = "http://localhost:8080";
  p.AppPath = joinPath(home, ".local/opt/vantorel-wick");
  p.DataPath = joinPath(home, ".local/share/vantorel-wick/setup");
  p.CPUs = 2;
  p.MemoryGB = 4;
  p.DiskGB = 60;
  p.AutoStart = true;
  p.AllowHomebrew = false;
  return p;
}

namespace {
struct OwnTextTag {
  std::string text;
};
}  // namespace

Error OwnText(std::string text) {
  // The error copies the text before the tag takes it by move; in the other order the message
  // would be built from a moved-from string.
  Error e(text);
  e.WithDetail(OwnTextTag{std::move(text)});
  return e;
}

bool IsOwnText(const Error& e) {
  const auto* tag = e.Detail<OwnTextTag>();
  // Once the message differs from the copy in the tag, the error no longer counts, even if the tag
  // is still attached.
  return tag != nullptr && tag->text == e.Message();
}

Status validateFor(std::string_view platform, const Plan& plan) {
  (void)platform;  // only Linux desktops and the WSL backend (also Linux) exist
  auto home = userHomeDir();
  if (!home) return Fail(home.error());
  return validatePlan(plan, *home);
}

Status validatePlan(const Plan& plan, std::string_view homeDir) {
  if (plan.Mode != "local" && plan.Mode != "remote") {
    return Fail(OwnText("choose local setup or an existing server"));
  }
  // Both paths must be clean before the folder rules below, which compare text: "/home/ana/../bo"
  // would otherwise pass as being inside "/home/ana".
  for (const std::string* path : {&plan.AppPath, &plan.DataPath}) {
    if (!cleanAbsolute(*path))
      return Fail(OwnText("installation paths must be absolute, clean paths"));
    if (hasSurroundingSpace(*path)) {
      return Fail(OwnText("installation paths must not have leading or trailing whitespace"));
    }
  }
  if (baseName(plan.AppPath) != "vantorel-wick") {
    return Fail(OwnText("app location must end in vantorel-wick"));
  }
  // A HOME written with a trailing slash names the same folder.
  const std::string home = cleanPath(homeDir);
  // The added "/" keeps "/home/anabel/x" from counting as inside "/home/ana".
  if (plan.DataPath == "/" || plan.DataPath == home || !hasPrefix(plan.DataPath, home + "/")) {
    return Fail(OwnText("choose an app data folder inside your home directory"));
  }
  if (plan.DataPath == plan.AppPath || hasPrefix(plan.DataPath, plan.AppPath + "/") ||
      hasPrefix(plan.AppPath, plan.DataPath + "/")) {
    return Fail(OwnText("app and data folders must be separate"));
  }
  if (!validAPIURL(plan.APIURL)) {
    return Fail(OwnText(
        "provide a valid HTTP(S) control-plane URL without credentials or query parameters"));
  }
  // Remote mode ends here, so the runtime, database, socket and limits are not looked at.
  if (plan.Mode == "remote") return Ok();
  if (plan.APIURL != "http://localhost:8080") {
    return Fail(OwnText(
        "local setup uses http://localhost:8080; choose existing-server mode for another address"));
  }
  if (plan.Runtime != "install-docker" && plan.Runtime != "install-podman" &&
      plan.Runtime != "existing-docker" && plan.Runtime != "existing-podman") {
    return Fail(OwnText("a container runtime is mandatory; declining it exits setup"));
  }
  if (plan.Database != "install" && plan.Database != "existing") {
    return Fail(OwnText("PostgreSQL is mandatory; declining it exits setup"));
  }
  if (plan.Database == "existing" && !validDatabaseURL(plan.DatabaseURL)) {
    return Fail(
        OwnText("provide an existing PostgreSQL database URL including a dedicated database name"));
  }
  if (hasPrefix(plan.Runtime, "existing-") &&
      (!hasPrefix(plan.Socket, "unix:///") || hasLineBreakOrNul(plan.Socket))) {
    return Fail(OwnText("choose an existing runtime's absolute unix:// socket path"));
  }
  if (plan.CPUs < 1 || plan.CPUs > 128 || plan.MemoryGB < 2 || plan.MemoryGB > 512 ||
      plan.DiskGB < 10 || plan.DiskGB > 4096) {
    return Fail(OwnText("resource limits are outside the supported range"));
  }
  return Ok();
}

}  // namespace vl::setup
