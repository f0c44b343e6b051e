// The Helm releases screen against the app's fake server speaking the Helm
// routes' wire format: install from a picked archive with its checks in
// order, review and apply; history and rollback; uninstall; an install
// dialog dismissed while its dry run runs.

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

#include <gtest/gtest.h>

#include "app/core/kubernetes_view.h"
#include "app/features/kubernetes/helm_releases_screen.h"
#include "app/features/kubernetes/kube_test_util.h"
#include "app/tests/screen_test_helpers.h"

namespace vl::app {
namespace {

using testing::chooseMenu;
using testing::FakeFileDialogs;
using testing::FakeServer;
using testing::lastSnack;
using testing::pickedBytes;
using testing::press;
using testing::RecordedRequest;
using testing::Response;
using testing::shows;
using testing::spinUntil;
using testing::tapRow;
using testing::waitDialog;

const std::string kBase = "/api/kubernetes/clusters/c1/helm";
// One release, redis in apps at revision 3; the history test relies on that revision being the
// deployed one.
constexpr const char* kReleases =
    R"([{"name":"redis","namespace":"apps","chart":"redis","chartVersion":"1.2.0",)"
    R"("status":"deployed","revision":3}])";

// Runs the real screen and API client against a fake server. A test fills `routes`, calls open(),
// drives the widgets, and then checks the requests the server recorded as well as what is shown.
class HelmFake : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensureApp();
    // The lambda reads `routes` at each request, so a test can fill them after SetUp has run.
    server.route = [this](const RecordedRequest& r) -> std::optional<Response> {
      // Cuts off the HTTP version: "GET /x HTTP/1.1" becomes "GET /x". The first route whose
      // prefix fits answers, so a longer prefix has to stand before a shorter one that also covers
      // it.
      std::string line = r.requestLine.substr(0, r.requestLine.rfind(' '));
      for (auto& [prefix, resp] : routes)
        if (line.starts_with(prefix)) return resp;
      return Response{404, R"({"error":"not found"})"};
    };
    api = std::make_unique<ApiClient>(server.baseUrl());
    // The screen gets a copy of env, but the fake behind the shared pointer stays the same object,
    // so a test can still set the next pick after the screen is open.
    env.fileDialogs = files;
  }
  // The routes must be set before this call, because the screen's constructor already starts the
  // first load. It returns once that load has ended, whether it succeeded or failed.
  HelmReleasesScreen* open(bool admin) {
    screen =
        new HelmReleasesScreen(api.get(), "c1", "lab", {"apps", "default"}, "apps", admin, env);
    nav.setFirstPage(screen);
    nav.resize(1000, 700);
    nav.show();
    EXPECT_TRUE(spinUntil([&] { return !screen->loading(); }));
    return screen;
  }
  // The prefix starts with the HTTP method, so "POST" alone counts the posts to every path.
  std::vector<RecordedRequest> sent(const std::string& prefix) {
    std::vector<RecordedRequest> out;
    for (const auto& r : server.requests)
      if (r.requestLine.starts_with(prefix)) out.push_back(r);
    return out;
  }
  HelmInstallDialog* openInstall() {
    QToolButton* b = screen->findChild<QToolButton*>("helmInstall");
    EXPECT_TRUE(b);
    if (!b) return nullptr;
    QTest::mouseClick(b, Qt::LeftButton);
    return waitDialog<HelmInstallDialog>("Install or upgrade Helm chart");
  }
  // Waits until the form shows the file's name, which is why the name is copied before the file is
  // moved away. Pick a name other than the one on the button, or the wait is met before the new
  // file has arrived.
  void pick(HelmInstallDialog* d, PickedFile f) {
    QString name = f.name;
    files->nextPick = std::move(f);
    QTest::mouseClick(d->chartButton, Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return d->chart && d->chartButton->text() == name; }));
  }
  // Presses "Review" and waits for the snack bar it ends with.
  QString refused(HelmInstallDialog* d) {
    // Waits for the history to grow rather than for a text, since two refusals in a row can carry
    // the same message, as the two over the size limit do.
    size_t before = snackBarHost(screen)->history().size();
    press(d, "Review");
    spinUntil([&] { return snackBarHost(screen)->history().size() > before; });
    return lastSnack(screen);
  }

  // Members are destroyed in reverse order, so the navigator goes before the API client and the
  // client before the server.
  FakeServer server;
  std::vector<std::pair<std::string, Response>> routes;
  std::unique_ptr<ApiClient> api;
  std::shared_ptr<FakeFileDialogs> files = std::make_shared<FakeFileDialogs>();
  AppEnv env;
  Navigator nav;
  HelmReleasesScreen* screen = nullptr;
};

