#include "internal/agent/journal/journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "internal/agent/docker/containers.h"
#include "internal/agent/docker/helpers.h"
#include "internal/agent/docker/stack.h"
#include "internal/agent/docker/testing_engine.h"
#include "internal/shared/testsupport/tempdir.h"
#include "internal/shared/text/ids.h"

namespace vl::agent::journal {
namespace {

namespace fs = std::filesystem;
using docker::testing::Containers;

// The records in a journal folder, by file name.
std::vector<std::string> records(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  return out;
}

// The state of a container by name or id: its name and whether it runs, or
// empty when it is gone.
struct Seen {
  std::string name;
  bool running = false;
  std::string id;
};
Seen look(docker::Client& c, const std::string& ref) {
  auto j = docker::GetJSON(Context::Background(), c, "/containers/" + ref + "/json");
  if (!j) return {};
  std::string name = j->value("Name", "");
  if (!name.empty() && name[0] == '/') name.erase(0, 1);
  return {name, (*j)["State"].value("Running", false), j->value("Id", "")};
}

class JournalEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_DOCKER_HOST(host);
    auto c = docker::NewClientForRuntime("docker", host);
    ASSERT_TRUE(c) << c.error().Message();
    engine_ = *c;
    made_.emplace(engine_);
  }
  void stop(const std::string& id) {
    docker::Request r;
    r.method = "POST";
    r.path = "/containers/" + id + "/stop";
    r.query = {{"t", "1"}};
    ASSERT_TRUE(engine_->Do(Context::Background(), r));
  }
  void rename(const std::string& id, const std::string& name) {
    ASSERT_TRUE(docker::renameContainer(Context::Background(), *engine_, id, name));
  }
  // Ends the operation the way a killed agent does: its record stays as it was.
  static void crash(std::unique_ptr<Operation> op, const std::string& folder) {
    auto names = records(folder);
    ASSERT_EQ(names.size(), 1u);
    const std::string path = folder + "/" + names[0];
    const std::string saved = testsupport::Slurp(path);
    op.reset();
    ASSERT_TRUE(testsupport::Spit(path, saved));
  }

  std::shared_ptr<docker::Client> engine_;
  std::optional<Containers> made_;
  vl::log::Logger log_;
};

