// The deploy screens against the real vl-quorlane, a real vl-agent on the
// test Docker Engine and images in the test registry: a Compose file's Deploy
// through server choice, setup and preview to a live status page; a preview
// with failing checks and the server's refusal; an image the policy refuses,
// shown as such; a closed maintenance window scheduled; the stack catalog; a repository deploy over
// Git in a network namespace of this test's own.

#include <QApplication>
#include <QTest>
#include <sstream>

#include <gtest/gtest.h>

#include "app/core/deploy_flow_logic.h"
#include "app/features/compose/compose_files_tab.h"
#include "app/features/deploy/deploy_flow.h"
#include "app/features/deploy/deploy_from_repository.h"
#include "app/features/deploy/stack_catalog.h"
#include "app/features/deployments/deployment_status_screen.h"
#include "app/features/git/git_repositories.h"
#include "app/features/servers/server_list_screen.h"
#include "app/tests/deploy_fixture.h"
#include "app/tests/quorlane_fixture.h"
#include "app/tests/screen_test_helpers.h"
#include "app/tests/status_screen_helpers.h"
#include "app/widgets/gui_test_util.h"
#include "internal/shared/gitsource/testsupport/netns_git_host.h"
#include "internal/shared/testsupport/idle_command.h"
#include "internal/shared/testsupport/skip.h"

namespace vl::app {
namespace {

using namespace std::chrono_literals;
using gitsource::testsupport::NamespacedGitHost;
using testing::docker;
using testing::drain;
using testing::Quorlane;
using testing::settles;
using testing::shot;
using testing::shows;
using testing::spinUntil;
using testing::visibleButton;

// Returns the first D that turns up within `ms`, or null when the time runs out. It doesn't fail
// the test itself, so a caller asserts the pointer before using it.
template <class D>
D* waitDialog(int ms = 30000) {
  D* d = nullptr;
  // The assignment sits inside the condition, so `d` is the very dialog that ended the wait and
  // needs no second lookup.
  spinUntil([&] { return (d = openDialogOf<D>()) != nullptr; }, ms);
  return d;
}

// Looks through the whole snack bar history, not just the message on screen, so one that has
// already faded still counts. For the same reason an older message with this prefix ends the wait
// at once: pass a prefix that no earlier step of the test has produced.
bool waitSnack(QWidget* w, const std::string& prefix, int ms = 60000) {
  return spinUntil(
      [&] {
        for (const auto& s : snackBarHost(w)->history())
          if (s.toStdString().starts_with(prefix)) return true;
        return false;
      },
      ms);
}

// The history joined for failure output, " | " after each message. It is streamed into assertions
// so that a dialog or screen that didn't open is reported together with what the app said instead.
std::string snacks(QWidget* w) {
  std::string out;
  for (const auto& s : snackBarHost(w)->history()) out += s.toStdString() + " | ";
  return out;
}

// The names of the checks the preview shows failing, in its order.
std::vector<std::string> failedChecks(DeployPreviewDialog* preview) {
  std::vector<std::string> out;
  // A row carries its result in the "outcome" property as the integer of a CheckOutcome. The name
  // is taken from the row's second label, so adding or moving a label in the row changes what this
  // returns, and a row with a single label would be read out of range.
  for (auto* row : preview->findChildren<QWidget*>("checkRow"))
    if (row->property("outcome").toInt() == static_cast<int>(CheckOutcome::fail))
      out.push_back(row->findChildren<QLabel*>()[1]->text().toStdString());
  return out;
}

// Waits up to two minutes for the button to exist and be enabled, then clicks it. The button is
// looked up again on each poll and once more for the click, so no pointer is kept while the screen
// changes. A failed assertion leaves only this function: the caller goes on and has to notice by
// its next wait.
void clickAction(DeploymentStatusScreen* s, const QString& label) {
  ASSERT_TRUE(spinUntil(
      [&] {
        auto* b = s->actionButton(label);
        return b && b->isEnabled();
      },
      120000))
      << label.toStdString() << " phase " << (s->detail() ? s->detail()->deployment.phase : "")
      << " health " << (s->detail() ? s->detail()->deployment.healthStatus : "") << " canAct "
      << s->canAct();
  QTest::mouseClick(s->actionButton(label), Qt::LeftButton);
}

// Test bodies find a signed-in admin, an enrolled agent and a pushed image. Cleanup comes in two
// parts: TearDown removes the containers a test started by hand, then the destructor of
// DeploySystem removes what the server deployed.
class DeployScreensTest : public ::testing::Test, protected testing::DeploySystem {
 protected:
  // The cheap check of the environment comes first, so without an engine or registry nothing is
  // started. A skip or a fatal failure inside a step returns from that step alone, hence the test
  // after each one; without it the next step would run on an empty registry name or a missing
  // client.
  void SetUp() override {
    RequireEngineAndRegistry();
    if (HasFatalFailure() || IsSkipped()) return;
    StartSignedIn();
    if (HasFatalFailure() || IsSkipped()) return;
    // Random per test, because engine and registry are shared. It goes into the image name, the
    // hand-started container, the missing image and the Git repository.
    prefix_ = "vldeploy-" + RandomHex(4);
    PushImage(prefix_);
    if (HasFatalFailure()) return;
    // Replaces `api_` with the client that came with the enrolment and destroys the earlier one.
    // Screens take `api_.get()`, so none may be built before this step.
    Enroll();
    if (HasFatalFailure()) return;
    // The image check reads only recorded registries.
    q_.Call("POST", "/api/registries", 201,
            nlohmann::json{{"name", "test registry"}, {"url", "http://" + registry_}}.dump());
    nav_.resize(1280, 800);
  }
  // These containers lack the deployment label by which the base destructor finds its own, so they
  // are removed by name here. The result of `rm` is ignored: a name whose container never came to
  // exist does no harm.
  void TearDown() override {
    for (const auto& c : containers_) docker(dockerHost_, {"rm", "-f", c});
  }