// Walks the form through each refusal, one cause at a time, and then through a full dry run,
// review and apply.
TEST_F(HelmFake, InstallChecksInOrderThenReviewAndApply) {
  // The dry-run route comes before the plain POST route, whose prefix would also match the dry-run
  // request and answer it with the wrong body.
  routes = {{"GET " + kBase + "?namespace=", {200, kReleases}},
            {"POST " + kBase + "?dryRun=true",
             {200, R"({"name":"cache","chart":"redis","chartVersion":"1.3.0"})"}},
            {"POST " + kBase, {200, R"({"name":"cache","revision":1})"}}};
  open(true);
  ASSERT_TRUE(screen->releases());
  EXPECT_EQ(screen->list()->rows()->rowAt(0)->subtitle,
            "redis 1.2.0 \u00b7 deployed \u00b7 revision 3");
  testing::shot(&nav, "kubernetes-helm-releases");

  HelmInstallDialog* d = openInstall();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->chartButton->text(), "Select chart archive (.tgz)");
  EXPECT_EQ(d->values->toPlainText(), "{}");
  // The values are invalid too, so getting the chart message shows that the missing chart is
  // checked first.
  d->values->setPlainText("not json");
  EXPECT_EQ(refused(d), "Select a .tgz Helm chart first.");
  // A cancelled pick keeps the earlier choice.
  QByteArray atLimit(kHelmChartLimit, 'c');
  // A chart of exactly the limit passes the size check, so the next refusal is about the values.
  pick(d, pickedBytes("cache-1.3.0.tgz", atLimit));
  // With no next pick, the fake dialog answers like one that was cancelled.
  files->nextPick.reset();
  QTest::mouseClick(d->chartButton, Qt::LeftButton);
  // The first open was the pick above and the second is the cancelled one. The drain lets its
  // callback run before the button text is checked.
  ASSERT_TRUE(spinUntil([&] { return files->opens == 2; }));
  testing::drain();
  EXPECT_EQ(d->chartButton->text(), "cache-1.3.0.tgz");
  EXPECT_EQ(refused(d), "Values must be valid JSON.");
  // An array is valid JSON, so this gets past the parse and reaches the separate check for an
  // object.
  d->values->setPlainText("[1, 2]");
  EXPECT_EQ(refused(d), "Values must be a JSON object.");
  d->values->setPlainText(R"({"replicas": 2, "auth": {"enabled": false}})");

  // One byte over is refused, also when the pick reported a smaller size.
  QByteArray over(kHelmChartLimit + 1, 'c');
  pick(d, pickedBytes("big.tgz", over));
  EXPECT_EQ(refused(d), "Chart must be 8 MB or smaller.");
  PickedFile grown = pickedBytes("grown.tgz", over);
  // The reported length of 10 passes the early check, so this refusal can only come from counting
  // the bytes actually read.
  grown.length = 10;
  pick(d, grown);
  EXPECT_EQ(refused(d), "Chart must be 8 MB or smaller.");
  // All the refusals above happened on the client, before anything was posted.
  EXPECT_TRUE(sent("POST").empty());

  pick(d, pickedBytes("cache-1.3.0.tgz", atLimit));
  // The spaces are meant to be trimmed: the expected body below holds "cache".
  d->name->setText(" cache ");
  testing::shot(d, "kubernetes-helm-install");
  press(d, "Review");
  // The click handler sets the busy state before it sends the request, so it is visible before the
  // dry run is answered.
  EXPECT_TRUE(d->busy());
  EXPECT_EQ(d->review->text(), "Checking\u2026");
  auto* review = waitDialog("Review Helm release");
  ASSERT_TRUE(review);
  // Release name, chart and version come from the dry-run answer; namespace and file name come
  // from the form's side.
  EXPECT_TRUE(shows(review,
                    "cache \u00b7 redis 1.3.0\nNamespace: apps\nChart: cache-1.3.0.tgz\n"
                    "\nHelm server dry-run passed."));
  // Counted before Apply, so that a higher count later proves a reload that followed it.
  size_t loads = sent("GET " + kBase).size();
  ASSERT_TRUE(press(review, "Apply"));
  // The form closes and is deleted soon after.
  QPointer<AppDialog> form(d);
  ASSERT_TRUE(spinUntil([&] { return !form || !form->isVisible(); }));
  ASSERT_TRUE(spinUntil([&] { return sent("GET " + kBase).size() > loads; }));

  auto posts = sent("POST " + kBase);
  // One dry run and one real apply; going through the review sends nothing of its own.
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].requestLine, "POST " + kBase + "?dryRun=true HTTP/1.1");
  EXPECT_EQ(posts[1].requestLine, "POST " + kBase + " HTTP/1.1");
  const std::string want = R"({"namespace":"apps","name":"cache","chartBase64":")" +
                           atLimit.toBase64().toStdString() +
                           R"(","values":{"replicas":2,"auth":{"enabled":false}}})";
  // The bodies are about 11 MB, so sizes are compared first and the texts through EXPECT_TRUE,
  // which does not print both on a mismatch.
  EXPECT_EQ(posts[0].body.size(), want.size());
  EXPECT_TRUE(posts[0].body == want);
  EXPECT_TRUE(posts[1].body == want);
}

