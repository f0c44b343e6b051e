// The container detail screen against the fake server, for what the real
// server cannot be steered into: refused operations, a failed inspection,
// the dialogs' fallback texts, the viewer's screen and a disconnected server;
// plus screenshots with fixed content.

#include <QApplication>
#include <QMenu>
#include <QTest>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "app/features/containers/container_change_dialogs.h"
#include "app/features/containers/container_detail_screen.h"
#include "app/features/containers/container_events_screen.h"
#include "app/features/containers/container_openers.h"
#include "app/features/containers/container_sheets.h"
#include "app/features/containers/stream_test_util.h"
#include "app/tests/screen_test_helpers.h"
#include "app/widgets/gui_test_util.h"

namespace vl::app {
namespace {

using testing::buttonIn;
using testing::drain;
using testing::FakeServer;
using testing::openDialogNamed;
using testing::openDialogOf;
using testing::Response;
using testing::RouteTable;
using testing::serveRoutes;
using testing::shoot;
using testing::shows;
using testing::spinUntil;

// The inspection answer behind most tests. In "A=b=c" the value itself holds an equals sign, so
// the name is A and the value b=c, while FLAG has no value at all. 500000000 nano CPUs read as
// 0.50 cores, and 268435456 bytes (256 × 1024 × 1024) as 256 MB.
constexpr const char* kInspect = R"({"containerId":"c1","env":["A=b=c","PATH=/usr/bin:/bin","FLAG"],
  "image":"busybox:latest","restartPolicyName":"on-failure","restartPolicyMaxRetryCount":3,
  "restartCount":2,"healthStatus":"healthy","command":["sleep","3600"],
  "labels":{"app":"web"},"nanoCpus":500000000,"memoryLimitBytes":268435456})";

// The container record the page opens with. Its creation time lies 3 × 3600 seconds before
// 1'790'000'000 seconds, and the overview test expects "3h 0m" from it, so it must stay three
// hours behind the clock the page is given.
ContainerInfo webInfo() {
  ContainerInfo c;
  c.containerId = "c1";
  c.name = "web";
  c.state = "running";
  c.status = "Up 3 hours";
  c.image = "busybox:latest";
  c.imageId = "sha256:1111";
  c.createdAt = Instant::fromMicros(1'790'000'000'000'000 - 3LL * 3600 * 1'000'000);
  // The first port is published on host port 18080. The second has host port 0 and no address,
  // which the Overview words as "not published" and the recreate form still lists as a port.
  c.ports = {{"0.0.0.0", 80, 18080, "tcp"}, {"", 9000, 0, "tcp"}};
  c.networks = {{"bridge", "172.17.0.2"}};
  c.mounts = {{"webdata", "/var/lib/docker/volumes/webdata/_data", "/data", true}};
  return c;
}

// Serves a fake server, a window with a navigator and an environment with a hand-set clock. The
// member order matters: the client takes its address from the server and the environment is made
// from the tickers and clock, so those are declared first. The window comes after them and is
// therefore destroyed, pages included, while they still exist.
struct Fixture {
  Fixture() {
    // Tests replace entries of routes long after this call and expect the next request to get the
    // new answer, so the table is shared with the server and has to live as long as it does.
    serveRoutes(server, routes);
    api.token = "t";
    routes["GET /api/servers"] = {
        200, "[" + testing::serverJson("s1", "alpha", "online", clock.now) + "]"};
    routes["POST /api/servers/s1/containers/c1/inspect"] = {200, kInspect};
    // The order counts: the rollback dialog names the first entry, so busybox:1.36 is the image
    // the rollback test expects.
    routes["GET /api/servers/s1/containers/c1/rollback-history"] = {
        200, R"([{"id":"h2","previousImage":"busybox:1.36","capturedAt":"2026-12-16T07:00:00Z"},
             {"id":"h1","previousImage":"busybox:1.35","capturedAt":"2026-12-15T07:00:00Z"}])"};
    routes["GET /api/servers/s1/containers/c1/events"] = {
        200, R"([{"timestampUnix":1797408000,"action":"start"}])"};
    window.resize(1280, 800);
    auto* l = new QVBoxLayout(&window);
    l->setContentsMargins(0, 0, 0, 0);
    nav = new Navigator(&window);
    l->addWidget(nav);
    nav->setFirstPage(new QWidget);
    window.show();
  }
  // Opens the page through the same opener the app uses and returns the navigator's top page, or
  // null if that is some other page. The result the page closes with lands in closed, which all
  // pages opened from one fixture share.
  ContainerDetailScreen* open(bool admin, int tab = 0, ContainerInfo c = webInfo()) {
    openContainerDetail(nav, &api, env, "s1", "alpha", c, admin, tab,
                        [this](bool changed) { closed = changed; });
    return dynamic_cast<ContainerDetailScreen*>(nav->top());
  }
  // The request bodies of `line` ("POST /api/…"), in order.
  std::vector<nlohmann::json> bodies(const std::string& line) {
    std::vector<nlohmann::json> out;
    // The added space ends the path, so ".../c1" does not also collect ".../c1/action". Parsing
    // without exceptions turns a malformed body into a discarded value, which then fails the
    // caller's comparison instead of throwing.
    for (const auto& r : server.requests)
      if (r.requestLine.starts_with(line + " "))
        out.push_back(nlohmann::json::parse(r.body, nullptr, false));
    return out;
  }
  FakeServer server;
  RouteTable routes;
  ApiClient api{server.baseUrl()};
  testing::ManualTickers tickers;
  testing::TestClock clock;
  AppEnv env = testing::manualEnv(tickers, clock);
  QWidget window;
  Navigator* nav;
  // Empty until a page closes, so a page still open can be told from one that closed with false.
  std::optional<bool> closed;
};

