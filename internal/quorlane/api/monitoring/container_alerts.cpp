// Container alert rules (validated threshold rules) and the alerts the
// evaluator raises: listing and acknowledgement.
#include <cmath>

#include <nlohmann/json.hpp>

#include "internal/quorlane/api/monitoring/monitoring.h"
#include "internal/quorlane/auth/guard.h"
#include "internal/quorlane/store/store.h"

namespace vl::api {

namespace {

// Longest durationSeconds ToAlertRule accepts: 10800 seconds is three hours. The refusal message
// repeats the number as plain text, so a change here needs the same change there.
constexpr int64_t kMaxDurationSeconds = 10800;
// Handed to the store as the filter's Limit by HandleListContainerAlerts; the request has no
// parameter that changes it.
constexpr int64_t kMaxListedAlerts = 200;

// Malformed JSON or a member of the wrong type.
const Error kInvalidBody("invalid request body");

// Trimmed, or absent when missing or blank.
std::optional<std::string> nonEmpty(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  auto t = TrimSpace(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// A text member: absent for missing or null; false for another type.
bool optString(const nlohmann::json& j, const char* key, std::optional<std::string>& out) {
  // Missing and null both leave out as the caller set it. ToAlertRule passes empty optionals, so
  // for it both mean that the member was not given.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool isNotFound(const Error& e) {
  return e.Is(store::ErrNotFound);
}

}  // namespace

// Works in two passes: first the type of each member it knows, where a mismatch gives
// kInvalidBody, then the values in a fixed order, where the first failure is the one reported. A
// body with a blank name and "enabled": "yes" therefore gets "invalid request body", not the
// message about the name. Other members are ignored, and ID and CreatedBy are left for the
// handlers to fill in.
Result<store::ContainerAlertRule> ToAlertRule(const nlohmann::json& body) {
  std::optional<std::string> name, server, container, metric, severity;
  std::optional<double> threshold;
  std::optional<bool> enabled;
  // A whole number however large (beyond 64 bits it is read as a double).
  std::optional<double> duration;
  if (!optString(body, "name", name) || !optString(body, "serverId", server) ||
      !optString(body, "containerName", container) || !optString(body, "metric", metric) ||
      !optString(body, "severity", severity))
    return Fail(kInvalidBody);
  // Integers and fractions both pass and are widened to double, so 80 and 80.5 are equally
  // acceptable. A number sent as a string is a type error.
  if (auto it = body.find("threshold"); it != body.end() && !it->is_null()) {
    if (!it->is_number()) return Fail(kInvalidBody);
    threshold = it->get<double>();
  }
  if (auto it = body.find("durationSeconds"); it != body.end() && !it->is_null()) {
    if (!it->is_number()) return Fail(kInvalidBody);
    double d = it->get<double>();
    // A number written as a float counts as whole when truncation leaves it unchanged: 300.0
    // passes, 300.5 is refused. Size is not judged here, so 1e30 gets through and is turned away
    // by the range check further down, with a more specific message.
    if (it->is_number_float() && d != std::trunc(d)) return Fail(kInvalidBody);
    duration = d;
  }
  if (auto it = body.find("enabled"); it != body.end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail(kInvalidBody);
    enabled = it->get<bool>();
  }

  store::ContainerAlertRule r;
  // Trimming first makes a name of blanks the same as a missing one, and the emptiness check below
  // catches both.
  r.Name = std::string(TrimSpace(name.value_or("")));
  r.ServerID = nonEmpty(server);
  r.ContainerName = nonEmpty(container);
  // Metric is compared exactly, without trimming, so " cpu" is refused. A missing metric becomes
  // "" and fails the same check.
  r.Metric = metric.value_or("");
  // Five minutes, kept when the body gives no duration. An explicit 0 is a valid duration and
  // replaces it, which is why duration is an optional and not a plain number.
  r.DurationSeconds = 300;
  r.Enabled = true;
  if (r.Name.empty()) return Fail(Error("name is required"));
  if (r.Metric != "cpu" && r.Metric != "memory" && r.Metric != "pids")
    return Fail(Error("metric must be \"cpu\", \"memory\", or \"pids\""));
  // Presence is tested first because dereferencing an empty optional is undefined. Zero is
  // accepted.
  if (!threshold || *threshold < 0)
    return Fail(Error("threshold is required and must be non-negative"));
  // The cap applies to memory alone: 250 is refused for memory but accepted for cpu and pids.
  if (r.Metric == "memory" && *threshold > 100)
    return Fail(Error("a memory threshold is a percentage of the limit, so at most 100"));
  r.Threshold = *threshold;
  if (duration) {
    // The range has to be checked while the value is still a double, since converting one that
    // does not fit int64_t is undefined. Past this point it is a whole number from 0 to 10800, so
    // the cast below is exact.
    if (*duration < 0 || *duration > static_cast<double>(kMaxDurationSeconds))
      return Fail(Error("durationSeconds must be between 0 and 10800"));
    r.DurationSeconds = static_cast<int64_t>(*duration);
  }
  r.Severity = severity.value_or("");
  // An empty severity means the same as a missing one, whereas an empty metric is an error.
  if (r.Severity.empty()) r.Severity = "warning";
  if (r.Severity != "warning" && r.Severity != "critical")
    return Fail(Error("severity must be \"warning\" or \"critical\""));
  if (enabled) r.Enabled = *enabled;
  return r;
}

namespace {

// Decodes and validates a rule body, answering 400 itself on failure.
std::optional<store::ContainerAlertRule> readRule(const Request& r, Response& w) {
  auto body = DecodeObject(r);
  if (!body) {
    httpserver::Error(w, kInvalidBody.Message(), 400);
    return std::nullopt;
  }
  auto rule = ToAlertRule(*body);
  if (!rule) {
    httpserver::Error(w, rule.error().Message(), 400);
    return std::nullopt;
  }
  return std::move(*rule);
}

}  // namespace

Handler HandleListContainerAlertRules(store::Store& st, log::Logger log) {
  // The store is captured by reference and must outlive the returned handler; the logger is copied
  // into it. The other handlers here do the same.
  return [&st, log](Request& r, Response& w) {
    auto rules = st.ListContainerAlertRules(r.ctx, false);
    if (!rules) {
      log.Error("failed to list container alert rules", {{"error", rules.error()}});
      InternalError(w);
      return;
    }
    // Made an array explicitly because a default json value is null; with no rules the client gets
    // [] and not null.
    nlohmann::json out = nlohmann::json::array();
    for (const auto& rule : *rules) out.push_back(rule);
    httpserver::WriteJSON(w, 200, out);
  };
}

Handler HandleCreateContainerAlertRule(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    auto rule = readRule(r, w);
    // readRule has already written the 400, so nothing more may be sent.
    if (!rule) return;
    // The creator comes from the caller's claims, not from the body, which ToAlertRule does not
    // search for one. Without claims or with an empty user id the rule goes to the store with
    // CreatedBy unset.
    if (auto claims = auth::ClaimsFromContext(r); claims && !claims->UserID.empty())
      rule->CreatedBy = claims->UserID;
    auto id = st.CreateContainerAlertRule(r.ctx, *rule);
    if (!id) {
      log.Error("failed to create container alert rule", {{"error", id.error()}});
      InternalError(w);
      return;
    }
    httpserver::WriteJSON(w, 201, nlohmann::json{{"id", *id}});
  };
}

Handler HandleUpdateContainerAlertRule(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    // The rule is built from the body alone, with no look at the stored one. Members left out take
    // the defaults: an update without "enabled" hands the store an enabled rule, and one without
    // "durationSeconds" hands it 300.
    auto rule = readRule(r, w);
    if (!rule) return;
    // The path decides which rule is changed; an "id" in the body is ignored.
    rule->ID = std::string(r.PathValue("id"));
    if (auto s = st.UpdateContainerAlertRule(r.ctx, *rule); !s) {
      // An unknown id is the client's mistake and gets a 404 without a log entry; other store
      // errors are logged and answered as internal errors.
      if (isNotFound(s.error())) {
        httpserver::Error(w, "alert rule not found", 404);
        return;
      }
      log.Error("failed to update container alert rule",
                {{"rule_id", rule->ID}, {"error", s.error()}});
      InternalError(w);
      return;
    }
    w.status = 204;
  };
}

Handler HandleDeleteContainerAlertRule(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    std::string id(r.PathValue("id"));
    if (auto s = st.DeleteContainerAlertRule(r.ctx, id); !s) {
      if (isNotFound(s.error())) {
        httpserver::Error(w, "alert rule not found", 404);
        return;
      }
      log.Error("failed to delete container alert rule", {{"rule_id", id}, {"error", s.error()}});
      InternalError(w);
      return;
    }
    w.status = 204;
  };
}