// Holds the dry run's answer back until the form is gone, then checks that the late answer opens
// no review, sends no second request and shows no message.
TEST_F(HelmFake, DismissedDuringTheDryRunLeadsToNothing) {
  routes = {{"GET " + kBase + "?namespace=", {200, "[]"}},
            {"POST " + kBase, {200, R"({"name":"x"})", "application/json", true}}};
  open(true);
  EXPECT_TRUE(shows(screen, "No Helm releases in this namespace."));
  HelmInstallDialog* d = openInstall();
  ASSERT_TRUE(d);
  pick(d, pickedBytes("x.tgz", "tgz"));
  // Turns null when the form is deleted, not merely hidden, so the held answer is released only
  // after the object has gone.
  QPointer<HelmInstallDialog> alive(d);
  QLineEdit* name = d->name;
  name->setText("x");
  press(d, "Review");
  // The request has to be at the server before Escape, or the test would dismiss a form that had
  // not started its dry run.
  ASSERT_TRUE(spinUntil([&] { return server.heldCount() == 1; }));
  QTest::keyClick(d, Qt::Key_Escape);
  ASSERT_TRUE(spinUntil([&] { return !alive; }));
  server.releaseHeld();
  // A later answer has been handled once the list shows again.
  size_t loads = sent("GET " + kBase).size();
  for (auto* b : screen->findChildren<QToolButton*>())
    if (b->toolTip() == "Refresh") QTest::mouseClick(b, Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return sent("GET " + kBase).size() > loads && !screen->loading(); }));
  testing::drain();
  EXPECT_FALSE(testing::dialogTitled("Review Helm release"));
  // The one POST is the dry run itself.
  EXPECT_EQ(sent("POST").size(), 1u);
  EXPECT_TRUE(snackBarHost(screen)->history().empty());
}

