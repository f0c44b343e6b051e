// The server screens against a scripted server, for what the real one cannot
// be steered into: refusals, load errors, a stream that ends or sends what it
// likes, time moving on, and the layouts at given widths.

#include <gtest/gtest.h>
#include <QApplication>
#include <QClipboard>
#include <QWebSocket>

#include "app/features/servers/add_server_dialog.h"
#include "app/features/servers/server_detail_screen.h"
#include "app/features/servers/server_list_screen.h"
#include "app/widgets/gui_test_util.h"

namespace vl::app {
namespace {

using namespace testing;
using std::chrono::seconds;

// Finds a dialog by type among the top-level windows, or returns null. Visibility matters because
// a closed dialog may still exist until its deferred deletion.
template <class D>
D* openDialogOf() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = dynamic_cast<D*>(w); d && d->isVisible()) return d;
  return nullptr;
}

// Builds the JSON for one resource reading. `std::to_string` writes six decimals, so 74.4 becomes
// 74.400000, which is still a valid JSON number.
std::string res(double cpu, double mem = 10, double disk = 20) {
  return R"({"cpuPercent":)" + std::to_string(cpu) + R"(,"memPercent":)" + std::to_string(mem) +
         R"(,"diskPercent":)" + std::to_string(disk) + "}";
}

// Wires a scripted server, a client, hand-fired tickers and a settable clock to one screen.
// Members are destroyed in reverse order, so `host` and its pages go before the clock, tickers,
// client and server they use; keep it declared after them.
struct Fixture {
  Fixture() {
    // The table is consulted while the test runs, so assigning a route later changes the next
    // answer without restarting anything.
    serveRoutes(server, routes);
    api.token = "t";
    // Sockets are kept in order of connection: index 0 is the first stream and index 1 the one
    // opened by a reconnect.
    server.onWebSocket = [this](QWebSocket* ws) { sockets.push_back(ws); };
  }
  // The LL suffix makes the multiplication 64-bit. `ago(30)` lies 30,000,000 microseconds before
  // the test clock, not before real time.
  Instant ago(int s) const { return Instant::fromMicros(clock.now.micros() - s * 1'000'000LL); }
  void advance(int s) { clock.now = Instant::fromMicros(clock.now.micros() + s * 1'000'000LL); }
  // A frame of the live stream at `t`.
  static QString frame(Instant t, double cpu, const std::string& containers = "[]") {
    // Only the CPU figure varies; memory and disk take the defaults of `res`, 10 and 20.
    return QString::fromStdString(R"({"resources":)" + res(cpu) + R"(,"containers":)" + containers +
                                  R"(,"updatedAt":")" + t.toIsoUtcMillis() + "\"}");
  }
  // Puts the list in a fresh navigator of fixed size, so layouts don't depend on the desktop. A
  // second call would destroy the earlier navigator and its pages, leaving old references
  // dangling.
  ServerListScreen& list(bool admin) {
    host = std::make_unique<Navigator>();
    auto* screen = new ServerListScreen(&api, admin, manualEnv(tickers, clock));
    host->setFirstPage(screen);
    host->resize(1280, 800);
    host->show();
    listScreen = screen;
    return *screen;
  }
  ServerDetailScreen& detail(bool admin) {
    host = std::make_unique<Navigator>();
    // A blank page lies underneath, so the detail page has something to pop back to and its result
    // can reach the callback.
    host->setFirstPage(new QWidget());
    auto* screen = new ServerDetailScreen(&api, "s1", "alpha", admin, manualEnv(tickers, clock));
    host->push(screen, [this](std::optional<QVariant> r) { popped = r; });
    host->resize(1280, 800);
    host->show();
    detailScreen = screen;
    return *screen;
  }
  FakeServer server;
  RouteTable routes;
  ApiClient api{server.baseUrl()};
  ManualTickers tickers;
  TestClock clock;
  std::unique_ptr<Navigator> host;
  ServerListScreen* listScreen = nullptr;
  ServerDetailScreen* detailScreen = nullptr;
  std::vector<QWebSocket*> sockets;
  // The outer optional tells whether the page was popped at all, the inner one whether it was
  // popped with a result.
  std::optional<std::optional<QVariant>> popped;
};