// Each kind of change an operation records, made on the real engine and left
// half-done by a crash: the next start puts the engine back and names the
// operation, and the record is gone once forgotten.
TEST_F(JournalEngineTest, RecoverPutsBackWhatACrashLeft) {
  const std::vector<std::string> sleep = {"sleep", "3600"};
  struct Case {
    const char* name;
    Kind kind;
    // Makes the changes through `op`; returns the check to run after Recover.
    std::function<std::function<void()>(Operation& op, const std::string& dep)> run;
    bool restored = false;  // the previous containers are back as they were
    bool stopped = false;   // what it had started is stopped
  };
  // A rolling update's first step: the running replica renamed aside and stopped.
  auto setAside = [&](Operation& op, const std::string& dep, const std::string& own) {
    auto old = made_->Create(own, sleep, {{std::string(docker::kLabelDeploymentID), dep}}, true);
    EXPECT_TRUE(op.SettingAside(old, own));
    rename(old, own + std::string(docker::kSetAsideSuffix));
    stop(old);
    return old;
  };
  const std::vector<Case> cases = {
      {"a backup that stopped two containers and made a helper", Kind::kBackup,
       [&](Operation& op, const std::string& dep) -> std::function<void()> {
         auto a = made_->Create(docker::testing::UniqueName("jr-db"), sleep,
                                {{std::string(docker::kLabelDeploymentID), dep}}, true);
         auto b = made_->Create(docker::testing::UniqueName("jr-app"), sleep,
                                {{std::string(docker::kLabelDeploymentID), dep}}, true);
         for (const std::string& id : std::vector<std::string>{a, b}) {
           EXPECT_TRUE(op.Stopping(id));
           stop(id);
         }
         // The helper is made by the engine code under the recorded name.
         auto helper = docker::createHelperContainer(Context::Background(), *engine_,
                                                     {{"Image", "busybox:latest"},
                                                      {"Cmd", sleep},
                                                      {"HostConfig", {{"NetworkMode", "none"}}}},
                                                     &op);
         EXPECT_TRUE(helper);
         const std::string helperID = helper ? *helper : "";
         return [=, this] {
           EXPECT_TRUE(look(*engine_, a).running);
           EXPECT_TRUE(look(*engine_, b).running);
           EXPECT_EQ(look(*engine_, helperID).id, "") << "helper left behind";
         };
       }},
      {"a recreate that made containers beside the running ones", Kind::kRollout,
       [&](Operation& op, const std::string& dep) -> std::function<void()> {
         const std::string own = docker::containerName(dep, "web", 1);
         auto running =
             made_->Create(own, sleep, {{std::string(docker::kLabelDeploymentID), dep}}, true);
         const std::string suffix = "-next-" + RandomHex(4);
         EXPECT_TRUE(op.Staging(suffix));
         auto next = made_->Create(own + suffix, sleep,
                                   {{std::string(docker::kLabelDeploymentID), dep}}, false);
         auto next2 = made_->Create(docker::containerName(dep, "web", 2) + suffix, sleep,
                                    {{std::string(docker::kLabelDeploymentID), dep}}, false);
         return [=, this] {
           EXPECT_EQ(look(*engine_, next).id, "");
           EXPECT_EQ(look(*engine_, next2).id, "");
           auto kept = look(*engine_, running);
           EXPECT_EQ(kept.name, own);
           EXPECT_TRUE(kept.running);
         };
       },
       true},
      {"a first recreate that had started one service while the next waited", Kind::kRollout,
       [&](Operation& op, const std::string& dep) -> std::function<void()> {
         const std::string suffix = "-next-" + RandomHex(4);
         EXPECT_TRUE(op.Staging(suffix));
         auto web = made_->Create(docker::containerName(dep, "web", 1) + suffix, sleep,
                                  {{std::string(docker::kLabelDeploymentID), dep}}, false);
         EXPECT_TRUE(op.Replacing());
         const std::string own = docker::containerName(dep, "db", 1);
         auto db =
             made_->Create(own, sleep, {{std::string(docker::kLabelDeploymentID), dep}}, true);
         return [=, this] {
           EXPECT_EQ(look(*engine_, web).id, "");
           auto kept = look(*engine_, db);
           EXPECT_EQ(kept.name, own) << "kept for its logs";
           EXPECT_FALSE(kept.running);
         };
       },
       false, true},
      {"a recreate whose stack stood, cut off while verified", Kind::kRollout,
       [&](Operation& op, const std::string& dep) -> std::function<void()> {
         EXPECT_TRUE(op.Staging("-next-" + RandomHex(4)));
         EXPECT_TRUE(op.Replacing());
         auto db = made_->Create(docker::containerName(dep, "db", 1), sleep,
                                 {{std::string(docker::kLabelDeploymentID), dep}}, true);
         EXPECT_TRUE(op.Finished());
         return [=, this] { EXPECT_TRUE(look(*engine_, db).running); };
       }},
      {"a rolling update that set a replica aside and made its successor", Kind::kRollout,
       [&](Operation& op, const std::string& dep) -> std::function<void()> {
         const std::string own = docker::containerName(dep, "web", 1);
         const std::string old = setAside(op, dep, own);
         EXPECT_TRUE(op.Creating(own));
         auto fresh =
             made_->Create(own, sleep, {{std::string(docker::kLabelDeploymentID), dep}}, true);
         return [=, this] {
           EXPECT_EQ(look(*engine_, fresh).id, "");
           auto back = look(*engine_, old);
           EXPECT_EQ(back.name, own);
           EXPECT_TRUE(back.running);
         };
       },
       true},
      {"a rolling update that died between setting aside and the new replica", Kind::kRollout,
       [&](Operation& op, const std::string& dep) -> std::function<void()> {
         const std::string own = docker::containerName(dep, "web", 1);
         const std::string old = setAside(op, dep, own);
         return [=, this] {
           auto back = look(*engine_, old);
           EXPECT_EQ(back.name, own);
           EXPECT_TRUE(back.running);
         };
       },
       true},
      {"a rolling update past its last replica, removing the set-aside ones", Kind::kRollout,
       [&](Operation& op, const std::string& dep) -> std::function<void()> {
         const std::string own = docker::containerName(dep, "web", 1);
         const std::string old = setAside(op, dep, own);
         EXPECT_TRUE(op.Creating(own));
         auto fresh =
             made_->Create(own, sleep, {{std::string(docker::kLabelDeploymentID), dep}}, true);
         EXPECT_TRUE(op.Committing());
         return [=, this] {
           EXPECT_EQ(look(*engine_, old).id, "");
           auto kept = look(*engine_, fresh);
           EXPECT_EQ(kept.name, own);
           EXPECT_TRUE(kept.running);
         };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir("journal");
    Journal j(dir / "journal");
    const std::string dep = NewUUID();
    const std::string id = c.kind == Kind::kRollout ? dep : NewUUID();
    auto op = j.Begin(c.kind, id, dep, 7);
    ASSERT_TRUE(op) << op.error().Message();
    auto check = c.run(**op, dep);
    ASSERT_NO_FATAL_FAILURE(crash(std::move(*op), j.Folder()));

    auto found = j.Recover(Context::Background(), engine_.get(), log_);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].kind, c.kind);
    EXPECT_EQ(found[0].id, id);
    EXPECT_EQ(found[0].deploymentID, dep);
    EXPECT_EQ(found[0].revision, 7);
    EXPECT_EQ(found[0].restored, c.restored);
    EXPECT_EQ(found[0].stopped, c.stopped);
    EXPECT_EQ(found[0].text, interruptedText(c.kind));
    check();
    // A second start before the report went out finds the same work, harmlessly.
    EXPECT_EQ(j.Recover(Context::Background(), engine_.get(), log_).size(), 1u);
    check();
    Journal::Forget(found[0]);
    EXPECT_TRUE(records(j.Folder()).empty());
  }
}

