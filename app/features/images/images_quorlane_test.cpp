// The images module against the real vl-quorlane, a real vl-agent on the test
// Docker Engine, the test registry and a stand-in trivy: the list and its
// filters, removal, prune, run, the pull sheet, the detail with its update
// check and scan, registries and the policy.

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QTest>

#include <gtest/gtest.h>

#include "app/features/images/image_detail_screen.h"
#include "app/features/images/image_list_screen.h"
#include "app/features/images/image_policy_screen.h"
#include "app/features/images/pull_image_sheet.h"
#include "app/features/images/registries_screen.h"
#include "app/tests/deploy_fixture.h"
#include "app/tests/quorlane_fixture.h"
#include "app/tests/screen_test_helpers.h"
#include "app/widgets/gui_test_util.h"
#include "internal/quorlane/scan/testing_trivy.h"

namespace vl::app {
namespace {

using namespace std::chrono_literals;

using testing::await;
using testing::docker;
using testing::drain;
using testing::openDialogOf;
using testing::Quorlane;
using testing::shot;
using testing::shows;
using testing::spinUntil;

// Matches the exact label and skips hidden buttons; null when there is none, which tests also use
// to prove a button's absence.
QPushButton* buttonOf(QWidget* w, const QString& text) {
  for (auto* b : w->findChildren<QPushButton*>())
    if (b->text() == text && b->isVisible()) return b;
  return nullptr;
}

// A failed assertion returns from this helper only; callers that must stop have to check for a
// fatal failure themselves. The message uses docker's output if the command ran, otherwise the
// error of starting it.
void mustDocker(const std::string& host, std::vector<std::string> args) {
  auto r = docker(host, args);
  ASSERT_TRUE(r && r->exit_code == 0)
      << args[0] << ": " << (r ? r->stderr_data + r->stdout_data : r.error().Message());
}

// Strips the newline docker prints after a value, so that an id can be compared for equality with
// the one the server reports. A failed command gives an empty string.
std::string trimmedOut(const std::string& host, std::vector<std::string> args) {
  auto r = docker(host, args);
  if (!r || r->exit_code != 0) return "";
  std::string s = r->stdout_data;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A real server with the agent enrolled on the test engine, signed in as admin.
class ImagesTest : public ::testing::Test, protected testing::DeploySystem {
 protected:
  void SetUp() override {
    RequireEngineAndRegistry();
    // A fatal failure or a skip inside a called step returns from that step only, so SetUp checks
    // after each one before building on it.
    if (HasFatalFailure() || IsSkipped()) return;
    trivy_.emplace();
    // The scan test counts on these 25 findings: it expects 25 in total and 20 of them listed.
    trivy_->Report(scan::testing::FakeTrivy::Findings(25));
    StartSignedIn();
    if (HasFatalFailure() || IsSkipped()) return;
    // Until the agent's session takes commands: the images are asked of it.
    Enroll();
    if (HasFatalFailure()) return;
    // Goes into the image and container names, which keeps tests on the shared engine apart and
    // lets a test recognise its own images.
    tag_ = RandomHex(4);
  }
  void TearDown() override {
    // Containers go first, because an image used by a running container cannot be removed even by
    // force. Results are ignored, since a test may already have removed some of these.
    for (auto& c : containers_) docker(dockerHost_, {"rm", "-f", c});
    for (auto& i : images_) docker(dockerHost_, {"rmi", "-f", i});
  }

  // An image of its own (a commit with `changes`) tagged `ref`; its id.
  std::string commit(const std::string& ref, std::vector<std::string> changes) {
    // The source container is created but never started; that is enough for a commit. Its random
    // name lets one test commit many times.
    std::string c = "vl-img-src-" + RandomHex(4);
    mustDocker(dockerHost_, {"create", "--name", c, "busybox:latest", "true"});
    containers_.push_back(c);
    std::vector<std::string> args = {"commit"};
    // Each change becomes its own "--change" pair, and all of them must stand before the two
    // positional arguments, the container and the reference.
    for (auto& ch : changes) {
      args.push_back("--change");
      args.push_back(ch);
    }
    args.push_back(c);
    args.push_back(ref);
    mustDocker(dockerHost_, args);
    images_.push_back(ref);
    // Read at once, while `ref` still points at this image; a later commit to the same reference
    // moves the tag.
    return trimmedOut(dockerHost_, {"image", "inspect", "--format", "{{.Id}}", ref});
  }
  // Records the test registry on the server and returns its id, or an empty string if the answer
  // has none.
  std::string createdRegistry() {
    auto body =
        q_.Call("POST", "/api/registries", 201,
                nlohmann::json{{"name", "test registry"}, {"url", "http://" + registry_}}.dump());
    return nlohmann::json::parse(body).value("id", "");
  }

  // Created in SetUp only after the engine check, so a skipped test does not set it up.
  std::optional<scan::testing::FakeTrivy> trivy_;
  std::string tag_;
  std::vector<std::string> containers_, images_;
};

// The pointer leads into the screen's own list and must not be kept across a load; look the image
// up again afterwards. Null if the list has not loaded or has no such tag.
const ImageSummary* withTag(ImageListScreen& s, const std::string& tag) {
  if (!s.images()) return nullptr;
  for (const auto& i : *s.images())
    for (const auto& t : i.repoTags)
      if (t == tag) return &i;
  return nullptr;
}

// Walks one screen through the whole list workflow in order; later steps rely on what earlier ones
// removed, so they cannot be reordered freely.
TEST_F(ImagesTest, ListFiltersRemovePruneAndRun) {
  std::string unused = "vltest/unused-" + tag_ + ":1", inuse = "vltest/inuse-" + tag_ + ":1",
              dangle = "vltest/dangle-" + tag_ + ":1";
  std::string unusedId = commit(unused, {"LABEL role=unused"});
  std::string inuseId = commit(inuse, {"LABEL role=inuse"});
  // This id is the only handle on the image once the next commit has taken its tag.
  std::string danglingId = commit(dangle, {"LABEL role=first"});
  commit(dangle, {"LABEL role=second"});  // the first loses its tag
  std::string holder = "vl-img-hold-" + tag_, user = "vl-img-user-" + tag_;
  // busybox stays in use, so nothing here prunes it away.
  mustDocker(dockerHost_, {"run", "-d", "--name", holder, "busybox:latest", "sleep", "300"});
  containers_.push_back(holder);
  // Created but not started, which already counts as use. It is the single container that the
  // removal dialog mentions later.
  mustDocker(dockerHost_, {"create", "--name", user, inuse, "true"});
  containers_.push_back(user);

  testing::ManualTickers tickers;
  testing::TestClock clock;
  Navigator nav;
  auto* screen = new ImageListScreen(api_.get(), true, testing::manualEnv(tickers, clock));
  std::vector<CreateContainerRequest> runs;
  // Replaces the create sheet with a recorder that reports a new container straight away, so the
  // screen behaves as after a successful creation.
  screen->setCreateOpener([&](QWidget*, CreateContainerRequest r, auto done) {
    runs.push_back(r);
    done(std::string("new-container"));
  });
  nav.setFirstPage(screen);
  nav.resize(1280, 800);
  nav.show();
  ASSERT_TRUE(spinUntil([&] { return !screen->loading(); }));
  ASSERT_TRUE(screen->images()) << q_.Logs();
  ASSERT_TRUE(withTag(*screen, unused) && withTag(*screen, inuse) &&
              withTag(*screen, "busybox:latest"));
  EXPECT_EQ(imageStatus(*withTag(*screen, unused)).label, "Unused");
  EXPECT_EQ(imageStatus(*withTag(*screen, inuse)).label, "In use");
  EXPECT_EQ(imageStatus(*withTag(*screen, "busybox:latest")).label, "In use");
  // Found by id, since an image without tags cannot be found by withTag.
  const ImageSummary* dangling = nullptr;
  for (const auto& i : *screen->images())
    if (i.id == danglingId) dangling = &i;
  ASSERT_TRUE(dangling);
  EXPECT_TRUE(dangling->dangling);
  EXPECT_EQ(imageStatus(*dangling).label, "Dangling");
  EXPECT_EQ(withTag(*screen, unused)->serverName, serverName_);
  EXPECT_TRUE(screen->showingTable());

  // Search and "Dangling only", applied in the app.
  QTest::keyClicks(screen->searchField(), QString::fromStdString("UNUSED-" + tag_));
  ASSERT_EQ(screen->shown().size(), 1u);
  EXPECT_EQ(screen->shown()[0]->id, unusedId);
  screen->searchField()->clear();
  QTest::mouseClick(screen->danglingChip(), Qt::LeftButton);
  for (auto* i : screen->shown()) EXPECT_TRUE(i->dangling);
  // Without this check the loop above would also pass on an empty list.
  EXPECT_FALSE(screen->shown().empty());
  // The dangling filter is still on here, so the button below has to clear both the chip and the
  // search text for the counts to match.
  QTest::keyClicks(screen->searchField(), "no-such-image");
  EXPECT_TRUE(shows(screen, "No images match"));
  QTest::mouseClick(screen->clearFiltersButton(), Qt::LeftButton);
  EXPECT_EQ(screen->shown().size(), screen->images()->size());

  // Server chips: "All servers" and the enrolled server; choosing it loads again.
  ASSERT_EQ(screen->serverNames().size(), 1u);
  Chip* chip = screen->serverChips()->chip(QString::fromStdString(serverId_));
  ASSERT_TRUE(chip);
  QTest::mouseClick(chip, Qt::LeftButton);
  // The server stays selected from here on, which is what makes the prune buttons visible for the
  // later steps.
  ASSERT_TRUE(spinUntil([&] { return !screen->loading(); }));
  EXPECT_TRUE(screen->pruneButton(false)->isVisible());
  shot(&nav, "images-1280");

  // Run: the create sheet gets the image's server and first tag.
  {
    // The row is looked up by its title, the image's first tag, because its position depends on
    // what else the shared engine holds.
    int row = -1;
    for (int r = 0; r < screen->table()->model()->rowCount(); ++r)
      if (screen->table()->model()->index(r, 0).data().toString().toStdString() == unused) row = r;
    ASSERT_GE(row, 0);
    QRect cell =
        screen->table()->visualRect(screen->table()->model()->index(row, ImageTableModel::Actions));
    screen->table()->scrollTo(screen->table()->model()->index(row, ImageTableModel::Actions));
    // Taken again after scrolling: visualRect answers in viewport coordinates, so the earlier
    // rectangle may no longer be where the cell is.
    cell =
        screen->table()->visualRect(screen->table()->model()->index(row, ImageTableModel::Actions));
    // The icons are painted by the delegate and are not widgets, so the click goes to the viewport
    // at the centre of the run icon's rectangle.
    QTest::mouseClick(screen->table()->viewport(), Qt::LeftButton, {},
                      ImageTableDelegate::runRect(cell).center());
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].serverId, serverId_);
    EXPECT_EQ(runs[0].serverName, serverName_);
    EXPECT_EQ(runs[0].initialImage, unused);
    ASSERT_TRUE(spinUntil([&] { return !screen->loading(); }));  // a created container reloads
  }

