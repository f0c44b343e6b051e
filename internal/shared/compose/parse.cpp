/*
 * Turns Compose text into a ParseResult: service names, one editor draft per service, findings,
 * and the verdicts on validity and visual editability. Editability is judged on the tree as
 * written, while drafts and findings come from the tree with aliases and merge keys expanded. The
 * same draft builder serves both passes: the first uses its yes or no, the second its values. The
 * readers share a flag that they only ever clear, so a caller must start it at true. Parse goes
 * from shape checks to a full trial load and returns at the first stage that reports errors.
 */
#include <charconv>
#include <cmath>
#include <limits>

#include "internal/shared/compose/compose.h"
#include "internal/shared/compose/project.h"
#include "internal/shared/compose/strings.h"
#include "internal/shared/text/duration.h"

namespace vl::compose {
namespace {

using yaml::Node;

bool isVisualTopLevelKey(std::string_view k) {
  return k == "version" || k == "services" || k == "volumes";
}

// Must stay in step with the branches in buildDraft: a key listed here without a branch there
// would count as editable while its value never reaches the draft.
bool isVisualServiceKey(std::string_view k) {
  return k == "image" || k == "command" || k == "ports" || k == "environment" || k == "volumes" ||
         k == "restart" || k == "deploy" || k == "healthcheck";
}

std::string_view keyText(const Node* key) {
  return key->Text();
}

// The texts of a sequence's scalar items; `ok` is cleared by any other shape.
std::vector<std::string> scalarList(const Node* v, bool* ok) {
  std::vector<std::string> out;
  if (!v->IsSequence()) {
    *ok = false;
    return out;
  }
  for (const Node* item : v->items) {
    if (item->IsScalar()) {
      out.push_back(item->value);
    } else {
      *ok = false;
    }
  }
  return out;
}

// Converts a CPU count to billionths, so "0.5" becomes 500000000. The bounds sit just inside the
// int64 range, because casting a double outside that range is undefined behaviour.
std::optional<int64_t> parseCPUs(std::string_view s) {
  auto d = internal::ParseFloat(s);
  if (!d || !std::isfinite(*d)) return std::nullopt;
  double nanos = *d * 1e9;
  if (!(nanos > -9.2e18 && nanos < 9.2e18)) return std::nullopt;
  return static_cast<int64_t>(nanos);
}

// One of "limits" and "reservations".
void readResourceLimits(const Node* v, bool limits, ServiceDraft& d, bool* ok) {
  // Anything but a mapping leaves the draft's figures as they were and only clears the flag.
  if (!v->IsMapping()) {
    *ok = false;
    return;
  }
  for (const auto& e : v->entries) {
    std::string_view k = keyText(e.key);
    if ((k != "cpus" && k != "memory") || !e.value->IsScalar()) {
      *ok = false;
      continue;
    }
    if (k == "cpus") {
      auto n = parseCPUs(e.value->value);
      if (!n) *ok = false;
      // An unreadable figure is stored as 0 with the flag cleared. A CPU figure under reservations
      // is only checked for being readable; memory is stored for both sections.
      if (limits) d.nano_cpus = n.value_or(0);
    } else {
      auto n = ParseMemory(e.value->value);
      if (!n) *ok = false;
      (limits ? d.memory_limit_bytes : d.memory_reservation_bytes) = n.value_or(0);
    }
  }
}

void readDeploy(const Node* v, ServiceDraft& d, bool* ok) {
  if (!v->IsMapping()) {
    *ok = false;
    return;
  }
  for (const auto& e : v->entries) {
    // Only resources has a place in the draft. Another key, such as replicas, clears the flag, but
    // the loop goes on so that the resources are still read.
    if (keyText(e.key) != "resources") {
      *ok = false;
      continue;
    }
    const Node* res = e.value;
    if (!res->IsMapping()) {
      *ok = false;
      continue;
    }
    for (const auto& r : res->entries) {
      std::string_view k = keyText(r.key);
      if (k == "limits") {
        readResourceLimits(r.value, true, d, ok);
      } else if (k == "reservations") {
        readResourceLimits(r.value, false, d, ok);
      } else {
        *ok = false;
      }
    }
  }
}

int64_t durationSeconds(const Node* v, bool* ok) {
  if (!v->IsScalar()) {
    *ok = false;
    return 0;
  }
  auto d = ParseDuration(v->value);
  if (!d) {
    *ok = false;
    return 0;
  }
  // The count is in nanoseconds and the division drops the fraction: 1500ms is 1500000000 ns and
  // gives 1, while 1m30s gives 90.
  return d->count() / 1'000'000'000;
}

void readHealthCheck(const Node* v, ServiceDraft& d, bool* ok) {
  if (!v->IsMapping()) {
    *ok = false;
    return;
  }
  for (const auto& e : v->entries) {
    std::string_view k = keyText(e.key);
    const Node* val = e.value;
    if (k == "test") {
      // Cleared first so that a shape the draft cannot hold, such as [CMD, pg_isready], leaves an
      // empty test and not the text of an earlier one.
      d.health_check_test.clear();
      if (val->IsScalar()) {
        d.health_check_test = val->value;
      } else if (val->IsSequence() && val->items.size() == 1 && val->items[0]->IsScalar() &&
                 val->items[0]->value == "NONE") {
        // disabled: no test, still representable
      } else if (val->IsSequence() && val->items.size() == 2 && val->items[0]->IsScalar() &&
                 val->items[0]->value == "CMD-SHELL" && val->items[1]->IsScalar()) {
        d.health_check_test = val->items[1]->value;
      } else {
        *ok = false;
      }
    } else if (k == "interval") {
      d.health_check_interval_seconds = durationSeconds(val, ok);
    } else if (k == "timeout") {
      d.health_check_timeout_seconds = durationSeconds(val, ok);
    } else if (k == "start_period") {
      d.health_check_start_period_seconds = durationSeconds(val, ok);
    } else if (k == "retries") {
      auto n = val->IsScalar() ? internal::ParseInt64(val->value) : std::nullopt;
      if (!n) *ok = false;
      d.health_check_retries = n.value_or(0);
    } else {
      *ok = false;
    }
  }
}

// The draft of one service mapping; returns whether the editor can show it.
bool buildDraft(std::string name, const Node* svc, ServiceDraft& d) {
  d.name = std::move(name);
  bool ok = true;
  // The flag and the draft are independent: an entry that cannot be shown clears the flag, yet the
  // remaining entries are still read. Parse relies on this, since it keeps the draft and ignores
  // the return value.
  for (const auto& e : svc->entries) {
    std::string_view k = keyText(e.key);
    const Node* v = e.value;
    if (!isVisualServiceKey(k)) {
      ok = false;
      continue;
    }
    if (k == "image") {
      d.image = v->IsScalar() ? v->value : "";
      if (!v->IsScalar()) ok = false;
    } else if (k == "restart") {
      d.restart = v->IsScalar() ? v->value : "";
      if (!v->IsScalar()) ok = false;
    } else if (k == "command") {
      d.command.clear();
      if (v->IsScalar()) {
        d.command = v->value;
      } else {
        // A flag of its own, so that a list with a nested item leaves the command empty instead of
        // joining only the scalars that were found. Ports and volumes differ: they keep their
        // scalar items.
        bool listOk = true;
        auto parts = scalarList(v, &listOk);
        if (listOk) {
          d.command = internal::Join(parts, " ");
          // The editor writes the command back as one text, which the loader splits.
          if (!SplitCommand(d.command)) ok = false;
        } else {
          ok = false;
        }
      }
    } else if (k == "ports") {
      d.ports = scalarList(v, &ok);
    } else if (k == "volumes") {
      d.volumes = scalarList(v, &ok);
    } else if (k == "environment") {
      d.environment = ReadEnvironment(v, &ok);
    } else if (k == "deploy") {
      // Reset before reading, so that a repeated deploy key replaces the earlier section as a
      // whole and leaves no limit behind from it. The healthcheck branch does the same.
      d.nano_cpus = d.memory_limit_bytes = d.memory_reservation_bytes = 0;
      readDeploy(v, d, &ok);
    } else if (k == "healthcheck") {
      d.health_check_test.clear();
      d.health_check_interval_seconds = d.health_check_timeout_seconds = 0;
      d.health_check_start_period_seconds = d.health_check_retries = 0;
      readHealthCheck(v, d, &ok);
    }
  }
  return ok;
}

// Whether the editor can show the text as written and write it back: judged on the text itself,
// where an alias or a merge key is something the editor would lose.
bool visuallyEditable(const Node* root) {
  bool visual = true;
  const Node* services = nullptr;
  for (const auto& e : root->entries) {
    std::string_view k = keyText(e.key);
    if (!isVisualTopLevelKey(k)) visual = false;
    if (k == "volumes") {
      if (!e.value->IsMapping()) {
        visual = false;
      } else {
        for (const auto& vol : e.value->entries) {
          const Node* opts = vol.value;
          // A volume is shown by its name alone, so "data:" and "data: {}" pass, while options
          // such as a driver rule the file out.
          bool plain = (opts->IsMapping() && opts->entries.empty()) || opts->IsNull();
          if (!plain) visual = false;
        }
      }
    } else if (k == "services") {
      services = e.value;
    }
  }
  if (services == nullptr || !services->IsMapping()) return false;
  for (const auto& e : services->entries) {
    // The draft is thrown away here; only the verdict counts. A merge key fails because "<<" is
    // not among the visual service keys.
    ServiceDraft d;
    if (!e.value->IsMapping() || !buildDraft(std::string(keyText(e.key)), e.value, d))
      visual = false;
  }
  return visual;
}

ParseResult failed(std::string error) {
  ParseResult r;
  r.errors.push_back(std::move(error));
  return r;
}

}  // namespace

// Reads both the mapping and the "KEY=value" list form. A null node gives an empty map and leaves
// the flag alone; a name without a value is left out and clears it. When a name occurs twice, the
// later value wins.
std::map<std::string, std::string> ReadEnvironment(const Node* v, bool* readable) {
  std::map<std::string, std::string> env;
  if (v == nullptr) return env;
  if (v->IsMapping()) {
    for (const auto& e : v->entries) {
      if (e.value->IsScalar() && !e.value->IsNull()) {
        env[std::string(e.key->Text())] = e.value->value;
      } else {
        *readable = false;
      }
    }
  } else if (v->IsSequence()) {
    for (const Node* item : v->items) {
      size_t eq = item->IsScalar() ? item->value.find('=') : std::string::npos;
      if (eq == std::string::npos) {
        *readable = false;
        continue;
      }
      // Splits at the first equals sign, so "B==x" gives B the value "=x".
      env[item->value.substr(0, eq)] = item->value.substr(eq + 1);
    }
  } else {
    *readable = false;
  }
  return env;
}

// Accepts an unsigned decimal number, at most one space, then an optional unit in either case: b,
// or one of k, m, g, t, p alone or followed by b or ib. Everything else gives nullopt.
std::optional<int64_t> ParseMemory(std::string_view s) {
  size_t i = 0;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++, digits++;
  if (i < s.size() && s[i] == '.') {
    i++;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++, digits++;
  }
  if (digits == 0) return std::nullopt;
  std::string_view number = s.substr(0, i);
  std::string_view unit = s.substr(i);
  if (unit.starts_with(' ')) {
    unit.remove_prefix(1);
    // The space is only allowed in front of a unit, so "512 m" is read and "512 " is refused.
    if (unit.empty()) return std::nullopt;
  }
  auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
  double mult = 1;
  if (!unit.empty()) {
    constexpr std::string_view kUnits = "kmgtp";
    size_t u = kUnits.find(lower(unit[0]));
    if (u != std::string_view::npos) {
      // The position in kUnits gives the power of 1024: g is at index 2, so 1.5g is 1.5 * 1024^3 =
      // 1610612736.
      mult = std::pow(1024.0, static_cast<double>(u + 1));
      unit.remove_prefix(1);
      if (unit.size() == 2 && lower(unit[0]) == 'i' && lower(unit[1]) == 'b') unit = {};
    }
    if (unit.size() == 1 && lower(unit[0]) == 'b') unit = {};
    if (!unit.empty()) return std::nullopt;
  }
  auto d = internal::ParseFloat(number);
  if (!d) return std::nullopt;
  double bytes = *d * mult;
  // Keeps the cast within int64: 8192p would be 2^63, one past the largest value, and is refused.
  // Written as a negated comparison, the test also refuses NaN.
  if (!(bytes < 9.2e18)) return std::nullopt;
  return static_cast<int64_t>(bytes);
}

ParseResult Parse(std::string_view text) {
  if (internal::TrimSpace(text).empty()) return failed("compose file is empty");
  auto doc = yaml::Read(text);
  if (!doc) return failed("invalid YAML: " + doc.error().Message());
  const Node* root = doc->Root();
  // Text holding only comments passes the whitespace test above but has no root node, so it gets
  // the same message.
  if (root == nullptr) return failed("compose file is empty");
  if (!root->IsMapping()) {
    return failed("top-level document must be a mapping, e.g. 'services: ...'");
  }
  bool visual = visuallyEditable(root);
  // Everything else is judged on the document as the deployment reads it: aliases followed and
  // merge keys applied. A tree that cannot be expanded does not load either; the loader says why.
  auto expanded = yaml::Expand(root);
  const Node* tree = expanded ? expanded->Root() : root;

  const Node* services = tree->Get("services");
  if (services == nullptr) {
    // This covers a file with nothing but an include. When services are present as well, the trial
    // load below refuses the include with the same text.
    if (tree->Get("include") != nullptr) return failed(std::string(kIncludeNotSupported));
    return failed("compose file must define a top-level 'services' section");
  }
  if (!services->IsMapping() || services->entries.empty()) {
    return failed("'services' must be a non-empty mapping of service name to definition");
  }

  ParseResult r;
  for (const auto& e : services->entries) {
    std::string name(keyText(e.key));
    // Recorded before the checks, so the list of names also holds the services that are refused.
    r.service_names.push_back(name);
    if (!IsServiceName(name)) {
      r.errors.push_back(internal::Quote(name) +
                         ": service names must contain only letters, digits, '.', '_', and '-'");
      continue;
    }
    if (!e.value->IsMapping()) {
      r.errors.push_back("service " + internal::Quote(name) + " must be a mapping");
      continue;
    }
    ServiceDraft d;
    buildDraft(std::move(name), e.value, d);
    r.services.push_back(std::move(d));
  }
  // One badly named or misshapen service drops all drafts and ends the work before Validate, so
  // such a result has errors and names but no warnings. Failures further down keep the drafts and
  // warnings.
  if (!r.errors.empty()) {
    r.services.clear();
    return r;
  }
  Findings f = Validate(tree);
  r.warnings = std::move(f.warnings);
  if (!f.errors.empty()) {
    r.errors = std::move(f.errors);
    return r;
  }
  // What the deployment will refuse is refused here, in the deployment's own words; values
  // that need a variable are left to the deployment that brings it.
  LoadOptions opts;
  opts.project_name = "validate";
  opts.skip_unset = true;
  auto project = Load(text, opts);
  // The replica limit is not part of Load, so it is checked separately, and only once there is a
  // project to check.
  Status loads = project ? CheckReplicaCounts(*project) : Status(std::unexpected(project.error()));
  if (!loads) {
    r.errors.push_back(loads.error().Message());
    return r;
  }
  // Both verdicts are set only here, after every stage has passed, so an invalid file is never
  // reported as editable.
  r.valid = true;
  r.visual_editable = visual;
  return r;
}

}  // namespace vl::compose
