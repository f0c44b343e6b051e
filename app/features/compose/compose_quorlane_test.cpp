// The deployment module, Compose files, editors, history and variable groups
// against the real vl-quorlane, driven as a person would, with screenshots.

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QTest>

#include <gtest/gtest.h>

#include "app/features/compose/compose_editor.h"
#include "app/features/compose/compose_files_tab.h"
#include "app/features/compose/compose_history.h"
#include "app/features/compose/env_var_groups.h"
#include "app/features/deployments/deployment_history_screen.h"
#include "app/features/shell/docker_compose_screen.h"
#include "app/tests/quorlane_fixture.h"
#include "app/tests/screen_test_helpers.h"
#include "app/widgets/gui_test_util.h"

namespace vl::app {
namespace {

using testing::await;
using testing::drain;
using testing::Quorlane;
using testing::spinUntil;

// Matches the exact label and skips hidden buttons, so a button with the same text on a page that
// isn't showing can't be clicked by mistake. Null means no match, which the caller has to check.
QPushButton* buttonIn(QWidget* root, const QString& text) {
  for (auto* b : root->findChildren<QPushButton*>())
    if (b->text() == text && b->isVisible()) return b;
  return nullptr;
}

// Polls until a dialog of type D is open that isn't `not_`. A timeout is recorded with EXPECT,
// which doesn't stop the test, so callers assert the returned pointer before they use it.
template <class D = AppDialog>
D* waitDialog(QWidget* not_ = nullptr) {
  D* d = nullptr;
  // Each poll assigns `d`, so after the wait it holds what the last poll saw.
  EXPECT_TRUE(spinUntil([&] { return (d = openDialogOf<D>()) != nullptr && d != not_; }));
  return d;
}

// The ASSERT leaves only this helper, not the test that called it: after a missing button the test
// runs on and tends to fail again at its next wait.
void press(QWidget* dialog, const QString& text) {
  QPushButton* b = buttonIn(dialog, text);
  ASSERT_TRUE(b) << text.toStdString();
  QTest::mouseClick(b, Qt::LeftButton);
}

// Members are destroyed in reverse order: the navigator first, then the client its screens hold a
// raw pointer to, and the server last. Keep that order when adding members.
struct Session {
  Quorlane q;
  std::unique_ptr<ApiClient> api;
  Navigator nav;
  // Uses EXPECT with an early return because ASSERT needs a void function. The client is built
  // from the base URL after the server has started, and the login's token goes to both the client
  // and the fixture.
  bool Start(const std::string& admin) {
    auto st = q.Start(admin);
    EXPECT_TRUE(st) << st.error().Message();
    if (!st) return false;
    api = std::make_unique<ApiClient>(q.BaseURL());
    auto token = await(api->login(q.Email(), q.Password()));
    EXPECT_TRUE(token);
    api->token = *token;
    q.SetToken(*token);
    nav.resize(1280, 800);
    return true;
  }
};

// The second constructor argument picks the role: true gives six tabs, false gives three.
TEST(DeploymentModule, TabsByRole) {
  VL_REQUIRE_TEST_DATABASE(admin);
  Session s;
  ASSERT_TRUE(s.Start(admin));
  auto* full = new DockerComposeScreen(s.api.get(), true);
  s.nav.setFirstPage(full);
  s.nav.show();
  // The comparison covers order as well as names, and the index 3 used below counts on "Config"
  // being fourth.
  EXPECT_EQ(full->tabLabels(),
            (QStringList{"Compose files", "History", "Git report", "Config", "Git", "Governance"}));
  EXPECT_EQ(full->title()->text(), "Deployments");
  // The Config tab's line shows while its groups load.
  full->tabs()->setCurrentIndex(3);
  // The expected text is read from the label itself, so the note can be reworded without touching
  // this test. What counts is that it shows before the groups have arrived.
  EXPECT_TRUE(testing::showsText(full->page("Config"),
                                 full->page("Config")->findChild<QLabel*>("configNote")->text()));
  // Declared after the session, so it is destroyed before the client it points at.
  DockerComposeScreen viewer(s.api.get(), false);
  EXPECT_EQ(viewer.tabLabels(), (QStringList{"History", "Git report", "Governance"}));
  // Looks through the whole widget tree, so an editing tab that was built for a viewer but merely
  // left out of the tab bar would fail too.
  for (QWidget* w : viewer.findChildren<QWidget*>()) {
    EXPECT_FALSE(dynamic_cast<ComposeFilesTab*>(w));
    EXPECT_FALSE(dynamic_cast<ConfigurationTab*>(w));
  }
  // Viewers get the deployment history and the Git report.
  EXPECT_TRUE(dynamic_cast<DeploymentHistoryScreen*>(viewer.page("History")));
  EXPECT_FALSE(testing::showsText(viewer.page("Git report"), "Not available yet"));
}

// One long run in which each step builds on the state left by the one before. The version of
// "shop" is the thread: 1 when created, 3 after two saves, 4 after a restore. A step added in
// between that saves the file shifts these numbers.
TEST(ComposeFiles, CreateEditValidateCloneDelete) {
  VL_REQUIRE_TEST_DATABASE(admin);
  Session s;
  ASSERT_TRUE(s.Start(admin));
  auto* tab = new ComposeFilesTab(s.api.get(), true);
  s.nav.setFirstPage(tab);
  s.nav.show();
  ASSERT_TRUE(spinUntil([&] { return !tab->loading(); }));
  ASSERT_TRUE(tab->stateMessage());
  EXPECT_EQ(tab->stateMessage()->spec().title, "No Compose files yet");
  testing::shot(tab->window(), "compose-files-empty-1280", {1280, 800});
  testing::shot(tab->window(), "compose-files-empty-500", {500, 800});
  s.nav.resize(1280, 800);

  // A file made visually: the default service is "web".
  QTest::mouseClick(tab->stateMessage()->actionButton(), Qt::LeftButton);
  // Read right after the click without a wait, so the button has to push the editor synchronously.
  auto* editor = dynamic_cast<ComposeEditorScreen*>(s.nav.top());
  ASSERT_TRUE(editor);
  EXPECT_EQ(editor->mode(), ComposeEditorScreen::Mode::visual);
  ServiceCard* card = editor->visualEditor()->card(0);
  EXPECT_EQ(card->nameField()->text(), "web");
  // A lone service can't be removed, so its card hides the button.
  EXPECT_FALSE(card->removeButton()->isVisible());
  QTest::keyClicks(editor->nameField(), "shop");
  QTest::keyClicks(card->imageField(), "nginx:alpine");
  QTest::mouseClick(card->addPortButton(), Qt::LeftButton);
  QTest::keyClicks(card->portRows().back(), "8080:80");
  QTest::keyClicks(card->numberField(ServiceForm::Field::cpu), "0.5");
  testing::shot(editor->window(), "compose-editor-visual", {1280, 800});
  QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
  // Waits for the editor to close and for the tab to list the new file. The error line after << is
  // evaluated only if the wait fails, when it tells why the save was refused.
  ASSERT_TRUE(spinUntil([&] {
    return s.nav.top() == tab && tab->files() && !tab->files()->empty();
  })) << editor->errorLine().toStdString();
  // A copy, so it stays usable when the tab loads its list again.
  const ComposeFile file = tab->files()->front();
  EXPECT_EQ(file.name, "shop");
  EXPECT_EQ(ComposeFilesTab::servicesLine(file), "Services: web");
  EXPECT_FALSE(ComposeFilesTab::gitLine(file));
  EXPECT_NE(file.content.find("8080:80"), std::string::npos) << file.content;

  // Edited as YAML: validation by the server (valid, warnings, errors).
  tab->openEdit(file);
  editor = dynamic_cast<ComposeEditorScreen*>(s.nav.top());
  ASSERT_TRUE(editor);
  EXPECT_EQ(editor->mode(), ComposeEditorScreen::Mode::yaml);
  EXPECT_EQ(editor->title()->text(), "Edit shop");
  SnackBarHost* snacks = snackBarHost(editor);
  QTest::mouseClick(editor->validateButton(), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return !snacks->history().empty(); }));
  EXPECT_EQ(snacks->history().back(), "YAML is valid.");
  editor->yamlField()->setPlainText(
      "services:\n  web:\n    image: nginx:alpine\n    privileged: true\n");
  editor->validateYaml();
  // Waits for the count, not for a non-empty history: the first message is still in there, so a
  // non-empty check would pass before the second answer came.
  ASSERT_TRUE(spinUntil([&] { return snacks->history().size() == 2; }));
  EXPECT_EQ(snacks->history().back(), "YAML is valid, with 1 warning(s).");
  EXPECT_EQ(editor->warnings().size(), 1u);
  testing::shot(editor->window(), "compose-editor-yaml", {1280, 800});
  editor->yamlField()->setPlainText("services:\n  web:\n    depends_on: [db]\n    image: x\n");
  editor->validateYaml();
  // `depends_on` names a service the file doesn't define. The wait also asks for a non-empty list,
  // which makes errors()[0] below valid.
  ASSERT_TRUE(spinUntil([&] { return !editor->busy() && !editor->errors().empty(); }));
  EXPECT_NE(editor->errors()[0].find("db"), std::string::npos);

