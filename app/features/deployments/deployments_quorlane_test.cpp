// The deployment status screen and the history against the real vl-quorlane,
// a real vl-agent on the test Docker Engine and an image in the test
// registry: a two-service deployment followed to healthy, scaled,
// redeployed, rolled back, checked for drift before and after a container
// stops, its settings changed, its stack stopped, started and removed; then
// approvals without self-approval, a closed maintenance window overridden, a
// promotion, and what a viewer gets.

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QTest>

#include <gtest/gtest.h>

#include "app/features/backups/backups_screen.h"
#include "app/features/deployments/deployment_history_screen.h"
#include "app/features/deployments/deployment_status_screen.h"
#include "app/features/shell/docker_compose_screen.h"
#include "app/tests/deploy_fixture.h"
#include "app/tests/quorlane_fixture.h"
#include "app/tests/screen_test_helpers.h"
#include "app/tests/status_screen_helpers.h"
#include "app/widgets/gui_test_util.h"
#include "internal/shared/testsupport/idle_command.h"

namespace vl::app {
namespace {

using namespace std::chrono_literals;
using testing::await;
using testing::docker;
using testing::drain;
using testing::Quorlane;
using testing::settles;
using testing::shot;
using testing::shows;
using testing::spinUntil;

// Matches the exact text and skips buttons that aren't visible, so one on a tab that isn't current
// doesn't count. With several matches the first in child order wins. Null means no such button,
// which the tests use both to wait for a button and to prove that one is absent.
QPushButton* buttonOf(QWidget* w, const QString& text) {
  for (auto* b : w->findChildren<QPushButton*>())
    if (b->text() == text && b->isVisible()) return b;
  return nullptr;
}

// The button `text` in the services row of `service`.
QPushButton* serviceButton(QWidget* screen, const std::string& service, const QString& text) {
  // Both services have buttons with the same texts, so the row is chosen first, by a label equal
  // to the service name, and the button is looked up only inside it. "worker" with "Scale" thus
  // can't return the button of "web". Null while no visible row names the service, so callers
  // poll.
  for (auto* row : screen->findChildren<QWidget*>("serviceRow")) {
    if (!row->isVisible()) continue;
    bool named = false;
    for (auto* l : row->findChildren<QLabel*>())
      if (l->text() == QString::fromStdString(service)) named = true;
    if (named) return buttonOf(row, text);
  }
  return nullptr;
}

// Whether a visible label under `w` has `line` as one of its lines.
bool showsLine(QWidget* w, const QString& line) {
  drain();
  // Compares whole lines of a label that may hold several: "Replicas: 2" matches as one line of a
  // longer text, but "Replicas: 20" does not.
  for (auto* l : w->findChildren<QLabel*>())
    if (l->isVisible() && l->text().split('\n').contains(line)) return true;
  return false;
}

// What a drift report says, for failure messages.
std::string describe(const std::optional<DriftReport>& r) {
  // The report is empty until a first check has delivered one; the git part is added only when the
  // report carries it.
  if (!r) return "no report";
  std::string out = "config: " + r->config.reason + "; runtime:";
  for (const auto& l : runtimeDriftLines(r->runtime)) out += " " + l;
  if (r->git) out += "; git: " + r->git->error;
  return out;
}

// Polls for up to 15 seconds for an open dialog of type D. The predicate stores what it finds in
// d, so a timeout returns null and each caller asserts on the result before using it.
template <class D>
D* waitDialog() {
  D* d = nullptr;
  spinUntil([&] { return (d = openDialogOf<D>()) != nullptr; }, 15000);
  return d;
}

// Clicks the action row's `label` once it is enabled (the row follows the
// screen's state after a queued rebuild).
void clickAction(DeploymentStatusScreen* s, const QString& label) {
  // A fatal assertion leaves only the function it stands in, here this helper. The calling test
  // goes on to its next step with the failure recorded.
  ASSERT_TRUE(spinUntil([&] {
    auto* b = s->actionButton(label);
    return b && b->isEnabled();
  })) << label.toStdString();
  // The button is looked up again for the click rather than kept from the wait, because a rebuild
  // of the row replaces the buttons.
  QTest::mouseClick(s->actionButton(label), Qt::LeftButton);
}

// The newest message, or an empty string when none was shown. Used in failure messages and where
// only the start of a message is known in advance.
std::string lastSnack(QWidget* w) {
  const auto& h = snackBarHost(w)->history();
  return h.empty() ? "" : h.back().toStdString();
}

// Searches the entire history, so a message that was quickly followed by another is still found.
// It also means a text shown earlier matches at once: wait only for texts that occur once in a
// test, as the stack messages here do.
bool waitSnack(QWidget* w, const std::string& text, int ms = 60000) {
  return spinUntil(
      [&] {
        for (const auto& s : snackBarHost(w)->history())
          if (s.toStdString() == text) return true;
        return false;
      },
      ms);
}

// The server connection, the signed-in client, the pushed image and the enrolled server come from
// DeploySystem. GoogleTest builds a new fixture object for each test, so neither test relies on
// deployments made by the other.
class DeploymentScreensTest : public ::testing::Test, protected testing::DeploySystem {
 protected:
  // Each helper can fail or skip, which ends only the helper, so the state is checked before the
  // next step builds on it. Enroll comes last and needs no check: GoogleTest doesn't run the test
  // body after a fatal failure in SetUp.
  void SetUp() override {
    RequireEngineAndRegistry();
    if (HasFatalFailure() || IsSkipped()) return;
    StartSignedIn();
    if (HasFatalFailure() || IsSkipped()) return;
    PushImage("app-deploy");
    if (HasFatalFailure()) return;
    Enroll();
  }

