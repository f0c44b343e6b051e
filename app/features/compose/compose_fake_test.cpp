// The Compose and Git screens against a scripted server, for the failures the
// real control plane can't be steered into: refused renders, failed loads, a
// file still in use, failed rotations and ref lists.

#include <QTest>

#include <gtest/gtest.h>

#include "app/features/compose/compose_editor.h"
#include "app/features/compose/compose_files_tab.h"
#include "app/features/compose/env_var_groups.h"
#include "app/features/git/git_repositories.h"
#include "app/widgets/gui_test_util.h"

namespace vl::app {
namespace {

using namespace testing;

// In a raw string the \n stays as two characters, so it is the JSON parser that turns it into a
// line break.
const char* kFile =
    R"([{"id":"f1","name":"shop","content":"services: {}\n","version":3,"serviceNames":["web"],
        "createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-02T00:00:00Z"}])";
// The default branch "main" is what the import dialog falls back on when the ref list fails.
const char* kRepo =
    R"([{"id":"r1","name":"shop","provider":"gitea","url":"http://10.0.0.1/shop.git",
        "username":"","hasToken":false,"defaultBranch":"main","createdAt":"2026-01-01T00:00:00Z"}])";

// Member order matters: api is built from the server's address, and destruction runs backwards, so
// the navigator goes before the client its screens point to.
struct Fixture {
  FakeServer server;
  RouteTable routes;
  ApiClient api{server.baseUrl()};
  Navigator nav;
  Fixture() {
    // The handler sees later changes to routes, which lets a test swap an answer between two
    // steps.
    serveRoutes(server, routes);
    api.token = "t";
    nav.resize(1000, 700);
  }
  // Returns the page with its own type, so a test can create it, show it and keep the pointer in
  // one expression.
  template <class W>
  W* first(W* w) {
    nav.setFirstPage(w);
    nav.show();
    return w;
  }
};

// One editor is walked through a chain of refusals. Each step builds on the state the last one
// left, such as the name "shop" and the 512 in the memory field, so the order can't be changed
// freely.
TEST(ComposeAgainstFake, EditorRefusals) {
  Fixture f;
  auto* editor = f.first(new ComposeEditorScreen(&f.api, std::nullopt));
  EXPECT_EQ(editor->mode(), ComposeEditorScreen::Mode::visual);
  // A blank name: nothing is sent.
  editor->nameField()->setText("   ");
  // Three spaces are not an empty string, so this checks that the name is trimmed before it is
  // judged.
  editor->save();
  EXPECT_EQ(editor->errorLine(), "Name is required.");
  EXPECT_TRUE(f.server.requests.empty());

  // A marked number field refuses both the save and the switch to YAML.
  editor->nameField()->setText("shop");
  // Card 0 exists without a call to addService(): a new file starts with a service to fill in.
  auto* memory = editor->visualEditor()->card(0)->numberField(ServiceForm::Field::memoryLimit);
  QTest::keyClicks(memory, "1.5");
  EXPECT_TRUE(memory->property("marked").toBool());
  // The same refusal shows in two places: save() writes it to the error line, the mode switch to a
  // snack bar.
  editor->save();
  EXPECT_EQ(editor->errorLine(), "Fix the marked fields first.");
  editor->switchToYaml();
  EXPECT_EQ(snackBarHost(editor)->history().back(), "Fix the marked fields first.");
  EXPECT_EQ(editor->mode(), ComposeEditorScreen::Mode::visual);
  // Lets pending events run first; a request sent by mistake might otherwise not have reached the
  // server when the list is checked.
  drain();
  EXPECT_TRUE(f.server.requests.empty());
  memory->clear();
  QTest::keyClicks(memory, "512");
  EXPECT_FALSE(memory->property("marked").toBool());

  // A render the server refuses: its reasons in the error line, no create sent.
  f.routes["POST /api/compose-files/render"] = {
      400, R"({"errors":["web: image is required","web: bad port"]})"};
  editor->save();
  // The old refusal may still stand in the error line, so this wait can end before the reply is
  // handled. The next one waits until that text has been replaced.
  spinUntil([&] { return !editor->errorLine().isEmpty() && f.server.requests.size() == 1; });
  spinUntil([&] { return editor->errorLine() != "Fix the marked fields first."; });
  EXPECT_EQ(editor->errorLine(), "web: image is required\nweb: bad port");
  EXPECT_FALSE(editor->saving());
  // The space after the path keeps the render request, whose path begins the same way, out of the
  // count.
  EXPECT_EQ(f.server.count("POST /api/compose-files "), 0u);
  // The field takes MiB and the request carries bytes: 512 * 1024 * 1024 = 536870912.
  EXPECT_NE(f.server.requests[0].body.find(R"("memoryLimitBytes":536870912)"), std::string::npos)
      << f.server.requests[0].body;

  // A failed switch to visual keeps YAML mode with the failure's items.
  f.routes["POST /api/compose-files/render"] = {200, R"({"content":"services:\n  web: {}\n"})"};
  editor->switchToYaml();
  spinUntil([&] { return editor->mode() == ComposeEditorScreen::Mode::yaml; });
  EXPECT_EQ(editor->yamlField()->toPlainText(), "services:\n  web: {}\n");
  // A plain text body has no "errors" list to read, so the whole body becomes the single item, its
  // line break included.
  f.routes["POST /api/compose-files/parse"] = {500, "parser crashed\n", "text/plain"};
  editor->switchToVisual();
  spinUntil([&] { return !editor->busy() && !editor->errors().empty(); });
  EXPECT_EQ(editor->errors(), std::vector<std::string>{"parser crashed\n"});
  EXPECT_EQ(editor->mode(), ComposeEditorScreen::Mode::yaml);
}

