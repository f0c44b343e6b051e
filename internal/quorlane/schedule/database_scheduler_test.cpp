// The database scheduler's passes on real PostgreSQL, with scripted agents on
// real sessions and the clock moved by the test.
#include "internal/quorlane/schedule/database_scheduler.h"

#include <filesystem>
#include <fstream>

#include "agent/v1/agent.pb.h"
#include "internal/quorlane/api/linked_testing.h"
#include "internal/quorlane/backup/blobstore.h"
#include "internal/quorlane/dbops/dbops.h"
#include "internal/quorlane/vault/vault.h"
#include "internal/shared/text/timefmt.h"

namespace vl::schedule {
namespace {

using agent::v1::ControlMessage;
using api::testing::ScriptedAgent;
using SysClock = std::chrono::system_clock;
namespace fs = std::filesystem;

// Joins a real store, vault and blob store to scripted agents and to a scheduler whose clock reads
// now_. The tests never start Run: they set now_ and call a pass or Tick themselves, so the
// scheduler does nothing between those calls.
class DatabaseSchedulerTest : public api::testing::LinkedAPITest {
 protected:
  void SetUp() override {
    LinkedAPITest::SetUp();
    // A fatal assertion leaves just the function it stands in, so a failed or skipped base set-up
    // still returns here and has to be checked before its members are used.
    if (IsSkipped() || HasFatalFailure()) return;
    UseVault();
    UseBlobStore();
    // vault_ is dereferenced on the next line, so a failed UseVault or UseBlobStore must stop the
    // set-up first.
    if (HasFatalFailure()) return;
    ops_ = std::make_unique<dbops::Ops>(CaptureLogger(), *st_, *vault_, link_.dispatcher,
                                        link_.exec_stream_relay);
    // The scheduler gets raw pointers to objects the fixture owns. The clock lambda captures the
    // fixture, so a new value of now_ counts from the next time the scheduler asks.
    sched_ =
        std::make_unique<DatabaseScheduler>(DatabaseSchedulerDeps{.log = CaptureLogger(),
                                                                  .st = st_.get(),
                                                                  .dispatcher = &link_.dispatcher,
                                                                  .ops = ops_.get(),
                                                                  .blobs = blobs_.get(),
                                                                  .publicURL = "https://cp.example",
                                                                  .vault = vault_.get(),
                                                                  .now = [this] { return now_; }});
  }

  // Writes the deployment with the given phase straight into the store, without an agent having
  // deployed anything. The random part keeps the compose file names of one test apart. A failed
  // insert is recorded and yields an empty id.
  std::string Deployment(const std::string& server, const std::string& phase,
                         std::map<std::string, std::string> env = {}) {
    auto file = st_->CreateComposeFile(ctx_, "db-" + RandomToken().substr(0, 8),
                                       "services:\n  db:\n    image: postgres:15\n", "");
    EXPECT_TRUE(file);
    auto id = st_->InsertDeployment(
        ctx_, {.ComposeFileID = *file, .ServerID = server, .Env = std::move(env), .Phase = phase});
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or("");
  }
  // Writes a database row on top of a deployment; no PostgreSQL runs behind it. The service name
  // "db" set here is also the last part of the container name that SamplingTest builds its answers
  // on.
  std::string Instance(const std::string& deployment, const std::string& server,
                       const std::string& version, store::BackupPolicy policy = {}) {
    auto id = st_->InsertDatabaseInstance(ctx_, {.Name = "pg-" + RandomToken().substr(0, 8),
                                                 .Engine = "postgresql",
                                                 .Version = version,
                                                 .DeploymentID = deployment,
                                                 .ServerID = server,
                                                 .PrimaryService = "db",
                                                 .DatabaseName = "app",
                                                 .AdminUsername = "app",
                                                 .Port = 5432,
                                                 .Access = "local",
                                                 .Profile = "development",
                                                 .StorageGB = 1,
                                                 .MemoryMB = 256,
                                                 .CPUs = 1,
                                                 .Backup = policy});
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or("");
  }
  // Takes a backup through the same three store steps as a real upload: the record, the archive
  // file, then the completion with the file's path and size. With quiesced false the backup is
  // just as complete and differs in that flag alone.
  std::string CompletedBackup(const std::string& deployment, const std::string& server,
                              bool quiesced = true) {
    auto id = st_->CreateBackup(ctx_, deployment, server, "", "manual", quiesced, "volumes");
    EXPECT_TRUE(id);
    // The reader hands over all three bytes on its first call and returns 0 from the second on,
    // which ends the archive. The lambda is mutable because n counts its calls.
    auto saved = blobs_->Save(*id, 3, [n = 0](char* out, size_t) mutable -> Result<size_t> {
      if (n++) return size_t{0};
      std::copy_n("tar", 3, out);
      return size_t{3};
    });
    EXPECT_TRUE(saved) << saved.error().Message();
    EXPECT_TRUE(st_->CompleteBackupUpload(ctx_, *id, saved->path, saved->size));
    return *id;
  }
  // A failed read and a missing job both give nullopt, but the failed read also fails the test.
  // Callers that dereference the result directly rely on having created the job before.
  std::optional<store::DatabaseCloneJob> Job(const std::string& target) {
    auto j = st_->GetDatabaseCloneJob(ctx_, target);
    EXPECT_TRUE(j);
    return j ? *j : std::nullopt;
  }