  // A two-service Compose file deployed through the REST API; its id.
  std::string deploy(const std::string& environment) {
    // Restarted always, so a stopped container counts as not running.
    std::string compose = "services:\n  web:\n    image: " + image_ +
                          "\n    command: " + std::string(testsupport::kIdleComposeCommand) +
                          "\n    restart: always\n"
                          "  worker:\n    image: " +
                          image_ +
                          "\n    command: " + std::string(testsupport::kIdleComposeCommand) +
                          "\n    restart: always\n";
    // The random suffix keeps file names apart between calls. A reply without an id yields an
    // empty string, which the tests assert against.
    auto file = nlohmann::json::parse(
        q_.Call("POST", "/api/compose-files", 201,
                nlohmann::json{{"name", "shop-" + RandomHex(3)}, {"content", compose}}.dump()));
    fileId_ = file.value("id", "");
    // Status 202 means accepted, not finished: the rollout is still under way when the id is
    // returned, so the tests wait for revision 1 to settle before they act on the deployment.
    auto created = nlohmann::json::parse(q_.Call(
        "POST", "/api/deployments", 202,
        nlohmann::json{
            {"serverId", serverId_}, {"composeFileId", fileId_}, {"environment", environment}}
            .dump()));
    return created.value("deploymentId", "");
  }