// Triggers the entry directly, without popping up the menu. A label that is missing fails the test
// but does not stop it, so the later expectations still run.
void choose(ContainerDetailScreen* s, const QString& label) {
  for (QAction* a : s->actionsMenu()->actions())
    if (a->text() == label) return a->trigger();
  ADD_FAILURE() << "no entry " << label.toStdString();
}

// The newest message in the host's history, or an empty string when there is none yet. Since the
// history keeps old messages, waiting for a text only proves something if that text was not
// already the last one.
QString lastSnack(QWidget* w) {
  const auto& h = snackBarHost(w)->history();
  return h.empty() ? QString() : h.back();
}

TEST(ContainerDetailFake, OverviewAndActionFailures) {
  Fixture f;
  auto* s = f.open(true);
  // The inspection and the rollback history arrive separately, so the wait needs both. detail() is
  // also set when the inspection fails, which is why the failure message prints its error.
  ASSERT_TRUE(spinUntil([&] { return s->detail() && s->rollbackButton(); }, 5000))
      << (s->detail() && !*s->detail() ? s->detail()->error().toString() : "") << " history "
      << s->rollbackHistory().size();
  EXPECT_EQ(s->tabs()->count(), 5);
  EXPECT_EQ(s->tabs()->tabText(3), "Terminal");
  for (const char* t :
       {"Up 3 hours", "0.0.0.0:18080", "not published", "172.17.0.2", "/data (rw)", "3h 0m",
        "on-failure", "0.50 cores", "256 MB", "none", "sleep 3600", "Label: app", "PATH", "FLAG"})
    EXPECT_TRUE(shows(s, t)) << t;
  // Variable names are visible from the start, but values stay masked until the button is clicked;
  // the same text is looked for before and after the click.
  EXPECT_FALSE(shows(s, "b=c"));
  s->showValuesButton()->click();
  EXPECT_TRUE(shows(s, "b=c"));
  EXPECT_TRUE(shows(s, "/usr/bin:/bin"));
  shoot(&f.window, "container-detail-overview-admin");
  f.window.resize(1280, 800);

  struct Case {
    Response answer;
    const char* snack;
  };
  // Three ways to fail: a refusal with its own text is shown as it stands, a refusal without one
  // falls back to a fixed text, and an HTTP error gets the action's name in front and the plain
  // body as its message.
  const std::vector<Case> cases{
      {{200, R"({"success":false,"error":"container is not running"})"},
       "container is not running"},
      {{200, R"({"success":false})"}, "Action failed"},
      {{500, "agent unreachable", "text/plain"},
       "Failed to stop container: ApiException(500): agent unreachable"},
  };
  for (const Case& c : cases) {
    f.routes["POST /api/servers/s1/containers/c1/action"] = c.answer;
    // Taken before the action, because a re-inspection would raise the number; an unchanged value
    // afterwards shows that a failed action leaves the loaded detail alone.
    const int gen = s->detailGeneration();
    choose(s, "Stop");
    // No events have run since the choice, so the page must turn busy and lock its menu at once,
    // not when the answer arrives. That is what keeps a second action from starting in between.
    EXPECT_TRUE(s->busy());
    EXPECT_FALSE(s->actionsButton()->isEnabled());
    ASSERT_TRUE(spinUntil([&] { return !s->busy(); }));
    EXPECT_EQ(lastSnack(s), c.snack);
    EXPECT_EQ(s->detailGeneration(), gen);  // not reloaded
    EXPECT_FALSE(s->changed());
  }
  // A back without change answers nothing.
  f.nav->maybePop();
  ASSERT_TRUE(f.closed.has_value());
  EXPECT_FALSE(*f.closed);
}

