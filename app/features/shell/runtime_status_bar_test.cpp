// The runtime status bar against a scripted server list: first paint, an
// empty fleet, the selection rule, stale heartbeats, figures, failed polls
// and polls slower than the timer.

#include <gtest/gtest.h>

#include "app/features/shell/runtime_status_bar.h"
#include "app/widgets/gui_test_util.h"
#include "app/widgets/layout_audit.h"

namespace vl::app {
namespace {

using namespace testing;

// Drives a real RuntimeStatusBar on hand-fired ticks and a settable clock, so no test waits out
// the ten-second period. A test fills the route table, calls make(), waits for the first answer,
// then swaps the route and calls poll() to show the bar a changed fleet. The route must be in
// place before make(), because the bar sends its first request without a tick. Members are
// destroyed in reverse order, so the bar goes before the clock, tickers and client it was built
// with.
struct BarFixture {
  BarFixture() {
    serveRoutes(server, routes);
    api.token = "t";
  }
  RuntimeStatusBar& make(bool admin = true) {
    bar = std::make_unique<RuntimeStatusBar>(
        &api, admin, [this](const Server& s) { opened.push_back(s.id); },
        manualEnv(tickers, clock));
    bar->resize(1280, 32);
    bar->show();
    return *bar;
  }
  // Runs one whole poll: the count shows that the request arrived, and refreshing() that its
  // answer was handled. Call it with no refresh running, since a tick during one is skipped and
  // the count would never reach n + 1.
  void poll() {
    size_t n = server.count("GET /api/servers");
    tickers.fire(RuntimeStatusBar::kPollPeriod);
    spinUntil([&] { return server.count("GET /api/servers") == n + 1 && !bar->refreshing(); });
  }
  // Heartbeat times are taken from the test clock, not the wall clock, so an age stays exact
  // however slowly the test runs.
  Instant ago(int seconds) const {
    return Instant::fromMicros(clock.now.micros() - seconds * 1'000'000LL);
  }
  FakeServer server;
  RouteTable routes;
  ApiClient api{server.baseUrl()};
  ManualTickers tickers;
  TestClock clock;
  std::unique_ptr<RuntimeStatusBar> bar;
  std::vector<std::string> opened;
};

// The byte counts are powers of two: 8589934592 is 8 GB and 1073741824 is 1 GB. A disk total of 0
// means unknown and is drawn as a dash, and 41.25 shows as 41.3.
const char* kResources =
    R"({"cpuPercent":74.6,"memPercent":41.25,"diskPercent":90,"totalMemoryBytes":8589934592,"totalDiskBytes":0,"usedDiskBytes":1073741824})";

TEST(RuntimeStatusBar, FirstPaintThenEmptyFleet) {
  BarFixture f;
  // The last field holds the answer back until releaseHeld(), which keeps the bar in its loading
  // state for the checks below.
  f.routes["GET /api/servers"] = {200, "[]", "application/json", true};
  auto& bar = f.make();
  EXPECT_EQ(bar.statusText(), "Loading metrics…");
  EXPECT_EQ(bar.dot()->color(), QColor::fromRgba(kNeutralColor));
  EXPECT_EQ(bar.metricLabel(0)->text(), "CPU —");
  EXPECT_EQ(bar.metricLabel(1)->text(), "RAM — / —");
  EXPECT_EQ(bar.metricLabel(2)->text(), "Disk — / — limit");
  EXPECT_FALSE(bar.selector()->isEnabled());
  // The first request must have reached the server before the ticks fire, or they would not fall
  // within a running poll.
  spinUntil([&] { return f.server.heldCount() == 1; });
  // A tick during the slow poll is skipped, not queued.
  f.tickers.fire(RuntimeStatusBar::kPollPeriod);
  f.tickers.fire(RuntimeStatusBar::kPollPeriod);
  f.server.releaseHeld();
  spinUntil([&] { return !bar.refreshing(); });
  // Gives a wrongly queued second request the chance to arrive before the count is checked.
  drain();
  EXPECT_EQ(f.server.count("GET /api/servers"), 1u);
  EXPECT_EQ(bar.statusText(), "No servers connected");
  EXPECT_FALSE(bar.selector()->isEnabled());
  EXPECT_FALSE(bar.terminalButton()->isEnabled());
  EXPECT_FALSE(bar.lastReported()->isVisible());
}

TEST(RuntimeStatusBar, SelectionFiguresAndStaleness) {
  BarFixture f;
  f.routes["GET /api/servers"] = {
      200, "[" + serverJson("s1", "alpha", "offline", f.ago(5)) + "," +
               serverJson("s2", "beta", "online", f.ago(5), kResources) + "]"};
  auto& bar = f.make();
  spinUntil([&] { return !bar.servers().empty(); });
  // s1 comes first in the list but is offline, so it is passed over.
  EXPECT_EQ(bar.selectedId(), "s2");  // the first online one
  EXPECT_TRUE(bar.live());
  EXPECT_EQ(bar.statusText(), "Online");
  EXPECT_EQ(bar.dot()->color(), QColor::fromRgba(kHealthyColor));
  EXPECT_EQ(bar.metricLabel(0)->text(), "CPU 74.6%");
  EXPECT_EQ(bar.metricLabel(1)->text(), "RAM 41.3% / 8 GB");
  EXPECT_EQ(bar.metricLabel(2)->text(), "Disk 1 GB / — limit");
  // 74.6 stays muted; 90 takes the failed tone.
  EXPECT_EQ(bar.metricIcon(0)->property("iconColor").value<QColor>(), QColor::fromRgba(0xFFA2ACB7));
  EXPECT_EQ(bar.metricIcon(2)->property("iconColor").value<QColor>(),
            QColor::fromRgba(kFailedColor));
  EXPECT_TRUE(bar.terminalButton()->isEnabled());
  EXPECT_EQ(bar.terminalButton()->toolTip(), "Open the host terminal");
  bar.terminalButton()->click();
  EXPECT_EQ(f.opened, (std::vector<std::string>{"s2"}));
  // The user's choice sticks across polls; a vanished server moves the selection.
  bar.select("s1");
  EXPECT_EQ(bar.statusText(), "Offline");
  EXPECT_TRUE(bar.lastReported()->isVisible());
  f.poll();
  EXPECT_EQ(bar.selectedId(), "s1");
  // The server still calls itself online, but its heartbeat is 181 seconds old, so the bar shows
  // it as disconnected; at 5 seconds the same state read "Online".
  f.routes["GET /api/servers"] = {200, "[" + serverJson("s3", "gamma", "online", f.ago(181)) + "]"};
  f.poll();
  EXPECT_EQ(bar.selectedId(), "s3");
  EXPECT_EQ(bar.statusText(), "Disconnected");
  EXPECT_EQ(bar.dot()->color(), QColor::fromRgba(kNeutralColor));
  EXPECT_TRUE(bar.lastReported()->isVisible());
  EXPECT_FALSE(bar.terminalButton()->isEnabled());
  EXPECT_EQ(bar.terminalButton()->toolTip(), "Connect a server to open its host terminal");
}

TEST(RuntimeStatusBar, FailedPollKeepsTheFigures) {
  BarFixture f;
  f.routes["GET /api/servers"] = {
      200, "[" + serverJson("s2", "beta", "online", f.ago(5), kResources) + "]"};
  // Without admin rights the terminal stays disabled although the server is online, and the
  // tooltip gives that reason instead.
  auto& bar = f.make(false);
  spinUntil([&] { return !bar.servers().empty(); });
  EXPECT_FALSE(bar.terminalButton()->isEnabled());
  EXPECT_EQ(bar.terminalButton()->toolTip(), "Administrator access required for terminals");
  EXPECT_FALSE(bar.retryButton()->isVisible());
  f.routes["GET /api/servers"] = {502, "bad gateway"};
  f.poll();
  EXPECT_EQ(bar.statusText(), "Metrics unavailable");
  EXPECT_FALSE(bar.live());
  EXPECT_EQ(bar.dot()->color(), QColor::fromRgba(kNeutralColor));
  EXPECT_TRUE(bar.lastReported()->isVisible());
  EXPECT_TRUE(bar.retryButton()->isVisible());
  // The figure comes from the last good answer; the 502 changes the status, not the numbers.
  EXPECT_EQ(bar.metricLabel(0)->text(), "CPU 74.6%");
  f.routes["GET /api/servers"] = {
      200, "[" + serverJson("s2", "beta", "online", f.ago(5), kResources) + "]"};
  bar.retryButton()->click();
  // Waits on the status text, because servers() was already filled before the retry.
  spinUntil([&] { return bar.statusText() == "Online"; });
  EXPECT_FALSE(bar.retryButton()->isVisible());
}

// On a narrow window every figure stays whole in view: the terminal button
// keeps its icon only, then memory and disk show their share, with the whole
// figure in their tooltips; wide again, the full texts come back.
TEST(RuntimeStatusBar, FiguresStayWholeOnNarrowWindows) {
  BarFixture f;
  // Memory is 24 GB in total, and disk is 57 of 252 GB, which is 22.6%. The used memory works out
  // at about 21.3%, so the expected "RAM 21.4%" can only come from memPercent.
  const char* big =
      R"({"cpuPercent":93.3,"memPercent":21.4,"diskPercent":22.6,"totalMemoryBytes":25769803776,"usedMemoryBytes":5497558138,"totalDiskBytes":270582939648,"usedDiskBytes":61203283968})";
  f.routes["GET /api/servers"] = {
      200, "[" + serverJson("s1", "build-host-07", "online", f.ago(5), big) + "]"};
  auto& bar = f.make();
  spinUntil([&] { return bar.statusText() == "Online"; });
  // Copies of the wide texts, taken before any resize, serve as the expected labels and tooltips
  // below.
  const QString ram = bar.metricLabel(1)->text(), disk = bar.metricLabel(2)->text();
  ASSERT_TRUE(disk.endsWith(" GB limit")) << disk.toStdString();
  EXPECT_EQ(bar.terminalButton()->toolButtonStyle(), Qt::ToolButtonTextBesideIcon);
  // The widths go down and back up, so a label or button that shrinks but fails to recover is
  // caught at the second 700 or 1280.
  struct Case {
    int width;
    bool iconOnly, shares;
  } cases[] = {{1280, false, false},
               {700, true, false},
               {500, true, true},
               {700, true, false},
               {1280, false, false}};
  for (const Case& c : cases) {
    bar.resize(c.width, 32);
    drain();
    EXPECT_EQ(bar.terminalButton()->toolButtonStyle() == Qt::ToolButtonIconOnly, c.iconOnly)
        << c.width;
    // Only the button style changes; the text itself stays set.
    EXPECT_EQ(bar.terminalButton()->text(), "Terminal");
    EXPECT_EQ(bar.metricLabel(1)->text(), c.shares ? QString("RAM 21.4%") : ram) << c.width;
    EXPECT_EQ(bar.metricLabel(2)->text(), c.shares ? QString("Disk 22.6%") : disk) << c.width;
    EXPECT_EQ(bar.metricLabel(2)->toolTip(), c.shares ? disk : QString()) << c.width;
    expectSoundLayout(&bar, QString("status bar at %1").arg(c.width));
  }
}

}  // namespace
}  // namespace vl::app
