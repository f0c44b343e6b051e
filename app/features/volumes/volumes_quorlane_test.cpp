// The volumes module against the real vl-quorlane and a real vl-agent on the
// test Docker Engine: create, search and "Orphaned only", the type-to-confirm
// delete (refused "in use", then forced), detail of an orphaned and of a
// mounted volume, a clone, and the file browser (order, "..", text edit and
// save, binary files, download, uploads at the limit, a read-only volume).

#include <QComboBox>
#include <QPlainTextEdit>
#include <QTest>

#include <gtest/gtest.h>

#include "app/core/qstring_text.h"
#include "app/features/volumes/volume_detail_screen.h"
#include "app/features/volumes/volume_dialogs.h"
#include "app/features/volumes/volume_files_screen.h"
#include "app/features/volumes/volume_list_screen.h"
#include "app/tests/fleet_fixture.h"
#include "app/tests/screen_test_helpers.h"
#include "app/widgets/gui_test_util.h"
#include "app/widgets/navigator.h"

namespace vl::app {
namespace {

using testing::AppFleet;
using testing::await;
using testing::FakeFileDialogs;
using testing::openDialogOf;
using testing::pickedBytes;
using testing::shot;
using testing::shows;
using testing::spinUntil;

QString lastSnack(QWidget* w) {
  const auto& h = snackBarHost(w)->history();
  return h.empty() ? QString() : h.back();
}

// Waits for the next snack bar after `before` of them.
QString nextSnack(QWidget* w, size_t before) {
  if (!spinUntil([&] { return snackBarHost(w)->history().size() > before; })) return {};
  return lastSnack(w);
}

void clickRow(DataTable* table, int row, int column) {
  QModelIndex index = table->model()->index(row, column);
  table->scrollTo(index);
  QRect cell = table->visualRect(index);
  QPoint at = column == VolumeTableModel::Actions ? cellIconRect(cell, 0).center() : cell.center();
  QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, at);
}

void clickFile(VolumeFilesScreen* s, const std::string& name) {
  int row = name == ".." ? 0 : s->model()->rowOf(name);
  ASSERT_GE(row, 0) << name;
  QModelIndex index = s->model()->index(row);
  s->list()->scrollTo(index);
  QTest::mouseClick(s->list()->viewport(), Qt::LeftButton, {},
                    s->list()->visualRect(index).center());
}

class VolumesTest : public ::testing::Test {
 protected:
  void open(ApiClient* api, bool admin) {
    env_.fileDialogs = files_;
    screen_ = new VolumeListScreen(api, admin, env_);
    nav_.setFirstPage(screen_);
    nav_.resize(1280, 800);
    nav_.show();
    loaded();
  }
  void loaded() {
    ASSERT_TRUE(spinUntil([&] { return !screen_->loading(); }));
    ASSERT_TRUE(screen_->volumes()) << "the list did not load";
  }
  bool listed(const std::string& name) {
    if (!screen_->volumes()) return false;
    for (const auto& v : *screen_->volumes())
      if (v.name == name) return true;
    return false;
  }
  int row(const std::string& serverId, const std::string& name) {
    return screen_->rowOf(serverId, name);
  }
  VolumeFilesScreen* filesOnTop() { return dynamic_cast<VolumeFilesScreen*>(nav_.top()); }
  VolumeDetailScreen* detailOnTop() { return dynamic_cast<VolumeDetailScreen*>(nav_.top()); }
  // The detail of the row of `name`, opened by a click and loaded.
  VolumeDetailScreen* openDetail(const std::string& serverId, const std::string& name) {
    int r = row(serverId, name);
    EXPECT_GE(r, 0) << name;
    if (r < 0) return nullptr;
    clickRow(screen_->table(), r, VolumeTableModel::Name);
    VolumeDetailScreen* d = nullptr;
    if (!spinUntil([&] { return (d = detailOnTop()) && !d->loading(); })) return nullptr;
    return d;
  }

