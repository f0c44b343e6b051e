#pragma once
// Sampled statistics of managed PostgreSQL databases and the alerts raised
// from them: at most one open alert per database and kind, resolved ones kept
// as history.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/quorlane/store/base.h"

namespace vl::store {

inline constexpr int64_t kDatabaseAlertListMax = 100;
// ListDatabaseMetricSamples returns at most the newest this many (a day of
// two-minute samples is 720).
inline constexpr int64_t kDatabaseSampleListMax = 5000;

struct DatabaseMetricSample {
  std::string DatabaseID;
  std::chrono::system_clock::time_point RecordedAt;
  int64_t ConnectionCount = 0;
  int64_t TransactionsTotal = 0;
  double CacheHitRatio = 0;
  int64_t DeadlocksTotal = 0;
  int64_t LockWaitCount = 0;
  int64_t DatabaseBytes = 0;
  int64_t ActiveQueryCount = 0;
  int64_t LongRunningTransactionCount = 0;
  std::optional<double> ReplicationLagSeconds;
};
void to_json(nlohmann::json& j, const DatabaseMetricSample& s);

struct DatabaseAlert {
  int64_t ID = 0;
  std::string DatabaseID;
  std::string Kind;
  std::string Severity;
  std::string Message;
  std::chrono::system_clock::time_point FirstSeenAt;
  std::chrono::system_clock::time_point LastSeenAt;
  std::optional<std::chrono::system_clock::time_point> ResolvedAt;
};
void to_json(nlohmann::json& j, const DatabaseAlert& a);

class DatabaseMonitoringQueries : protected virtual StoreBase {
 public:
  // A second sample of one database at the same time fails (unique violation).
  Status InsertDatabaseMetricSample(const Context& ctx, const DatabaseMetricSample& s);
  // Recorded at or after `since`, oldest first (the newest kDatabaseSampleListMax).
  Result<std::vector<DatabaseMetricSample>> ListDatabaseMetricSamples(
      const Context& ctx, std::string_view database_id,
      std::chrono::system_clock::time_point since);
  Result<std::optional<DatabaseMetricSample>> LatestDatabaseMetricSample(
      const Context& ctx, std::string_view database_id);
  Status PruneDatabaseMetricSamplesOlderThan(const Context& ctx,
                                             std::chrono::system_clock::time_point cutoff);
  // Active: opens the alert, or refreshes the open one of that kind (severity,
  // message, last seen). Not active: resolves the open one, if any. One statement.
  Status SetDatabaseAlert(const Context& ctx, std::string_view database_id, std::string_view kind,
                          std::string_view severity, std::string_view message, bool active);
  // Newest first, at most kDatabaseAlertListMax.
  Result<std::vector<DatabaseAlert>> ListDatabaseAlerts(const Context& ctx,
                                                        std::string_view database_id,
                                                        bool include_resolved);
};

}  // namespace vl::store