// A large file is laid into the editor off the GUI thread: until it is in,
// nothing can save, validate or switch modes (that would send an empty text);
// then it is the file's text, untouched.
TEST(ComposeAgainstFake, LargeFileOpensBeforeItsText) {
  Fixture f;
  ComposeFile file;
  file.id = "f1";
  file.name = "big";
  file.content = "services:\n";
  // Adds one small service at a time until the text reaches 600 * 1024 = 614400 bytes, enough for
  // the editor to be able to take its background path.
  for (int i = 0; file.content.size() < 600 * 1024; ++i)
    file.content += "  svc" + std::to_string(i) + ":\n    image: app:" + std::to_string(i) + "\n";
  auto* editor = f.first(new ComposeEditorScreen(&f.api, file));
  EXPECT_EQ(editor->mode(), ComposeEditorScreen::Mode::yaml);
  // The text may already be in by now, so the checks on the loading state run only if it is still
  // observable.
  if (editor->loadingText()) {
    EXPECT_TRUE(editor->yamlField()->isReadOnly());
    EXPECT_FALSE(editor->saveButton()->isEnabled());
    EXPECT_FALSE(editor->validateButton()->isEnabled());
    // Called directly because the disabled buttons would only prove that clicks are blocked, not
    // that the methods refuse.
    editor->save();
    editor->validateYaml();
    drain();
    EXPECT_TRUE(f.server.requests.empty());
  }
  // An assertion that ends the test, since the checks below mean nothing without the text.
  ASSERT_TRUE(spinUntil([&] { return !editor->loadingText(); }));
  EXPECT_EQ(editor->yamlField()->toPlainText().toStdString(), file.content);
  EXPECT_FALSE(editor->yamlField()->isReadOnly());
  EXPECT_TRUE(editor->saveButton()->isEnabled());
  // Laying in the file's own text must not count as an edit, or leaving an untouched file would
  // ask first. A single key press then does count.
  EXPECT_FALSE(editor->dirty());
  QTest::keyClick(editor->yamlField(), Qt::Key_A);
  EXPECT_TRUE(editor->dirty());
}

