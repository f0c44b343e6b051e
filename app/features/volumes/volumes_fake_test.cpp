// What the real agent never lists or answers: names that would step out of
// their directory, an upload that is still running, a picked file too large
// or oddly named, and refusals without a text.

#include <QTest>

#include <gtest/gtest.h>

#include "app/features/volumes/volume_detail_screen.h"
#include "app/features/volumes/volume_dialogs.h"
#include "app/features/volumes/volume_files_screen.h"
#include "app/features/volumes/volume_list_screen.h"
#include "app/widgets/gui_test_util.h"
#include "app/widgets/navigator.h"

namespace vl::app {
namespace {

using testing::FakeFileDialogs;
using testing::FakeServer;
using testing::pickedBytes;
using testing::Response;
using testing::spinUntil;

// Returns the first visible top-level widget whose dynamic type is D, or null. The visibility test
// matters because a closed dialog can stay in Qt's list until it is deleted. The tests poll this
// to wait for a dialog, and also read null as proof that none opened.
template <class D>
D* openOf() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = dynamic_cast<D*>(w); d && d->isVisible()) return d;
  return nullptr;
}

// Orphaned on purpose: no container mounts it, so the files screen lets an administrator write. A
// missing upload button then comes from the administrator flag alone.
VolumeSummary orphan() {
  VolumeSummary v;
  v.serverId = "s1";
  v.serverName = "alpha";
  v.name = "data";
  v.orphaned = true;
  return v;
}

// Counts the recorded requests whose request line contains `needle` anywhere. "/files?" counts
// listings only, since reads and writes of a file go to "/files/content?".
size_t requestsLike(const FakeServer& server, std::string_view needle) {
  size_t n = 0;
  for (const auto& r : server.requests)
    if (r.requestLine.find(needle) != std::string::npos) ++n;
  return n;
}

// Six of the seven listed entries have names that cannot stand for one plain path component: dot
// names, an empty name, and names with a slash or backslash. All seven must be shown, but a click
// on one of the six must neither send a request nor change the directory.
TEST(VolumesFake, OddListedNamesAreShownButNeverUsed) {
  testing::ensureApp();
  FakeServer server;
  server.route = [](const testing::RecordedRequest& r) -> std::optional<Response> {
    if (r.requestLine.starts_with("GET /api/servers/s1/volumes/data/files?"))
      return Response{200, R"([{"name":"../x","isDirectory":true},{"name":"a/b"},
        {"name":"..","isDirectory":true},{"name":"."},{"name":""},{"name":"a\\b"},
        {"name":"ok.txt","sizeBytes":3}])"};
    // Every other request gets file content, so a click that wrongly led to a request would be
    // answered and recorded, and the count below would show it.
    return Response{200, "hey", "application/octet-stream"};
  };
  ApiClient api(server.baseUrl());
  Navigator nav;
  auto* files = new VolumeFilesScreen(&api, orphan(), true);
  nav.setFirstPage(files);
  nav.resize(900, 700);
  nav.show();
  ASSERT_TRUE(spinUntil([&] { return !files->listing() && files->list()->isVisible(); }));
  EXPECT_EQ(files->shownNames().size(), 7u);
  for (int row = 0; row < files->model()->rowCount(); ++row) {
    if (files->model()->entryAt(row)->name == "ok.txt") continue;
    // visualRect() is in viewport coordinates, so the row has to be scrolled into view first or
    // the click could land outside the viewport.
    files->list()->scrollTo(files->model()->index(row));
    QTest::mouseClick(files->list()->viewport(), Qt::LeftButton, {},
                      files->list()->visualRect(files->model()->index(row)).center());
  }
  // Lets work started by the clicks run before the checks that nothing happened; without it they
  // could pass too early.
  testing::drain();
  EXPECT_EQ(server.requests.size(), 1u);  // only the first listing
  EXPECT_EQ(files->currentPath(), "");
  EXPECT_FALSE(openOf<VolumeFileView>());
  // A plain name still opens.
  files->openRow(files->model()->rowOf("ok.txt"));
  ASSERT_TRUE(spinUntil([&] { return openOf<VolumeFileView>() != nullptr; }));
  EXPECT_EQ(server.requests.back().requestLine,
            "GET /api/servers/s1/volumes/data/files/content?path=ok.txt HTTP/1.1");
  openOf<VolumeFileView>()->reject();
}