  std::string fileId_;
};

// One deployment is carried through all the steps, so their order matters. Scaling leaves the
// revision at 1, the redeploy makes 2, and rolling back to revision 1 makes a new revision 3
// instead of returning to the old number.
TEST_F(DeploymentScreensTest, FollowScaleRedeployRollBackDriftSettingsAndRemove) {
  std::string id = deploy("staging");
  ASSERT_FALSE(id.empty());
  Navigator nav;
  auto* module = new DockerComposeScreen(api_.get(), true);
  nav.setFirstPage(module);
  nav.resize(1280, 800);
  nav.show();
  module->tabs()->setCurrentWidget(module->page("History"));
  auto* history = dynamic_cast<DeploymentHistoryScreen*>(module->page("History"));
  ASSERT_TRUE(history);
  // The deployment made above has to be the only row, which is what lets the click below use row
  // 0.
  ASSERT_TRUE(spinUntil([&] { return !history->loading() && history->model()->rowCount() == 1; }));
  shot(&nav, "deployment-history-1280");
  nav.resize(500, 800);
  shot(&nav, "deployment-history-500");
  nav.resize(1280, 800);
  // The width was just changed for the screenshots, so the layout has to settle before the row's
  // rectangle is read. That rectangle is in viewport coordinates, hence the click on the viewport
  // and not on the list.
  drain();

  // A row opens the status screen, which follows the stream to healthy.
  QTest::mouseClick(history->list()->viewport(), Qt::LeftButton, {},
                    history->list()->visualRect(history->model()->index(0, 0)).center());
  DeploymentStatusScreen* s = nullptr;
  // Until the click has opened the new page the top one is another type, so the cast gives null
  // and the wait goes on.
  ASSERT_TRUE(spinUntil([&] { return (s = dynamic_cast<DeploymentStatusScreen*>(nav.top())); }));
  ASSERT_TRUE(settles(s, 1)) << q_.Logs();
  EXPECT_TRUE(shows(s, "Verified healthy"));
  EXPECT_TRUE(shows(s, "Revision 1"));
  EXPECT_TRUE(shows(s, "staging"));
  EXPECT_TRUE(shows(s, "RUNNING"));
  auto* tl = s->timeline()->model();
  ASSERT_GT(tl->rowCount(), 2);
  // The timeline has the newest event first, so row 0 holds the final state.
  EXPECT_EQ(tl->data(tl->index(0), Qt::DisplayRole).toString(), "Healthy");
  shot(&nav, "deployment-status-timeline");
  s->tabs()->setCurrentIndex(1);
  ASSERT_TRUE(spinUntil(
      [&] { return serviceButton(s, "web", "Scale") && serviceButton(s, "worker", "Scale"); }));
  shot(&nav, "deployment-status-services");

  // Drift: none (once the agent reported its containers), then a stopped container.
  s->tabs()->setCurrentIndex(4);
  auto* drift = s->driftTab();
  // Polls by clicking: while a check runs it only waits, and once idle it accepts a report with
  // the wanted result or starts another check. After checkUntil(false) the old report still says
  // "not drifted", so checkUntil(true) is sure to click at least once. The long limit leaves time
  // for the agent to report the containers' state.
  auto checkUntil = [&](bool drifted) {
    return spinUntil(
        [&] {
          if (!drift->checking()) {
            if (drift->report() && drift->report()->drifted == drifted) return true;
            QTest::mouseClick(drift->checkButton(), Qt::LeftButton);
          }
          return false;
        },
        90000);
  };
  ASSERT_TRUE(checkUntil(false)) << describe(drift->report());
  EXPECT_TRUE(shows(s, "No drift \u2014 everything matches"));
  shot(&nav, "deployment-status-drift");
  auto ps = docker(dockerHost_, {"ps", "-q", "--filter", "label=vantorelwick.deployment_id=" + id,
                                 "--filter", "label=vantorelwick.service=web"});
  ASSERT_TRUE(ps && !ps->stdout_data.empty());
  // "ps -q" prints one container id per line; the first is cut off before its newline so that it
  // can be passed as an argument.
  std::string web = ps->stdout_data.substr(0, ps->stdout_data.find('\n'));
  // "-t 1" gives the container one second to exit before it is killed. Docker doesn't restart a
  // container stopped by hand, even with "restart: always", so the drift lasts until the check
  // sees it.
  auto stopped = docker(dockerHost_, {"stop", "-t", "1", web});
  ASSERT_TRUE(stopped && stopped->exit_code == 0);
  ASSERT_TRUE(checkUntil(true)) << describe(drift->report());
  EXPECT_TRUE(shows(s, "Drift detected"));
  bool notRunning = false;
  // Only the start of the line is compared, because the text after it depends on the container.
  for (auto* l : s->findChildren<QLabel*>())
    if (l->isVisible() && l->text().startsWith("\u2022 Not running: ")) notRunning = true;
  EXPECT_TRUE(notRunning);
  shot(&nav, "deployment-status-drift-detected");
  // The comparison is exercised only if the tab offers the button. It opens in a window of its
  // own, so it is searched for by object name among the top-level widgets and not under the
  // screen.
  if (auto* cmp = buttonOf(s, "Compare deployed vs current")) {
    QTest::mouseClick(cmp, Qt::LeftButton);
    QWidget* side = nullptr;
    ASSERT_TRUE(spinUntil([&] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->objectName() == "sideBySideDialog") side = w;
      return side != nullptr;
    }));
    shot(side, "deployment-drift-side-by-side");
    QTest::mouseClick(buttonOf(side, "Close"), Qt::LeftButton);
  }

