// The Kubernetes screens against the app's fake server, for what the real
// server cannot be steered into here: a local cluster still being created,
// the model server and Helm routes, refusals and answers mid-dialog.

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

#include <gtest/gtest.h>

#include "app/features/kubernetes/dialog_controllers.h"
#include "app/features/kubernetes/helm_releases_screen.h"
#include "app/features/kubernetes/kube_test_util.h"
#include "app/features/kubernetes/kubernetes_cluster_screen.h"
#include "app/features/kubernetes/kubernetes_screen.h"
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

// Cuts the protocol after the last space and keeps method and query: "GET /a?b=1 HTTP/1.1" becomes
// "GET /a?b=1".
std::string path(const RecordedRequest& r) {
  return r.requestLine.substr(0, r.requestLine.rfind(' '));
}

// The requests whose line starts with `prefix`, in order.
std::vector<RecordedRequest> sent(const FakeServer& s, const std::string& prefix) {
  // Holds copies, so a result stays usable while the server goes on recording requests.
  std::vector<RecordedRequest> out;
  for (const auto& r : s.requests)
    if (r.requestLine.starts_with(prefix)) out.push_back(r);
  return out;
}

// Joins a fake server that answers from `routes`, a client aimed at it and a Navigator to host the
// screen. A test fills `routes` before showing its screen and may replace them midway, because
// they are looked up again for each request.
class KubeFake : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensureApp();
    server.route = [this](const RecordedRequest& r) -> std::optional<Response> {
      std::string p = path(r);
      // The first match wins, so a route that spells out "?dryRun=true" has to stand before the
      // same path without it. A plain path matches itself with or without a query but not a longer
      // path: ".../clusters" does not answer ".../clusters/c1/overview".
      for (auto& [prefix, resp] : routes)
        if (p == prefix || p.starts_with(prefix + "?")) return resp;
      return Response{404, R"({"error":"not found"})"};
    };
    api = std::make_unique<ApiClient>(server.baseUrl());
    env.fileDialogs = files;
    nav.resize(1100, 760);
  }
  void show(QWidget* first) {
    nav.setFirstPage(first);
    nav.show();
  }
  FakeServer server;
  std::vector<std::pair<std::string, Response>> routes;
  std::unique_ptr<ApiClient> api;
  std::shared_ptr<FakeFileDialogs> files = std::make_shared<FakeFileDialogs>();
  AppEnv env;
  // Declared last and so destroyed first, while the client that the screens point to still exists.
  Navigator nav;
};

