#pragma once
// One live statistics reading of a managed PostgreSQL database, taken by a
// single psql statement inside its primary container, and its reduction to
// the stored sample the scheduler keeps.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/quorlane/store/database_monitoring.h"
#include "internal/shared/errors/error.h"

namespace vl::dbops {

inline constexpr std::chrono::seconds kOverviewTimeout{30};
inline constexpr int64_t kOverviewOutputLimit = 1 << 20;

struct PostgresOverview {
  std::chrono::system_clock::time_point SampledAt;  // the database server's clock
  std::string ServerVersion;
  int64_t ConnectionCount = 0;  // the sampling session included
  int64_t ConnectionLimit = 0;  // -1: unlimited
  int64_t TransactionsTotal = 0;
  double CacheHitRatio = 0;
  int64_t DeadlocksTotal = 0;
  int64_t LockWaitCount = 0;
  int64_t DatabaseBytes = 0;
  int64_t ActiveQueryCount = 0;  // the sampling session excluded
  std::optional<double> ActiveQueryLatencyMs;
  int64_t SlowQueryCount = 0;
  int64_t LongRunningTransactionCount = 0;
  std::optional<double> ReplicationLagSeconds;    // as a primary, the largest standby lag
  std::optional<double> StandbyReplayLagSeconds;  // as a standby
  std::optional<std::chrono::system_clock::time_point> StatsReset;

  // The stored reduction for `database_id`: the primary-side lag when there
  // is one, else the standby's own.
  store::DatabaseMetricSample Metric(std::string database_id) const;
};

// Every key, nulls for absent values.
nlohmann::ordered_json ToJSON(const PostgresOverview& o);
// The statement's JSON: unknown keys ignored, missing ones left at zero or
// absent; a malformed document or a member of the wrong type fails.
Result<PostgresOverview> ParsePostgresOverview(std::string_view text);

// The one statement that gathers every figure.
extern const std::string_view kPostgresOverviewSQL;

}  // namespace vl::dbops