  // Creates the file over the API as the admin and returns its id, or an empty string if the reply
  // has none. The tests call it before openTab(), since startFlow() waits for a row but doesn't
  // ask the tab to reload.
  std::string composeFile(const std::string& name, const std::string& content) {
    auto j =
        nlohmann::json::parse(q_.Call("POST", "/api/compose-files", 201,
                                      nlohmann::json{{"name", name}, {"content", content}}.dump()));
    return j.value("id", "");
  }
  // One service as a YAML fragment, indented to stand directly under "services:\n". Fragments are
  // simply concatenated, so `extra` must be indented by four spaces and end with a newline. The
  // command is needed because busybox's default shell exits at once without a terminal, and the
  // service would never stay up.
  std::string service(const std::string& name, const std::string& image,
                      const std::string& extra = "") {
    return "  " + name + ":\n    image: " + image +
           "\n    command: " + std::string(testsupport::kIdleComposeCommand) +
           "\n    restart: always\n" + extra;
  }
  // Reads the deployment from the server, not from the screen, so expectations on the result test
  // what was really stored.
  nlohmann::json deployment(const std::string& id) {
    return nlohmann::json::parse(q_.Call("GET", "/api/deployments/" + id, 200));
  }
  // The tab borrows the client that `api_` holds now, so `api_` must not be replaced while the tab
  // lives.
  ComposeFilesTab* openTab() {
    auto* tab = new ComposeFilesTab(api_.get(), true);
    nav_.setFirstPage(tab);
    nav_.show();
    return tab;
  }
  // Presses the row's Deploy and picks this test's server.
  void startFlow(ComposeFilesTab* tab, const QString& file, const char* shotName = nullptr) {
    // Assertions in here return to the test without stopping it. Each caller therefore waits for
    // the setup dialog next and asserts that, which fails when the flow never started.
    ASSERT_TRUE(spinUntil([&] { return tab->rowFor(file) != nullptr; }));
    QTest::mouseClick(tab->rowFor(file)->findChild<QToolButton*>("deploy"), Qt::LeftButton);
    auto* servers = waitDialog<ChoiceDialog>();
    ASSERT_TRUE(servers);
    // The agent from Enroll() is the only server this test has registered, so one option is
    // expected and index 0 is the right one to choose.
    ASSERT_EQ(servers->optionCount(), 1);
    EXPECT_EQ(servers->optionButton(0)->text().toStdString(), serverName_);
    EXPECT_FALSE(servers->optionButton(0)->icon().isNull());
    if (shotName) shot(servers, shotName);
    servers->choose(0);
  }
  // Waits for a status page on top of `nav_` and returns null if none comes. A status page already
  // on top is returned at once, so a test that starts a second flow has to leave the first page
  // before calling this again.
  DeploymentStatusScreen* statusScreen() {
    DeploymentStatusScreen* s = nullptr;
    spinUntil([&] { return (s = dynamic_cast<DeploymentStatusScreen*>(nav_.top())) != nullptr; });
    return s;
  }

  // Members of this class are destroyed before the base class, so the navigator goes while the
  // client in `api_` still exists. Moving it into a place that outlives `api_` would leave its
  // screens with a dangling client.
  Navigator nav_;
  std::string prefix_;
  std::vector<std::string> containers_;
};

// One stack is taken through three revisions: the deploy is 1, the rolling redeploy 2, and the
// rollback to revision 1 is itself revision 3. Then it is removed. Each step waits for the
// previous one to settle.
TEST_F(DeployScreensTest, ContinueThroughPreviewToAHealthyStackAndItsActions) {
  composeFile("shop", "services:\n" + service("web", image_) + service("worker", image_));
  // The default value of G is what the deployment must store later, which shows that choosing the
  // group copies its values into the editor.
  q_.Call("POST", "/api/env-var-groups", 201,
          R"({"name":"shared","environment":"staging","variables":[
              {"key":"G","label":"","default":"from group","secret":false}]})");
  auto* tab = openTab();
  startFlow(tab, "shop", "deploy-server-choice");