  // Cards below 720 px; a removal from a card asks, then removes.
  nav.resize(719, 800);
  drain();
  EXPECT_FALSE(screen->showingTable());
  nav.resize(500, 900);
  drain();
  shot(&nav, "images-500");
  // Cards are addressed by server and id together, as the same image can exist on several servers.
  QWidget* card = screen->cardFor(serverId_, unusedId);
  ASSERT_TRUE(card);
  QTest::mouseClick(card->findChild<QToolButton*>("removeImage"), Qt::LeftButton);
  AppDialog* confirm = nullptr;
  // The condition assigns `confirm` on each try, so the pointer is set as soon as the wait
  // succeeds.
  ASSERT_TRUE(spinUntil([&] { return (confirm = openDialogOf<AppDialog>(screen)) != nullptr; }));
  EXPECT_TRUE(shows(confirm, QString::fromStdString("This permanently deletes " + unused +
                                                    " from " + serverName_ + ".")));
  QTest::mouseClick(buttonOf(confirm, "Remove"), Qt::LeftButton);
  // Waits for the reload as well: a missing tag means something only once a fresh list has arrived
  // successfully.
  ASSERT_TRUE(spinUntil([&] {
    return !screen->loading() && screen->images() && !withTag(*screen, unused);
  })) << q_.Logs();