  // Scale the worker to 2.
  s->tabs()->setCurrentIndex(1);
  ASSERT_TRUE(spinUntil([&] {
    auto* b = serviceButton(s, "worker", "Scale");
    return b && b->isEnabled();
  }));
  QTest::mouseClick(serviceButton(s, "worker", "Scale"), Qt::LeftButton);
  auto* scale = waitDialog<ScaleDialog>();
  ASSERT_TRUE(scale);
  // The Compose file sets no replica count, so the worker starts at 1, the lowest the dialog
  // allows. One click on plus then gives 2.
  EXPECT_FALSE(scale->minus()->isEnabled());
  QTest::mouseClick(scale->plus(), Qt::LeftButton);
  EXPECT_EQ(scale->replicas(), 2);
  shot(scale, "deployment-scale-dialog");
  QTest::mouseClick(buttonOf(scale, "Scale"), Qt::LeftButton);
  ASSERT_TRUE(spinUntil(
      [&] {
        // The entry is null while no scale is recorded for the worker. The wait also needs the
        // request and the rollout to be over, since the redeploy that follows needs an idle
        // deployment.
        const int64_t* n = s->detail() ? s->detail()->deployment.scales.get("worker") : nullptr;
        return n && *n == 2 && !s->busy() && !s->rolloutInProgress();
      },
      120000))
      << lastSnack(s) << q_.Logs();
  EXPECT_TRUE(spinUntil([&] { return showsLine(s, "Replicas: 2"); }));

  // Redeploy: revision 2.
  clickAction(s, "Redeploy");
  ASSERT_TRUE(settles(s, 2)) << lastSnack(s) << q_.Logs();

  // Roll back to the last good revision (1), confirmed.
  clickAction(s, "Roll back");
  auto* menu = waitDialog<ChoiceDialog>();
  ASSERT_TRUE(menu);
  // Revision 2 is current at this point, so the last good one to return to is 1.
  ASSERT_TRUE(buttonOf(menu, "Last good revision (1)")) << "rollback target missing";
  EXPECT_TRUE(buttonOf(menu, "A Compose file version..."));
  shot(menu, "deployment-rollback-menu");
  QTest::mouseClick(buttonOf(menu, "Last good revision (1)"), Qt::LeftButton);
  auto* confirm = waitDialog<AppDialog>();
  ASSERT_TRUE(confirm);
  EXPECT_EQ(confirm->windowTitle(), "Roll back to revision 1?");
  QTest::mouseClick(buttonOf(confirm, "Roll back"), Qt::LeftButton);
  ASSERT_TRUE(settles(s, 3)) << lastSnack(s) << q_.Logs();