  auto* setup = waitDialog<EnvVarSetupDialog>();
  ASSERT_TRUE(setup);
  // The file was created from plain content without a repository, so the dialog has neither a Git
  // ref nor an auto-deploy switch to offer.
  EXPECT_EQ(setup->gitRef(), nullptr);
  EXPECT_EQ(setup->autoDeploy(), nullptr);
  // A typed row, then a saved group: the group's rows replace it.
  QTest::mouseClick(setup->editor()->addButton(), Qt::LeftButton);
  QTest::keyClicks(setup->editor()->keyField(0), "TYPED");
  // The box of groups may not be there when the dialog opens, so the test waits for it before
  // touching it.
  ASSERT_TRUE(spinUntil([&] { return setup->groupBox() && setup->groupBox()->isVisible(); }));
  setup->groupBox()->setCurrentIndex(0);
  // QComboBox emits `activated` for a choice by the user, not for setCurrentIndex(), so the signal
  // is sent by hand.
  Q_EMIT setup->groupBox()->activated(0);
  drain();
  ASSERT_EQ(setup->editor()->rowCount(), 1);
  EXPECT_EQ(setup->editor()->keyField(0)->text(), "G");
  // Two rows of one key: the later one's value wins.
  for (const char* v : {"first", "second"}) {
    // Row 0 holds the group's G, so the two new rows are 1 and 2, both with key A. The stored
    // variables must then hold A once, with "second".
    QTest::mouseClick(setup->editor()->addButton(), Qt::LeftButton);
    int row = setup->editor()->rowCount() - 1;
    QTest::keyClicks(setup->editor()->keyField(row), "A");
    QTest::keyClicks(setup->editor()->valueField(row), v);
  }
  setup->environmentBox()->setCurrentIndex(setup->environmentBox()->findData("staging"));
  // The spaces around this text and the notes are deliberate: the stored values are expected
  // without them, "CHG-1" and "first rollout".
  QTest::keyClicks(setup->changeRequest(), "  CHG-1 ");
  QTest::keyClicks(setup->notes(), " first rollout ");
  // Index 1 is the rolling strategy, which the stored deployment and the label "Redeploy
  // (rolling)" confirm further down.
  setup->strategyBox()->setCurrentIndex(1);
  setup->autoRollback()->setChecked(true);
  shot(setup, "deploy-setup");
  // Eleven variable rows on a 1000-pixel window: the dialog grows, stays on
  // the window and scrolls, and "Skip" and "Continue" stay in view.
  const QSize before = nav_.size();
  nav_.resize(1280, 1000);
  // Three rows exist by now, so eight blank ones are added. They stay blank when Continue is
  // pressed, and the exact comparison of the stored variables shows that they are dropped.
  while (setup->editor()->rowCount() < 11)
    QTest::mouseClick(setup->editor()->addButton(), Qt::LeftButton);
  drain();
  EXPECT_TRUE(nav_.geometry().contains(setup->frameGeometry()));
  for (QPushButton* b : {setup->skipButton(), setup->continueButton()}) {
    // The button's rectangle is translated into the dialog's coordinates. A button scrolled out of
    // view or pushed below the edge would fall outside the dialog's own rectangle.
    const QRect r(b->mapTo(setup, QPoint(0, 0)), b->size());
    EXPECT_TRUE(setup->rect().contains(r)) << b->text().toStdString();
  }
  testing::shotAtWidths(setup, &nav_, "deploy-setup-eleven-rows");
  nav_.resize(before);
  QTest::mouseClick(setup->continueButton(), Qt::LeftButton);

  auto* preview = waitDialog<DeployPreviewDialog>(60000);
  ASSERT_TRUE(preview) << snacks(&nav_);
  EXPECT_EQ(preview->windowTitle().toStdString(), "Deploy shop to " + serverName_);
  // The server's disk is this machine's: past 85 % used, the resource check is a medium risk,
  // a warning, and every other check still passes.
  auto server = nlohmann::json::parse(q_.Call("GET", "/api/servers/" + serverId_, 200));
  // A server that has reported no resources yet counts as 0 % and is expected to pass without a
  // warning; a disk at 90 % expects one warning.
  const double disk =
      server.value("lastResources", nlohmann::json::object()).value("diskPercent", 0.0);
  EXPECT_TRUE(shows(preview, disk > 85 ? "Pre-deployment checks \u00b7 Passed with 1 warning(s)"
                                       : "Pre-deployment checks \u00b7 All checks passed"))
      << "disk " << disk << " % used";
  EXPECT_EQ(preview->confirmButton()->text(), "Deploy");
  shot(preview, "deploy-preview-passed");
  QTest::mouseClick(preview->confirmButton(), Qt::LeftButton);

