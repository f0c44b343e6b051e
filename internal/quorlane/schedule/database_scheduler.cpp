/*
 * Drives the timed work on managed databases from two loops that end with the context. Run ticks
 * on the calling thread: clones, due backups, expired temporary users and, less often, retention.
 * A second thread samples the running PostgreSQL instances and turns each sample, compared with
 * the one before, into alert changes. Progress is kept in the store, so most failures are logged
 * and the pass moves on to the next item. Run returns after the sampling thread has ended.
 */
#include "internal/quorlane/schedule/database_scheduler.h"

#include <atomic>
#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "agent/v1/agent.pb.h"
#include "internal/quorlane/backup/blobstore.h"
#include "internal/quorlane/backup/restore_command.h"
#include "internal/quorlane/backup/start.h"
#include "internal/quorlane/dbcatalog/catalog.h"
#include "internal/quorlane/dbops/dbops.h"
#include "internal/quorlane/deploy/dispatcher.h"
#include "internal/quorlane/store/errors.h"
#include "internal/quorlane/vault/vault.h"
#include "internal/shared/cron/cron.h"

namespace vl::schedule {
namespace {

// The integer before the first "."; 0 when that is not a number.
int majorOf(std::string_view version) {
  // "16.4" and "16" both give 16. Without a dot, find returns npos and substr keeps the whole
  // string.
  auto head = version.substr(0, version.find('.'));
  int v = 0;
  auto [p, ec] = std::from_chars(head.data(), head.data() + head.size(), v);
  // The whole head must be digits that fit an int: "16beta" stops early at "b" and gives 0, as
  // does an empty string.
  if (ec != std::errc() || p != head.data() + head.size()) return 0;
  return v;
}

}  // namespace

// Compares one overview with the previous sample and returns a change for each rule it could
// judge, inactive ones included, so that the caller can clear an alert as well as raise it. The
// result has four entries without a previous sample and six with one.
std::vector<DatabaseAlertChange> DatabaseAlertRules(
    const dbops::PostgresOverview& o, const std::optional<store::DatabaseMetricSample>& previous) {
  std::vector<DatabaseAlertChange> out;
  auto rule = [&](std::string kind, bool active, std::string message) {
    out.push_back({std::move(kind), active ? std::move(message) : std::string(), active});
  };
  rule("long_transaction", o.LongRunningTransactionCount > 0,
       fmt::format("{} transactions have run for more than 5 minutes",
                   o.LongRunningTransactionCount));
  rule("slow_query", o.SlowQueryCount > 0,
       fmt::format("{} active queries have run for more than 30 seconds", o.SlowQueryCount));
  rule("lock_wait", o.LockWaitCount > 0,
       fmt::format("{} sessions are waiting on a lock", o.LockWaitCount));
  // The first lag wins when it is present, even if the standby's is larger: 12 and 90 give 12 and
  // no alert. With neither present the rule is inactive, and exactly 30 seconds does not raise it.
  const auto lag = o.ReplicationLagSeconds ? o.ReplicationLagSeconds : o.StandbyReplayLagSeconds;
  rule("replication_lag", lag && *lag > 30.0, "replication lag is above 30 seconds");
  // These two rules need a difference. Without an earlier sample they are left out rather than
  // reported inactive, so their stored alerts stay as they are.
  if (previous) {
    // A counter that fell, as after a statistics reset, raises nothing: 7 to 9 is active, 9 to 2
    // is not.
    rule("deadlock", previous->DeadlocksTotal < o.DeadlocksTotal,
         "deadlock count increased since the last sample");
    const int64_t growth = o.DatabaseBytes - previous->DatabaseBytes;
    // A previous size of 0 is no usable baseline, since the whole database would then count as
    // growth.
    rule("storage_growth",
         previous->DatabaseBytes > 0 && growth > DatabaseScheduler::kStorageGrowthAlertBytes,
         fmt::format("database grew by {} bytes since the last sample", growth));
  }
  return out;
}

DatabaseScheduler::DatabaseScheduler(DatabaseSchedulerDeps d) : d_(std::move(d)) {
  // A caller may supply its own clock; the system clock is the default.
  if (!d_.now) d_.now = [] { return std::chrono::system_clock::now(); };
}

void DatabaseScheduler::Run(const Context& ctx) {
  // Sampling has its own thread so that slow databases do not hold up the ticks. The thread
  // borrows ctx by reference, which holds because Join waits for it before Run returns. The loop
  // below returns once the context has ended, which also ends RunSampling, so that join can
  // finish.
  std::thread sampling([this, &ctx] { RunSampling(ctx); });
  struct Join {
    std::thread& t;
    ~Join() { t.join(); }
  } join{sampling};
  // A ticker: a tick that falls due during a pass is not made up for, and at
  // most one waits.
  auto next = std::chrono::steady_clock::now() + kInterval;
  for (;;) {
    auto wait = next - std::chrono::steady_clock::now();
    // An overdue tick runs at once, though the wait is still made so that an ended context is
    // noticed.
    if (wait < std::chrono::steady_clock::duration::zero()) wait = {};
    if (ctx.Wait(wait)) return;
    Tick(ctx);
    auto now = std::chrono::steady_clock::now();
    // Skips ticks missed during a long pass but keeps the rhythm. With an interval of 10 and a
    // tick due at 10 whose pass ends at 37, next goes to 20 and then 30; that one runs at once,
    // and the following one is due at 40.
    next += kInterval;
    while (next + kInterval <= now) next += kInterval;
  }
}

void DatabaseScheduler::RunSampling(const Context& ctx) {
  // The first pass comes after one kInterval and later ones kSampleEvery after the previous pass
  // ended, so passes do not overlap.
  auto wait = std::chrono::steady_clock::duration(kInterval);
  for (;;) {
    if (ctx.Wait(wait)) return;
    SamplePostgres(ctx);
    wait = kSampleEvery;
  }
}

void DatabaseScheduler::SamplePostgres(const Context& ctx) {
  auto list = d_.st->ListDatabaseInstances(ctx);
  if (!list) {
    d_.log.Error("failed to list databases for monitoring", {{"error", list.error()}});
    return;
  }
  // The pointers refer into list, which is not changed and outlives the workers because they are
  // joined before the return.
  std::vector<const store::DatabaseInstance*> due;
  for (const auto& inst : *list)
    if (inst.Engine == "postgresql" && inst.Phase == "running") due.push_back(&inst);
  // kSampleSlots workers take the databases in turn; none starts a new one
  // once the context ended.
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (;;) {
      if (ctx.Err()) return;
      // The atomic increment hands each index to one worker, so no database is sampled twice in a
      // pass. A worker that draws an index past the end is done.
      size_t i = next.fetch_add(1);
      if (i >= due.size()) return;
      SampleOnePostgres(ctx, *due[i]);
    }
  };
  std::vector<std::thread> workers;
  const size_t n = std::min<size_t>(kSampleSlots, due.size());
  // Starts at 1 because the calling thread is a worker too: three due databases with enough slots
  // need two extra threads. The exception is caught here since unwinding past joinable threads
  // would terminate the process.
  for (size_t i = 1; i < n; ++i) {
    try {
      workers.emplace_back(work);
    } catch (const std::system_error& e) {
      // Fewer threads only makes the pass slower.
      d_.log.Warn("sampling runs with fewer tasks", {{"error", std::string(e.what())}});
      break;
    }
  }
  if (n > 0) work();
  for (auto& t : workers) t.join();
}

