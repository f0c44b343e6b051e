// A deployment's backups against the real vl-quorlane and a real vl-agent on
// the test Docker Engine: a stack with a named volume backed up from its
// status screen, followed through the 3-second poll to completed, then
// restored after its confirmation, which brings the status screen back and
// makes it reload; a restore the agent refuses is shown on the backup's line.

#include <QApplication>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTest>

#include <fstream>

#include <gtest/gtest.h>

#include "app/core/backup_view.h"
#include "app/features/backups/backups_screen.h"
#include "app/features/deployments/deployment_status_screen.h"
#include "app/tests/quorlane_agent.h"
#include "app/tests/quorlane_fixture.h"
#include "app/tests/screen_test_helpers.h"
#include "app/widgets/gui_test_util.h"
#include "app/widgets/navigator.h"
#include "internal/shared/testsupport/skip.h"

namespace vl::app {
namespace {

using namespace std::chrono_literals;
using testing::docker;
using testing::Quorlane;
using testing::spinUntil;

AppDialog* openConfirm() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = dynamic_cast<AppDialog*>(w); d && d->isVisible()) return d;
  return nullptr;
}

class BackupsScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* admin = std::getenv("VL_TEST_DATABASE_URL");
    dockerHost_ = std::getenv("VL_TEST_DOCKER_HOST") ? std::getenv("VL_TEST_DOCKER_HOST") : "";
    const char* reg = std::getenv("VL_TEST_REGISTRY");
    VL_SKIP_UNLESS(admin && !dockerHost_.empty() && reg,
                   "the test database, engine or registry is not set");
    image_ = std::string(reg) + "/vltest/app-backups-" + RandomHex(4) + ":1";
    for (const auto& args : std::vector<std::vector<std::string>>{{"tag", "busybox:latest", image_},
                                                                  {"push", image_}}) {
      auto r = docker(dockerHost_, args);
      ASSERT_TRUE(r && r->exit_code == 0) << args[0] << ": " << (r ? r->stderr_data : "");
    }
    auto started = q_.Start(admin);
    ASSERT_TRUE(started) << started.error().Message();
    q_.SignInAsAdmin();
    auto enrolled = testing::enrollAgent(q_, dockerHost_);
    api_ = std::move(enrolled.api);
    serverId_ = enrolled.serverId;
    ASSERT_FALSE(serverId_.empty());
  }
  void TearDown() override {
    if (dockerHost_.empty()) return;
    // Only what this test's deployment made: the engine is shared.
    if (!deploymentId_.empty()) {
      const std::string label = "label=vantorelwick.deployment_id=" + deploymentId_;
      if (auto ps = docker(dockerHost_, {"ps", "-aq", "--filter", label});
          ps && ps->exit_code == 0) {
        std::istringstream ids(ps->stdout_data);
        for (std::string id; ids >> id;) docker(dockerHost_, {"rm", "-f", id});
      }
      if (auto vs = docker(dockerHost_, {"volume", "ls", "-q", "--filter", label});
          vs && vs->exit_code == 0) {
        std::istringstream names(vs->stdout_data);
        for (std::string name; names >> name;) docker(dockerHost_, {"volume", "rm", "-f", name});
      }
    }
    docker(dockerHost_, {"rmi", "-f", image_});
  }

  // One service writing into a named volume, deployed through the REST API.
  void deploy() {
    std::string compose = "services:\n  app:\n    image: " + image_ +
                          "\n    command: [\"sh\", \"-c\", \"echo kept > /data/greeting; exec "
                          "sleep 3600\"]\n    volumes:\n      - data:/data\nvolumes:\n  data: {}\n";
    auto file = nlohmann::json::parse(
        q_.Call("POST", "/api/compose-files", 201,
                nlohmann::json{{"name", "kept-" + RandomHex(3)}, {"content", compose}}.dump()));
    auto created =
        nlohmann::json::parse(q_.Call("POST", "/api/deployments", 202,
                                      nlohmann::json{{"serverId", serverId_},
                                                     {"composeFileId", file.value("id", "")},
                                                     {"environment", "development"}}
                                          .dump()));
    deploymentId_ = created.value("deploymentId", "");
  }

  Quorlane q_;
  std::unique_ptr<ApiClient> api_;
  std::string dockerHost_, image_, serverId_, deploymentId_;
};

