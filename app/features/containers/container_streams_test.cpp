// The container stream tabs against the fake server, for the states the real
// server cannot be steered into: refused streams, chunk errors, the line cap,
// merged deployments, the AI summary, a failed shell, replaced connections;
// plus the logs and resources screenshots with fixed content.

#include <QCheckBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "app/features/containers/container_logs_screen.h"
#include "app/features/containers/container_resources_screen.h"
#include "app/features/containers/container_terminal_screen.h"
#include "app/features/containers/stream_test_util.h"
#include "app/widgets/gui_test_util.h"
#include "app/widgets/navigator.h"

namespace vl::app {
namespace {

using testing::buttonIn;
using testing::drain;
using testing::FakeServer;
using testing::openDialogNamed;
using testing::Response;
using testing::RouteTable;
using testing::serveRoutes;
using testing::shoot;
using testing::spinUntil;

std::string chunk(int from, int to, const std::string& id = "c1aaaaaaaaaa") {
  nlohmann::json lines = nlohmann::json::array();
  for (int i = from; i < to; ++i)
    lines.push_back({{"containerId", id},
                     {"timestampUnixNano", 1797408000000000000LL},
                     {"message", "line " + std::to_string(i)}});
  return nlohmann::json{{"lines", lines}}.dump();
}

// One container sample as the server writes it.
std::string usage(const std::string& id, double cpu, double mem, int64_t used = 52428800,
                  int64_t pids = 3) {
  // The percentage is passed in and not worked out from the bytes, so a test that checks both must
  // choose matching values. The default use is 50 MB (50 × 1,048,576) of a 256 MB limit.
  return nlohmann::json{{"containerId", id},
                        {"recordedAt", "2026-12-16T08:00:00Z"},
                        {"cpuPercent", cpu},
                        {"memUsageBytes", used},
                        {"memLimitBytes", 268435456},
                        {"memPercent", mem},
                        {"netRxBytes", 1048576},
                        {"netTxBytes", 524288},
                        {"blockReadBytes", 4096},
                        {"blockWriteBytes", 8192},
                        {"pids", pids}}
      .dump();
}

// A live frame with these samples.
QString liveFrame(const std::vector<std::string>& stats) {
  std::string j = R"({"resources":{"cpuPercent":5,"memPercent":40,"diskPercent":30},)"
                  R"("containers":[],"containerStats":[)";
  // The samples are already JSON text, so they are joined by hand with a comma before each one but
  // the first. No samples gives an empty array, which is still a valid frame.
  for (size_t i = 0; i < stats.size(); ++i) j += (i ? "," : "") + stats[i];
  return QString::fromStdString(j + R"(],"updatedAt":"2026-12-16T08:00:00Z"})");
}

// The members depend on their order: the client's address comes from the server, so the server
// must be declared, and so built, before it. Tests change the routes after the constructor has
// handed them over, and later requests are answered from the changed table.
struct Fixture {
  Fixture() {
    serveRoutes(server, routes);
    // A default answer for the AI status; a test that wants the analysis overrides it before
    // making its screen.
    routes["GET /api/ai/status"] = {200, R"({"configured":false})"};
    api.token = "t";
  }
  FakeServer server;
  RouteTable routes;
  ApiClient api{server.baseUrl()};
};

// Each case sets the server's behaviour first and then makes a new screen, because the screen
// connects as soon as it is constructed, even when it is not shown.
TEST(ContainerLogsFake, RefusedStreamErrorsEndAndCap) {
  Fixture f;
  // Refused: the error stays after the end.
  f.server.acceptWebSockets = false;
  // With sockets refused, the request for the stream gets this ordinary HTTP error instead.
  f.routes["GET /api/servers/s1/containers/c1/logs/stream"] = {409, R"({"error":"agent offline"})"};
  {
    ContainerLogsScreen s(&f.api, "s1", "c1", "web", std::nullopt);
    ASSERT_TRUE(spinUntil([&] { return s.statusText().has_value(); }));
    // Events still queued after the failure run before the check, so a later end of the connection
    // would show if it replaced the error.
    drain();
    EXPECT_TRUE(s.statusText()->startsWith("Disconnected: ")) << s.statusText()->toStdString();
    // Nothing reconnects on its own: the strip says how to.
    EXPECT_TRUE(testing::showsText(&s, *s.statusText() + "\nPick a time range to reconnect"));
  }
  // Lines, then a chunk error: the lines stay, the error replaces the status, the end keeps it.
  f.server.acceptWebSockets = true;
  // Three frames in a fixed order: lines, an error without lines, the close. The close comes last
  // because it is the one that could overwrite the error.
  f.server.onWebSocket = [](QWebSocket* w) {
    w->sendTextMessage(QString::fromStdString(chunk(0, 3)));
    w->sendTextMessage(R"({"lines":[],"error":"engine: read failed"})");
    w->close();
  };
  {
    ContainerLogsScreen s(&f.api, "s1", "c1", "web", std::nullopt);
    ASSERT_TRUE(spinUntil([&] { return s.store().lines().size() == 3 && s.statusText(); }));
    // The close may arrive after the error is already on screen. Without this pause the check
    // could pass before the "Log stream ended" text had its chance to replace it.
    QTest::qWait(200);
    EXPECT_EQ(s.statusText(), QString("engine: read failed"));
    EXPECT_EQ(s.shownRows(), 3);
  }
  // A ranged stream that ends on screen: the strip saying so takes room above
  // the lines, and the last line is still the one in view.
  f.server.onWebSocket = [](QWebSocket* w) {
    // 300 lines are far more than a window 600 pixels high can show, so the view has to scroll.
    w->sendTextMessage(QString::fromStdString(chunk(0, 300)));
    w->close();
  };
  {
    ContainerLogsScreen s(&f.api, "s1", "c1", "web", std::nullopt);
    s.resize(900, 600);
    s.show();
    ASSERT_TRUE(spinUntil([&] { return s.statusText().has_value(); }));
    drain();
    QScrollBar* bar = s.view()->verticalScrollBar();
    // With nothing to scroll, value and maximum would both be 0 and the next check would pass
    // without proving anything.
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
  }
  // 5,003 lines in chunks keep the newest 5,000; the end says so.
  f.server.onWebSocket = [](QWebSocket* w) {
    // 26 frames: 25 of 200 lines, then one that starts at 5,000 and is cut by std::min to the last
    // three, 5,000 to 5,002.
    for (int i = 0; i < 5'003; i += 200)
      w->sendTextMessage(QString::fromStdString(chunk(i, std::min(i + 200, 5'003))));
    w->close();
  };
  ContainerLogsScreen s(&f.api, "s1", "c1", "web", std::nullopt);
  ASSERT_TRUE(spinUntil([&] { return s.statusText().has_value(); }));
  EXPECT_EQ(s.statusText(), QString("Log stream ended"));
  EXPECT_TRUE(testing::showsText(&s, "Log stream ended\nPick a time range to reconnect"));
  ASSERT_EQ(s.store().lines().size(), 5'000u);
  EXPECT_EQ(s.store().lines().front().message, "line 3");
  EXPECT_EQ(s.shownRows(), 5'000);
  // The first row shows its time before the message. The shared timestamp falls on a full minute,
  // hence the ":00".
  EXPECT_TRUE(s.shownText().section('\n', 0, 0).endsWith(":00 line 3"))
      << s.shownText().left(80).toStdString();
  // A search refilters what is held.
  s.searchField()->setText("line 4999");
  EXPECT_EQ(s.shownRows(), 1);
  s.regexButton()->click();
  EXPECT_EQ(s.searchField()->placeholderText(), "Search (regex)");
  s.searchField()->setText("5$");
  EXPECT_EQ(s.shownRows(), 500);
}

// A single screen connects three times: alone, combined with a second container, and alone again.
// The analysis first succeeds and then fails, so that the failure has an older result to clear
// away.
TEST(ContainerLogsFake, CombineAnalysisAndScreenshot) {
  Fixture f;
  f.routes["GET /api/ai/status"] = {200, R"({"configured":true})"};
  // The first two containers share a deployment and the third has none, so the dialog should offer
  // "db" alone: not the screen's own container, and not the unrelated one.
  f.routes["GET /api/containers"] = {
      200, R"([{"serverId":"s1","serverName":"alpha","containerId":"c1aaaaaaaaaa","name":"web",
        "image":"busybox","state":"running","status":"Up","deploymentId":"d1"},
       {"serverId":"s1","serverName":"alpha","containerId":"c2bbbbbbbbbb","name":"db",
        "image":"busybox","state":"running","status":"Up","deploymentId":"d1"},
       {"serverId":"s1","serverName":"alpha","containerId":"c3cccccccccc","name":"other",
        "image":"busybox","state":"running","status":"Up"}])"};
  f.routes["POST /api/servers/s1/containers/c1aaaaaaaaaa/logs/analyze"] = {
      200, R"({"summary":"The web container fails to reach its database on start.",
        "rootCause":"db is not accepting connections yet when web starts.",
        "recommendation":"Add a health check to db and start web once it passes."})"};
  // Every connection gets the same four lines, whatever its address asks for. Four rows after a
  // reconnect therefore mean that the old lines were dropped; keeping them would give eight.
  f.server.onWebSocket = [](QWebSocket* w) {
    const std::string merged = R"json({"lines":[
      {"containerId":"c1aaaaaaaaaa","timestampUnixNano":1797408001000000000,"message":"GET /health 200"},
      {"containerId":"c2bbbbbbbbbb","timestampUnixNano":1797408002000000000,"message":"WARNING: slow query (2.1 s)"},
      {"containerId":"c1aaaaaaaaaa","timestampUnixNano":1797408003000000000,"message":"ERROR connection refused: db:5432"},
      {"containerId":"c2bbbbbbbbbb","timestampUnixNano":1797408004000000000,"message":"ready to accept connections"}]})json";
    w->sendTextMessage(QString::fromStdString(merged));
  };
  ContainerLogsScreen s(&f.api, "s1", "c1aaaaaaaaaa", "web", std::string("d1"));
  s.resize(1280, 800);
  s.show();
  // The AI status and the log lines come over separate connections in either order, so both are
  // awaited before the button is checked.
  ASSERT_TRUE(spinUntil([&] { return s.aiAvailable().has_value() && s.shownRows() == 4; }));
  EXPECT_TRUE(s.analyzeButton()->isVisible());
  EXPECT_FALSE(s.combined());

  s.pickCombine();
  AppDialog* d = nullptr;
  ASSERT_TRUE(spinUntil([&] { return (d = openDialogNamed("combineDialog")); }));
  auto boxes = d->findChildren<QCheckBox*>();
  ASSERT_EQ(boxes.size(), 1u);  // only the other container of the deployment
  EXPECT_EQ(boxes[0]->text(), "db");
  boxes[0]->setChecked(true);
  buttonIn(d, "Apply")->click();
  // Applying the dialog takes effect by opening a new stream, so the new connection is awaited
  // along with its lines.
  ASSERT_TRUE(spinUntil([&] { return s.connects() == 2 && s.shownRows() == 4; }));
  EXPECT_TRUE(s.combined());
  // The address carries the full container id, while each merged row is prefixed with only its
  // first eight characters, "c2bbbbbb".
  EXPECT_TRUE(s.streamAddress().query().contains("with=c2bbbbbbbbbb"));
  EXPECT_TRUE(s.combineButton()->lit());
  EXPECT_TRUE(s.shownText().contains("c2bbbbbb WARNING: slow query"));

  s.analyze();
  ASSERT_TRUE(spinUntil([&] { return s.analysis().has_value(); }));
  EXPECT_TRUE(testing::showsText(&s, "AI summary"));
  EXPECT_TRUE(testing::showsText(&s, "Likely root cause"));
  shoot(&s, "container-logs");

  // Unticking every box reconnects without `with` and without prefixes.
  s.pickCombine();
  ASSERT_TRUE(spinUntil([&] { return (d = openDialogNamed("combineDialog")); }));
  // This is a new dialog, so its box is looked up again; the earlier pointers belong to the one
  // already answered.
  d->findChildren<QCheckBox*>()[0]->setChecked(false);
  buttonIn(d, "Apply")->click();
  ASSERT_TRUE(spinUntil([&] { return s.connects() == 3 && s.shownRows() == 4; }));
  EXPECT_FALSE(s.combined());
  EXPECT_FALSE(s.streamAddress().query().contains("with="));

  // A failed analysis leaves no panel.
  f.routes["POST /api/servers/s1/containers/c1aaaaaaaaaa/logs/analyze"] = {
      503, R"({"error":"model unavailable"})"};
  s.analyze();
  SnackBarHost* snacks = snackBarHost(&s);
  // Both conditions are needed: the request has to be over, and its message has to have reached
  // the history.
  ASSERT_TRUE(spinUntil([&] { return !s.analysing() && !snacks->history().empty(); }));
  EXPECT_TRUE(snacks->history().back().startsWith("AI analysis failed: "));
  // The earlier summary was on screen until now, so this shows that a failed run removes the old
  // result too.
  EXPECT_FALSE(s.analysis());

  // Without a deployment nothing can be merged; without AI no button.
  f.routes["GET /api/ai/status"] = {200, R"({"configured":false})"};
  ContainerLogsScreen loose(&f.api, "s1", "c3cccccccccc", "other", std::nullopt);
  loose.show();
  // A value here means that the status has been answered, even if the answer is no. Without this
  // wait the button could be hidden just because nothing had arrived yet.
  ASSERT_TRUE(spinUntil([&] { return loose.aiAvailable().has_value(); }));
  EXPECT_FALSE(loose.analyzeButton()->isVisible());
  loose.pickCombine();
  SnackBarHost* looseSnacks = snackBarHost(&loose);
  // With no deployment given, pickCombine() ends in a message instead of a dialog.
  ASSERT_TRUE(spinUntil([&] { return !looseSnacks->history().empty(); }));
  EXPECT_EQ(looseSnacks->history().back(), "No other containers found in this deployment");
}

// The server sides of the connections are kept in order of arrival: peers[0] is the first session,
// peers[1] the one after the button, and peers[2] the one that replaces it while it is still open.
TEST(ContainerTerminalFake, SessionEndReconnectAndReplacedConnection) {
  Fixture f;
  // Guarded pointers turn null when their socket is deleted, so a test that keeps old connections
  // can ask whether one still exists.
  std::vector<QPointer<QWebSocket>> peers;
  std::vector<QString> received;
  f.server.onWebSocket = [&](QWebSocket* w) {
    peers.push_back(w);
    // Text and binary frames go into one list, so their order to each other is kept. Binary ones
    // are marked with "bin:" to tell keystrokes from control messages.
    QObject::connect(w, &QWebSocket::textMessageReceived, w,
                     [&](const QString& t) { received.push_back(t); });
    QObject::connect(w, &QWebSocket::binaryMessageReceived, w,
                     [&](const QByteArray& b) { received.push_back("bin:" + QString(b)); });
    // The letter é is the two bytes C3 A9 in UTF-8, split here over two frames. The screen has to
    // hold the first byte until the second arrives; decoding each frame alone would give broken
    // characters.
    w->sendBinaryMessage("\xc3");
    w->sendBinaryMessage("\xa9 ok\r\n$ ");
  };
  ContainerTerminalScreen t(&f.api, "s1", "c1", "web", false);
  t.resize(800, 500);
  t.show();
  // The carriage return and line feed become one line break, and the blank after the "$" is not
  // part of the buffer's text.
  ASSERT_TRUE(spinUntil([&] { return t.buffer().toString() == QString("é ok\n$"); }));
  t.flushOutput();
  EXPECT_EQ(t.shownText(), QString("é ok\n$"));
  EXPECT_EQ(t.titleLabel()->text(), "exec — web");
  // The size in cells goes out once the stream is open.
  ASSERT_TRUE(t.lastGrid());
  ASSERT_TRUE(spinUntil([&] { return !received.empty(); }));
  // The size is a text frame, so it has no "bin:" mark, and it must come before any keystroke.
  EXPECT_EQ(received.front(), resizeFrame(*t.lastGrid()));
  // Return on an empty field still has to send a line break, as in any terminal.
  t.input()->setText("");
  QTest::keyClick(t.input(), Qt::Key_Return);
  t.sendCtrlC();
  // Expected are the size, the line break and the control character, in that order. The fixed
  // indexes below rely on a single size message having gone out first.
  ASSERT_TRUE(spinUntil([&] { return received.size() >= 3; }));
  EXPECT_EQ(received[1], "bin:\n");
  EXPECT_EQ(received[2], QString("bin:") + QChar(3));

  // The server's error ends the session; the connection's end keeps the text.
  peers[0]->sendTextMessage(R"({"done":true,"exitCode":0,"error":"exec failed: no shell"})");
  peers[0]->close();
  ASSERT_TRUE(spinUntil([&] { return t.ended(); }));
  // The close follows the error message, and this pause gives it time to try to change the status.
  QTest::qWait(200);
  // The message carries exit code 0 as well as an error; the error is what gets shown.
  EXPECT_EQ(t.statusText(), QString("Session ended: exec failed: no shell"));
  EXPECT_FALSE(t.input()->isEnabled());
  EXPECT_FALSE(t.ctrlCButton()->isVisible());
  EXPECT_TRUE(t.reconnectButton()->isVisible());

  t.reconnectButton()->click();
  // The server greets each connection with the same text. An exact match means that the buffer was
  // emptied first, since otherwise the greeting would stand there twice.
  ASSERT_TRUE(spinUntil([&] { return peers.size() == 2 && t.buffer().toString() == "é ok\n$"; }));
  EXPECT_FALSE(t.ended());
  EXPECT_TRUE(t.input()->isEnabled());
  // A replaced connection's frames reach nothing.
  t.reconnect();
  ASSERT_TRUE(spinUntil([&] { return peers.size() == 3 && t.buffer().toString() == "é ok\n$"; }));
  // The old socket may already be gone, in which case there is nothing to send and the check below
  // holds anyway.
  if (peers[1]) peers[1]->sendBinaryMessage("stale");
  QTest::qWait(200);
  EXPECT_FALSE(t.buffer().toString().contains("stale"));

  // A refused shell: "Disconnected: …", Reconnect offered.
  f.server.acceptWebSockets = false;
  f.routes["GET /api/servers/s1/exec"] = {403, R"({"error":"forbidden"})"};
  // A host shell has no container, so the id is empty and the address goes straight from the
  // server to exec.
  ContainerTerminalScreen host(&f.api, "s1", "", "alpha", true);
  // A session that never opened counts as ended too, which is what makes Reconnect available.
  ASSERT_TRUE(spinUntil([&] { return host.ended(); }));
  EXPECT_TRUE(host.statusText()->startsWith("Disconnected: "));
  EXPECT_EQ(host.titleLabel()->text(), "Host shell — alpha");
  EXPECT_TRUE(host.streamAddress().path().endsWith("/api/servers/s1/exec"));
}

TEST(ContainerResourcesFake, NotRunningLiveFramesAndInsights) {
  Fixture f;
  // The last field makes the server hold its reply until releaseHeld(), so the loading text can be
  // checked without racing the answer.
  f.routes["GET /api/servers/s1/containers/c1/metrics"] = {200, "[]", "application/json", true};
  f.routes["POST /api/servers/s1/containers/c1/inspect"] = {500, R"({"error":"boom"})"};
  f.routes["GET /api/servers/s1/containers/c1/insights"] = {500, R"({"error":"no history"})"};
  {
    ContainerResourcesScreen stopped(&f.api, "s1", "c1", "exited",
                                     f.api.inspectContainer("s1", "c1"));
    // Waits until the request has really reached the server; releasing earlier would find nothing
    // to release.
    ASSERT_TRUE(spinUntil([&] { return f.server.heldCount() == 1; }));
    EXPECT_EQ(stopped.placeholderText(), QString("Loading…"));
    f.server.releaseHeld();
    ASSERT_TRUE(spinUntil([&] { return !stopped.loading(); }));
    EXPECT_EQ(stopped.placeholderText(), QString(kNotRunningText));
    // A failed inspection still asks for insights, without limits.
    ASSERT_TRUE(spinUntil([&] { return !stopped.insightsPanel()->loading(); }));
    // The " HTTP" directly after the path shows that the request had no query, and so no limits.
    EXPECT_EQ(f.server.count("GET /api/servers/s1/containers/c1/insights HTTP"), 1u);
  }

  // History, then live frames: only this container's first entry counts.
  std::string history = "[";
  // The values vary but are the same on every run, which keeps the screenshot steady: the CPU
  // stays within 20 to 79 (20, 57, 34 and so on) and the memory within 18 to 24 percent.
  for (int i = 0; i < 40; ++i)
    history += (i ? "," : "") + usage("c1", 20 + (i * 37) % 60, 18 + (i % 7));
  history += "]";
  // Replaces the held reply, so this screen gets its history without a release.
  f.routes["GET /api/servers/s1/containers/c1/metrics"] = {200, history};
  f.routes["POST /api/servers/s1/containers/c1/inspect"] = {
      200, R"({"containerId":"c1","env":[],"image":"busybox","nanoCpus":500000000,
        "memoryLimitBytes":268435456})"};
  f.routes["GET /api/servers/s1/containers/c1/insights"] = {
      200,
      R"({"stats":{"sampleCount":240,"from":"2026-12-16T06:00:00Z","to":"2026-12-16T08:00:00Z"},
        "anomalies":[{"metric":"cpu","kind":"spike","severity":"warning",
          "message":"CPU reached 3.2× its baseline twice in the last hour."}],
        "recommendations":[{"resource":"memory","action":"decrease","severity":"low","current":268435456,
          "suggested":134217728,"message":"Peak use was 61 MB; half the limit leaves room."}],
        "suggestedLimits":{"nanoCpus":500000000,"memoryLimitBytes":134217728,
          "memoryReservationBytes":0,"pidsLimit":0},
        "openAlerts":[]})"};
  QPointer<QWebSocket> peer;
  f.server.onWebSocket = [&](QWebSocket* w) { peer = w; };
  // Declared before the screen because the callback writes to it by reference. The callback also
  // reports back with done(false), so the screen is told that the limits were not applied.
  std::optional<ResourceLimits> reviewed;
  ContainerResourcesScreen s(&f.api, "s1", "c1", "running", f.api.inspectContainer("s1", "c1"),
                             [&](const ResourceLimits& l, std::function<void(bool)> done) {
                               reviewed = l;
                               done(false);
                             });
  s.resize(1280, 800);
  s.show();
  // History, live socket and insights arrive independently. A frame sent before the history was in
  // could not be told apart by the counts of 40 and 41 below.
  ASSERT_TRUE(spinUntil([&] { return !s.loading() && peer && s.insightsPanel()->insights(); }))
      << s.loading() << " " << bool(peer) << " "
      << (s.insightsPanel()->error() ? s.insightsPanel()->error()->toString() : "");
  EXPECT_EQ(s.cpu().values().size(), 40u);
  // The half core from the inspection, 500,000,000 billionths, is passed on, and the "&" shows
  // that another parameter follows it.
  EXPECT_EQ(f.server.count("GET /api/servers/s1/containers/c1/insights?nanoCpus=500000000&"), 1u);
  peer->sendTextMessage(
      liveFrame({usage("other", 99, 1), usage("c1", 150, 23.4, 62914560, 4), usage("c1", 1, 1)}));
  // The frame holds three samples but may add just one point. A last value of 99 would mean that
  // another container's sample was taken, and 1 that the second entry for this one was.
  ASSERT_TRUE(spinUntil([&] { return s.cpu().values().size() == 41; }));
  EXPECT_EQ(s.cpu().values().back(), 150);
  // 100 percent stands for one full core, so 150 reads as 1.50 cores.
  EXPECT_EQ(s.cpuChart()->valueText(), "1.50 cores");
  // 62,914,560 bytes divided by 1,048,576 is 60, and the limit of 268,435,456 bytes gives 256.
  EXPECT_TRUE(spinUntil([&] { return testing::showsText(&s, "60 MB / 256 MB"); }));
  // A frame that says nothing about this container must add no point, not even a zero.
  peer->sendTextMessage(liveFrame({}));
  QTest::qWait(100);
  EXPECT_EQ(s.cpu().values().size(), 41u);
  EXPECT_TRUE(spinUntil([&] { return testing::showsText(&s, "CPU spike"); }));
  EXPECT_TRUE(spinUntil([&] { return testing::showsText(&s, "Memory limit: 256 MB → 128 MB"); }));
  QPushButton* review = buttonIn(&s, "Review & apply");
  ASSERT_TRUE(review);
  review->click();
  // Checked straight after the click without waiting, so the callback has to run within it.
  ASSERT_TRUE(reviewed);
  EXPECT_EQ(reviewed->memoryLimitBytes, 134217728);
  shoot(&s, "container-resources");
  // Closing from the server's side ends only the live updates; the status text is the sign of it.
  peer->close();
  ASSERT_TRUE(spinUntil([&] { return s.statusText().has_value(); }));
  EXPECT_EQ(s.statusText(), QString("Live updates disconnected"));
}

}  // namespace
}  // namespace vl::app
