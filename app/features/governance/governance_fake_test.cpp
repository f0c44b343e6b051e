// The governance and Git report screens against the fake server, for what the
// real server cannot be steered into: a failed report, rows whose check or
// details failed or whose commit left the branch, a failed audit page, a
// reload during a running page, more than 50 decided requests, a failed save.

#include <QApplication>
#include <QDir>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "app/features/governance/git_report_screen.h"
#include "app/features/governance/governance_screen.h"
#include "app/tests/screen_test_helpers.h"
#include "app/widgets/gui_test_util.h"
#include "app/widgets/navigator.h"
#include "app/widgets/scaffold.h"
#include "app/widgets/screen_parts.h"

namespace vl::app {
namespace {

using nlohmann::json;
using testing::drain;
using testing::FakeServer;
using testing::Response;
using testing::RouteTable;
using testing::serveRoutes;
using testing::shot;
using testing::showsText;
using testing::spinUntil;

json commitJson(const std::string& hash, const std::string& message, const std::string& date) {
  return {{"hash", hash}, {"message", message}, {"author", "Ann"}, {"date", date}};
}

// The two commits differ whatever the status is, so a row made as up_to_date shows that the screen
// goes by the status and does not compare hashes.
json rowJson(const std::string& id, const std::string& env, const std::string& status) {
  return {{"deploymentId", id},
          {"composeFileId", "f-" + id},
          {"sourceName", "app-" + id},
          {"serverName", "edge"},
          {"environment", env},
          {"phase", "running"},
          {"repository", "http://127.0.0.1/repo.git"},
          {"ref", "main"},
          {"status", status},
          {"deployedCommit", "1111111aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
          {"latestCommit", "2222222bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"}};
}

// The members' order matters: api takes its address from server, so server comes first.
// Destruction runs backwards, so nav goes before the api that its pages use.
struct Fixture {
  Fixture() {
    // Hooked up while the table is still empty; tests fill it afterwards and may swap an answer in
    // the middle of a run.
    serveRoutes(server, routes);
    api.token = "t";
    nav.resize(1280, 860);
  }
  FakeServer server;
  RouteTable routes;
  ApiClient api{server.baseUrl()};
  Navigator nav;
};

TEST(GitReportFake, FailedReportRetries) {
  Fixture f;
  f.routes["GET /api/deployments/git-report"] = {500, "git report failed"};
  auto* screen = new GitReportScreen(&f.api, true);
  f.nav.setFirstPage(screen);
  f.nav.show();
  ASSERT_TRUE(spinUntil([&] { return showsText(screen, "Couldn't load the Git report"); }));
  EXPECT_FALSE(screen->exportButton()->isEnabled());
  // Swapped only after the error is on screen, so the first request surely got the 500 and the
  // retry gets a valid but empty report.
  f.routes["GET /api/deployments/git-report"] = {
      200, json{{"checkedAt", "2026-03-03T09:05:00Z"}, {"deployments", json::array()}}.dump()};
  // The first button found is only a starting value. The loop looks for the visible Retry button,
  // and the assertion after it stops the test if there was none.
  auto* retry = testing::find<QPushButton>(screen);
  for (auto* b : screen->findChildren<QPushButton*>())
    if (b->text() == "Retry" && b->isVisible()) retry = b;
  ASSERT_TRUE(retry && retry->text() == "Retry");
  QTest::mouseClick(retry, Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return showsText(screen, "No deployments are linked to Git"); }));
  // One request from the first show and one from Retry; the redraws in between send nothing.
  EXPECT_EQ(f.server.count("GET /api/deployments/git-report"), 2u);
  // A successful report without rows leaves the export off just as the failed one did.
  EXPECT_FALSE(screen->exportButton()->isEnabled());
}

TEST(GitReportFake, RowsThatCouldNotBeChecked) {
  Fixture f;
  // Four rows, one per case: a failed check, missing commit details, a deployed commit gone from
  // the branch, and a plain up-to-date row that the default filter hides.
  json failed = rowJson("a", "production", "error");
  failed["error"] = "repository unreachable";
  json noDetails = rowJson("b", "staging", "behind");
  noDetails["detailError"] = "commit history timed out";
  noDetails["commitsBehind"] =
      json::array({commitJson("2222222bbbb", "new", "2026-03-02T08:00:00Z")});
  // Behind, yet the deployed commit is not in the branch's history any more.
  json gone = rowJson("c", "development", "behind");
  gone["latestCommitInfo"] = commitJson("2222222bbbb", "rewritten", "2026-03-02T08:00:00Z");
  json fine = rowJson("d", "test", "up_to_date");
  f.routes["GET /api/deployments/git-report"] = {
      200, json{{"checkedAt", "2026-03-03T09:05:00Z"},
                {"deployments", json::array({failed, noDetails, gone, fine})}}
               .dump()};
  auto* screen = new GitReportScreen(&f.api, true);
  f.nav.setFirstPage(screen);
  f.nav.show();
  // Three of the four rows, because "Only not up to date" starts switched on and leaves out row d.
  ASSERT_TRUE(spinUntil([&] { return screen->listedRows().size() == 3; }));
  EXPECT_TRUE(showsText(screen, "can't check"));  // the summary chip
  // Rows are painted until opened; an open row is a tile with the same header.
  EXPECT_TRUE(screen->tiles().empty());
  // listedRows() returns a copy, so opening rows can't disturb the loop.
  for (const auto& r : screen->listedRows()) screen->setRowExpanded(r.deploymentId, true);
  drain();
  ASSERT_EQ(screen->tiles().size(), 3u);
  EXPECT_TRUE(showsText(screen, "Couldn't check: repository unreachable"));
  bool pill = false;
  // The pill's own label is compared, with a capital C; the summary chip checked above has the
  // lower-case text and would not prove that the tile shows the state.
  for (auto* w : screen->findChildren<QWidget*>())
    if (auto* p = dynamic_cast<StatusPill*>(w); p && p->label() == "Can't check") pill = true;
  EXPECT_TRUE(pill);
  EXPECT_TRUE(showsText(screen, "Commit details unavailable: commit history timed out"));
  EXPECT_TRUE(showsText(screen, qs(gitMissingCommitSentence("main"))));
  shot(f.nav.window(), "git-report-failures");
  // Turning the chip off lists the up-to-date row too.
  QTest::mouseClick(screen->onlyStaleChip(), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return screen->listedRows().size() == 4; }));
  // The three rows opened before stay open; the new one is closed.
  EXPECT_EQ(screen->tiles().size(), 3u);
  // A tap on a tile's header closes it; a tap on a painted row opens it.
  GitReportTile* first = screen->tiles()[0];
  // Copied before the click, because the tile may not outlive its closing; first isn't used after
  // it.
  const std::string firstId = first->row().deploymentId;
  QTest::mouseClick(first, Qt::LeftButton, {}, QPoint(30, 10));
  drain();
  ASSERT_EQ(screen->tiles().size(), 2u);
  GitReportList* list = screen->list();
  // The painted row is found by id, and -1 stays if it has left the list, which the assertion
  // below catches before the index is used.
  int firstRow = -1;
  for (int k = 0; k < list->reportModel()->rowCount(); ++k)
    if (list->reportModel()->rowAt(k)->deploymentId == firstId) firstRow = k;
  ASSERT_GE(firstRow, 0);
  // visualRect() answers in viewport coordinates, so the click goes to the viewport and not to the
  // list itself. The offset keeps it near the top left of the row, where the header is.
  QRect rect = list->visualRect(list->reportModel()->index(firstRow));
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.topLeft() + QPoint(30, 12));
  drain();
  ASSERT_NE(list->tileAt(firstRow), nullptr);
  EXPECT_EQ(list->tileAt(firstRow)->row().deploymentId, firstId);
  // The open tile covers its row exactly, whatever the width.
  for (int width : {1000, 500}) {
    f.nav.resize(width, 800);
    drain();
    // Fetched anew for each width, so the check doesn't depend on the same tile surviving the
    // resize.
    GitReportTile* t = list->tileAt(firstRow);
    EXPECT_EQ(t->geometry(), list->visualRect(list->reportModel()->index(firstRow))) << width;
    // A narrower tile wraps its text and needs more height; this fails if the row kept a height
    // too small for its content.
    EXPECT_GE(t->height(), t->minimumSizeHint().height()) << width;
  }
}