  // Members are destroyed in reverse order, so sched_, which points to ops_, goes first.
  std::unique_ptr<dbops::Ops> ops_;
  std::unique_ptr<DatabaseScheduler> sched_;
  // Starts at the real time, so that it agrees with times the database stamps itself until a test
  // moves it.
  SysClock::time_point now_ = SysClock::now();
};

// The steps build on each other: one pass over six jobs, the agent's answer to the dispatched one,
// the stale limit, and at the end a closed connection. The source agent must stay connected until
// that last step.
TEST_F(DatabaseSchedulerTest, ClonesRestoreAcrossServersUnderAGrantAndGoStale) {
  auto [source_server, source_agent] = ConnectAgent("clone-source");
  auto [target_server, target_agent] = ConnectAgent("clone-target");
  ASSERT_TRUE(source_agent && target_agent);
  auto pw = vault_->Create(ctx_, "pw", "admin", "app", "target-pw", "", "", std::nullopt);
  ASSERT_TRUE(pw);
  // The source lives on another server than the targets, so the archive cannot be taken from the
  // target's own disk and the restore needs a download and a grant.
  const std::string source_dep = Deployment(source_server, "running");
  // "15.4" is cloned to a target of version "15" in the first case: the major version alone has to
  // match.
  Instance(source_dep, source_server, "15.4");
  const std::string good_backup = CompletedBackup(source_dep, source_server);

  // The defaults describe a clone that can be dispatched, and each case after the first changes
  // one of them, so its expected message points to that single condition.
  struct Case {
    const char* name;
    std::string phase = "running";
    std::string version = "15";
    bool quiesced = true;
    bool password = true;
    std::string status;  // after the pass
    std::string message;
  };
  // A target still deploying may yet become ready, so its job stays pending with an empty message.
  // The other refusals are final and end as failed.
  const Case cases[] = {
      {.name = "ready", .status = "dispatched", .message = "restoring source backup"},
      {.name = "still deploying", .phase = "deploying", .status = "pending", .message = ""},
      {.name = "target failed",
       .phase = "failed",
       .status = "failed",
       .message = "target deployment failed before cloning"},
      {.name = "backup not quiesced",
       .quiesced = false,
       .status = "failed",
       .message = "source backup is no longer available"},
      {.name = "other major",
       .version = "16",
       .status = "failed",
       .message = "PostgreSQL major versions no longer match"},
      {.name = "no password",
       .password = false,
       .status = "failed",
       .message = "target administrator password is missing"},
  };
  std::vector<std::string> targets;
  for (const auto& tc : cases) {
    std::map<std::string, std::string> env;
    // The environment holds a vault reference, not the password. The command checked below must
    // carry "target-pw", which shows that the reference is resolved on the way to the agent.
    if (tc.password) env["DB_PASSWORD"] = vault::Reference(*pw);
    std::string dep = Deployment(target_server, tc.phase, env);
    std::string target = Instance(dep, target_server, tc.version);
    std::string b = tc.quiesced ? good_backup : CompletedBackup(source_dep, source_server, false);
    ASSERT_TRUE(st_->CreateDatabaseCloneJob(ctx_, target, b));
    targets.push_back(target);
  }
  // All six jobs are pending in this one pass, so a job that fails must not keep the others from
  // being handled.
  sched_->RunPendingClones(ctx_);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto j = Job(targets[i]);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->Status, cases[i].status);
    EXPECT_EQ(j->Message, cases[i].message);
  }

