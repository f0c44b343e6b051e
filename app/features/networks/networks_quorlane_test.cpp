// The networks module against the real vl-quorlane and a real vl-agent on the
// test Docker Engine: create on a chosen server and on the chip's server,
// connect a running container, expand, disconnect, remove (refused while
// attached, and for a built-in network), and the viewer's table.

#include <QCheckBox>
#include <QComboBox>
#include <QTest>

#include <gtest/gtest.h>

#include "app/features/networks/network_dialogs.h"
#include "app/features/networks/network_list_screen.h"
#include "app/tests/fleet_fixture.h"
#include "app/tests/screen_test_helpers.h"
#include "app/widgets/gui_test_util.h"
#include "app/widgets/navigator.h"

namespace vl::app {
namespace {

using testing::AppFleet;
using testing::await;
using testing::openDialogOf;
using testing::shot;
using testing::shows;
using testing::spinUntil;

// Plays an administrator's and a viewer's session on the networks screen against a live server,
// agent and engine, clicking as a user would and checking the outcome in the table model and, at
// some points, in the engine itself. Steps build on each other, so their order matters. Networks
// are found by name through the loaded list, and the pointer found belongs to that list, so the
// tests look it up again after a reload; null means either no list or no such name. Row numbers
// are looked up afresh for the same reason. Changes arrive asynchronously, so each one is awaited
// with spinUntil before it is checked.
const NetworkSummary* named(const NetworkListScreen& s, const std::string& name) {
  if (!s.networks()) return nullptr;
  for (const auto& n : *s.networks())
    if (n.name == name) return &n;
  return nullptr;
}

// Clicks icon `i` of the cell (`row`, `column`) as a person would.
void clickCellIcon(DataTable* table, int row, int column, int i) {
  QModelIndex index = table->model()->index(row, column);
  // The list may be longer than the window, and visualRect is relative to the viewport, so the
  // scroll has to come before the rectangle is taken.
  table->scrollTo(index);
  QTest::mouseClick(table->viewport(), Qt::LeftButton, {},
                    cellIconRect(table->visualRect(index), i).center());
}

// Empty while no snack bar has been shown. The text alone can't tell a new message from an older
// one, so a step that follows another message compares history sizes instead.
QString lastSnack(QWidget* w) {
  const auto& h = snackBarHost(w)->history();
  return h.empty() ? QString() : h.back();
}

// Holds the window and the screen for one test; screen_ is null until open() has run, so the tests
// call that first.
class NetworksTest : public ::testing::Test {
 protected:
  void open(ApiClient* api, bool admin) {
    screen_ = new NetworkListScreen(api, admin);
    nav_.setFirstPage(screen_);
    nav_.resize(1280, 800);
    nav_.show();
    loaded();
  }
  // loading() also turns false after a failed load, so the list itself is checked too: networks()
  // is null when nothing was loaded. A failed ASSERT ends this helper, not the test that called
  // it.
  void loaded() {
    ASSERT_TRUE(spinUntil([&] { return !screen_->loading(); }));
    ASSERT_TRUE(screen_->networks()) << "the list did not load";
  }
  Navigator nav_;
  NetworkListScreen* screen_ = nullptr;
};

TEST_F(NetworksTest, CreateConnectExpandDisconnectAndRemove) {
  VL_START_APP_FLEET(f);
  // The engine is shared with other tests, so a random tag keeps these names apart from theirs.
  std::string tag = RandomHex(4);
  std::string plain = "vl-net-" + tag, internal = "vl-int-" + tag;
  f.ownNetwork(plain);
  f.ownNetwork(internal);
  std::string cname = "vl-net-c-" + tag;
  // The full container id, compared later with what the screen lists.
  std::string cid = f.run(cname, {});
  open(f.api.get(), true);
  // Docker's own networks are there from the first report.
  ASSERT_TRUE(named(*screen_, "bridge")) << f.q.Logs();
  EXPECT_EQ(named(*screen_, "bridge")->serverName, f.serverName);
  ASSERT_EQ(screen_->serverNames().size(), 1u);

  // Create with no server chosen: the dialog offers the servers.
  QTest::mouseClick(screen_->appBarAction(), Qt::LeftButton);
  CreateNetworkDialog* create = nullptr;
  // The assignment is also the condition: the wait ends once the dialog is found, and `create`
  // then points to it.
  ASSERT_TRUE(spinUntil([&] { return (create = openDialogOf<CreateNetworkDialog>(screen_)); }));
  ASSERT_TRUE(create->serverBox());
  // Sent with nothing but spaces as the name and before the test picks a server; the dialog
  // answers with its own text and stays open for the next try.
  QTest::keyClicks(create->nameField(), "   ");
  QTest::mouseClick(create->createButton(), Qt::LeftButton);
  EXPECT_EQ(create->errorText(), "Server and name are required");
  // The choices arrive after the dialog has opened, so index 0 may be picked only once the one
  // server is there.
  ASSERT_TRUE(spinUntil([&] { return create->serverBox()->count() == 1; }));
  create->serverBox()->setCurrentIndex(0);
  create->nameField()->clear();
  // Typed with a space at each end, yet expected in the list without them, since named() compares
  // the exact name.
  QTest::keyClicks(create->nameField(), QString::fromStdString(" " + plain + " "));
  EXPECT_EQ(create->driverBox()->currentText(), "bridge");
  QTest::mouseClick(create->createButton(), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return !openDialogOf<CreateNetworkDialog>(screen_); }));
  // loading() is also false before the reload has begun, so waiting for the name as well makes
  // sure the new list is the one being read.
  ASSERT_TRUE(spinUntil([&] { return !screen_->loading() && named(*screen_, plain); }))
      << f.q.Logs();
  EXPECT_EQ(named(*screen_, plain)->driver, "bridge");
  EXPECT_FALSE(named(*screen_, plain)->internal);