// The number i goes into both the id and the source name, so a test can tell from the visible text
// which requests were listed.
json requestJson(int i, const std::string& status) {
  return {{"id", "r" + std::to_string(i)},
          {"deploymentId", "d1"},
          {"action", "redeploy"},
          {"params", json::object()},
          {"status", status},
          {"reason", ""},
          {"requestedByEmail", "ann@example.com"},
          {"requestedAt", "2026-03-01T10:00:00Z"},
          {"decisionComment", ""},
          {"resultMessage", ""},
          {"sourceName", "shop-" + std::to_string(i)},
          {"serverName", "edge"}};
}

// Covers the limit on decided requests and a rejection that the server refuses.
TEST(ApprovalsFake, FiftyDecidedAndAFailedDecision) {
  Fixture f;
  json list = json::array({requestJson(0, "pending_approval")});
  // With the one waiting request this makes 61. The view is expected to show 51 tiles, the waiting
  // one and the first 50 decided ones, so shop-50 is there and shop-51 is not.
  for (int i = 1; i <= 60; ++i) list.push_back(requestJson(i, "executed"));
  f.routes["GET /api/deployment-requests"] = {200, list.dump()};
  f.routes["POST /api/deployment-requests/r0/reject"] = {500, "database is down"};
  auto* view = new ApprovalsView(&f.api, true);
  f.nav.setFirstPage(view);
  f.nav.show();
  ASSERT_TRUE(spinUntil([&] { return view->tiles().size() == 51; }));
  EXPECT_TRUE(showsText(view, "Waiting (1)"));
  EXPECT_TRUE(showsText(view, "Redeploy \u2014 shop-50"));
  EXPECT_FALSE(showsText(view, "Redeploy \u2014 shop-51"));
  auto* reject = testing::find<QPushButton>(view);
  // Only r0 is waiting for a decision, so the Reject button found here belongs to it and the click
  // leads to the failing route.
  for (auto* b : view->findChildren<QPushButton*>())
    if (b->text() == "Reject") reject = b;
  QTest::mouseClick(reject, Qt::LeftButton);
  AppDialog* d = nullptr;
  // The dialog may sit inside the navigator's window or be a window of its own, so both places are
  // searched on each try.
  ASSERT_TRUE(spinUntil([&] {
    return (d = testing::find<AppDialog>(f.nav.window())) != nullptr ||
           (d = [] {
             for (auto* w : QApplication::topLevelWidgets())
               if (auto* a = dynamic_cast<AppDialog*>(w); a && a->isVisible()) return a;
             return static_cast<AppDialog*>(nullptr);
           }()) != nullptr;
  }));
  // The first Reject only opened the dialog; this one confirms it and sends the request.
  for (auto* b : d->findChildren<QPushButton*>())
    if (b->text() == "Reject") QTest::mouseClick(b, Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] {
    auto* host = snackBarHost(view);
    return !host->history().empty() && host->history().back() == "Failed: database is down";
  }));
  // Reloaded after the failure, not busy any more.
  ASSERT_TRUE(spinUntil(
      [&] { return f.server.count("GET /api/deployment-requests") == 2 && !view->busy(); }));
}