// Walks one list from a failed load through a retry to a ticked refresh, then covers it with
// another page. The later steps reuse the card pointers taken in the middle.
TEST(ServerList, LoadErrorRetryCardsSummaryAndInPlaceRefresh) {
  Fixture f;
  f.routes["GET /api/servers"] = {500, R"({"error":"database down"})"};
  auto& list = f.list(true);
  spinUntil([&] { return !list.loading(); });
  ASSERT_TRUE(list.stateMessage());
  EXPECT_EQ(list.stateMessage()->spec().title, "Couldn't load servers");
  EXPECT_TRUE(list.summaryTexts().isEmpty());

  f.routes["GET /api/servers"] = {
      200, "[" + serverJson("s1", "alpha", "online", f.ago(30), res(74.4)) + "," +
               serverJson("s2", "beta", "online", f.ago(240), res(89.4, 89.5, 120)) + "," +
               serverJson("s3", "gamma", "online", std::nullopt) + "]"};
  list.stateMessage()->actionButton()->click();
  // Waits for `servers()` rather than for `loading()` to end, since a stored error also counts as
  // loaded.
  spinUntil([&] { return list.servers() != nullptr; });
  // "alpha" reported 30 s ago and counts as online, "beta" 240 s ago and counts as disconnected
  // despite its stored "online". "gamma" never reported, so it appears only in the total.
  EXPECT_EQ(list.summaryTexts(), (QStringList{"1 online", "1 disconnected", "3 total"}));

  ServerCard* a = list.cardFor("s1");
  ServerCard* b = list.cardFor("s2");
  ServerCard* c = list.cardFor("s3");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->pill()->label(), "Online");
  EXPECT_EQ(a->meter(0)->look().tone, StatusTone::healthy);
  EXPECT_EQ(a->meter(0)->valueLabel()->text(), "74%");
  EXPECT_FALSE(a->menu()->canRemove());
  EXPECT_EQ(a->menu()->entryNote(), "Only disconnected servers can be removed");
  EXPECT_EQ(a->seen()->text(), "Seen 30 s ago");
  // Disconnected: dimmed meters, removable; the tones of the figures still apply to the text.
  EXPECT_EQ(b->pill()->label(), "Disconnected");
  EXPECT_TRUE(b->menu()->canRemove());
  EXPECT_TRUE(b->menu()->entryNote().isEmpty());
  EXPECT_EQ(b->meter(0)->look().valueColor, kMutedColor);
  EXPECT_EQ(b->meter(2)->valueLabel()->text(), "120%");
  // The text keeps the reported 120% while the bar stops at its full width.
  EXPECT_DOUBLE_EQ(b->meter(2)->look().fill, 1.0);
  EXPECT_EQ(b->seen()->text(), "Seen 4 min ago");
  // These two calls pin the boundary between warning and failed: 89.4 is still below it, 89.5 is
  // past it.
  EXPECT_EQ(usageMeterLook(89.4, false).tone, StatusTone::warning);
  EXPECT_EQ(usageMeterLook(89.5, false).tone, StatusTone::failed);
  EXPECT_EQ(c->pill()->label(), "Waiting for agent");
  EXPECT_TRUE(c->noResources()->isVisibleTo(c));
  EXPECT_EQ(c->seen()->text(), "Never reported");

  // The tick refreshes in place: the same cards, now with the new figures.
  f.routes["GET /api/servers"] = {
      200, "[" + serverJson("s1", "alpha", "online", f.ago(5), res(95)) + "," +
               serverJson("s3", "gamma", "online", std::nullopt) + "]"};
  // Counted before the tick, so the check below proves that one tick makes exactly one request.
  size_t n = f.server.count("GET /api/servers");
  f.tickers.fire(ServerListScreen::kRefreshPeriod);
  // The new answer leaves out "s2", so the disappearance of its card shows that the answer has
  // been applied and not merely sent.
  spinUntil([&] { return list.cardFor("s2") == nullptr; });
  EXPECT_EQ(f.server.count("GET /api/servers"), n + 1);
  // Compares pointers, not contents: a rebuilt card with the same figures would fail here.
  EXPECT_EQ(list.cardFor("s1"), a);
  EXPECT_EQ(a->meter(0)->look().tone, StatusTone::failed);

  // Covered by another page, ticks do nothing.
  f.host->push(new QWidget());
  f.tickers.fire(ServerListScreen::kRefreshPeriod);
  // Lets pending events run first, so an unwanted request would have a chance to show up in the
  // count.
  drain();
  EXPECT_EQ(f.server.count("GET /api/servers"), n + 1);
}

