/*
 * Converts service drafts, parse results and build specs to ordered JSON, and reads service drafts
 * back. The writers drop most members that are empty or zero, and the reader leaves a draft's
 * default in place when a member is absent, so both sides treat absence as "not set". The member
 * names are spelled out once in the writer and once in the reader; a renamed or added draft member
 * needs the same change in both, or it is silently lost on the way back.
 */
#include "internal/shared/compose/compose_json.h"

namespace vl::compose {
namespace {

// Works for strings and containers alike, since it asks for nothing but empty(). An empty value
// leaves no key at all, not an empty string or list.
template <class T>
void omitEmpty(json::OrderedJson& j, const char* key, const T& v) {
  if (!v.empty()) j[key] = v;
}

// Zero stands for "not set" in these numbers, so a reader cannot tell an explicit 0 from an absent
// member. A negative value is still written.
void omitZero(json::OrderedJson& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}

// Has three outcomes: a failed read returns its error, an absent member leaves `out` as it was,
// and a present one is moved into `out`. Callers can therefore pass fields that already hold their
// defaults.
template <class T, class J>
Status optional(const J& j, const char* key, T& out) {
  auto r = json::GetOptional<T>(j, key);
  if (!r) return std::unexpected(r.error());
  // The first star opens the Result and the second the optional inside it.
  if (*r) out = std::move(**r);
  return Ok();
}

}  // namespace

// Name and image are written even when empty, so a consumer can count on both keys; the rest
// appear when they hold something.
json::OrderedJson ToJson(const ServiceDraft& d) {
  json::OrderedJson j = json::OrderedJson::object();
  j["name"] = d.name;
  j["image"] = d.image;
  omitEmpty(j, "command", d.command);
  omitEmpty(j, "ports", d.ports);
  if (!d.environment.empty()) {
    // The map is copied into an object entry by entry, so each variable name becomes a member
    // name.
    json::OrderedJson env = json::OrderedJson::object();
    for (const auto& [k, v] : d.environment) env[k] = v;
    j["environment"] = std::move(env);
  }
  omitEmpty(j, "volumes", d.volumes);
  omitEmpty(j, "restart", d.restart);
  omitZero(j, "nanoCpus", d.nano_cpus);
  omitZero(j, "memoryLimitBytes", d.memory_limit_bytes);
  omitZero(j, "memoryReservationBytes", d.memory_reservation_bytes);
  omitEmpty(j, "healthCheckTest", d.health_check_test);
  omitZero(j, "healthCheckIntervalSeconds", d.health_check_interval_seconds);
  omitZero(j, "healthCheckTimeoutSeconds", d.health_check_timeout_seconds);
  omitZero(j, "healthCheckRetries", d.health_check_retries);
  omitZero(j, "healthCheckStartPeriodSeconds", d.health_check_start_period_seconds);
  return j;
}

// Both flags are written even when false. "services" and "warnings" are left out when there are
// none, so their absence is not a sign of failure; "valid" tells that.
json::OrderedJson ToJson(const ParseResult& r) {
  json::OrderedJson j = json::OrderedJson::object();
  j["valid"] = r.valid;
  json::SetList(j, "errors", r.errors, true);
  json::SetList(j, "serviceNames", r.service_names, true);
  j["visualEditable"] = r.visual_editable;
  if (!r.services.empty()) {
    json::OrderedJson services = json::OrderedJson::array();
    for (const auto& s : r.services) services.push_back(ToJson(s));
    j["services"] = std::move(services);
  }
  omitEmpty(j, "warnings", r.warnings);
  return j;
}

// Service, context and dockerfile are written even when empty, unlike the target, arguments and
// labels.
json::OrderedJson ToJson(const BuildSpec& s) {
  json::OrderedJson j = json::OrderedJson::object();
  j["service"] = s.service;
  j["context"] = s.context;
  j["dockerfile"] = s.dockerfile;
  omitEmpty(j, "target", s.target);
  if (!s.args.empty()) {
    json::OrderedJson m = json::OrderedJson::object();
    for (const auto& [k, v] : s.args) m[k] = v;
    j["args"] = std::move(m);
  }
  if (!s.labels.empty()) {
    json::OrderedJson m = json::OrderedJson::object();
    for (const auto& [k, v] : s.labels) m[k] = v;
    j["labels"] = std::move(m);
  }
  // Absence means false here, so the key never appears with the value false.
  if (s.no_cache) j["noCache"] = true;
  return j;
}

std::string ParseResultJson(const ParseResult& r) {
  return json::Dump(ToJson(r));
}

// Members are read in a fixed order and the first bad one ends the read, so one error is reported
// even if several members are wrong. Members not listed here are ignored, not refused.
template <class J>
Result<ServiceDraft> ServiceDraftFromJson(const J& j) {
  // Arrays, texts and null stop here, before a member lookup is tried on them.
  if (!j.is_object()) return std::unexpected(Error("expected object").Also(json::ErrField));
  ServiceDraft d;
  Status st;
  if (!(st = optional(j, "name", d.name))) return std::unexpected(st.error());
  if (!(st = optional(j, "image", d.image))) return std::unexpected(st.error());
  if (!(st = optional(j, "command", d.command))) return std::unexpected(st.error());
  if (!(st = optional(j, "ports", d.ports))) return std::unexpected(st.error());
  if (!(st = optional(j, "environment", d.environment))) return std::unexpected(st.error());
  if (!(st = optional(j, "volumes", d.volumes))) return std::unexpected(st.error());
  if (!(st = optional(j, "restart", d.restart))) return std::unexpected(st.error());
  if (!(st = optional(j, "nanoCpus", d.nano_cpus))) return std::unexpected(st.error());
  if (!(st = optional(j, "memoryLimitBytes", d.memory_limit_bytes)))
    return std::unexpected(st.error());
  if (!(st = optional(j, "memoryReservationBytes", d.memory_reservation_bytes)))
    return std::unexpected(st.error());
  if (!(st = optional(j, "healthCheckTest", d.health_check_test)))
    return std::unexpected(st.error());
  if (!(st = optional(j, "healthCheckIntervalSeconds", d.health_check_interval_seconds)))
    return std::unexpected(st.error());
  if (!(st = optional(j, "healthCheckTimeoutSeconds", d.health_check_timeout_seconds)))
    return std::unexpected(st.error());
  if (!(st = optional(j, "healthCheckRetries", d.health_check_retries)))
    return std::unexpected(st.error());
  if (!(st = optional(j, "healthCheckStartPeriodSeconds", d.health_check_start_period_seconds)))
    return std::unexpected(st.error());
  return d;
}

// The template's body is in this source file, so other files can link against just the JSON types
// instantiated here. A further type needs its own line.
template Result<ServiceDraft> ServiceDraftFromJson(const json::Json&);
template Result<ServiceDraft> ServiceDraftFromJson(const json::OrderedJson&);

}  // namespace vl::compose