// Covers the row menu's two actions and the namespace selector, including an uninstall and a
// namespace load that the server refuses.
TEST_F(HelmFake, HistoryRollbackUninstallAndNamespaces) {
  routes = {
      {"GET " + kBase + "/apps/redis/history",
       {200, R"([{"revision":3,"chartVersion":"1.2.0","status":"deployed"},
                 {"revision":2,"chartVersion":"1.1.0","status":"superseded"}])"}},
      {"POST " + kBase + "/apps/redis/rollback", {204, ""}},
      {"DELETE " + kBase + "/apps/redis", {500, R"({"error":"helm uninstall failed"})"}},
      {"GET " + kBase + "?namespace=apps", {200, kReleases}},
      {"GET " + kBase + "?namespace=default", {403, R"({"error":"forbidden"})"}},
  };
  open(true);
  ASSERT_TRUE(screen->list());

  // The last argument taps the trailing icon; rows here are not tappable elsewhere, so only the
  // icon opens the menu.
  tapRow(screen->list(), 0, true);
  ASSERT_TRUE(chooseMenu("History and rollback"));
  auto* h = waitDialog<RevisionDialog>("redis history");
  ASSERT_TRUE(h);
  // The deployed revision cannot be chosen.
  tapRow(h->list(), 0, false);
  testing::drain();
  EXPECT_TRUE(h->isVisible());
  // Revision 2 is not the deployed one, so tapping it leads on to the confirmation.
  tapRow(h->list(), 1, false);
  auto* c = waitDialog("Roll back Helm release?");
  ASSERT_TRUE(c);
  EXPECT_TRUE(shows(c, "Restore redis to revision 2 in apps?"));
  // The "?" limits the count to list loads; the history request has a "/" after the same base.
  size_t loads = sent("GET " + kBase + "?").size();
  ASSERT_TRUE(press(c, "Roll back"));
  ASSERT_TRUE(spinUntil([&] { return sent("GET " + kBase + "?").size() > loads; }));
  auto rb = sent("POST " + kBase + "/apps/redis/rollback");
  ASSERT_EQ(rb.size(), 1u);
  // The revision travels as a JSON number, not as text.
  EXPECT_EQ(rb[0].body, R"({"revision":2})");

  tapRow(screen->list(), 0, true);
  ASSERT_TRUE(chooseMenu("Uninstall"));
  auto* u = waitDialog("Uninstall Helm release?");
  ASSERT_TRUE(u);
  EXPECT_TRUE(shows(u, "Uninstall redis from apps? Chart resources may be removed."));
  ASSERT_TRUE(press(u, "Uninstall"));
  ASSERT_TRUE(spinUntil([&] { return !lastSnack(screen).isEmpty(); }));
  EXPECT_EQ(lastSnack(screen), "ApiException(500): helm uninstall failed");
  // A failed uninstall leaves the loaded releases alone, so the list stays beside the message.
  EXPECT_TRUE(screen->list());

  // Another namespace: its failure in place of the list, the selector usable.
  screen->namespaceSelector()->setCurrentIndex(1);
  ASSERT_TRUE(spinUntil([&] { return shows(screen, "ApiException(403): forbidden"); }));
  EXPECT_EQ(screen->currentNamespace(), "default");
  screen->namespaceSelector()->setCurrentIndex(0);
  ASSERT_TRUE(spinUntil([&] { return screen->list() != nullptr; }));
}

// A viewer sees the releases, but has neither the install button nor a row icon.
TEST_F(HelmFake, ViewersGetNoActions) {
  routes = {{"GET " + kBase + "?namespace=", {200, kReleases}}};
  open(false);
  ASSERT_TRUE(screen->list());
  EXPECT_FALSE(screen->findChild<QToolButton*>("helmInstall"));
  EXPECT_FALSE(screen->list()->rows()->rowAt(0)->trailing);
  // Taps where the icon would be; with none set, the tap is dropped.
  tapRow(screen->list(), 0, true);
  testing::drain();
  // A popup menu is a window of its own, so it is looked for among the top-level widgets and not
  // under the screen.
  for (QWidget* w : QApplication::topLevelWidgets())
    EXPECT_FALSE(qobject_cast<QMenu*>(w) && w->isVisible());
}

}  // namespace
}  // namespace vl::app