// Checks both sides of each breakpoint: 679 gives one column and 680 two, 1079 still two and 1080
// three.
TEST(ServerList, ColumnsByUsableWidth) {
  Fixture f;
  f.routes["GET /api/servers"] = {200, "[" + serverJson("s1", "a", "online", f.ago(1)) + "," +
                                           serverJson("s2", "b", "online", f.ago(1)) + "," +
                                           serverJson("s3", "c", "online", f.ago(1)) + "]"};
  auto& list = f.list(true);
  spinUntil([&] { return list.servers() != nullptr; });
  for (auto [usable, cols] : {std::pair{679, 1}, {680, 2}, {1079, 2}, {1080, 3}}) {
    // Width the host so the grid's viewport is the usable width plus 32.
    for (int i = 0; i < 3; ++i) {
      // Corrects the window by the viewport's error: for 680 the target is 712, so a viewport of
      // 1200 gives a delta of -488. It is repeated because a new layout can change how much of the
      // window the viewport gets; once the width fits, the delta is 0.
      int delta = usable + 32 - list.scrollArea()->viewport()->width();
      f.host->resize(f.host->width() + delta, 800);
      drain();
    }
    // Stops the test if the corrections did not settle, since a column count at another width
    // would prove nothing.
    ASSERT_EQ(list.scrollArea()->viewport()->width(), usable + 32);
    EXPECT_EQ(list.columns(), cols) << usable;
  }
}

// Compares roles on the same empty list, then checks that a viewer's card lacks the menu but still
// offers Deploy.
TEST(ServerList, ViewerHasNoMenuNoAddServer) {
  Fixture f;
  f.routes["GET /api/servers"] = {200, "[]"};
  auto& list = f.list(false);
  spinUntil([&] { return !list.loading(); });
  ASSERT_TRUE(list.stateMessage());
  EXPECT_EQ(list.stateMessage()->spec().title, "No servers yet");
  EXPECT_EQ(list.stateMessage()->actionButton(), nullptr);
  // The button may be missing or merely hidden; either satisfies the rule that a viewer can't see
  // it.
  EXPECT_FALSE(list.appBarAction() && list.appBarAction()->isVisible());
  EXPECT_FALSE(list.fab() && list.fab()->isVisible());

  f.routes["GET /api/servers"] = {
      200, "[" + serverJson("s1", "alpha", "offline", f.ago(400), res(1)) + "]"};
  list.refresh();
  spinUntil([&] { return list.cardFor("s1") != nullptr; });
  EXPECT_EQ(list.cardFor("s1")->menu(), nullptr);
  EXPECT_TRUE(list.cardFor("s1")->deployButton()->isVisible());

  // An admin's empty list offers "Add server".
  Fixture g;
  g.routes["GET /api/servers"] = {200, "[]"};
  auto& admin = g.list(true);
  spinUntil([&] { return !admin.loading(); });
  ASSERT_TRUE(admin.stateMessage() && admin.stateMessage()->actionButton());
  EXPECT_EQ(admin.stateMessage()->actionButton()->text(), "Add server");
}