  // Settings the forms can't hold: asked first; "Stay in YAML" changes nothing.
  const QString lossy =
      "services:\n  web:\n    image: nginx\n    networks: [front]\nnetworks:\n  front: {}\n";
  editor->yamlField()->setPlainText(lossy);
  // The top-level and per-service networks are what the forms can't hold here, so switching has to
  // ask before it converts anything.
  editor->switchToVisual();
  AppDialog* ask = waitDialog();
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->windowTitle(), "Some settings aren't shown in Visual mode");
  press(ask, "Stay in YAML");
  drain();
  EXPECT_EQ(editor->mode(), ComposeEditorScreen::Mode::yaml);
  EXPECT_EQ(editor->yamlField()->toPlainText(), lossy);

  // Escape (the navigator's back) after edits asks; "Keep editing" stays.
  EXPECT_FALSE(s.nav.maybePop());
  ask = waitDialog();
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->windowTitle(), "Discard unsaved changes?");
  press(ask, "Keep editing");
  drain();
  EXPECT_EQ(s.nav.top(), editor);
  // Two saves give two versions.
  editor->yamlField()->setPlainText("services:\n  web:\n    image: nginx:1.27\n");
  editor->save();
  ASSERT_TRUE(spinUntil([&] { return s.nav.top() == tab; }));
  ASSERT_TRUE(spinUntil([&] { return tab->files() != nullptr; }));
  // A successful save closes the editor, so the second save needs a new one, opened from the
  // reloaded list.
  tab->openEdit(tab->files()->front());
  editor = dynamic_cast<ComposeEditorScreen*>(s.nav.top());
  editor->yamlField()->setPlainText("services:\n  web:\n    image: nginx:1.28\n");
  editor->save();
  ASSERT_TRUE(spinUntil([&] { return s.nav.top() == tab && tab->files(); }));
  // Creation made version 1 and the two saves made 2 and 3. The validations in between saved
  // nothing.
  EXPECT_EQ(tab->files()->front().version, 3);

  // An untouched editor leaves at once.
  tab->openEdit(tab->files()->front());
  // True means the page was left without a question, unlike the false above for an editor with
  // edits.
  EXPECT_TRUE(s.nav.maybePop());
  drain();

  // A taken name: the server's text in the error line.
  tab->openCreate();
  editor = dynamic_cast<ComposeEditorScreen*>(s.nav.top());
  editor->nameField()->setText("shop");
  editor->visualEditor()->card(0)->imageField()->setText("nginx");
  editor->save();
  ASSERT_TRUE(spinUntil([&] { return !editor->saving() && !editor->errorLine().isEmpty(); }));
  // The trailing newline belongs to the expected value: the server's text is shown unchanged.
  EXPECT_EQ(editor->errorLine().toStdString(), "a compose file with this name already exists\n");
  // pop() leaves directly, whereas maybePop() would ask about the unsaved edits.
  s.nav.pop();
  drain();

  // Export: copying keeps the dialog open.
  ASSERT_TRUE(spinUntil([&] { return tab->files() != nullptr; }));
  // A copy of version 3, used below for the export, the clone and the history.
  const ComposeFile current = tab->files()->front();
  tab->exportYaml(current);
  AppDialog* exp = waitDialog();
  ASSERT_TRUE(exp);
  EXPECT_EQ(exp->windowTitle(), "shop.yaml");
  press(exp, "Copy to clipboard");
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), current.content);
  EXPECT_TRUE(exp->isVisible());
  press(exp, "Close");
  drain();

  // Clone: the content under a new name, then listed.
  tab->clone(current);
  AppDialog* cl = waitDialog();
  ASSERT_TRUE(cl);
  // The suggested name is the original plus " copy". The last check of this test looks for it.
  EXPECT_EQ(cl->findChild<QLineEdit*>("cloneName")->text(), "shop copy");
  press(cl, "Clone");
  ASSERT_TRUE(spinUntil([&] { return tab->files() && tab->files()->size() == 2; }));
  testing::shot(tab->window(), "compose-files-list-1280", {1280, 800});
  testing::shot(tab->window(), "compose-files-list-500", {500, 800});
  s.nav.resize(1280, 800);

  // History: tick order, the diff page, a restore that answers true.
  tab->openHistory(current);
  auto* hist = dynamic_cast<ComposeVersionHistoryScreen*>(s.nav.top());
  ASSERT_TRUE(spinUntil([&] { return hist->versions() != nullptr; }));
  // The file is at version 3 but lists two stored versions: the current content isn't among them
  // and is ticked under the id "current".
  ASSERT_EQ(hist->versions()->size(), 2u);
  EXPECT_EQ(hist->compareButton()->text(), "Select 2 versions to compare");
  // The list is newest first, so back() is version 1 and front() is version 2.
  QString v1 = QString::fromStdString(hist->versions()->back().id);
  QString v2 = QString::fromStdString(hist->versions()->front().id);
  // At most two ticks are kept. The selection goes {v2}, then {v2, current}, and the third tick
  // drops v2, which leaves {current, v1}.
  hist->toggleSelected(v2);
  hist->toggleSelected("current");
  hist->toggleSelected(v1);  // replaces the earliest tick
  EXPECT_EQ(hist->selected(), (std::vector<QString>{"current", v1}));
  EXPECT_TRUE(hist->compareButton()->isEnabled());
  EXPECT_EQ(hist->compareButton()->text(), "Compare selected");
  // Toggling a ticked id removes it: {current, v1} becomes {v1}, then {v1, v2}, so two stored
  // versions are compared.
  hist->toggleSelected("current");
  hist->toggleSelected(v2);
  testing::shot(hist->window(), "compose-history", {1280, 800});
  QTest::mouseClick(hist->compareButton(), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return dynamic_cast<ComposeDiffScreen*>(s.nav.top()) != nullptr; }));
  auto* diff = dynamic_cast<ComposeDiffScreen*>(s.nav.top());
  // The older version on the left whatever the ticking order.
  EXPECT_TRUE(diff->title()->text().startsWith("v1")) << diff->title()->text().toStdString();
  EXPECT_FALSE(diff->identical());
  testing::shot(diff->window(), "compose-diff", {1280, 800});
  s.nav.pop();
  drain();
  // `auto` copies the summary, so it doesn't depend on the screen's vector, which is loaded again
  // after the restore.
  auto summary = hist->versions()->back();
  hist->restore(summary);
  AppDialog* rs = waitDialog();
  ASSERT_TRUE(rs);
  EXPECT_EQ(rs->windowTitle(), "Restore version 1?");
  press(rs, "Restore");
  // Needs both the flag and a list, since the versions are loaded again after the restore.
  ASSERT_TRUE(spinUntil([&] { return hist->restored() && hist->versions(); }));
  EXPECT_TRUE(hist->selected().empty());
  // A restore moves forward: the old content becomes version 4 instead of the number going back to
  // 1, and the stored versions grow from two to three.
  EXPECT_EQ(hist->currentFile().version, 4);
  EXPECT_EQ(hist->versions()->size(), 3u);
  int loadsBefore = tab->files() ? 1 : 0;
  (void)loadsBefore;
  // Back answers true: the tab reloads.
  hist->back();
  // Finds the file by name, because two files are listed by now and their order isn't assumed.
  ASSERT_TRUE(spinUntil([&] {
    if (!tab->files()) return false;
    for (const auto& f : *tab->files())
      if (f.name == "shop") return f.version == 4;
    return false;
  }));

  // Delete, after confirming.
  for (const auto& f : *tab->files())
    if (f.name == "shop") tab->remove(f);
  AppDialog* del = waitDialog();
  ASSERT_TRUE(del);
  EXPECT_EQ(del->windowTitle(), "Delete shop?");
  press(del, "Delete");
  // Deleting the original leaves its clone alone.
  ASSERT_TRUE(spinUntil([&] { return tab->files() && tab->files()->size() == 1; }));
  EXPECT_EQ(tab->files()->front().name, "shop copy");
}

