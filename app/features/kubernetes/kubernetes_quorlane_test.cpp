// The Kubernetes screens against the real vl-quorlane, which talks to the
// fake Kubernetes API server over TLS on loopback: connecting and
// disconnecting a cluster, a viewer's screens, the overview with its filter
// and pod logs, and a managed workload's deploy, refusals, update, rollback
// and deletion, each change after a dry run.

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTest>

#include <gtest/gtest.h>

#include "app/features/kubernetes/helm_releases_screen.h"
#include "app/features/kubernetes/kube_test_util.h"
#include "app/features/kubernetes/kubernetes_cluster_screen.h"
#include "app/features/kubernetes/kubernetes_screen.h"
#include "app/tests/quorlane_fixture.h"
#include "app/tests/screen_test_helpers.h"
#include "internal/quorlane/kube/testsupport/fake_cluster.h"

namespace vl::app {
namespace {

using testing::await;
using testing::chooseMenu;
using testing::lastSnack;
using testing::press;
using testing::Quorlane;
using testing::shot;
using testing::shows;
using testing::spinUntil;
using testing::tapRow;
using testing::waitDialog;
using json = nlohmann::json;

// Builds a Ready node that offers 4 CPUs and 8Gi of memory, plus whatever extended resources `gpu`
// holds. The same quantities serve as allocatable and capacity, so nothing on the node counts as
// reserved.
json node(const std::string& name, json gpu) {
  json alloc = {{"cpu", "4"}, {"memory", "8Gi"}};
  // The merge adds the GPU keys beside cpu and memory: {{"nvidia.com/gpu", "2"}} gives an object
  // of three quantities. A cpu or memory key in `gpu` would replace the default.
  alloc.update(gpu);
  return {{"metadata", {{"name", name}}},
          {"status",
           {{"allocatable", alloc},
            {"capacity", alloc},
            {"conditions", json::array({{{"type", "Ready"}, {"status", "True"}}})}}}};
}

// The container is called "main" because the SetLog calls below file their text under that name.
// The phase and the node name come back in the row's subtitle, "Running · node-1".
json pod(const std::string& ns, const std::string& name) {
  return {{"metadata", {{"name", name}, {"namespace", ns}}},
          {"spec", {{"nodeName", "node-1"}, {"containers", json::array({{{"name", "main"}}})}}},
          {"status", {{"phase", "Running"}}}};
}

// Holds the parts every test here needs: the fake cluster, the server, an administrator's client
// and a window. A test calls start() first, since the client exists only after it, and then show()
// with the screen it wants to drive.
class KubeQuorlane : public ::testing::Test {
 protected:
  // Starts the server and logs its administrator in. It returns a bool because gtest's ASSERT
  // macros work only in functions that return void; the EXPECT lines record the reason and the
  // caller's ASSERT_TRUE ends the test.
  bool start(const std::string& admin) {
    testing::ensureApp();
    auto started = q.Start(admin);
    EXPECT_TRUE(started) << started.error().Message();
    if (!started) return false;
    api = std::make_unique<ApiClient>(q.BaseURL());
    auto token = await(api->login(q.Email(), q.Password()));
    EXPECT_TRUE(token);
    if (!token) return false;
    api->token = *token;
    return true;
  }
  // Makes a new user with the viewer role through the administrator's client, so start() must have
  // succeeded. The random suffix keeps the address from clashing with an earlier one. The caller
  // owns the client and must keep it alive longer than the screens that use it.
  std::unique_ptr<ApiClient> viewer() {
    std::string email = "viewer-" + RandomHex(4) + "@example.com";
    EXPECT_TRUE(await(api->createUser(email, "viewer-pass-1234", "viewer")));
    auto v = std::make_unique<ApiClient>(q.BaseURL());
    auto token = await(v->login(email, "viewer-pass-1234"));
    EXPECT_TRUE(token) << (token ? "" : token.error().toString());
    if (token) v->token = *token;
    return v;
  }
  // Connects the fake cluster under `name` without the UI and returns its id. Adding reports only
  // success or failure, so the id is looked up by name in a fresh listing; a name that is not
  // found fails the test and gives an empty id.
  std::string connect(const std::string& name) {
    EXPECT_TRUE(await(api->addKubernetesCluster(name, fake.KubeconfigCert(fake.ClientCert("a")))));
    auto list = await(api->listKubernetesClusters());
    // A failed listing counts as an empty one here, so it ends in the same "not listed" failure.
    for (const auto& c : list ? *list : std::vector<Json>{})
      if (c.value("name", "") == name) return c.value("id", "");
    ADD_FAILURE() << "cluster " << name << " not listed";
    return "";
  }
  void show(QWidget* first) {
    nav.setFirstPage(first);
    nav.resize(1200, 800);
    nav.show();
  }
  // Null while another page is on top, which lets a test poll it until the cluster screen has
  // opened.
  KubernetesClusterScreen* cluster() { return dynamic_cast<KubernetesClusterScreen*>(nav.top()); }
  // The overview's row titled `title` in section `s`, or -1.
  int rowOf(KubernetesClusterScreen::Section s, const QString& title) {
    // The list may be missing, and the loop then ends at once with -1. The screen itself may not:
    // call this only while a cluster screen is on top.
    KubeListView* l = cluster()->section(s);
    for (int i = 0; l && i < l->rows()->rowCount(); ++i)
      if (l->rows()->rowAt(i)->title == title) return i;
    return -1;
  }
  // Waits until the Deployments header reads exactly `sectionTitle`, for example "Deployments
  // (2)". It sees only the count, so it can confirm a creation or a deletion but not an update,
  // which leaves the number as it was.
  bool reloaded(const QString& sectionTitle) {
    return spinUntil([&] {
      return cluster() && cluster()->sectionHeader(KubernetesClusterScreen::Deployments) &&
             cluster()->sectionHeader(KubernetesClusterScreen::Deployments)->text() == sectionTitle;
    });
  }
  // How many requests the fake served whose "METHOD /path?query" starts so.
  size_t served(const std::string& prefix) {
    // The count covers everything since the fake started. To judge a single step, take the number
    // before it and compare afterwards.
    size_t n = 0;
    for (const auto& r : fake.Requests())
      if (r.starts_with(prefix)) ++n;
    return n;
  }