  // Revisions: every one listed, the current marked; "View" shows its Compose text.
  s->tabs()->setCurrentIndex(3);
  // The tab and its list may both be absent at first, so each is tested before the size is read.
  // Three revisions are due: the first deployment, the redeploy and the rollback.
  ASSERT_TRUE(spinUntil([&] {
    auto* t = s->revisionsTab();
    return t && t->revisions() && t->revisions()->size() >= 3;
  }));
  shot(&nav, "deployment-status-revisions");
  QTest::mouseClick(buttonOf(s->revisionsTab(), "View"), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->isVisible() && w->objectName() == "yamlDialog") return true;
    return false;
  }));
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->objectName() == "yamlDialog")
      QTest::mouseClick(buttonOf(w, "Close"), Qt::LeftButton);
  s->tabs()->setCurrentIndex(2);
  ASSERT_TRUE(spinUntil([&] { return shows(s, "No image builds for this deployment."); }));
  shot(&nav, "deployment-status-builds");

  // Settings: a new environment and change request; the chips follow.
  QTest::mouseClick(s->editButton(), Qt::LeftButton);
  auto* settings = waitDialog<MetadataDialog>();
  ASSERT_TRUE(settings);
  settings->environmentBox()->setCurrentIndex(settings->environmentBox()->findData("test"));
  // Setting the index from code doesn't emit activated(), which Qt sends only when the user picks
  // an entry, so the signal is emitted by hand to act as a real choice.
  Q_EMIT settings->environmentBox()->activated(settings->environmentBox()->currentIndex());
  settings->changeRequest()->clear();
  // The spaces around the text are deliberate: the saved value is expected to be "CHG-7" without
  // them.
  QTest::keyClicks(settings->changeRequest(), "  CHG-7 ");
  shot(settings, "deployment-settings-dialog");
  QTest::mouseClick(settings->saveButton(), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return shows(s, "CHG-7") && shows(s, "test"); }));
  EXPECT_EQ(s->detail()->deployment.changeRequest, "CHG-7");

  // Stack stop and start, then remove after confirming.
  auto stackAction = [&](int i) {
    // Actions are addressed by their position in the menu: 0 starts, 1 stops and 3 removes the
    // stack. Reordering the menu means changing these indices. Triggering an action directly
    // avoids opening the menu.
    ASSERT_TRUE(s->stackMenu());
    s->stackMenu()->actions()[i]->trigger();
  };
  stackAction(1);
  ASSERT_TRUE(waitSnack(s, "Stack stop succeeded.")) << lastSnack(s);
  // The message alone isn't enough: the next action waits until the screen is idle and its detail
  // shows the new phase.
  ASSERT_TRUE(spinUntil([&] { return !s->busy() && s->detail()->deployment.phase == "stopped"; }));
  stackAction(0);
  ASSERT_TRUE(waitSnack(s, "Stack start succeeded.")) << lastSnack(s);
  ASSERT_TRUE(spinUntil([&] { return !s->busy(); }));
  stackAction(3);
  confirm = waitDialog<AppDialog>();
  ASSERT_TRUE(confirm);
  EXPECT_EQ(confirm->windowTitle(), "Remove this stack?");
  QTest::mouseClick(buttonOf(confirm, "Remove"), Qt::LeftButton);
  ASSERT_TRUE(waitSnack(s, "Stack remove succeeded.")) << lastSnack(s);
  ASSERT_TRUE(spinUntil([&] { return s->detail()->deployment.phase == "removed"; }));

  // Back in the history: gone, until "Include removed".
  nav.maybePop();
  // Popping the status screen must be followed by a reload of the list, so the empty text counts
  // only once loading has ended.
  ASSERT_TRUE(spinUntil([&] {
    return !history->loading() &&
           shows(history,
                 "No deployments match.\nDeploy a Compose file from the Compose files tab.");
  }));
  QTest::mouseClick(history->includeRemovedChip(), Qt::LeftButton);
  // Removing a stack keeps its record: the same single row returns, now in phase "removed".
  ASSERT_TRUE(spinUntil([&] { return !history->loading() && history->model()->rowCount() == 1; }));
  EXPECT_EQ(history->model()->rows()[0].deployment.phase, "removed");
}