// Ids count down from firstId, newest first: auditPage(500, 100) holds 500 to 401, so the page
// after it has to ask for events before 401.
json auditPage(int firstId, int n) {
  json out = json::array();
  for (int i = 0; i < n; ++i)
    out.push_back({{"id", firstId - i},
                   {"actorEmail", "ann@example.com"},
                   {"localSession", false},
                   {"action", "deployment.redeploy"},
                   {"entityType", "deployment"},
                   {"summary", "event " + std::to_string(firstId - i)},
                   {"createdAt", "2026-03-01T10:00:00Z"}});
  return out;
}

// The answers depend on the order of calls. Call 1 returns 500 to 401, call 2 fails, call 3
// returns 400 to 301, call 4 is held back, and call 5, after the reload, returns 500 to 401 again.
TEST(AuditFake, FailedPageKeepsRowsAndAReloadDropsTheOldPage) {
  Fixture f;
  int calls = 0;
  bool holdNext = false;
  f.server.route = [&](const testing::RecordedRequest& r) -> std::optional<Response> {
    if (r.requestLine.find("GET /api/audit-events") != 0) return Response{404, "{}"};
    ++calls;
    const bool more = r.requestLine.find("before=") != std::string::npos;
    if (calls == 2) return Response{503, "audit store busy"};
    // The flag is cleared at once so that only one request is held. Its ids start at 900, which no
    // other answer uses, so a held page that slipped into the list would be noticed.
    if (holdNext) {
      holdNext = false;
      return Response{200, auditPage(900, 100).dump(), "application/json", true};
    }
    return Response{200, auditPage(more ? 400 : 500, 100).dump()};
  };
  auto* view = new AuditTrailView(&f.api);
  f.nav.setFirstPage(view);
  f.nav.show();
  ASSERT_TRUE(spinUntil([&] { return view->pager().events().size() == 100; }));
  // Reaching the end of the list is what asks for the next page, here the call that fails.
  view->list()->verticalScrollBar()->setValue(view->list()->verticalScrollBar()->maximum());
  ASSERT_TRUE(spinUntil([&] { return !view->errorText().isEmpty(); }));
  EXPECT_NE(view->errorText().indexOf("audit store busy"), -1);
  EXPECT_EQ(view->pager().events().size(), 100u);
  // The same page again on the next scroll near the end.
  view->list()->verticalScrollBar()->setValue(view->list()->verticalScrollBar()->maximum() - 10);
  // 100 kept rows plus the 100 from the repeated request; the failure neither lost rows nor moved
  // the paging position.
  ASSERT_TRUE(spinUntil([&] { return view->pager().events().size() == 200; }));
  EXPECT_TRUE(view->errorText().isEmpty());
  // The lowest id of the first page is 500 - 99 = 401, so the repeated request must still start
  // there.
  EXPECT_EQ(f.server.requests.back().requestLine.find("before=401") != std::string::npos, true)
      << f.server.requests.back().requestLine;

  // A reload while a page is held: emptied now, the held page dropped, then the first page.
  holdNext = true;
  view->list()->verticalScrollBar()->setValue(view->list()->verticalScrollBar()->maximum());
  // The reload has to fall inside a running request, so the test waits until the server really
  // holds one.
  ASSERT_TRUE(spinUntil([&] { return f.server.heldCount() == 1; }));
  view->reload();
  EXPECT_TRUE(view->pager().events().empty());
  // Read after reload() but before the held answer is released. The count grows by exactly one
  // later, which shows that the reload waits for the running page and then asks for the first page
  // once.
  const int sent = view->requestsSent();
  f.server.releaseHeld();
  ASSERT_TRUE(
      spinUntil([&] { return view->pager().events().size() == 100 && !view->pager().loading(); }));
  EXPECT_EQ(view->requestsSent(), sent + 1);
  EXPECT_EQ(view->pager().events().front().id, 500) << "the new first page, not the held one";
}

