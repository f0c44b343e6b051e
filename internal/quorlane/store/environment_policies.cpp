/*
 * Stores one policy per environment and works out from its maintenance windows whether a change
 * may run at a given time. The time checks expand each weekly window into concrete UTC intervals
 * around `now` and compare against those; they take the time as an argument and do not touch the
 * database. The queries keep the windows as JSON in a single column, which `scanPolicy` turns back
 * into objects on every read.
 */
#include "internal/quorlane/store/environment_policies.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/quorlane/store/sqlutil.h"
#include "internal/shared/json/json.h"
#include "internal/shared/text/quote.h"
#include "internal/shared/text/timefmt.h"

namespace vl::store {

namespace {

// `scanPolicy` reads these by position, so both must change together.
constexpr std::string_view kPolicyColumns =
    "environment, require_approval, allow_self_approval, require_change_request, "
    "require_rollback_plan, enforce_maintenance_window, maintenance_windows::text, updated_by, "
    "updated_at";

// "H:MM" or "HH:MM", 00:00 to 23:59, as minutes after midnight.
std::optional<int> parseClock(std::string_view s) {
  // Exactly two digits must follow the colon. "9:05" has its colon at 1 and size 4, passes, and
  // gives 9 * 60 + 5 = 545; "9:5" has size 3 and is refused.
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon < 1 || colon > 2 || s.size() != colon + 3)
    return std::nullopt;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The arithmetic below relies on every other character being a digit. A second colon is refused
  // here as well.
  for (size_t i = 0; i < s.size(); ++i)
    if (i != colon && !digit(s[i])) return std::nullopt;
  int h = 0;
  for (size_t i = 0; i < colon; ++i) h = h * 10 + (s[i] - '0');
  int m = (s[colon + 1] - '0') * 10 + (s[colon + 2] - '0');
  // "24:00" is refused, so a window that lasts until midnight has to end at "00:00".
  if (h > 23 || m > 59) return std::nullopt;
  return h * 60 + m;
}

using SysTime = std::chrono::system_clock::time_point;
// The end is exclusive.
struct Occurrence {
  SysTime start, end;
};

// Occurrences starting from yesterday to a week ahead (UTC), in day order:
// yesterday's may still be running, and every listed weekday recurs within them.
std::vector<Occurrence> occurrences(const MaintenanceWindow& w, SysTime now) {
  std::vector<Occurrence> out;
  // A window with an unreadable time yields no occurrences, so it is never open and never next.
  auto s = parseClock(w.Start), e = parseClock(w.End);
  if (!s || !e) return out;
  // An end at or before the start belongs to the following day. 22:00 to 02:00 gives 120 - 1320 =
  // -1200, plus 1440 = 240 minutes; equal times give a full 24 hours.
  int duration = *e - *s;
  if (duration <= 0) duration += 1440;
  auto today = std::chrono::floor<std::chrono::days>(now);
  // Day -1 is needed for windows that cross midnight: one from Saturday 22:00 to 02:00 is still
  // open on Sunday at 01:00. Day 7 is needed when the only listed weekday is today and its start
  // has passed, as the next start is then a week away.
  for (int i = -1; i <= 7; ++i) {
    std::chrono::sys_days day = today + std::chrono::days(i);
    // `c_encoding` counts from Sunday = 0, the same numbering that `Validate` demands for Days.
    int weekday = static_cast<int>(std::chrono::weekday(day).c_encoding());
    if (std::find(w.Days.begin(), w.Days.end(), weekday) == w.Days.end()) continue;
    SysTime start = SysTime(day) + std::chrono::minutes(*s);
    out.push_back({start, start + std::chrono::minutes(duration)});
  }
  return out;
}

}  // namespace

// Stops at the first problem, looking at the days before the times. Equal start and end times
// pass, since they stand for a window of 24 hours.
Status MaintenanceWindow::Validate() const {
  if (Days.empty()) return Failf("maintenance window needs at least one day");
  for (int d : Days)
    if (d < 0 || d > 6) return Failf("invalid weekday {} (want 0-6, Sunday = 0)", d);
  for (const auto& clock : {Start, End})
    if (!parseClock(clock)) return Failf("invalid time {} (want HH:MM)", Quote(clock));
  return Ok();
}

void to_json(nlohmann::json& j, const MaintenanceWindow& w) {
  j = nlohmann::json{{"days", w.Days}, {"start", w.Start}, {"end", w.End}};
}

// Missing keys become an empty list or empty texts and raise no error. Such a window loads, but
// `Validate` refuses it and it has no occurrences.
void from_json(const nlohmann::json& j, MaintenanceWindow& w) {
  w.Days = j.value("days", std::vector<int>{});
  w.Start = j.value("start", "");
  w.End = j.value("end", "");
}

void to_json(nlohmann::json& j, const EnvironmentPolicy& p) {
  j = nlohmann::json::object();
  j["environment"] = p.Environment;
  j["requireApproval"] = p.RequireApproval;
  j["allowSelfApproval"] = p.AllowSelfApproval;
  j["requireChangeRequest"] = p.RequireChangeRequest;
  j["requireRollbackPlan"] = p.RequireRollbackPlan;
  j["enforceMaintenanceWindow"] = p.EnforceMaintenanceWindow;
  j["maintenanceWindows"] = p.MaintenanceWindows;
  json::SetOptional(j, "updatedBy", p.UpdatedBy);
  j["updatedAt"] = FormatRFC3339(p.UpdatedAt);
}