// Opens the dialog twice, first with a refused token and then with a granted one, to show that an
// error leaves no command and that a token yields one to copy.
TEST(AddServer, TokenRefusedShowsNoCommandCopyPutsCommand) {
  Fixture f;
  f.routes["POST /api/servers/enroll-token"] = {403, R"({"error":"admin access required"})"};
  QWidget parent;
  parent.resize(1280, 800);
  parent.show();
  openDialog(new AddServerDialog(&f.api, &parent), {});
  auto* d = openDialogOf<AddServerDialog>();
  ASSERT_TRUE(d);
  // Holds right after opening because the reply can only be handled once the event loop runs,
  // which `spinUntil` does next.
  EXPECT_TRUE(d->loading());
  spinUntil([&] { return !d->loading(); });
  EXPECT_TRUE(d->errorLabel()->text().startsWith(
      R"(Failed to generate token: ApiException(403): {"error":"admin access required"})"))
      << d->errorLabel()->text().toStdString();
  EXPECT_TRUE(d->errorLabel()->isVisible());
  EXPECT_FALSE(d->commandView()->isVisible());
  EXPECT_TRUE(d->command().isEmpty());
  d->closeButton()->click();
  drain();
  EXPECT_EQ(openDialogOf<AddServerDialog>(), nullptr);

  f.routes["POST /api/servers/enroll-token"] = {
      200, R"({"token":"tok123","expiresAt":"2026-03-05T10:00:00Z","installHint":"x"})"};
  openDialog(new AddServerDialog(&f.api, &parent), {});
  d = openDialogOf<AddServerDialog>();
  spinUntil([&] { return d->token().has_value(); });
  d->setPlatform("macOS");
  d->setRuntime("podman");
  // Platform and runtime are chosen after the token arrived, so the command must be rebuilt from
  // the token already held.
  EXPECT_TRUE(d->commandText().endsWith("--token=tok123 --runtime=podman"));
  d->copyButton()->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), d->commandText());
  EXPECT_EQ(snackBarHost(d)->history().back(), "Copied install command");
  // One token per opening: the choices made no other request.
  EXPECT_EQ(f.server.count("POST /api/servers/enroll-token"), 2u);
  d->closeButton()->click();
  drain();
}

// Adds the routes a detail page needs. The heartbeat is `hbAgo` seconds old, and an empty value
// makes a server that never reported. Tests may replace a route before calling `detail`.
struct DetailFixture : Fixture {
  DetailFixture(const std::string& status = "online", std::optional<int> hbAgo = 30) {
    std::string sv =
        serverJson("s1", "alpha", status, hbAgo ? std::optional(ago(*hbAgo)) : std::nullopt);
    // Cutting the last character works only while `serverJson` returns an object ending in its
    // brace; the text appended below closes it again.
    sv.pop_back();  // the closing brace: the detail adds its containers
    routes["GET /api/servers/s1"] = {
        200,
        sv + R"(,"containers":[{"containerId":")" + std::string(64, 'c') +
            R"(","name":"web","state":"running","image":"busybox","status":"Up 2 minutes"}]})"};
    routes["GET /api/servers/s1/metrics"] = {200, "[]"};
  }
};