  auto* s = statusScreen();
  ASSERT_TRUE(s) << snacks(&nav_);
  EXPECT_EQ(s->serviceNames(), (std::vector<std::string>{"web", "worker"}));
  ASSERT_TRUE(settles(s, 1)) << q_.Logs();
  auto stored = deployment(s->deploymentId());
  // Compared as a whole object, so a leftover TYPED or a blank key would fail as surely as a wrong
  // value.
  EXPECT_EQ(stored["env"], nlohmann::json::parse(R"({"G":"from group","A":"second"})"));
  EXPECT_EQ(stored.value("deployEnvironment", ""), "staging");
  EXPECT_EQ(stored.value("changeRequest", ""), "CHG-1");
  EXPECT_EQ(stored.value("notes", ""), "first rollout");
  EXPECT_EQ(stored.value("updateStrategy", ""), "rolling");
  // The fallbacks here and for autoDeploy are the opposite of what is expected, so a field missing
  // from the reply fails instead of passing by default.
  EXPECT_EQ(stored.value("autoRollback", false), true);
  EXPECT_EQ(stored.value("autoDeploy", true), false);
  EXPECT_EQ(s->detail()->deployment.composeFileId, tab->files()->front().id);

  // The status page's own actions on what the flow started.
  s->tabs()->setCurrentIndex(1);
  QPushButton* scale = nullptr;
  // Rows on other tabs exist but are hidden, hence the visibility test. The condition leaves the
  // enabled button of the worker's row in `scale` for the click.
  ASSERT_TRUE(spinUntil([&] {
    for (auto* row : s->findChildren<QWidget*>("serviceRow"))
      if (row->isVisible() && testing::showsText(row, "worker"))
        if ((scale = visibleButton(row, "Scale")) && scale->isEnabled()) return true;
    return false;
  }));
  QTest::mouseClick(scale, Qt::LeftButton);
  auto* scaleDialog = waitDialog<ScaleDialog>();
  ASSERT_TRUE(scaleDialog);
  // One press takes the worker from one container to two, the count the next wait looks for.
  QTest::mouseClick(scaleDialog->plus(), Qt::LeftButton);
  QTest::mouseClick(visibleButton(scaleDialog, "Scale"), Qt::LeftButton);
  ASSERT_TRUE(spinUntil(
      [&] {
        // The count alone would be too early: it may show 2 while the rollout still runs. The wait
        // also needs the screen idle and the stack healthy, so that the redeploy starts from a
        // finished state. The pointer leads into the current detail and is used within this one
        // poll.
        const int64_t* n = s->detail() ? s->detail()->deployment.scales.get("worker") : nullptr;
        return n && *n == 2 && !s->busy() && !s->rolloutInProgress() &&
               s->detail()->deployment.healthStatus == "healthy";
      },
      150000))
      << snacks(&nav_);
  clickAction(s, "Redeploy (rolling)");  // the strategy chosen in the setup
  ASSERT_TRUE(settles(s, 2)) << snacks(&nav_) << q_.Logs();
  clickAction(s, "Roll back");
  auto* menu = waitDialog<ChoiceDialog>();
  ASSERT_TRUE(menu);
  // Revision 2 is running now, so the last good one before it is 1.
  ASSERT_TRUE(visibleButton(menu, "Last good revision (1)"));
  QTest::mouseClick(visibleButton(menu, "Last good revision (1)"), Qt::LeftButton);
  auto* confirm = waitDialog<AppDialog>();
  ASSERT_TRUE(confirm);
  QTest::mouseClick(visibleButton(confirm, "Roll back"), Qt::LeftButton);
  ASSERT_TRUE(settles(s, 3)) << snacks(&nav_) << q_.Logs();
  ASSERT_TRUE(s->stackMenu());
  // Chosen by position: entry 3 must be the one that opens the Remove confirmation. Inserting a
  // menu entry before it means changing this index.
  s->stackMenu()->actions()[3]->trigger();
  confirm = waitDialog<AppDialog>();
  ASSERT_TRUE(confirm);
  QTest::mouseClick(visibleButton(confirm, "Remove"), Qt::LeftButton);
  ASSERT_TRUE(waitSnack(s, "Stack remove succeeded.")) << snacks(&nav_);
}