Handler HandleListContainerAlerts(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    store::ContainerAlertFilter f{.ServerID = r.QueryValue("serverId"),
                                  .ContainerID = r.QueryValue("containerId"),
                                  .Limit = kMaxListedAlerts};
    std::string status = r.QueryValue("status");
    // A missing status means "open". "all" matches neither branch and so leaves OpenOnly as the
    // filter has it by default. Other values are refused before the store is queried.
    if (status.empty() || status == "open") {
      f.OpenOnly = true;
    } else if (status != "all") {
      httpserver::Error(w, "status must be \"open\" or \"all\"", 400);
      return;
    }
    auto alerts = st.ListContainerAlerts(r.ctx, f);
    if (!alerts) {
      log.Error("failed to list container alerts", {{"error", alerts.error()}});
      InternalError(w);
      return;
    }
    nlohmann::json out = nlohmann::json::array();
    for (const auto& a : *alerts) out.push_back(a);
    httpserver::WriteJSON(w, 200, out);
  };
}

Handler HandleAcknowledgeContainerAlert(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    // Claims are required here, unlike in rule creation, because the user id is passed to the
    // store as the one who acknowledged.
    auto claims = auth::ClaimsFromContext(r);
    if (!claims) {
      httpserver::Error(w, "unauthorized", 401);
      return;
    }
    std::string id(r.PathValue("id"));
    // A second acknowledgement keeps the first one and is no error.
    if (auto ok = st.AcknowledgeContainerAlert(r.ctx, id, claims->UserID); !ok) {
      if (isNotFound(ok.error())) {
        httpserver::Error(w, "alert not found", 404);
        return;
      }
      log.Error("failed to acknowledge container alert", {{"alert_id", id}, {"error", ok.error()}});
      InternalError(w);
      return;
    }
    w.status = 204;
  };
}

}  // namespace vl::api