TEST_F(BackupsScreenTest, BackUpFollowThePollAndRestoreFromTheStatusScreen) {
  deploy();
  ASSERT_FALSE(deploymentId_.empty());
  testing::ManualTickers tickers;
  testing::TestClock clock;
  AppEnv env = testing::manualEnv(tickers, clock);
  env.now = [] { return Instant::now(); };
  Navigator nav;
  auto* status = new DeploymentStatusScreen(api_.get(), deploymentId_, {}, std::nullopt, true, env);
  nav.setFirstPage(status);
  nav.resize(1280, 800);
  nav.show();
  // The status screen reloads 600 ms after each stack event: time passes as the test says.
  ASSERT_TRUE(spinUntil(
      [&] {
        tickers.fireOnce(600ms);
        const auto& d = status->detail();
        return d && d->deployment.healthStatus == "healthy" && !status->rolloutInProgress() &&
               !status->busy();
      },
      150000))
      << q_.Logs();

  QTest::mouseClick(status->backupsButton(), Qt::LeftButton);
  BackupsScreen* s = nullptr;
  ASSERT_TRUE(spinUntil([&] { return (s = dynamic_cast<BackupsScreen*>(nav.top())) != nullptr; }));
  ASSERT_TRUE(spinUntil([&] { return testing::shows(s, "No backups yet."); }));
  EXPECT_FALSE(s->polling());

  // "Backup now": the new backup is unfinished and the poll runs until it is not.
  QTest::mouseClick(s->backupNowButton(), Qt::LeftButton);
  EXPECT_FALSE(s->backupNowButton()->isEnabled());
  ASSERT_TRUE(spinUntil([&] { return !s->creating() && s->backups().size() == 1; }, 60000));
  EXPECT_TRUE(s->backupNowButton()->isEnabled());
  const std::string first = s->backups()[0].status;
  EXPECT_TRUE(first == "pending" || first == "running") << first;
  EXPECT_TRUE(s->polling());
  std::set<std::string> seen{first};
  QElapsedTimer paced;
  paced.start();
  ASSERT_TRUE(spinUntil(
      [&] {
        if (!s->backups().empty()) seen.insert(s->backups()[0].status);
        if (!s->backups().empty() && s->backups()[0].isTerminal()) return true;
        if (paced.elapsed() > 250) {
          tickers.fire(3s);
          paced.restart();
        }
        return false;
      },
      120000))
      << q_.Logs();
  const Backup done = s->backups()[0];
  ASSERT_EQ(done.status, "completed") << done.message << "\n" << q_.Logs();
  ASSERT_TRUE(done.sizeBytes.has_value());
  EXPECT_FALSE(s->polling());
  EXPECT_EQ(tickers.running(3s), 0);

  // The line: local time to the millisecond (microseconds when there are any)
  // and the archive's size.
  QModelIndex row = s->model()->index(0);
  EXPECT_EQ(row.data(Qt::DisplayRole).toString().toStdString(), backupTimeText(done.createdAt));
  EXPECT_TRUE(QRegularExpression(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}(\d{3})?$)")
                  .match(row.data(Qt::DisplayRole).toString())
                  .hasMatch());
  EXPECT_TRUE(QRegularExpression("^completed \u2022 \\d+(\\.\\d)? [KM]B$")
                  .match(row.data(BackupListModel::Subtitle).toString())
                  .hasMatch())
      << row.data(BackupListModel::Subtitle).toString().toStdString();
  EXPECT_EQ(row.data(BackupListModel::Subtitle).toString().toStdString(),
            "completed \u2022 " + backupSizeText(*done.sizeBytes));
  testing::shot(&nav, "backups");

  // Restore after its confirmation: back on the status screen, which reloads.
  const int generation = status->detailGeneration();
  QTest::mouseClick(s->list()->viewport(), Qt::LeftButton, {}, s->restoreRect(0).center());
  AppDialog* d = nullptr;
  ASSERT_TRUE(spinUntil([&] { return (d = openConfirm()) != nullptr; }));
  EXPECT_TRUE(testing::showsText(d, QString::fromStdString(backupRestoreQuestion(done))));
  testing::shot(d, "backups-restore-confirm");
  QPushButton* yes = nullptr;
  for (auto* b : d->findChildren<QPushButton*>())
    if (b->text() == "Restore") yes = b;
  ASSERT_TRUE(yes);
  QTest::mouseClick(yes, Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return nav.top() == status; }, 60000))
      << snackBarHost(&nav)->current().toStdString();
  ASSERT_TRUE(spinUntil([&] { return status->detailGeneration() > generation; }, 60000));
  auto restored = nlohmann::json::parse(q_.Call("GET", "/api/backups/" + done.id));
  EXPECT_EQ(restored.value("status", ""), "completed");
}