// Work cut off by its session's end is put back at once, and its record is
// handed over for the report: it stays until the report is known to have
// arrived (Forget). Work cut off by the agent's own stop keeps its record for
// the next start.
TEST_F(JournalEngineTest, WorkCutOffByItsSessionIsPutBackAtOnce) {
  const std::vector<std::string> sleep = {"sleep", "3600"};
  testsupport::TempDir dir("journal");
  Journal j(dir / "journal");
  const std::string dep = NewUUID();
  auto op = j.Begin(Kind::kRollout, dep, dep, 3);
  ASSERT_TRUE(op) << op.error().Message();
  const std::string suffix = "-next-" + RandomHex(4);
  ASSERT_TRUE((*op)->Staging(suffix));
  auto web = made_->Create(docker::containerName(dep, "web", 1) + suffix, sleep,
                           {{std::string(docker::kLabelDeploymentID), dep}}, false);
  ASSERT_TRUE((*op)->Replacing());
  auto db = made_->Create(docker::containerName(dep, "db", 1), sleep,
                          {{std::string(docker::kLabelDeploymentID), dep}}, true);
  EXPECT_FALSE((*op)->finished());
  auto cut = (*op)->Interrupt(engine_.get(), log_, "the session ended");
  op->reset();
  EXPECT_EQ(cut.kind, Kind::kRollout);
  EXPECT_EQ(cut.revision, 3);
  EXPECT_EQ(cut.text, "the session ended");
  EXPECT_TRUE(cut.stopped);
  EXPECT_FALSE(cut.restored);
  EXPECT_EQ(look(*engine_, web).id, "");
  EXPECT_FALSE(look(*engine_, db).running);
  EXPECT_EQ(records(j.Folder()).size(), 1u) << "the record waits for its report";
  Journal::Forget(cut);
  EXPECT_TRUE(records(j.Folder()).empty());

  auto stopping = j.Begin(Kind::kBackup, "b1", dep);
  ASSERT_TRUE(stopping);
  (*stopping)->Keep();
  stopping->reset();
  EXPECT_EQ(j.Recover(Context::Background(), engine_.get(), log_).size(), 1u);
}