// Follows uploads through three stages: picks refused by their name or stated length, a pick
// refused once its bytes are read, and an accepted one held open on the server to observe the
// screen meanwhile.
TEST(VolumesFake, UploadChecksAndOneAtATime) {
  testing::ensureApp();
  FakeServer server;
  bool holdWrites = true;
  server.route = [&](const testing::RecordedRequest& r) -> std::optional<Response> {
    // The fourth member holds the answer to a PUT back until releaseHeld(), while listings are
    // answered at once.
    if (r.requestLine.starts_with("PUT ")) return Response{204, "", "text/plain", holdWrites};
    return Response{200, "[]"};
  };
  ApiClient api(server.baseUrl());
  // Shared with the screen through `env`, so the test can set the next pick after the screen is
  // built.
  auto dialogs = std::make_shared<FakeFileDialogs>();
  AppEnv env;
  env.fileDialogs = dialogs;
  Navigator nav;
  auto* files = new VolumeFilesScreen(&api, orphan(), true, env);
  nav.setFirstPage(files);
  nav.resize(900, 700);
  nav.show();
  ASSERT_TRUE(spinUntil([&] { return !files->listing(); }));
  SnackBarHost* snacks = snackBarHost(files);

  // Refused before any request: too long, no length, names that are not plain.
  struct Case {
    QString name;
    // 1 MiB is 1'048'576 bytes, so 1'048'577 is the smallest length over the limit. An unknown
    // length is refused too.
    std::optional<qint64> length;
  } refused[] = {{"big.bin", 1'048'577},
                 {"x.bin", std::nullopt},
                 {"..", 1},
                 {".", 1},
                 {"a/b", 1},
                 {"a\\b", 1}};
  for (const auto& c : refused) {
    PickedFile pick = pickedBytes(c.name, "x");
    // The content is a single byte in each case, so "big.bin" can only be refused for its stated
    // length.
    pick.length = c.length;
    dialogs->nextPick = pick;
    // Each refusal has the same text, so only a longer history shows that this click, and not the
    // previous one, was answered.
    size_t before = snacks->history().size();
    QTest::mouseClick(files->uploadButton(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return snacks->history().size() > before; }));
    EXPECT_EQ(snacks->history().back(), "Choose a file of at most 1 MiB with a simple name.")
        << c.name.toStdString();
  }
  // Cancelling the pick says nothing.
  size_t before = snacks->history().size();
  QTest::mouseClick(files->uploadButton(), Qt::LeftButton);
  testing::drain();
  EXPECT_EQ(snacks->history().size(), before);
  // A file that grew past the limit after its length was read.
  PickedFile grown = pickedBytes("grown.bin", QByteArray(1'048'577, 'g'));
  // The stated 10 bytes pass the first check; the 1'048'577 bytes really read fail the second,
  // which has its own message.
  grown.length = 10;
  dialogs->nextPick = grown;
  QTest::mouseClick(files->uploadButton(), Qt::LeftButton);
  // `before` is still the right baseline, as the cancelled pick added no message.
  ASSERT_TRUE(spinUntil([&] { return snacks->history().size() > before; }));
  EXPECT_EQ(snacks->history().back(), "Upload failed: File exceeds 1 MiB");
  EXPECT_EQ(requestsLike(server, "PUT "), 0u);

  // While one runs the button is disabled and "Refresh" still lists.
  dialogs->nextPick = pickedBytes("a.txt", "abc");
  QTest::mouseClick(files->uploadButton(), Qt::LeftButton);
  // A held request has reached the server but has no answer yet, so the upload is certainly
  // running during the next checks.
  ASSERT_TRUE(spinUntil([&] { return server.heldCount() == 1; }));
  EXPECT_FALSE(files->uploadButton()->isEnabled());
  EXPECT_EQ(server.requests.back().requestLine,
            "PUT /api/servers/s1/volumes/data/files/content?path=a.txt HTTP/1.1");
  EXPECT_EQ(server.requests.back().body, "abc");
  size_t lists = requestsLike(server, "/files?");
  QTest::mouseClick(files->refreshButton(), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return requestsLike(server, "/files?") == lists + 1; }));
  server.releaseHeld();
  ASSERT_TRUE(spinUntil([&] { return files->uploadButton()->isEnabled(); }));
  EXPECT_EQ(snacks->history().back(), "Uploaded a.txt");
}

