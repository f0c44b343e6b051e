// The container list against a scripted server, for what the real one cannot
// be steered into: failed loads and bulk requests, options that fail, a
// filter choice that disappears, tags and servers of our choosing, and the
// layouts at given widths (with screenshots).

#include <QComboBox>
#include <QTest>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "app/core/container_list_logic.h"
#include "app/features/containers/container_list_delegates.h"
#include "app/features/containers/container_list_screen.h"
#include "app/tests/screen_test_helpers.h"
#include "app/widgets/gui_test_util.h"
#include "app/widgets/navigator.h"
#include "app/widgets/theme.h"

namespace vl::app {
namespace {

using namespace testing;

std::string container(const std::string& server, const std::string& id, const std::string& name,
                      const std::string& state, const std::string& extra = "") {
  return R"({"serverId":")" + server + R"(","serverName":"srv-)" + server + R"(","containerId":")" +
         id + R"(","name":")" + name + R"(","state":")" + state +
         R"(","image":"busybox:latest","status":")" +
         (state == "running" ? "Up 2 hours" : "Exited (0) 1 hour ago") + "\"" + extra + "}";
}

// Four containers on two servers: ports, tags (one in two tag groups), owners.
std::string fleet(bool withSecondServer = true) {
  std::string out = "[" +
                    container("s1", std::string(64, 'a'), "web", "running",
                              R"(,"ports":[{"privatePort":80,"publicPort":8080,"type":"tcp"},)"
                              R"({"privatePort":53,"type":"udp"}],"tags":["a","b"],)"
                              R"("stackName":"shop","ownerId":"u1","ownerEmail":"ann@x")") +
                    "," + container("s1", "bbb", "worker", "exited", R"(,"tags":["a"])") + "," +
                    container("s1", "ccc", "cache", "paused");
  if (withSecondServer)
    out += "," + container("s2", "ddd", "db", "running", R"(,"environment":"prod")");
  return out + "]";
}

struct Fixture {
  Fixture() {
    api.token = "t";
    server.route = [this](const RecordedRequest& r) -> std::optional<Response> {
      std::string line = r.requestLine;
      std::string path = line.substr(line.find(' ') + 1);
      path = path.substr(0, path.find(' '));
      bool filtered = path.find('?') != std::string::npos;
      path = path.substr(0, path.find('?'));
      if (path == "/api/containers" && filtered && filteredList) return *filteredList;
      auto it = routes.find(line.substr(0, line.find(' ')) + " " + path);
      if (it != routes.end()) return it->second;
      return Response{404, R"({"error":"not found"})"};
    };
    routes["GET /api/containers"] = {200, fleet()};
    routes["GET /api/servers"] = {200, "[" + serverJson("s1", "srv-s1", "online", clock.now) + "," +
                                           serverJson("s2", "srv-s2", "online", clock.now) + "]"};
  }
  ContainerListScreen& open(bool admin, int w = 1280, int h = 800) {
    host = std::make_unique<Navigator>();
    screen = new ContainerListScreen(&api, admin, manualEnv(tickers, clock));
    host->setFirstPage(screen);
    host->resize(w, h);
    host->show();
    return *screen;
  }
  // The window width that gives the table `target` pixels.
  void tableWidth(int target) {
    for (int i = 0; i < 3; ++i) {
      drain();
      int have = screen->table()->parentWidget()->width();
      host->resize(host->width() + target - have, host->height());
    }
    drain();
  }
  int row(const std::string& name) const {
    auto* m = screen->model();
    for (int r = 0; r < m->rowCount(); ++r)
      if (auto* c = m->containerAt(r); c && c->info.name == name) return r;
    return -1;
  }
  int groupRow(const std::string& name) const {
    auto* m = screen->model();
    for (int r = 0; r < m->rowCount(); ++r)
      if (auto* g = m->groupAt(r); g && g->name == name) return r;
    return -1;
  }
  void click(int r, int column) {
    QRect cell = screen->table()->visualRect(screen->model()->index(r, column));
    QTest::mouseClick(screen->table()->viewport(), Qt::LeftButton, {}, cell.center());
  }
  void clickHeaderTick() {
    QTest::mouseClick(screen->tableHeader()->viewport(), Qt::LeftButton, {},
                      screen->tableHeader()->tickRect().center());
  }
  void choose(const QString& dropdown, const QString& text) {
    QComboBox* box = screen->dropdown(dropdown);
    int i = box->findText(text);
    ASSERT_GE(i, 0) << text.toStdString();
    box->setCurrentIndex(i);
    Q_EMIT box->activated(i);
  }
  bool loaded() {
    return spinUntil([&] { return screen->settled(); });
  }
  FakeServer server;
  std::map<std::string, Response> routes;
  std::optional<Response> filteredList;
  ApiClient api{server.baseUrl()};
  ManualTickers tickers;
  TestClock clock;
  std::unique_ptr<Navigator> host;
  ContainerListScreen* screen = nullptr;
};

TEST(ContainerList, LoadFailureRetryChipsColumnsAndFooter) {
  Fixture f;
  f.routes["GET /api/containers"] = {500, R"({"error":"inventory unavailable"})"};
  auto& s = f.open(true);
  ASSERT_TRUE(spinUntil([&] { return shows(&s, "Couldn't load containers"); }));
  EXPECT_TRUE(s.summaryTexts().isEmpty());  // the options failed silently
  EXPECT_TRUE(snackBarHost(&s)->history().empty());
  f.routes["GET /api/containers"] = {200, fleet()};
  s.stateMessage()->actionButton()->click();
  ASSERT_TRUE(spinUntil([&] { return s.showingTable() && !s.summaryTexts().isEmpty(); }));
  EXPECT_EQ(s.summaryTexts(),
            (QStringList{"2 running", "1 need attention", "1 stopped", "4 total"}));
  EXPECT_EQ(s.footer()->text(), "Showing 4 items");

  auto* m = s.model();
  int web = f.row("web");
  EXPECT_EQ(m->index(web, ContainerListModel::Id).data().toString(), QString(12, 'a'));
  EXPECT_EQ(m->index(web, ContainerListModel::Id).data(Qt::ToolTipRole).toString(),
            QString(64, 'a'));
  EXPECT_EQ(m->index(web, ContainerListModel::Ports).data().toString(), "8080:80");
  EXPECT_EQ(m->index(web, ContainerListModel::Ports).data(Qt::ToolTipRole).toString(),
            "8080:80\n53/udp");

  struct {
    int width;
    bool ports, server, id;
  } widths[] = {{859, false, false, false},
                {860, true, false, false},
                {980, true, true, false},
                {1140, true, true, true}};
  for (auto& w : widths) {
    f.tableWidth(w.width);
    EXPECT_EQ(s.table()->parentWidget()->width(), w.width);
    EXPECT_EQ(!s.table()->isColumnHidden(ContainerListModel::Ports), w.ports) << w.width;
    EXPECT_EQ(!s.table()->isColumnHidden(ContainerListModel::Server), w.server) << w.width;
    EXPECT_EQ(!s.table()->isColumnHidden(ContainerListModel::Id), w.id) << w.width;
  }
}

// A server that went quiet reads so in its rows and in the banner at the same
// moment, though the whole fleet's list (which the banner and chips count)
// is still on its way.
TEST(ContainerList, AQuietServerShowsInItsRowsAndTheBannerAtOnce) {
  Fixture f;
  auto& s = f.open(true);
  ASSERT_TRUE(spinUntil([&] { return s.settled() && !s.summaryTexts().isEmpty(); }));
  EXPECT_EQ(s.bannerTitle().toStdString(), "");
  // The rows come by a search; the whole fleet's list is held from now on.
  f.filteredList = Response{200, fleet()};
  QTest::keyClicks(s.searchField(), "e");
  f.tickers.fireOnce(ContainerListScreen::kSearchDebounce);
  ASSERT_TRUE(f.loaded());
  f.routes["GET /api/containers"].hold = true;
  f.clock.now = Instant::fromMicros(f.clock.now.micros() + 181'000'000);
  f.tickers.fire(ContainerListScreen::kRefreshPeriod);
  auto status = [&](const std::string& name) {
    return s.model()->index(f.row(name), ContainerListModel::Status).data().toString();
  };
  ASSERT_TRUE(spinUntil([&] { return s.settled() && status("web") == "Unknown"; }));
  EXPECT_EQ(status("db"), "Unknown");
  EXPECT_EQ(f.server.heldCount(), 1u) << "the fleet's list is still on its way";
  EXPECT_EQ(s.bannerTitle().toStdString(), disconnectedBannerTitle(4));
  EXPECT_TRUE(s.summaryTexts().contains("4 unknown")) << s.summaryTexts().join(", ").toStdString();
  f.server.releaseHeld();
  drain();
}

TEST(ContainerList, GroupsCollapseTicksAndTwoTagGroups) {
  Fixture f;
  auto& s = f.open(true);
  ASSERT_TRUE(spinUntil([&] { return s.settled() && s.showingTable() && f.row("web") >= 0; }));
  int requests = static_cast<int>(f.server.count("GET /api/containers"));
  f.choose("Group by", "Tag");
  EXPECT_EQ(static_cast<int>(f.server.count("GET /api/containers")), requests);  // ours alone
  auto* m = s.model();
  // Groups sorted: "Untagged", "a", "b"; web is in both "a" and "b".
  ASSERT_EQ(f.groupRow("Untagged"), 0);
  ASSERT_GT(f.groupRow("a"), 0);
  ASSERT_GT(f.groupRow("b"), f.groupRow("a"));
  EXPECT_EQ(s.footer()->text(), "Showing 5 items");
  EXPECT_EQ(m->index(f.groupRow("a"), ContainerListModel::Status).data().toString(), "1/2 running");
  EXPECT_EQ(m->index(f.groupRow("b"), ContainerListModel::Status).data().toString(), "Running");

  // Ticking web in "a" ticks it in "b" too; the header goes mixed.
  int aWeb = f.groupRow("a") + 1;
  ASSERT_EQ(m->containerAt(aWeb)->info.name, "web");
  f.click(aWeb, ContainerListModel::Select);
  EXPECT_TRUE(s.selectionMode());
  int bWeb = f.groupRow("b") + 1;
  EXPECT_EQ(m->index(bWeb, 0).data(Qt::CheckStateRole).toInt(), Qt::Checked);
  EXPECT_EQ(m->index(f.groupRow("b"), 0).data(Qt::CheckStateRole).toInt(), Qt::Checked);
  EXPECT_EQ(m->index(f.groupRow("a"), 0).data(Qt::CheckStateRole).toInt(), Qt::PartiallyChecked);
  EXPECT_EQ(s.tableHeader()->state, TickState::mixed);
  EXPECT_TRUE(shows(&s, "1 selected"));

  // Collapsing keeps the group row and the footer's count.
  f.click(f.groupRow("Untagged"), ContainerListModel::Name);
  EXPECT_EQ(f.row("cache"), -1);
  EXPECT_GE(f.groupRow("Untagged"), 0);
  EXPECT_EQ(s.footer()->text(), "Showing 5 items");

  // The header's mixed box selects all, collapsed ones included; full clears all.
  f.clickHeaderTick();
  EXPECT_EQ(s.selected().size(), 4u);
  EXPECT_EQ(s.tableHeader()->state, TickState::on);
  f.clickHeaderTick();
  EXPECT_TRUE(s.selected().empty());
  EXPECT_FALSE(s.selectionMode());
  // A group's box selects its containers only.
  f.click(f.groupRow("a"), ContainerListModel::Select);
  EXPECT_EQ(s.selected().size(), 2u);
  f.click(f.groupRow("a"), ContainerListModel::Select);
  EXPECT_TRUE(s.selected().empty());
}

TEST(ContainerList, FailedBulkRequestStaleFilterAndSilentOptions) {
  Fixture f;
  auto& s = f.open(true);
  ASSERT_TRUE(spinUntil([&] { return f.row("web") >= 0 && f.row("db") >= 0; }));
  f.click(f.row("web"), ContainerListModel::Select);
  f.click(f.row("db"), ContainerListModel::Select);
  f.routes["POST /api/containers/bulk-action"] = {500, R"({"error":"agents unreachable"})"};
  ASSERT_NE(s.bulkButton("Stop"), nullptr);
  s.bulkButton("Stop")->click();
  ASSERT_TRUE(spinUntil([&] { return !s.bulkBusy() && !snackBarHost(&s)->history().empty(); }));
  QString snack = snackBarHost(&s)->history().back();
  EXPECT_TRUE(snack.startsWith("Bulk stop failed: ")) << snack.toStdString();
  EXPECT_TRUE(snack.contains("agents unreachable")) << snack.toStdString();
  EXPECT_EQ(s.selected().size(), 2u);
  EXPECT_TRUE(s.selectionMode());
  // The request named both targets, in the order they were ticked, without force.
  const RecordedRequest* bulk = nullptr;
  for (const auto& r : f.server.requests)
    if (r.requestLine.starts_with("POST /api/containers/bulk-action")) bulk = &r;
  ASSERT_NE(bulk, nullptr);
  auto body = nlohmann::json::parse(bulk->body);
  EXPECT_EQ(body["action"], "stop");
  EXPECT_FALSE(body.contains("force"));
  ASSERT_EQ(body["targets"].size(), 2u);
  EXPECT_EQ(body["targets"][0]["containerId"], std::string(64, 'a'));
  EXPECT_EQ(body["targets"][1]["containerId"], "ddd");
  s.selectToggle()->click();  // leave selection mode
  EXPECT_TRUE(s.selected().empty());

  // A server filter whose server then hosts nothing stays, shown as its id.
  f.choose("Server", "srv-s2");
  f.filteredList = Response{200, "[]"};
  f.routes["GET /api/containers"] = {200, fleet(false)};
  s.refreshButton()->click();
  ASSERT_TRUE(spinUntil([&] { return shows(&s, "No containers match"); }));
  ASSERT_TRUE(spinUntil([&] { return s.options().servers.size() == 1; }));
  EXPECT_EQ(s.dropdown("Server")->currentText(), "s2");
  EXPECT_EQ(s.filters().activeCount(), 1);

  // Options that fail change nothing and say nothing.
  QStringList before = s.summaryTexts();
  size_t snacks = snackBarHost(&s)->history().size();
  f.routes["GET /api/containers"] = {500, R"({"error":"x"})"};
  f.routes["GET /api/servers"] = {500, R"({"error":"x"})"};
  f.tickers.fire(ContainerListScreen::kRefreshPeriod);
  ASSERT_TRUE(f.loaded());
  drain();
  EXPECT_EQ(s.summaryTexts(), before);
  EXPECT_EQ(snackBarHost(&s)->history().size(), snacks);
  EXPECT_TRUE(shows(&s, "No containers match"));
  s.clearFiltersButton()->click();
  EXPECT_FALSE(s.filters().serverId.has_value());
}

// The fleet is asked for once a refresh when the list is the whole fleet (its
// options and summary come from the same answer), twice when it is filtered;
// and the refresh timer never starts a load while one runs: it skips the tick.
TEST(ContainerList, ARefreshAsksOnceAndNeverWhileOneRuns) {
  Fixture f;
  auto lists = [&] { return f.server.count("GET /api/containers"); };
  auto& s = f.open(true);
  ASSERT_TRUE(f.loaded());
  ASSERT_TRUE(spinUntil([&] { return s.summaryTexts().contains("4 total"); }));
  EXPECT_EQ(lists(), 1u);
  EXPECT_EQ(s.options().servers.size(), 2u);

  // A slow answer: the ticks that come while it loads are skipped.
  f.routes["GET /api/containers"] = {200, fleet(false), "application/json", true};
  f.tickers.fire(ContainerListScreen::kRefreshPeriod);
  ASSERT_TRUE(spinUntil([&] { return f.server.heldCount() == 1; }));
  EXPECT_TRUE(s.loading());
  int loads = s.loads();
  for (int i = 0; i < 3; ++i) f.tickers.fire(ContainerListScreen::kRefreshPeriod);
  EXPECT_EQ(s.loads(), loads);
  EXPECT_EQ(s.skippedTicks(), 3);
  f.server.releaseHeld();
  ASSERT_TRUE(f.loaded());
  ASSERT_TRUE(spinUntil([&] { return f.row("db") < 0 && !s.loading(); }));
  EXPECT_EQ(lists(), 2u);
  f.routes["GET /api/containers"] = {200, fleet()};
  f.tickers.fire(ContainerListScreen::kRefreshPeriod);
  EXPECT_EQ(s.loads(), loads + 1);
  ASSERT_TRUE(f.loaded());

  // Filtered: the list and, on a tick, the whole fleet for the options.
  f.filteredList = Response{200, "[" + container("s2", "ddd", "db", "running") + "]"};
  f.choose("Server", "srv-s2");
  ASSERT_TRUE(spinUntil([&] { return s.settled() && f.row("web") < 0; }));
  size_t before = lists();
  f.tickers.fire(ContainerListScreen::kRefreshPeriod);
  ASSERT_TRUE(spinUntil([&] { return s.settled() && !s.loading(); }));
  EXPECT_EQ(lists(), before + 2);
}

// A card's server-and-ports line breaks after the server or between ports,
// never inside a port's numbers, whatever the width.
TEST(ContainerList, CardPortLineBreaksBetweenParts) {
  ensureApp();
  const QFontMetrics fm(AppText::mono(12));
  const QString dot = QString("  ") + QChar(0x00B7) + "  ";
  const QString server = "build-host-07", a = "30081:8080/tcp", b = "30082:9090/tcp";
  const QString line = server + dot + a + ", " + b;
  auto w = [&](const QString& s) { return fm.horizontalAdvance(s); };
  struct Case {
    int width;
    QStringList lines;
  } cases[] = {
      {w(line), {line}},
      {w(line) - 1, {server + dot + a, b}},
      {w(server + dot + a) - 1, {server, a + ", " + b}},
      {w(server + dot + "30"),
       {server, fm.elidedText(a + ", " + b, Qt::ElideRight, w(server + dot + "30"))}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ContainerCardDelegate::serverPortLines(line, fm, c.width), c.lines) << c.width;
  // Every width from the whole line down to the server's name: each shown
  // line ends at a part's end (or an ellipsis), so no number is split.
  for (int width = w(line); width >= w(server); --width) {
    const QStringList got = ContainerCardDelegate::serverPortLines(line, fm, width);
    for (const QString& l : got) {
      EXPECT_LE(w(l), width);
      EXPECT_TRUE(l == server || l.endsWith("/tcp") || l.endsWith(QChar(0x2026)))
          << l.toStdString() << " at " << width;
    }
  }
}

TEST(ContainerList, Screenshots) {
  Fixture f;
  auto& s = f.open(true, 500, 800);
  ASSERT_TRUE(spinUntil([&] { return s.settled() && s.showingCards() && f.row("web") >= 0; }));
  f.choose("Group by", "Server");
  s.selectToggle()->click();
  s.selectAll({"s1:" + std::string(64, 'a'), "s1:ccc"}, true);
  ASSERT_TRUE(spinUntil([&] { return s.bulkButton("Stop") != nullptr; }));
  shot(f.host.get(), "container-list-cards-500x800");
  f.host->resize(1280, 800);
  ASSERT_TRUE(spinUntil([&] { return s.showingTable(); }));
  shot(f.host.get(), "container-list-table-1280x800");
  s.selectToggle()->click();
  f.choose("Group by", "None");
  f.host->resize(1600, 900);
  drain();
  EXPECT_FALSE(s.table()->isColumnHidden(ContainerListModel::Id));
  shot(f.host.get(), "container-list-table-1600x900");
}

}  // namespace
}  // namespace vl::app