// The deployment is made and settled before any policy is set, so revision 1 needs no approval.
// Later steps change the rules of the "test" environment on the server and rely on the state left
// by the step before.
TEST_F(DeploymentScreensTest, ApprovalsWindowPromotionAndViewer) {
  std::string id = deploy("test");
  ASSERT_FALSE(id.empty());
  Navigator nav;
  auto* s = new DeploymentStatusScreen(api_.get(), id, {}, std::nullopt, true);
  nav.setFirstPage(s);
  nav.resize(1280, 800);
  nav.show();
  ASSERT_TRUE(settles(s, 1)) << q_.Logs();

  // Approval without self-approval: the requester can't approve, a second admin can.
  q_.Call("PUT", "/api/environment-policies/test", 204,
          R"({"requireApproval":true,"allowSelfApproval":false})");
  clickAction(s, "Redeploy");
  // The redeploy is held as a request instead of being rolled out. What follows the dash varies,
  // so only the beginning is compared.
  ASSERT_TRUE(spinUntil([&] { return lastSnack(s).starts_with("Waiting for approval \u2014 "); }))
      << lastSnack(s);
  ASSERT_TRUE(spinUntil([&] { return s->detail()->openRequests.size() == 1 && !s->busy(); }));
  drain();
  EXPECT_TRUE(shows(s, QString::fromStdString(requestBannerTitle(s->detail()->openRequests[0]))));
  shot(&nav, "deployment-status-approval-banner");
  QTest::mouseClick(buttonOf(s, "Approve"), Qt::LeftButton);
  auto* comment = waitDialog<AppDialog>();
  ASSERT_TRUE(comment);
  QTest::mouseClick(buttonOf(comment, "Approve"), Qt::LeftButton);
  // The requester is offered the Approve button and the comment dialog; the refusal comes as a
  // failed call. The request has to stay open for the second admin.
  ASSERT_TRUE(spinUntil([&] { return lastSnack(s).starts_with("Failed to approve: "); }))
      << lastSnack(s);
  EXPECT_EQ(s->detail()->openRequests.size(), 1u);

  // The screen below gets a raw pointer to this client, so the client is declared outside the
  // block and outlives the window that uses it.
  auto other = userClient("admin");
  {
    Navigator nav2;
    auto* s2 = new DeploymentStatusScreen(other.get(), id, {}, std::nullopt, true);
    nav2.setFirstPage(s2);
    nav2.resize(1000, 700);
    nav2.show();
    ASSERT_TRUE(spinUntil([&] { return s2->detail() && buttonOf(s2, "Approve"); }));
    QTest::mouseClick(buttonOf(s2, "Approve"), Qt::LeftButton);
    comment = waitDialog<AppDialog>();
    ASSERT_TRUE(comment);
    QTest::keyClicks(comment->findChild<QPlainTextEdit*>("commentField"), "looks good");
    QTest::mouseClick(buttonOf(comment, "Approve"), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return s2->detail()->openRequests.empty() && !s2->busy(); }))
        << lastSnack(s2);
  }
  // The approval was given on another screen, so this one is refreshed before waiting. The held
  // redeploy then becomes revision 2; the refused approval created none.
  QTest::mouseClick(s->refreshButton(), Qt::LeftButton);
  ASSERT_TRUE(settles(s, 2)) << q_.Logs();
  EXPECT_TRUE(s->detail()->openRequests.empty());

  // A closed maintenance window: the dialog, then "Override — run now".
  testing::CloseMaintenanceWindow(q_, "test");
  clickAction(s, "Redeploy");
  // The dialog comes up before anything is rolled out. Choosing the override starts the redeploy
  // right away, giving revision 3.
  auto* window = waitDialog<MaintenanceWindowDialog>();
  ASSERT_TRUE(window) << lastSnack(s);
  EXPECT_TRUE(shows(window, "Override \u2014 run now"));
  EXPECT_TRUE(shows(window, "Schedule for next window"));
  shot(window, "deployment-window-dialog");
  QTest::mouseClick(buttonOf(window, "Override \u2014 run now"), Qt::LeftButton);
  ASSERT_TRUE(settles(s, 3)) << lastSnack(s) << q_.Logs();

  // Promote to staging on the same server: the new deployment's screen opens.
  clickAction(s, "Promote");
  auto* promote = waitDialog<PromoteDialog>();
  ASSERT_TRUE(promote);
  // For a deployment in "test" the dialog preselects "staging" and can be confirmed without
  // further input.
  EXPECT_EQ(promote->environmentBox()->currentText(), "staging");
  EXPECT_TRUE(promote->promoteButton()->isEnabled());
  shot(promote, "deployment-promote-dialog");
  QTest::mouseClick(promote->promoteButton(), Qt::LeftButton);
  DeploymentStatusScreen* promoted = nullptr;
  ASSERT_TRUE(spinUntil(
      [&] {
        // The old screen has the same type, so the cast succeeds before the new page is open. Only
        // the comparison with s tells the two apart.
        promoted = dynamic_cast<DeploymentStatusScreen*>(nav.top());
        return promoted && promoted != s;
      },
      30000))
      << lastSnack(s);
  // Promotion creates a deployment with its own id and leaves the original in "test".
  EXPECT_NE(promoted->deploymentId(), id);
  EXPECT_TRUE(s->busy());  // while the promoted screen is open
  ASSERT_TRUE(spinUntil([&] { return promoted->detail().has_value(); }));
  EXPECT_EQ(promoted->detail()->deployment.deployEnvironment.value_or(""), "staging");
  nav.maybePop();
  // Closing the promoted screen lets the first one finish its action; it must be idle again before
  // the next redeploy.
  ASSERT_TRUE(spinUntil([&] { return !s->busy(); }));

  // A viewer: no action row, edit or banner buttons; services disabled; Refresh and Backups work.
  q_.Call("PUT", "/api/environment-policies/test", 204,
          R"({"requireApproval":true,"allowSelfApproval":true})");
  clickAction(s, "Redeploy");
  ASSERT_TRUE(spinUntil([&] { return s->detail()->openRequests.size() == 1 && !s->busy(); }));
  auto viewer = userClient("viewer");
  Navigator nav3;
  auto* v = new DeploymentStatusScreen(viewer.get(), id, {}, std::nullopt, false);
  nav3.setFirstPage(v);
  nav3.resize(1000, 700);
  nav3.show();
  // The checks for absent buttons make sense only once the detail and its open request have
  // arrived; before that the buttons would be missing for anyone.
  ASSERT_TRUE(
      spinUntil([&] { return v->detail().has_value() && !v->detail()->openRequests.empty(); }));
  drain();
  EXPECT_EQ(v->actionButton("Redeploy"), nullptr);
  EXPECT_EQ(v->editButton(), nullptr);
  EXPECT_EQ(buttonOf(v, "Approve"), nullptr);
  EXPECT_EQ(buttonOf(v, "Cancel request"), nullptr);
  v->tabs()->setCurrentIndex(1);
  ASSERT_TRUE(spinUntil([&] { return serviceButton(v, "web", "Scale") != nullptr; }));
  // Unlike the action row, the service buttons do exist for a viewer but are disabled, so they are
  // first waited for and then tested.
  EXPECT_FALSE(serviceButton(v, "web", "Scale")->isEnabled());
  EXPECT_FALSE(serviceButton(v, "web", "Redeploy")->isEnabled());
  // Read before the click: a refresh may bring back identical data, so only a higher generation
  // shows that the detail was loaded again.
  const int gen = v->detailGeneration();
  QTest::mouseClick(v->refreshButton(), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return v->detailGeneration() > gen; }));
  QTest::mouseClick(v->backupsButton(), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return dynamic_cast<BackupsScreen*>(nav3.top()) != nullptr; }));
  // Viewers see the list too; the server decides who may start a backup.
  EXPECT_TRUE(spinUntil([&] { return shows(nav3.top(), "No backups yet."); }));
}

}  // namespace
}  // namespace vl::app