// Long after the page opened, an action or a re-inspection shows the server as
// it is now: connected while its agent keeps reporting, disconnected once the
// reports stop.
TEST(ContainerDetailFake, ServerStateFollowsTheServerNotTheOpeningsRecord) {
  Fixture f;
  auto* s = f.open(true);
  ASSERT_TRUE(spinUntil([&] { return s->detail() && *s->detail() && shows(s, "Up 3 hours"); }));
  f.routes["POST /api/servers/s1/containers/c1/action"] = {200, R"({"success":true})"};
  struct Case {
    const char* name;
    bool agentReports;
    std::function<void()> act;
  };
  const std::vector<Case> cases{
      {"stop", true, [&] { choose(s, "Stop"); }},
      {"re-inspection", true, [&] { s->refreshDetail(); }},
      {"re-inspection after the reports stopped", false, [&] { s->refreshDetail(); }},
  };
  // Carried across the cases: when the agent stays silent, the previous report time is served
  // again while the clock moves on.
  Instant lastReport = f.clock.now;
  for (const Case& c : cases) {
    // Each case moves the clock by 181 seconds. In the first two the report is 5 seconds old. In
    // the third the clock stands at start + 543 s and the report is still from start + 357 s, so
    // it is 186 seconds old and the server counts as disconnected, although its status still says
    // "online".
    f.clock.now = Instant::fromMicros(f.clock.now.micros() + 181'000'000);
    if (c.agentReports) lastReport = Instant::fromMicros(f.clock.now.micros() - 5'000'000);
    f.routes["GET /api/servers"] = {
        200, "[" + testing::serverJson("s1", "alpha", "online", lastReport) + "]"};
    // Counted before acting, so that the wait below needs a fresh request for the server. " HTTP"
    // closes the path and keeps requests below /api/servers/ out of the count.
    const size_t asked = f.server.count("GET /api/servers HTTP");
    c.act();
    // In the first two cases the disconnected text is absent beforehand, so the text alone would
    // let the wait end at once; the new server request is what makes it meaningful.
    EXPECT_TRUE(spinUntil([&] {
      return !s->busy() && s->detail() && f.server.count("GET /api/servers HTTP") > asked &&
             shows(s, "alpha is disconnected") == !c.agentReports;
    })) << c.name;
    EXPECT_EQ(shows(s, "Was running"), !c.agentReports) << c.name;
    if (c.agentReports) {
      EXPECT_TRUE(shows(s, "Up 3 hours")) << c.name;
    }
  }
  shoot(&f.window, "container-detail-server-stopped-reporting");
}

