// The governance tab against the real vl-quorlane and a real vl-agent on the
// test Docker Engine: requests made under real policies decided through the
// approvals queue by two admins and a viewer, a policy edited in its dialog
// and refused by the server, and the audit trail of real actions paged by
// scrolling.

#include <QApplication>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QTest>
#include <sstream>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include "app/features/deployments/deployment_status_screen.h"
#include "app/features/governance/git_report_screen.h"
#include "app/features/governance/governance_screen.h"
#include "app/tests/deploy_fixture.h"
#include "app/tests/quorlane_fixture.h"
#include "app/tests/screen_test_helpers.h"
#include "app/widgets/gui_test_util.h"
#include "app/widgets/screen_parts.h"
#include "internal/shared/gitsource/testsupport/netns_git_host.h"
#include "internal/shared/testsupport/idle_command.h"
#include "internal/shared/testsupport/skip.h"

namespace vl::app {
namespace {

using testing::await;
using testing::docker;
using testing::drain;
using testing::openDialogOf;
using testing::Quorlane;
using testing::shot;
using testing::shows;
using testing::spinUntil;

// Returns the first visible button under `w` whose text is exactly `text`, or null. Hidden buttons
// are passed over, so null also tells the tests that an action isn't offered on screen. Callers
// that click wait for the page or dialog first.
QPushButton* buttonOf(QWidget* w, const QString& text) {
  for (auto* b : w->findChildren<QPushButton*>())
    if (b->text() == text && b->isVisible()) return b;
  return nullptr;
}

// Compares whole lines, because a request tile joins its lines with newlines into a single label:
// a quoted comment is found even when it stands below "requested by ..." in the same label.
// Pending events are handled first, so the labels are read after updates already queued.
bool showsLine(QWidget* w, const QString& line) {
  drain();
  for (auto* l : w->findChildren<QLabel*>())
    if (l->isVisible() && l->text().split('\n').contains(line)) return true;
  return false;
}

// For lines whose end the test can't fix in advance, such as the text after "Next window: ". The
// prefix must open a line; the same words further along don't count.
bool showsLineStarting(QWidget* w, const QString& start) {
  drain();
  for (auto* l : w->findChildren<QLabel*>())
    if (l->isVisible())
      for (const auto& line : l->text().split('\n'))
        if (line.startsWith(start)) return true;
  return false;
}

template <class D>
D* waitDialog() {
  D* d = nullptr;
  spinUntil(
      [&] {
        return (d = openDialogOf<D>(QApplication::activeWindow()
                                        ? QApplication::activeWindow()
                                        : QApplication::topLevelWidgets().front())) != nullptr;
      },
      15000);
  return d;
}

// Answers the comment dialog with `comment` and `confirm`.
void answerComment(const QString& confirm, const QString& comment = {}) {
  AppDialog* d = nullptr;
  // The dialog is a top-level window of its own, so it is searched for among all of them by type,
  // object name and visibility rather than below the view that asked for it.
  ASSERT_TRUE(spinUntil([&] {
    for (auto* w : QApplication::topLevelWidgets())
      if (auto* a = dynamic_cast<AppDialog*>(w);
          a && a->isVisible() && a->objectName() == "commentDialog")
        d = a;
    return d != nullptr;
  }));
  // With no comment given the field stays untouched, so the request goes out with whatever the
  // dialog started with.
  if (!comment.isEmpty()) QTest::keyClicks(d->findChild<QPlainTextEdit*>("commentField"), comment);
  // The search is limited to the dialog, because the tile behind it can carry the same text:
  // "Approve" is both the tile's button and the confirming one.
  QTest::mouseClick(buttonOf(d, confirm), Qt::LeftButton);
}

// Looks through the whole history of the window's snack bars, so a message that has already left
// the screen still counts. An older message that matches ends the wait at once, which is why the
// predicates suit the point in the test where they are used.
bool waitSnack(QWidget* w, const std::function<bool(const QString&)>& match, int ms = 60000) {
  return spinUntil(
      [&] {
        for (const auto& s : snackBarHost(w)->history())
          if (match(s)) return true;
        return false;
      },
      ms);
}

// Signs in against a running server and nothing more, which is enough for the policy and audit
// tests. The members they use, `api_` for the app's client and `q_` for direct HTTP calls, come
// from the inherited fixture.
class GovernanceTest : public ::testing::Test, protected testing::DeploySystem {
 protected:
  void SetUp() override { StartSignedIn(); }
};

// Approvals need a deployment on a real agent.
class ApprovalsTest : public GovernanceTest {
 protected:
  // Each step needs the one before it: `deploy` uses the pushed image through `image_` and the
  // enrolled agent through `serverId_`. Without an engine or registry the test is skipped before a
  // server is started.
  void SetUp() override {
    RequireEngineAndRegistry();
    // A fatal failure or a skip inside a called function returns from that function alone, so the
    // result is checked after each step to keep the next one from running.
    if (HasFatalFailure() || IsSkipped()) return;
    GovernanceTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    PushImage("app-gov");
    if (HasFatalFailure()) return;
    Enroll();
  }
  // Stores a compose file that runs the pushed image with an idling command, then deploys it to
  // `environment`. The random suffix keeps the file names of several calls apart. Returns the
  // deployment's id, or an empty string when the reply has none.
  std::string deploy(const std::string& environment) {
    std::string compose = "services:\n  web:\n    image: " + image_ +
                          "\n    command: " + std::string(testsupport::kIdleComposeCommand) + "\n";
    auto file = nlohmann::json::parse(
        q_.Call("POST", "/api/compose-files", 201,
                nlohmann::json{{"name", "gov-" + RandomHex(3)}, {"content", compose}}.dump()));
    // Status 202 means the deployment was accepted, not that it runs; callers follow up with
    // `running`.
    auto created =
        nlohmann::json::parse(q_.Call("POST", "/api/deployments", 202,
                                      nlohmann::json{{"serverId", serverId_},
                                                     {"composeFileId", file.value("id", "")},
                                                     {"environment", environment}}
                                          .dump()));
    std::string id = created.value("deploymentId", "");
    deployments_.push_back(id);
    return id;
  }
  // Waits until the deployment's first rollout ended; false when it failed.
  bool running(const std::string& id) {
    // Declared outside the polling lambda so that the last phase seen is still there when the wait
    // ends, whether by success, failure or timeout.
    std::string phase;
    spinUntil(
        [&] {
          auto r = q_.Fetch("GET", "/api/deployments/" + id);
          if (!r || r->status != 200) return false;
          // This form of parse gives a discarded value on bad JSON instead of throwing. A
          // discarded value isn't an object, so the poll just tries again.
          auto j = nlohmann::json::parse(r->body, nullptr, false);
          if (!j.is_object()) return false;
          phase = j.value("phase", "");
          // A failed rollout ends the wait early instead of using up the 150 seconds. "running"
          // counts only once a first revision exists.
          return phase == "failed" || (j.value("currentRevision", 0) >= 1 && phase == "running");
        },
        150000);
    return phase == "running";
  }
  std::vector<std::string> deployments_;
};

// Follows requests for one staging deployment through each outcome: refused self-approval,
// approval by a second admin, rejection with a reason, and a viewer's attempt to cancel. Every
// request is a redeploy of the same deployment, so the last check can open any tile and expect the
// same id.
TEST_F(ApprovalsTest, DecidedByAnotherAdminRejectedAndCancelledByAViewer) {
  const std::string id = deploy("staging");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(running(id)) << q_.Logs();
  // Set only after the first rollout has ended, so that rollout isn't held back. From here on a
  // redeploy waits, and the user who asked for it can't approve it.
  q_.Call("PUT", "/api/environment-policies/staging", 204,
          R"({"requireApproval":true,"allowSelfApproval":false})");
  // Any status below 300 will do, since the server takes the request even though the rollout has
  // to wait. The body is printed when it doesn't.
  auto redeploy = [&] {
    auto r = q_.Fetch("POST", "/api/deployments/" + id + "/redeploy", "{}");
    ASSERT_TRUE(r);
    ASSERT_LT(r->status, 300) << r->body;
  };
  redeploy();

  Navigator nav;
  auto* screen = new GovernanceScreen(api_.get(), true);
  nav.setFirstPage(screen);
  nav.resize(1280, 800);
  nav.show();
  // Approvals is the section the screen opens with, so no `select` is needed. The cast gives null
  // if another view is shown, which the next line catches.
  auto* view = dynamic_cast<ApprovalsView*>(screen->view());
  ASSERT_TRUE(view);
  ASSERT_TRUE(spinUntil([&] { return shows(view, "Waiting (1)"); }));
  EXPECT_TRUE(buttonOf(view, "Approve") && buttonOf(view, "Reject") && buttonOf(view, "Cancel"));
  // Open requests are laid out before decided ones, so with one waiting request the first tile is
  // the redeploy just made.
  EXPECT_TRUE(shows(view, "Redeploy \u2014 " + qs(view->tiles()[0]->request().sourceName)));
  shot(&nav, "governance-approvals");

  // The requester may not approve: the server's refusal, then a reload.
  const size_t before = q_.Fetch("GET", "/api/deployment-requests") ? 1 : 0;
  (void)before;
  // This screen is signed in as the user who asked for the redeploy, and the policy forbids
  // self-approval. The button is offered all the same, because the view looks only at the admin
  // role and the request's status.
  QTest::mouseClick(buttonOf(view, "Approve"), Qt::LeftButton);
  answerComment("Approve");
  ASSERT_TRUE(waitSnack(view, [](const QString& s) { return s.startsWith("Failed: "); }));
  // Both flags are needed: the view stops being busy and then starts to reload the list, so not
  // being busy alone would let the test read the old page.
  ASSERT_TRUE(spinUntil([&] { return !view->busy() && !view->loading(); }));
  EXPECT_TRUE(shows(view, "Waiting (1)"));

  // Another admin approves.
  std::string otherEmail;
  // A second user with a client of its own, so its approval counts as another admin's. The address
  // is kept to find it in the decision text later.
  auto other = userClient("admin", &otherEmail);
  {
    // The inner scope closes the second window before the first one is checked again. It also goes
    // before `other`, the client its screen uses.
    Navigator nav2;
    auto* s2 = new GovernanceScreen(other.get(), true);
    nav2.setFirstPage(s2);
    nav2.resize(1000, 700);
    nav2.show();
    auto* v2 = dynamic_cast<ApprovalsView*>(s2->view());
    ASSERT_TRUE(spinUntil([&] { return buttonOf(v2, "Approve") != nullptr; }));
    QTest::mouseClick(buttonOf(v2, "Approve"), Qt::LeftButton);
    answerComment("Approve", "ship it");
    ASSERT_TRUE(spinUntil([&] { return shows(v2, "Waiting (0)") && !v2->busy(); }));
    // Any message is accepted here; the text describes the outcome the server reports, which the
    // test doesn't pin down.
    ASSERT_TRUE(waitSnack(v2, [](const QString&) { return true; }));
  }
  // The first screen isn't told about decisions made elsewhere, so it has to load the list again
  // to move the request to the decided part.
  view->refresh();
  ASSERT_TRUE(spinUntil([&] {
    return showsLineStarting(view, "requested by ") && showsLine(view, "\u201cship it\u201d");
  }));
  EXPECT_TRUE(shows(view, "Recently decided"));
  EXPECT_TRUE(showsLineStarting(view, "requested by " + qs(q_.Email())));
  bool decidedBy = false;
  // The name stands inside a label of several joined lines, so a search for contained text is used
  // instead of a match on a whole line.
  for (auto* l : view->findChildren<QLabel*>())
    if (l->isVisible() && l->text().contains("decided by " + qs(otherEmail))) decidedBy = true;
  EXPECT_TRUE(decidedBy);

  // A rejection with its reason.
  ASSERT_TRUE(running(id));
  redeploy();
  view->refresh();
  // Waits for the button as well as the count, because the next line clicks it without a null
  // check.
  ASSERT_TRUE(spinUntil([&] { return shows(view, "Waiting (1)") && buttonOf(view, "Reject"); }));
  QTest::mouseClick(buttonOf(view, "Reject"), Qt::LeftButton);
  answerComment("Reject", "not during the sale");
  // No refresh is needed this time: the view reloads by itself after each of its own actions.
  ASSERT_TRUE(spinUntil([&] { return showsLine(view, "\u201cnot during the sale\u201d"); }));
  bool rejectedBy = false;
  for (auto* l : view->findChildren<QLabel*>())
    if (l->isVisible() && l->text().contains("rejected by " + qs(q_.Email()))) rejectedBy = true;
  EXPECT_TRUE(rejectedBy);

  // A viewer sees only "Cancel", and cancels.
  redeploy();
  auto viewer = userClient("viewer");
  {
    Navigator nav3;
    // False makes this a non-admin screen with two sections, Approvals and Environments.
    auto* s3 = new GovernanceScreen(viewer.get(), false);
    nav3.setFirstPage(s3);
    nav3.resize(1000, 700);
    nav3.show();
    // Index 2 is the audit trail for admins. Here the control has just the indices 0 and 1, so the
    // selection must stay on Approvals and the view must remain.
    s3->select(2);
    EXPECT_EQ(s3->sections()->selected(), 0) << "no audit trail for viewers";
    auto* v3 = dynamic_cast<ApprovalsView*>(s3->view());
    ASSERT_TRUE(spinUntil([&] { return shows(v3, "Waiting (1)"); }));
    // "Cancel" is added to each open request, while the other two need the admin flag.
    EXPECT_TRUE(buttonOf(v3, "Cancel"));
    EXPECT_FALSE(buttonOf(v3, "Approve"));
    EXPECT_FALSE(buttonOf(v3, "Reject"));
    QTest::mouseClick(buttonOf(v3, "Cancel"), Qt::LeftButton);
    answerComment("Cancel request");
    // Idle means that the answer has come and the reloaded list is on the page, so the count read
    // below is the final one.
    ASSERT_TRUE(spinUntil([&] { return !v3->busy() && !v3->loading(); }));
    drain();
    if (!shows(v3, "Waiting (0)")) {
      // The server keeps cancelling to admins and requesters: its refusal shows.
      EXPECT_TRUE(waitSnack(v3, [](const QString& s) { return s.startsWith("Failed: "); }));
    }
  }

  // A tile opens the deployment's status screen.
  view->refresh();
  // After a refresh the old page stays until the reply, so the load must be over before a tile is
  // picked; a replaced tile would be a stale pointer.
  ASSERT_TRUE(spinUntil([&] { return !view->loading() && !view->tiles().empty(); }));
  // The point lies near the tile's left edge, well away from the action buttons on the right,
  // which would take the click for themselves.
  QTest::mouseClick(view->tiles().back(), Qt::LeftButton, {}, QPoint(40, 12));
  DeploymentStatusScreen* status = nullptr;
  ASSERT_TRUE(
      spinUntil([&] { return (status = dynamic_cast<DeploymentStatusScreen*>(nav.top())); }));
  EXPECT_EQ(status->deploymentId(), id);
}

TEST_F(ApprovalsTest, GitReportByDeploymentAndByEnvironmentWithExports) {
  using gitsource::testsupport::NamespacedGitHost;
  // Where the host can't be set up on this machine, the test is skipped with the reason instead of
  // failing.
  auto host = NamespacedGitHost::Shared();
  VL_SKIP_UNLESS(host, "no network namespace here: " << host.error().Message());
  const std::string repoName = "report-" + RandomHex(3);
  const std::string compose = "services:\n  web:\n    image: " + image_ +
                              "\n    command: " + std::string(testsupport::kIdleComposeCommand) +
                              "\n";
  auto head = (*host)->CreateRepo(repoName, "main", {{"compose.yaml", compose}});
  ASSERT_TRUE(head) << head.error().Message();
  auto repo =
      await(api_->createGitRepository(repoName, "generic", (*host)->URL(repoName), "", "", "main"));
  ASSERT_TRUE(repo) << repo.error().toString();
  auto file =
      await(api_->importGitComposeFile(repo->repository.id, repoName, "compose.yaml", "main"));
  ASSERT_TRUE(file) << file.error().toString();
  // Both environments deploy the same imported file at the first commit. That makes one app with
  // two equal cells in the matrix checked further down.
  for (const char* env : {"development", "staging"}) {
    auto created = nlohmann::json::parse(q_.Call(
        "POST", "/api/deployments", 202,
        nlohmann::json{{"serverId", serverId_}, {"composeFileId", file->id}, {"environment", env}}
            .dump()));
    deployments_.push_back(created.value("deploymentId", ""));
    ASSERT_TRUE(running(deployments_.back())) << q_.Logs();
  }
  // Appending a comment line makes a real commit without changing the services. Both deployments
  // were made before it, so each is exactly one commit behind.
  auto next = (*host)->Commit(repoName, "main", {{"compose.yaml", compose + "# bump\n"}},
                              "Bump the web service");
  ASSERT_TRUE(next) << next.error().Message();

  // The exports are written below the home directory, so it is swapped for a temporary one. It
  // starts empty, without a Downloads folder, and the first export depends on that.
  QTemporaryDir home;
  const QByteArray oldHome = qgetenv("HOME"), oldConfig = qgetenv("XDG_CONFIG_HOME");
  qputenv("HOME", home.path().toUtf8());
  qputenv("XDG_CONFIG_HOME", (home.path() + "/.config").toUtf8());
  // Puts the variables back on every way out of the test, including an ASSERT that returns early.
  // It is declared after `home`, so it runs before the temporary directory is removed.
  struct Restore {
    QByteArray h, c;
    ~Restore() {
      qputenv("HOME", h);
      qputenv("XDG_CONFIG_HOME", c);
    }
  } restore{oldHome, oldConfig};

  Navigator nav;
  auto* screen = new GitReportScreen(api_.get(), true);
  nav.setFirstPage(screen);
  nav.resize(1280, 860);
  nav.show();
  // The condition also acts: whenever no load is under way and two rows aren't listed yet, it
  // clicks the check button again. The test on `loading` keeps it from clicking into a running
  // check.
  ASSERT_TRUE(spinUntil(
      [&] {
        if (screen->loading()) return false;
        if (screen->listedRows().size() == 2) return true;
        QTest::mouseClick(screen->checkButton(), Qt::LeftButton);
        return false;
      },
      90000));
  EXPECT_TRUE(shows(screen, "linked to Git"));
  for (const auto& r : screen->listedRows()) {
    EXPECT_EQ(r.status, "behind") << r.error;
    EXPECT_EQ(r.gapLabel(), "1 commit");
  }
  // A tap on the first row's header opens it.
  GitReportList* list = screen->list();
  // An item view receives its mouse events on the viewport, so the click goes there, in viewport
  // coordinates taken from the row's rectangle.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                    list->visualRect(list->reportModel()->index(0)).topLeft() + QPoint(30, 12));
  GitReportTile* tile = nullptr;
  // The tile pointer is read again at each poll, since `tileAt` can give null before the row has
  // its widget.
  ASSERT_TRUE(spinUntil([&] {
    tile = list->tileAt(0);
    return tile && tile->expanded() && tile->openButton()->isVisible();
  }));
  // The report shows commits by their first seven characters: the deployed one is the commit the
  // repository was created with, the latest is the bump.
  EXPECT_TRUE(showsLineStarting(tile, "Deployed: " + qs(head->substr(0, 7))));
  EXPECT_TRUE(showsLineStarting(tile, "Latest: " + qs(next->substr(0, 7))));
  EXPECT_TRUE(shows(tile, "Not deployed yet"));
  EXPECT_TRUE(shows(tile, "Bump the web service"));
  shot(&nav, "git-report-by-deployment-1280");
  nav.resize(500, 860);
  shot(&nav, "git-report-by-deployment-500");
  // Back to the wide window, because the checks that follow are meant for that width.
  nav.resize(1280, 860);
  testing::shotAtWidths(screen, &nav, "git-report-by-deployment");
  // The commit lines: a gap between the label column and the commit.
  for (QWidget* line : tile->findChildren<QWidget*>("commitSummaryLine")) {
    auto labels = line->findChildren<QLabel*>();
    ASSERT_GE(labels.size(), 2);
    const QLabel* label = labels[0];
    // Measured from the drawn text and not from the label's width, which may include empty space.
    // A label at x 0 with 60 px of text needs its commit at 68 or further right.
    const int textEnd = label->x() + label->fontMetrics().horizontalAdvance(label->text());
    EXPECT_GE(labels[1]->x() - textEnd, 8) << label->text().toStdString();
  }

  // By deployment into Documents (no Downloads folder yet), bytes as the report's rows.
  ASSERT_TRUE(screen->exportButton()->isEnabled());
  QTest::mouseClick(screen->exportButton(), Qt::LeftButton);
  // Gives an empty string before the first message, so the waits below can test its text without a
  // check for an empty history.
  auto lastSnack = [&] {
    const auto& h = snackBarHost(screen)->history();
    return h.empty() ? QString() : h.back();
  };
  ASSERT_TRUE(spinUntil([&] { return lastSnack().startsWith("CSV saved to "); }))
      << lastSnack().toStdString();
  // "CSV saved to " is 13 characters long, so what remains is the path.
  const QString path = lastSnack().mid(13);
  EXPECT_TRUE(path.startsWith(home.path() + "/Documents/git-report-")) << path.toStdString();
  QFile saved(path);
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  std::vector<GitReportRow> rows;
  // These rows are kept for the matrix checks too, where the grouping and the expected CSV are
  // computed from them.
  rows = screen->listedRows();
  EXPECT_EQ(saved.readAll().toStdString(), gitReportCsv(rows));

  // By environment: a table at 720 px, cards at 719; the cell's promotion sentence.
  screen->setByEnvironment(true);
  GitEnvironmentMatrix* m = nullptr;
  // A matrix that hasn't been laid out has no width, and the choice between table and cards
  // depends on the width.
  ASSERT_TRUE(spinUntil([&] { return (m = screen->matrix()) != nullptr && m->width() > 0; }));
  EXPECT_TRUE(m->showsTable());
  shot(&nav, "git-report-by-environment-table");
  // The matrix itself is resized to hit the limit exactly, since a window size would have to allow
  // for whatever lies around it.
  m->resize(720, m->height());
  EXPECT_TRUE(m->showsTable());
  m->resize(719, m->height());
  EXPECT_FALSE(m->showsTable());
  nav.resize(719, 860);
  drain();
  EXPECT_FALSE(m->showsTable());
  shot(&nav, "git-report-by-environment-cards");
  nav.resize(500, 860);
  drain();
  shot(&nav, "git-report-by-environment-500");
  nav.resize(1280, 860);
  // Both deployments come from one compose file, so they group into a single app.
  auto apps = groupGitReportByApp(rows);
  ASSERT_EQ(apps.size(), 1u);
  m->showCell(apps[0], "staging");
  CellDetailsDialog* cell = nullptr;
  ASSERT_TRUE(spinUntil([&] {
    for (auto* w : QApplication::topLevelWidgets())
      if (auto* d = dynamic_cast<CellDetailsDialog*>(w); d && d->isVisible()) cell = d;
    return cell != nullptr;
  }));
  // Staging and Development both still run the first commit. The bump exists on main alone, which
  // gives the next line its heading.
  EXPECT_TRUE(shows(cell, "Staging runs the same commit as Development."));
  EXPECT_TRUE(shows(cell, "On main but not in Staging"));
  shot(cell, "git-report-cell-details");
  QTest::mouseClick(buttonOf(cell, "Close"), Qt::LeftButton);
  drain();

  // By environment into Downloads once there is one.
  ASSERT_TRUE(QDir().mkpath(home.path() + "/Downloads"));
  QTest::mouseClick(screen->exportButton(), Qt::LeftButton);
  // The previous export's message is still the last one at this point, so the wait looks for the
  // new folder and file name rather than for "CSV saved to ".
  ASSERT_TRUE(spinUntil([&] {
    return lastSnack().contains("/Downloads/git-report-by-environment-");
  })) << lastSnack().toStdString();
  QFile matrixFile(lastSnack().mid(13));
  ASSERT_TRUE(matrixFile.open(QIODevice::ReadOnly));
  EXPECT_EQ(matrixFile.readAll().toStdString(), gitMatrixCsv(apps, gitReportEnvironments(rows)));

  // "Open deployment" in the list opens its status screen.
  screen->setByEnvironment(false);
  // The tile opened before is still open.
  ASSERT_TRUE(spinUntil([&] { return screen->tiles().size() == 1; }));
  // Taken anew from the screen, as the list was left and shown again since the earlier pointer was
  // stored.
  tile = screen->tiles()[0];
  ASSERT_TRUE(tile->openButton()->isVisible());
  QTest::mouseClick(tile->openButton(), Qt::LeftButton);
  DeploymentStatusScreen* status = nullptr;
  ASSERT_TRUE(
      spinUntil([&] { return (status = dynamic_cast<DeploymentStatusScreen*>(nav.top())); }));
  EXPECT_EQ(status->deploymentId(), tile->row().deploymentId);
}

TEST_F(GovernanceTest, PolicyEditedInItsDialog) {
  Navigator nav;
  auto* screen = new GovernanceScreen(api_.get(), true);
  nav.setFirstPage(screen);
  nav.resize(1280, 860);
  nav.show();
  screen->select(1);
  auto* view = dynamic_cast<EnvironmentPoliciesView*>(screen->view());
  ASSERT_TRUE(view);
  ASSERT_TRUE(spinUntil([&] { return shows(view, "Production"); }));
  EXPECT_TRUE(shows(view, "No restrictions"));
  // The production card's edit button.
  QToolButton* edit = nullptr;
  // Every card has a button named "editPolicy", so the card is found by its title first and the
  // button is then searched inside that card.
  for (auto* card : view->findChildren<QFrame*>("policyCard"))
    for (auto* l : card->findChildren<QLabel*>())
      if (l->text() == "Production") edit = card->findChild<QToolButton*>("editPolicy");
  ASSERT_TRUE(edit);
  QTest::mouseClick(edit, Qt::LeftButton);
  PolicyDialog* d = nullptr;
  ASSERT_TRUE(spinUntil([&] {
    for (auto* w : QApplication::topLevelWidgets())
      if (auto* p = dynamic_cast<PolicyDialog*>(w); p && p->isVisible()) d = p;
    return d != nullptr;
  }));
  // Approval off hides the self-approval switch, which keeps its value.
  Switch* approval = d->toggle("Require approval");
  Switch* self = d->toggle("Requesters may approve their own changes");
  // The stored policy may start either way, so both switches are brought to on. Approval comes
  // first, because the self-approval row is visible only while approval is on.
  if (!approval->isChecked()) QTest::mouseClick(approval, Qt::LeftButton);
  if (!self->isChecked()) QTest::mouseClick(self, Qt::LeftButton);
  QTest::mouseClick(approval, Qt::LeftButton);
  EXPECT_FALSE(self->isVisible());
  QTest::mouseClick(approval, Qt::LeftButton);
  EXPECT_TRUE(self->isVisible() && self->isChecked());
  if (!d->toggle("Only allow changes in maintenance windows")->isChecked())
    QTest::mouseClick(d->toggle("Only allow changes in maintenance windows"), Qt::LeftButton);
  QTest::mouseClick(buttonOf(d, "Add window"), Qt::LeftButton);
  ASSERT_EQ(d->windows().size(), 1u);
  WindowEditor* w = d->windows()[0];
  // A new window starts as Saturday and Sunday, 02:00 to 04:00. Day 0 is Sunday and day 6 is
  // Saturday, and an end after the start leaves the note at plain "UTC".
  EXPECT_TRUE(w->dayChip(0)->isChecked() && w->dayChip(6)->isChecked());
  EXPECT_EQ(w->note()->text(), "UTC");
  // A second window from 22:00 to 02:00 ends the next day; the picker sets 07:05.
  QTest::mouseClick(buttonOf(d, "Add window"), Qt::LeftButton);
  WindowEditor* night = d->windows()[1];
  // Goes through the real picker for one field: a click opens it, the time is set on its editor
  // and "OK" writes it back. The final drain lets the dialog close, so the next call doesn't find
  // this one still visible.
  auto pickTime = [&](QLineEdit* field, QTime t) {
    QTest::mouseClick(field, Qt::LeftButton);
    TimePickerDialog* p = nullptr;
    ASSERT_TRUE(spinUntil([&] {
      for (auto* top : QApplication::topLevelWidgets())
        if (auto* x = dynamic_cast<TimePickerDialog*>(top); x && x->isVisible()) p = x;
      return p != nullptr;
    }));
    p->editor()->setTime(t);
    QTest::mouseClick(buttonOf(p, "OK"), Qt::LeftButton);
    drain();
  };
  pickTime(night->startField(), QTime(22, 0));
  pickTime(night->endField(), QTime(2, 0));
  EXPECT_EQ(night->note()->text(), "UTC, ends the next day");
  // Single digits show that the field pads them: hour 7 and minute 5 become "07:05".
  pickTime(night->endField(), QTime(7, 5));
  EXPECT_EQ(night->endField()->text(), "07:05");
  QTest::mouseClick(night->dayChip(0), Qt::LeftButton);  // Sunday off: Saturday only
  shot(d, "governance-policy-dialog");

  // A window without days is refused by the server: the dialog stays with its text.
  QTest::mouseClick(night->dayChip(6), Qt::LeftButton);
  QTest::mouseClick(d->saveButton(), Qt::LeftButton);
  // The refusal is complete when the error is shown and Save can be pressed again; the dialog sets
  // both after the server's answer.
  ASSERT_TRUE(spinUntil([&] { return !d->errorText().isEmpty() && d->saveButton()->isEnabled(); }))
      << "the server took a window without days";
  EXPECT_TRUE(d->isVisible());
  // Saturday goes back on, which leaves this window valid with one day.
  QTest::mouseClick(night->dayChip(6), Qt::LeftButton);
  // A saved dialog closes and is deleted, perhaps before the next look at it.
  QPointer<PolicyDialog> saved(d);
  QTest::mouseClick(d->saveButton(), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return !saved || !saved->isVisible(); }))
      << saved->errorText().toStdString();
  // The default days are given as Saturday, Sunday, but the editor reads its chips from Sunday on,
  // so the saved order is 0, 6 and the card says "Sun, Sat".
  ASSERT_TRUE(spinUntil([&] { return showsLine(view, "Window: Sun, Sat 02:00\u201304:00 UTC"); }));
  EXPECT_TRUE(showsLine(view, "Window: Sat 22:00\u201307:05 UTC"));
  EXPECT_TRUE(shows(view, "Approval required"));
  EXPECT_TRUE(shows(view, "Maintenance window"));
  // Which of the two lines appears depends on when the test runs, so either is accepted.
  EXPECT_TRUE(showsLineStarting(view, "Next window: ") ||
              showsLine(view, "Inside a maintenance window now"));
  shot(&nav, "governance-policies");
  // Reads the policy back from the server, to check what was stored and not just what the cards
  // show.
  auto stored = await(api_->listEnvironmentPolicies());
  ASSERT_TRUE(stored);
  for (const auto& p : *stored)
    if (p.environment == "production") {
      ASSERT_EQ(p.maintenanceWindows.size(), 2u);
      EXPECT_EQ(p.maintenanceWindows[0].days, (std::vector<int64_t>{0, 6}));
      EXPECT_EQ(p.maintenanceWindows[1].end, "07:05");
      EXPECT_TRUE(p.allowSelfApproval) << "the hidden switch kept its value";
    }
}