// The two 500 answers carry no error text, so each dialog must fall back on its own wording. The
// 409 does carry one, which the files screen quotes together with the status.
TEST(VolumesFake, RefusalsWithoutTextAndFailedListing) {
  testing::ensureApp();
  FakeServer server;
  testing::RouteTable routes = {
      {"DELETE /api/servers/s1/volumes/data", {500, R"({"success":false})"}},
      {"POST /api/servers/s1/volumes", {500, R"({"success":false})"}},
      {"GET /api/servers/s1/volumes/data/files", {409, R"({"error":"server not connected"})"}},
  };
  testing::serveRoutes(server, routes);
  ApiClient api(server.baseUrl());
  QWidget host;
  host.resize(800, 600);
  host.show();

  showVolumeDeleteDialog(&host, &api, orphan(), {});
  VolumeDeleteDialog* del = nullptr;
  // The lambda assigns and tests at once: `del` stays null until the dialog is visible, and is
  // then ready for use.
  ASSERT_TRUE(spinUntil([&] { return (del = openOf<VolumeDeleteDialog>()); }));
  // The full name has to be typed, since the delete button is disabled until it matches.
  QTest::keyClicks(del->confirmField(), "data");
  QTest::mouseClick(del->deleteButton(), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return !del->errorText().isEmpty(); }));
  EXPECT_EQ(del->errorText(), "Delete failed");
  // Forcing is offered after an "in use" refusal, not after just any failed delete.
  EXPECT_FALSE(del->forceOffered());
  EXPECT_EQ(server.requests.back().requestLine, "DELETE /api/servers/s1/volumes/data HTTP/1.1");
  del->reject();

  showCreateVolumeDialog(&host, &api, std::string("s1"), std::string("alpha"), {});
  CreateVolumeDialog* create = nullptr;
  ASSERT_TRUE(spinUntil([&] { return (create = openOf<CreateVolumeDialog>()); }));
  EXPECT_TRUE(testing::showsText(create, "Server: alpha"));
  QTest::keyClicks(create->nameField(), " v1 ");
  QTest::keyClicks(create->driverField(), " local ");
  QTest::mouseClick(create->createButton(), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return !create->errorText().isEmpty(); }));
  EXPECT_EQ(create->errorText(), "Create failed");
  // Both fields were typed with blanks around them and are sent trimmed: " v1 " becomes "v1".
  EXPECT_EQ(server.requests.back().body, R"({"name":"v1","driver":"local"})");
  create->reject();

  Navigator nav;
  auto* files = new VolumeFilesScreen(&api, orphan(), false);
  nav.setFirstPage(files);
  nav.show();
  ASSERT_TRUE(spinUntil([&] { return !files->listing(); }));
  EXPECT_EQ(files->message()->text(),
            "Could not list files: ApiException(409): server not connected");
  EXPECT_FALSE(files->uploadButton());  // not an administrator
}

// Runs the list as a non-administrator, first with one orphaned volume and then with none, by
// changing the route table between two loads.
TEST(VolumesFake, ViewerGetsNoChangesAndNoVolumesYet) {
  testing::ensureApp();
  FakeServer server;
  testing::RouteTable routes = {
      {"GET /api/volumes",
       {200, R"([{"serverId":"s1","serverName":"alpha","name":"data","orphaned":true}])"}},
      {"GET /api/servers/s1/volumes/data", {200, R"({"name":"data","orphaned":true})"}},
  };
  testing::serveRoutes(server, routes);
  ApiClient api(server.baseUrl());
  Navigator nav;
  auto* screen = new VolumeListScreen(&api, false);
  nav.setFirstPage(screen);
  nav.resize(1280, 800);
  nav.show();
  ASSERT_TRUE(spinUntil([&] { return !screen->loading(); }));
  // Passes whether the screen leaves the action out or merely hides it; the same holds for the
  // next check.
  EXPECT_FALSE(screen->appBarAction() && screen->appBarAction()->isVisible());
  EXPECT_FALSE(screen->fab() && screen->fab()->isVisible());
  // The listed volume has no creation time, which the table shows as a dash.
  EXPECT_EQ(screen->model()->index(0, VolumeTableModel::Created).data().toString(), "—");
  // Where an administrator has the delete icon, a viewer's tap opens the row.
  QModelIndex actions = screen->model()->index(0, VolumeTableModel::Actions);
  QTest::mouseClick(screen->table()->viewport(), Qt::LeftButton, {},
                    cellIconRect(screen->table()->visualRect(actions), 0).center());
  VolumeDetailScreen* detail = nullptr;
  ASSERT_TRUE(spinUntil([&] {
    // The cast gives null until the detail is on top, and && then keeps loading() from being
    // called on it.
    return (detail = dynamic_cast<VolumeDetailScreen*>(nav.top())) && !detail->loading();
  }));
  EXPECT_FALSE(openOf<VolumeDeleteDialog>());
  // An orphaned volume would offer an administrator all three buttons, so their absence is due to
  // the viewer's role.
  EXPECT_FALSE(detail->browseButton() || detail->cloneButton() || detail->deleteButton());
  EXPECT_TRUE(testing::showsText(detail, "alpha"));  // the row's server
  nav.pop();

  // No volumes anywhere: "No volumes yet" without its action for a viewer.
  routes["GET /api/volumes"] = {200, "[]"};
  screen->refresh();
  ASSERT_TRUE(spinUntil([&] { return !screen->loading(); }));
  testing::drain();
  EXPECT_TRUE(testing::showsText(screen, "No volumes yet"));
  EXPECT_FALSE(screen->stateMessage()->actionButton());
}

}  // namespace
}  // namespace vl::app