  // On the chip's server: no choice, the server's name shown; internal ticked.
  QTest::mouseClick(screen_->serverChips()->chip(QString::fromStdString(f.serverId)),
                    Qt::LeftButton);
  loaded();
  QTest::mouseClick(screen_->appBarAction(), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return (create = openDialogOf<CreateNetworkDialog>(screen_)); }));
  EXPECT_FALSE(create->serverBox());
  EXPECT_TRUE(shows(create, QString::fromStdString("Server: " + f.serverName)));
  QTest::keyClicks(create->nameField(), QString::fromStdString(internal));
  QTest::mouseClick(create->internalBox(), Qt::LeftButton);
  QTest::mouseClick(create->createButton(), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return !screen_->loading() && named(*screen_, internal); }));
  EXPECT_TRUE(named(*screen_, internal)->internal);
  // Asks the engine itself, so the flag is shown to have reached Docker and not just the screen.
  EXPECT_EQ(f.must({"network", "inspect", "--format", "{{.Internal}}", internal}), "true");
  int row = screen_->model()->rowOf(named(*screen_, internal)->id);
  EXPECT_EQ(screen_->model()->index(row, NetworkTableModel::Internal).data().toString(), "Yes");

  // Connect the running container (offered once a heartbeat brought it to
  // the server's inventory); the row then counts it and expands.
  ContainerFilter onServer;
  onServer.serverId = f.serverId;
  ASSERT_TRUE(spinUntil(
      [&] {
        // Each try sends a fresh request; a failed call counts as "not yet" and is tried again
        // until the long timeout runs out.
        auto list = await(f.api->listContainers(onServer));
        if (list)
          for (const auto& c : *list)
            if (c.info.name == cname) return true;
        return false;
      },
      90000));
  // The new network and the chip's reload may have moved the rows, so the number is taken again.
  row = screen_->model()->rowOf(named(*screen_, plain)->id);
  EXPECT_EQ(screen_->model()->index(row, NetworkTableModel::Containers).data().toString(), "0");
  // On a network's row icon 0 connects and icon 1 removes; on a container's row icon 0
  // disconnects.
  clickCellIcon(screen_->table(), row, NetworkTableModel::Actions, 0);
  NetworkConnectDialog* conn = nullptr;
  ASSERT_TRUE(spinUntil([&] { return (conn = openDialogOf<NetworkConnectDialog>(screen_)); }));
  EXPECT_TRUE(shows(conn, QString::fromStdString("Connect a container to " + plain)));
  // Clicked without waiting for the containers to load; the dialog has to stay usable. The second
  // click comes after loading, with nothing selected, and must give the error text.
  QTest::mouseClick(conn->connectButton(), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return !conn->loading(); }));
  QTest::mouseClick(conn->connectButton(), Qt::LeftButton);
  EXPECT_EQ(conn->errorText(), "Select a container");
  testing::shotAtWidths(conn, &nav_, "network-connect-error");
  ASSERT_TRUE(conn->containerBox());
  int choice = conn->containerBox()->findText(QString::fromStdString(cname));
  // findText gives -1 for a name that is not offered, and setting that index would clear the
  // selection instead of choosing the container.
  ASSERT_GE(choice, 0);
  conn->containerBox()->setCurrentIndex(choice);
  QTest::mouseClick(conn->connectButton(), Qt::LeftButton);
  // The old list is not trusted while a reload runs: the wait needs a finished load in which the
  // network has exactly one container.
  ASSERT_TRUE(spinUntil([&] {
    const NetworkSummary* n = screen_->loading() ? nullptr : named(*screen_, plain);
    return n && n->containerIds.size() == 1;
  })) << f.q.Logs();
  EXPECT_EQ(named(*screen_, plain)->containerIds[0], cid);
  row = screen_->model()->rowOf(named(*screen_, plain)->id);
  // Counted before expanding, because one attached container must add exactly one row, directly
  // below its network.
  int rows = screen_->model()->rowCount();
  clickCellIcon(screen_->table(), row, NetworkTableModel::Expander, 0);
  ASSERT_EQ(screen_->model()->rowCount(), rows + 1);
  EXPECT_EQ(screen_->model()->index(row + 1, NetworkTableModel::Name).data().toString(),
            QString::fromStdString(cid.substr(0, 12)));
  shot(&nav_, "networks-expanded");

  // Disconnect from the container's row: no confirmation, then reloaded
  // (collapsed, as every reload leaves the table).
  clickCellIcon(screen_->table(), row + 1, NetworkTableModel::Actions, 0);
  // The same wait as after connecting, now for an empty container list.
  ASSERT_TRUE(spinUntil([&] {
    const NetworkSummary* n = screen_->loading() ? nullptr : named(*screen_, plain);
    return n && n->containerIds.empty();
  }));
  // Other tests may add networks meanwhile: look at this one's rows only.
  row = screen_->model()->rowOf(named(*screen_, plain)->id);
  EXPECT_FALSE(screen_->model()->expanded(named(*screen_, plain)->id));
  // rowAt gives no value past the last row. The check therefore accepts either the end of the
  // table or another network's row, and fails only on a leftover container row.
  auto next = screen_->model()->rowAt(row + 1);
  EXPECT_TRUE(!next || !next->container);
  // One network remains, the one the container was started on, so disconnecting touched nothing
  // else.
  EXPECT_EQ(f.must({"inspect", "--format", "{{len .NetworkSettings.Networks}}", cname}), "1");

  // Removal while attached: the sentence, then the engine's refusal.
  f.must({"network", "connect", plain, cname});
  // The container was attached through the engine, not the screen, and nothing polls, so the list
  // has to be reloaded by hand.
  screen_->refresh();
  loaded();
  row = screen_->model()->rowOf(named(*screen_, plain)->id);
  clickCellIcon(screen_->table(), row, NetworkTableModel::Actions, 1);
  AppDialog* confirm = nullptr;
  ASSERT_TRUE(spinUntil([&] { return (confirm = openDialogOf<AppDialog>(screen_)); }));
  EXPECT_TRUE(shows(confirm, QString::fromStdString(
                                 "This permanently deletes \"" + plain + "\" from " + f.serverName +
                                 ".\n\nIt currently has 1 container(s) attached — removal will "
                                 "fail until they are disconnected.")));
  QTest::mouseClick(testing::visibleButton(confirm, "Remove"), Qt::LeftButton);
  // Waiting for any text is enough here because this is the first step expected to show a snack
  // bar.
  ASSERT_TRUE(spinUntil([&] { return !lastSnack(screen_).isEmpty(); }));
  // The engine's own words have to come through to the user.
  EXPECT_TRUE(lastSnack(screen_).contains("active endpoints")) << lastSnack(screen_).toStdString();
  EXPECT_FALSE(screen_->loading());  // a refusal does not reload
  EXPECT_TRUE(named(*screen_, plain));

  // Without attachments the plain text, and the network goes.
  row = screen_->model()->rowOf(named(*screen_, internal)->id);
  clickCellIcon(screen_->table(), row, NetworkTableModel::Actions, 1);
  ASSERT_TRUE(spinUntil([&] { return (confirm = openDialogOf<AppDialog>(screen_)); }));
  EXPECT_TRUE(shows(confirm, QString::fromStdString("This permanently deletes \"" + internal +
                                                    "\" from " + f.serverName + ".")));
  QTest::mouseClick(testing::visibleButton(confirm, "Remove"), Qt::LeftButton);
  // Unlike a refusal, a successful removal reloads the list, so the wait needs both a finished
  // load and the name gone.
  ASSERT_TRUE(spinUntil([&] { return !screen_->loading() && !named(*screen_, internal); }));

  // A built-in network: the same actions, the engine's refusal in a snack bar.
  size_t snacks = snackBarHost(screen_)->history().size();
  row = screen_->model()->rowOf(named(*screen_, "bridge")->id);
  clickCellIcon(screen_->table(), row, NetworkTableModel::Actions, 1);
  ASSERT_TRUE(spinUntil([&] { return (confirm = openDialogOf<AppDialog>(screen_)); }));
  QTest::mouseClick(testing::visibleButton(confirm, "Remove"), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return snackBarHost(screen_)->history().size() > snacks; }));
  EXPECT_TRUE(lastSnack(screen_).contains("pre-defined")) << lastSnack(screen_).toStdString();

  // "All servers" lists them all again, with the one chip kept.
  QTest::mouseClick(screen_->serverChips()->chip(""), Qt::LeftButton);
  loaded();
  EXPECT_TRUE(named(*screen_, "host"));
  // The chip for all servers and the one for the fleet's single server.
  EXPECT_EQ(screen_->serverChips()->chips().size(), 2u);
}