  std::shared_ptr<FakeFileDialogs> files_ = std::make_shared<FakeFileDialogs>();
  AppEnv env_;
  Navigator nav_;
  VolumeListScreen* screen_ = nullptr;
};

TEST_F(VolumesTest, CreateFilterAndTypeToConfirmDelete) {
  VL_START_APP_FLEET(f);
  std::string tag = RandomHex(4);
  std::string made = "vl-vol-" + tag, mounted = "vl-vol-" + tag + "-mnt";
  f.ownVolume(made);
  f.ownVolume(mounted);
  f.must({"volume", "create", mounted});
  std::string user = "vl-vol-user-" + tag;
  f.run(user, {"-v", mounted + ":/data"});
  open(f.api.get(), true);
  ASSERT_TRUE(listed(mounted)) << f.q.Logs();

  // Create on the server chosen in the dialog; a blank driver is the default.
  QTest::mouseClick(screen_->appBarAction(), Qt::LeftButton);
  CreateVolumeDialog* create = nullptr;
  ASSERT_TRUE(spinUntil([&] { return (create = openDialogOf<CreateVolumeDialog>(screen_)); }));
  QTest::keyClicks(create->nameField(), qs(made));
  QTest::mouseClick(create->createButton(), Qt::LeftButton);
  EXPECT_EQ(create->errorText(), "Server and name are required");
  ASSERT_TRUE(spinUntil([&] { return create->serverBox()->count() == 1; }));
  create->serverBox()->setCurrentIndex(0);
  QTest::keyClicks(create->driverField(), "   ");
  QTest::mouseClick(create->createButton(), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return !screen_->loading() && listed(made); })) << f.q.Logs();
  EXPECT_EQ(f.must({"volume", "inspect", "--format", "{{.Driver}}", made}), "local");

  // Search: trimmed, any case, names only; "Orphaned only" hides the mounted one.
  QTest::keyClicks(screen_->searchField(), qs("  VL-VOL-" + tag + " "));
  EXPECT_GE(row(f.serverId, made), 0);
  EXPECT_GE(row(f.serverId, mounted), 0);
  QTest::mouseClick(screen_->orphanedChip(), Qt::LeftButton);
  EXPECT_GE(row(f.serverId, made), 0);
  EXPECT_EQ(row(f.serverId, mounted), -1);
  EXPECT_EQ(screen_->model()
                ->index(row(f.serverId, made), VolumeTableModel::Containers)
                .data()
                .toString(),
            "0");
  screen_->searchField()->clear();
  QTest::keyClicks(screen_->searchField(), "local");  // drivers are not searched
  EXPECT_TRUE(shows(screen_, "No volumes match"));
  QTest::mouseClick(screen_->stateMessage()->actionButton(), Qt::LeftButton);
  EXPECT_FALSE(screen_->loading());  // no server was selected: nothing to load
  EXPECT_TRUE(screen_->searchField()->text().isEmpty());
  EXPECT_FALSE(screen_->orphanedChip()->isChecked());
  shot(&nav_, "volumes-table");
  testing::shotAtWidths(screen_, &nav_, "volumes");

  // Delete the created one: the name must match, case included.
  clickRow(screen_->table(), row(f.serverId, made), VolumeTableModel::Actions);
  VolumeDeleteDialog* del = nullptr;
  ASSERT_TRUE(spinUntil([&] { return (del = openDialogOf<VolumeDeleteDialog>(screen_)); }));
  EXPECT_TRUE(shows(del, qs("This permanently deletes \"" + made + "\" from " + f.serverName +
                            " and all data it holds. This cannot be undone.")));
  EXPECT_TRUE(shows(del, qs("Type \"" + made + "\" to confirm.")));
  EXPECT_FALSE(del->deleteButton()->isEnabled());
  QTest::keyClicks(del->confirmField(), qs("VL-VOL-" + tag));
  EXPECT_FALSE(del->deleteButton()->isEnabled());
  del->confirmField()->clear();
  QTest::keyClicks(del->confirmField(), qs("  " + made + " "));
  EXPECT_TRUE(del->deleteButton()->isEnabled());
  QTest::mouseClick(del->deleteButton(), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return !screen_->loading() && !listed(made); })) << f.q.Logs();

  // The mounted one: refused "in use", then "Force delete" whatever is typed;
  // the engine refuses the forced attempt too while it is mounted, which
  // takes the offer back.
  clickRow(screen_->table(), row(f.serverId, mounted), VolumeTableModel::Actions);
  ASSERT_TRUE(spinUntil([&] { return (del = openDialogOf<VolumeDeleteDialog>(screen_)); }));
  QTest::keyClicks(del->confirmField(), qs(mounted));
  QTest::mouseClick(del->deleteButton(), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return del->forceOffered(); })) << f.q.Logs();
  EXPECT_TRUE(del->errorText().contains("in use")) << del->errorText().toStdString();
  EXPECT_TRUE(shows(del,
                    "This volume is still in use. Forcing removal may break the "
                    "container(s) using it."));
  testing::shotAtWidths(del, &nav_, "volume-delete-in-use");
  EXPECT_EQ(del->deleteButton()->text(), "Force delete");
  del->confirmField()->clear();
  EXPECT_TRUE(del->deleteButton()->isEnabled());
  QTest::keyClicks(del->confirmField(), qs(mounted));
  QTest::mouseClick(del->deleteButton(), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return !del->deleteButton()->busy(); }));
  EXPECT_TRUE(del->errorText().contains("volume is in use")) << del->errorText().toStdString();
  EXPECT_FALSE(del->forceOffered());
  EXPECT_EQ(del->deleteButton()->text(), "Delete");
  EXPECT_TRUE(del->deleteButton()->isEnabled());  // the name is still typed
  // Once nothing mounts it, the same dialog deletes it.
  f.must({"rm", "-f", user});
  QTest::mouseClick(del->deleteButton(), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return !screen_->loading() && !listed(mounted); })) << f.q.Logs();
}