// Runs three flows on one tab. The stack "solo" publishes no port and so deploys while the holder
// blocks one. The maintenance window is closed last and for production alone, so it can't affect
// the earlier flows, which choose no environment.
TEST_F(DeployScreensTest, SkipFailingChecksRefusalAndClosedWindow) {
  composeFile("solo", "services:\n" + service("app", image_));
  // A host port held by a container of this test's own, published on loopback.
  // A random port may be taken on the shared engine: another one then.
  int port = 0;
  const std::string holder = prefix_ + "-holder";
  // Noted before the first attempt, so TearDown removes the container even if an assertion ends
  // the test in between.
  containers_.push_back(holder);
  std::string lastError;
  for (int attempt = 0; attempt < 10 && !port; ++attempt) {
    // Gives a port from 20000 to 39999: hex ffff is 65535, its remainder by 20000 is 5535, and the
    // port is 25535.
    int p = 20000 + static_cast<int>(std::stoul(RandomHex(4), nullptr, 16) % 20000);
    // A `docker run` that fails on a taken port leaves its created container behind, and that
    // would keep the name from the next attempt.
    docker(dockerHost_, {"rm", "-f", holder});
    auto ran = docker(
        dockerHost_, {"run", "-d", "--name", holder, "-p", "127.0.0.1:" + std::to_string(p) + ":80",
                      "busybox:latest", "sleep", "3600"});
    if (ran && ran->exit_code == 0)
      port = p;
    else
      lastError = ran ? ran->stderr_data : ran.error().Message();
  }
  // Port 0 means that all ten attempts failed; the last error says why.
  ASSERT_NE(port, 0) << lastError;
  std::string missing = registry_ + "/vltest/" + prefix_ + "-missing:1";
  // Each part of this file breaks one check: the published port is the holder's, API_TOKEN has no
  // value, and the image of "ghost" was never pushed. "web" uses the good image, so the images
  // check fails because of "ghost".
  std::string badId =
      composeFile("risky", "services:\n" +
                               service("web", image_,
                                       "    ports:\n      - \"" + std::to_string(port) +
                                           ":80\"\n    environment:\n      TOKEN: ${API_TOKEN}\n") +
                               service("ghost", missing));
  // Until the agent's inventory shows the holder, the server can't see the conflict.
  ASSERT_TRUE(spinUntil(
      [&] {
        // Asks for the preview directly instead of opening dialogs until it is right. A failed
        // request, another status or a body that isn't JSON means "not yet" and is tried again,
        // because parsing is told not to throw.
        auto r = q_.Fetch("POST", "/api/deployments/preview",
                          nlohmann::json{{"composeFileId", badId},
                                         {"serverId", serverId_},
                                         {"env", nlohmann::json::object()}}
                              .dump());
        if (!r || r->status != 200) return false;
        auto j = nlohmann::json::parse(r->body, nullptr, false);
        return j.is_object() && j.contains("portConflicts") && j["portConflicts"].is_array() &&
               !j["portConflicts"].empty();
      },
      90000))
      << q_.Logs();

  // Skip: no variables, no settings.
  auto* tab = openTab();
  startFlow(tab, "solo");
  auto* setup = waitDialog<EnvVarSetupDialog>();
  ASSERT_TRUE(setup);
  // Typed to prove that Skip discards it: the stored deployment must have no changeRequest at all.
  QTest::keyClicks(setup->changeRequest(), "ignored by Skip");
  QTest::mouseClick(setup->skipButton(), Qt::LeftButton);
  auto* preview = waitDialog<DeployPreviewDialog>(60000);
  ASSERT_TRUE(preview) << snacks(&nav_);
  QTest::mouseClick(preview->confirmButton(), Qt::LeftButton);
  auto* s = statusScreen();
  ASSERT_TRUE(s) << snacks(&nav_);
  auto stored = deployment(s->deploymentId());
  EXPECT_EQ(stored["env"], nlohmann::json::object());
  EXPECT_FALSE(stored.contains("deployEnvironment"));
  EXPECT_FALSE(stored.contains("changeRequest"));
  // Without a choice in the setup the strategy is "recreate", unlike the "rolling" picked in the
  // first test.
  EXPECT_EQ(stored.value("updateStrategy", ""), "recreate");
  nav_.maybePop();
  // Both conditions matter: the tab must be back on top to be clicked, and its former flow must be
  // over before another is started from it.
  ASSERT_TRUE(spinUntil([&] { return !tab->deploying() && nav_.top() == tab; }));

  // Three failing checks; "Deploy anyway" meets the server's refusal.
  startFlow(tab, "risky");
  setup = waitDialog<EnvVarSetupDialog>();
  ASSERT_TRUE(setup);
  QTest::mouseClick(setup->skipButton(), Qt::LeftButton);
  preview = waitDialog<DeployPreviewDialog>(60000);
  ASSERT_TRUE(preview) << snacks(&nav_);
  EXPECT_TRUE(shows(preview, "Pre-deployment checks \u00b7 3 check(s) failed"));
  // Compared with the order, so moving a check in the preview changes this list too.
  EXPECT_EQ(failedChecks(preview), (std::vector<std::string>{"Host ports", "Images & architecture",
                                                             "Secrets & variables"}));
  EXPECT_TRUE(shows(
      preview, QString::fromStdString("\u2022 Environment variable \"API_TOKEN\" is referenced but "
                                      "not set")));
  EXPECT_EQ(preview->confirmButton()->text(), "Deploy anyway");
  shot(preview, "deploy-preview-failures");
  QTest::mouseClick(preview->confirmButton(), Qt::LeftButton);
  // The prefix stops before the port number, which is random. The refusal comes from the server
  // after the button was pressed despite the failed checks.
  ASSERT_TRUE(waitSnack(&nav_, "Failed to start deployment: host port ")) << snacks(&nav_);
  ASSERT_TRUE(spinUntil([&] { return !tab->deploying(); }));
  // A refused deployment must not open a status page, so the tab is still on top.
  EXPECT_EQ(nav_.top(), tab);

  // A closed window for production: scheduled for the next one.
  testing::CloseMaintenanceWindow(q_, "production");
  startFlow(tab, "solo");
  setup = waitDialog<EnvVarSetupDialog>();
  ASSERT_TRUE(setup);
  setup->environmentBox()->setCurrentIndex(setup->environmentBox()->findData("production"));
  // Continue, not Skip: Skip would drop the environment, and without "production" the closed
  // window would not apply.
  QTest::mouseClick(setup->continueButton(), Qt::LeftButton);
  preview = waitDialog<DeployPreviewDialog>(60000);
  ASSERT_TRUE(preview) << snacks(&nav_);
  QTest::mouseClick(preview->confirmButton(), Qt::LeftButton);
  auto* window = waitDialog<MaintenanceWindowDialog>();
  ASSERT_TRUE(window) << snacks(&nav_);
  QTest::mouseClick(visibleButton(window, "Schedule for next window"), Qt::LeftButton);
  ASSERT_TRUE(waitSnack(&nav_, "Scheduled for the next maintenance window")) << snacks(&nav_);
  s = statusScreen();
  ASSERT_TRUE(s);
  // The deployment exists already, but its rollout waits as a single open request with the status
  // "scheduled".
  ASSERT_TRUE(spinUntil([&] { return s->detail() && s->detail()->openRequests.size() == 1; }));
  EXPECT_EQ(s->detail()->openRequests[0].status, "scheduled");
}