  // The order of these members matters, as they are destroyed from the last to the first: the
  // window goes before the client that its screens point to, and the server goes before the fake
  // cluster it talks to.
  kube::testing::FakeCluster fake;
  Quorlane q;
  std::unique_ptr<ApiClient> api;
  Navigator nav;
};

// Takes one KubernetesScreen from the empty state to a single cluster and back to empty. The steps
// depend on each other: the refusals and the viewer's check need the cluster "lab" that the
// connect step adds.
TEST_F(KubeQuorlane, ConnectCreateLocalDisconnectAndViewer) {
  VL_REQUIRE_TEST_DATABASE(admin);
  ASSERT_TRUE(start(admin)) << q.Logs();
  fake.Put("namespaces", {{"metadata", {{"name", "default"}}}});
  auto* screen = new KubernetesScreen(api.get(), true);
  show(screen);
  // The page shows a loading text until the first listing is in, so the buttons of the empty state
  // can be looked up only after this wait.
  ASSERT_TRUE(spinUntil([&] { return shows(screen, "No Kubernetes clusters connected."); }));

  // This button is used again after the loop. It is still there because a dismissed dialog sends
  // nothing and so causes no refresh, which would rebuild the page with new buttons.
  QPushButton* link = testing::visibleButton(screen, "Connect existing cluster");
  ASSERT_TRUE(link);
  // A click beside each form dialog dismisses it as "Cancel" does: nothing is
  // sent, and its fields are emptied once it has gone.
  for (const char* choice : {"Connect existing cluster", "Create local cluster"}) {
    SCOPED_TRACE(choice);
    const bool local = choice == std::string("Create local cluster");
    const QString title = local ? "Create local Kubernetes cluster" : "Connect Kubernetes cluster";
    QTest::mouseClick(testing::visibleButton(screen, choice), Qt::LeftButton);
    AppDialog* form = waitDialog(title);
    ASSERT_TRUE(form);
    // A guarded pointer, because the field may be deleted along with its dialog. The check after
    // the dismissal accepts either outcome: the field is gone, or it is still there and empty.
    QPointer<QLineEdit> name = form->findChild<QLineEdit*>();
    name->setText("typed then left");
    testing::shotAtWidths(form, &nav, local ? "kubernetes-create-local" : "kubernetes-connect");
    testing::clickBeside(form);
    EXPECT_TRUE(spinUntil([&] { return !testing::dialogTitled(title); }));
    EXPECT_TRUE(!name || name->text().isEmpty());
    EXPECT_FALSE(screen->creatingLocal());
  }
  EXPECT_TRUE(await(api->listKubernetesClusters())->empty());

  QTest::mouseClick(link, Qt::LeftButton);
  auto* d = waitDialog("Connect Kubernetes cluster");
  ASSERT_TRUE(d);
  // The blanks around the name are there to be trimmed by the screen; the row below must read
  // "lab".
  QTest::keyClicks(d->findChild<QLineEdit*>(), "  lab  ");
  d->findChild<QPlainTextEdit*>()->setPlainText(
      QString::fromStdString(fake.KubeconfigCert(fake.ClientCert("admin"))));
  ASSERT_TRUE(press(d, "Connect"));
  // The screen has a list only when a listing came back with at least one cluster, so this also
  // proves that the page refreshed itself after connecting.
  ASSERT_TRUE(spinUntil([&] { return screen->list() != nullptr; })) << q.Logs();
  ASSERT_EQ(screen->list()->rows()->rowCount(), 1);
  const KubeRow* row = screen->list()->rows()->rowAt(0);
  EXPECT_EQ(row->title, "lab");
  EXPECT_EQ(row->subtitle.toStdString(), fake.URL());
  EXPECT_EQ(row->trailingTip, "Disconnect");

  // The server's refusal of a bad kubeconfig in a snack bar; the list stays.
  QTest::mouseClick(screen->addButton(), Qt::LeftButton);
  ASSERT_TRUE(chooseMenu("Connect existing cluster"));
  d = waitDialog("Connect Kubernetes cluster");
  ASSERT_TRUE(d);
  // Only the name is filled in. The kubeconfig goes out empty, as the screen does not check it,
  // and the refusal comes from the server.
  QTest::keyClicks(d->findChild<QLineEdit*>(), "broken");
  ASSERT_TRUE(press(d, "Connect"));
  ASSERT_TRUE(spinUntil([&] { return lastSnack(screen).startsWith("ApiException(400): "); }))
      << lastSnack(screen).toStdString();
  EXPECT_EQ(screen->list()->rows()->rowCount(), 1);

  // Local creation: whatever the server answers, the busy state ends.
  QTest::mouseClick(screen->addButton(), Qt::LeftButton);
  ASSERT_TRUE(chooseMenu("Create local cluster"));
  d = waitDialog("Create local Kubernetes cluster");
  ASSERT_TRUE(d);
  // The refusal above also starts with "ApiException(", so waiting for that text could succeed on
  // the old message. A longer history shows that a new one has arrived.
  size_t snacks = snackBarHost(screen)->history().size();
  ASSERT_TRUE(press(d, "Create"));
  ASSERT_TRUE(spinUntil([&] { return snackBarHost(screen)->history().size() > snacks; }));
  EXPECT_TRUE(lastSnack(screen).startsWith("ApiException(")) << lastSnack(screen).toStdString();
  // No further wait is needed: the screen leaves its busy state before it shows the snack bar.
  EXPECT_FALSE(screen->creatingLocal());
  EXPECT_FALSE(screen->progress()->isVisible());
  EXPECT_TRUE(screen->addButton()->isEnabled());
  snackBarHost(screen)->dismiss();
  shot(&nav, "kubernetes-clusters");
  testing::shotAtWidths(screen, &nav, "kubernetes-clusters");

  // A viewer sees the cluster and no actions.
  auto v = viewer();
  // A second window leaves the administrator's screen in place for the disconnect steps. It is
  // declared after the viewer's client and is therefore destroyed before it.
  Navigator viewerNav;
  auto* vs = new KubernetesScreen(v.get(), false);
  viewerNav.setFirstPage(vs);
  viewerNav.resize(900, 600);
  viewerNav.show();
  ASSERT_TRUE(spinUntil([&] { return vs->list() != nullptr; }));
  EXPECT_FALSE(vs->addButton());
  EXPECT_FALSE(vs->list()->rows()->rowAt(0)->trailing);

  // Disconnect, with its text; dismissing first changes nothing.
  tapRow(screen->list(), 0, true);
  d = waitDialog("Disconnect cluster?");
  ASSERT_TRUE(d);
  EXPECT_TRUE(shows(d, "Remove lab from Vantorelwick? Kubernetes workloads will keep running."));
  QTest::keyClick(d, Qt::Key_Escape);
  // Lets the events left by the key run before the server is asked, so that the answer to the
  // dialog has been dealt with.
  testing::drain();
  ASSERT_TRUE(await(api->listKubernetesClusters())->size() == 1);
  tapRow(screen->list(), 0, true);
  d = waitDialog("Disconnect cluster?");
  ASSERT_TRUE(d);
  testing::clickBeside(d);
  ASSERT_TRUE(await(api->listKubernetesClusters())->size() == 1);
  tapRow(screen->list(), 0, true);
  d = waitDialog("Disconnect cluster?");
  ASSERT_TRUE(d);
  ASSERT_TRUE(press(d, "Disconnect"));
  ASSERT_TRUE(spinUntil([&] { return shows(screen, "No Kubernetes clusters connected."); }));
  EXPECT_TRUE(await(api->listKubernetesClusters())->empty());
}

// One long run on a single cluster, in which each part relies on the state left by the one before.
// The Deployments count tells the stages apart: 1 for "legacy" alone, 2 once "web" is deployed,
// and 1 again after its deletion.
TEST_F(KubeQuorlane, OverviewFilterLogsAndWorkloads) {
  VL_REQUIRE_TEST_DATABASE(admin);
  ASSERT_TRUE(start(admin)) << q.Logs();
  for (const char* ns : {"apps", "default", "team"})
    fake.Put("namespaces", {{"metadata", {{"name", ns}}}});
  // Both nodes offer nvidia.com/gpu and only the second offers amd.com/gpu. The screen must report
  // each resource name once and in sorted order, which gives two names, not three.
  fake.Put("nodes", node("node-1", {{"nvidia.com/gpu", "2"}}));
  fake.Put("nodes", node("node-2", {{"nvidia.com/gpu", "1"}, {"amd.com/gpu", "1"}}));
  fake.Put("pods", pod("apps", "chatty"));
  fake.Put("pods", pod("apps", "quiet"));
  fake.SetLog("apps", "chatty", "main", "hello\nworld\n");
  // A log that exists but is empty, for which the dialog must show "No recent logs." instead of a
  // blank field.
  fake.SetLog("apps", "quiet", "main", "");
  fake.Put("events", {{"metadata", {{"name", "e1"}, {"namespace", "apps"}}},
                      {"reason", "Pulled"},
                      {"message", "pulled nginx"},
                      {"involvedObject", {{"kind", "Pod"}, {"name", "chatty"}}}});
  // Not this system's: listed, never offered for change.
  fake.Put(
      "deployments",
      {{"metadata", {{"name", "legacy"}, {"namespace", "apps"}}},
       {"spec",
        {{"replicas", 1},
         {"template",
          {{"spec", {{"containers", json::array({{{"name", "c"}, {"image", "old:1"}}})}}}}}}}});
  connect("lab");

  auto* list = new KubernetesScreen(api.get(), true);
  show(list);
  ASSERT_TRUE(spinUntil([&] { return list->list() != nullptr; }));
  tapRow(list->list(), 0, false);
  ASSERT_TRUE(spinUntil([&] { return cluster() && cluster()->overview(); })) << q.Logs();
  KubernetesClusterScreen* c = cluster();
  using S = KubernetesClusterScreen;
  EXPECT_EQ(c->sectionHeader(S::Nodes)->text(), "Nodes (2)");
  EXPECT_EQ(c->sectionHeader(S::Deployments)->text(), "Deployments (1)");
  EXPECT_EQ(c->sectionHeader(S::Pods)->text(), "Pods (2)");
  EXPECT_EQ(c->sectionHeader(S::Events)->text(), "Events (1)");
  // A section can be folded while its header still gives the count: Nodes starts closed and Pods
  // open.
  EXPECT_FALSE(c->section(S::Nodes)->isVisible());
  EXPECT_TRUE(c->section(S::Pods)->isVisible());
  EXPECT_EQ(c->gpuResources(), (std::vector<std::string>{"amd.com/gpu", "nvidia.com/gpu"}));
  int legacy = rowOf(S::Deployments, "apps/legacy");
  ASSERT_GE(legacy, 0);
  EXPECT_FALSE(c->section(S::Deployments)->rows()->rowAt(legacy)->trailing);
  EXPECT_EQ(c->section(S::Pods)->rows()->rowAt(rowOf(S::Pods, "apps/chatty"))->subtitle,
            "Running \u00b7 node-1");

  // Pod logs, and the empty one.
  tapRow(c->section(S::Pods), rowOf(S::Pods, "apps/chatty"), true);
  auto* logs = waitDialog("chatty logs");
  ASSERT_TRUE(logs);
  EXPECT_EQ(logs->findChild<QPlainTextEdit*>("podLog")->toPlainText().toStdString(),
            "hello\nworld\n");
  ASSERT_TRUE(press(logs, "Close"));
  tapRow(c->section(S::Pods), rowOf(S::Pods, "apps/quiet"), true);
  logs = waitDialog("quiet logs");
  ASSERT_TRUE(logs);
  EXPECT_EQ(logs->findChild<QPlainTextEdit*>("podLog")->toPlainText().toStdString(),
            "No recent logs.");
  ASSERT_TRUE(press(logs, "Close"));

  // A filter on a namespace that then leaves the cluster stays, last and chosen.
  c->filter()->setCurrentIndex(c->filter()->findText("team"));
  // Seeing this request at the fake proves that the filter took effect before the namespace is
  // removed.
  ASSERT_TRUE(spinUntil([&] { return served("GET /api/v1/namespaces/team/pods") > 0; }));
  fake.Remove("namespaces", "", "team");
  c->refresh();
  // The overview from before the refresh also counts as present, so the wait looks at its content:
  // three namespaces less "team" leaves two.
  ASSERT_TRUE(spinUntil([&] {
    return c->filter() && c->overview() &&
           c->overview()->value("namespaces", Json::array()).size() == 2;
  }));
  // Four entries: the unfiltered one at index 0, "apps", "default", and the vanished "team", kept
  // at index 3 because it is still chosen.
  EXPECT_EQ(c->filter()->count(), 4);
  EXPECT_EQ(c->filter()->itemText(3), "team");
  EXPECT_EQ(c->filter()->currentText(), "team");
  EXPECT_EQ(c->sectionHeader(S::Pods)->text(), "Pods (0)");
  // An empty section still holds one row, the placeholder, so a row count of one does not mean
  // that something was found.
  EXPECT_TRUE(c->section(S::Pods)->rows()->rowAt(0)->title == "None found");
  // Index 0 lifts the filter. "legacy" lives in "apps", so its count returns only with an overview
  // that is no longer limited to "team".
  c->filter()->setCurrentIndex(0);
  ASSERT_TRUE(reloaded("Deployments (1)"));
  shot(&nav, "kubernetes-cluster-overview");

  // Deploy: the dry run, its review, "Back" keeps the form, then apply.
  QTest::mouseClick(testing::visibleButton(c, "Deploy workload"), Qt::LeftButton);
  auto* form = waitDialog<WorkloadDialog>("Deploy to Kubernetes");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->ns->currentText(), "default");
  EXPECT_EQ(form->cpu->text(), "250m");
  ASSERT_TRUE(form->gpu);
  EXPECT_EQ(form->gpu->itemText(0), "No GPU");
  form->ns->setCurrentIndex(form->ns->findText("apps"));
  // The blanks around the name and the replica count must not reach the request, where the review
  // reads "apps/web" and "Replicas: 2", yet the field keeps them as typed when the user comes back
  // to the form.
  QTest::keyClicks(form->name, " web ");
  QTest::keyClicks(form->image, "nginx:1");
  form->replicas->setText(" 2 ");
  form->memory->setText("128Mi");
  // Taken before the first press, so that it is also the index of this form's first request in the
  // list of posts built below.
  size_t creates = served("POST /apis/apps/v1/namespaces/apps/deployments");
  ASSERT_TRUE(press(form, "Deploy"));
  EXPECT_EQ(form->submitButton()->text(), "Saving\u2026");
  auto* review = waitDialog("Review deployment");
  ASSERT_TRUE(review) << lastSnack(c).toStdString();
  QString text = review->findChild<QLabel*>("dialogText")->text();
  // The text is checked only at its start and its end, because the node chosen for the estimated
  // placement is not fixed: both nodes have room for the workload.
  EXPECT_TRUE(
      text.startsWith("apps/web\nImage: nginx:1\nReplicas: 2\nCPU: 250m \u00b7 Memory: "
                      "128Mi\nGPU: 0 \n\nEstimated placement: {node-"))
      << text.toStdString();
  EXPECT_TRUE(text.endsWith("}\nKubernetes dry-run validation passed.")) << text.toStdString();
  shot(review, "kubernetes-workload-review");
  ASSERT_TRUE(press(review, "Back"));
  // The form stays busy while its review is open and accepts input again once "Back" has been
  // handled.
  ASSERT_TRUE(spinUntil([&] { return !form->busy(); }));
  EXPECT_EQ(form->name->text(), " web ");
  EXPECT_EQ(form->ns->currentText(), "apps");
  // The dry run has been through the cluster by now and must have left no object behind.
  EXPECT_FALSE(fake.Object("deployments", "apps", "web"));
  ASSERT_TRUE(press(form, "Deploy"));
  review = waitDialog("Review deployment");
  ASSERT_TRUE(review);
  ASSERT_TRUE(press(review, "Apply"));
  ASSERT_TRUE(reloaded("Deployments (2)")) << lastSnack(c).toStdString();
  EXPECT_FALSE(testing::dialogTitled("Deploy to Kubernetes"));
  auto made = fake.Object("deployments", "apps", "web");
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)["spec"]["replicas"], 2);
  // Two dry runs reached the cluster before the one real create.
  std::vector<std::string> posts;
  for (const auto& r : fake.Requests())
    if (r.starts_with("POST /apis/apps/v1/namespaces/apps/deployments")) posts.push_back(r);
  // Deploy, Back, Deploy, Apply makes three posts: a dry run for each press of "Deploy" and the
  // real creation on "Apply". The first of them must carry dryRun=All and the last must not.
  ASSERT_EQ(posts.size() - creates, 3u);
  EXPECT_NE(posts[creates].find("dryRun=All"), std::string::npos);
  EXPECT_EQ(posts.back().find("dryRun"), std::string::npos);

  // The server's refusals come back in a snack bar with the form still open.
  fake.Put("resourcequotas",
           {{"metadata", {{"name", "small"}, {"namespace", "apps"}}},
            {"spec", {{"hard", {{"requests.cpu", "1"}}}}},
            {"status", {{"hard", {{"requests.cpu", "1"}}}, {"used", {{"requests.cpu", "500m"}}}}}});
  // Each row breaks a different limit. 64 CPUs fit on no node, as each has 4, and that is reported
  // although the quota would be exceeded too. Two replicas of 500m fit the nodes but need 1000m,
  // and with the 500m in use that makes 1500m against a limit of 1.
  struct Refusal {
    const char* cpu;
    const char* replicas;
    QString want;
  } refusals[] = {
      {"64", "1", "ApiException(422): workload does not currently fit the cluster"},
      {"500m", "2", "ApiException(422): quota small: requests.cpu would exceed 1"},
  };
  QTest::mouseClick(testing::visibleButton(c, "Deploy workload"), Qt::LeftButton);
  form = waitDialog<WorkloadDialog>("Deploy to Kubernetes");
  ASSERT_TRUE(form);
  form->ns->setCurrentIndex(form->ns->findText("apps"));
  form->name->setText("big");
  form->image->setText("nginx:1");
  for (const auto& r : refusals) {
    form->cpu->setText(r.cpu);
    form->replicas->setText(r.replicas);
    size_t before = snackBarHost(c)->history().size();
    ASSERT_TRUE(press(form, "Deploy"));
    ASSERT_TRUE(spinUntil([&] { return snackBarHost(c)->history().size() > before; }));
    EXPECT_EQ(lastSnack(c), r.want);
    EXPECT_TRUE(form->isVisible());
    // The form must be usable again after a refusal; the next round types into the same open
    // dialog.
    EXPECT_FALSE(form->busy());
    EXPECT_EQ(form->name->text(), "big");
  }
  ASSERT_TRUE(press(form, "Cancel"));
  // Removed so that the quota has no say in the update and the rollback that follow.
  fake.Remove("resourcequotas", "apps", "small");

  // Update the managed one: the name read-only, the running image above the new one.
  int web = rowOf(S::Deployments, "apps/web");
  ASSERT_GE(web, 0);
  // "web" was deployed through this system and offers its menu, unlike "legacy", which has no
  // trailing icon.
  ASSERT_TRUE(c->section(S::Deployments)->rows()->rowAt(web)->trailing);
  tapRow(c->section(S::Deployments), web, true);
  ASSERT_TRUE(chooseMenu("Update"));
  form = waitDialog<WorkloadDialog>("Update deployment");
  ASSERT_TRUE(form);
  // Name and namespace identify the deployment being updated, so neither can be edited here.
  EXPECT_TRUE(form->name->isReadOnly());
  EXPECT_FALSE(form->ns->isEnabled());
  EXPECT_EQ(form->replicas->text(), "2");
  form->image->setText("nginx:2");
  ASSERT_TRUE(press(form, "Update"));
  review = waitDialog("Review update");
  ASSERT_TRUE(review) << lastSnack(c).toStdString();
  EXPECT_TRUE(review->findChild<QLabel*>("dialogText")
                  ->text()
                  .startsWith("apps/web\nCurrent image: nginx:1\nImage: nginx:2\n"));
  ASSERT_TRUE(press(review, "Apply"));
  // An update leaves the count at 2, so reloaded() cannot detect it. The first wait sees the new
  // image in the cluster and the second sees it in the row on screen.
  ASSERT_TRUE(spinUntil([&] {
    auto d = fake.Object("deployments", "apps", "web");
    return d && (*d)["spec"]["template"]["spec"]["containers"][0]["image"] == "nginx:2";
  }));
  // The row is looked up afresh on each try, since the list may be rebuilt in between, and -1
  // simply means trying again.
  ASSERT_TRUE(spinUntil([&] {
    int i = rowOf(S::Deployments, "apps/web");
    return i >= 0 &&
           cluster()->section(S::Deployments)->rows()->rowAt(i)->subtitle.startsWith("nginx:2 ");
  }));

  // History: the current revision is not choosable; rollback after its dry run.
  tapRow(c->section(S::Deployments), rowOf(S::Deployments, "apps/web"), true);
  ASSERT_TRUE(chooseMenu("History and rollback"));
  auto* h = waitDialog<RevisionDialog>("web revisions");
  ASSERT_TRUE(h) << lastSnack(c).toStdString();
  ASSERT_EQ(h->list()->rows()->rowCount(), 2);
  // The order of the revisions is not assumed. With exactly two rows the other one is 1 - current,
  // so a current row of 0 makes row 1 the rollback target.
  int current = h->list()->rows()->rowAt(0)->trailingText == "Current" ? 0 : 1;
  EXPECT_EQ(h->list()->rows()->rowAt(current)->title, "Revision 2 \u00b7 nginx:2");
  tapRow(h->list(), current, false);
  // A tap on the current revision must do nothing. Pending events run first, so that a dialog
  // about to close would have closed before the check.
  testing::drain();
  EXPECT_TRUE(h->isVisible());
  tapRow(h->list(), 1 - current, false);
  auto* confirm = waitDialog("Roll back deployment?");
  ASSERT_TRUE(confirm) << lastSnack(c).toStdString();
  EXPECT_TRUE(
      shows(confirm, "Restore apps/web to revision 1? Kubernetes dry-run validation passed."));
  ASSERT_TRUE(press(confirm, "Roll back"));
  ASSERT_TRUE(spinUntil([&] {
    auto d = fake.Object("deployments", "apps", "web");
    return d && (*d)["spec"]["template"]["spec"]["containers"][0]["image"] == "nginx:1";
  }));

  // Delete, with its text.
  tapRow(c->section(S::Deployments), rowOf(S::Deployments, "apps/web"), true);
  ASSERT_TRUE(chooseMenu("Delete"));
  confirm = waitDialog("Delete deployment?");
  ASSERT_TRUE(confirm);
  EXPECT_TRUE(shows(confirm, "Delete apps/web and its Pods? Persistent volumes will be retained."));
  ASSERT_TRUE(press(confirm, "Delete"));
  ASSERT_TRUE(reloaded("Deployments (1)"));
  EXPECT_FALSE(fake.Object("deployments", "apps", "web"));

  // A viewer: "Helm releases" and "View logs", no changes.
  auto v = viewer();
  auto clusters = await(v->listKubernetesClusters());
  ASSERT_TRUE(clusters && clusters->size() == 1);
  Navigator viewerNav;
  auto* vc = new KubernetesClusterScreen(v.get(), (*clusters)[0], false);
  viewerNav.setFirstPage(vc);
  viewerNav.resize(1000, 700);
  viewerNav.show();
  ASSERT_TRUE(spinUntil([&] { return vc->overview() != nullptr; }));
  EXPECT_FALSE(testing::visibleButton(vc, "Deploy workload"));
  EXPECT_FALSE(testing::visibleButton(vc, "Deploy Ollama"));
  ASSERT_TRUE(testing::visibleButton(vc, "Helm releases"));
  // Reading logs changes nothing, so a viewer keeps this icon on pods while deployments have none.
  EXPECT_EQ(vc->section(S::Pods)->rows()->rowAt(0)->trailingTip, "View logs");
  for (int i = 0; i < vc->section(S::Deployments)->rows()->rowCount(); ++i)
    EXPECT_FALSE(vc->section(S::Deployments)->rows()->rowAt(i)->trailing);
  // The Helm screen opens on "default" and shows what the server answers.
  QTest::mouseClick(testing::visibleButton(vc, "Helm releases"), Qt::LeftButton);
  // Set inside the wait below, which ends only when the Helm screen is on top and has finished
  // loading, so the pointer is valid afterwards.
  HelmReleasesScreen* helm = nullptr;
  ASSERT_TRUE(spinUntil([&] {
    helm = dynamic_cast<HelmReleasesScreen*>(viewerNav.top());
    return helm && !helm->loading();
  }));
  EXPECT_EQ(helm->currentNamespace(), "default");
  EXPECT_EQ(helm->title()->text(), "lab \u00b7 Helm");
  // The install button must not exist at all for a viewer; a hidden one would still be found here.
  EXPECT_FALSE(helm->findChild<QToolButton*>("helmInstall"));
}

}  // namespace
}  // namespace vl::app