TEST_F(VolumesTest, DetailCloneAndFiles) {
  VL_START_APP_FLEET(f);
  std::string tag = RandomHex(4);
  std::string vol = "vl-vol-files-" + tag, mounted = "vl-vol-busy-" + tag;
  f.ownVolume(vol);
  f.ownVolume(vol + "-copy");
  f.ownVolume(mounted);
  f.must({"volume", "create", "--label", "team=core", "--label",
          "vantorelwick.cloned_from=vl-vol-source", vol});
  // Files made by a container that is gone afterwards: the volume is orphaned.
  f.must({"run", "--rm", "-v", vol + ":/data", "busybox:latest", "sh", "-c",
          "mkdir -p /data/dir/sub /data/Bdir && printf 'hello\\n' > /data/notes.txt && "
          "printf 'x' > /data/B.txt && printf 'a\\000b' > /data/nul.bin && "
          "printf '\\377\\376' > /data/bad.bin && ln -s notes.txt /data/link && "
          "printf 'deep' > /data/dir/inner.txt"});
  f.must({"volume", "create", mounted});
  f.must({"run", "--rm", "-v", mounted + ":/data", "busybox:latest", "sh", "-c",
          "printf 'busy\\n' > /data/busy.txt"});
  std::string user = "vl-vol-busy-c-" + tag;
  std::string userId = f.run(user, {"-v", mounted + ":/data"});
  open(f.api.get(), true);
  ASSERT_TRUE(listed(vol)) << f.q.Logs();

  // Detail of the orphaned volume.
  VolumeDetailScreen* detail = openDetail(f.serverId, vol);
  ASSERT_TRUE(detail && detail->shown()) << f.q.Logs();
  EXPECT_TRUE(shows(detail, "This volume is orphaned — no container currently mounts it."));
  EXPECT_TRUE(shows(detail, "No containers currently mount this volume."));
  EXPECT_TRUE(shows(detail, "Labels"));
  EXPECT_TRUE(shows(detail, "team"));
  EXPECT_TRUE(shows(detail, "core"));
  EXPECT_TRUE(shows(detail, "local"));
  EXPECT_TRUE(shows(detail, qs(f.serverName)));  // the row's, as the inspection names none
  ASSERT_TRUE(detail->cloneButton());
  // A key longer than its column is cut in the middle, with "…", and whole in its tooltip.
  QLabel* key = nullptr;
  for (auto* l : detail->findChildren<QLabel*>())
    if (l->text() == "vantorelwick.cloned_from") key = l;
  ASSERT_TRUE(key);
  EXPECT_EQ(key->toolTip(), "vantorelwick.cloned_from");
  EXPECT_LT(key->width(), key->fontMetrics().horizontalAdvance(key->text()));
  shot(&nav_, "volume-detail");
  // On every width, its three buttons whole (wrapping onto a second line).
  testing::shotAtWidths(detail, &nav_, "volume-detail-orphaned");
  for (QPushButton* b : {detail->browseButton(), detail->cloneButton(), detail->deleteButton()})
    EXPECT_TRUE(b->isVisible());

  // The file browser at the root: directories first, code-unit order.
  QTest::mouseClick(detail->browseButton(), Qt::LeftButton);
  VolumeFilesScreen* files = nullptr;
  ASSERT_TRUE(spinUntil([&] { return (files = filesOnTop()) && files->list()->isVisible(); }));
  EXPECT_EQ(files->title()->text(), qs(vol + " / "));
  EXPECT_EQ(files->shownNames(), (std::vector<std::string>{"Bdir", "dir", "B.txt", "bad.bin",
                                                           "link", "notes.txt", "nul.bin"}));
  EXPECT_EQ(files->model()->lineAt(0)->kind, VolumeFileListModel::Kind::entry);  // no ".."
  EXPECT_TRUE(files->uploadButton() && files->uploadButton()->isVisible());

  // Down two levels and back up; the title follows.
  clickFile(files, "dir");
  ASSERT_TRUE(spinUntil([&] { return !files->listing() && files->model()->rowOf("sub") >= 0; }));
  EXPECT_EQ(files->title()->text(), qs(vol + " / dir"));
  EXPECT_EQ(files->model()->index(0).data().toString(), "..");
  clickFile(files, "sub");
  ASSERT_TRUE(spinUntil([&] { return !files->listing() && files->currentPath() == "dir/sub"; }));
  EXPECT_EQ(files->model()->index(1).data().toString(), "This directory is empty.");
  clickFile(files, "..");
  ASSERT_TRUE(spinUntil([&] { return !files->listing() && files->currentPath() == "dir"; }));
  EXPECT_TRUE(files->model()->rowOf("inner.txt") >= 0);
  clickFile(files, "..");
  ASSERT_TRUE(spinUntil([&] { return !files->listing() && files->currentPath().empty(); }));
  EXPECT_EQ(files->title()->text(), qs(vol + " / "));

  // A symbolic link does nothing.
  clickFile(files, "link");
  testing::drain();
  EXPECT_FALSE(openDialogOf<VolumeFileView>(files));

  // A UTF-8 file: edited and saved, then read back from the volume.
  clickFile(files, "notes.txt");
  VolumeFileView* view = nullptr;
  ASSERT_TRUE(spinUntil([&] { return (view = openDialogOf<VolumeFileView>(files)); }));
  ASSERT_TRUE(view->editor() && view->saveButton());
  EXPECT_FALSE(view->editor()->isReadOnly());
  EXPECT_EQ(view->editor()->toPlainText(), "hello\n");
  QTest::mouseClick(view->downloadButton(), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return files_->saves.size() == 1; }));
  EXPECT_EQ(files_->saves[0].title, "Save notes.txt");
  EXPECT_EQ(files_->saves[0].proposedName, "notes.txt");
  EXPECT_EQ(files_->saves[0].bytes, QByteArray("hello\n"));
  EXPECT_EQ(openDialogOf<VolumeFileView>(files), view);  // "Download" keeps the view open
  view->editor()->moveCursor(QTextCursor::End);
  // QTest types ASCII only: the rest goes in as an input method would put it.
  QTest::keyClicks(view->editor(), "gr");
  view->editor()->insertPlainText(QString::fromUtf8("üße\n"));
  shot(view, "volume-file-open");
  size_t snacks = snackBarHost(files)->history().size();
  QTest::mouseClick(view->saveButton(), Qt::LeftButton);
  EXPECT_EQ(nextSnack(files, snacks), "Saved notes.txt");
  auto back = await(f.api->readVolumeFile(f.serverId, vol, "notes.txt"));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, QString::fromUtf8("hello\ngrüße\n").toUtf8());

  // NUL and invalid bytes: binary, no editor and no "Save", still downloadable.
  for (const char* name : {"nul.bin", "bad.bin"}) {
    clickFile(files, name);
    ASSERT_TRUE(spinUntil([&] { return (view = openDialogOf<VolumeFileView>(files)); }));
    EXPECT_TRUE(shows(view, "Binary file. Download it to view it.")) << name;
    EXPECT_FALSE(view->editor());
    EXPECT_FALSE(view->saveButton());
    EXPECT_TRUE(view->downloadButton()->isVisible());
    if (std::string(name) == "nul.bin") testing::shotAtWidths(view, &nav_, "volume-binary-file");
    view->reject();
    ASSERT_TRUE(spinUntil([&] { return !openDialogOf<VolumeFileView>(files); }));
  }

  // Uploads: exactly 1 MiB goes; one byte more is refused before any request.
  QByteArray mib(1'048'576, 'z');
  files_->nextPick = pickedBytes("big.bin", mib);
  snacks = snackBarHost(files)->history().size();
  QTest::mouseClick(files->uploadButton(), Qt::LeftButton);
  EXPECT_EQ(nextSnack(files, snacks).toStdString(), "Uploaded big.bin")
      << f.must({"ps", "-a", "--no-trunc"});
  ASSERT_TRUE(
      spinUntil([&] { return !files->listing() && files->model()->rowOf("big.bin") >= 0; }));
  EXPECT_TRUE(files->uploadButton()->isEnabled());
  EXPECT_EQ(f.must({"run", "--rm", "-v", vol + ":/data", "busybox:latest", "stat", "-c", "%s",
                    "/data/big.bin"}),
            "1048576");
  files_->nextPick = pickedBytes("bigger.bin", mib + "z");
  snacks = snackBarHost(files)->history().size();
  QTest::mouseClick(files->uploadButton(), Qt::LeftButton);
  EXPECT_EQ(nextSnack(files, snacks), "Choose a file of at most 1 MiB with a simple name.");
  files->reload();
  ASSERT_TRUE(spinUntil([&] { return !files->listing(); }));
  EXPECT_EQ(files->model()->rowOf("bigger.bin"), -1);
  shot(&nav_, "volume-files");

  // Back on the detail: a clone to "<name>-copy" closes it; the list shows it.
  nav_.maybePop();
  ASSERT_EQ(detailOnTop(), detail);
  QTest::mouseClick(detail->cloneButton(), Qt::LeftButton);
  AppDialog* clone = nullptr;
  ASSERT_TRUE(spinUntil([&] { return (clone = openDialogOf<AppDialog>(detail)); }));
  auto* target = clone->findChild<QLineEdit*>("cloneTarget");
  ASSERT_TRUE(target);
  EXPECT_EQ(target->text(), qs(vol + "-copy"));
  QTest::mouseClick(testing::visibleButton(clone, "Clone"), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return nav_.top() == screen_; })) << f.q.Logs();
  ASSERT_TRUE(spinUntil([&] { return !screen_->loading() && listed(vol + "-copy"); }));

  // A mounted volume: no orphaned card, short ids, no "Clone volume"; its
  // files are read-only even for an administrator.
  detail = openDetail(f.serverId, mounted);
  ASSERT_TRUE(detail && detail->shown());
  EXPECT_FALSE(detail->shown()->orphaned);
  EXPECT_FALSE(shows(detail, "This volume is orphaned — no container currently mounts it."));
  EXPECT_TRUE(shows(detail, qs(userId.substr(0, 12))));
  EXPECT_FALSE(detail->cloneButton());
  ASSERT_TRUE(detail->deleteButton());
  QTest::mouseClick(detail->browseButton(), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return (files = filesOnTop()) && files->list()->isVisible(); }));
  EXPECT_FALSE(files->canWrite());
  EXPECT_FALSE(files->uploadButton());
  clickFile(files, "busy.txt");
  ASSERT_TRUE(spinUntil([&] { return (view = openDialogOf<VolumeFileView>(files)); }));
  ASSERT_TRUE(view->editor());
  EXPECT_TRUE(view->editor()->isReadOnly());
  EXPECT_EQ(view->editor()->toPlainText(), "busy\n");
  EXPECT_FALSE(view->saveButton());
  view->reject();
}

}  // namespace
}  // namespace vl::app