// An image the approved-image policy refuses: the preview fails the images check, names the
// service, the image and the server's reason, and its button says the create will be refused;
// pressed, it meets that refusal and leaves no deployment behind.
TEST_F(DeployScreensTest, APolicyRefusalShowsInThePreview) {
  composeFile("guarded", "services:\n" + service("app", image_));
  // The test image lies under <registry>/vltest/, which this pattern doesn't match, so it is
  // refused once the policy is switched on by the next call.
  q_.Call("POST", "/api/image-policies", 201,
          nlohmann::json{{"pattern", "approved-only/*"}}.dump());
  q_.Call("PATCH", "/api/image-policies/settings", 204, nlohmann::json{{"enabled", true}}.dump());
  auto* tab = openTab();
  startFlow(tab, "guarded");
  auto* setup = waitDialog<EnvVarSetupDialog>();
  ASSERT_TRUE(setup);
  QTest::mouseClick(setup->skipButton(), Qt::LeftButton);
  auto* preview = waitDialog<DeployPreviewDialog>(60000);
  ASSERT_TRUE(preview) << snacks(&nav_);
  EXPECT_TRUE(shows(preview, "Pre-deployment checks \u00b7 1 check(s) failed"));
  EXPECT_EQ(failedChecks(preview), std::vector<std::string>{"Images & architecture"});
  EXPECT_TRUE(shows(preview, "1 not approved"));
  // The image is named twice: first by the preview's own sentence, then within the server's reason
  // after the dash.
  EXPECT_TRUE(shows(
      preview, QString::fromStdString("\u2022 app: image \"" + image_ +
                                      "\" is refused by the approved-image policy \u2014 image not "
                                      "approved: " +
                                      image_)));
  EXPECT_EQ(preview->confirmButton()->text().toStdString(), kRefusedByPolicyLabel);
  shot(preview, "deploy-preview-policy-refusal");
  QTest::mouseClick(preview->confirmButton(), Qt::LeftButton);
  ASSERT_TRUE(waitSnack(&nav_, "Failed to start deployment: image not approved: "))
      << snacks(&nav_);
  ASSERT_TRUE(spinUntil([&] { return !tab->deploying(); }));
  EXPECT_EQ(nav_.top(), tab);
  EXPECT_EQ(nlohmann::json::parse(q_.Call("GET", "/api/deployments", 200)).size(), 0u);
}