  // In use: the button says the force it carries.
  nav.resize(1280, 800);
  drain();
  // Called directly instead of through an icon; it opens the confirmation and removes nothing
  // before the answer.
  screen->removeImage(*withTag(*screen, inuse));
  ASSERT_TRUE(spinUntil([&] { return (confirm = openDialogOf<AppDialog>(screen)) != nullptr; }));
  EXPECT_TRUE(shows(
      confirm, QString::fromStdString("This permanently deletes " + inuse + " from " + serverName_ +
                                      ".\n\nIt is currently used by 1 container(s) — removal will "
                                      "fail unless forced.")));
  // The plain label must be absent, so the user cannot overlook that this removal is forced.
  EXPECT_FALSE(buttonOf(confirm, "Remove"));
  QTest::mouseClick(buttonOf(confirm, "Force remove"), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] {
    return !screen->loading() && screen->images() && !withTag(*screen, inuse);
  })) << q_.Logs();

  // Prune dangling: one click, the reclaimed size in a snack bar.
  SnackBarHost* snacks = snackBarHost(screen);
  QTest::mouseClick(screen->pruneButton(false), Qt::LeftButton);
  // The button is disabled as soon as it is clicked, so a second prune cannot be started during
  // the first.
  EXPECT_FALSE(screen->pruneButton(false)->isEnabled());
  ASSERT_TRUE(spinUntil([&] {
    // Only the start of the text is compared, because the reclaimed size depends on what other
    // tests left on the engine.
    return !snacks->history().empty() && snacks->history().back().startsWith("Reclaimed ");
  })) << (snacks->history().empty() ? "" : snacks->history().back().toStdString());
  ASSERT_TRUE(spinUntil([&] { return !screen->loading(); }));
  for (const auto& i : *screen->images()) EXPECT_NE(i.id, danglingId);

  // "Prune all unused" asks first; "Cancel" keeps everything. Only this test's
  // images are counted: other tests share the engine and change theirs meanwhile.
  auto ours = [&] {
    size_t n = 0;
    for (const auto& i : *screen->images())
      for (const auto& t : i.repoTags)
        if (t.find(tag_) != std::string::npos) {
          ++n;
          break;
        }
    return n;
  };
  size_t before = ours();
  // Of this test's images the unused and the used one are removed and the first dangling one is
  // pruned, so the second commit under the dangle tag is left. The comparison at the end would
  // prove nothing with zero.
  ASSERT_GT(before, 0u);
  QTest::mouseClick(screen->pruneButton(true), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return (confirm = openDialogOf<AppDialog>(screen)) != nullptr; }));
  EXPECT_TRUE(shows(
      confirm,
      QString::fromStdString("Remove every image that no container uses on " + serverName_ + "?")));
  QTest::mouseClick(buttonOf(confirm, "Cancel"), Qt::LeftButton);
  drain();
  // Loads again on purpose; otherwise the count would come from the list as it was before the
  // dialog.
  screen->refresh();
  ASSERT_TRUE(spinUntil([&] { return !screen->loading(); }));
  EXPECT_EQ(ours(), before);
}