// A record kept because the engine could not be reached refuses a new record
// of its name (which would overwrite what it says to undo) until it is put
// back; once the engine answers, it is put back and the name is free again.
TEST_F(JournalEngineTest, AKeptRecordIsPutBackBeforeItsNameIsUsedAgain) {
  const std::vector<std::string> sleep = {"sleep", "3600"};
  testsupport::TempDir dir("journal");
  Journal j(dir / "journal");
  const std::string dep = NewUUID();
  auto op = j.Begin(Kind::kRollout, dep, dep, 1);
  ASSERT_TRUE(op);
  const std::string suffix = "-next-" + RandomHex(4);
  ASSERT_TRUE((*op)->Staging(suffix));
  auto staged = made_->Create(docker::containerName(dep, "web", 1) + suffix, sleep,
                              {{std::string(docker::kLabelDeploymentID), dep}}, false);
  ASSERT_NO_FATAL_FAILURE(crash(std::move(*op), j.Folder()));

  auto away = docker::NewClientForRuntime("docker", "unix://" + (dir / "no-engine.sock"));
  ASSERT_TRUE(away);
  auto found = j.Recover(Context::Background(), away->get(), log_);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].path, "") << "kept";
  EXPECT_FALSE(j.RetryKept(Context::Background(), away->get(), log_, Kind::kRollout, dep));
  auto refused = j.Begin(Kind::kRollout, dep, dep, 2);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("could not be put back yet"), std::string::npos)
      << refused.error().Message();
  EXPECT_NE(look(*engine_, staged).id, "");

  EXPECT_TRUE(j.RetryKept(Context::Background(), engine_.get(), log_));
  EXPECT_EQ(look(*engine_, staged).id, "");
  EXPECT_TRUE(records(j.Folder()).empty());
  EXPECT_TRUE(j.Begin(Kind::kRollout, dep, dep, 2));
}

// Work that ends while the agent runs leaves no record; a record that cannot
// be read is dropped without hiding the others.
TEST(JournalTest, FinishedWorkLeavesNothingAndBadRecordsAreDropped) {
  testsupport::TempDir dir("journal");
  Journal j(dir / "journal");
  {
    auto op = j.Begin(Kind::kBackup, "b1", "d1");
    ASSERT_TRUE(op);
    EXPECT_TRUE((*op)->Stopping("c1"));
    EXPECT_EQ(records(j.Folder()).size(), 1u);
  }
  EXPECT_TRUE(records(j.Folder()).empty());

  auto kept = j.Begin(Kind::kRestore, "b2", "d2");
  ASSERT_TRUE(kept);
  ASSERT_TRUE(testsupport::Spit(j.Folder() + "/backup-torn.json", "{\"kind\":\"backup\",\"id\""));
  ASSERT_TRUE(testsupport::Spit(j.Folder() + "/rollout-odd.json", "{\"kind\":\"reboot\"}"));
  vl::log::Logger log;
  auto found = j.Recover(Context::Background(), nullptr, log);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].kind, Kind::kRestore);
  EXPECT_EQ(found[0].id, "b2");
  EXPECT_EQ(records(j.Folder()).size(), 1u);
  EXPECT_EQ(interruptedText(Kind::kRestore), "the agent restarted before the restore finished");
}

// Work must not start when its record cannot be kept.
TEST(JournalTest, BeginFailsWhereNoRecordCanBeKept) {
  testsupport::TempDir dir("journal");
  ASSERT_TRUE(testsupport::Spit(dir / "file", "x"));
  Journal j(dir / "file/journal");
  EXPECT_FALSE(j.Begin(Kind::kBackup, "b", "d"));
}

}  // namespace
}  // namespace vl::agent::journal

namespace vl::agent::journal {
namespace {

// An engine that cannot be reached puts nothing back: the work is reported,
// and its record stays for the next start to put back.
TEST(JournalTest, AnUnreachableEngineKeepsTheRecordForTheNextStart) {
  testsupport::TempDir dir("journal");
  auto engine = docker::NewClientForRuntime("docker", "unix://" + (dir / "no-engine.sock"));
  ASSERT_TRUE(engine) << engine.error().Message();
  Journal j(dir / "journal");
  auto op = j.Begin(Kind::kBackup, "b1", "d1");
  ASSERT_TRUE(op);
  ASSERT_TRUE((*op)->Stopping("c1"));
  const std::string saved = testsupport::Slurp(j.Folder() + "/backup-b1.json");
  op->reset();
  ASSERT_TRUE(testsupport::Spit(j.Folder() + "/backup-b1.json", saved));
  vl::log::Logger log;
  auto found = j.Recover(Context::Background(), engine->get(), log);
  ASSERT_EQ(found.size(), 1u);
  Journal::Forget(found[0]);
  EXPECT_EQ(records(j.Folder()).size(), 1u);
}

}  // namespace
}  // namespace vl::agent::journal
