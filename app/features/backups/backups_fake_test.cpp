// What the real server cannot be steered into: a refresh that fails between
// two good polls, a poll tick while the last answer is still out, a first load
// that fails, and refused starts and restores.

#include <QTest>

#include <gtest/gtest.h>

#include "app/features/backups/backups_screen.h"
#include "app/widgets/gui_test_util.h"
#include "app/widgets/navigator.h"

namespace vl::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::Response;
using testing::spinUntil;

// Begins with the method, so it does not match the POST that starts a backup on the same path.
constexpr const char* kList = "GET /api/deployments/d1/backups";

// Builds one backup as JSON. extra is pasted in before the closing brace, so it has to bring its
// own leading comma, as in ,"sizeBytes":2048.
std::string backupJson(const std::string& id, const std::string& status,
                       const std::string& extra = "") {
  return R"({"id":")" + id + R"(","deploymentId":"d1","status":")" + status +
         R"(","createdAt":"2026-03-05T09:07:42.5Z")" + extra + "}";
}

// Returns the first visible dialog among the top-level windows, or null. Hidden dialogs are
// skipped, so null also tells that a dialog has closed.
AppDialog* openConfirm() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = dynamic_cast<AppDialog*>(w); d && d->isVisible()) return d;
  return nullptr;
}

QPushButton* dialogButton(AppDialog* d, const QString& text) {
  for (auto* b : d->findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

// Puts the screen under test on a navigator above an empty first page, with a clock and tickers
// the test drives. Members are destroyed in reverse order, so nav goes before the api, tickers and
// clock that the screen was given.
struct Screen {
  explicit Screen(FakeServer& server) : api(server.baseUrl()) {
    testing::ensureApp();
    screen = new BackupsScreen(&api, "d1", testing::manualEnv(tickers, clock));
    nav.setFirstPage(new QWidget);
    nav.push(screen, [this](std::optional<QVariant> r) { answer = r; });
    nav.resize(800, 600);
    nav.show();
  }
  std::string snack() {
    const auto& h = snackBarHost(&nav)->history();
    return h.empty() ? "" : h.back().toStdString();
  }
  ApiClient api;
  testing::ManualTickers tickers;
  testing::TestClock clock;
  Navigator nav;
  BackupsScreen* screen;
  // The outer optional is filled when the page is closed, the inner one holds what it returned. An
  // empty outer value therefore means the page is still open.
  std::optional<std::optional<QVariant>> answer;
};

TEST(BackupsFake, FailedRefreshShowsItsTextUntilTheNextGoodPoll) {
  // Has to run before Screen is built: its Navigator member is constructed before the constructor
  // body reaches its own ensureApp() call, and a widget needs the application object first.
  testing::ensureApp();
  FakeServer server;
  // The answers in the order served: one backup still running, a failure that is held back until
  // released, then both completed.
  std::vector<Response> answers = {
      {200, "[" + backupJson("b2", "running") + "," +
                backupJson("b1", "completed", R"(,"sizeBytes":1048576)") + "]"},
      {500, "database unavailable\n", "text/plain", true},
      {200, "[" + backupJson("b2", "completed", R"(,"sizeBytes":2048)") + "," +
                backupJson("b1", "completed", R"(,"sizeBytes":1048576)") + "]"},
  };
  size_t served = 0;
  server.route = [&](const testing::RecordedRequest& r) -> std::optional<Response> {
    if (!r.requestLine.starts_with(kList)) return Response{404, "not found\n", "text/plain"};
    // The index stops at the last entry, so a request beyond the third would get the third answer
    // again.
    return answers[std::min(served++, answers.size() - 1)];
  };
  Screen s(server);
  ASSERT_TRUE(spinUntil([&] { return s.screen->list()->isVisible(); }));
  EXPECT_EQ(s.screen->model()->index(0).data(BackupListModel::Subtitle).toString(), "running");
  // 1048576 bytes are exactly 1024 times 1024, the smallest size here that is shown in MB.
  EXPECT_EQ(s.screen->model()->index(1).data(BackupListModel::Subtitle).toString(),
            "completed \u2022 1.0 MB");
  ASSERT_TRUE(s.screen->polling());

  // The failing answer is held: ticks meanwhile ask nothing more.
  EXPECT_EQ(s.tickers.fire(3s), 1);
  ASSERT_TRUE(spinUntil([&] { return server.heldCount() == 1; }));
  s.tickers.fire(3s);
  s.tickers.fire(3s);
  // Lets pending work finish, so that a request wrongly sent by the two extra ticks would be
  // counted below.
  testing::drain();
  // The first load and the held poll make two.
  EXPECT_EQ(server.count(kList), 2u);
  server.releaseHeld();
  ASSERT_TRUE(spinUntil([&] { return s.screen->errorText().has_value(); }));
  EXPECT_EQ(s.screen->errorText()->toStdString(),
            "Failed to load backups: ApiException(500): database unavailable\n");
  EXPECT_TRUE(testing::showsText(s.screen, *s.screen->errorText()));
  EXPECT_FALSE(s.screen->list()->isVisible());
  // A failed refresh must not end polling, or the list could not come back by itself.
  EXPECT_TRUE(s.screen->polling());

  // The next poll brings the list back, all finished, and polling ends.
  EXPECT_EQ(s.tickers.fire(3s), 1);
  ASSERT_TRUE(spinUntil([&] { return s.screen->list()->isVisible(); }));
  EXPECT_FALSE(s.screen->errorText());
  EXPECT_EQ(s.screen->model()->index(0).data(BackupListModel::Subtitle).toString(),
            "completed \u2022 2 KB");
  // No backup is running any more, so the ticker is stopped too, as the next line confirms.
  EXPECT_FALSE(s.screen->polling());
  EXPECT_EQ(s.tickers.running(3s), 0);
}

// A first load that fails leaves no known running backup, so nothing polls and only the refresh
// button tries again. The second answer is an empty list, which starts no polling either.
TEST(BackupsFake, FailedFirstLoadStartsNoPollAndRefreshRetries) {
  testing::ensureApp();
  FakeServer server;
  size_t served = 0;
  server.route = [&](const testing::RecordedRequest&) -> std::optional<Response> {
    if (served++ == 0) return Response{502, "bad gateway\n", "text/plain"};
    return Response{200, "[]"};
  };
  Screen s(server);
  ASSERT_TRUE(spinUntil([&] { return s.screen->errorText().has_value(); }));
  EXPECT_EQ(s.screen->errorText()->toStdString(),
            "Failed to load backups: ApiException(502): bad gateway\n");
  EXPECT_FALSE(s.screen->polling());
  EXPECT_EQ(s.tickers.fire(3s), 0);
  QTest::mouseClick(s.screen->refreshButton(), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return testing::showsText(s.screen, "No backups yet."); }));
  EXPECT_FALSE(s.screen->errorText());
  EXPECT_FALSE(s.screen->polling());
}