TEST_F(GovernanceTest, AuditTrailPagesByScrolling) {
  const std::string prefix = "audit-" + RandomHex(3) + "-";
  // Each created file leaves one audit event. 150 of them are more than the first page of 100 and
  // leave a remainder for a second one.
  for (int i = 0; i < 150; ++i)
    q_.Call("POST", "/api/compose-files", 201,
            nlohmann::json{{"name", prefix + std::to_string(i)},
                           {"content", "services:\n  web:\n    image: busybox\n"}}
                .dump());
  Navigator nav;
  auto* screen = new GovernanceScreen(api_.get(), true);
  nav.setFirstPage(screen);
  nav.resize(1280, 800);
  nav.show();
  screen->select(2);
  auto* view = dynamic_cast<AuditTrailView*>(screen->view());
  ASSERT_TRUE(view);
  ASSERT_TRUE(
      spinUntil([&] { return view->pager().events().size() == 100 && !view->pager().loading(); }));
  EXPECT_EQ(view->requestsSent(), 1);
  shot(&nav, "governance-audit");
  // Scrolled to within 300 px of the end: the next page, then the end.
  QScrollBar* bar = view->list()->verticalScrollBar();
  // 400 px from the end is outside the 300 px limit and must send nothing; 250 px, a few lines
  // below, is inside it.
  bar->setValue(bar->maximum() - 400);
  drain();
  EXPECT_EQ(view->requestsSent(), 1) << "not near the end yet";
  bar->setValue(bar->maximum() - 250);
  ASSERT_TRUE(
      spinUntil([&] { return view->pager().events().size() >= 150 && !view->pager().loading(); }));
  EXPECT_TRUE(view->pager().reachedEnd());
  // Scrolling to the very bottom after the end was reached must not send a third request.
  bar->setValue(bar->maximum());
  drain();
  EXPECT_EQ(view->requestsSent(), 2);
  size_t ours = 0;
  for (const auto& e : view->pager().events())
    if (e.summary.find(prefix) != std::string::npos) ++ours;
  EXPECT_EQ(ours, 150u);

  // The entity filter and the search.
  view->entityFilter()->choose(std::string("compose_file"));
  // `choose` sets the selection, and `activated`, Qt's signal for a choice by the user, is sent by
  // hand so that the view reacts.
  Q_EMIT view->entityFilter()->activated(view->entityFilter()->currentIndex());
  ASSERT_TRUE(spinUntil([&] { return !view->pager().loading(); }));
  // All 150 files match this filter, but a new filter starts again with one page of 100.
  EXPECT_EQ(view->pager().events().size(), 100u);
  for (const auto& e : view->pager().events()) EXPECT_EQ(e.entityType, "compose_file");
  view->entityFilter()->choose(std::string("user"));
  Q_EMIT view->entityFilter()->activated(view->entityFilter()->currentIndex());
  ASSERT_TRUE(spinUntil([&] { return !view->pager().loading(); }));
  EXPECT_TRUE(view->pager().events().empty()) << "no user was changed";
  view->entityFilter()->choose(std::nullopt);
  Q_EMIT view->entityFilter()->activated(0);
  // "149" is the highest number and matches a single event. A search ending in "14" would also
  // find 140 to 149.
  QTest::keyClicks(view->searchField(), qs(prefix + "149"));
  QTest::keyClick(view->searchField(), Qt::Key_Return);
  // Clearing the filter started a load of its own, so the end of loading isn't enough; the count
  // of one tells that the search result has arrived.
  ASSERT_TRUE(
      spinUntil([&] { return !view->pager().loading() && view->pager().events().size() == 1; }));
  EXPECT_EQ(view->pager().events()[0].entityType, "compose_file");
  // The first admin's own sessions are password sessions, not local ones.
  EXPECT_EQ(view->pager().events()[0].actor(), q_.Email());
}

}  // namespace
}  // namespace vl::app