TEST(ContainerDetailFake, KillAndRemoveAskOnlyRemoveForces) {
  Fixture f;
  f.routes["POST /api/servers/s1/containers/c1/action"] = {200, R"({"success":true})"};
  auto* s = f.open(true);
  choose(s, "Force-kill");
  AppDialog* d = nullptr;
  // The lambda assigns d while polling, so the dialog it found is at hand after the wait.
  ASSERT_TRUE(spinUntil([&] { return (d = openDialogNamed("killDialog")); }));
  EXPECT_TRUE(shows(d,
                    "Sends SIGKILL immediately, with no graceful shutdown. Use for an "
                    "unresponsive container."));
  d->reject();  // dismissed: nothing
  // Gives a request sent by mistake the time to reach the server; checked right away, the empty
  // list would prove nothing.
  drain();
  EXPECT_TRUE(f.bodies("POST /api/servers/s1/containers/c1/action").empty());
  choose(s, "Force-kill");
  ASSERT_TRUE(spinUntil([&] { return (d = openDialogNamed("killDialog")); }));
  buttonIn(d, "Force-kill")->click();
  // The kill has to be finished before Remove is chosen, because the menu is locked while an
  // action runs.
  ASSERT_TRUE(spinUntil([&] { return lastSnack(s) == "kill succeeded"; }));
  choose(s, "Remove");
  ASSERT_TRUE(spinUntil([&] { return (d = openDialogNamed("removeDialog")); }));
  buttonIn(d, "Remove")->click();
  // No back request is made here: a successful removal closes the page by itself, and with true.
  ASSERT_TRUE(spinUntil([&] { return f.closed.has_value(); }));
  EXPECT_TRUE(*f.closed);
  auto sent = f.bodies("POST /api/servers/s1/containers/c1/action");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["action"], "kill");
  // A missing force and a false one both pass. Asking contains first also keeps the lookup from
  // adding a null entry to the body.
  EXPECT_FALSE(sent[0].contains("force") && sent[0]["force"] == true);
  EXPECT_EQ(sent[1]["action"], "remove");
  EXPECT_EQ(sent[1]["force"], true);
}

TEST(ContainerDetailFake, ViewerInspectionFailureAndDisconnectedServer) {
  Fixture f;
  // Both troubles at once: the inspection is refused and the last report is 181 seconds old, so
  // the Overview has to show the error and the disconnected state side by side.
  f.routes["POST /api/servers/s1/containers/c1/inspect"] = {500,
                                                            R"({"error":"no such container"})"};
  f.routes["GET /api/servers"] = {
      200, "[" +
               testing::serverJson("s1", "alpha", "online",
                                   Instant::fromMicros(f.clock.now.micros() - 181'000'000)) +
               "]"};
  // Index 4 is Events for an admin, but a viewer has no Terminal tab and only indices 0 to 3. The
  // request must still land on Events, as must index 3 further down.
  auto* s = f.open(false, 4);
  // Four tabs; Events is the fourth and shown.
  EXPECT_EQ(s->tabs()->count(), 4);
  EXPECT_EQ(s->tabs()->tabText(s->tabs()->currentIndex()), "Events");
  ASSERT_TRUE(s->eventsTab());
  EXPECT_FALSE(s->actionsButton());
  s->tabs()->setCurrentIndex(0);
  ASSERT_TRUE(spinUntil([&] { return s->detail() && shows(s, "alpha is disconnected"); }));
  EXPECT_TRUE(shows(s, "Was running"));
  EXPECT_TRUE(shows(s, "Failed to load container details: ApiException(500): no such container"));
  // The accessors must be null, and the loop below also looks for the labels, in case a button is
  // built without being stored in its member.
  EXPECT_FALSE(s->changeButton() || s->resizeButton() || s->rollbackButton() ||
               s->recreateButton());
  for (const char* t : {"Change", "Resize", "Rollback", "Recreate"})
    EXPECT_FALSE(buttonIn(s, t)) << t;
  shoot(&f.window, "container-detail-overview-viewer");

  // A viewer with a working inspection still sees values masked, no button.
  f.routes["POST /api/servers/s1/containers/c1/inspect"] = {200, kInspect};
  // A second page on top of the first in the same navigator. It is inspected anew, so it gets the
  // working answer, while s still holds its failure.
  auto* v = f.open(false, 3);
  EXPECT_EQ(v->tabs()->tabText(v->tabs()->currentIndex()), "Events");
  ASSERT_TRUE(spinUntil([&] { return v->detail() && *v->detail(); }));
  drain();
  EXPECT_FALSE(v->showValuesButton());
  EXPECT_FALSE(shows(v, "b=c"));
}