// The `true` in the POST route makes the server hold its answer until releaseHeld(). That keeps
// the creation pending long enough to see that the add button is disabled while refreshing and
// opening a cluster go on working.
TEST_F(KubeFake, LocalCreationDisablesOnlyItsEntryPoints) {
  routes = {
      {"GET /api/kubernetes/clusters",
       {200, R"([{"id":"c1","name":"prod","apiServer":"https://10.0.0.1:6443"}])"}},
      {"POST /api/kubernetes/local-clusters", {201, R"({"id":"c2"})", "application/json", true}},
      {"GET /api/kubernetes/clusters/c1/overview", {200, R"({"namespaces":[]})"}},
  };
  auto* screen = new KubernetesScreen(api.get(), true, env);
  show(screen);
  ASSERT_TRUE(spinUntil([&] { return screen->clusters() && screen->list(); }));

  // A blank name closes the dialog and does nothing.
  QTest::mouseClick(screen->addButton(), Qt::LeftButton);
  ASSERT_TRUE(chooseMenu("Create local cluster"));
  auto* d = waitDialog("Create local Kubernetes cluster");
  ASSERT_TRUE(d);
  auto* name = d->findChild<QLineEdit*>();
  EXPECT_EQ(name->text(), "Local Kubernetes");
  name->setText("   ");
  ASSERT_TRUE(press(d, "Create"));
  // Gives a request sent by mistake time to arrive; a count of zero taken at once would prove
  // little.
  testing::drain();
  EXPECT_EQ(server.count("POST /api/kubernetes/local-clusters"), 0u);

  QTest::mouseClick(screen->addButton(), Qt::LeftButton);
  ASSERT_TRUE(chooseMenu("Create local cluster"));
  d = waitDialog("Create local Kubernetes cluster");
  ASSERT_TRUE(d);
  // The name is trimmed before it is sent, so "  lab  " arrives as "lab" in the body checked
  // below.
  d->findChild<QLineEdit*>()->setText("  lab  ");
  ASSERT_TRUE(press(d, "Create"));
  ASSERT_TRUE(spinUntil([&] { return server.heldCount() == 1; }));
  EXPECT_EQ(sent(server, "POST /api/kubernetes/local-clusters")[0].body, R"({"name":"lab"})");
  EXPECT_TRUE(screen->creatingLocal());
  EXPECT_TRUE(screen->progress()->isVisible());
  EXPECT_FALSE(screen->addButton()->isEnabled());

  // Refresh and opening a cluster still work meanwhile.
  size_t lists = server.count("GET /api/kubernetes/clusters HTTP");
  // The refresh button has no accessor here, so it is found by its tooltip.
  QToolButton* reload = nullptr;
  for (auto* b : screen->findChildren<QToolButton*>())
    if (b->toolTip() == "Refresh") reload = b;
  ASSERT_TRUE(reload);
  QTest::mouseClick(reload, Qt::LeftButton);
  // The " HTTP" after the path limits the count to the list itself. Without it the overview's
  // longer path, which begins the same, could be counted as a reload.
  ASSERT_TRUE(spinUntil([&] { return server.count("GET /api/kubernetes/clusters HTTP") > lists; }));
  tapRow(screen->list(), 0, false);
  ASSERT_TRUE(spinUntil([&] { return dynamic_cast<KubernetesClusterScreen*>(nav.top()); }));
  nav.pop();

  // Counted anew because the refresh above already raised the number; what exceeds it now must
  // come from the finished creation.
  lists = server.count("GET /api/kubernetes/clusters HTTP");
  server.releaseHeld();
  ASSERT_TRUE(spinUntil([&] { return !screen->creatingLocal(); }));
  EXPECT_FALSE(screen->progress()->isVisible());
  EXPECT_TRUE(screen->addButton()->isEnabled());
  ASSERT_TRUE(spinUntil([&] { return server.count("GET /api/kubernetes/clusters HTTP") > lists; }));
}

// The failing counterpart, started from the buttons of the empty list. Both are disabled while the
// answer is held and come back after the error. The same two pointers are used throughout, so the
// failure must not rebuild the empty state.
TEST_F(KubeFake, EmptyListButtonsWhileCreating) {
  routes = {{"GET /api/kubernetes/clusters", {200, "[]"}},
            {"POST /api/kubernetes/local-clusters",
             {500, R"({"error":"kind create cluster failed"})", "application/json", true}}};
  auto* screen = new KubernetesScreen(api.get(), true, env);
  show(screen);
  ASSERT_TRUE(spinUntil([&] { return shows(screen, "No Kubernetes clusters connected."); }));
  QPushButton* create = testing::visibleButton(screen, "Create local cluster");
  QPushButton* link = testing::visibleButton(screen, "Connect existing cluster");
  ASSERT_TRUE(create && link);
  QTest::mouseClick(create, Qt::LeftButton);
  auto* d = waitDialog("Create local Kubernetes cluster");
  ASSERT_TRUE(d);
  // The suggested name is left as it is, which is enough for the request to be sent.
  ASSERT_TRUE(press(d, "Create"));
  ASSERT_TRUE(spinUntil([&] { return server.heldCount() == 1; }));
  EXPECT_FALSE(create->isEnabled());
  EXPECT_FALSE(link->isEnabled());
  server.releaseHeld();
  ASSERT_TRUE(spinUntil([&] { return !screen->creatingLocal(); }));
  EXPECT_EQ(lastSnack(screen), "ApiException(500): kind create cluster failed");
  EXPECT_TRUE(create->isEnabled());
  EXPECT_TRUE(link->isEnabled());
}

// A non-empty "localKindName" makes a cluster a local one, which changes its subtitle, its
// confirmation text and the route that deletes it. One deletion succeeds and the other is refused,
// so both outcomes are seen in one run.
TEST_F(KubeFake, LocalAndConnectedRowsAndTheirRemoval) {
  routes = {
      {"GET /api/kubernetes/clusters",
       {200, R"([{"id":"c1","name":"kind-lab","apiServer":"https://127.0.0.1:7443",
                  "localKindName":"vl-lab"},
                 {"id":"c2","name":"prod","apiServer":"https://10.0.0.1:6443",
                  "localKindName":""}])"}},
      {"DELETE /api/kubernetes/local-clusters/c1", {204, ""}},
      {"DELETE /api/kubernetes/clusters/c2", {404, R"({"error":"cluster not found"})"}},
  };
  auto* screen = new KubernetesScreen(api.get(), true, env);
  show(screen);
  ASSERT_TRUE(spinUntil([&] { return screen->list() != nullptr; }));
  struct Row {
    int row;
    QString subtitle, tip, title, text, confirm;
  } rows[] = {
      {0, "Local kind \u2022 https://127.0.0.1:7443", "Delete local cluster",
       "Delete local cluster?",
       "Delete kind-lab and all workloads inside it? This removes its kind containers and data.",
       "Delete cluster"},
      // An empty kind name is a connected cluster.
      {1, "https://10.0.0.1:6443", "Disconnect", "Disconnect cluster?",
       "Remove prod from Vantorelwick? Kubernetes workloads will keep running.", "Disconnect"},
  };
  // The list route keeps answering with both clusters even after the deletion, so row 1 is still
  // there for the second pass.
  for (const auto& r : rows) {
    const KubeRow* row = screen->list()->rows()->rowAt(r.row);
    EXPECT_EQ(row->subtitle, r.subtitle);
    EXPECT_EQ(row->trailingTip, r.tip);
    tapRow(screen->list(), r.row, true);
    auto* d = waitDialog(r.title);
    ASSERT_TRUE(d);
    EXPECT_TRUE(shows(d, r.text));
    ASSERT_TRUE(press(d, r.confirm));
    testing::drain();
  }
  ASSERT_TRUE(spinUntil([&] { return !lastSnack(screen).isEmpty(); }));
  EXPECT_EQ(lastSnack(screen), "ApiException(404): cluster not found");
  // The space after the id ends the path, so the count stands for exactly this cluster's route.
  EXPECT_EQ(server.count("DELETE /api/kubernetes/local-clusters/c1 "), 1u);
  EXPECT_EQ(server.count("DELETE /api/kubernetes/clusters/c2 "), 1u);
  // Only the successful deletion reloads the list.
  ASSERT_TRUE(spinUntil([&] { return server.count("GET /api/kubernetes/clusters ") == 2; }));
  // One load on opening and one after the successful deletion make 2. Draining and counting again
  // shows that no third one follows the refusal.
  testing::drain();
  EXPECT_EQ(server.count("GET /api/kubernetes/clusters "), 2u);
}

// The answer has no "namespaces", "deployments", "pods" or "events" at all; the screen has to
// treat missing lists as empty ones and still draw its four sections.
TEST_F(KubeFake, OverviewWithoutNamespacesAndCut) {
  routes = {{"GET /api/kubernetes/clusters/c1/overview",
             {200, R"({"nodes":[{"name":"n1","ready":false,"cpu":"2","memory":"4Gi","gpu":{}}],
                       "truncated":true})"}}};
  auto* screen =
      new KubernetesClusterScreen(api.get(), Json::parse(R"({"id":"c1","name":"lab"})"), true, env);
  show(screen);
  ASSERT_TRUE(spinUntil([&] { return screen->overview() != nullptr; }));
  EXPECT_TRUE(shows(screen, "Showing the first 500 objects per kind."));
  for (const char* absent : {"Deploy workload", "Deploy Ollama", "Helm releases"})
    EXPECT_FALSE(testing::visibleButton(screen, absent)) << absent;
  // Just the "All namespaces" entry, as there is no namespace to add.
  EXPECT_EQ(screen->filter()->count(), 1);
  EXPECT_EQ(screen->filter()->currentText(), "All namespaces");
  using S = KubernetesClusterScreen;
  EXPECT_EQ(screen->sectionHeader(S::Nodes)->text(), "Nodes (1)");
  EXPECT_EQ(screen->sectionHeader(S::Pods)->text(), "Pods (0)");
  // The header counts no pods, yet the list has a row 0: the placeholder.
  EXPECT_EQ(screen->section(S::Pods)->rows()->rowAt(0)->title, "None found");
  EXPECT_EQ(screen->section(S::Nodes)->rows()->rowAt(0)->leading, Icon::warning);
  // The filter is sent only once chosen; a failed reload replaces everything.
  EXPECT_EQ(server.requests.back().requestLine,
            "GET /api/kubernetes/clusters/c1/overview HTTP/1.1");
  // Replacing the routes makes the next load fail while the screen still shows the earlier answer.
  routes = {
      {"GET /api/kubernetes/clusters/c1/overview", {502, R"({"error":"cluster unreachable"})"}}};
  screen->refresh();
  ASSERT_TRUE(spinUntil([&] { return shows(screen, "ApiException(502): cluster unreachable"); }));
  // The error state has no toolbar, so the accessor gives null rather than the retired box.
  EXPECT_FALSE(screen->filter());
}

// A cluster without GPU resources: the model-server form has no GPU fields.
constexpr const char* kOverview = R"({"namespaces":["ai","default"],
  "nodes":[{"name":"n1","ready":true,"cpu":"8","memory":"32Gi","gpu":{}}],
  "deployments":[],"pods":[],"events":[],"truncated":false})";

