/*
 * Takes agents' status reports, translates each phase number into a word, checks that the named
 * record belongs to the reporting server, and only then writes to the store. Deploy and build
 * reports also go out on their buses, while restore reports reach the deployment bus as events. A
 * backup failure has a path of its own: one direct try, and if the store gives an error the report
 * joins the queue `kept_`, which a thread started by the first `keep` works off in order.
 * `kept_mu_` guards that queue and `stopping_`, and is released around the store calls, since
 * those can take seconds.
 */
#include "internal/quorlane/statusrec/recorder.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

#include <fmt/format.h>

#include "agent/v1/agent.pb.h"
#include "internal/quorlane/statusrec/report_rows.h"
#include "internal/quorlane/store/store.h"
#include "internal/shared/fault/fault.h"
#include "internal/shared/text/ids.h"

namespace vl::statusrec {

// The methods below compare these words as text, so a word changed here silently switches off a
// branch there: 7 gives "healthy", which both frees a rollout's slot and writes the deployment's
// health. The views point at literals and stay valid for the life of the program.
std::string_view DeployPhaseWord(int phase) {
  switch (phase) {
    case 1:
      return "pending";
    case 2:
      return "pulling";
    case 3:
      return "creating";
    case 4:
      return "running";
    case 5:
      return "failed";
    case 6:
      return "verifying";
    case 7:
      return "healthy";
    case 8:
      return "unhealthy";
    case 9:
      return "rolled_back";
    default:
      return "unknown";
  }
}

// Backup and restore reports share this table. Both stop at "unknown" before they write anything,
// so a phase number added by the protocol has no effect until it is listed here.
std::string_view TaskPhaseWord(int phase) {
  switch (phase) {
    case 1:
      return "running";
    case 2:
      return "completed";
    case 3:
      return "failed";
    default:
      return "unknown";
  }
}

// The empty text goes into `BuildUpdate.Status` as it is. A report without a phase is how a build
// sends more log text: the stored status stays and the log grows.
std::string_view BuildPhaseWord(int phase) {
  switch (phase) {
    case 1:
      return "queued";
    case 2:
      return "cloning";
    case 3:
      return "building";
    case 4:
      return "succeeded";
    case 5:
      return "failed";
    case 6:
      return "cancelled";
    default:
      return "";
  }
}

// Matches by prefix because the agent appends details to these texts. "failed to restore volumes:
// failed to extract backup into volumes: short read" shares its first half with two entries but
// matches none, so it counts as a change. A wording not listed here gives false as well, and the
// deployment is then marked failed.
bool RestoreRefusedUnchanged(std::string_view message) {
  // The agent's refusals that come before it removes a container or empties
  // a volume: no engine, a download or archive check that failed, a Compose
  // file it cannot read, a helper image it cannot pull.
  static constexpr std::string_view kBefore[] = {
      "docker client unavailable on this agent",
      "failed to download backup: ",
      "failed to restore volumes: failed to parse compose file",
      "failed to restore volumes: failed to pull backup helper image",
  };
  for (auto p : kBefore)
    if (message.starts_with(p)) return true;
  return false;
}

// Starts no thread: `keeper_` comes to life only with the first kept report. `slots` may be null,
// and rollout places are then left alone.
Recorder::Recorder(store::Store& st, deploy::EventBus& deployment_events,
                   deploy::BuildBus& build_bus, log::Logger log, deploy::RolloutSlots* slots)
    : st_(st),
      events_(deployment_events),
      builds_(build_bus),
      log_(std::move(log)),
      slots_(slots) {}

// The flag is set under the mutex so that the keeper cannot test its condition, miss the change
// and then sleep through the notification. A try already under way is finished first, so the join
// can take as long as that try.
Recorder::~Recorder() {
  {
    std::lock_guard<std::mutex> g(kept_mu_);
    stopping_ = true;
  }
  kept_cv_.notify_all();
  if (keeper_.joinable()) keeper_.join();
  // Read without the mutex, which is sound only after the join. A report whose last try succeeded
  // during the shutdown has already left the queue and is not listed as lost.
  for (const auto& r : kept_)
    log_.Error("lost a backup report kept while the database was away",
               {{"server_id", r.server_id}, {"backup_id", r.backup_id}});
}

// Any store error, from the owner check or from the write, gives `kLater` and fills `why`. A clear
// answer that the record is not this server's gives `kDropped`, which is final. Runs on session
// threads and on the keeper, both without `kept_mu_`.
Recorder::Applied Recorder::applyBackupFailure(const KeptReport& r, std::optional<Error>* why) {
  // Each try is bounded on its own; the session that brought the report may
  // be long gone.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  auto mine = BackupOnServer(st_, ctx, r.backup_id, r.server_id);
  if (!mine) {
    *why = mine.error();
    return Applied::kLater;
  }
  // `mine` holds an answer here, so `owned` can only pass or warn; its error branch is for callers
  // that hand over a failed check.
  if (!owned("backup", mine, r.server_id, "backup_id", r.backup_id)) return Applied::kDropped;
  if (auto u = st_.UpdateBackupStatus(ctx, r.backup_id, "failed", r.message); !u) {
    *why = u.error();
    return Applied::kLater;
  }
  return Applied::kDone;
}

// Takes `kept_mu_` itself, so the caller must not hold it. Once `stopping_` is set nothing may be
// queued and no thread started, because the destructor joins only once.
void Recorder::keep(KeptReport r, const Error& why) {
  std::lock_guard<std::mutex> g(kept_mu_);
  if (stopping_) return;
  // A full queue turns away the newcomer and leaves the older reports in place: with 1024 kept,
  // the next one is logged and dropped.
  if (kept_.size() >= kKeptReportsMax) {
    log_.Error("dropped a backup report: too many kept while the database is away",
               {{"server_id", r.server_id}, {"backup_id", r.backup_id}});
    return;
  }
  log_.Warn("kept a backup report until the database answers again",
            {{"server_id", r.server_id}, {"backup_id", r.backup_id}, {"error", why}});
  kept_.push_back(std::move(r));
  // Checked under the mutex, so two sessions cannot both start a keeper. The new thread first
  // waits for that mutex, which this function still holds.
  if (!keeper_.joinable()) keeper_ = std::thread([this] { keepLoop(); });
  kept_cv_.notify_all();
}

// Works on the front report until it is written or dropped, then takes the next, so reports are
// applied in the order they were kept and those behind a stuck one wait. The report stays in the
// queue during its try: that tells `RecordBackupStatus` that something is still ahead, and lets
// the destructor name it if the try fails.
void Recorder::keepLoop() {
  std::unique_lock<std::mutex> l(kept_mu_);
  for (;;) {
    kept_cv_.wait(l, [&] { return stopping_ || !kept_.empty(); });
    if (stopping_) return;
    // A copy, not a move, because the entry must stay whole for another try or for the
    // destructor's log line.
    KeptReport r = kept_.front();  // only this thread takes them off
    // Unlocked for the try, which may last up to its ten-second limit; sessions can look at the
    // queue and add to it meanwhile.
    l.unlock();
    std::optional<Error> why;
    Applied a = applyBackupFailure(r, &why);
    l.lock();
    if (a == Applied::kLater) {
      // Only stopping ends this pause early. A newly kept report also notifies, but the condition
      // stays false, so it does not hasten the next try.
      kept_cv_.wait_for(l, kKeptRetryEvery, [&] { return stopping_; });
      continue;
    }
    kept_.pop_front();
    if (a == Applied::kDone)
      log_.Info("recorded a backup report kept while the database was away",
                {{"server_id", r.server_id}, {"backup_id", r.backup_id}});
  }
}

// A report's owner check fails while PostgreSQL restarts (every pooled
// connection is gone at once): it is tried again for a while, so the report
// is not lost.
Result<bool> Recorder::retried(const Context& ctx, const std::function<Result<bool>()>& check) {
  // Pauses grow 50, 100, 200, 400, 800, 1600 ms and then stay at 2000 ms. The time limit is looked
  // at after a check, so there is at least one check, and the last pause may run somewhat past the
  // 30 seconds.
  const auto give_up = std::chrono::steady_clock::now() + kOwnerRetryFor;
  auto pause = std::chrono::milliseconds(50);
  for (;;) {
    auto r = check();
    // `r` asks whether the check got an answer, not whether the answer was yes. A record of
    // another server gives an answer of false and returns at once; only errors are tried again.
    if (r || std::chrono::steady_clock::now() >= give_up || ctx.Wait(pause)) return r;
    pause = std::min(pause * 2, std::chrono::milliseconds(2000));
  }
}

// Two questions in turn: did the check get an answer, and was it yes. Callers pass a plain false
// for an id that is not a UUID, so such a report gets the same warning as one about another
// server's record.
bool Recorder::owned(std::string_view kind, const Result<bool>& check, std::string_view server_id,
                     std::string_view id_key, std::string_view id) {
  if (!check) {
    log_.Error("failed to check report owner",
               {{"server_id", server_id}, {"kind", kind}, {id_key, id}, {"error", check.error()}});
    return false;
  }
  if (!*check) {
    log_.Warn("dropped status report for a record of another server",
              {{"server_id", server_id}, {"kind", kind}, {id_key, id}});
    return false;
  }
  return true;
}

void Recorder::RecordDeployStatus(const Context& ctx, std::string_view server_id,
                                  const agent::v1::DeployStatus& s) {
  std::string_view phase = DeployPhaseWord(s.phase());
  log_.Info("deploy status received", {{"server_id", server_id},
                                       {"deployment_id", s.deployment_id()},
                                       {"service", s.service()},
                                       {"phase", phase},
                                       {"message", s.message()}});
  // How a stack's rollout ended frees its place on this server; only the
  // reporting server's own places can be touched, whoever owns the row.
  if (slots_ && s.service().empty() &&
      (phase == "failed" || phase == "rolled_back" || phase == "healthy" || phase == "unhealthy")) {
    // Done ahead of the owner check, which may retry for 30 seconds, so the place does not stay
    // taken while the database is away. "running" does not free it, since a health result or a
    // failure can still follow.
    slots_->Finished(server_id, s.deployment_id(), s.revision());
    // The stack that waited behind it goes out now.
    (void)slots_->Pump();
  }
  // An id that is not a UUID never reaches the query. It becomes a plain false, which spares it
  // the retries.
  Result<bool> mine =
      IsUUID(s.deployment_id())
          ? retried(ctx, [&] { return st_.DeploymentOnServer(ctx, s.deployment_id(), server_id); })
          : Result<bool>(false);
  if (!owned("deploy", mine, server_id, "deployment_id", s.deployment_id())) return;
  recordDeployStatus(ctx, s.deployment_id(), s.revision(), s.service(), phase, s.message());
}

// Expects the owner check to have passed. A failed status write is logged and the next step still
// runs; only an event that could not be stored stops the publication.
void Recorder::recordDeployStatus(const Context& ctx, const std::string& deployment_id,
                                  int64_t revision, const std::string& service,
                                  std::string_view phase, std::string message) {
  auto fail = [&](std::string_view what, const Error& err) {
    log_.Error(what, {{"deployment_id", deployment_id}, {"error", err}});
  };
  // Stays true when the check itself fails, so the report is then treated as being about the
  // current revision.
  bool current = true;
  if (auto c = st_.IsCurrentRevision(ctx, deployment_id, revision); !c) {
    fail("failed to check deployment revision", c.error());
  } else {
    current = *c;
  }
  // Reports of an older rollout still land: their events name the revision in
  // a field of its own, and every message is kept as the agent sent it.
  const bool stale = revision > 0 && service.empty() && !current;
  auto addEvent = [&](std::string_view ph, std::string_view msg) {
    return stale ? st_.AddRevisionDeploymentEvent(ctx, deployment_id, revision, ph, msg)
                 : st_.AddDeploymentEvent(ctx, deployment_id, ph, msg, "");
  };

  Result<store::DeploymentEvent> event;
  // One service's report becomes an event and nothing more. Otherwise a single service's
  // "rolled_back" would revert the whole stack.
  if (!service.empty()) {
    event = st_.AddServiceDeploymentEvent(ctx, deployment_id, service, phase, message);
    if (phase == "running") fault::Point("service-running-recorded");
  } else if (phase == "rolled_back") {
    if (auto r = st_.UpdateRevisionStatus(ctx, deployment_id, revision, "rolled_back", message); !r)
      fail("failed to update revision status", r.error());
    // Only the current revision's rollback moves the deployment. A late report that 3 was rolled
    // back, with 4 current, marks row 3 and leaves 4 in force.
    if (current) {
      if (auto r = st_.RevertToPreviousRevision(ctx, deployment_id); !r)
        fail("failed to revert to previous revision", r.error());
    }
    event = addEvent("rolled_back", message);
  } else if (phase == "verifying" || phase == "healthy" || phase == "unhealthy") {
    // "verifying" is a passing state: it shows in the deployment's health, while the revision
    // keeps its status and message until the verdict.
    if (phase != "verifying") {
      if (auto r = st_.UpdateRevisionStatus(ctx, deployment_id, revision, phase, message); !r)
        fail("failed to update revision status", r.error());
    }
    if (current) {
      if (auto r = st_.UpdateDeploymentHealth(ctx, deployment_id, phase, message); !r)
        fail("failed to update deployment health", r.error());
    }
    // The substitute text is for the event alone; the revision and the deployment's health keep
    // the empty message.
    std::string shown = message.empty() ? "health verification: " + std::string(phase) : message;
    event = addEvent(phase, shown);
  } else {
    // Steps such as "pulling" move the deployment's phase but not the revision, which records only
    // how its rollout came out.
    if (phase == "running" || phase == "failed") {
      if (auto r = st_.UpdateRevisionStatus(ctx, deployment_id, revision, phase, message); !r)
        fail("failed to update revision status", r.error());
    }
    if (current) {
      if (auto r = st_.UpdateDeploymentPhase(ctx, deployment_id, phase); !r)
        fail("failed to update deployment phase", r.error());
    }
    event = addEvent(phase, message);
  }
  // Placed before the event is examined, so that an event lost to the store does not keep the
  // database's record from following.
  if (service.empty() && revision > 0)
    databaseFollows(ctx, deployment_id, revision, phase, current);
  if (!event) {
    fail("failed to record deployment event", event.error());
    return;
  }
  events_.Publish(deployment_id, *event);
}

void Recorder::databaseFollows(const Context& ctx, const std::string& deployment_id,
                               int64_t revision, std::string_view phase, bool current) {
  auto fail = [&](std::string_view what, const Error& err) {
    log_.Error(what, {{"deployment_id", deployment_id}, {"error", err}});
  };
  // An older revision's late "running" fails this test and returns below, so it cannot overwrite
  // the settings of the current one.
  if (current && (phase == "running" || phase == "healthy" || phase == "unhealthy")) {
    if (auto r = st_.ApplyRevisionDatabaseConfig(ctx, deployment_id, revision); !r)
      fail("failed to update the database's settings", r.error());
    return;
  }
  if (phase != "failed" && phase != "rolled_back") return;
  // A reconfiguration that did not run: its Compose text goes back to the
  // one that runs, so the next change starts from what is there.
  auto rev = st_.GetDeploymentRevision(ctx, deployment_id, revision);
  // Other actions leave the Compose text alone when they fail. The lookups from here on return
  // quietly, since many stacks have no managed database or no stored file.
  if (!rev || rev->Action != "database_reconfigure") return;
  auto inst = st_.GetDatabaseInstanceByDeployment(ctx, deployment_id);
  if (!inst || !inst->ComposeFileID) return;
  auto running = st_.LastRunningSourceBefore(ctx, deployment_id, revision);
  if (!running) return;
  auto file = st_.GetComposeFile(ctx, *inst->ComposeFileID);
  if (!file || file->Content == *running) return;
  if (auto r = st_.UpdateComposeFile(ctx, file->ID, file->Name, *running); !r)
    fail("failed to write back the database's Compose file", r.error());
}

void Recorder::addRestoreEvent(const Context& ctx, const std::string& deployment_id,
                               std::string_view phase, const std::string& message) {
  // A restore event that cannot be stored is not worth a line of its own: the
  // restore's own log line says what happened.
  if (auto event = st_.AddDeploymentEvent(ctx, deployment_id, phase, message, ""))
    events_.Publish(deployment_id, *event);
}

void Recorder::RecordBuildStatus(const Context& ctx, std::string_view server_id,
                                 const agent::v1::BuildStatus& s) {
  std::string_view phase = BuildPhaseWord(s.phase());
  // Reports that carry build output are not logged, or a long build would repeat its output's pace
  // in this log.
  if (s.log().empty()) {
    log_.Info("build status received", {{"server_id", server_id},
                                        {"build_id", s.build_id()},
                                        {"status", phase},
                                        {"message", s.message()}});
  }
  Result<bool> mine =
      IsUUID(s.build_id())
          ? retried(ctx, [&] { return BuildOnServer(st_, ctx, s.build_id(), server_id); })
          : Result<bool>(false);
  if (!owned("build", mine, server_id, "build_id", s.build_id())) return;
  // `LogSeq` lets the store tell new output from a repeat: a chunk that comes again under a number
  // already stored is not appended.
  store::BuildUpdate u{.Status = std::string(phase),
                       .Message = s.message(),
                       .Log = s.log(),
                       .LogSeq = s.log_seq(),
                       .ImageID = s.image_id(),
                       .Reused = s.reused()};
  if (auto r = st_.UpdateImageBuild(ctx, s.build_id(), u); !r)
    log_.Error("failed to record build status", {{"build_id", s.build_id()}, {"error", r.error()}});
  // Watchers re-read the build on any status, so it goes out even when the write failed.
  builds_.Publish(std::make_shared<const agent::v1::BuildStatus>(s));
}

void Recorder::RecordBackupStatus(const Context& ctx, std::string_view server_id,
                                  const agent::v1::BackupStatus& s) {
  std::string_view phase = TaskPhaseWord(s.phase());
  log_.Info("backup status received", {{"server_id", server_id},
                                       {"backup_id", s.backup_id()},
                                       {"phase", phase},
                                       {"message", s.message()}});
  if (phase != "failed" && phase != "running") return;  // completion comes with the upload
  // This branch does not use `retried`: one try, then the queue, so the session's worker is not
  // held for the long retry.
  if (phase == "failed") {
    // The backup's end: written now, or kept until the database answers.
    KeptReport r{std::string(server_id), s.backup_id(), s.message()};
    // `applyBackupFailure` does not look at the id's form, and an error from the store would count
    // as `kLater`; a malformed id must therefore end here and not enter the queue.
    if (!IsUUID(r.backup_id)) {
      (void)owned("backup", Result<bool>(false), server_id, "backup_id", r.backup_id);
      return;
    }
    std::optional<Error> why;
    bool behind;
    {
      std::lock_guard<std::mutex> g(kept_mu_);
      behind = !kept_.empty();  // in order after those already kept
    }
    // With reports ahead there is no direct try, so `why` is empty and the substitute text
    // explains the wait.
    if (behind || applyBackupFailure(r, &why) == Applied::kLater)
      keep(std::move(r), why.value_or(Error("reports kept before it are not written yet")));
    return;
  }
  Result<bool> mine =
      IsUUID(s.backup_id())
          ? retried(ctx, [&] { return BackupOnServer(st_, ctx, s.backup_id(), server_id); })
          : Result<bool>(false);
  if (!owned("backup", mine, server_id, "backup_id", s.backup_id())) return;
  // A progress report lost to the database is made good by the next one.
  (void)st_.UpdateBackupStatus(ctx, s.backup_id(), phase, s.message());
}

// Writes in a fixed order: the backup's restore record, the deployment with its event, then the
// clone job that may be waiting. Each is attempted even if an earlier write failed.
void Recorder::RecordRestoreStatus(const Context& ctx, std::string_view server_id,
                                   const agent::v1::RestoreStatus& s) {
  std::string_view phase = TaskPhaseWord(s.phase());
  log_.Info("restore status received", {{"server_id", server_id},
                                        {"backup_id", s.backup_id()},
                                        {"deployment_id", s.deployment_id()},
                                        {"phase", phase},
                                        {"message", s.message()}});
  if (phase == "unknown") return;
  // The restored deployment must be this server's; the backup may come from
  // another server (a clone restores another instance's backup).
  Result<bool> mine =
      IsUUID(s.deployment_id())
          ? retried(ctx, [&] { return st_.DeploymentOnServer(ctx, s.deployment_id(), server_id); })
          : Result<bool>(false);
  if (!owned("restore", mine, server_id, "deployment_id", s.deployment_id())) return;
  // The backup id is optional here: without one, the deployment's part below still runs.
  if (IsUUID(s.backup_id()) && phase != "unknown") {
    if (auto r = st_.RecordBackupRestore(ctx, s.backup_id(), s.deployment_id(), phase, s.message());
        !r)
      log_.Error("failed to record restore status",
                 {{"backup_id", s.backup_id()}, {"error", r.error()}});
  }
  if (phase == "failed" && RestoreRefusedUnchanged(s.message())) {
    // The deployment runs as before: only the restore failed. It reads as it
    // did before the restore was accepted; the next inventory judges it.
    if (IsUUID(s.backup_id()))
      if (auto r = st_.EndRefusedRestore(ctx, s.deployment_id(), s.backup_id()); !r)
        log_.Error("failed to update deployment phase",
                   {{"deployment_id", s.deployment_id()}, {"error", r.error()}});
    addRestoreEvent(ctx, s.deployment_id(), "restore_failed",
                    "restore refused, nothing was changed: " + s.message());
  } else if (phase == "failed") {
    (void)st_.UpdateDeploymentPhase(ctx, s.deployment_id(), "failed");
    // Goes with the phase written just above, so the deployment reads as failed and unhealthy,
    // with the restore's reason in its health message.
    if (auto r = st_.UpdateDeploymentHealth(ctx, s.deployment_id(), "unhealthy",
                                            store::RestoreFailedHealthMessage(s.message()));
        !r)
      log_.Error("failed to update deployment health",
                 {{"deployment_id", s.deployment_id()}, {"error", r.error()}});
    addRestoreEvent(ctx, s.deployment_id(), "failed", s.message());
  } else if (phase == "running") {
    addRestoreEvent(ctx, s.deployment_id(), "restoring", s.message());
  }
  // The clone job is found by deployment and backup together, so a report without a usable backup
  // id ends here. A "running" report leaves the job as it is.
  if (phase == "completed" || phase == "failed") {
    if (!IsUUID(s.backup_id())) return;
    if (auto r = st_.SetDatabaseCloneJobStatusByRestore(ctx, s.deployment_id(), s.backup_id(),
                                                        phase, s.message());
        !r)
      log_.Error("failed to update clone status",
                 {{"deployment_id", s.deployment_id()}, {"error", r.error()}});
  }
}

}  // namespace vl::statusrec