// Follows one image from the registry through the pull sheet to its detail page, then checks it
// for updates and scans it.
TEST_F(ImagesTest, PullSheetDetailUpdateAndScan) {
  std::string repo = registry_ + "/vltest/pull-" + tag_;
  // Both tags are pushed and then removed locally, so the image can appear in the list only
  // through the pull.
  for (std::string t : {"1", "2"}) {
    // The first variable has a second "=" in its value and the other has an empty value, to
    // exercise how the environment is split.
    commit(repo + ":" + t, {"LABEL team=core", "ENV GREETING=a=b", "ENV EMPTY="});
    mustDocker(dockerHost_, {"push", repo + ":" + t});
    mustDocker(dockerHost_, {"rmi", repo + ":" + t});
  }
  // Makes the registry selectable in the sheet: its box then has two entries, with this one at
  // index 1.
  std::string registryId = createdRegistry();
  ASSERT_FALSE(registryId.empty());

  testing::ManualTickers tickers;
  testing::TestClock clock;
  Navigator nav;
  auto* screen = new ImageListScreen(api_.get(), true, testing::manualEnv(tickers, clock));
  nav.setFirstPage(screen);
  nav.resize(1280, 800);
  nav.show();
  ASSERT_TRUE(spinUntil([&] { return !screen->loading(); }));

  // Without a server filter the sheet offers the servers.
  screen->openPull();
  PullImageSheet* sheet = nullptr;
  ASSERT_TRUE(spinUntil([&] { return (sheet = openPullSheet(screen)) != nullptr; }));
  ASSERT_TRUE(sheet->serverBox());
  // Servers and registries fill their boxes separately, so both counts have to be reached before
  // anything is selected.
  ASSERT_TRUE(spinUntil(
      [&] { return sheet->serverBox()->count() == 1 && sheet->registryBox()->count() == 2; }));
  sheet->serverBox()->setCurrentIndex(0);
  // Setting the index from code does not emit activated, which Qt reserves for a user's choice, so
  // the signal is sent by hand.
  Q_EMIT sheet->serverBox()->activated(0);
  sheet->registryBox()->setCurrentIndex(1);

  // Typing and clearing within the pause sends nothing.
  QTest::keyClicks(sheet->searchField(), "pull");
  sheet->searchField()->clear();
  // Four typed letters and the clearing make five edits but leave one pending timer: each edit
  // restarts the pause. When it fires the field is empty, so no search starts.
  EXPECT_EQ(tickers.pendingOnce(PullImageSheet::kSearchDelay), 1);
  tickers.fireOnce(PullImageSheet::kSearchDelay);
  EXPECT_FALSE(sheet->searching());
  EXPECT_TRUE(sheet->results().empty());

  QTest::keyClicks(sheet->searchField(), QString::fromStdString("pull-" + tag_));
  // The pause ends here by hand, not by waiting, so the search starts at a known moment and
  // searching() can be checked right after.
  tickers.fireOnce(PullImageSheet::kSearchDelay);
  EXPECT_TRUE(sheet->searching());
  ASSERT_TRUE(spinUntil([&] { return !sheet->searching(); }));
  ASSERT_EQ(sheet->results().size(), 1u) << q_.Logs();
  QTest::mouseClick(sheet->resultRows().at(0), Qt::LeftButton);
  EXPECT_TRUE(sheet->loadingTags());
  ASSERT_TRUE(spinUntil([&] { return !sheet->loadingTags(); }));
  EXPECT_EQ(sheet->tags(), (std::vector<std::string>{"1", "2"}));
  // Choosing a tag chip writes the tag into the field, and the pull takes it from there.
  QTest::mouseClick(sheet->tagChips()->chip("2"), Qt::LeftButton);
  EXPECT_EQ(sheet->tagField()->text(), "2");
  shot(&nav, "pull-sheet");

  // A refused pull keeps the sheet with the server's text; then the right one lands.
  EXPECT_EQ(sheet->imageField()->text().toStdString(), repo);
  sheet->imageField()->setText(QString::fromStdString(repo + "-missing"));
  QTest::mouseClick(sheet->pullButton(), Qt::LeftButton);
  // A real pull against the registry may be slow, so these waits get a longer limit than the
  // default.
  ASSERT_TRUE(spinUntil([&] { return !sheet->pulling(); }, 90000));
  EXPECT_FALSE(sheet->errorText().isEmpty());
  EXPECT_EQ(openPullSheet(screen), sheet);
  sheet->imageField()->setText(QString::fromStdString(repo));
  QTest::mouseClick(sheet->pullButton(), Qt::LeftButton);
  // A successful pull closes the sheet itself. The failure message reads the sheet only if the
  // assertion fails, that is, while it is still open.
  ASSERT_TRUE(spinUntil([&] { return openPullSheet(screen) == nullptr; }, 90000))
      << sheet->errorText().toStdString();
  // The sheet closing is not enough: the screen must also have loaded the list that contains the
  // new image.
  ASSERT_TRUE(spinUntil([&] { return !screen->loading() && withTag(*screen, repo + ":2"); }));
  images_.push_back(repo + ":2");

  // A preset server: no choice, its name shown.
  screen->selectServer(serverId_);
  ASSERT_TRUE(spinUntil([&] { return !screen->loading(); }));
  screen->openPull();
  ASSERT_TRUE(spinUntil([&] { return (sheet = openPullSheet(screen)) != nullptr; }));
  EXPECT_FALSE(sheet->serverBox());
  EXPECT_TRUE(shows(sheet, QString::fromStdString("Server: " + serverName_)));
  QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return openPullSheet(screen) == nullptr; }));

  // The detail: platform, layers, labels and the environment split at the first "=".
  ImageSummary pulled = *withTag(*screen, repo + ":2");
  screen->openDetail(pulled);
  auto* detail = dynamic_cast<ImageDetailScreen*>(nav.top());
  ASSERT_TRUE(detail);
  // The details and the last scan load separately, and the checks below need both.
  ASSERT_TRUE(spinUntil([&] { return !detail->detailLoading() && !detail->scanLoading(); }));
  EXPECT_TRUE(shows(detail, "Platform"));
  EXPECT_TRUE(shows(detail, "Layer 1"));
  EXPECT_TRUE(shows(detail, "team"));
  EXPECT_TRUE(shows(detail, "core"));
  EXPECT_TRUE(shows(detail, "GREETING"));
  EXPECT_TRUE(shows(detail, "a=b"));
  EXPECT_TRUE(shows(detail, "No scan recorded yet."));

  // The update check names the recorded registry of the image's host, so the
  // server reaches the loopback registry: up to date, then a newer image is
  // pushed under the same tag.
  auto check = [&] {
    QTest::mouseClick(detail->checkButton(), Qt::LeftButton);
    EXPECT_TRUE(detail->checking());
    // True only if the check ended in time and produced a status; after a failure the reason is in
    // the snack bar, which the first use prints.
    return spinUntil([&] { return !detail->checking(); }, 60000) && detail->updateStatus();
  };
  ASSERT_TRUE(check()) << snackBarHost(detail)->history().back().toStdString();
  EXPECT_TRUE(detail->updateStatus()->upToDate);
  EXPECT_TRUE(spinUntil([&] { return shows(detail, "Up to date with the registry."); }));
  // Rebuilds the tag with another label, which gives a different image, and pushes it over the old
  // one.
  commit(repo + ":2", {"LABEL team=newer"});
  mustDocker(dockerHost_, {"push", repo + ":2"});
  ASSERT_TRUE(check());
  EXPECT_FALSE(detail->updateStatus()->upToDate);
  EXPECT_TRUE(
      spinUntil([&] { return shows(detail, "A newer image is available in the registry."); }));

  // The scan: counts as chips, the first 20 findings.
  QTest::mouseClick(detail->scanButton(), Qt::LeftButton);
  EXPECT_TRUE(detail->scanning());
  ASSERT_TRUE(spinUntil([&] { return !detail->scanning(); }, 60000));
  // The outer optional tells whether there is a scan result at all, the inner one whether it
  // succeeded.
  ASSERT_TRUE(detail->scan() && *detail->scan()) << detail->scanError().toStdString();
  const ScanResult& r = **detail->scan();
  // The severities must add up to the 25 findings set in SetUp, although the page lists only 20 of
  // them.
  EXPECT_EQ(r.criticalCount + r.highCount + r.mediumCount + r.lowCount + r.unknownCount, 25);
  EXPECT_EQ(detail->findChildren<QWidget*>("finding").size(), 20);
  EXPECT_TRUE(shows(detail, QString::number(r.criticalCount) + " critical"));
  EXPECT_TRUE(shows(detail, "CVE-2026-0 — pkg0"));
  // All of it in one picture: a window tall enough for the findings.
  shot(detail, "image-detail-scan", QSize(1280, 1400));
  nav.maybePop();
  ASSERT_TRUE(spinUntil([&] { return !screen->loading(); }));
}