// Follows one group through create, filter, edit and delete. The typed rows are chosen to show
// what the editor trims, keeps and drops.
TEST(VariableGroups, CreateEditDelete) {
  VL_REQUIRE_TEST_DATABASE(admin);
  Session s;
  ASSERT_TRUE(s.Start(admin));
  auto* groups = new EnvVarGroupsScreen(s.api.get());
  s.nav.setFirstPage(groups);
  s.nav.show();
  ASSERT_TRUE(spinUntil([&] { return !groups->loading(); }));
  drain();
  EXPECT_TRUE(testing::showsText(groups, "No environment variable groups yet."));

  QTest::mouseClick(groups->addButton(), Qt::LeftButton);
  auto* d = waitDialog<EnvVarGroupDialog>();
  ASSERT_TRUE(d);
  EXPECT_TRUE(testing::showsText(d, "No variables yet."));
  // An empty name is refused in the dialog before any request is sent, so the error can be read at
  // once.
  d->save();
  EXPECT_EQ(d->errorText(), "Name is required.");
  QTest::keyClicks(d->name(), " Production database ");
  // Index 3 has to be production, as the saved group's environment confirms below.
  d->environment()->setCurrentIndex(3);
  EnvVariableEditor* ed = d->editor();
  for (int i = 0; i < 3; ++i) QTest::mouseClick(ed->addButton(), Qt::LeftButton);
  QTest::keyClicks(ed->keyField(0), " DB_HOST ");
  QTest::keyClicks(ed->valueField(0), " db ");
  QTest::keyClicks(ed->valueField(1), "orphan");  // no key: not saved
  QTest::keyClicks(ed->keyField(2), "DB_PASSWORD");
  QTest::keyClicks(ed->valueField(2), "hunter2");
  QTest::mouseClick(ed->secretButton(2), Qt::LeftButton);
  EXPECT_EQ(ed->valueField(2)->echoMode(), QLineEdit::Password);  // the secret row is hidden
  EXPECT_EQ(ed->secretButton(2)->toolTip(), "Marked as secret");
  testing::shot(d->window(), "env-var-group-dialog", {1280, 800});
  d->save();
  ASSERT_TRUE(spinUntil([&] { return groups->groups() && groups->groups()->size() == 1; }));
  const EnvVarGroup g = groups->groups()->front();
  EXPECT_EQ(g.name, "Production database");
  EXPECT_EQ(g.environment, "production");
  // Three rows went in and two came out: the one without a key was dropped. Spaces around a key
  // are trimmed, but those in a value are kept.
  ASSERT_EQ(g.variables.size(), 2u);
  EXPECT_EQ(g.variables[0].key, "DB_HOST");
  EXPECT_EQ(g.variables[0].defaultValue, " db ");
  EXPECT_TRUE(g.variables[1].secret);
  EXPECT_EQ(EnvVarGroupsScreen::subtitleFor(g),
            QString("Production ") + QChar(0x2022) + " 2 variable(s)");

  // Chips filter on the client.
  groups->chips()->chip("staging")->click();
  drain();
  EXPECT_TRUE(testing::showsText(groups, "No environment variable groups yet."));
  // chips() is asked for again because the previous click made render() build a new chip row, so a
  // pointer kept from before would be stale.
  groups->chips()->chip("production")->click();
  EXPECT_TRUE(groups->rowFor("Production database"));
  testing::shot(groups->window(), "env-var-groups", {1280, 800});

  // Edit: PATCH of that group.
  groups->openEdit(g);
  d = waitDialog<EnvVarGroupDialog>();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->windowTitle(), "Edit variable group");
  // Removes the DB_HOST row, so DB_PASSWORD moves to index 0.
  d->editor()->remove(0);
  d->save();
  // Waits on the number of variables, since the number of groups is 1 both before and after the
  // edit.
  ASSERT_TRUE(spinUntil(
      [&] { return groups->groups() && groups->groups()->front().variables.size() == 1; }));
  EXPECT_EQ(groups->groups()->front().variables[0].key, "DB_PASSWORD");

  groups->remove(groups->groups()->front());
  AppDialog* ask = waitDialog();
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->windowTitle(), "Delete \"Production database\"?");
  press(ask, "Delete");
  ASSERT_TRUE(spinUntil([&] { return groups->groups() && groups->groups()->empty(); }));
}

}  // namespace
}  // namespace vl::app
