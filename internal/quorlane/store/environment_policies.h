#pragma once
// Environment policies (one per environment) and the maintenance-window
// arithmetic that decides whether a change may run now and when the next
// window opens. Windows are weekly, in UTC; the arithmetic is pure and takes
// the current time from the caller.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/quorlane/store/base.h"

namespace vl::store {

struct MaintenanceWindow {
  std::vector<int> Days;  // weekdays an occurrence starts on, 0 = Sunday .. 6 = Saturday
  std::string Start;      // "HH:MM" UTC
  std::string End;        // "HH:MM" UTC; at or before Start: runs into the next day

  // The first of: no days, a weekday outside 0-6, an invalid start, an invalid end.
  Status Validate() const;
};
void to_json(nlohmann::json& j, const MaintenanceWindow& w);
void from_json(const nlohmann::json& j, MaintenanceWindow& w);

struct EnvironmentPolicy {
  std::string Environment;
  bool RequireApproval = false;
  bool AllowSelfApproval = false;
  bool RequireChangeRequest = false;
  bool RequireRollbackPlan = false;
  bool EnforceMaintenanceWindow = false;
  std::vector<MaintenanceWindow> MaintenanceWindows;  // empty, never absent, once read
  std::optional<std::string> UpdatedBy;
  std::chrono::system_clock::time_point UpdatedAt;
};
void to_json(nlohmann::json& j, const EnvironmentPolicy& p);

// Whether `now` lies in an occurrence of a window (start inclusive, end exclusive).
bool InMaintenanceWindow(const std::vector<MaintenanceWindow>& windows,
                         std::chrono::system_clock::time_point now);
// The earliest occurrence start strictly after `now`; none without a usable window.
std::optional<std::chrono::system_clock::time_point> NextMaintenanceWindow(
    const std::vector<MaintenanceWindow>& windows, std::chrono::system_clock::time_point now);
// An absent policy, or one that does not enforce windows, always allows.
bool ChangeAllowedNow(const EnvironmentPolicy* policy, std::chrono::system_clock::time_point now);
inline bool ChangeAllowedNow(const std::optional<EnvironmentPolicy>& policy,
                             std::chrono::system_clock::time_point now) {
  return ChangeAllowedNow(policy ? &*policy : nullptr, now);
}

class EnvironmentPolicyQueries : protected virtual StoreBase {
 public:
  // In the order development, test, staging, production (others last).
  Result<std::vector<EnvironmentPolicy>> ListEnvironmentPolicies(const Context& ctx);
  // No policy (and no error) for an empty or unknown name.
  Result<std::optional<EnvironmentPolicy>> GetEnvironmentPolicy(const Context& ctx,
                                                                std::string_view environment);
  // Inserts or replaces the switches and windows; the record's UpdatedBy and
  // UpdatedAt are ignored. Validation is the caller's.
  Status UpsertEnvironmentPolicy(const Context& ctx, const EnvironmentPolicy& p,
                                 std::string_view updated_by);
};

}  // namespace vl::store