// The catalog part comes first because the repository part needs a network namespace and may skip;
// on a machine without one the catalog has still been tested by then.
TEST_F(DeployScreensTest, CatalogAndRepositoryDeploy) {
  // A server card's Deploy opens the catalog for that server.
  {
    // This navigator has a scope of its own, so the server list and its catalog are gone before
    // the second catalog opens in `nav_`.
    Navigator servers;
    servers.resize(1000, 700);
    auto* list = new ServerListScreen(api_.get(), true, {});
    servers.setFirstPage(list);
    servers.show();
    ASSERT_TRUE(spinUntil([&] { return list->cardFor(serverId_) != nullptr; }));
    QTest::mouseClick(list->cardFor(serverId_)->deployButton(), Qt::LeftButton);
    auto* opened = dynamic_cast<CatalogScreen*>(servers.top());
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->title()->text().toStdString(), "Deploy to " + serverName_);
  }

  // The catalog of the real server: chips in category order, a sheet that checks.
  nav_.setFirstPage(new QWidget());
  nav_.show();
  auto stacks = nlohmann::json::parse(q_.Call("GET", "/api/stacks", 200));
  ASSERT_TRUE(stacks.is_array() && !stacks.empty());
  std::vector<StackSummary> list;
  // The reply is written out and parsed again as the app's own Json, so the expectations below
  // work on the same StackSummary objects the app would build. A stack that can't be read has no
  // value to dereference here.
  for (const auto& j : stacks) list.push_back(*StackSummary::fromJson(Json::parse(j.dump())));
  // Gets a value only if the catalog closes with a result. The plain pop at the end must leave it
  // empty.
  std::optional<QVariant> closedWith;
  auto* catalog = new CatalogScreen(api_.get(), serverId_, serverName_);
  nav_.push(catalog, [&](std::optional<QVariant> r) { closedWith = r; });
  ASSERT_TRUE(spinUntil([&] { return !catalog->loading(); }));
  // The expected chips are computed from the same list the server gives the catalog. With fewer
  // than two categories the chips aren't examined.
  auto categories = catalogCategories(list);
  if (categories.size() >= 2) {
    ASSERT_TRUE(catalog->chips());
    std::vector<QString> want = {"All"}, got;
    for (const auto& c : categories)
      want.push_back(QString::fromStdString(catalogCategoryLabel(c)));
    for (auto* chip : catalog->chips()->chips()) got.push_back(drawnText(chip->text()));
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(catalog->title()->text().toStdString(), "Deploy to " + serverName_);
  shot(&nav_, "deploy-catalog");
  const StackSummary* withParams = nullptr;
  // Takes the first stack with parameters, then lets any later one with more than one replace it.
  // For parameter counts 0, 1, 3, 2 the last stack is picked. The pointer leads into `list`, which
  // must not change from here on.
  for (const auto& st : list)
    if (!st.parameters.empty() && (!withParams || st.parameters.size() > 1)) withParams = &st;
  ASSERT_TRUE(withParams);
  QTest::mouseClick(catalog->cardFor(QString::fromStdString(withParams->id))
                        ->findChild<QPushButton*>("stackDeploy"),
                    Qt::LeftButton);
  DeployParamsSheet* sheet = nullptr;
  ASSERT_TRUE(spinUntil([&] { return (sheet = catalog->openSheet()) != nullptr; }));
  const auto& first = withParams->parameters.front();
  EXPECT_EQ(sheet->field(first.key)->text().toStdString(), first.defaultValue);
  // The equality works both ways: a secret is masked, and a parameter that isn't secret must be
  // readable.
  for (const auto& p : withParams->parameters)
    EXPECT_EQ(sheet->field(p.key)->edit()->echoMode() == QLineEdit::Password, p.secret) << p.key;
  sheet->field(first.key)->edit()->clear();
  // The error is read right after the click with no wait, so the sheet has to find the empty field
  // by itself before it sends anything.
  QTest::mouseClick(sheet->deployButton(), Qt::LeftButton);
  EXPECT_EQ(sheet->field(first.key)->errorText(), "Required");
  shot(&nav_, "deploy-catalog-sheet");
  // Dismissed: nothing is sent, the catalog stays.
  QTest::keyClick(BottomSheet::openOver(catalog), Qt::Key_Escape);
  drain();
  EXPECT_EQ(catalog->openSheet(), nullptr);
  EXPECT_EQ(nav_.top(), catalog);
  EXPECT_EQ(nlohmann::json::parse(q_.Call("GET", "/api/deployments", 200)).size(), 0u);
  nav_.maybePop();
  EXPECT_FALSE(closedWith);

  // A repository with a Dockerfile, reached over Git in a namespace of its own.
  auto host = NamespacedGitHost::Shared();
  VL_SKIP_UNLESS(host, "no network namespace here: " << host.error().Message());
  std::string repoName = prefix_ + "-hello";
  // The Dockerfile lies at the root of the repository. That makes "docker/Dockerfile" the wrong
  // path further down and "Dockerfile" the right one.
  ASSERT_TRUE((*host)->CreateRepo(repoName, "main", {{"Dockerfile", "FROM busybox:latest\n"}}));
  q_.Call("POST", "/api/git-repositories", 201,
          nlohmann::json{{"name", repoName},
                         {"provider", "generic"},
                         {"url", (*host)->URL(repoName)},
                         {"username", ""},
                         {"defaultBranch", "main"}}
              .dump());
  Navigator nav2;
  nav2.resize(1100, 760);
  auto* git = new GitRepositoriesScreen(api_.get(), true, [] {});
  nav2.setFirstPage(git);
  nav2.show();
  ASSERT_TRUE(spinUntil([&] { return git->cardFor(QString::fromStdString(repoName)) != nullptr; }));
  // Uses EXPECT, since a fatal assertion can't be used in a lambda that returns a value. The
  // dialog may thus come back null or not loaded, and the caller asserts both.
  auto openDialog = [&] {
    QTest::mouseClick(git->cardFor(QString::fromStdString(repoName))
                          ->findChild<QPushButton*>("deployFromRepository"),
                      Qt::LeftButton);
    auto* d = waitDialog<DeployFromRepositoryDialog>();
    EXPECT_TRUE(d && spinUntil([&] { return d->loaded(); }))
        << (d ? d->loadError().toStdString() : "");
    return d;
  };
  auto* d = openDialog();
  ASSERT_TRUE(d && d->loaded());
  // Nothing chosen yet: the error shows where it can be read.
  QTest::mouseClick(d->deployButton(), Qt::LeftButton);
  EXPECT_EQ(d->errorText(), "Name, branch, server, and a valid port are required.");
  testing::shotAtWidths(d, d->parentWidget()->window(), "deploy-from-repository-required");
  d->refs()->setCurrentIndex(d->refs()->findData("main"));
  d->servers()->setCurrentIndex(0);
  EXPECT_EQ(d->servers()->currentText().toStdString(), serverName_ + " (online)");
  d->dockerfile()->setText("docker/Dockerfile");
  shot(d, "deploy-from-repository");
  // A wrong Dockerfile path fails before any file exists.
  QTest::mouseClick(d->deployButton(), Qt::LeftButton);
  // The build of the request may take a while, so the text is read once the dialog is no longer
  // busy.
  ASSERT_TRUE(spinUntil([&] { return !d->errorText().isEmpty() && !d->busy(); }, 60000));
  EXPECT_TRUE(d->errorText().startsWith("Deployment failed: ApiException("))
      << d->errorText().toStdString();
  EXPECT_FALSE(d->errorText().contains("was created"));
  EXPECT_EQ(nlohmann::json::parse(q_.Call("GET", "/api/compose-files", 200)).size(), 0u);
  // The right one: a generated file and a deployment that builds it.
  d->dockerfile()->setText("Dockerfile");
  // Plain KEY=value text, which the deployment must store as the object {"GREETING":"hi"}.
  d->environment()->setPlainText("GREETING=hi");
  QTest::mouseClick(d->deployButton(), Qt::LeftButton);
  ASSERT_TRUE(waitSnack(git, "Deployment ", 90000)) << d->errorText().toStdString();
  std::string snack = snackBarHost(git)->history().back().toStdString();
  EXPECT_TRUE(snack.ends_with(" created. Build progress is in its logs.")) << snack;
  // Cuts the id out of the message: "Deployment " in front is 11 characters and the ending tested
  // above is 40, so a message of 87 characters yields an id of 36. A change in either wording
  // needs new numbers here.
  std::string id = snack.substr(11, snack.size() - 11 - 40);
  auto stored = deployment(id);
  EXPECT_EQ(stored["env"], nlohmann::json::parse(R"({"GREETING":"hi"})"));
  EXPECT_EQ(stored.value("gitRef", ""), "main");
  auto files = nlohmann::json::parse(q_.Call("GET", "/api/compose-files", 200));
  // One file after two presses: the failed attempt left none behind, and the generated file bears
  // the repository's name.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].value("name", ""), repoName);
  // The screen has to show the new file under the repository on its own; the test neither reopens
  // nor reloads it.
  ASSERT_TRUE(spinUntil([&] {
    return git->cardFor(QString::fromStdString(repoName)) &&
           shows(git, QString::fromStdString(repoName)) && git->findChild<QWidget*>("repoFile");
  }));
}

}  // namespace
}  // namespace vl::app