// A restore the agent refuses (the archive on the server's disk damaged, its
// digest kept in step): the backup stays "completed", and its line says that
// its latest restore failed and why, in the failed tone.
TEST_F(BackupsScreenTest, ARefusedRestoreShowsOnTheBackupsLine) {
  deploy();
  ASSERT_FALSE(deploymentId_.empty());
  ASSERT_TRUE(spinUntil(
      [&] {
        auto d = nlohmann::json::parse(q_.Call("GET", "/api/deployments/" + deploymentId_));
        return d.value("healthStatus", "") == "healthy";
      },
      150000))
      << q_.Logs();
  auto started =
      nlohmann::json::parse(q_.Call("POST", "/api/deployments/" + deploymentId_ + "/backups", 202));
  const std::string id = started.value("backupId", "");
  // Waits for the backup to read `want` in `key`; the record last read in `b`.
  nlohmann::json b;
  auto backupReads = [&](const char* key, const char* want) {
    return spinUntil(
        [&] {
          b = nlohmann::json::parse(q_.Call("GET", "/api/backups/" + id));
          return b.value(key, "") == want;
        },
        120000);
  };
  ASSERT_TRUE(backupReads("status", "completed")) << b.dump() << q_.Logs();
  const auto archive = q_.Dir() / "backups" / (id + ".tar");
  const std::string garbage(4096, 'x');
  std::ofstream(archive, std::ios::trunc) << garbage;
  std::ofstream(archive.string() + ".sha256", std::ios::trunc) << Sha256Hex(garbage);
  q_.Call("POST", "/api/backups/" + id + "/restore", 202);
  ASSERT_TRUE(backupReads("restoreStatus", "failed")) << b.dump() << q_.Logs();

  testing::ManualTickers tickers;
  testing::TestClock clock;
  AppEnv env = testing::manualEnv(tickers, clock);
  Navigator nav;
  auto* s = new BackupsScreen(api_.get(), deploymentId_, env);
  nav.setFirstPage(s);
  nav.resize(1280, 800);
  nav.show();
  ASSERT_TRUE(spinUntil([&] { return s->backups().size() == 1; }, 30000));
  const Backup listed = s->backups()[0];
  EXPECT_EQ(listed.status, "completed");
  EXPECT_EQ(listed.restoreStatus, "failed");
  QModelIndex row = s->model()->index(0);
  const std::string subtitle = row.data(BackupListModel::Subtitle).toString().toStdString();
  EXPECT_EQ(subtitle, "completed \u2022 " + backupSizeText(*listed.sizeBytes) +
                          " \u00b7 restore failed: " + listed.restoreMessage);
  EXPECT_TRUE(listed.restoreMessage.starts_with("failed to download backup: ")) << subtitle;
  EXPECT_TRUE(row.data(BackupListModel::RestoreFailed).toBool());
  EXPECT_EQ(row.data(Qt::ToolTipRole).toString().toStdString(), subtitle);
  // A refused restore is over: nothing to poll for.
  EXPECT_FALSE(s->polling());
  testing::shot(&nav, "backups-restore-refused");
}

}  // namespace
}  // namespace vl::app