TEST(ContainerDetailFake, DialogFallbacksAndRefusals) {
  Fixture f;
  auto* s = f.open(true);
  ASSERT_TRUE(spinUntil([&] { return s->detail() && s->resizeButton(); }));

  // Rename: the server's refusal, then no text of its own.
  f.routes["POST /api/servers/s1/containers/c1/rename"] = {200, R"({"success":false})"};
  choose(s, "Rename");
  RenameContainerDialog* rename = nullptr;
  // Looking the dialog up by type works for one at a time, so each block of this test cancels or
  // finishes its dialog before the next one opens.
  ASSERT_TRUE(spinUntil([&] { return (rename = openDialogOf<RenameContainerDialog>(s)); }));
  EXPECT_EQ(rename->nameField()->text(), "web");
  QTest::keyClick(rename->nameField(), Qt::Key_Return);  // Enter submits
  ASSERT_TRUE(spinUntil([&] { return !rename->errorText().isEmpty(); }));
  EXPECT_EQ(rename->errorText(), "Failed to rename container");
  // After a refusal the dialog must be usable again, so that the name can be corrected and sent
  // once more.
  EXPECT_TRUE(rename->confirmButton()->isEnabled());
  // Exactly one request: Enter must not submit twice, once through the field and once through a
  // default button.
  EXPECT_EQ(f.server.count("POST /api/servers/s1/containers/c1/rename"), 1u);
  rename->cancelButton()->click();

  // Clone: an empty name sends nothing; a success without an id is a cancel.
  f.routes["POST /api/servers/s1/containers/c1/clone"] = {200, R"({"success":true})"};
  choose(s, "Clone");
  CloneContainerDialog* clone = nullptr;
  ASSERT_TRUE(spinUntil([&] { return (clone = openDialogOf<CloneContainerDialog>(s)); }));
  EXPECT_EQ(clone->nameField()->text(), "web-clone");
  clone->nameField()->clear();
  clone->confirmButton()->click();
  drain();
  EXPECT_EQ(f.server.count("POST /api/servers/s1/containers/c1/clone"), 0u);
  clone->nameField()->setText("web-copy");
  clone->confirmButton()->click();
  // The answer reports success but carries no container id. The dialog closes, yet the page
  // neither counts as changed nor announces a clone.
  ASSERT_TRUE(spinUntil([&] { return !openDialogOf<CloneContainerDialog>(s); }));
  EXPECT_FALSE(s->changed());
  EXPECT_NE(lastSnack(s), "Container cloned");

  // Limits: a typo is refused under its field; a failure keeps the dialog.
  f.routes["PATCH /api/servers/s1/containers/c1/resources"] = {500, R"({"error":"engine busy"})"};
  s->resizeButton()->click();
  ResourceLimitsDialog* limits = nullptr;
  ASSERT_TRUE(spinUntil([&] { return (limits = openDialogOf<ResourceLimitsDialog>(s)); }));
  // The field starts from the inspected limit: 500000000 / 1'000'000'000 = 0.50.
  EXPECT_EQ(limits->cpu()->text(), "0.50");
  limits->memoryLimit()->setText("25b");
  limits->confirmButton()->click();
  drain();
  // Index 1 is the memory limit's error. The refusal happens in the dialog, which is why no PATCH
  // has been counted.
  EXPECT_EQ(limits->fieldErrors()[1], "Not a whole number");
  EXPECT_EQ(f.server.count("PATCH /api/servers/s1/containers/c1/resources"), 0u);
  // An emptied limit is sent as 0, while the untouched "0.50" goes back as 500000000, as the
  // request body below shows.
  limits->memoryLimit()->setText("");
  limits->confirmButton()->click();
  ASSERT_TRUE(spinUntil([&] { return !limits->errorText().isEmpty(); }));
  EXPECT_EQ(limits->errorText(), "Failed to update limits: ApiException(500): engine busy");
  auto sent = f.bodies("PATCH /api/servers/s1/containers/c1/resources");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["nanoCpus"], 500000000);
  EXPECT_EQ(sent[0]["memoryLimitBytes"], 0);
  limits->cancelButton()->click();

  // Restart policy: an unknown name opens on "No"; the fallback text.
  f.routes["PATCH /api/servers/s1/containers/c1/restart-policy"] = {200, R"({"success":false})"};
  // Opened directly and not through the page, whose inspection reports "on-failure" and could not
  // deliver an unknown policy name. The retry count shows only for a policy that uses it, so it is
  // hidden here.
  showRestartPolicyDialog(s, &f.api, "s1", "c1", 0, "sometimes", {});
  RestartPolicyDialog* policy = nullptr;
  ASSERT_TRUE(spinUntil([&] { return (policy = openDialogOf<RestartPolicyDialog>(s)); }));
  EXPECT_EQ(policy->policy()->currentData().toString(), "no");
  EXPECT_FALSE(policy->retry()->isVisible());
  policy->confirmButton()->click();
  ASSERT_TRUE(spinUntil([&] { return !policy->errorText().isEmpty(); }));
  EXPECT_EQ(policy->errorText(), "Failed to update restart policy");
  policy->cancelButton()->click();

  // Rollback names the first entry; a failure stays on the page.
  f.routes["POST /api/servers/s1/containers/c1/rollback"] = {200, R"({"success":false})"};
  s->rollbackButton()->click();
  AppDialog* d = nullptr;
  ASSERT_TRUE(spinUntil([&] { return (d = openDialogNamed("rollbackDialog")); }));
  EXPECT_TRUE(shows(d,
                    "Recreates this container on its previous image:\n\nbusybox:1.36\n\n"
                    "Every other setting (name, ports, volumes, restart policy) stays the "
                    "same."));
  buttonIn(d, "Rollback")->click();
  ASSERT_TRUE(spinUntil([&] { return lastSnack(s) == "Rollback failed"; }));
  // A successful rollback would close the page, so closed must still be empty after a refused one.
  EXPECT_FALSE(f.closed.has_value());
}

