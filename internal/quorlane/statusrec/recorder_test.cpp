/*
 * Runs the recorder behind a real agent service and a real PostgreSQL database: test agents open
 * sessions and send reports, and the tests then read the tables, the buses and the captured log.
 * Reports are handled asynchronously, so a test has to wait before it reads. `SendAndAwait` waits
 * for the event of the report it sent; `Barrier` sends a further report on the same session and
 * waits for that one, which covers reports that publish nothing. Both rely on one session's
 * reports being applied in order.
 */
#include "internal/quorlane/statusrec/recorder.h"

#include "internal/quorlane/grpcserver/grpcserver_testing.h"
#include "internal/quorlane/statusrec/report_rows.h"
#include "internal/shared/scope/scope_exit.h"

namespace vl::statusrec {
namespace {

using namespace std::chrono_literals;
namespace v1 = agent::v1;

// Each loop starts at 0 and the task and build loops run one past their last known value, so both
// edges of the tables are covered; 42 does the same for deploy phases.
TEST(PhaseWords, ByEnumValue) {
  const char* deploy[] = {"unknown", "pending",   "pulling", "creating",  "running",
                          "failed",  "verifying", "healthy", "unhealthy", "rolled_back"};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(DeployPhaseWord(i), deploy[i]) << i;
  EXPECT_EQ(DeployPhaseWord(42), "unknown");
  const char* task[] = {"unknown", "running", "completed", "failed", "unknown"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(TaskPhaseWord(i), task[i]) << i;
  const char* build[] = {"",          "queued", "cloning",   "building",
                         "succeeded", "failed", "cancelled", ""};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(BuildPhaseWord(i), build[i]) << i;
}

// The agent service with the real recorder, and agents that report over it.
class RecorderTest : public grpcserver::testing::ServiceTest {
 protected:
  // Calls `DatabaseTest::SetUp` directly and builds the server here, because the links must name
  // the recorder before the server is created from them.
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or a fatal failure in the base only leaves the base's function, so it has to be
    // looked for here before the store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    recorder_ = std::make_unique<Recorder>(*store_, events_, links_.buildBus, logs_.Logger());
    auto links = links_.For(store_.get());
    links.recorder = recorder_.get();
    server_ = std::make_unique<grpcserver::Server>(links, logs_.Logger(), DefaultOptions());
    ASSERT_TRUE(server_->Start());
    std::tie(server_id_, cred_) = NewServer("web-1");
    agent_.emplace(OpenAs(server_id_, cred_));
    // Waits until the session counts as registered, so that a test's first report does not race
    // with the agent's connection.
    ASSERT_TRUE(WaitRegistered(server_id_));
    barrier_ = NewDeployment(server_id_);
  }
  // Order matters: the agent goes first, then the server, which holds a plain pointer to the
  // recorder, and then the recorder, which refers to the store and buses. `agent_` is empty when
  // `SetUp` stopped early or a test has already reset it.
  void TearDown() override {
    if (agent_) agent_->Close();
    agent_.reset();
    server_.reset();
    recorder_.reset();
    ServiceTest::TearDown();
  }

  // Puts in a stack and its deployment with one statement and returns the deployment's id. The
  // other columns keep their defaults, so an untouched deployment reads phase "pending" and health
  // "unknown", which the expectations below lean on.
  std::string NewDeployment(const std::string& server) {
    return SqlText(
        "WITH s AS (INSERT INTO stacks (name, compose_yaml) VALUES ('app', 'x') RETURNING id) "
        "INSERT INTO deployments (stack_id, server_id) SELECT id, '" +
        server + "' FROM s RETURNING id");
  }
  // A deployment whose revisions 1..n have these statuses (message "m<n>"), n current.
  std::string WithRevisions(const std::vector<std::string>& statuses) {
    std::string dep = NewDeployment(server_id_);
    for (const auto& status : statuses) {
      auto n = store_->RecordRevision(ctx_, {.DeploymentID = dep, .Action = "deploy"});
      EXPECT_TRUE(n) << n.error().Message();
      // The numbered message shows which row a text came from: "m1" still in row 1 means that row
      // was not written, and "m2" in the deployment's health means it was taken from revision 2.
      EXPECT_TRUE(store_->UpdateRevisionStatus(ctx_, dep, *n, status, "m" + std::to_string(*n)));
    }
    return dep;
  }
  std::string Revision(const std::string& dep, int n, const char* col) {
    return SqlText(fmt::format(
        "SELECT {} FROM deployment_revisions WHERE deployment_id = '{}' AND revision = {}", col,
        dep, n));
  }
  // `col` goes into the query as it stands, so it can be an expression: "status || ' ' || message"
  // reads two columns at once, and a comparison comes back as "t".
  std::string Column(const char* table, const std::string& id, const char* col) {
    return SqlText(fmt::format("SELECT {} FROM {} WHERE id = '{}'", col, table, id));
  }

  // The defaults make a report about the whole stack that names no revision; a non-empty `service`
  // turns it into one service's report.
  static v1::AgentMessage Deploy(const std::string& dep, v1::DeployPhase phase,
                                 const std::string& message, int revision = 0,
                                 const std::string& service = "") {
    v1::AgentMessage m;
    auto* s = m.mutable_deploy_status();
    s->set_deployment_id(dep);
    s->set_phase(phase);
    s->set_message(message);
    s->set_revision(revision);
    s->set_service(service);
    return m;
  }
  // Reports of one session are applied in order: once a later report's event
  // is out, every earlier one has been recorded.
  void Barrier(grpcserver::testing::ServiceTest::Agent& a) {
    // Subscribes before sending, or the event could go out unseen. `barrier_` is a deployment kept
    // for this purpose, so its events do not mix with those a test counts, and it must belong to
    // the server of agent `a`, since the report would otherwise be dropped and the wait would time
    // out.
    auto sub = events_.Subscribe(barrier_);
    ASSERT_TRUE(a.Send(Deploy(barrier_, v1::DEPLOY_PHASE_PENDING, "barrier")));
    auto [c, cancel] = Context::WithTimeout(ctx_, 10s);
    ASSERT_TRUE(sub.Next(c));
  }
  void Barrier() { Barrier(*agent_); }
  // Sends and waits for the published event, which must already be stored.
  store::DeploymentEvent SendAndAwait(const v1::AgentMessage& m, const std::string& dep) {
    // Subscribed before the send for the same reason as in `Barrier`. The next event on this
    // deployment is taken as the answer, so nothing else may be reporting on it at that moment.
    auto sub = events_.Subscribe(dep);
    EXPECT_TRUE(agent_->Send(m));
    auto [c, cancel] = Context::WithTimeout(ctx_, 10s);
    auto e = sub.Next(c);
    EXPECT_TRUE(e) << e.error().Message();
    // The function returns a value, so a fatal assertion cannot be used here; an empty event lets
    // the caller's checks fail instead of reading a missing one.
    if (!e) return {};
    // Reads the row by the id the event carries. This holds only if the row was stored before the
    // event was published.
    EXPECT_EQ(SqlText(fmt::format("SELECT message FROM deployment_events WHERE id = {}", e->ID)),
              e->Message);
    return *e;
  }

  // Declared ahead of `recorder_`, which keeps a reference to it: members are destroyed in reverse
  // order, so the bus outlives the recorder even if `TearDown` did not run to its end.
  deploy::EventBus events_;
  std::unique_ptr<Recorder> recorder_;
  std::string server_id_, cred_, barrier_;
  std::optional<Agent> agent_;
};

// Each case builds a fresh deployment, sends one report and checks the event, one revision row and
// the deployment. In the first, 3 fails while 4 is current: row 3 becomes "failed" with "boom",
// the deployment stays "pending" at 4, and the event carries the 3.
TEST_F(RecorderTest, DeployReportsMoveRevisionsDeploymentsAndEvents) {
  struct Case {
    const char* name;
    std::vector<std::string> revisions;  // n is current
    int revision;
    v1::DeployPhase phase;
    std::string message, service;
    // Expected afterwards.
    int row;  // revision whose row is checked
    // An "m<n>" message expected here means that the report must leave the revision's row
    // untouched.
    std::string rowStatus, rowMessage;
    // "pending", "unknown" and an empty message are the defaults of a new deployment, so a case
    // that expects them says that the report must not reach that column.
    std::string phaseCol, healthCol, healthMessage;
    int current;
    std::string eventPhase, eventMessage;
  };
  // The rollback cases fix which revision takes over. From running, healthy, dispatched, a
  // rollback of 3 gives 2 with its health and "m2". From healthy, running, dispatched it is again
  // 2, the nearest usable one and not the healthy 1, so the health is "unknown". From failed,
  // dispatched there is nothing to go back to: the current revision stays 2 and the phase stays
  // "pending".
  const Case cases[] = {
      {"older revision fails",
       {"running", "running", "running", "dispatched"},
       3,
       v1::DEPLOY_PHASE_FAILED,
       "boom",
       "",
       3,
       "failed",
       "boom",
       "pending",
       "unknown",
       "",
       4,
       "failed",
       "boom"},
      {"older revision, no message",
       {"running", "running", "running", "dispatched"},
       3,
       v1::DEPLOY_PHASE_FAILED,
       "",
       "",
       3,
       "failed",
       "",
       "pending",
       "unknown",
       "",
       4,
       "failed",
       ""},
      {"revision 0 is current",
       {"running", "dispatched"},
       0,
       v1::DEPLOY_PHASE_RUNNING,
       "up",
       "",
       2,
       "running",
       "up",
       "running",
       "unknown",
       "",
       2,
       "running",
       "up"},
      {"pulling leaves the revision",
       {"dispatched"},
       1,
       v1::DEPLOY_PHASE_PULLING,
       "p",
       "",
       1,
       "dispatched",
       "m1",
       "pulling",
       "unknown",
       "",
       1,
       "pulling",
       "p"},
      {"rolled back to a healthy one",
       {"running", "healthy", "dispatched"},
       3,
       v1::DEPLOY_PHASE_ROLLED_BACK,
       "rb",
       "",
       3,
       "rolled_back",
       "rb",
       "running",
       "healthy",
       "m2",
       2,
       "rolled_back",
       "rb"},
      {"rolled back to a running one",
       {"healthy", "running", "dispatched"},
       3,
       v1::DEPLOY_PHASE_ROLLED_BACK,
       "rb",
       "",
       3,
       "rolled_back",
       "rb",
       "running",
       "unknown",
       "m2",
       2,
       "rolled_back",
       "rb"},
      {"rolled back with nothing usable",
       {"failed", "dispatched"},
       2,
       v1::DEPLOY_PHASE_ROLLED_BACK,
       "rb",
       "",
       2,
       "rolled_back",
       "rb",
       "pending",
       "unknown",
       "",
       2,
       "rolled_back",
       "rb"},
      {"healthy, default event text",
       {"dispatched"},
       1,
       v1::DEPLOY_PHASE_HEALTHY,
       "",
       "",
       1,
       "healthy",
       "",
       "pending",
       "healthy",
       "",
       1,
       "healthy",
       "health verification: healthy"},
      {"verifying never writes the revision",
       {"running"},
       1,
       v1::DEPLOY_PHASE_VERIFYING,
       "",
       "",
       1,
       "running",
       "m1",
       "pending",
       "verifying",
       "",
       1,
       "verifying",
       "health verification: verifying"},
      {"a service report is only an event",
       {"running", "dispatched"},
       1,
       v1::DEPLOY_PHASE_ROLLED_BACK,
       "exit 1",
       "web",
       1,
       "running",
       "m1",
       "pending",
       "unknown",
       "",
       2,
       "rolled_back",
       "exit 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dep = WithRevisions(c.revisions);
    // Sent and awaited one case at a time; the event is published after the status writes, so the
    // rows can be read straight away.
    auto e = SendAndAwait(Deploy(dep, c.phase, c.message, c.revision, c.service), dep);
    EXPECT_EQ(e.Phase, c.eventPhase);
    EXPECT_EQ(e.Message, c.eventMessage);
    EXPECT_EQ(e.Service, c.service);
    EXPECT_FALSE(e.TriggeredBy);
    // A stale revision's report names it in its own field; the message is as sent.
    const bool stale =
        c.revision > 0 && c.service.empty() && c.revision != static_cast<int>(c.revisions.size());
    // `WithRevisions` leaves the last revision current, so the size of the list is the current
    // number. Revision 1 of 2 with service "web" is not stale, because a service's report never
    // is.
    EXPECT_EQ(e.Revision, stale ? std::optional<int64_t>(c.revision) : std::nullopt);
    // The stored row is checked besides the published event; a null revision is turned into "-" so
    // that it can be compared as text.
    EXPECT_EQ(SqlText(fmt::format("SELECT coalesce(revision::text, '-') FROM deployment_events "
                                  "WHERE id = {}",
                                  e.ID)),
              stale ? std::to_string(c.revision) : "-");
    EXPECT_EQ(Revision(dep, c.row, "status"), c.rowStatus);
    EXPECT_EQ(Revision(dep, c.row, "status_message"), c.rowMessage);
    EXPECT_EQ(Column("deployments", dep, "phase"), c.phaseCol);
    EXPECT_EQ(Column("deployments", dep, "health_status"), c.healthCol);
    EXPECT_EQ(Column("deployments", dep, "health_message"), c.healthMessage);
    EXPECT_EQ(Column("deployments", dep, "current_revision"), std::to_string(c.current));
  }
}

// Every pooled connection gone at once, as when PostgreSQL restarts: the
// report is checked again and recorded, not dropped.
TEST_F(RecorderTest, AReportOutlivesLostDatabaseConnections) {
  // The statement spares its own connection and ends every other one to this test's database, so
  // the recorder's next owner check meets dead connections.
  std::string dep = NewDeployment(server_id_);
  SqlText(
      "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = "
      "current_database() AND pid <> pg_backend_pid()");
  auto e = SendAndAwait(Deploy(dep, v1::DEPLOY_PHASE_PENDING, "after the restart"), dep);
  EXPECT_EQ(e.Message, "after the restart");
  // That error is logged only when `retried` gives up, so its absence shows that a later check got
  // through within the time allowed.
  EXPECT_TRUE(logs_.Matching({"failed to check report owner"}).empty());
}

// A rollout's last report read just before its session ends is recorded all
// the same: the session's end does not cancel what it has read.
TEST_F(RecorderTest, AReportReadBeforeItsSessionEndedIsRecorded) {
  // Freezes a report in the middle of its write, replaces its session, and then lets the write go
  // on. The locked row makes the timing certain, where plain sleeps would only make it likely.
  std::string dep = WithRevisions({"running"});
  auto sub = events_.Subscribe(dep);
  // Holds the deployment's row, so the recorder's write to it has to wait until `Release`.
  grpcserver::testing::RowHold hold(db_->URL(), "deployments", dep);
  ASSERT_TRUE(agent_->Send(Deploy(dep, v1::DEPLOY_PHASE_HEALTHY, "all services healthy", 1)));
  // Proves that the report was read and is now stuck in the database. Without this, the new
  // session could replace the old one before the report was read at all.
  WaitForLockWaiters(1);
  // A newer session of the server ends this one while the report waits.
  auto newer = OpenAs(server_id_, cred_);
  // The release must come after the replacement is logged; sooner, and the report could finish in
  // a live session and the test would prove nothing.
  ASSERT_TRUE(logs_.WaitFor(
      {"agent session replaced by a newer session of the same server", "server_id=" + server_id_}));
  hold.Release();
  auto [c, cancel] = Context::WithTimeout(ctx_, 30s);
  auto e = sub.Next(c);
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->Phase, "healthy");
  EXPECT_EQ(Column("deployments", dep, "health_status"), "healthy");
  EXPECT_EQ(Revision(dep, 1, "status"), "healthy");
  // `agent_` is the replaced session. It is emptied here so that `TearDown` does not close it
  // again.
  agent_->Drain();
  agent_.reset();
  newer.Close();
}

// An agent of a second server reports on the first server's deployment, build and backup. Each
// report would change something visible if it were accepted, so unchanged rows and quiet buses
// show that it was dropped.
TEST_F(RecorderTest, ReportsAboutAnotherServersRecordsAreDropped) {
  auto [otherId, otherCred] = NewServer("web-2");
  auto intruder = OpenAs(otherId, otherCred);
  ASSERT_TRUE(WaitRegistered(otherId));
  std::string dep = WithRevisions({"healthy"});
  std::string build = SqlText(fmt::format(
      "INSERT INTO image_builds (deployment_id, revision, server_id, service, image_tag, "
      "git_commit, context_path, dockerfile) VALUES ('{}', 1, '{}', 'web', 't', 'c', '.', "
      "'Dockerfile') RETURNING id",
      dep, server_id_));
  std::string backup = SqlText(
      fmt::format("INSERT INTO backups (deployment_id, server_id) VALUES ('{}', '{}') RETURNING id",
                  dep, server_id_));
  // Both subscriptions come before the first report, so that the empty queues checked later cover
  // the whole exchange.
  auto sub = events_.Subscribe(dep);
  auto builds = links_.buildBus.Subscribe(build);

  // The revision is healthy, so an accepted rollback would show in its status.
  ASSERT_TRUE(intruder.Send(Deploy(dep, v1::DEPLOY_PHASE_ROLLED_BACK, "", 1)));
  v1::AgentMessage b;
  b.mutable_build_status()->set_build_id(build);
  b.mutable_build_status()->set_phase(v1::BUILD_PHASE_FAILED);
  ASSERT_TRUE(intruder.Send(b));
  v1::AgentMessage k;
  k.mutable_backup_status()->set_backup_id(backup);
  k.mutable_backup_status()->set_phase(v1::TASK_PHASE_FAILED);
  ASSERT_TRUE(intruder.Send(k));
  // Carries no backup id: a restore's owner check goes by the deployment, so this is enough to be
  // refused.
  v1::AgentMessage r;
  r.mutable_restore_status()->set_deployment_id(dep);
  r.mutable_restore_status()->set_phase(v1::TASK_PHASE_FAILED);
  ASSERT_TRUE(intruder.Send(r));
  // Not a UUID, so it is turned away without a query, yet with the same warning as a foreign
  // record. It is the second "deploy" warning counted below.
  ASSERT_TRUE(intruder.Send(Deploy("not-a-uuid", v1::DEPLOY_PHASE_FAILED, "x")));
  // The intruder's own barrier: a deployment of its server.
  barrier_ = NewDeployment(otherId);
  // Has to go over the intruder's own session: order holds within a session only, so a barrier
  // from `agent_` would say nothing about these reports.
  Barrier(intruder);

  // The barrier's event is out, so every earlier report has been dealt with and a wrongly
  // published event would already be pending.
  EXPECT_EQ(sub.Pending(), 0u);
  EXPECT_EQ(builds.Pending(), 0u);
  EXPECT_EQ(Revision(dep, 1, "status"), "healthy");
  EXPECT_EQ(Column("deployments", dep, "phase"), "pending");
  EXPECT_EQ(Column("image_builds", build, "status"), "queued");
  EXPECT_EQ(Column("backups", backup, "status"), "pending");
  EXPECT_EQ(SqlText(fmt::format("SELECT count(*) FROM deployment_events WHERE deployment_id = '{}'",
                                dep)),
            "0");
  // Looks for the reporting server's id in each line. Deploy has two warnings, the rollback and
  // the malformed id; the other kinds have one each.
  for (const char* kind : {"kind=deploy", "kind=build", "kind=backup", "kind=restore"}) {
    EXPECT_EQ(logs_.Matching({"level=WARN", "another server", kind, otherId}).size(),
              std::string_view(kind) == "kind=deploy" ? 2u : 1u)
        << kind;
  }
  intruder.Close();
}

// Follows one build through chunks of log, a repeated chunk, its end, a report after its end, and
// the limit on the stored log. Builds are published on every accepted report, so the bus serves as
// the wait and no barrier is needed.
TEST_F(RecorderTest, BuildReportsMergeAndArePublished) {
  std::string dep = NewDeployment(server_id_);
  std::string build = SqlText(fmt::format(
      "INSERT INTO image_builds (deployment_id, revision, server_id, service, image_tag, "
      "git_commit, context_path, dockerfile) VALUES ('{}', 1, '{}', 'web', 't', 'c', '.', "
      "'Dockerfile') RETURNING id",
      dep, server_id_));
  auto sub = links_.buildBus.Subscribe(build);
  // A fatal assertion inside leaves only this lambda, and the test goes on with its next line.
  auto report = [&](v1::BuildPhase phase, const std::string& message, const std::string& log,
                    int64_t seq) {
    v1::AgentMessage m;
    auto* s = m.mutable_build_status();
    s->set_build_id(build);
    s->set_phase(phase);
    s->set_message(message);
    s->set_log(log);
    s->set_log_seq(seq);
    ASSERT_TRUE(agent_->Send(m));
    auto [c, cancel] = Context::WithTimeout(ctx_, 10s);
    auto got = sub.Next(c);
    ASSERT_TRUE(got) << got.error().Message();
    // Watchers get the chunk as it was sent, not the merged log, and that includes a chunk the
    // store did not append.
    EXPECT_EQ((*got)->log(), log);
  };
  // "a" arrives under number 1 and "b" under 2; "stale" comes under 2 again and is not appended,
  // which leaves the two lines expected below. The status stays "building" because the later
  // reports name no phase.
  report(v1::BUILD_PHASE_BUILDING, "step 1", "a\n", 1);
  report(v1::BUILD_PHASE_UNSPECIFIED, "", "b\n", 2);  // keeps status, appends
  report(v1::BUILD_PHASE_UNSPECIFIED, "", "stale\n", 2);
  EXPECT_EQ(Column("image_builds", build, "status"), "building");
  EXPECT_EQ(Column("image_builds", build, "status_message"), "step 1");
  EXPECT_EQ(Column("image_builds", build, "log"), "a\nb\n");
  EXPECT_EQ(Column("image_builds", build, "started_at IS NOT NULL"), "t");
  // The failure under number 4 comes after the build has succeeded: status and message stay as
  // they were, but the sequence number still moves on to 4.
  report(v1::BUILD_PHASE_SUCCEEDED, "done", "", 3);
  report(v1::BUILD_PHASE_FAILED, "late", "", 4);  // a final build never reopens
  EXPECT_EQ(Column("image_builds", build, "status"), "succeeded");
  EXPECT_EQ(Column("image_builds", build, "status_message"), "done");
  EXPECT_EQ(Column("image_builds", build, "log_seq"), "4");
  // Reports without log text are logged; the phaseless ones above all carried some, so no line
  // with an empty status may exist.
  EXPECT_EQ(logs_.Matching({"build status received", "status=succeeded"}).size(), 1u);
  EXPECT_TRUE(logs_.Matching({"build status received", "status=\"\""}).empty());

  // The stored log keeps only its newest characters.
  Sql(fmt::format("UPDATE image_builds SET log = repeat('x', {}) WHERE id = '{}'", kBuildLogCap,
                  build));
  // The log is exactly at its limit, so adding four characters has to push four old ones out: the
  // length stays the same and the end reads "xtail".
  report(v1::BUILD_PHASE_UNSPECIFIED, "", "tail", 5);
  EXPECT_EQ(Column("image_builds", build, "length(log)"), std::to_string(kBuildLogCap));
  EXPECT_EQ(Column("image_builds", build, "right(log, 5)"), "xtail");
}

// Walks one backup through its reports and then restores it into another deployment that a clone
// job waits for, checking the deployment and the job after each step.
TEST_F(RecorderTest, BackupAndRestoreReports) {
  std::string dep = NewDeployment(server_id_);
  std::string backup = SqlText(
      fmt::format("INSERT INTO backups (deployment_id, server_id) VALUES ('{}', '{}') RETURNING id",
                  dep, server_id_));
  auto backupReport = [&](v1::TaskPhase phase, const std::string& message) {
    v1::AgentMessage m;
    m.mutable_backup_status()->set_backup_id(backup);
    m.mutable_backup_status()->set_phase(phase);
    m.mutable_backup_status()->set_message(message);
    ASSERT_TRUE(agent_->Send(m));
    // A backup report publishes no deployment event, so only the barrier can tell when it has been
    // applied.
    Barrier();
  };
  backupReport(v1::TASK_PHASE_RUNNING, "dumping");
  EXPECT_EQ(Column("backups", backup, "status || ' ' || message"), "running dumping");
  // The recorder returns on "completed" before any write, so the row keeps the text of the last
  // progress report and has no completion time.
  backupReport(v1::TASK_PHASE_COMPLETED, "done");  // completion comes with the upload
  EXPECT_EQ(Column("backups", backup, "status || ' ' || message"), "running dumping");
  EXPECT_EQ(Column("backups", backup, "completed_at IS NULL"), "t");
  backupReport(v1::TASK_PHASE_FAILED, "disk full");
  EXPECT_EQ(Column("backups", backup, "status || ' ' || message"), "failed disk full");
  EXPECT_EQ(Column("backups", backup, "completed_at IS NOT NULL"), "t");

  // A clone job waiting for the restore of that backup into a database on `target`.
  std::string target = NewDeployment(server_id_);
  // The clone job refers to a database instance and not to a deployment, so this row is what links
  // the job to `target`.
  std::string db = SqlText(fmt::format(
      "INSERT INTO database_instances (name, engine, version, deployment_id, server_id, "
      "primary_service, port, access, profile) VALUES ('db', 'postgres', '16', '{}', '{}', 'db', "
      "5432, 'local', 'development') RETURNING id",
      target, server_id_));
  Sql(
      fmt::format("INSERT INTO database_clone_jobs (target_database_id, backup_id, status) VALUES "
                  "('{}', '{}', 'dispatched')",
                  db, backup));
  auto restore = [&](v1::TaskPhase phase, const std::string& message) {
    v1::AgentMessage m;
    m.mutable_restore_status()->set_backup_id(backup);
    m.mutable_restore_status()->set_deployment_id(target);
    m.mutable_restore_status()->set_phase(phase);
    m.mutable_restore_status()->set_message(message);
    return m;
  };
  // A restore's start is shown as an event only. The deployment's phase and the job are not moved
  // by it.
  auto e = SendAndAwait(restore(v1::TASK_PHASE_RUNNING, "restoring volumes"), target);
  EXPECT_EQ(e.Phase, "restoring");
  EXPECT_EQ(Column("deployments", target, "phase"), "pending");
  std::string job = fmt::format(
      "SELECT status || ' ' || message FROM database_clone_jobs WHERE target_database_id = '{}'",
      db);
  // The space at the end is part of the expected text: the status, a space, and a message that is
  // still empty.
  EXPECT_EQ(SqlText(job), "dispatched ");

  // A completed restore reaches only the clone job.
  auto sub = events_.Subscribe(target);
  ASSERT_TRUE(agent_->Send(restore(v1::TASK_PHASE_COMPLETED, "restored")));
  Barrier();
  // No event is stored or published for a completed restore, so the subscription is still empty
  // after the barrier.
  EXPECT_EQ(sub.Pending(), 0u);
  EXPECT_EQ(SqlText(job), "completed restored");
  EXPECT_EQ(Column("deployments", target, "phase"), "pending");

  // A late failure after the staleness pass still settles the job; a failure
  // fails the deployment and is published.
  Sql(
      fmt::format("UPDATE database_clone_jobs SET status = 'failed', message = 'no restore result "
                  "from the server''s agent; remove this instance and create the clone again' "
                  "WHERE target_database_id = '{}'",
                  db));
  // "bad archive" matches none of the prefixes in `RestoreRefusedUnchanged`, so the restore counts
  // as having changed something and the deployment itself becomes "failed".
  e = SendAndAwait(restore(v1::TASK_PHASE_FAILED, "bad archive"), target);
  EXPECT_EQ(e.Phase, "failed");
  EXPECT_EQ(e.Message, "bad archive");
  EXPECT_EQ(Column("deployments", target, "phase"), "failed");
  EXPECT_EQ(SqlText(job), "failed bad archive");
  // A job that failed for another reason is left alone.
  ASSERT_TRUE(agent_->Send(restore(v1::TASK_PHASE_COMPLETED, "late")));
  Barrier();
  EXPECT_EQ(SqlText(job), "failed bad archive");
}

// The agent reports a backup's failure while the control plane's database
// refuses every connection, for longer than a report's owner check is tried:
// the report is kept and written once the database answers again, with the
// agent's reason.
TEST_F(RecorderTest, ABackupsEndReportedWhileTheDatabaseIsAwayIsWrittenWhenItIsBack) {
  // Takes the database away for longer than the 30 seconds of `kOwnerRetryFor`, so only the queue
  // and its thread can bring the report through. The session's agent stays connected all the
  // while.
  std::string dep = NewDeployment(server_id_);
  std::string backup = SqlText(fmt::format(
      "INSERT INTO backups (deployment_id, server_id, status) VALUES ('{}', '{}', 'running') "
      "RETURNING id",
      dep, server_id_));
  auto admin_url = schema::TestDatabaseURL();
  ASSERT_TRUE(admin_url);
  // Opened before connections are refused and spared by its own process id below, so it stays
  // usable for letting them in again.
  auto admin = pg::Conn::Connect(ctx_, *admin_url);
  ASSERT_TRUE(admin) << admin.error().Message();
  // Read now, because the test's own connections are about to be cut.
  const std::string db = SqlText("SELECT current_database()");
  auto allow = [&](bool yes) {
    return admin->SimpleQuery(ctx_, fmt::format("ALTER DATABASE \"{}\" ALLOW_CONNECTIONS {}", db,
                                                yes ? "true" : "false"));
  };
  // New connections are refused first and the open ones ended second; the other way round, the
  // pool could reconnect in between.
  ASSERT_TRUE(allow(false));
  // An assertion that fails further down would otherwise leave the database closed to the clean-up
  // that follows.
  ScopeExit allowed([&] { (void)allow(true); });
  ASSERT_TRUE(admin->Exec(ctx_,
                          "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                          "WHERE datname = $1 AND pid <> pg_backend_pid()",
                          db));

  v1::AgentMessage m;
  m.mutable_backup_status()->set_backup_id(backup);
  m.mutable_backup_status()->set_phase(v1::TASK_PHASE_FAILED);
  m.mutable_backup_status()->set_message("failed to upload backup: 500 internal server error");
  ASSERT_TRUE(agent_->Send(m));
  // One try is limited to ten seconds and the report is kept after the first that fails, so 30
  // seconds are ample.
  ASSERT_TRUE(logs_.WaitFor({"kept a backup report until the database answers again"}, 30s));
  // Longer than a report waits for its owner check (30 s): the outage such a
  // report once did not outlive.
  std::this_thread::sleep_for(35s);
  ASSERT_TRUE(allow(true));
  // The keeper tries about every two seconds, so the report should be written soon after the
  // database opens; the backup's id in the line ties it to this test's report.
  ASSERT_TRUE(
      logs_.WaitFor({"recorded a backup report kept while the database was away", backup}, 60s));
  // The first "failed" is the status and the rest is the agent's message, which itself begins with
  // that word.
  EXPECT_EQ(Column("backups", backup, "status || ' ' || message"),
            "failed failed to upload backup: 500 internal server error");
  EXPECT_EQ(Column("backups", backup, "completed_at IS NOT NULL"), "t");
}

// A restore's failure reaches the backup's record in every case; only one
// that came after the agent changed the deployment fails the deployment. From
// its acceptance the deployment reads "pending", and a refused restore gives
// it back the phase it had (its health is judged again by the inventory).
TEST_F(RecorderTest, ARestoreRefusedBeforeAnyChangeLeavesTheDeploymentAlone) {
  // `changed` says on which side of `RestoreRefusedUnchanged` a message falls, and `before` is the
  // phase the deployment had ahead of the restore. The one refused while "stopped" shows that the
  // old phase is given back, not simply "running".
  struct Case {
    const char* message;
    bool changed;
    const char* before = "running";
  } cases[] = {
      {"failed to download backup: archive is not a tar file", false},
      {"failed to download backup: archive is not a tar file", false, "stopped"},
      {"docker client unavailable on this agent", false},
      {"failed to restore volumes: failed to pull backup helper image: no such image", false},
      {"failed to restore volumes: failed to extract backup into volumes: short read", true},
      {"redeploy after restore failed: port in use", true},
      {"redeploy after restore finished unhealthy: health check failing", true},
      {"database restored but target password could not be synchronized: x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // A stack whose revision ran; its container runs unless it was stopped.
    std::string dep = NewDeployment(server_id_);
    // Builds the state that a refused restore is to return to: a healthy revision 1 and a
    // container whose state agrees with the phase. The deployment's id doubles as the container's,
    // which keeps it distinct in each pass, and the doubled braces are how fmt writes a single
    // pair.
    Sql(fmt::format(
        "INSERT INTO deployment_revisions (deployment_id, revision, action, compose_content, "
        "status) VALUES ('{0}', 1, 'deploy', 'services: {{}}', 'healthy'); "
        "UPDATE deployments SET phase = '{1}', health_status = 'healthy', current_revision = 1 "
        "WHERE id = '{0}'; "
        "INSERT INTO server_containers (server_id, container_id, name, state, deployment_id) "
        "VALUES ('{2}', '{0}', 'vl-{0}-web', '{3}', '{0}')",
        dep, c.before, server_id_, std::string(c.before) == "stopped" ? "exited" : "running"));
    std::string backup = SqlText(fmt::format(
        "INSERT INTO backups (deployment_id, server_id, status) VALUES ('{}', '{}', 'completed') "
        "RETURNING id",
        dep, server_id_));
    const std::string replacing = "being restored from backup " + backup;
    // Accepting the restore is what sets the phase to "pending", the health to "unknown" and the
    // message to `replacing`. The refused cases below are measured against this state.
    ASSERT_TRUE(store_->StartVolumeRestore(ctx_, backup, dep));
    EXPECT_EQ(Column("backups", backup, "restore_status"), "running");
    EXPECT_EQ(Column("deployments", dep, "phase || ' ' || health_status || ' ' || health_message"),
              "pending unknown " + replacing);
    v1::AgentMessage m;
    m.mutable_restore_status()->set_backup_id(backup);
    m.mutable_restore_status()->set_deployment_id(dep);
    m.mutable_restore_status()->set_phase(v1::TASK_PHASE_FAILED);
    m.mutable_restore_status()->set_message(c.message);
    auto e = SendAndAwait(m, dep);
    EXPECT_EQ(Column("backups", backup, "restore_status || ' ' || restore_message"),
              std::string("failed ") + c.message);
    // The restore's outcome has columns of its own; the backup remains complete and can be
    // restored again.
    EXPECT_EQ(Column("backups", backup, "status"), "completed");
    if (c.changed) {
      EXPECT_EQ(e.Phase, "failed");
      // Phase, health and message are read together, so the row must show all three parts of the
      // failure and nothing left over from the restore's start.
      EXPECT_EQ(
          Column("deployments", dep, "phase || ' ' || health_status || ' ' || health_message"),
          std::string("failed unhealthy restore failed: ") + c.message);
    } else {
      EXPECT_EQ(e.Phase, "restore_failed");
      EXPECT_EQ(e.Message, std::string("restore refused, nothing was changed: ") + c.message);
      // Only the phase goes back. Health stays "unknown" with the restore's text, so for a stack
      // that was running the row reads "running unknown being restored from backup" and the id.
      EXPECT_EQ(
          Column("deployments", dep, "phase || ' ' || health_status || ' ' || health_message"),
          std::string(c.before) + " unknown " + replacing);
    }
  }
  // A report about an older restore into another deployment leaves the latest one's record.
  std::string dep = NewDeployment(server_id_), other = NewDeployment(server_id_);
  std::string backup = SqlText(fmt::format(
      "INSERT INTO backups (deployment_id, server_id, status) VALUES ('{}', '{}', 'completed') "
      "RETURNING id",
      dep, server_id_));
  // The latest restore of this backup goes into `other`, while the report below names `dep`. It
  // passes the owner check, since both are on this server, so it is the store's match on the
  // deployment that has to turn it away.
  ASSERT_TRUE(store_->StartBackupRestore(ctx_, backup, other));
  v1::AgentMessage m;
  m.mutable_restore_status()->set_backup_id(backup);
  m.mutable_restore_status()->set_deployment_id(dep);
  m.mutable_restore_status()->set_phase(v1::TASK_PHASE_COMPLETED);
  ASSERT_TRUE(agent_->Send(m));
  Barrier();
  // Still "running": the completion belonged to a different deployment's restore.
  EXPECT_EQ(Column("backups", backup, "restore_status"), "running");
}

}  // namespace
}  // namespace vl::statusrec
