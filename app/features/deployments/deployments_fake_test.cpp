// The deployment screens against the fake server, for what the real server
// cannot be steered into: bursts of stack events and their one delayed
// reload, replayed ids, a lost stream, an old detail answer after a newer one,
// the maintenance-window dialog's variants, the build stream's sequence rules,
// cancel, the push path, no registry, history query keys and the 200-row line.

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QTest>
#include <QToolButton>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "app/features/deployments/build_logs_screen.h"
#include "app/features/deployments/deployment_history_screen.h"
#include "app/features/deployments/deployment_status_screen.h"
#include "app/tests/screen_test_helpers.h"
#include "app/widgets/gui_test_util.h"
#include "app/widgets/navigator.h"

namespace vl::app {
namespace {

using namespace std::chrono_literals;
using testing::drain;
using testing::FakeServer;
using testing::Response;
using testing::RouteTable;
using testing::serveRoutes;
using testing::shot;
using testing::spinUntil;

// The answer for a healthy, running deployment with two services. The parameters are what the
// tests vary: the source name shows which answer reached the screen.
nlohmann::json deploymentJson(const std::string& source = "shop", int64_t revision = 1,
                              const std::string& phase = "running") {
  return {{"id", "d1"},
          {"serverId", "s1"},
          {"phase", phase},
          {"tags", nlohmann::json::array()},
          {"scales", nlohmann::json::object()},
          {"healthStatus", "healthy"},
          {"currentRevision", revision},
          {"createdAt", "2026-03-01T10:00:00Z"},
          {"updatedAt", "2026-03-01T10:00:00Z"},
          {"sourceName", source},
          {"serviceNames", {"web", "worker"}},
          {"events", nlohmann::json::array()},
          {"openRequests", nlohmann::json::array()}};
}

// An empty service makes a stack event, a name makes an event of that service. All frames carry
// the same createdAt, so the order the timeline shows cannot come from the time.
std::string eventFrame(int64_t id, const std::string& phase, const std::string& service = "") {
  return nlohmann::json{{"id", id},           {"deploymentId", "d1"},
                        {"phase", phase},     {"message", ""},
                        {"service", service}, {"createdAt", "2026-03-01T10:00:00Z"}}
      .dump();
}

// `w` as drawn, into the screenshot folder as `name`.png.
struct Fixture {
  // The server reads the routes table for each request, so a test changes later answers by
  // assigning to routes. Builds and revisions need answers too, because those tabs fetch as soon
  // as they are made. Timers and clock are manual, so a delay ends when the test fires it.
  Fixture() {
    serveRoutes(server, routes);
    api.token = "t";
    routes["GET /api/deployments/d1"] = {200, deploymentJson().dump()};
    routes["GET /api/deployments/d1/builds"] = {200, "[]"};
    routes["GET /api/deployments/d1/revisions"] = {200, "[]"};
    env = testing::manualEnv(tickers, clock);
  }
  // The space after d1 ends the path in the request line. Without it, requests for d1/builds,
  // d1/revisions and d1/stream would be counted as detail loads.
  size_t detailLoads() const { return server.count("GET /api/deployments/d1 "); }
  // The member order matters: api takes its address from server while it is being constructed, and
  // env is built from tickers and clock.
  FakeServer server;
  RouteTable routes;
  ApiClient api{server.baseUrl()};
  testing::ManualTickers tickers;
  testing::TestClock clock;
  AppEnv env;
};

// Follows one screen through a burst, replayed events and a dropped connection. The 600 ms timer
// is fired by hand, so the number of reloads can be checked exactly.
TEST(DeploymentStatusFake, BurstsReplaysAndALostStream) {
  Fixture f;
  QPointer<QWebSocket> peer;
  // Installed before the screen exists so that its connection cannot be missed. The QPointer turns
  // null if the socket is deleted.
  f.server.onWebSocket = [&](QWebSocket* w) { peer = w; };
  Navigator nav;
  auto* s = new DeploymentStatusScreen(&f.api, "d1", {}, std::nullopt, true, f.env);
  nav.setFirstPage(s);
  nav.resize(1000, 700);
  nav.show();
  // The detail and the stream may arrive in either order, so both are awaited.
  ASSERT_TRUE(spinUntil([&] { return s->detail().has_value() && peer; }));
  EXPECT_EQ(s->timeline()->currentIndex(), 0);  // a spinner until the first event
  // Later checks count from here and so do not depend on how many loads the start needed.
  const size_t before = f.detailLoads();

  // Five stack events in a burst: one reload, 600 ms after the last.
  for (int i = 1; i <= 5; ++i)
    peer->sendTextMessage(QString::fromStdString(eventFrame(i, "pulling")));
  ASSERT_TRUE(spinUntil([&] { return s->events().events().size() == 5; }));
  // One pending timer for five events shows that each new event replaced the wait of the one
  // before, and the unchanged load count shows that nothing was fetched early.
  EXPECT_EQ(f.tickers.pendingOnce(600ms), 1);
  EXPECT_EQ(f.detailLoads(), before);
  // The server's detail still says "running", so this can only come from the events.
  EXPECT_TRUE(s->rolloutInProgress());
  // Lets queued redrawing run before the button is read.
  drain();
  EXPECT_FALSE(s->actionButton("Redeploy")->isEnabled());
  EXPECT_EQ(f.tickers.fireOnce(600ms), 1);
  ASSERT_TRUE(spinUntil([&] { return f.detailLoads() == before + 1; }));

  // Service events and replayed ids: shown once, no reload.
  peer->sendTextMessage(QString::fromStdString(eventFrame(6, "pulling", "web")));
  peer->sendTextMessage(QString::fromStdString(eventFrame(3, "running")));
  peer->sendTextMessage("not an event");
  peer->sendTextMessage(QString::fromStdString(eventFrame(7, "healthy")));
  // Five earlier events plus ids 6 and 7 make seven. The repeated id 3 and the plain text add
  // nothing.
  ASSERT_TRUE(spinUntil([&] { return s->events().events().size() == 7; }));
  EXPECT_EQ(s->timeline()->model()->rowCount(), 7);
  EXPECT_EQ(s->timeline()->model()->data(s->timeline()->model()->index(0), Qt::DisplayRole),
            "Healthy");  // newest first
  EXPECT_EQ(s->timeline()->model()->data(s->timeline()->model()->index(1), Qt::DisplayRole),
            "web: Pulling");
  // Id 7 started this wait. Id 6 belongs to a service, id 3 was known already, and the text was no
  // event.
  EXPECT_EQ(f.tickers.pendingOnce(600ms), 1);  // only the stack event's
  EXPECT_EQ(f.tickers.fireOnce(600ms), 1);
  ASSERT_TRUE(spinUntil([&] { return f.detailLoads() == before + 2; }));
  EXPECT_FALSE(s->rolloutInProgress());

  // A lost stream: the line stays; the rollout flag follows the detail from now on.
  peer->sendTextMessage(QString::fromStdString(eventFrame(8, "verifying")));
  // The flag must be seen as true first; otherwise the later wait for false would pass without
  // showing that losing the stream changed anything.
  ASSERT_TRUE(spinUntil([&] { return s->rolloutInProgress(); }));
  // Drops the connection without a closing handshake, as a network failure would.
  peer->abort();
  ASSERT_TRUE(spinUntil([&] { return s->streamError().has_value(); }));
  EXPECT_TRUE(s->streamError()->startsWith("Live updates lost: "))
      << s->streamError()->toStdString();
  ASSERT_TRUE(spinUntil([&] { return !s->rolloutInProgress(); }));  // the detail says running
  // A manual reload must not wipe the message about the lost stream.
  QTest::mouseClick(s->refreshButton(), Qt::LeftButton);
  drain();
  EXPECT_TRUE(testing::showsText(s, *s->streamError()));
  // Ids 1 to 8: neither the lost stream nor the reload empties the log.
  EXPECT_EQ(s->events().events().size(), 8u);
}

// Runs as a viewer with a refused stream, so no events disturb the count of loads. The cases share
// one screen and depend on their order.
TEST(DeploymentStatusFake, TheNewestStartedLoadWins) {
  Fixture f;
  f.server.acceptWebSockets = false;
  f.routes["GET /api/deployments/d1/stream"] = {403, R"({"error":"forbidden"})"};
  Navigator nav;
  auto* s = new DeploymentStatusScreen(&f.api, "d1", {"api"}, std::nullopt, false, f.env);
  nav.setFirstPage(s);
  nav.show();
  // The refused stream ends at once, and its end reloads the detail.
  ASSERT_TRUE(spinUntil([&] { return s->streamError().has_value() && f.detailLoads() == 2; }));
  // Waiting until the start has settled makes the later totals exact: two loads so far, one on
  // opening and one when the stream ended.
  ASSERT_TRUE(spinUntil([&] { return s->detail().has_value() && !s->rolloutInProgress(); }));
  // One load held with an old answer, a newer one answered at once.
  f.routes["GET /api/deployments/d1"] = {200, deploymentJson("old").dump(), "application/json",
                                         true};
  QTest::mouseClick(s->refreshButton(), Qt::LeftButton);
  // The server must hold the first request before the route changes, or that request could be
  // answered with the new body.
  ASSERT_TRUE(spinUntil([&] { return f.server.heldCount() == 1; }));
  f.routes["GET /api/deployments/d1"] = {200, deploymentJson("new").dump()};
  QTest::mouseClick(s->refreshButton(), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return s->detail()->sourceName == "new"; }));
  // The old answer is let go after the new one has been shown, so it arrives last although its
  // load started first.
  f.server.releaseHeld();
  // There is no change to wait for when an answer should be ignored, so the event loop gets twenty
  // turns in which a wrong update could show up.
  for (int i = 0; i < 20; ++i) drain();
  EXPECT_EQ(s->detail()->sourceName, "new");
  EXPECT_EQ(s->title()->text(), "new");
  // A failed reload keeps the header and shows no error.
  f.routes["GET /api/deployments/d1"] = {500, "boom", "text/plain"};
  QTest::mouseClick(s->refreshButton(), Qt::LeftButton);
  // Five loads: two at the start, then the held one, the newer one and this failed one.
  ASSERT_TRUE(spinUntil([&] { return f.detailLoads() == 5 && s->loadError().has_value(); }));
  drain();
  EXPECT_EQ(s->title()->text(), "new");
  // The error is recorded in loadError() but not drawn, because there is still a detail to show.
  EXPECT_FALSE(testing::showsText(s, "Failed to load deployment: ApiException(500): boom"));
  // Viewers: no action row, no edit; the services buttons disabled.
  EXPECT_EQ(s->actionButton("Redeploy"), nullptr);
  // No edit button is created for a viewer, so the pointer is null, not a disabled button.
  EXPECT_EQ(s->editButton(), nullptr);
}