// Goes through the form twice, first turning back at the review and then deploying. That makes
// three POSTs: a dry run for each review and one real request.
TEST_F(KubeFake, ModelServerThroughDryRunReviewAndDeploy) {
  routes = {
      {"GET /api/kubernetes/clusters/c1/overview", {200, kOverview}},
      {"POST /api/kubernetes/clusters/c1/ai/ollama?dryRun=true",
       {200, R"({"schedule":{"placements":{"n1":1}}})"}},
      {"POST /api/kubernetes/clusters/c1/ai/ollama", {201, R"({"name":"ollama"})"}},
  };
  auto* screen =
      new KubernetesClusterScreen(api.get(), Json::parse(R"({"id":"c1","name":"lab"})"), true, env);
  show(screen);
  ASSERT_TRUE(spinUntil([&] { return screen->overview() != nullptr; }));
  QPushButton* open = testing::visibleButton(screen, "Deploy Ollama");
  ASSERT_TRUE(open);
  QTest::mouseClick(open, Qt::LeftButton);
  auto* d = waitDialog<ModelServerDialog>("Deploy Ollama model");
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->gpu);
  EXPECT_FALSE(d->gpuCount);
  EXPECT_EQ(d->ns->currentText(), "default");
  d->model->setText("llama3.2:1b");
  d->storage->setText(" 30 ");
  // Index 0 is "ai", while the form opened on "default". The review and the request must both
  // follow the changed choice.
  d->ns->setCurrentIndex(0);
  testing::shot(d, "kubernetes-model-server-form");

  // "Back" keeps the form and its entries.
  ASSERT_TRUE(press(d, "Review"));
  // Checked without waiting, since the form has to turn busy within the click itself, before the
  // dry run is answered.
  EXPECT_TRUE(d->busy());
  EXPECT_EQ(d->submitButton()->text(), "Checking\u2026");
  auto* review = waitDialog("Review model service");
  ASSERT_TRUE(review);
  EXPECT_TRUE(shows(review,
                    "ai/ollama \u00b7 llama3.2:1b\nCPU 2 \u00b7 RAM 4Gi \u00b7 Storage 30 GiB\n"
                    "GPU 0 \nEstimated placement: {n1: 1}\n\nThe model will download before the "
                    "service becomes ready."));
  ASSERT_TRUE(press(review, "Back"));
  // Going back must also end the busy state, or the second review could not be started.
  ASSERT_TRUE(spinUntil([&] { return !d->busy(); }));
  EXPECT_TRUE(d->isVisible());
  EXPECT_EQ(d->model->text(), "llama3.2:1b");

  // Taken before deploying, so that the reload afterwards can be told from the load that opened
  // the screen.
  size_t loads = server.count("GET /api/kubernetes/clusters/c1/overview");
  ASSERT_TRUE(press(d, "Review"));
  review = waitDialog("Review model service");
  ASSERT_TRUE(review);
  ASSERT_TRUE(press(review, "Deploy"));
  // The form closes and is deleted soon after.
  QPointer<AppDialog> form(d);
  ASSERT_TRUE(spinUntil([&] { return !form || !form->isVisible(); }));
  ASSERT_TRUE(
      spinUntil([&] { return server.count("GET /api/kubernetes/clusters/c1/overview") > loads; }));
  auto posts = sent(server, "POST /api/kubernetes/clusters/c1/ai/ollama");
  // Both kinds of request share this prefix, so the dry runs are counted along with the
  // deployment.
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(path(posts[0]), "POST /api/kubernetes/clusters/c1/ai/ollama?dryRun=true");
  const std::string body =
      R"({"namespace":"ai","name":"ollama","model":"llama3.2:1b","cpu":"2","memory":"4Gi",)"
      R"("storageGi":30,"gpuResource":"","gpuCount":0})";
  EXPECT_EQ(path(posts[1]), "POST /api/kubernetes/clusters/c1/ai/ollama?dryRun=true");
  EXPECT_EQ(path(posts[2]), "POST /api/kubernetes/clusters/c1/ai/ollama");
  // The dry run and the deployment carry the same body, so what is applied is what was checked.
  // The storage typed as " 30 " has become the number 30, and without GPU fields the resource is
  // empty and the count 0.
  EXPECT_EQ(posts[1].body, body);
  EXPECT_EQ(posts[2].body, body);
}