TEST(BackupsFake, RefusedStartAndRestoreAreSnacksAndTouchNothing) {
  testing::ensureApp();
  FakeServer server;
  server.route = [&](const testing::RecordedRequest& r) -> std::optional<Response> {
    if (r.requestLine.starts_with(kList))
      return Response{200, "[" + backupJson("b1", "completed", R"(,"sizeBytes":1048575)") + "]"};
    if (r.requestLine.starts_with("POST /api/deployments/d1/backups"))
      return Response{403, R"({"error":"forbidden"})"};
    if (r.requestLine.starts_with("POST /api/backups/b1/restore"))
      return Response{409, "backup is not in a restorable state\n", "text/plain"};
    return Response{404, "not found\n", "text/plain"};
  };
  Screen s(server);
  ASSERT_TRUE(spinUntil([&] { return s.screen->list()->isVisible(); }));
  // One byte below 1 MB: 1048575 / 1024 is 1023.999, which rounds to 1024 but stays in KB, so the
  // unit is chosen before rounding.
  EXPECT_EQ(s.screen->model()->index(0).data(BackupListModel::Subtitle).toString(),
            "completed \u2022 1024 KB");

  EXPECT_EQ(s.screen->backupNowButton()->height(), 56);
  QTest::mouseClick(s.screen->backupNowButton(), Qt::LeftButton);
  // Checked right after the click, before any reply is handled: the button locks at once and the
  // wait below sees it released.
  EXPECT_FALSE(s.screen->backupNowButton()->isEnabled());
  ASSERT_TRUE(spinUntil([&] { return s.screen->backupNowButton()->isEnabled(); }));
  EXPECT_EQ(s.snack(), "Failed to start backup: ApiException(403): forbidden");
  // Still the first load alone; a refused start does not reload the list.
  EXPECT_EQ(server.count(kList), 1u);
  EXPECT_FALSE(s.screen->polling());

  // "Cancel" asks nothing; a refused restore keeps the page open.
  auto tapRestore = [&] {
    // The restore button is an area of the list row, not a widget, so the click goes to the
    // viewport at the centre of that area.
    QTest::mouseClick(s.screen->list()->viewport(), Qt::LeftButton, {},
                      s.screen->restoreRect(0).center());
    AppDialog* d = nullptr;
    // The waiting condition also stores the dialog. A lambda that returns a value cannot use
    // ASSERT_TRUE, so callers check the result for null.
    EXPECT_TRUE(spinUntil([&] { return (d = openConfirm()) != nullptr; }));
    return d;
  };
  AppDialog* d = tapRestore();
  ASSERT_TRUE(d);
  EXPECT_TRUE(testing::showsText(d, "Restore this backup?"));
  QTest::mouseClick(dialogButton(d, "Cancel"), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return openConfirm() == nullptr; }));
  EXPECT_EQ(server.count("POST /api/backups/"), 0u);
  d = tapRestore();
  ASSERT_TRUE(d);
  QTest::mouseClick(dialogButton(d, "Restore"), Qt::LeftButton);
  // The history still ends with "Failed to start backup" from earlier, so waiting for any snack
  // would succeed too soon; the "r" tells the restore message apart.
  ASSERT_TRUE(
      spinUntil([&] { return !s.snack().empty() && s.snack().starts_with("Failed to r"); }));
  EXPECT_EQ(s.snack(),
            "Failed to restore: ApiException(409): backup is not in a restorable state\n");
  // The page is still on top and has returned no answer, so the refusal did not close it.
  EXPECT_EQ(s.nav.top(), s.screen);
  EXPECT_FALSE(s.answer.has_value());
  // A tap on the line beside the button opens nothing.
  QTest::mouseClick(s.screen->list()->viewport(), Qt::LeftButton, {},
                    s.screen->list()->visualRect(s.screen->model()->index(0)).center());
  // Gives a dialog opened by mistake time to appear before its absence is checked.
  testing::drain();
  EXPECT_EQ(openConfirm(), nullptr);
}

}  // namespace
}  // namespace vl::app