// Goes through all four combinations of being allowed to override and having a next window. Cancel
// is offered in each, and every permission adds its own button.
TEST(DeploymentStatusFake, WindowDialogOffersWhatTheRefusalAllows) {
  struct Case {
    bool canOverride, next;
    std::vector<QString> buttons;
  };
  // Any instant would do: the test checks which buttons appear, not the time they refer to.
  Instant next = Instant::fromMicros(1'790'000'000'000'000);
  for (const auto& c :
       {Case{false, false, {"Cancel"}}, Case{true, false, {"Cancel", "Override \u2014 run now"}},
        Case{false, true, {"Cancel", "Schedule for next window"}},
        Case{true, true, {"Cancel", "Override \u2014 run now", "Schedule for next window"}}}) {
    ApiError e = ApiError::api(
        409, "the production environment only allows changes during its maintenance window");
    e.kind = ApiError::Kind::MaintenanceWindow;
    e.canOverride = c.canOverride;
    if (c.next) e.nextWindow = next;
    // The host is declared before the dialog so that the dialog is destroyed first. The other way
    // round, the host would delete its child, which lives on the stack.
    QWidget host;
    MaintenanceWindowDialog d(&host, windowQuestion(e));
    std::vector<QString> labels;
    for (auto* b : d.findChildren<QPushButton*>()) labels.push_back(b->text());
    // Compares whole lists, so an extra button or a changed order fails as well as a missing one.
    EXPECT_EQ(labels, c.buttons);
  }
}

// Sends a redeploy that the server first refuses because of the maintenance window, then repeats
// it with the override. The second half uses the same screen to check the remove action.
TEST(DeploymentStatusFake, GatedRedeployWithOverrideSendsOnlyThatFlag) {
  Fixture f;
  f.server.acceptWebSockets = false;
  f.routes["GET /api/deployments/d1/stream"] = {403, R"({"error":"forbidden"})"};
  f.routes["POST /api/deployments/d1/redeploy"] = {
      409,
      R"({"error":"the production environment only allows changes during its maintenance window","outsideMaintenanceWindow":true,"canOverride":true})"};
  Navigator nav;
  auto* s = new DeploymentStatusScreen(&f.api, "d1", {}, std::nullopt, true, f.env);
  nav.setFirstPage(s);
  nav.show();
  // The button exists once the detail has arrived and is enabled once no rollout is seen as
  // running, so a click before that would be lost.
  ASSERT_TRUE(spinUntil(
      [&] { return s->actionButton("Redeploy") && s->actionButton("Redeploy")->isEnabled(); }));
  QTest::mouseClick(s->actionButton("Redeploy"), Qt::LeftButton);
  MaintenanceWindowDialog* d = nullptr;
  // The assignment inside the condition is intended: it keeps the dialog once it is found.
  ASSERT_TRUE(spinUntil([&] { return (d = openDialogOf<MaintenanceWindowDialog>()) != nullptr; }));
  // Changed while the dialog is open. The first request already has its 409, so the repeated one
  // gets the 202.
  f.routes["POST /api/deployments/d1/redeploy"] = {
      202, R"({"deploymentId":"d1","status":"dispatched","revision":2})"};
  QPushButton* override_ = nullptr;
  for (auto* b : d->findChildren<QPushButton*>())
    if (b->text() == "Override \u2014 run now") override_ = b;
  ASSERT_TRUE(override_);
  QTest::mouseClick(override_, Qt::LeftButton);
  // Two requests: the refused one and the repeat that the dialog's answer sends.
  ASSERT_TRUE(spinUntil([&] { return f.server.count("POST /api/deployments/d1/redeploy") == 2; }));
  std::vector<std::string> bodies;
  // The server keeps requests in order of arrival, so bodies[0] is the first try and bodies[1] the
  // override.
  for (const auto& r : f.server.requests)
    if (r.requestLine.starts_with("POST /api/deployments/d1/redeploy")) bodies.push_back(r.body);
  auto second = nlohmann::json::parse(bodies[1]);
  EXPECT_EQ(second.value("overrideMaintenanceWindow", false), true) << bodies[1];
  EXPECT_EQ(second.value("scheduleForMaintenanceWindow", false), false) << bodies[1];
  // Parsing an empty string would throw, and a first request without options may have an empty
  // body, so it is read as an empty object.
  auto first = nlohmann::json::parse(bodies[0].empty() ? "{}" : bodies[0]);
  EXPECT_FALSE(first.value("overrideMaintenanceWindow", false));
  // The snack bar's history is read after the action has ended, when its last entry is this
  // action's result.
  ASSERT_TRUE(spinUntil([&] { return !s->busy(); }));
  EXPECT_EQ(snackBarHost(s)->history().back(), "Rollout started (revision 2).");

  // Dismissing the remove confirmation sends nothing and leaves the screen idle.
  s->runStackAction("remove");
  AppDialog* confirm = nullptr;
  ASSERT_TRUE(spinUntil([&] { return (confirm = openDialogOf<AppDialog>()) != nullptr; }));
  confirm->reject();
  drain();
  // Nothing may be sent before the answer, and this zero also makes the count of one further down
  // belong to the confirmed removal alone.
  EXPECT_EQ(f.server.count("POST /api/deployments/d1/action"), 0u);
  EXPECT_FALSE(s->busy());
  // "remove" answered without success reports the failure text.
  f.routes["POST /api/deployments/d1/action"] = {200, R"({})"};
  s->runStackAction("remove");
  // confirm still points to the dismissed dialog, so it is assigned afresh from the one now open.
  ASSERT_TRUE(spinUntil([&] { return (confirm = openDialogOf<AppDialog>()) != nullptr; }));
  confirm->answer(true);
  // Waiting for the request alone would be too early, as the answer has yet to be handled; busy()
  // falls after that.
  ASSERT_TRUE(spinUntil(
      [&] { return f.server.count("POST /api/deployments/d1/action") == 1 && !s->busy(); }));
  EXPECT_EQ(snackBarHost(s)->history().back(), "Stack remove failed for one or more containers.");
}

// The values feed the proposed repository name: the deployment id gives its first eight
// characters, 6f1c2a9e, and the service "Web" is lowered to "web".
std::string buildJson(const std::string& status, const std::string& log = "", int64_t seq = 0) {
  return nlohmann::json{{"id", "b1"},
                        {"deploymentId", "6f1c2a9e-0b1d-4e2f"},
                        {"service", "Web"},
                        {"revision", 2},
                        {"status", status},
                        {"log", log},
                        {"logSeq", seq},
                        {"gitCommit", "0123456789abcdef"},
                        {"createdAt", "2026-03-01T10:00:00Z"}}
      .dump();
}

// Takes one build from a running log through a refused and an accepted cancel to success and push.
// The screen is kept throughout, and the routes change before each step that needs a new answer.
TEST(BuildLogsFake, SequenceRulesCancelAndPush) {
  Fixture f;
  QPointer<QWebSocket> peer;
  f.server.onWebSocket = [&](QWebSocket* w) { peer = w; };
  f.routes["GET /api/builds/b1"] = {200, buildJson("building")};
  f.routes["POST /api/builds/b1/cancel"] = {409, R"({"error":"build already finished"})"};
  f.routes["GET /api/registries"] = {200, "[]"};
  auto build = ImageBuild::fromJson(Json::parse(buildJson("building")));
  ASSERT_TRUE(build);
  Navigator nav;
  auto* s = new BuildLogsScreen(&f.api, *build, true, f.env);
  nav.setFirstPage(s);
  nav.resize(900, 600);
  nav.show();
  ASSERT_TRUE(spinUntil([&] { return peer != nullptr; }));
  EXPECT_TRUE(testing::showsText(s, "Waiting for build output\u2026"));
  auto send = [&](const std::string& m) { peer->sendTextMessage(QString::fromStdString(m)); };
  // The snapshot holds the log up to sequence 3, so the following message with seq 3 is already
  // part of it. Seq 5 is accepted although 4 has not been seen; a chunk without a number and the
  // late 4 are left out.
  send(R"({"type":"build","build":)" + buildJson("building", "step 1\n", 3) + "}");
  send(R"({"type":"log","seq":3,"text":"again\n"})");
  send(R"({"type":"log","seq":5,"text":"step 2\n"})");
  send(R"({"type":"log","text":"no seq\n"})");
  send(R"({"type":"log","seq":4,"text":"stale\n"})");
  // "step 1" comes from the snapshot and "step 2" from seq 5. On failure the text is printed to
  // show which chunk slipped in.
  ASSERT_TRUE(spinUntil([&] { return s->logText() == "step 1\nstep 2\n"; }))
      << s->logText().toStdString();
  drain();
  shot(&nav, "build-logs-900");
  ASSERT_TRUE(s->button("Cancel build"));
  // Push is not offered while the build still runs.
  EXPECT_EQ(s->button("Push to registry"), nullptr);
  QTest::mouseClick(s->button("Cancel build"), Qt::LeftButton);
  // The 409 leaves the build as it was, so the cancel button remains and can be used again below.
  ASSERT_TRUE(spinUntil([&] { return s->errorLine().has_value(); }));
  EXPECT_EQ(*s->errorLine(), "Could not cancel build: ApiException(409): build already finished");
  // A later cancel that works takes the red line away.
  f.routes["POST /api/builds/b1/cancel"] = {204, ""};
  QTest::mouseClick(s->button("Cancel build"), Qt::LeftButton);
  EXPECT_TRUE(spinUntil([&] { return !s->errorLine().has_value(); }));

  // Succeeded (told by a status message): push offered; without a registry it says so.
  f.routes["GET /api/builds/b1"] = {200, buildJson("succeeded")};
  // The message carries no status of its own. The screen has to fetch the build again, which is
  // why the route was changed before sending.
  send(R"({"type":"status"})");
  ASSERT_TRUE(spinUntil([&] {
    // The buttons are replaced in queued work, so each round of the wait also drains the event
    // loop.
    drain();
    return s->button("Push to registry") != nullptr;
  }));
  EXPECT_EQ(s->button("Cancel build"), nullptr);
  QTest::mouseClick(s->button("Push to registry"), Qt::LeftButton);
  // The registries route still returns an empty list, so there is nowhere to push and the screen
  // names the place to add one.
  ASSERT_TRUE(spinUntil(
      [&] { return s->errorLine() == "Add a registry in Images \u2192 Registries first."; }));

  // With a registry: the dialog proposes vtlw/<8 hex>-<service>, and pushes that.
  f.routes["GET /api/registries"] = {
      200, R"([{"id":"r1","name":"local","url":"http://127.0.0.1:5000"}])"};
  f.routes["POST /api/builds/b1/push"] = {200,
                                          R"({"imageRef":"127.0.0.1:5000/vtlw/6f1c2a9e-web:2"})"};
  drain();
  QTest::mouseClick(s->button("Push to registry"), Qt::LeftButton);
  PushBuildDialog* d = nullptr;
  ASSERT_TRUE(spinUntil([&] { return (d = openDialogOf<PushBuildDialog>()) != nullptr; }));
  EXPECT_EQ(d->repository()->text(), "vtlw/6f1c2a9e-web");
  QTest::mouseClick(d->pushButton(), Qt::LeftButton);
  // published() gets its value from the answer to the push, so the request has been recorded by
  // the time its body is read.
  ASSERT_TRUE(spinUntil([&] { return s->published().has_value(); }));
  auto body = nlohmann::json::parse(f.server.requests.back().body);
  EXPECT_EQ(body.value("repository", ""), "vtlw/6f1c2a9e-web");
  EXPECT_EQ(body.value("registryId", ""), "r1");
}

// Gives each row its own name and id, with revisions cycling through 0, 1 and 2: row 4 becomes
// "app-4" with id "dep-4" and revision 1.
nlohmann::json summaryJson(int i) {
  auto j = deploymentJson("app-" + std::to_string(i), i % 3);
  j["id"] = "dep-" + std::to_string(i);
  j["serverName"] = "edge";
  return j;
}

// Walks one history screen through its filters and checks the exact query after each step, then
// covers the empty, cleared and failed states.
TEST(DeploymentHistoryFake, QueryKeysAndTheLimitLine) {
  Fixture f;
  nlohmann::json rows = nlohmann::json::array();
  // Exactly 200 rows, the number at which the screen says that the list may be cut off.
  for (int i = 0; i < 200; ++i) rows.push_back(summaryJson(i));
  f.routes["GET /api/deployments"] = {200, rows.dump()};
  Navigator nav;
  auto* h = new DeploymentHistoryScreen(&f.api, true, f.env);
  nav.setFirstPage(h);
  nav.resize(1280, 700);
  nav.show();
  ASSERT_TRUE(spinUntil([&] { return !h->loading() && h->model()->rowCount() == 200; }));
  EXPECT_EQ(h->limitNote(),
            "Showing the newest 200 deployments \u2014 narrow with the filters or search.");
  // Finds the newest list request and cuts the method and the protocol from its line. In "GET
  // /api/deployments?q=shop HTTP/1.1" the last space is at 27, so 23 characters from position 4
  // remain: "/api/deployments?q=shop".
  auto lastQuery = [&] {
    for (auto it = f.server.requests.rbegin(); it != f.server.requests.rend(); ++it)
      if (it->requestLine.starts_with("GET /api/deployments")) {
        std::string line = it->requestLine.substr(4, it->requestLine.rfind(' ') - 4);
        return line;
      }
    return std::string();
  };
  EXPECT_EQ(lastQuery(), "/api/deployments");
  // Typed but not submitted: it still counts when another filter changes.
  QTest::keyClicks(h->searchField(), "  shop ");
  // Typing alone sends nothing; the query is still the one from opening the screen.
  EXPECT_EQ(lastQuery(), "/api/deployments");
  h->environmentFilter()->choose(std::string("staging"));
  // A combo box emits activated when a user picks an entry, not when code changes it, so the test
  // emits it itself.
  Q_EMIT h->environmentFilter()->activated(h->environmentFilter()->currentIndex());
  ASSERT_TRUE(spinUntil([&] { return !h->loading(); }));
  // The typed "  shop " goes out as "shop", without the spaces around it.
  EXPECT_EQ(lastQuery(), "/api/deployments?environment=staging&q=shop");
  h->statusFilter()->choose(std::string("awaiting_approval"));
  Q_EMIT h->statusFilter()->activated(h->statusFilter()->currentIndex());
  QTest::mouseClick(h->includeRemovedChip(), Qt::LeftButton);
  // Two changes were made without a wait between them. The last request has to carry both,
  // together with the earlier environment and search.
  ASSERT_TRUE(spinUntil([&] { return !h->loading(); }));
  EXPECT_EQ(
      lastQuery(),
      "/api/deployments?environment=staging&phase=awaiting_approval&q=shop&includeRemoved=true");
  // "All" entries and a blank search send no keys.
  h->searchField()->clear();
  // Three spaces trim to nothing, so no q key may appear.
  QTest::keyClicks(h->searchField(), "   ");
  h->environmentFilter()->choose(std::nullopt);
  Q_EMIT h->environmentFilter()->activated(0);
  h->statusFilter()->choose(std::nullopt);
  Q_EMIT h->statusFilter()->activated(0);
  QTest::mouseClick(h->includeRemovedChip(), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return !h->loading(); }));
  EXPECT_EQ(lastQuery(), "/api/deployments");
  // Fewer than 200: no line; none: the empty state.
  f.routes["GET /api/deployments"] = {200, nlohmann::json::array({summaryJson(1)}).dump()};
  // Return submits the search field, which starts a load with the new route.
  QTest::keyClick(h->searchField(), Qt::Key_Return);
  ASSERT_TRUE(spinUntil([&] { return h->model()->rowCount() == 1; }));
  EXPECT_EQ(h->limitNote(), "");
  f.routes["GET /api/deployments"] = {200, "[]"};
  QTest::mouseClick(h->refreshButton(), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return !h->stateText().isEmpty(); }));
  EXPECT_EQ(h->stateText(),
            "No deployments match.\nDeploy a Compose file from the Compose files tab.");
  // A search that matches nothing, emptied with the field's clear button: the
  // list loads again at once, without the search.
  QTest::keyClicks(h->searchField(), "nomatch");
  QTest::keyClick(h->searchField(), Qt::Key_Return);
  ASSERT_TRUE(spinUntil([&] { return !h->loading(); }));
  EXPECT_EQ(lastQuery(), "/api/deployments?q=nomatch");
  f.routes["GET /api/deployments"] = {200, nlohmann::json::array({summaryJson(1)}).dump()};
  // Qt gives the built-in clear action of a line edit this internal object name. The assertion
  // after it stops the test if a Qt release names it differently.
  auto* clearAction = h->searchField()->findChild<QAction*>("_q_qlineeditclearaction");
  ASSERT_TRUE(clearAction);
  QToolButton* clear = nullptr;
  // The clickable part is a tool button inside the field, recognised by having the clear action as
  // its default.
  for (auto* b : h->searchField()->findChildren<QToolButton*>())
    if (b->defaultAction() == clearAction) clear = b;
  ASSERT_TRUE(clear);
  QTest::mouseClick(clear, Qt::LeftButton);
  EXPECT_EQ(h->searchField()->text(), "");
  // The single row comes from the route set just before, so it proves that clearing loaded the
  // list again without Return being pressed.
  ASSERT_TRUE(spinUntil([&] { return !h->loading() && h->model()->rowCount() == 1; }));
  EXPECT_EQ(lastQuery(), "/api/deployments");
  f.routes["GET /api/deployments"] = {500, "db down", "text/plain"};
  QTest::mouseClick(h->refreshButton(), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return h->stateText().startsWith("Failed"); }));
  // After a failure the message takes the place of the list text and includes the status and body
  // of the answer.
  EXPECT_EQ(h->stateText(), "Failed to load deployments: ApiException(500): db down");
}

}  // namespace
}  // namespace vl::app