TEST(ContainerDetailFake, SheetsRefuseAndFallBack) {
  Fixture f;
  // From the container list: a server choice with nothing chosen.
  std::optional<std::optional<std::string>> done;
  // In done, the outer optional tells whether the callback ran at all and the inner one holds the
  // id it passed, so "not finished" differs from "finished without an id".
  showCreateContainerDialog(&f.window, &f.api, f.env, {},
                            [&](std::optional<std::string> id) { done = id; });
  CreateContainerSheet* sheet = openCreateSheet(&f.window);
  ASSERT_TRUE(sheet);
  ContainerConfigForm* form = sheet->form();
  ASSERT_TRUE(spinUntil([&] { return sheet->serverBox()->count() == 1; }));
  // Even a single server is not preselected; the user has to choose it.
  EXPECT_EQ(sheet->serverBox()->currentIndex(), -1);
  form->submitButton()->click();
  EXPECT_EQ(form->fieldError(ConfigField::image), "Required");
  EXPECT_EQ(form->fieldError(ConfigField::name), "Required");
  form->image()->setText("busybox:latest");
  form->name()->setText("web");
  form->addPortButton()->click();
  form->portFields()[0]->containerPort()->setText("80");
  form->portFields()[0]->hostPort()->setText("80a");
  // No server chosen: leaving the host port sends no check.
  form->portFields()[0]->checkConflict();
  form->submitButton()->click();
  // "80a" is no number, yet it gets the same message as a number out of range, such as the 99999
  // further down.
  EXPECT_EQ(form->fieldError(ConfigField::hostPort), "Host port: Must be 0\u201365535");
  form->portFields()[0]->hostPort()->setText("18080");
  form->submitButton()->click();
  EXPECT_EQ(form->errorText(), "Select a server");
  EXPECT_EQ(f.server.count("GET /api/servers/s1/ports/check"), 0u);
  // The space after "containers" limits the count to creations and leaves out requests for a
  // single container.
  EXPECT_EQ(f.server.count("POST /api/servers/s1/containers "), 0u);

  // Each error line goes with what raised it: the server's once one is chosen,
  // a field's once it is edited; a later refusal of another field shows alone.
  sheet->serverBox()->setCurrentIndex(0);
  // QComboBox emits activated only when a user picks an entry, not on setCurrentIndex, so the test
  // sends it itself.
  emit sheet->serverBox()->activated(0);
  EXPECT_EQ(form->errorText(), "");
  form->portFields()[0]->hostPort()->setText("99999");
  form->submitButton()->click();
  EXPECT_EQ(form->fieldError(ConfigField::hostPort), "Host port: Must be 0\u201365535");
  EXPECT_EQ(form->errorText(), "");
  form->name()->clear();
  form->submitButton()->click();
  EXPECT_EQ(form->fieldError(ConfigField::name), "Required");
  // Typed key by key, because QLineEdit emits textEdited for user input but not for setText; this
  // is the edit a user would make.
  QTest::keyClicks(form->name(), "web");
  EXPECT_EQ(form->fieldError(ConfigField::name), "");
  // Selected first so that the typing replaces the old text; otherwise the field would end up with
  // both numbers joined.
  form->portFields()[0]->hostPort()->selectAll();
  QTest::keyClicks(form->portFields()[0]->hostPort(), "18080");
  EXPECT_EQ(form->fieldError(ConfigField::hostPort), "");
  shoot(&f.window, "container-create-sheet-errors-cleared");

  f.routes["POST /api/servers/s1/containers"] = {500, R"({"error":"image not found"})"};
  form->submitButton()->click();
  ASSERT_TRUE(spinUntil([&] { return form->errorText().startsWith("Failed to create"); }));
  EXPECT_EQ(form->errorText(), "Failed to create container: ApiException(500): image not found");
  f.routes["POST /api/servers/s1/containers"] = {200, R"({"success":false})"};
  form->submitButton()->click();
  // Compares the whole text, since the previous error also starts with "Failed to create
  // container" and would end a prefix wait too early.
  ASSERT_TRUE(spinUntil([&] { return form->errorText() == "Failed to create container"; }));
  EXPECT_FALSE(done.has_value());
  f.routes["POST /api/servers/s1/containers"] = {200, R"({"success":true,"containerId":"n1"})"};
  form->submitButton()->click();
  ASSERT_TRUE(spinUntil([&] { return done.has_value(); }));
  // Only the accepted creation calls back; the two refusals before it left done empty and the
  // sheet open for another try.
  EXPECT_EQ(*done, std::optional<std::string>("n1"));

  // Recreate: the server's refusal and the fallback stay in the sheet.
  auto* s = f.open(true);
  ASSERT_TRUE(spinUntil([&] { return s->detail() && s->recreateButton(); }));
  s->recreateButton()->click();
  RecreateContainerSheet* recreate = openRecreateSheet(&f.window);
  ASSERT_TRUE(recreate);
  // Filled from the container record: both ports, including the unpublished one, and the single
  // mount as a volume row.
  EXPECT_EQ(recreate->form()->portFields().size(), 2u);
  EXPECT_EQ(recreate->form()->volumeRows().size(), 1u);
  EXPECT_TRUE(shows(recreate,
                    "The command (sleep 3600) is not carried over; enter it again to "
                    "keep it."));
  shoot(&f.window, "container-recreate-sheet-fixed");
  f.routes["POST /api/servers/s1/containers/c1/recreate"] = {200, R"({"success":false})"};
  recreate->form()->submitButton()->click();
  ASSERT_TRUE(spinUntil([&] { return !recreate->form()->errorText().isEmpty(); }));
  EXPECT_EQ(recreate->form()->errorText(), "Failed to recreate container");
  auto sent = f.bodies("POST /api/servers/s1/containers/c1/recreate");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["volumes"][0]["volumeName"], "webdata");
  EXPECT_EQ(sent[0]["ports"][1]["containerPort"], 9000);
  // An empty command field is left out of the body altogether instead of being sent as an empty
  // value, in line with the notice that the command is not carried over.
  EXPECT_FALSE(sent[0].contains("command"));
}

}  // namespace
}  // namespace vl::app