// A refusal of the dry run must leave the form open and ready for another try, with no review
// shown.
TEST_F(KubeFake, ModelServerRefusalKeepsTheForm) {
  // The route has no query of its own; it answers the dry run because a plain path also matches
  // when "?" follows it.
  routes = {{"GET /api/kubernetes/clusters/c1/overview", {200, kOverview}},
            {"POST /api/kubernetes/clusters/c1/ai/ollama",
             {422, R"({"error":"model service does not fit any node"})"}}};
  auto* screen =
      new KubernetesClusterScreen(api.get(), Json::parse(R"({"id":"c1","name":"lab"})"), true, env);
  show(screen);
  ASSERT_TRUE(spinUntil([&] { return screen->overview() != nullptr; }));
  screen->deployOllama();
  auto* d = waitDialog<ModelServerDialog>("Deploy Ollama model");
  ASSERT_TRUE(d);
  ASSERT_TRUE(press(d, "Review"));
  ASSERT_TRUE(spinUntil([&] { return !lastSnack(screen).isEmpty(); }));
  EXPECT_EQ(lastSnack(screen), "ApiException(422): model service does not fit any node");
  EXPECT_TRUE(d->isVisible());
  // The form is usable again by the time the message is out, so no further wait is needed.
  EXPECT_FALSE(d->busy());
  EXPECT_FALSE(testing::dialogTitled("Review model service"));
  // The refusal left the dialog open, so the test ends it itself.
  d->answer(false);
}