// An image without tags has nothing to compare with a registry or to scan by name, so the page
// must say so and not send such requests.
TEST_F(ImagesTest, DanglingImageDetail) {
  std::string ref = "vltest/d-" + tag_ + ":1";
  std::string first = commit(ref, {"LABEL n=1"});
  // A container of its own keeps the image from the prunes that other tests
  // run on the shared engine once it dangles.
  std::string holder = "vl-img-dangle-" + tag_;
  // Created from the id rather than the tag, so the container's image stays the first one when the
  // tag moves.
  mustDocker(dockerHost_, {"create", "--name", holder, first, "true"});
  containers_.push_back(holder);
  // commit noted only the reference, which soon names the second image; the id is needed for
  // TearDown to remove the first.
  images_.push_back(first);
  commit(ref, {"LABEL n=2"});
  Navigator nav;
  auto* screen = new ImageListScreen(api_.get(), true);
  nav.setFirstPage(screen);
  nav.resize(1000, 800);
  nav.show();
  ASSERT_TRUE(spinUntil([&] { return !screen->loading() && screen->images(); }));
  std::optional<ImageSummary> d;  // a copy: a refresh replaces the list
  for (const auto& i : *screen->images())
    if (i.id == first) d = i;
  ASSERT_TRUE(d) << first;
  screen->openDetail(*d);
  auto* detail = dynamic_cast<ImageDetailScreen*>(nav.top());
  ASSERT_TRUE(detail);
  ASSERT_TRUE(spinUntil([&] { return !detail->detailLoading(); }));
  // With no tag to show, the title falls back to the short id.
  EXPECT_EQ(detail->title()->text().toStdString(), d->shortId());
  EXPECT_TRUE(shows(detail, "This is a dangling image (no tags reference it)."));
  EXPECT_FALSE(detail->checkButton()->isEnabled());
  EXPECT_FALSE(shows(detail, "No scan recorded yet."));
  QTest::mouseClick(detail->scanButton(), Qt::LeftButton);
  // Checked directly after the click: the refusal comes from the page itself, without waiting for
  // an answer.
  EXPECT_EQ(detail->scanError(), "This image has no tag to scan (dangling image).");
}