  // The one dispatched clone: the target's deployment with its secrets, the
  // archive fetched from the other server under a grant.
  auto target = st_->GetDatabaseInstance(ctx_, targets[0]);
  ASSERT_TRUE(target);
  auto cmd = target_agent->WaitFor([](const ControlMessage& m) { return m.has_restore(); },
                                   std::chrono::seconds(30));
  ASSERT_TRUE(cmd);
  const auto& rc = cmd->restore();
  EXPECT_EQ(rc.deployment_id(), target->DeploymentID);
  EXPECT_EQ(rc.source_deployment_id(), source_dep);
  // The path names the backup and serverId names the server that fetches it, which here is not the
  // server the backup was made on.
  EXPECT_EQ(rc.download_url(), "https://cp.example/api/agent/backups/" + good_backup +
                                   "/blob?serverId=" + target_server);
  EXPECT_EQ(rc.env().at("DB_PASSWORD"), "target-pw");
  // PostgreSQL keeps role passwords in its data directory, so a restored one brings the source's
  // passwords along. The command therefore asks for the password to be set and names the user and
  // database of the target.
  EXPECT_TRUE(rc.sync_postgres_password());
  EXPECT_EQ(rc.postgres_username(), "app");
  EXPECT_EQ(rc.postgres_database(), "app");
  // The grant is looked up by the pair of backup and server, the same two ids the download address
  // carries.
  auto granted = st_->HasBackupRestoreGrant(ctx_, good_backup, target_server);
  ASSERT_TRUE(granted);
  EXPECT_TRUE(*granted);

  // The agent's result settles it.
  agent::v1::AgentMessage done;
  // The answer names no clone job. It is tied to the job through the backup and the target's
  // deployment, so both ids must equal those of the command.
  auto* rs = done.mutable_restore_status();
  rs->set_backup_id(good_backup);
  rs->set_deployment_id(target->DeploymentID);
  rs->set_phase(agent::v1::TASK_PHASE_COMPLETED);
  rs->set_message("restored");
  ASSERT_TRUE(target_agent->Send(done));
  // The agent's message is handled on another thread, so the job is polled, 3000 times at 10 ms or
  // about 30 seconds at most. The check after the loop reports a job that never got there.
  for (int i = 0; i < 3000 && Job(targets[0])->Status != "completed"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Job(targets[0])->Status, "completed");

  // A dispatched clone without an answer fails after six hours.
  std::string late_dep = Deployment(target_server, "running", {{"DB_PASSWORD", "x"}});
  std::string late = Instance(late_dep, target_server, "15");
  // The job is set to dispatched by hand and no command is sent, so no agent will ever answer it.
  ASSERT_TRUE(st_->CreateDatabaseCloneJob(ctx_, late, good_backup));
  ASSERT_TRUE(st_->SetDatabaseCloneJobStatus(ctx_, late, "dispatched", "restoring source backup"));
  // Both times are counted from the real clock, near which the job was stamped. Five hours is
  // inside the six-hour limit, and the extra minute further down puts the second pass clearly past
  // it.
  now_ = SysClock::now() + std::chrono::hours(5);
  sched_->RunPendingClones(ctx_);
  EXPECT_EQ(Job(late)->Status, "dispatched");
  now_ = SysClock::now() + std::chrono::hours(6) + std::chrono::minutes(1);
  sched_->RunPendingClones(ctx_);
  EXPECT_EQ(Job(late)->Status, "failed");
  EXPECT_EQ(Job(late)->Message, store::kCloneJobStaleMessage);

