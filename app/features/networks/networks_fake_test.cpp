// What one real server cannot show: two servers' chips, the full container id
// in a disconnect, refusals without a text, and a failed load.

#include <QTest>

#include <gtest/gtest.h>

#include "app/features/networks/network_dialogs.h"
#include "app/features/networks/network_list_screen.h"
#include "app/widgets/gui_test_util.h"
#include "app/widgets/navigator.h"

namespace vl::app {
namespace {

using testing::FakeServer;
using testing::RouteTable;
using testing::spinUntil;

// Drives a NetworkListScreen with mouse clicks while a FakeServer answers its HTTP calls from a
// route table. The tests edit that table as they go, so a new answer has to be in place before the
// click that asks for it. After each step spinUntil runs the event loop until the screen has
// settled, and then the model, the snack bar history and the recorded requests are compared with
// what the step should have caused.
const char* kId = "0123456789abcdef0123456789abcdef";

// `containers` goes between the brackets as it is, so the caller brings the quotes: a quoted kId
// gives an array of one, an empty string gives []. Nothing is escaped. The server's name derives
// from its id, so "s2" is listed as "name-s2".
std::string network(const std::string& server, const std::string& id, const std::string& name,
                    const std::string& containers) {
  return R"({"serverId":")" + server + R"(","serverName":"name-)" + server + R"(","id":")" + id +
         R"(","name":")" + name + R"(","driver":"bridge","scope":"local","containerIds":[)" +
         containers + "]}";
}

// The cell must already be on screen, because nothing scrolls to it here; the few rows of these
// tests fit the window.
void clickCellIcon(DataTable* table, int row, int column, int i) {
  QModelIndex index = table->model()->index(row, column);
  QTest::mouseClick(table->viewport(), Qt::LeftButton, {},
                    cellIconRect(table->visualRect(index), i).center());
}

TEST(NetworksFake, TwoServersChipsFullIdsAndRefusalsWithoutText) {
  testing::ensureApp();
  FakeServer server;
  std::string both = "[" + network("s1", "n1", "web", std::string("\"") + kId + "\"") + "," +
                     network("s2", "n2", "db", "") + "]";
  // The three refusals carry no message, so the screen and the dialog have to supply a text of
  // their own.
  RouteTable routes = {
      {"GET /api/networks", {200, both}},
      {"POST /api/servers/s1/networks/n1/disconnect", {200, R"({"success":false})"}},
      {"DELETE /api/servers/s2/networks/n2", {409, R"({"success":false})"}},
      {"POST /api/servers/s1/networks", {400, R"({"success":false})"}},
  };
  testing::serveRoutes(server, routes);
  ApiClient api(server.baseUrl());
  Navigator nav;
  auto* screen = new NetworkListScreen(&api, true);
  nav.setFirstPage(screen);
  nav.resize(1280, 800);
  nav.show();
  ASSERT_TRUE(spinUntil([&] { return !screen->loading(); }));
  // One chip for all servers plus one each for s1 and s2.
  ASSERT_EQ(screen->serverChips()->chips().size(), 3u);

  // A filtered answer keeps the other server's chip.
  routes["GET /api/networks"] = {200, "[" + network("s2", "n2", "db", "") + "]"};
  QTest::mouseClick(screen->serverChips()->chip("s2"), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return !screen->loading(); }));
  EXPECT_EQ(server.requests.back().requestLine, "GET /api/networks?serverId=s2 HTTP/1.1");
  EXPECT_EQ(screen->serverChips()->chips().size(), 3u);
  EXPECT_EQ(screen->networks()->size(), 1u);
  ASSERT_TRUE(screen->model()->rowOf("n2") == 0);
  // n2 has no containers, so its expander cell holds no value and there is nothing to open, while
  // the count still reads "0".
  EXPECT_FALSE(screen->model()->index(0, NetworkTableModel::Expander).data().isValid());
  EXPECT_EQ(screen->model()->index(0, NetworkTableModel::Containers).data().toString(), "0");

  // A refused removal without a text.
  clickCellIcon(screen->table(), 0, NetworkTableModel::Actions, 1);
  AppDialog* confirm = nullptr;
  // The dialog is a window of its own, so it is searched among the top-level widgets; the
  // assignment inside the condition leaves `confirm` on the visible one when the wait ends.
  ASSERT_TRUE(spinUntil([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if ((confirm = dynamic_cast<AppDialog*>(w)) && confirm->isVisible()) return true;
    return false;
  }));
  for (auto* b : confirm->findChildren<QPushButton*>())
    if (b->text() == "Remove") QTest::mouseClick(b, Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return !snackBarHost(screen)->history().empty(); }));
  EXPECT_EQ(snackBarHost(screen)->history().back(), "Remove failed");

  // The create dialog on the chip's server, refused without a text.
  QTest::mouseClick(screen->appBarAction(), Qt::LeftButton);
  CreateNetworkDialog* create = nullptr;
  ASSERT_TRUE(spinUntil([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if ((create = dynamic_cast<CreateNetworkDialog*>(w)) && create->isVisible()) return true;
    return false;
  }));
  // With a server chosen by chip the dialog has no server box and names the server instead.
  EXPECT_FALSE(create->serverBox());
  EXPECT_TRUE(testing::showsText(create, "Server: name-s2"));
  QTest::keyClicks(create->nameField(), "x");
  routes["POST /api/servers/s2/networks"] = {400, R"({"success":false})"};
  QTest::mouseClick(create->createButton(), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return !create->errorText().isEmpty(); }));
  EXPECT_EQ(create->errorText(), "Create failed");
  // The unticked internal option is left out of the body rather than sent as false.
  EXPECT_EQ(server.requests.back().body, R"({"name":"x","driver":"bridge"})");
  // A refusal leaves the dialog open, so it is closed here before the test returns to the list.
  create->reject();

  // Back to all; the container row shows 12 characters, the call gets them all.
  routes["GET /api/networks"] = {200, both};
  QTest::mouseClick(screen->serverChips()->chip(""), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return !screen->loading(); }));
  // Row 0 is n1 with its one container; expanding it puts the container at row 1 and moves n2 down
  // to row 2.
  clickCellIcon(screen->table(), 0, NetworkTableModel::Expander, 0);
  EXPECT_EQ(screen->model()->index(1, NetworkTableModel::Name).data().toString(), "0123456789ab");
  size_t before = server.requests.size();
  clickCellIcon(screen->table(), 1, NetworkTableModel::Actions, 0);
  // "Remove failed" is still in the history, so the new message is the second entry; the create
  // refusal was shown inside its dialog.
  ASSERT_TRUE(spinUntil([&] { return snackBarHost(screen)->history().size() == 2; }));
  EXPECT_EQ(snackBarHost(screen)->history().back(), "Disconnect failed");
  ASSERT_EQ(server.requests.size(), before + 1);  // a refusal does not reload
  EXPECT_EQ(server.requests.back().body, std::string(R"({"containerId":")") + kId + R"("})");
}

