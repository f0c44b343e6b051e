// The Git tab against the real vl-quorlane and a real Git host over smart
// HTTP in a network namespace of this test's own (the server refuses
// loopback repositories): add, edit, webhook rotation, import, sync, remove.

#include <QDir>
#include <QTest>

#include <gtest/gtest.h>

#include "app/core/deployment_records.h"
#include "app/features/compose/compose_files_tab.h"
#include "app/features/git/git_repositories.h"
#include "app/features/shell/docker_compose_screen.h"
#include "app/tests/quorlane_fixture.h"
#include "app/tests/screen_test_helpers.h"
#include "app/widgets/gui_test_util.h"
#include "internal/shared/gitsource/testsupport/netns_git_host.h"
#include "internal/shared/testsupport/skip.h"

namespace vl::app {
namespace {

using gitsource::testsupport::NamespacedGitHost;
using testing::await;
using testing::drain;
using testing::Quorlane;
using testing::shot;
using testing::spinUntil;

template <class D = AppDialog>
D* waitDialog(QWidget* not_ = nullptr) {
  D* d = nullptr;
  // A timeout records a failure but does not end the test, so callers assert on the returned
  // pointer before using it.
  EXPECT_TRUE(spinUntil([&] { return (d = openDialogOf<D>()) != nullptr && d != not_; }));
  return d;
}

// Clicks the first visible button with exactly this text. Hidden buttons are passed over, and
// finding none is recorded as a failure instead of being ignored.
void press(QWidget* dialog, const QString& text) {
  for (auto* b : dialog->findChildren<QPushButton*>())
    if (b->text() == text && b->isVisible()) {
      QTest::mouseClick(b, Qt::LeftButton);
      return;
    }
  ADD_FAILURE() << "no button " << text.toStdString();
}

const char* kCompose = "services:\n  web:\n    image: nginx:alpine\n";

// One long scenario in which each stage builds on the last: the repository added first is edited,
// rotated and imported from, the imported file is synced, and that same file then blocks the
// removal. The stages cannot be reordered or run alone.
TEST(GitRepositories, AddEditRotateImportSyncRemove) {
  VL_REQUIRE_TEST_DATABASE(admin);
  auto host = NamespacedGitHost::Shared();
  VL_SKIP_UNLESS(host, "no network namespace here: " << host.error().Message());
  // Three files in one commit: two valid ones at different paths, and one whose web service
  // depends on a db service that is not defined, so its preview has to come back invalid.
  auto head = (*host)->CreateRepo(
      "shop", "main",
      {{"compose.yaml", kCompose},
       {"deploy/compose.yaml", kCompose},
       {"bad/compose.yaml", "services:\n  web:\n    depends_on: [db]\n    image: x\n"}});
  ASSERT_TRUE(head) << head.error().Message();
  // The tag gives the import dialog a second ref to list beside the branch.
  ASSERT_TRUE((*host)->Tag("shop", "main", "v1"));

  Quorlane q;
  auto st = q.Start(admin);
  ASSERT_TRUE(st) << st.error().Message();
  ApiClient api(q.BaseURL());
  auto token = await(api.login(q.Email(), q.Password()));
  ASSERT_TRUE(token);
  // The token goes into the client before the screen is built on it.
  api.token = *token;

  Navigator nav;
  nav.resize(1280, 800);
  auto* module = new DockerComposeScreen(&api, true);
  nav.setFirstPage(module);
  nav.show();
  module->tabs()->setCurrentIndex(4);
  auto* git = dynamic_cast<GitRepositoriesScreen*>(module->page("Git"));
  ASSERT_TRUE(git);
  // The empty-state text appears only once the first load has answered, so it is waited for and
  // not checked at once.
  EXPECT_TRUE(spinUntil([&] {
    return testing::showsText(git,
                              "No Git repositories yet.\nAdd one to import Compose files "
                              "from GitHub, GitLab, Azure DevOps, or Bitbucket.");
  }));

  // Add: the server reaches the namespace's host, then the webhook shows, masked.
  QTest::mouseClick(git->addButton(), Qt::LeftButton);
  auto* add = waitDialog<RepositoryDialog>();
  ASSERT_TRUE(add);
  EXPECT_EQ(add->branch()->text(), "main");
  EXPECT_EQ(add->provider()->currentText(), "GitHub");
  QTest::keyClicks(add->name(), "shop");
  add->provider()->setCurrentIndex(4);
  QTest::keyClicks(add->url(), QString::fromStdString((*host)->URL("shop")));
  QTest::keyClicks(add->token(), "read-token");
  shot(add, "git-repository-dialog");
  testing::shotAtWidths(add, &nav, "git-repository-dialog");
  QTest::mouseClick(add->saveButton(), Qt::LeftButton);
  auto* hook = waitDialog<WebhookDialog>();
  // If no webhook dialog appears, the failure message carries the error text of the repository
  // dialog when that one is still open.
  ASSERT_TRUE(hook) << (openDialogOf<RepositoryDialog>()
                            ? openDialogOf<RepositoryDialog>()->errorText().toStdString()
                            : "");
  // The dialog shown after adding has no rotate button, while the one opened later through
  // showWebhook() has. The rotation step below relies on this difference.
  EXPECT_FALSE(hook->rotateButton());
  // Zero-width spaces (U+200B) are taken out first, so that the number of bullets (U+2022) can be
  // compared with the whole length.
  const QString firstSecret = QString(hook->secretText()->text()).remove(QChar(0x200B));
  // The emptiness check matters: for an empty text, 0 bullets would equal a length of 0 and the
  // masking check would pass.
  EXPECT_TRUE(firstSecret.count(QChar(0x2022)) == firstSecret.size() && !firstSecret.isEmpty());
  shot(hook, "git-webhook-dialog");
  testing::shotAtWidths(hook, hook->parentWidget()->window(), "git-webhook-dialog");
  press(hook, "Done");
  // repositories() can be null, so every wait tests the pointer before looking at the list.
  ASSERT_TRUE(spinUntil([&] { return git->repositories() && git->repositories()->size() == 1; }));
  GitRepository repo = git->repositories()->front();
  EXPECT_TRUE(repo.hasToken);

  // Edit with an empty token keeps it.
  git->addOrEdit(repo);
  auto* edit = waitDialog<RepositoryDialog>();
  ASSERT_TRUE(edit);
  EXPECT_EQ(edit->token()->text(), "");
  edit->branch()->setText("main");
  // Only spaces are typed into the token field; the repository read back must still report a
  // token.
  QTest::keyClicks(edit->token(), "   ");
  QTest::mouseClick(edit->saveButton(), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return !openDialogOf<RepositoryDialog>() && git->repositories(); }));
  repo = git->repositories()->front();
  EXPECT_TRUE(repo.hasToken);
  EXPECT_TRUE(GitRepositoriesScreen::cardSubtitle(repo).endsWith("credentials configured"));

