#pragma once
// Status recording: turns the agents' deployment, build, backup and restore
// reports into store writes and bus publications. A report is applied only when
// the record it names belongs to the server of the reporting session; anything
// else is dropped with a warning, so one enrolled agent cannot move another
// server's deployments, builds or backups.
//
// Runs on the session's worker, one report at a time per agent. Nothing is
// answered to the agent: every failure is logged and the session goes on. A
// backup's failure, the end the agent reports itself, is not lost to a
// database that is away: it is kept in memory (boundedly) and written by a
// thread of the recorder's own once the database answers again, however long
// that takes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/quorlane/deploy/build_bus.h"
#include "internal/quorlane/deploy/deployment_event_bus.h"
#include "internal/quorlane/deploy/rollout_slots.h"
#include "internal/quorlane/grpcserver/server.h"
#include "internal/shared/log/log.h"

namespace vl::store {
class Store;
}

namespace vl::statusrec {

// Phase words by protocol enum value: the texts the database and the app use.
// Unknown values give "unknown" (deploy, task) or the empty text (build).
std::string_view DeployPhaseWord(int phase);
std::string_view TaskPhaseWord(int phase);
std::string_view BuildPhaseWord(int phase);

// True for a failed restore's message that the agent sends only before it
// changed anything of the deployment.
bool RestoreRefusedUnchanged(std::string_view message);

class Recorder final : public grpcserver::StatusRecorder {
 public:
  // Every reference must outlive the recorder. A stack's last report frees its
  // rollout's place in `slots` (when given).
  Recorder(store::Store& st, deploy::EventBus& deployment_events, deploy::BuildBus& build_bus,
           log::Logger log, deploy::RolloutSlots* slots = nullptr);
  // Stops writing kept reports; those still kept are logged as lost.
  ~Recorder() override;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Backup failures kept, at most, while the database is away; how often
  // they are tried again.
  static constexpr size_t kKeptReportsMax = 1024;
  static constexpr std::chrono::seconds kKeptRetryEvery{2};

  void RecordDeployStatus(const Context& ctx, std::string_view server_id,
                          const agent::v1::DeployStatus& s) override;
  void RecordBackupStatus(const Context& ctx, std::string_view server_id,
                          const agent::v1::BackupStatus& s) override;
  void RecordRestoreStatus(const Context& ctx, std::string_view server_id,
                           const agent::v1::RestoreStatus& s) override;
  void RecordBuildStatus(const Context& ctx, std::string_view server_id,
                         const agent::v1::BuildStatus& s) override;

 private:
  void recordDeployStatus(const Context& ctx, const std::string& deployment_id, int64_t revision,
                          const std::string& service, std::string_view phase, std::string message);
  // A managed database's record follows the stack's report: the revision's
  // settings once it runs; its Compose text written back when it did not.
  void databaseFollows(const Context& ctx, const std::string& deployment_id, int64_t revision,
                       std::string_view phase, bool current);
  // Stores the event, then publishes it.
  void addRestoreEvent(const Context& ctx, const std::string& deployment_id, std::string_view phase,
                       const std::string& message);
  // False (after a WARN, or an ERROR when the check itself failed) when the
  // record is not the server's.
  bool owned(std::string_view kind, const Result<bool>& check, std::string_view server_id,
             std::string_view id_key, std::string_view id);
  static constexpr std::chrono::seconds kOwnerRetryFor{30};
  Result<bool> retried(const Context& ctx, const std::function<Result<bool>()>& check);

  // A backup's failure as the agent reported it.
  struct KeptReport {
    std::string server_id, backup_id, message;
  };
  enum class Applied { kDone, kDropped, kLater };
  // One try at writing it; kLater when the database did not answer.
  Applied applyBackupFailure(const KeptReport& r, std::optional<Error>* why);
  void keep(KeptReport r, const Error& why);
  void keepLoop();

  store::Store& st_;
  deploy::EventBus& events_;
  deploy::BuildBus& builds_;
  log::Logger log_;
  deploy::RolloutSlots* slots_;

  std::mutex kept_mu_;
  std::condition_variable kept_cv_;
  std::deque<KeptReport> kept_;
  bool stopping_ = false;
  std::thread keeper_;
};

}  // namespace vl::statusrec