void DatabaseScheduler::SampleOnePostgres(const Context& ctx, const store::DatabaseInstance& inst) {
  auto o = d_.ops->PostgresOverview(ctx, inst);
  if (!o) {
    d_.log.Warn("failed to sample PostgreSQL", {{"database_id", inst.ID}, {"error", o.error()}});
    return;
  }
  // Read before the new sample is inserted; afterwards the latest sample would be the new one, and
  // neither growth nor new deadlocks would ever show.
  auto previous = d_.st->LatestDatabaseMetricSample(ctx, inst.ID);
  if (!previous) {
    d_.log.Error("failed to read previous database metric",
                 {{"database_id", inst.ID}, {"error", previous.error()}});
    return;
  }
  // A failed insert returns before the alerts are touched, and the next pass then compares against
  // the same older sample.
  if (auto s = d_.st->InsertDatabaseMetricSample(ctx, o->Metric(inst.ID)); !s) {
    d_.log.Error("failed to record database metric",
                 {{"database_id", inst.ID}, {"error", s.error()}});
    return;
  }
  for (const auto& c : DatabaseAlertRules(*o, *previous)) {
    if (auto s = d_.st->SetDatabaseAlert(ctx, inst.ID, c.Kind, "warning", c.Message, c.Active); !s)
      d_.log.Error("failed to update database alert",
                   {{"database_id", inst.ID}, {"kind", c.Kind}, {"error", s.error()}});
  }
}