// Runs once with an answer and once with Escape, because the fields must be emptied after either.
// The order matters: the callback still reads the texts, then they are cleared, and the dialog is
// deleted later.
TEST(KubeDialogs, FieldsAreReleasedOnlyAfterTheDialogClosed) {
  testing::ensureApp();
  QWidget window;
  window.show();
  for (bool dismiss : {false, true}) {
    auto* d = new AppDialog(&window, "Form");
    auto* line = new QLineEdit(d);
    auto* text = new QPlainTextEdit(d);
    d->content()->addWidget(line);
    d->content()->addWidget(text);
    line->setText("name");
    // Typed rather than set, because setPlainText() resets the undo history and there would be
    // nothing to see released.
    QTest::keyClicks(text, "token: abc");
    ASSERT_TRUE(text->document()->isUndoAvailable());
    // The outer optional tells whether the callback has run, the inner one what it was given: true
    // for the answer, nullopt for a dismissal.
    std::optional<std::optional<bool>> got;
    QString seenLine, seenText;
    showDialogDisposing(d, {line, text}, [&](std::optional<bool> a) {
      got = a;
      seenLine = line->text();
      seenText = text->toPlainText();
    });
    // Turns null when the dialog is deleted, which tells a closed dialog from a destroyed one.
    QPointer<AppDialog> alive(d);
    if (dismiss)
      QTest::keyClick(d, Qt::Key_Escape);
    else
      d->answer(true);
    // No event loop turn lies between closing and this check, so the callback has to run within
    // answer() or the key press.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, dismiss ? std::nullopt : std::optional(true));
    EXPECT_EQ(seenLine, "name");
    EXPECT_EQ(seenText, "token: abc");
    // Once closed, the texts and their undo history are gone; the dialog
    // itself goes on the next turn of the loop.
    ASSERT_TRUE(alive);
    EXPECT_EQ(line->text(), "");
    EXPECT_EQ(text->toPlainText(), "");
    // Empty fields alone would not do: an undo could bring the text back, so the history has to be
    // gone as well.
    EXPECT_FALSE(text->document()->isUndoAvailable());
    EXPECT_FALSE(line->isUndoAvailable());
    testing::drain();
    EXPECT_FALSE(alive);
  }
}

}  // namespace
}  // namespace vl::app