  // An offline target server: back to pending.
  source_agent->Close();
  // The dispatcher notices the closed connection with a delay. Without this wait it could still
  // count the server as connected, and the clone would be dispatched instead of put back.
  for (int i = 0; i < 3000 && link_.dispatcher.IsConnected(source_server); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The former source server is now the target, since its agent is the one that left.
  std::string off_dep = Deployment(source_server, "running", {{"DB_PASSWORD", "x"}});
  std::string off = Instance(off_dep, source_server, "15");
  ASSERT_TRUE(st_->CreateDatabaseCloneJob(ctx_, off, good_backup));
  // The clock still stands more than six hours ahead, yet the new job goes back to pending: the
  // stale limit is for dispatched clones.
  sched_->RunPendingClones(ctx_);
  EXPECT_EQ(Job(off)->Status, "pending");
  EXPECT_EQ(Job(off)->Message, "target server is offline; will retry");
}

TEST_F(DatabaseSchedulerTest, DueBackupsStartAndMoveToTheirNextRun) {
  auto [server, agent] = ConnectAgent("due-host");
  ASSERT_TRUE(agent);
  // A registered server to which no agent ever connects.
  const std::string offline = NewServer("due-offline");
  // A fixed 10:07, away from the full hour, makes the next hourly run a known value.
  now_ = SysClock::time_point(std::chrono::sys_days(std::chrono::year(2031) / 5 / 6)) +
         std::chrono::hours(10) + std::chrono::minutes(7);
  auto policy = [&](std::string cron, bool consistent) {
    // The next run lies at 10:06, a minute before the clock, so each database is due whatever its
    // cron expression says.
    return store::BackupPolicy{.Cron = std::move(cron),
                               .NextRunAt = now_ - std::chrono::minutes(1),
                               .Consistent = consistent};
  };
  std::string due =
      Instance(Deployment(server, "running"), server, "15", policy("0 * * * *", true));
  // The expression cannot be parsed. The backup that is already due still starts, but no next run
  // can be worked out from it.
  std::string bad =
      Instance(Deployment(server, "running"), server, "15", policy("nonsense", false));
  std::string off =
      Instance(Deployment(offline, "running"), offline, "15", policy("@daily", false));
  sched_->RunDueBackups(ctx_);

  auto got = st_->GetDatabaseInstance(ctx_, due);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->BackupLastStatus, "dispatched");
  // From 10:07 the expression "0 * * * *" next matches at 11:00 of the same day.
  EXPECT_EQ(got->BackupNextRunAt,
            SysClock::time_point(std::chrono::sys_days(std::chrono::year(2031) / 5 / 6)) +
                std::chrono::hours(11));
  auto cmd = agent->WaitFor(
      [&](const ControlMessage& m) {
        // The same agent also receives the backup command of the database with the bad expression,
        // so the deployment id has to pick out the right one.
        return m.has_backup() && m.backup().deployment_id() == got->DeploymentID;
      },
      std::chrono::seconds(30));
  ASSERT_TRUE(cmd);
  // The policy's Consistent flag arrives at the agent as quiesce.
  EXPECT_TRUE(cmd->backup().quiesce());
  auto list = st_->ListBackupsForDeployment(ctx_, got->DeploymentID);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Origin, "scheduled");

  auto b = st_->GetDatabaseInstance(ctx_, bad);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->BackupLastStatus, "dispatched");
  EXPECT_FALSE(b->BackupNextRunAt);  // no longer due until its policy is saved again
  auto o = st_->GetDatabaseInstance(ctx_, off);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->BackupLastStatus, "failed: server not connected: agent not connected");
  // A failed start moves on to its next run as well, so an offline server is not tried again on
  // every tick.
  ASSERT_TRUE(o->BackupNextRunAt);

  // Nothing is due again before the next run.
  sched_->RunDueBackups(ctx_);
  // The clock has not moved and the next run is 11:00, so a second backup here would mean that the
  // first pass left the database due.
  EXPECT_EQ(st_->ListBackupsForDeployment(ctx_, got->DeploymentID)->size(), 1u);
}

