// The shell against a scripted control plane: module sets by role, the two
// layouts and the rail's thresholds, the "More" sheet, module changes closing
// detail pages, and the account actions by session kind.

#include <gtest/gtest.h>

#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

#include "app/features/containers/container_list_screen.h"
#include "app/features/settings/settings_screen.h"
#include "app/features/shell/app_shell.h"
#include "app/features/shell/runtime_status_bar.h"
#include "app/features/users/user_list_screen.h"
#include "app/widgets/gui_test_util.h"
#include "app/widgets/scaffold.h"

namespace vl::app {
namespace {

using namespace testing;

// Runs a shell against a fake server whose answers are keyed by method and path. The role travels
// in the /api/auth/me answer, and `local` picks the session kind. The constructor waits for
// ready(), so a test can read the module list straight away. Member order matters: the shell is
// declared after the server, client, tickers and clock it works with, so it is destroyed before
// them.
struct ShellFixture {
  explicit ShellFixture(const std::string& role, bool local = false) {
    serveRoutes(server, routes);
    routes["GET /api/auth/me"] = {200, userJson("u1", "someone@example.com", role)};
    routes["GET /api/servers"] = {200, "[]"};
    routes["GET /api/users"] = {200, "[]"};
    routes["GET /api/settings/access"] = {200,
                                          R"({"requireLocalLogin":false,"localListener":true})"};
    api.token = "t";
    // The sign-out callback holds the fixture's address, so a fixture must stay where it was
    // built.
    shell = std::make_unique<AppShell>(
        &api, local, [this] { ++signOuts; }, [](bool) {}, manualEnv(tickers, clock));
    shell->resize(1280, 800);
    shell->show();
    spinUntil([&] { return shell->ready(); });
  }
  void width(int w) {
    shell->resize(w, 800);
    drain();
  }
  FakeServer server;
  RouteTable routes;
  ApiClient api{server.baseUrl()};
  ManualTickers tickers;
  TestClock clock;
  std::unique_ptr<AppShell> shell;
  int signOuts = 0;
};

// The two administrator modules sit at the end, at indexes 9 and 10. Leaving them out for viewers
// therefore shifts no other module: index 1 is the container list for both roles.
TEST(AppShell, ModulesByRole) {
  ShellFixture admin("admin");
  auto titles = admin.shell->moduleTitles();
  ASSERT_EQ(titles.size(), 11u);
  EXPECT_EQ(titles[9], "Users");
  EXPECT_EQ(titles[10], "Settings");
  EXPECT_TRUE(dynamic_cast<UserListScreen*>(admin.shell->moduleRoot(9)));
  EXPECT_TRUE(dynamic_cast<SettingsScreen*>(admin.shell->moduleRoot(10)));
  ShellFixture viewer("viewer");
  titles = viewer.shell->moduleTitles();
  ASSERT_EQ(titles.size(), 9u);
  EXPECT_EQ(titles[1], "Container Management");
  EXPECT_TRUE(dynamic_cast<ContainerListScreen*>(viewer.shell->moduleRoot(1)));
  EXPECT_EQ(titles[8], "Kubernetes");
  // A failed getMe: no administrator modules, no e-mail.
  ShellFixture failed("admin");
  // The fixture's own shell has already loaded as an administrator, so the changed route affects
  // just the second shell built below. That shell must still become ready, with the viewer's nine
  // modules.
  failed.routes["GET /api/auth/me"] = {500, "boom"};
  AppShell again(
      &failed.api, false, [] {}, [](bool) {}, manualEnv(failed.tickers, failed.clock));
  spinUntil([&] { return again.ready(); });
  EXPECT_EQ(again.moduleTitles().size(), 9u);
  EXPECT_FALSE(again.email());
}

TEST(AppShell, LayoutThresholds) {
  // The table brackets both limits from each side: 599 is compact and 600 is not; 800 gives the
  // collapsed 72-pixel rail and 801 the extended one at 336.
  ShellFixture f("admin");
  struct Case {
    int width;
    bool compact, extended;
    double railWidth;
  } cases[] = {{1280, false, true, 336},
               {801, false, true, 336},
               {800, false, false, 72},
               {600, false, false, 72},
               {599, true, false, 72}};
  for (auto& c : cases) {
    f.width(c.width);
    EXPECT_EQ(f.shell->compact(), c.compact) << c.width;
    // A compact window hides the rail, so its extension and width are not compared there.
    if (c.compact) {
      EXPECT_FALSE(f.shell->rail_widget()->isVisible()) << c.width;
      continue;
    }
    EXPECT_EQ(f.shell->rail().extended, c.extended) << c.width;
    EXPECT_EQ(f.shell->rail_widget()->width(), c.railWidth) << c.width;
  }
  // The user's choice outlives the width rule; a drag opens a collapsed rail at 256 or more.
  f.width(700);
  // At 700 the rail starts collapsed. Dragging it inwards leaves it so, while 10 pixels outwards
  // open it at the 256 minimum rather than at 72 + 10 = 82.
  f.shell->dragRail(-20);
  EXPECT_FALSE(f.shell->rail().extended);
  f.shell->dragRail(10);
  EXPECT_TRUE(f.shell->rail().extended);
  EXPECT_EQ(f.shell->rail_widget()->width(), 256);
  // By width alone, 620 would collapse the rail; it stays open because the user opened it.
  f.width(620);
  EXPECT_EQ(f.shell->rail_widget()->width(), 256);
  // 256 + 100 would be 356, so the expected 320 shows the drag being held to an upper limit at
  // this window width.
  f.shell->dragRail(100);
  EXPECT_EQ(f.shell->rail_widget()->width(), 320);
  f.shell->toggleRail();
  EXPECT_EQ(f.shell->rail_widget()->width(), 72);
  // The choice holds in the other direction too: 1280 would normally extend the rail, but the
  // toggle collapsed it.
  f.width(1280);
  EXPECT_FALSE(f.shell->rail().extended);
}

// On a window too short for every entry, the collapsed rail keeps its whole
// 72 pixels for the labels (no scroll bar beside them) and still scrolls with
// the wheel; the extended rail shows its scroll bar.
TEST(AppShell, ShortWindowRailScrollsWithoutNarrowingItsLabels) {
  ShellFixture f("admin");
  auto* scroll = f.shell->rail_widget()->findChild<QScrollArea*>();
  ASSERT_TRUE(scroll);
  f.shell->resize(700, 560);
  drain();
  ASSERT_FALSE(f.shell->rail().extended);
  QScrollBar* bar = scroll->verticalScrollBar();
  // A maximum above zero proves that the entries are taller than the viewport; without that, the
  // hidden bar and the wheel checks would prove nothing.
  EXPECT_GT(bar->maximum(), 0);
  EXPECT_FALSE(bar->isVisible());
  EXPECT_EQ(scroll->widget()->width(), 72);
  const QPoint at = scroll->viewport()->rect().center();
  // An angle delta of -120 is one wheel notch downwards. It is sent to the viewport, where a real
  // wheel event over the entries would arrive.
  QWheelEvent wheel(at, scroll->viewport()->mapToGlobal(at), QPoint(), QPoint(0, -120),
                    Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(scroll->viewport(), &wheel);
  EXPECT_GT(bar->value(), 0);
  // The height stays at 560, so the entries still overflow and the scroll bar's appearance is due
  // to the extended layout.
  f.shell->resize(1280, 560);
  drain();
  ASSERT_TRUE(f.shell->rail().extended);
  EXPECT_TRUE(bar->isVisible());
}

// The sheet as a person meets it on a small window: every row at its full
// height, none over another, and a click where a row is drawn opens that row's
// module (the click goes to whatever widget is under the pointer).
TEST(AppShell, MoreSheetRowsAreWholeAndEachOpensItsModule) {
  ShellFixture f("admin");
  for (int height : {900, 700}) {
    f.shell->resize(500, height);
    drain();
    const QStringList titles = {"Networks",  "Volumes",    "Deployment Management",
                                "Databases", "Kubernetes", "Users",
                                "Settings"};
    for (int k = 0; k < titles.size(); ++k) {
      // The sheet is opened afresh for each row, and the rows are looked up again, because the
      // previous click has acted on the earlier sheet.
      f.shell->openMoreSheet();
      drain();
      BottomSheet* sheet = BottomSheet::openOver(f.shell.get());
      ASSERT_TRUE(sheet);
      QList<QPushButton*> rows = sheet->panel()->findChildren<QPushButton*>("sheetRow");
      // The sheet may hold more rows than modules, since the account actions follow them; the
      // module rows come first, so index k matches titles[k].
      ASSERT_GE(rows.size(), titles.size());
      // A null rectangle intersects nothing, so the first row passes; each later row is compared
      // with the one before it.
      QRect previous;
      for (QPushButton* r : rows) {
        EXPECT_GE(r->height(), r->sizeHint().height()) << r->text().toStdString() << " " << height;
        QRect g(r->mapTo(sheet, QPoint(0, 0)), r->size());
        EXPECT_FALSE(g.intersects(previous)) << r->text().toStdString();
        EXPECT_TRUE(sheet->rect().contains(g)) << r->text().toStdString();
        previous = g;
      }
      QPushButton* row = rows[k];
      ASSERT_EQ(row->text(), titles[k]);
      QPoint at = row->mapTo(sheet, row->rect().center());
      // childAt finds the innermost visible child at that point. A widget lying over the row would
      // be found instead and take the click, and the module check below would then fail.
      QWidget* hit = sheet->childAt(at);
      ASSERT_TRUE(hit);
      QTest::mouseClick(hit, Qt::LeftButton, {}, hit->mapFrom(sheet, at));
      drain();
      EXPECT_EQ(f.shell->moduleTitles()[f.shell->shownIndex()], titles[k]) << height;
    }
  }
}

// Four modules have their own item in the bar and the rest go to the sheet, so sheet row 4 is
// module 4 + 4 = 8, Kubernetes. The fifth bar item then takes that module's name in place of
// "More" and is the selected one.
TEST(AppShell, CompactBarAndMoreSheet) {
  ShellFixture f("viewer");
  f.width(500);
  auto labels = f.shell->bottomBarLabels();
  EXPECT_EQ(labels, (std::vector<QString>{"Servers", "Containers", "Alerts", "Images", "More"}));
  f.shell->openMoreSheet();
  drain();
  BottomSheet* sheet = BottomSheet::openOver(f.shell.get());
  ASSERT_TRUE(sheet);
  QStringList rows;
  for (auto* b : sheet->panel()->findChildren<QPushButton*>("sheetRow")) rows << b->text();
  EXPECT_EQ(rows, (QStringList{"Networks", "Volumes", "Deployment Management", "Databases",
                               "Kubernetes", "Change password", "Log out"}));
  EXPECT_TRUE(showsText(sheet->panel(), "Signed in"));
  sheet->panel()->findChildren<QPushButton*>("sheetRow")[4]->click();
  drain();
  EXPECT_EQ(f.shell->shownIndex(), 8);
  EXPECT_EQ(f.shell->bottomBarLabels()[4], "Kubernetes");
  EXPECT_EQ(f.shell->bottomBarSelected(), 4);
  // Dismissing the sheet changes nothing; "logout" signs out.
  f.shell->openMoreSheet();
  drain();
  // Finishing with no value stands for a dismissal; finishing with "logout" delivers the same
  // result as a choice, without a click on the row.
  BottomSheet::openOver(f.shell.get())->finish(std::nullopt);
  EXPECT_EQ(f.shell->shownIndex(), 8);
  f.shell->openMoreSheet();
  drain();
  BottomSheet::openOver(f.shell.get())->finish("logout");
  EXPECT_EQ(f.signOuts, 1);
}

// The module's root page counts towards the depth, so 1 means no detail page is open. Changing the
// module drops the pushed page, and coming back does not restore it, whereas a resize leaves both
// the navigator and its pages in place.
TEST(AppShell, ModuleChangeClosesDetailPagesAndResizeKeepsThem) {
  ShellFixture f("admin");
  Navigator* nav = f.shell->moduleNavigator();
  f.shell->selectModule(1);
  nav->push(new Page("Container detail"));
  EXPECT_EQ(nav->depth(), 2);
  f.width(500);
  EXPECT_EQ(nav->depth(), 2);  // the page survives the layout change
  EXPECT_EQ(f.shell->moduleNavigator(), nav);
  f.width(1280);
  f.shell->selectModule(0);
  EXPECT_EQ(nav->depth(), 1);
  f.shell->selectModule(1);
  EXPECT_EQ(nav->depth(), 1);
  // The host terminal opens on top of a detail page.
  nav->push(new Page("detail"));
  Server s;
  s.id = "s1";
  s.name = "alpha";
  f.shell->openTerminal(s);
  EXPECT_EQ(nav->depth(), 3);
  EXPECT_EQ(static_cast<Page*>(nav->top())->title()->text(), "Host terminal · alpha");
  // One step back removes the terminal and uncovers the detail page: 3 becomes 2.
  EXPECT_TRUE(nav->maybePop());
  EXPECT_EQ(nav->depth(), 2);
}

// A password session offers its e-mail, a password change and sign-out. A local session has no
// account button, and its sheet says "Local access" and lists no "Log out" row.
TEST(AppShell, AccountActionsBySessionKind) {
  ShellFixture password("admin");
  ASSERT_TRUE(password.shell->accountMenuButton());
  EXPECT_EQ(password.shell->accountMenuEntries(),
            (std::vector<QString>{"someone@example.com", "Change password", "Log out"}));
  password.shell->chooseAccountEntry("logout");
  EXPECT_EQ(password.signOuts, 1);
  ShellFixture local("admin", true);
  EXPECT_FALSE(local.shell->accountMenuButton());
  local.width(500);
  local.shell->openMoreSheet();
  drain();
  BottomSheet* sheet = BottomSheet::openOver(local.shell.get());
  ASSERT_TRUE(sheet);
  EXPECT_TRUE(showsText(sheet->panel(), "Local access"));
  for (auto* b : sheet->panel()->findChildren<QPushButton*>("sheetRow"))
    EXPECT_NE(b->text(), "Log out");
  sheet->finish(std::nullopt);
}

}  // namespace
}  // namespace vl::app
