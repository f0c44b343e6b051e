#pragma once
// Timed start and stop of single containers: recurring (five-field cron, UTC)
// or once. The container id is the engine's and changes on recreation; the name
// is kept for display.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/quorlane/store/base.h"

namespace vl::store {

struct Schedule {
  std::string ID;
  std::string ServerID;
  std::string ContainerID;
  std::string ContainerName;
  std::string Action;        // "start", "stop"
  std::string ScheduleType;  // "recurring", "once"
  std::optional<std::string> CronExpr;
  std::optional<std::chrono::system_clock::time_point> RunOnceAt;
  std::chrono::system_clock::time_point NextRunAt;
  std::optional<std::chrono::system_clock::time_point> LastRunAt;
  std::optional<std::string> LastRunStatus;  // "completed" or "failed: ..."
  bool Enabled = false;
  std::optional<std::string> CreatedBy;
  std::chrono::system_clock::time_point CreatedAt;
};
void to_json(nlohmann::json& j, const Schedule& s);

struct ScheduleFilter {
  std::string ServerID;     // empty: any
  std::string ContainerID;  // empty: any
};

struct NewSchedule {
  std::string ServerID;
  std::string ContainerID;
  std::string ContainerName;
  std::string Action;
  std::string ScheduleType;
  std::optional<std::string> CronExpr;
  std::optional<std::chrono::system_clock::time_point> RunOnceAt;
  std::chrono::system_clock::time_point NextRunAt;
  std::string CreatedBy;  // written as given: it must name a user
};

class ScheduleQueries : protected virtual StoreBase {
 public:
  // Enabled, no run yet.
  Result<std::string> CreateSchedule(const Context& ctx, const NewSchedule& s);
  Result<Schedule> GetSchedule(const Context& ctx, std::string_view id);
  // Newest first; no limit (a container has few schedules).
  Result<std::vector<Schedule>> ListSchedules(const Context& ctx, const ScheduleFilter& f);
  // Enabled and next run at or before `at`; unordered and unclaimed.
  Result<std::vector<Schedule>> DueSchedules(const Context& ctx,
                                             std::chrono::system_clock::time_point at);
  // The next run time stays; ErrNotFound for no row.
  Status UpdateScheduleEnabled(const Context& ctx, std::string_view id, bool enabled);
  // The run of a schedule read as due at `due` (its next run then), claimed
  // once: recorded as RecordRun does with `status`, but only while the
  // schedule is still enabled and due at that time, and only in this
  // process's term (ErrNotActive otherwise, nothing changed). The run's time
  // (its last run now), or nullopt when another run (or an edit) came first.
  Result<std::optional<std::chrono::system_clock::time_point>> ClaimRun(
      const Context& ctx, std::string_view id, std::chrono::system_clock::time_point due,
      std::string_view status,
      const std::optional<std::chrono::system_clock::time_point>& next_run_at);
  // How the run claimed at `run_at` ended: its status and last run now, next
  // run and enabled flag as the claim left them; nothing when a later run has
  // been claimed since (an unknown id is no error either).
  Status RecordRunOutcome(const Context& ctx, std::string_view id,
                          std::chrono::system_clock::time_point run_at, std::string_view status);
  // Last run now with its status; with a next time the schedule moves on,
  // without one it is disabled (its next run time kept). An unknown id is no error.
  Status RecordRun(const Context& ctx, std::string_view id, std::string_view status,
                   const std::optional<std::chrono::system_clock::time_point>& next_run_at);
  // ErrNotFound for no row.
  Status DeleteSchedule(const Context& ctx, std::string_view id);
};

}  // namespace vl::store