// Three screens load against the same failing server, then the tab recovers and has a delete
// refused. The request count at the end covers the whole test, so an extra load anywhere in it
// would break the check.
TEST(ComposeAgainstFake, FailedLoadsAndRefusedDelete) {
  Fixture f;
  f.routes["GET /api/compose-files"] = {500, R"({"error":"db down"})"};
  f.routes["GET /api/env-var-groups"] = {500, R"({"error":"db down"})"};
  f.routes["GET /api/git-repositories"] = {200, kRepo};
  auto* tab = f.first(new ComposeFilesTab(&f.api, true));
  // This screen and the next have no parent and are not given to the navigator, so the test
  // deletes them itself.
  auto* groups = new EnvVarGroupsScreen(&f.api);
  auto* git = new GitRepositoriesScreen(&f.api, true, [] {});
  spinUntil([&] { return !tab->loading() && !groups->loading() && !git->loading(); });
  ASSERT_TRUE(tab->stateMessage());
  EXPECT_EQ(tab->stateMessage()->spec().title, "Couldn't load Compose files");
  // A failed load shows the raw JSON body, while the refused delete further down shows only the
  // text of its "error" entry.
  EXPECT_TRUE(showsText(groups, "Failed to load: ApiException(500): {\"error\":\"db down\"}"));
  // Either request failing fails the Git tab's load.
  EXPECT_TRUE(
      showsText(git, "Failed to load repositories: ApiException(500): {\"error\":\"db down\"}"));
  delete groups;
  delete git;

  f.routes["GET /api/compose-files"] = {200, kFile};
  // Retries through the error message's own button, which proves that it is wired to a new load.
  tab->stateMessage()->actionButton()->click();
  spinUntil([&] { return tab->files() != nullptr; });
  f.routes["DELETE /api/compose-files/f1"] = {
      409, R"({"error":"compose file is used by 2 active deployments"})"};
  tab->remove(tab->files()->front());
  AppDialog* ask = nullptr;
  spinUntil([&] { return (ask = openDialogOf<AppDialog>()) != nullptr; });
  // The confirmation is a general dialog, so its button is found by its label.
  for (auto* b : ask->findChildren<QPushButton*>())
    if (b->text() == "Delete") b->click();
  spinUntil([&] { return !snackBarHost(tab)->history().empty(); });
  EXPECT_EQ(snackBarHost(tab)->history().back(),
            "Failed to delete: ApiException(409): compose file is used by 2 active deployments");
  // The tab's two loads and the Git tab's: no reload after the refusal.
  EXPECT_EQ(f.server.count("GET /api/compose-files"), 3u);
}

// The webhook loads but its rotation fails, then the ref list fails in the import dialog; neither
// may leave the user without a message.
TEST(GitAgainstFake, FailedRotationAndRefs) {
  Fixture f;
  f.routes["GET /api/git-repositories"] = {200, kRepo};
  f.routes["GET /api/compose-files"] = {200, "[]"};
  f.routes["GET /api/git-repositories/r1/webhook"] = {
      200, R"({"url":"http://cp/api/webhooks/git/r1","secret":"s3cr3t"})"};
  f.routes["POST /api/git-repositories/r1/webhook/rotate"] = {500, R"({"error":"vault sealed"})"};
  f.routes["GET /api/git-repositories/r1/refs"] = {502, R"({"error":"remote unreachable"})"};
  auto* git = f.first(new GitRepositoriesScreen(&f.api, true, [] {}));
  spinUntil([&] { return git->repositories() != nullptr; });
  // An unknown provider key shows as itself.
  EXPECT_TRUE(
      GitRepositoriesScreen::cardSubtitle(git->repositories()->front()).startsWith("gitea"));

  git->showWebhook(git->repositories()->front());
  WebhookDialog* hook = nullptr;
  spinUntil([&] { return (hook = openDialogOf<WebhookDialog>()) != nullptr; });
  // The secret is shown as six bullets (U+2022) until the show button is clicked.
  EXPECT_EQ(hook->secretText()->text(), QString(6, QChar(0x2022)));
  hook->showButton()->click();
  EXPECT_EQ(hook->secretText()->text(), "s3cr3t");
  // "Rotate secret" rotates at once, without a further question.
  hook->rotateButton()->click();
  spinUntil([&] { return !snackBarHost(git)->history().empty(); });
  EXPECT_EQ(f.server.count("POST /api/git-repositories/r1/webhook/rotate"), 1u);
  // A failed rotation uses the same wording as a failed load, followed by the server's text
  // without the status code.
  EXPECT_EQ(snackBarHost(git)->history().back(), "Failed to load webhook: vault sealed");

  auto* imp = new ImportFromGitDialog(&f.api, git->repositories()->front(), git->window());
  openDialog(imp, {});
  spinUntil([&] { return !imp->refsError().isEmpty(); });
  EXPECT_EQ(imp->refsError(), "Couldn't list branches: ApiException(502): remote unreachable");
  EXPECT_EQ(imp->ref(), "main");  // the default branch still serves
  // A usable branch alone is not enough to enable the import.
  EXPECT_FALSE(imp->importButton()->isEnabled());
  imp->reject();
}

TEST(GitAgainstFake, ProposedNames) {
  // The proposed name is the folder that directly holds the file: "apps/web/compose.yaml" gives
  // "web". With no slash the repository's name is used, and a leading slash leaves an empty folder
  // name, hence "".
  struct Case {
    const char *path, *want;
  } cases[] = {{"compose.yaml", "shop"},
               {"deploy/compose.yaml", "deploy"},
               {"apps/web/compose.yaml", "web"},
               {"/compose.yaml", ""}};
  for (const auto& c : cases)
    EXPECT_EQ(ImportFromGitDialog::proposeName(c.path, "shop"), c.want) << c.path;
}

}  // namespace
}  // namespace vl::app