// Covers how the stream and the stored history merge. The metrics reply is held back so that live
// frames arrive first, which is the order that could lose or duplicate samples.
TEST(ServerDetail, FirstMessageRuleStreamEndAndReconnect) {
  DetailFixture f;
  f.routes["GET /api/servers/s1/metrics"] = {
      200,
      R"([{"recordedAt":")" + f.ago(30).toIsoUtcMillis() +
          R"(","cpuPercent":5,"memPercent":6,"diskPercent":7}])",
      "application/json", true};
  auto& d = f.detail(true);
  // Waits for both the detail and the socket, as they arrive independently and `sockets[0]` is
  // used below.
  spinUntil([&] { return d.detailLoaded() && f.sockets.size() == 1; });
  EXPECT_TRUE(d.loadingHistory());
  EXPECT_EQ(d.fact("Platform"), "linux/amd64");
  EXPECT_EQ(d.fact("ID"), "s1");
  ASSERT_EQ(d.containerRows().size(), 1u);
  EXPECT_EQ(d.pill()->label(), "Online");

  // The stored state first: containers replaced, no sample, heartbeat unmoved.
  f.sockets[0]->sendTextMessage(Fixture::frame(f.clock.now, 1, "[]"));
  // Emptied rows are the visible sign that the message was handled; without this wait the checks
  // for "no sample" would pass too early.
  spinUntil([&] { return d.containerRows().empty(); });
  EXPECT_TRUE(d.state().history().empty());
  EXPECT_EQ(d.state().lastUpdate(), f.ago(30));
  // Live frames around the history's last sample, then the history arrives.
  f.sockets[0]->sendTextMessage(Fixture::frame(f.ago(40), 2));
  f.sockets[0]->sendTextMessage(Fixture::frame(f.ago(10), 3));
  spinUntil([&] { return d.state().history().size() == 2; });
  // Clearing the flag makes later requests answer at once, which the reload after reconnecting
  // needs; `releaseHeld` then sends the reply already waiting.
  f.routes["GET /api/servers/s1/metrics"].hold = false;
  f.server.releaseHeld();
  spinUntil([&] { return !d.loadingHistory(); });
  ASSERT_EQ(d.state().history().size(), 2u);  // fetched 30 s ago, then the live one 10 s ago
  EXPECT_EQ(d.state().history()[0].cpuPercent, 5);
  EXPECT_EQ(d.state().history()[1].cpuPercent, 3);
  EXPECT_EQ(d.containersCount()->text(), "0");
  EXPECT_TRUE(showsText(&d, "No containers on this server yet. Use Deploy app to start one."));

  // The stream ends: paused, stale; "Reconnect" opens a new one and reloads the history.
  f.sockets[0]->close();
  spinUntil([&] { return d.bannerTitle() == "Live updates paused"; });
  EXPECT_EQ(d.state().streamError(), "connection closed");
  EXPECT_EQ(d.metricCard(0)->model().pill->label, "Stale");
  size_t history = f.server.count("GET /api/servers/s1/metrics");
  ASSERT_TRUE(d.bannerAction());
  EXPECT_EQ(d.bannerAction()->text(), "Reconnect");
  d.bannerAction()->click();
  // The new socket and the reloaded history finish in no fixed order, so both are awaited before
  // counting requests.
  spinUntil([&] { return f.sockets.size() == 2 && !d.loadingHistory(); });
  EXPECT_EQ(f.server.count("GET /api/servers/s1/metrics"), history + 1);
  EXPECT_EQ(d.bannerTitle(), "");
  // The new stream's first message again counts as the stored state.
  f.sockets[1]->sendTextMessage(Fixture::frame(f.clock.now, 9));
  // The stream error clears once the new stream delivers a message, so this shows that the frame
  // was handled before the last update is compared.
  spinUntil([&] { return !d.state().streamError(); });
  drain();
  // The frame carried the current time, yet the last update stays at the live frame from 10 s ago.
  EXPECT_EQ(d.state().lastUpdate(), f.ago(10));
}

