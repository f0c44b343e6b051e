#pragma once
// The periodic work of managed databases, on one background task: every 30
// seconds it carries out pending clone jobs, starts due scheduled backups and
// drops expired temporary users; at most every 10 minutes it deletes backups
// past their database's retention (archives first) and old database samples.
// PostgreSQL sampling runs beside it on a task of its own, two minutes after
// the end of its previous pass, so a pass slowed by silent databases never
// holds up the others.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/quorlane/dbops/postgres_monitor.h"
#include "internal/quorlane/store/store.h"
#include "internal/shared/context/context.h"
#include "internal/shared/log/log.h"

namespace vl::deploy {
class Dispatcher;
}
namespace vl::dbops {
class Ops;
}
namespace vl::vault {
class Vault;
}
namespace vl::backup {
class BlobStore;
}

namespace vl::schedule {

struct DatabaseSchedulerDeps {
  log::Logger log;
  store::Store* st = nullptr;
  deploy::Dispatcher* dispatcher = nullptr;
  const dbops::Ops* ops = nullptr;
  const backup::BlobStore* blobs = nullptr;
  std::string publicURL;
  vault::Vault* vault = nullptr;
  // The scheduler's own time decisions; the system clock when unset.
  std::function<std::chrono::system_clock::time_point()> now;
};

// One alert rule's verdict on a new reading.
struct DatabaseAlertChange {
  std::string Kind;
  std::string Message;  // when active
  bool Active = false;
};
// The rules in their order: "long_transaction", "slow_query", "lock_wait",
// "replication_lag" always; "deadlock" and "storage_growth" only against a
// previous sample.
std::vector<DatabaseAlertChange> DatabaseAlertRules(
    const dbops::PostgresOverview& o, const std::optional<store::DatabaseMetricSample>& previous);

class DatabaseScheduler {
 public:
  static constexpr std::chrono::seconds kInterval{30};
  static constexpr std::chrono::seconds kRetentionEvery{600};
  // A dispatched clone without an answer for this long has failed.
  static constexpr std::chrono::hours kCloneStale{6};
  // A backup of another server may be fetched by the clone's server this long.
  static constexpr std::chrono::hours kRestoreGrant{24};
  // Database samples are kept this long.
  static constexpr std::chrono::hours kSampleRetention{24 * 7};
  static constexpr std::chrono::seconds kSampleEvery{120};
  // Databases sampled at once.
  static constexpr int kSampleSlots = 4;
  // A database grown by more than this between two samples raises an alert.
  static constexpr int64_t kStorageGrowthAlertBytes = int64_t{1} << 30;

  explicit DatabaseScheduler(DatabaseSchedulerDeps d);

  // Until the context ends; the first pass one interval after the start.
  // Sampling runs on a task of its own for as long (see RunSampling).
  void Run(const Context& ctx);
  // Sampling passes until the context ends: the first one interval after the
  // start, each next one kSampleEvery after the end of the one before.
  void RunSampling(const Context& ctx);
  // One tick's passes, in order; retention only when its interval passed
  // since the end of the previous retention pass (so always on the first).
  void Tick(const Context& ctx);

  void RunPendingClones(const Context& ctx);
  void RunDueBackups(const Context& ctx);
  void ExpireTemporaryUsers(const Context& ctx);
  void EnforceRetention(const Context& ctx);
  // Every running PostgreSQL database, kSampleSlots at a time: a sample stored
  // and the alerts drawn from it raised or resolved.
  void SamplePostgres(const Context& ctx);
  void SampleOnePostgres(const Context& ctx, const store::DatabaseInstance& inst);

 private:
  std::chrono::system_clock::time_point now() const { return d_.now(); }
  void cloneOne(const Context& ctx, const store::DatabaseCloneJob& job);

  DatabaseSchedulerDeps d_;
  std::optional<std::chrono::system_clock::time_point> last_retention_;
};

}  // namespace vl::schedule