// Runs on Run's thread, one step after another, so last_retention_ needs no lock. It is empty at
// start, which makes the first tick enforce retention; the time is then noted even if some
// deletions failed, and those wait for the next round.
void DatabaseScheduler::Tick(const Context& ctx) {
  RunPendingClones(ctx);
  RunDueBackups(ctx);
  ExpireTemporaryUsers(ctx);
  if (!last_retention_ || now() - *last_retention_ >= kRetentionEvery) {
    EnforceRetention(ctx);
    last_retention_ = now();
  }
}

void DatabaseScheduler::RunPendingClones(const Context& ctx) {
  // Stalled jobs are failed before the pending ones are read. An error here is logged and does not
  // keep the pending jobs from running.
  auto stale = d_.st->FailStaleDatabaseCloneJobs(ctx, now() - kCloneStale);
  if (!stale) {
    d_.log.Error("failed to expire stalled database clones", {{"error", stale.error()}});
  } else if (*stale > 0) {
    d_.log.Warn("expired stalled database clones", {{"count", *stale}});
  }
  auto jobs = d_.st->PendingDatabaseCloneJobs(ctx);
  if (!jobs) {
    d_.log.Error("failed to load pending database clones", {{"error", jobs.error()}});
    return;
  }
  for (const auto& job : *jobs) cloneOne(ctx, job);
}

// Takes one clone job as far as it can go in this tick. fail() ends the job for good with a
// message for the user, while leave() just logs and keeps the stored status, for errors that may
// pass. The source is checked again here because it may have changed since the job was made.
void DatabaseScheduler::cloneOne(const Context& ctx, const store::DatabaseCloneJob& job) {
  const std::string& target_id = job.TargetDatabaseID;
  auto fail = [&](std::string_view message) {
    (void)d_.st->SetDatabaseCloneJobStatus(ctx, target_id, "failed", message);
  };
  auto leave = [&](std::string_view what, const Error& e) {
    d_.log.Error(what, {{"database_id", target_id}, {"error", e}});
  };
  auto target = d_.st->GetDatabaseInstance(ctx, target_id);
  if (!target) return leave("failed to load clone target", target.error());
  if (target->Phase == "failed" || target->Phase == "removed")
    return fail("target deployment failed before cloning");
  // The target is still being deployed; the job keeps its status and is looked at again on a later
  // tick.
  if (target->Phase != "running") return;
  auto b = d_.st->GetBackup(ctx, job.BackupID);
  if (!b || b->Status != "completed" || b->Format != "volumes" || !b->Quiesced)
    return fail("source backup is no longer available");
  auto source = d_.st->GetDatabaseInstanceByDeployment(ctx, b->DeploymentID);
  // A volume backup brings the source's own roles and databases along, so the administrator and
  // database names must match what the target expects.
  if (!source || source->Engine != "postgresql" || source->AdminUsername != target->AdminUsername ||
      source->DatabaseName != target->DatabaseName)
    return fail("clone source no longer matches target");
  // PostgreSQL data files are not compatible across major versions: 16.2 onto 16.9 passes, 15.6
  // onto 16.2 does not.
  if (majorOf(source->Version) != majorOf(target->Version))
    return fail("PostgreSQL major versions no longer match");
  auto dep = d_.st->GetDeployment(ctx, target->DeploymentID);
  if (!dep) return leave("failed to load clone deployment", dep.error());
  auto src = d_.st->ResolveDeploymentSource(ctx, *dep);
  if (!src) return leave("failed to resolve clone deployment", src.error());
  auto env = d_.vault->ResolveEnv(ctx, dep->Env);
  if (!env) return leave("failed to resolve clone credentials", env.error());
  if (auto pw = env->find("DB_PASSWORD"); pw == env->end() || pw->second.empty())
    return fail("target administrator password is missing");
  std::string url = d_.publicURL + "/api/agent/backups/" + b->ID + "/blob";
  // A target on another server than the backup needs a grant limited in time, and its id goes into
  // the URL, as in ".../backups/b1/blob?serverId=s2".
  if (b->ServerID != target->ServerID) {
    if (auto s = d_.st->GrantBackupRestore(ctx, b->ID, target->ServerID, now() + kRestoreGrant); !s)
      return leave("failed to grant clone backup transfer", s.error());
    url += "?serverId=" + target->ServerID;
  }
  // Marked before the command is sent: if the mark fails nothing goes out, and a mark made
  // afterwards could overwrite a result that had already come in.
  if (auto s =
          d_.st->SetDatabaseCloneJobStatus(ctx, target_id, "dispatched", "restoring source backup");
      !s)
    return leave("failed to mark clone dispatched", s.error());
  auto msg = backup::RefreshCommand(*b, b->DeploymentID, *target, *src, std::move(*env), url);
  // An undelivered command puts the job back to "pending" for a later tick. Once it is delivered,
  // failing to record the restore start is just logged, since the command cannot be called back.
  if (auto s = d_.dispatcher->Send(target->ServerID, std::move(msg)); !s) {
    (void)d_.st->SetDatabaseCloneJobStatus(ctx, target_id, "pending",
                                           "target server is offline; will retry");
    d_.log.Warn("clone dispatch deferred", {{"database_id", target_id}, {"error", s.error()}});
  } else if (auto r = d_.st->StartBackupRestore(ctx, b->ID, target->DeploymentID); !r) {
    d_.log.Warn("failed to record restore start", {{"backup_id", b->ID}, {"error", r.error()}});
  }
}