// Adds and removes a registry, then does the same with patterns and turns the switch on and off,
// all through the widgets.
TEST_F(ImagesTest, RegistriesAndPolicyForAdministrators) {
  // Viewers get no tabs.
  {
    ImageListScreen viewer(api_.get(), false);
    EXPECT_FALSE(viewer.tabs());
  }
  ImageListScreen screen(api_.get(), true);
  screen.resize(1000, 800);
  screen.show();
  ASSERT_TRUE(screen.tabs());
  EXPECT_EQ(screen.tabs()->tabText(1), "Registries");
  EXPECT_EQ(screen.tabs()->tabText(2), "Policy");
  screen.tabs()->setCurrentIndex(1);
  auto* registries = dynamic_cast<RegistriesScreen*>(screen.tabs()->widget(1));
  ASSERT_TRUE(registries);
  ASSERT_TRUE(spinUntil([&] { return !registries->loading(); }));
  EXPECT_TRUE(shows(registries, "No private registries configured."));

  QTest::mouseClick(registries->addButton(), Qt::LeftButton);
  AddRegistryDialog* add = nullptr;
  ASSERT_TRUE(spinUntil([&] {
    // The cast keeps the wait going until the open dialog is really the registry dialog.
    return (add = dynamic_cast<AddRegistryDialog*>(openDialogOf<AppDialog>(&screen))) != nullptr;
  }));
  // The surrounding blanks are deliberate: the stored name is expected to be "Test".
  QTest::keyClicks(add->name()->edit(), " Test ");
  QTest::keyClicks(add->url()->edit(), QString::fromStdString("http://" + registry_));
  QTest::keyClicks(add->username()->edit(), "robot");
  QTest::keyClicks(add->password()->edit(), " pass word ");
  EXPECT_EQ(add->password()->edit()->echoMode(), QLineEdit::Password);
  QTest::mouseClick(add->submitButton(), Qt::LeftButton);
  ASSERT_TRUE(
      spinUntil([&] { return registries->registries() && registries->registries()->size() == 1; }));
  // A copy, as the removal below reloads the list and a reference into it would dangle.
  const Registry g = registries->registries()->front();
  EXPECT_EQ(g.name, "Test");
  EXPECT_EQ(g.username, "robot");
  EXPECT_TRUE(shows(registries, QString::fromStdString("http://" + registry_ + " (robot)")));
  shot(&screen, "registries");

  // Removal asks; "Remove" removes.
  QTest::mouseClick(registries->rowFor(g.id)->findChild<QToolButton*>("deleteRegistry"),
                    Qt::LeftButton);
  AppDialog* confirm = nullptr;
  ASSERT_TRUE(spinUntil([&] { return (confirm = openDialogOf<AppDialog>(&screen)) != nullptr; }));
  EXPECT_TRUE(shows(confirm, "Remove Test?"));
  QTest::mouseClick(buttonOf(confirm, "Remove"), Qt::LeftButton);
  ASSERT_TRUE(
      spinUntil([&] { return registries->registries() && registries->registries()->empty(); }));

  // Policy: the switch and patterns.
  screen.tabs()->setCurrentIndex(2);
  auto* policy = dynamic_cast<ImagePolicyScreen*>(screen.tabs()->widget(2));
  ASSERT_TRUE(policy);
  // The switch value and the patterns are loaded by separate requests that may finish in either
  // order.
  ASSERT_TRUE(
      spinUntil([&] { return policy->enabledValue().has_value() && !policy->patternsLoading(); }));
  EXPECT_FALSE(policy->policySwitch()->isChecked());
  EXPECT_TRUE(shows(policy, "No approved image patterns configured yet."));
  QTest::mouseClick(policy->policySwitch(), Qt::LeftButton);
  // The click marks the screen busy before it returns, so this is seen without waiting.
  EXPECT_TRUE(policy->busy());
  EXPECT_FALSE(policy->policySwitch()->isEnabled());
  ASSERT_TRUE(spinUntil([&] { return !policy->busy(); }));
  EXPECT_TRUE(policy->policySwitch()->isChecked());
  // Asks the server itself, which proves that the value was stored and not merely shown by the
  // switch.
  EXPECT_EQ(await(api_->getImagePolicyEnabled()).value_or(false), true);

  // One pattern has blanks around both texts, the other has no note; the first must be stored as
  // "nginx:1.*" with the note "web".
  for (auto [pattern, note] : {std::pair{" nginx:1.* ", " web "}, std::pair{"busybox", ""}}) {
    QTest::mouseClick(policy->addButton(), Qt::LeftButton);
    AddPatternDialog* d = nullptr;
    ASSERT_TRUE(spinUntil([&] {
      return (d = dynamic_cast<AddPatternDialog*>(openDialogOf<AppDialog>(&screen))) != nullptr;
    }));
    QTest::keyClicks(d->pattern()->edit(), pattern);
    QTest::keyClicks(d->note()->edit(), note);
    // The count before submitting: the waits are for 1 and then 2. patterns() is null during the
    // reload, so the wait cannot end on the old list.
    size_t n = policy->patterns() ? policy->patterns()->size() : 0;
    QTest::mouseClick(d->submitButton(), Qt::LeftButton);
    ASSERT_TRUE(
        spinUntil([&] { return policy->patterns() && policy->patterns()->size() == n + 1; }));
  }
  bool found = false;
  for (const auto& a : *policy->patterns())
    if (a.pattern == "nginx:1.*") found = a.note == "web";
  EXPECT_TRUE(found);
  shot(&screen, "policy");
  for (int i = 0; i < 2; ++i) {
    // A copy, since deleting reloads the list. Two patterns exist, so the wait is for 1 after the
    // first round and 0 after the second.
    const ApprovedImage a = policy->patterns()->front();
    QTest::mouseClick(policy->rowFor(a.id)->findChild<QToolButton*>("deletePattern"),
                      Qt::LeftButton);
    ASSERT_TRUE(spinUntil(
        [&] { return policy->patterns() && policy->patterns()->size() == size_t(1 - i); }));
  }
  EXPECT_TRUE(shows(policy, "No approved image patterns configured yet."));
  QTest::mouseClick(policy->policySwitch(), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return !policy->busy(); }));
  EXPECT_FALSE(policy->policySwitch()->isChecked());
}

}  // namespace
}  // namespace vl::app