// A refused save must not cost the user what they typed into the dialog.
TEST(PolicyFake, FailedSaveKeepsTheDialog) {
  Fixture f;
  f.routes["GET /api/environment-policies"] = {200,
                                               json::array({{{"environment", "production"},
                                                             {"requireApproval", true},
                                                             {"allowSelfApproval", false},
                                                             {"requireChangeRequest", false},
                                                             {"requireRollbackPlan", false},
                                                             {"enforceMaintenanceWindow", true},
                                                             {"maintenanceWindows", json::array()},
                                                             {"inMaintenanceWindow", false}}})
                                                   .dump()};
  f.routes["PUT /api/environment-policies/production"] = {500, "policy store unavailable"};
  auto* view = new EnvironmentPoliciesView(&f.api, true);
  f.nav.setFirstPage(view);
  f.nav.show();
  // This text appears once the policy has loaded: the window is enforced, but the list of windows
  // is empty.
  ASSERT_TRUE(spinUntil([&] { return showsText(view, "No upcoming window"); }));
  view->edit(EnvironmentPolicy{.environment = "production", .requireApproval = true});
  PolicyDialog* d = nullptr;
  // The dialog is looked for among the application's top-level windows, and only a visible one
  // counts.
  ASSERT_TRUE(spinUntil([&] {
    for (auto* w : QApplication::topLevelWidgets())
      if (auto* p = dynamic_cast<PolicyDialog*>(w); p && p->isVisible()) d = p;
    return d != nullptr;
  }));
  // Adds an entry the loaded policy didn't have, so the window count below can show whether the
  // edit survived the failed save.
  d->addWindow({6, 0}, "02:00", "04:00");
  QTest::mouseClick(d->saveButton(), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return d->errorText() == "policy store unavailable"; }));
  EXPECT_TRUE(d->isVisible());
  // The button has to be usable again after the failure, or the user could not retry with the same
  // entries.
  EXPECT_TRUE(d->saveButton()->isEnabled());
  EXPECT_EQ(d->windows().size(), 1u);
  // The dialog is still open at this point, so it is answered before the fixture goes away.
  d->answer(false);
}

}  // namespace
}  // namespace vl::app