TEST_F(DatabaseSchedulerTest, RetentionRemovesArchivesAndRecordsPastTheLimit) {
  const std::string server = NewServer("retention-host");
  const std::string dep = Deployment(server, "running");
  Instance(dep, server, "15", {.RetentionCount = 1});
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    // The creation times are set to 3, 2 and 1 hours ago, so ids[0] is the oldest and ids[2] the
    // newest. Left alone they would lie moments apart. With a count of one, ids[2] is the one kept
    // by rank.
    ids.push_back(CompletedBackup(dep, server));
    Sql("UPDATE backups SET created_at = now() - interval '" + std::to_string(3 - i) +
        " hours' WHERE id = '" + ids.back() + "'");
  }
  // The source of a pending clone is kept whatever its rank.
  const std::string target = Instance(Deployment(server, "deploying"), server, "15");
  // The target is still deploying, so the clone pass inside Tick leaves this job pending. With a
  // running target that pass could settle the job and end the protection of ids[0] before
  // retention looks at it.
  ASSERT_TRUE(st_->CreateDatabaseCloneJob(ctx_, target, ids[0]));
  // Backups of a deployment without a retention policy stay.
  const std::string other_dep = Deployment(server, "running");
  const std::string other = CompletedBackup(other_dep, server);
  CompletedBackup(other_dep, server);

  // Goes through Tick and not EnforceRetention, so the ten-minute interval is tested too. The
  // first Tick always includes retention.
  sched_->Tick(ctx_);
  auto exists = [&](const std::string& id) { return st_->GetBackup(ctx_, id).has_value(); };
  EXPECT_TRUE(exists(ids[0]));
  EXPECT_FALSE(exists(ids[1]));
  EXPECT_FALSE(fs::exists(blobs_->PathOf(ids[1])));
  // The checksum file beside the archive has to go with it.
  EXPECT_FALSE(fs::exists(blobs_->PathOf(ids[1]) + ".sha256"));
  EXPECT_TRUE(exists(ids[2]));
  EXPECT_TRUE(fs::exists(blobs_->PathOf(ids[2])));
  EXPECT_TRUE(exists(other));

  // The next pass comes only ten minutes after the last one ended.
  ASSERT_TRUE(st_->SetDatabaseCloneJobStatus(ctx_, target, "failed", "gone"));
  // Five minutes after the first pass no retention runs, so ids[0] stays although its clone is no
  // longer pending. Six more make eleven, past the ten-minute interval, and it goes.
  now_ += std::chrono::minutes(5);
  sched_->Tick(ctx_);
  EXPECT_TRUE(exists(ids[0]));
  now_ += std::chrono::minutes(6);
  sched_->Tick(ctx_);
  EXPECT_FALSE(exists(ids[0]));
  EXPECT_FALSE(fs::exists(blobs_->PathOf(ids[0])));
}