// Drives the page by clock and ticks alone to show that it ages without new data, then checks the
// range request and the layout breakpoint.
TEST(ServerDetail, TimeMovesOnRangesAndLayout) {
  DetailFixture f;
  auto& d = f.detail(true);
  spinUntil([&] { return d.detailLoaded() && f.sockets.size() == 1; });
  // The first frame counts as stored state and adds no sample; only the second one does, so the
  // history is awaited with size 1.
  f.sockets[0]->sendTextMessage(Fixture::frame(f.clock.now, 1));
  f.sockets[0]->sendTextMessage(
      Fixture::frame(f.clock.now, 2, R"([{"containerId":"c1","name":"web","state":"running"}])"));
  spinUntil([&] { return d.state().history().size() == 1; });
  EXPECT_FALSE(d.menu()->canRemove());
  EXPECT_EQ(d.menu()->entryNote(), "Only disconnected servers can be removed");

  // 181 s without a frame: at the next tick the page reads disconnected.
  f.advance(181);
  // Moving the clock alone repaints nothing; the render tick makes the page compute its status
  // again. 181 s also reads as "3 min ago" in the container row below.
  f.tickers.fire(ServerDetailScreen::kRenderPeriod);
  EXPECT_EQ(d.pill()->label(), "Disconnected");
  EXPECT_EQ(d.bannerTitle(), "Server disconnected");
  EXPECT_TRUE(d.menu()->canRemove());
  ASSERT_EQ(d.containerRows().size(), 1u);
  auto* pill = d.containerRows()[0]->findChild<StatusPill*>("containerPill");
  EXPECT_EQ(pill->label(), "Unknown");
  EXPECT_TRUE(showsText(d.containerRows()[0], "Was running · 3 min ago"));

  // Ranges: the request's since and the cards' window.
  d.selectRange(seconds(21600));
  spinUntil([&] { return !d.loadingHistory(); });
  EXPECT_NE(f.server.requests.back().requestLine.find("since=6h"), std::string::npos)
      << f.server.requests.back().requestLine;
  EXPECT_EQ(d.rangeSelector()->selected(), 2);

  // One row of metric cards from 720.
  for (auto [width, row] : {std::pair{720, true}, {719, false}}) {
    for (int i = 0; i < 3; ++i) {
      // Steers the width of the cards' parent, not of the window, by the same repeated correction
      // as in the column test.
      int delta = width - d.metricCard(0)->parentWidget()->width();
      f.host->resize(f.host->width() + delta, 800);
      drain();
    }
    ASSERT_EQ(d.metricCard(0)->parentWidget()->width(), width);
    EXPECT_EQ(d.metricCardsInOneRow(), row) << width;
  }
}

// Shows first that a viewer gets no administrative controls, then follows an admin's removal from
// menu to popped page.
TEST(ServerDetail, ViewerAndOneRemovalAtATime) {
  {
    DetailFixture f;
    auto& d = f.detail(false);
    spinUntil([&] { return d.detailLoaded(); });
    EXPECT_EQ(d.menu(), nullptr);
    EXPECT_FALSE(d.appBarAction() && d.appBarAction()->isVisible());
    EXPECT_FALSE(d.fab() && d.fab()->isVisible());
  }
  // Status "removed" without a heartbeat gives a server that can be removed from the start, with
  // no need to move the clock.
  DetailFixture f("removed", std::nullopt);
  f.routes["DELETE /api/servers/s1"] = {204, ""};
  auto& d = f.detail(true);
  spinUntil([&] { return d.detailLoaded(); });
  EXPECT_EQ(d.pill()->label(), "Removed");
  EXPECT_EQ(d.heartbeatLabel()->text(), "No heartbeat received yet");
  EXPECT_TRUE(showsText(&d, "The agent on this server hasn't reported yet."));
  ASSERT_TRUE(d.menu()->canRemove());
  d.menu()->choose();
  // The second choice comes before any answer. The first has already turned the entry off, so
  // `choose` returns without opening another dialog.
  d.menu()->choose();
  drain();
  EXPECT_TRUE(d.removing());
  EXPECT_FALSE(d.menu()->canRemove());
  int dialogs = 0;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == "removeServerDialog" && w->isVisible()) ++dialogs;
  EXPECT_EQ(dialogs, 1);
  // The lambda returns null when no such dialog is visible; the cast passes null on, and the
  // assertion below stops the test before it is used.
  auto* dialog = dynamic_cast<AppDialog*>([] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == "removeServerDialog" && w->isVisible()) return w;
    return static_cast<QWidget*>(nullptr);
  }());
  ASSERT_TRUE(dialog);
  dialog->answer(true);
  // The page pops only after the reply to the DELETE, so waiting for the pop also covers the
  // request counted next.
  spinUntil([&] { return f.popped.has_value(); });
  EXPECT_EQ(f.server.count("DELETE /api/servers/s1"), 1u);
  // Reaching this point proves the pop; the inner optional must hold a value too, and that value
  // must be true to tell the page beneath that the server was removed.
  ASSERT_TRUE(*f.popped);
  EXPECT_TRUE((*f.popped)->toBool());
}

}  // namespace
}  // namespace vl::app