// The start counts as inside and the end does not: 02:00 to 04:00 is open at 02:00 and closed at
// 04:00. Two windows that meet at 04:00 therefore join without a gap or an overlap.
bool InMaintenanceWindow(const std::vector<MaintenanceWindow>& windows, SysTime now) {
  for (const auto& w : windows)
    for (const auto& o : occurrences(w, now))
      if (o.start <= now && now < o.end) return true;
  return false;
}

// Only starts strictly after `now` count, so during an open window the result is the following
// start, not the current one. Windows may come in any order, so the earliest start is sought
// across all of them. Empty when no window has an occurrence.
std::optional<SysTime> NextMaintenanceWindow(const std::vector<MaintenanceWindow>& windows,
                                             SysTime now) {
  std::optional<SysTime> next;
  for (const auto& w : windows)
    for (const auto& o : occurrences(w, now))
      if (o.start > now && (!next || o.start < *next)) next = o.start;
  return next;
}

// No policy, or one that does not enforce windows, allows changes at any time. An enforcing policy
// with an empty window list allows none.
bool ChangeAllowedNow(const EnvironmentPolicy* policy, SysTime now) {
  if (!policy || !policy->EnforceMaintenanceWindow) return true;
  return InMaintenanceWindow(policy->MaintenanceWindows, now);
}

namespace {

Result<EnvironmentPolicy> scanPolicy(const pg::Rows::Row& row) {
  sql::RowReader r(row);
  EnvironmentPolicy p;
  p.Environment = r.Text();
  p.RequireApproval = r.Bool();
  p.AllowSelfApproval = r.Bool();
  p.RequireChangeRequest = r.Bool();
  p.RequireRollbackPlan = r.Bool();
  p.EnforceMaintenanceWindow = r.Bool();
  auto windows = r.OptText();
  p.UpdatedBy = r.OptText();
  p.UpdatedAt = r.Time();
  if (auto st = r.Err(); !st) return Fail(st.error());
  // NULL, an empty text and a JSON null all leave the list empty. Any other content must parse as
  // a list of windows, or the whole policy fails to load.
  if (windows && !windows->empty()) {
    auto j = json::Parse(*windows);
    if (!j) return Fail(Wrap(j.error(), "maintenance_windows"));
    if (!j->is_null()) {
      auto list = json::As<std::vector<MaintenanceWindow>>(*j);
      if (!list) return Fail(Wrap(list.error(), "maintenance_windows"));
      p.MaintenanceWindows = std::move(*list);
    }
  }
  return p;
}

}  // namespace

Result<std::vector<EnvironmentPolicy>> EnvironmentPolicyQueries::ListEnvironmentPolicies(
    const Context& ctx) {
  // The CASE ranks environments by stage and not by alphabet, with unlisted names last. It spells
  // out the same four names and order as `KnownEnvironments`, so a change there needs one here.
  auto rows = exec(ctx, fmt::format("SELECT {} FROM environment_policies ORDER BY CASE "
                                    "environment WHEN 'development' THEN 0 WHEN 'test' THEN 1 "
                                    "WHEN 'staging' THEN 2 WHEN 'production' THEN 3 ELSE 4 END, "
                                    "environment",
                                    kPolicyColumns));
  if (!rows) return Fail(rows.error());
  std::vector<EnvironmentPolicy> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto p = scanPolicy(row);
    if (!p) return Fail(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

Result<std::optional<EnvironmentPolicy>> EnvironmentPolicyQueries::GetEnvironmentPolicy(
    const Context& ctx, std::string_view environment) {
  // An empty name means no policy and saves the query. A missing policy is a success holding an
  // empty optional, so callers can tell it from a failed read.
  if (environment.empty()) return std::optional<EnvironmentPolicy>();
  auto rows = exec(
      ctx,
      fmt::format("SELECT {} FROM environment_policies WHERE environment = $1", kPolicyColumns),
      environment);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<EnvironmentPolicy>();
  auto p = scanPolicy((*rows)[0]);
  if (!p) return Fail(p.error());
  return std::optional<EnvironmentPolicy>(std::move(*p));
}

// The editor comes from `updated_by` and the time from the database clock; the UpdatedBy and
// UpdatedAt fields of `p` are not used. An empty `updated_by` clears the editor recorded before.
Status EnvironmentPolicyQueries::UpsertEnvironmentPolicy(const Context& ctx,
                                                         const EnvironmentPolicy& p,
                                                         std::string_view updated_by) {
  std::string windows = json::Dump(nlohmann::json(p.MaintenanceWindows));
  // A single statement inserts or overwrites, so two callers saving the same new environment at
  // once do not collide on its key. ON CONFLICT depends on a unique constraint on the environment
  // column.
  auto rows = exec(
      ctx,
      "INSERT INTO environment_policies (environment, require_approval, allow_self_approval, "
      "require_change_request, require_rollback_plan, enforce_maintenance_window, "
      "maintenance_windows, updated_by, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7::jsonb, $8, "
      "now()) ON CONFLICT (environment) DO UPDATE SET require_approval = "
      "EXCLUDED.require_approval, "
      "allow_self_approval = EXCLUDED.allow_self_approval, require_change_request = "
      "EXCLUDED.require_change_request, require_rollback_plan = EXCLUDED.require_rollback_plan, "
      "enforce_maintenance_window = EXCLUDED.enforce_maintenance_window, maintenance_windows = "
      "EXCLUDED.maintenance_windows, updated_by = EXCLUDED.updated_by, updated_at = now()",
      p.Environment, p.RequireApproval, p.AllowSelfApproval, p.RequireChangeRequest,
      p.RequireRollbackPlan, p.EnforceMaintenanceWindow, windows, sql::NullIfEmpty(updated_by));
  if (!rows) return Fail(rows.error());
  return Ok();
}

}  // namespace vl::store