TEST(DatabaseAlertRules, EdgesOfEachRule) {
  using store::DatabaseMetricSample;
  // Each evaluated rule returns a verdict, active or not, so evaluated counts verdicts: 4 on a
  // first sample, 6 when there is a previous one to compare with.
  struct Case {
    const char* name;
    dbops::PostgresOverview o;
    std::optional<DatabaseMetricSample> previous;
    std::vector<std::string> active;  // kinds, in rule order
    size_t evaluated;
  };
  // Starts from an overview with default values and lets the caller change the fields that matter
  // to its case.
  auto reading = [](auto&& set) {
    dbops::PostgresOverview o;
    set(o);
    return o;
  };
  const int64_t gib = int64_t{1} << 30;
  const Case cases[] = {
      {"quiet first sample", {}, std::nullopt, {}, 4},
      {"counts on a first sample",
       reading([](auto& o) {
         o.LongRunningTransactionCount = 1;
         o.SlowQueryCount = 3;
         o.LockWaitCount = 2;
         // Nine deadlocks and 5 GiB raise nothing here, because both rules need a previous sample.
         o.DeadlocksTotal = 9;
         o.DatabaseBytes = 5 * gib;
       }),
       std::nullopt,
       {"long_transaction", "slow_query", "lock_wait"},
       4},
      {"lag of exactly 30 s",
       reading([](auto& o) { o.ReplicationLagSeconds = 30.0; }),
       std::nullopt,
       {},
       4},
      {"standby lag counts when the primary's is absent",
       reading([](auto& o) { o.StandbyReplayLagSeconds = 30.5; }),
       std::nullopt,
       {"replication_lag"},
       4},
      {"primary lag wins over the standby's",
       reading([](auto& o) {
         // The primary's lag of 2 seconds is present, so the standby's 90 is not looked at. The
         // standby's value counts just where the primary's is absent.
         o.ReplicationLagSeconds = 2;
         o.StandbyReplayLagSeconds = 90;
       }),
       std::nullopt,
       {},
       4},
      {"grew by exactly 1 GiB",
       reading([&](auto& o) { o.DatabaseBytes = 10 + gib; }),
       DatabaseMetricSample{.DatabaseBytes = 10},
       {},
       6},
      {"grew by 1 GiB and a byte, deadlocks up",
       reading([&](auto& o) {
         // From 10 bytes to 11 plus 1 GiB is a growth of 1073741825 bytes, one more than the
         // limit. The case before grew by exactly the limit and stays quiet.
         o.DatabaseBytes = 11 + gib;
         o.DeadlocksTotal = 4;
       }),
       DatabaseMetricSample{.DeadlocksTotal = 3, .DatabaseBytes = 10},
       {"deadlock", "storage_growth"},
       6},
      {"from an empty previous size",
       reading([&](auto& o) { o.DatabaseBytes = 5 * gib; }),
       DatabaseMetricSample{.DatabaseBytes = 0},
       {},
       6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DatabaseAlertRules(c.o, c.previous);
    EXPECT_EQ(got.size(), c.evaluated);
    std::vector<std::string> active;
    for (const auto& r : got)
      if (r.Active) active.push_back(r.Kind);
    // Comparing lists checks the order of the kinds as well as their presence.
    EXPECT_EQ(active, c.active);
  }
  auto grown = DatabaseAlertRules(reading([&](auto& o) { o.DatabaseBytes = 11 + gib; }),
                                  DatabaseMetricSample{.DatabaseBytes = 10});
  // back() relies on storage_growth being the last rule.
  EXPECT_EQ(grown.back().Message, "database grew by 1073741825 bytes since the last sample");
}

// Readings answered by a scripted agent as psql prints them, per container.
class SamplingTest : public DatabaseSchedulerTest {
 protected:
  void SetUp() override {
    DatabaseSchedulerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The handler is installed before any reading exists. It looks the reading up at each exec, so
    // a test can change the answers between two passes.
    auto [server, agent] = ConnectAgent(
        "sampled-host", [this](const ControlMessage& m, ScriptedAgent& a) { answer(m, a); });
    ASSERT_TRUE(agent);
    server_ = server;
  }
  // Plays psql for one exec: a first message with the output, then a second that ends it with the
  // exit code, both under the request id of the start message. Other messages are ignored.
  void answer(const ControlMessage& m, ScriptedAgent& a) {
    if (!m.has_exec_start()) return;
    std::string out;
    // A container without a reading counts as a server that cannot be reached; psql exits with 2
    // when its connection fails.
    int code = 2;
    {
      // Several databases are sampled at once and the test reads execs_ from its own thread, so
      // both containers are used under the lock. It is released before anything is sent.
      std::lock_guard g(mu_);
      execs_.push_back(m.exec_start().container_id());
      if (auto it = readings_.find(m.exec_start().container_id()); it != readings_.end()) {
        out = it->second.dump() + "\r\n";
        code = 0;
      }
    }
    agent::v1::AgentMessage reply;
    auto* c = reply.mutable_exec_output();
    c->set_request_id(m.exec_start().request_id());
    c->set_data(code ? "psql: error: connection to server failed\n" : out);
    c->set_is_stderr(code != 0);
    a.Send(reply);
    // Clear drops the output fields so they are not sent twice. It also ends the old submessage,
    // so c has to be fetched again.
    reply.Clear();
    c = reply.mutable_exec_output();
    c->set_request_id(m.exec_start().request_id());
    c->set_done(true);
    c->set_exit_code(code);
    a.Send(reply);
  }
  // Sets or replaces what the database's container answers from now on. The key must equal the
  // container name the scheduler runs psql in, built from the deployment id and the service "db".
  void Reading(const std::string& id, nlohmann::json j) {
    auto inst = st_->GetDatabaseInstance(ctx_, id);
    ASSERT_TRUE(inst);
    std::lock_guard g(mu_);
    readings_["vl-" + inst->DeploymentID + "-db"] = std::move(j);
  }
  // Maps each open alert's kind to its message, so a test can compare the whole set at once.
  // Passing false leaves resolved alerts out.
  std::map<std::string, std::string> OpenAlerts(const std::string& id) {
    auto list = st_->ListDatabaseAlerts(ctx_, id, false);
    EXPECT_TRUE(list);
    std::map<std::string, std::string> out;
    for (const auto& a : list.value_or(std::vector<store::DatabaseAlert>{}))
      out[a.Kind] = a.Message;
    return out;
  }

  std::string server_;
  std::mutex mu_;
  std::map<std::string, nlohmann::json> readings_;
  std::vector<std::string> execs_;
};

TEST_F(SamplingTest, StoresSamplesAndRaisesAndResolvesAlerts) {
  const std::string watched = Instance(Deployment(server_, "running"), server_, "15");
  const std::string silent = Instance(Deployment(server_, "running"), server_, "15");
  const std::string deploying = Instance(Deployment(server_, "deploying"), server_, "15");
  const std::string mysql_dep = Deployment(server_, "running");
  const std::string mysql = Instance(mysql_dep, server_, "8");
  // Instance always writes "postgresql", so the engine is changed in the table afterwards.
  Sql("UPDATE database_instances SET engine = 'mysql' WHERE id = '" + mysql + "'");
  // An alert of a database that cannot be sampled stays as it was.
  ASSERT_TRUE(st_->SetDatabaseAlert(ctx_, silent, "slow_query", "warning", "held", true));

  Reading(watched, {{"sampledAt", "2031-05-06T10:00:00.5+00:00"},
                    {"longRunningTransactionCount", 2},
                    {"slowQueryCount", 1},
                    {"deadlocksTotal", 5},
                    {"databaseBytes", 1000},
                    {"replicationLagSeconds", nullptr},
                    {"standbyReplayLagSeconds", 31.5}});
  sched_->SamplePostgres(ctx_);
  {
    std::lock_guard g(mu_);
    // The two are the watched and the silent database; an exec is recorded before its reading is
    // looked up, so the silent one counts.
    EXPECT_EQ(execs_.size(), 2u);  // neither the deploying nor the MySQL database
  }
  auto first = st_->LatestDatabaseMetricSample(ctx_, watched);
  ASSERT_TRUE(first && *first);
  // The sample carries the time given in the reading, neither the scheduler's clock nor the time
  // of storing.
  EXPECT_EQ(FormatRFC3339((*first)->RecordedAt), "2031-05-06T10:00:00.5Z");
  // The primary's lag is null in the reading, so the standby's 31.5 is stored in its place.
  EXPECT_EQ((*first)->ReplicationLagSeconds, 31.5);
  // The five deadlocks raise nothing, as there is no earlier sample yet.
  EXPECT_EQ(OpenAlerts(watched),
            (std::map<std::string, std::string>{
                {"long_transaction", "2 transactions have run for more than 5 minutes"},
                {"slow_query", "1 active queries have run for more than 30 seconds"},
                {"replication_lag", "replication lag is above 30 seconds"}}));
  // A failed reading says nothing about the rules, so the open alert is neither resolved nor given
  // a new message.
  EXPECT_EQ(OpenAlerts(silent), (std::map<std::string, std::string>{{"slow_query", "held"}}));
  auto none = st_->LatestDatabaseMetricSample(ctx_, silent);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // The next reading against the stored one: the slow query is over, the
  // database grew past a gibibyte and saw a deadlock.
  Reading(watched, {{"sampledAt", "2031-05-06T10:02:00+00:00"},
                    {"longRunningTransactionCount", 2},
                    {"deadlocksTotal", 6},
                    {"databaseBytes", 1001 + (int64_t{1} << 30)}});
  // The second reading leaves out the slow queries and both lags, which resolves those two alerts.
  // The size goes from 1000 to 1001 plus 1 GiB, one byte over the limit.
  sched_->SamplePostgres(ctx_);
  EXPECT_EQ(OpenAlerts(watched),
            (std::map<std::string, std::string>{
                {"long_transaction", "2 transactions have run for more than 5 minutes"},
                {"deadlock", "deadlock count increased since the last sample"},
                {"storage_growth", "database grew by 1073741825 bytes since the last sample"}}));
  auto all = st_->ListDatabaseAlerts(ctx_, watched, true);
  ASSERT_TRUE(all);
  // Three open alerts and two resolved ones. The long transaction was active in both passes and is
  // still a single row, so a repeated alert adds no new one.
  EXPECT_EQ(all->size(), 5u);  // slow_query and replication_lag kept as resolved history
  auto samples = st_->ListDatabaseMetricSamples(ctx_, watched, SysClock::time_point{});
  ASSERT_TRUE(samples);
  EXPECT_EQ(samples->size(), 2u);

  // Samples older than a week go with the retention pass of the injected clock.
  now_ = SysClock::time_point(std::chrono::sys_days(std::chrono::year(2031) / 5 / 13)) +
         std::chrono::hours(10) + std::chrono::minutes(1);
  // The clock stands at 10:01 on 13 May, so the seven-day limit falls at 10:01 on 6 May, between
  // the samples of 10:00:00.5 and 10:02. The first goes and the second stays.
  sched_->EnforceRetention(ctx_);
  samples = st_->ListDatabaseMetricSamples(ctx_, watched, SysClock::time_point{});
  ASSERT_TRUE(samples);
  ASSERT_EQ(samples->size(), 1u);
  EXPECT_EQ(FormatRFC3339(samples->front().RecordedAt), "2031-05-06T10:02:00Z");
}

}  // namespace
}  // namespace vl::schedule