void DatabaseScheduler::RunDueBackups(const Context& ctx) {
  auto due = d_.st->DueDatabaseBackups(ctx, now());
  if (!due) {
    d_.log.Error("failed to load due database backups", {{"error", due.error()}});
    return;
  }
  for (const auto& inst : *due) {
    // Stays empty when there is no schedule or it does not parse, and is then stored as no next
    // run.
    std::optional<std::chrono::system_clock::time_point> next;
    if (inst.BackupCron) {
      // Counted from now and not from the missed time, so several missed runs become one: an
      // hourly backup due at 01:00 and handled at 04:20 is next due at 05:00.
      if (auto sched = cron::Parse(*inst.BackupCron)) next = sched->Next(now());
    }
    // Claimed before it is started, so that a backup two control planes read
    // as due (one of them about to lose its lease) is started once. A
    // process stopped between the claim and the start leaves this run out.
    if (inst.BackupNextRunAt) {
      auto claimed = d_.st->ClaimDatabaseBackupRun(ctx, inst.ID, *inst.BackupNextRunAt, next);
      // Losing the active role concerns the remaining databases as well, so it ends the whole
      // pass; another claim error skips just this database.
      if (!claimed && claimed.error().Is(store::ErrNotActive)) {
        d_.log.Warn(
            "scheduled database backups not started: this control plane is no longer "
            "the active one");
        return;
      }
      if (!claimed) {
        d_.log.Error("failed to record database backup run",
                     {{"database_id", inst.ID}, {"error", claimed.error()}});
        continue;
      }
      if (!*claimed) continue;  // run elsewhere, or its policy changed meanwhile
    }
    Status started = Ok();
    auto dep = d_.st->GetDeployment(ctx, inst.DeploymentID);
    if (!dep) {
      started = Fail(dep.error());
    } else {
      backup::StartRequest req{
          .Deployment = &*dep, .Origin = "scheduled", .Quiesce = inst.BackupConsistent};
      if (auto id = backup::Start(ctx, d_.log, *d_.st, *d_.dispatcher, d_.publicURL, req); !id)
        started = Fail(id.error());
    }
    std::string status;
    if (!started) {
      status = "failed: " + started.error().Message();
      d_.log.Warn("scheduled database backup failed",
                  {{"database_id", inst.ID}, {"error", started.error()}});
    } else {
      status = "dispatched";
      d_.log.Info("scheduled database backup dispatched", {{"database_id", inst.ID}});
    }
    // Recorded for failures too, with the same next time, so a failed start waits for its next
    // scheduled run instead of being tried again on the next tick.
    if (auto s = d_.st->RecordDatabaseBackupRun(ctx, inst.ID, status, next); !s)
      d_.log.Error("failed to record database backup run",
                   {{"database_id", inst.ID}, {"error", s.error()}});
  }
}