// The network, container and account are set up with the administrator's rights; the screen is
// then opened with a second client that carries the viewer's token.
TEST_F(NetworksTest, ViewerSeesTheTableWithoutActions) {
  VL_START_APP_FLEET(f);
  std::string tag = RandomHex(4);
  std::string net = "vl-net-v-" + tag;
  f.ownNetwork(net);
  f.run("vl-net-vc-" + tag, {"--network", "bridge"});
  f.must({"network", "create", net});
  f.must({"network", "connect", net, "vl-net-vc-" + tag});
  ASSERT_TRUE(await(f.api->createUser("viewer@example.com", "viewer-pass-1", "viewer")));
  // A client of its own keeps the viewer's token apart from the administrator's, which f.api goes
  // on using.
  ApiClient viewer(f.q.BaseURL());
  auto token = await(viewer.login("viewer@example.com", "viewer-pass-1"));
  ASSERT_TRUE(token);
  viewer.token = *token;
  // The heartbeat that carries the new attachment comes within its period.
  ASSERT_TRUE(spinUntil(
      [&] {
        // No server id asks for the networks of all servers. The wait ends once the new network is
        // listed with its one container, so the screen's first load already has a row to expand.
        auto list = await(viewer.listNetworks(std::nullopt));
        if (!list) return false;
        for (const auto& n : *list)
          if (n.name == net && n.containerIds.size() == 1) return true;
        return false;
      },
      60000));
  open(&viewer, false);
  // Passes whether the button is missing or merely hidden.
  EXPECT_FALSE(screen_->appBarAction() && screen_->appBarAction()->isVisible());
  EXPECT_FALSE(screen_->fab() && screen_->fab()->isVisible());
  int row = screen_->model()->rowOf(named(*screen_, net)->id);
  EXPECT_TRUE(NetworkTableDelegate::actionIcons(*screen_->model(), row).empty());
  // Clicking where an admin's icons are does nothing; the expander still works.
  clickCellIcon(screen_->table(), row, NetworkTableModel::Actions, 0);
  clickCellIcon(screen_->table(), row, NetworkTableModel::Actions, 1);
  // Lets pending events run, so a dialog opened by mistake would have appeared before the check.
  testing::drain();
  EXPECT_FALSE(openDialogOf<AppDialog>(screen_));
  clickCellIcon(screen_->table(), row, NetworkTableModel::Expander, 0);
  EXPECT_TRUE(screen_->model()->expanded(named(*screen_, net)->id));
  // The container's row has no icons either, so a viewer can't disconnect from there.
  EXPECT_TRUE(NetworkTableDelegate::actionIcons(*screen_->model(), row + 1).empty());
}

}  // namespace
}  // namespace vl::app