  // Rotation after confirming gives a new secret.
  auto before = await(api.getGitWebhook(repo.id));
  ASSERT_TRUE(before);
  git->showWebhook(repo);
  hook = waitDialog<WebhookDialog>();
  ASSERT_TRUE(hook && hook->rotateButton());
  // The rotation follows the press at once, with no further question.
  QTest::mouseClick(hook->rotateButton(), Qt::LeftButton);
  WebhookDialog* rotated = nullptr;
  ASSERT_TRUE(spinUntil([&] {
    // The open dialog is looked up again on every turn, since the result has to be told from the
    // dialog that was clicked: it is the one without a rotate button.
    rotated = openDialogOf<WebhookDialog>();
    return rotated && !rotated->rotateButton();
  }));
  // The secret is unmasked first, because a row of bullets would differ from the old secret
  // whether or not it had been rotated.
  rotated->showButton()->click();
  EXPECT_NE(rotated->secretText()->text().toStdString(), before->secret);
  press(rotated, "Done");
  drain();

  // Import: refs, preview, a proposed name, Import only when valid.
  auto* files = dynamic_cast<ComposeFilesTab*>(module->page("Compose files"));
  ASSERT_TRUE(spinUntil([&] { return files->files() != nullptr; }));
  EXPECT_TRUE(files->files()->empty());
  git->importFrom(repo);
  auto* imp = waitDialog<ImportFromGitDialog>();
  ASSERT_TRUE(imp);
  ASSERT_TRUE(spinUntil([&] { return imp->refsLoaded(); }));
  ASSERT_EQ(imp->refs()->count(), 2);
  EXPECT_EQ(imp->refs()->itemText(0), "main  (branch)");
  EXPECT_EQ(imp->refs()->itemText(1), "v1  (tag)");
  imp->path()->clear();
  QTest::keyClicks(imp->path(), "bad/compose.yaml");
  QTest::mouseClick(imp->previewButton(), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return imp->preview().has_value(); }));
  EXPECT_FALSE(imp->preview()->parse.valid);
  EXPECT_FALSE(imp->importButton()->isEnabled());
  // The name is proposed from the file's directory, bad/compose.yaml giving "bad", even though the
  // file itself is refused.
  EXPECT_EQ(imp->name()->text(), "bad");
  // With the name emptied, the "deploy" expected after the next preview can only be a fresh
  // proposal.
  imp->name()->clear();
  imp->path()->clear();
  QTest::keyClicks(imp->path(), "deploy/compose.yaml");
  // Editing the path drops the old preview. Without that, the wait below would be satisfied at
  // once by the result for the bad file.
  EXPECT_FALSE(imp->preview());
  QTest::mouseClick(imp->previewButton(), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return imp->preview().has_value(); }));
  EXPECT_EQ(imp->name()->text(), "deploy");
  EXPECT_TRUE(imp->importButton()->isEnabled());
  EXPECT_TRUE(imp->summary().startsWith("Commit " + QString::fromStdString(head->substr(0, 7))));
  shot(imp, "git-import-dialog");
  testing::shotAtWidths(imp, &nav, "git-import-dialog");
  QTest::mouseClick(imp->importButton(), Qt::LeftButton);
  SnackBarHost* snacks = snackBarHost(git);
  ASSERT_TRUE(spinUntil([&] { return !snacks->history().empty(); }));
  EXPECT_EQ(snacks->history().back().toStdString(),
            "Imported deploy from main @ " + head->substr(0, 7) + ".");
  // The files tab was rebuilt and lists it without a manual refresh.
  EXPECT_EQ(module->composeFilesGeneration(), 1);
  // The rebuild replaced the page, so the earlier pointer must not be used any more and the tab is
  // fetched again.
  files = dynamic_cast<ComposeFilesTab*>(module->page("Compose files"));
  ASSERT_TRUE(spinUntil([&] { return files->files() && files->files()->size() == 1; }));
  EXPECT_EQ(ComposeFilesTab::gitLine(files->files()->front())->toStdString(),
            "Git: deploy/compose.yaml @ main (" + head->substr(0, 7) + ")");
  ASSERT_TRUE(spinUntil([&] { return git->repositories() != nullptr && git->cardFor("shop"); }));
  shot(git, "git-repositories");
  // The card's header and its file lines on every width, the actions
  // wrapping under the name where they do not fit beside it.
  testing::shotAtWidths(module, &nav, "git-repositories");

  // A pushed commit: the sync reads it, then finds nothing newer.
  auto next = (*host)->Commit(
      "shop", "main", {{"deploy/compose.yaml", std::string(kCompose) + "    restart: always\n"}},
      "restart");
  ASSERT_TRUE(next) << next.error().Message();
  // A copy, not a reference, so it stays usable when the list is reloaded. Both syncs and the
  // final delete use it.
  auto imported = files->files()->front();
  git->sync(imported);
  // Checked straight after the call, before any waiting, so the flag has to be set by sync()
  // itself.
  EXPECT_TRUE(git->syncing());
  // The history only grows in this test, so its size shows which step has reported: 1 after the
  // import, 2 and 3 after the two syncs, 4 after the refused removal.
  ASSERT_TRUE(spinUntil([&] { return snacks->history().size() == 2; }));
  EXPECT_EQ(snacks->history().back().toStdString(),
            "deploy updated to " + next->substr(0, 7) + " (now v2).");
  ASSERT_TRUE(spinUntil([&] { return git->repositories() != nullptr; }));
  // Passes the same copy, taken before the first sync; the answer must still be that nothing newer
  // exists.
  git->sync(imported);
  ASSERT_TRUE(spinUntil([&] { return snacks->history().size() == 3; }));
  EXPECT_EQ(snacks->history().back().toStdString(),
            "deploy is already at the latest commit (" + next->substr(0, 7) + ").");

  // Remove, after confirming: refused while a file is linked, then done.
  auto removeShop = [&] {
    ASSERT_TRUE(spinUntil([&] { return git->repositories() != nullptr; }));
    git->remove(git->repositories()->front());
    AppDialog* confirm = waitDialog();
    ASSERT_TRUE(confirm);
    EXPECT_EQ(confirm->windowTitle(), "Remove shop?");
    press(confirm, "Remove");
  };
  removeShop();
  ASSERT_TRUE(spinUntil([&] { return snacks->history().size() == 4; }));
  EXPECT_EQ(snacks->history().back().toStdString(),
            "Failed to remove: 1 compose file(s) are linked to this repository: deploy — unlink "
            "or delete them first");
  // Deleting the linked file through the API lifts the reason for the refusal, so the same steps
  // now have to empty the list.
  ASSERT_TRUE(await(api.deleteComposeFile(imported.id)));
  removeShop();
  ASSERT_TRUE(spinUntil([&] { return git->repositories() && git->repositories()->empty(); }));
}

}  // namespace
}  // namespace vl::app