void DatabaseScheduler::ExpireTemporaryUsers(const Context& ctx) {
  auto expired = d_.st->ExpiredTemporarySecrets(ctx, now());
  if (!expired) {
    d_.log.Error("failed to load expired temporary credentials", {{"error", expired.error()}});
    return;
  }
  for (const auto& sec : *expired) {
    // Without a database there is no account to drop, so revoking the secret is enough. The same
    // holds below when the database is gone; any other load error keeps the secret, because the
    // account may still exist.
    if (!sec.DatabaseID) {
      (void)d_.st->RevokeSecret(ctx, sec.ID);
      continue;
    }
    auto inst = d_.st->GetDatabaseInstance(ctx, *sec.DatabaseID);
    if (!inst) {
      if (inst.error().Is(store::ErrNotFound)) {
        (void)d_.st->RevokeSecret(ctx, sec.ID);
      } else {
        d_.log.Error("failed to load database for expired credential",
                     {{"secret_id", sec.ID}, {"error", inst.error()}});
      }
      continue;
    }
    const auto* engine = dbcatalog::Get(inst->Engine);
    if (!engine) continue;
    // A failure is not final: the loop goes on to the next credential, and this one is tried again
    // on a later tick.
    if (auto s = d_.ops->DropTemporaryUser(ctx, *inst, *engine, sec); !s) {
      d_.log.Warn("failed to drop expired temporary database user; will retry",
                  {{"database_id", inst->ID}, {"username", sec.Username}, {"error", s.error()}});
    } else {
      d_.log.Info("dropped expired temporary database user",
                  {{"database_id", inst->ID}, {"username", sec.Username}});
    }
  }
}

// Prunes old metric samples, then deletes the backups that each database's own policy of days and
// count has expired. A failure in one step or on one backup does not stop the others, except that
// without the list of policies there is nothing to go through.
void DatabaseScheduler::EnforceRetention(const Context& ctx) {
  if (auto s = d_.st->PruneDatabaseMetricSamplesOlderThan(ctx, now() - kSampleRetention); !s)
    d_.log.Error("failed to prune database metric samples", {{"error", s.error()}});
  auto list = d_.st->ListDatabaseInstancesWithRetention(ctx);
  if (!list) {
    d_.log.Error("failed to load database retention policies", {{"error", list.error()}});
    return;
  }
  for (const auto& inst : *list) {
    auto expired = d_.st->ExpiredBackups(ctx, inst.DeploymentID, inst.RetentionDays,
                                         inst.RetentionCount, now());
    if (!expired) {
      d_.log.Error("failed to list expired backups",
                   {{"database_id", inst.ID}, {"error", expired.error()}});
      continue;
    }
    for (const auto& b : *expired) {
      // The blob goes before its row, because the row holds the path: deleted first, it would
      // leave a blob that nothing points to. If the removal fails, the row stays and the backup
      // can be found again in the next round. A backup without a path has just its row to delete.
      if (b.StoragePath) {
        if (auto s = d_.blobs->Remove(*b.StoragePath); !s) {
          d_.log.Error("failed to delete expired backup blob",
                       {{"backup_id", b.ID}, {"error", s.error()}});
          continue;
        }
      }
      if (auto s = d_.st->DeleteBackup(ctx, b.ID); !s) {
        d_.log.Error("failed to delete expired backup",
                     {{"backup_id", b.ID}, {"error", s.error()}});
        continue;
      }
      d_.log.Info("pruned backup past retention", {{"database_id", inst.ID}, {"backup_id", b.ID}});
    }
  }
}

}  // namespace vl::schedule