namespace vl::app {
namespace {

// Shows the drift tab on its own, without the status screen. Configuration and Git have drifted
// and the containers have not, so one report covers both kinds of section.
TEST(DriftTabFake, GitSectionAndSideBySide) {
  Fixture f;
  f.routes["GET /api/deployments/d1/drift"] = {200, R"({
    "checkedAt":"2026-03-01T10:05:00Z","drifted":true,
    "config":{"drifted":true,"deployedRevision":3,"reason":"the Compose file changed since revision 3",
              "deployedContent":"services:\n  web:\n    image: shop:1\n",
              "currentContent":"services:\n  web:\n    image: shop:2\n"},
    "git":{"drifted":true,"ref":"main","deployedCommit":"aaaaaaaaaaaa","latestCommit":"bbbbbbbbbbbb",
           "deployedAt":"2026-03-01T09:00:00Z",
           "deployedCommitInfo":{"hash":"aaaaaaaaaaaa","message":"first","author":"ann","date":"2026-02-28T10:00:00Z"},
           "latestCommitInfo":{"hash":"bbbbbbbbbbbb","message":"second","author":"bob","date":"2026-03-01T08:00:00Z"},
           "commitsBehind":[{"hash":"bbbbbbbbbbbb","message":"second","author":"bob","date":"2026-03-01T08:00:00Z"}],
           "moreCommitsBehind":false},
    "runtime":{"drifted":false,"inventoryAt":"2026-03-01T10:04:40Z"}})"};
  Navigator nav;
  auto* tab = new DriftTab(&f.api, "d1", f.env);
  nav.setFirstPage(tab);
  nav.resize(1000, 760);
  nav.show();
  drain();
  EXPECT_EQ(f.server.count("GET /api/deployments/d1/drift"), 0u);  // nothing until asked
  // The click starts the first request, and report() stays empty until its answer arrives.
  QTest::mouseClick(tab->checkButton(), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return tab->report().has_value(); }));
  drain();
  EXPECT_EQ(tab->checkButton()->text(), "Check again");
  // One text from each part of the report: headline, Git title, Git summary, configuration reason
  // and containers. The summary says "1 new commit" because commitsBehind has one entry.
  for (const char* text :
       {"Drift detected", "Git (main)", "1 new commit on main isn't deployed yet.",
        "the Compose file changed since revision 3",
        "Every expected container is running with the expected image."})
    EXPECT_TRUE(testing::showsText(tab, text)) << text;
  shot(&nav, "deployment-drift-git");
  QPushButton* compare = nullptr;
  for (auto* b : tab->findChildren<QPushButton*>())
    if (b->text() == "Compare deployed vs current") compare = b;
  ASSERT_TRUE(compare);
  QTest::mouseClick(compare, Qt::LeftButton);
  QWidget* side = nullptr;
  ASSERT_TRUE(spinUntil([&] {
    // The comparison opens as a window of its own, so it is looked for among the top-level widgets
    // by object name, and it must be visible.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->isVisible() && w->objectName() == "sideBySideDialog") side = w;
    return side != nullptr;
  }));
  shot(side, "deployment-drift-side-by-side");
  // A failed check says so under the button; the next one replaces it.
  f.routes["GET /api/deployments/d1/drift"] = {500, "agent offline", "text/plain"};
  // Checks again on the same tab, so the failure text has to replace a report that is already
  // shown.
  QTest::mouseClick(tab->checkButton(), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] {
    return testing::showsText(tab, "Drift check failed: ApiException(500): agent offline");
  }));
}

}  // namespace
}  // namespace vl::app