TEST(NetworksFake, FailedLoadRetriesAndEmptyStates) {
  testing::ensureApp();
  FakeServer server;
  RouteTable routes = {{"GET /api/networks", {500, "agent link down"}}};
  testing::serveRoutes(server, routes);
  ApiClient api(server.baseUrl());
  // Both roles can retry a failed load, but the button of the empty state is for administrators.
  for (bool admin : {true, false}) {
    Navigator nav;
    auto* screen = new NetworkListScreen(&api, admin);
    nav.setFirstPage(screen);
    nav.resize(1000, 700);
    nav.show();
    // The pass before left an empty list in the table, so the failure has to be restored before
    // the first load is answered.
    routes["GET /api/networks"] = {500, "agent link down"};
    ASSERT_TRUE(spinUntil([&] { return !screen->loading(); }));
    ASSERT_TRUE(screen->stateMessage());
    EXPECT_TRUE(testing::showsText(screen, "Couldn't load networks"));
    routes["GET /api/networks"] = {200, "[]"};
    QTest::mouseClick(screen->stateMessage()->actionButton(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return !screen->loading(); }));
    testing::drain();
    EXPECT_TRUE(testing::showsText(screen, "No networks yet"));
    EXPECT_EQ(screen->stateMessage()->actionButton() != nullptr, admin);
  }
}

}  // namespace
}  // namespace vl::app
