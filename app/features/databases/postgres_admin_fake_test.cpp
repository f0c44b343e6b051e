// The PostgreSQL administration page against a scripted server speaking the
// control plane's wire format, for what a real database can't be steered
// into here: failed and conflicting loads, refusals, held answers (one
// action at a time, answers after the page closed), a viewer's page, the
// CSV saved byte for byte, and the marketplace's clamped descriptions.

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/core/test_util.h"
#include "app/features/databases/database_detail_screen.h"
#include "app/features/databases/database_marketplace_screen.h"
#include "app/features/databases/postgres_admin_screen.h"
#include "app/tests/screen_test_helpers.h"
#include "app/widgets/gui_test_util.h"
#include "app/widgets/literal_text.h"
#include "app/widgets/painted.h"

namespace vl::app {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Route keys and request counts are this prefix plus a part such as "sizes". The "db1" in it has
// to match the id in instance(), or the page would ask for paths that no route answers.
const std::string kBase = "/api/databases/db1/postgres/";

// transactionsTotal is 2^53 + 1, the first whole number a double can't hold: read as a double it
// would come out as 9007199254740992, so the monitoring test's check for the exact digits shows it
// stays an integer. The null lag beside a 1.5 s standby lag covers a server that reports only one
// of the two.
const char* kOverview =
    R"({"sampledAt":"2026-12-16T10:00:00.123456Z","serverVersion":"16.4","connectionCount":12,)"
    R"("connectionLimit":-1,"transactionsTotal":9007199254740993,"cacheHitRatio":0.98765,)"
    R"("deadlocksTotal":0,"lockWaitCount":1,"databaseBytes":7741731,"activeQueryCount":2,)"
    R"("activeQueryLatencyMs":12.5,"slowQueryCount":0,"longRunningTransactionCount":0,)"
    R"("replicationLagSeconds":null,"standbyReplayLagSeconds":1.5,"statsReset":null})";
// The negative growth stands for a database that shrank; the monitoring test expects it as "0 B",
// not as a negative size.
const char* kMetrics = R"({"samples":[],"transactionRate":3,"storageGrowthBytes":-4096})";
const char* kAlerts =
    R"([{"id":7,"databaseId":"db1","kind":"connections","severity":"warning",)"
    R"("message":"12 of 20 connections in use","createdAt":"2026-12-16T09:58:00Z"}])";
// The middle piece uses the delimiter j because the query ends in `)"`, which would close a plain
// raw string at pg_sleep(600).
const char* kSessions =
    R"([{"pid":4242,"user":"app","database":"app","state":"active","waitEventType":null,)"
    R"j("waitEvent":null,"query":"SELECT pg_sleep(600)","durationSeconds":12.3,)j"
    R"("transactionSeconds":12.3,"application":"psql","client":null}])";
// Served with status 409, which the page shows as a notice with a way to enable insights and not
// as a failed load.
const char* kNoInsights =
    R"({"error":"Query insights are not enabled for this database yet. Use Enable query )"
    R"(insights to start recording.","insightsEnabled":false})";
// The names sit on both sides of the rule for delete buttons. "app" (the instance's own database),
// "postgres", "template1" and "templates_archive" get none; "Template_copy", with its capital, and
// "app_template", where the word isn't at the start, do.
const char* kSizes =
    R"({"databases":[{"name":"app","bytes":7741731},{"name":"postgres","bytes":7537167},)"
    R"({"name":"Template_copy","bytes":7537167},{"name":"app_template","bytes":512},)"
    R"({"name":"template1","bytes":7537167},{"name":"templates_archive","bytes":1}],)"
    R"("tables":[{"schema":"public","name":"orders","tableBytes":1048576,"indexBytes":16384,)"
    R"("totalBytes":1081344}]})";

// Builds the instance from JSON, through the same parser as a server answer. If parsing fails the
// test is marked failed, and an empty instance comes back so that the error value is never
// dereferenced.
DatabaseInstance instance() {
  auto i = DatabaseInstance::fromJson(Json::parse(
      R"({"id":"db1","name":"orders","engine":"postgresql","engineName":"PostgreSQL",)"
      R"("category":"relational","version":"16","deploymentId":"dep1","serverId":"s1",)"
      R"("databaseName":"app","adminUsername":"dbadmin","port":5432,"access":"local",)"
      R"("profile":"development","storageGb":10,"memoryMb":1024,"cpus":1,)"
      R"("highAvailability":false,"createdAt":"2026-01-01T00:00:00Z","phase":"running"})"));
  EXPECT_TRUE(i) << (i ? "" : i.error().Message());
  return i ? *i : DatabaseInstance{};
}

// A refusal in plain text, not JSON, ending in a newline. The tests compare the snack bar with the
// text alone, so the newline has to be gone by the time the message is shown.
Response plain(int status, const std::string& text) {
  return {status, text + "\n", "text/plain; charset=utf-8"};
}

// Member order matters: api takes its address from server, so server is built first, and nav comes
// last so that it is destroyed before the api, tickers and clock that its pages were given.
struct Fixture {
  FakeServer server;
  RouteTable routes;
  ApiClient api{server.baseUrl()};
  ManualTickers tickers;
  TestClock clock;
  Navigator nav;
  // Gives each of the page's six loads a default answer. Tests overwrite entries in routes, before
  // opening the page or while it is open, and rely on the next request meeting the new entry.
  Fixture() {
    ensureApp();
    serveRoutes(server, routes);
    api.token = "t";
    nav.resize(1100, 800);
    routes["GET " + kBase + "overview"] = {200, kOverview};
    routes["GET " + kBase + "metrics"] = {200, kMetrics};
    routes["GET " + kBase + "alerts"] = {200, kAlerts};
    routes["GET " + kBase + "sessions"] = {200, kSessions};
    routes["GET " + kBase + "slow-queries"] = {409, kNoInsights};
    routes["GET " + kBase + "sizes"] = {200, kSizes};
  }
  // Shows the page on top of a plain home page, so that a test can pop it and still have a page
  // left. With canAdminister false it is the viewer's page, which doesn't load sessions or slow
  // queries.
  PostgresAdminScreen* open(bool canAdminister) {
    nav.setFirstPage(new Page("home"));
    nav.show();
    auto* p = new PostgresAdminScreen(&api, instance(), canAdminister, manualEnv(tickers, clock));
    nav.push(p);
    return p;
  }
  // The space after the part ends the path in the request line, so counting "databases" leaves out
  // "databases/Template_copy", and "sessions" leaves out "sessions/4242/terminate".
  size_t count(const std::string& method, const std::string& part) const {
    return server.count(method + " " + kBase + part + " ");
  }
  // Searches from the newest request back, so a repeated action yields its latest request, or null
  // if there was none. The pointer refers into server.requests; read it before more requests are
  // let in.
  const RecordedRequest* last(const std::string& method, const std::string& part) const {
    std::string prefix = method + " " + kBase + part + " ";
    for (auto it = server.requests.rbegin(); it != server.requests.rend(); ++it)
      if (it->requestLine.rfind(prefix, 0) == 0) return &*it;
    return nullptr;
  }
  // The JSON of the latest such request. With no request it is a null value, so a comparison with
  // the expected body fails instead of crashing.
  Json body(const std::string& method, const std::string& part) const {
    const RecordedRequest* r = last(method, part);
    return r ? Json::parse(r->body) : Json();
  }
  // Searches the whole history, so a message still counts after it has left the screen. For the
  // same reason a text that was shown earlier matches at once; to prove a new message, compare
  // history sizes as well.
  bool snacked(const QString& text) {
    return spinUntil([&] {
      for (const auto& s : snackBarHost(&nav)->history())
        if (s == text) return true;
      return false;
    });
  }
  // Taken before a step, this lets a test tell a new message from an old one, or show that none
  // was added.
  size_t snackCount() { return snackBarHost(&nav)->history().size(); }
  // Until the server has received each of the page's loads `n` times, so a
  // route changed next can't meet a load still on its way.
  bool asked(size_t n) {
    // The count is a total since the page opened and must match exactly: 1 after opening, 2 after
    // one reload. Overshooting never becomes true again. It suits only an administrator's page,
    // since a viewer's never asks for sessions or slow queries.
    return spinUntil([&] {
      for (const char* part :
           {"overview", "metrics", "alerts", "sessions", "slow-queries", "sizes"})
        if (count("GET", part) != n) return false;
      return true;
    });
  }
};

// Comes back null when the page has no such control, which the tests use to check that a button is
// absent.
template <class B = QAbstractButton>
B* control(QWidget* p, const QString& name) {
  return find<B>(p, name);
}

// Tabs by index: 0 monitoring, 1 sessions, 2 storage, 3 SQL console and administration. The call
// has to be qualified, since the bare name would find this very function, which takes a screen and
// not its tabs.
void pickTab(PostgresAdminScreen* p, int index) {
  testing::pickTab(p->tabs(), index);
}

AppDialog* dialog() {
  return openAppDialog();
}

// The app bar's "Refresh".
void refreshPage(QWidget* p) {
  clickTool(p, "Refresh");
}

// Puts three states side by side on one tab: an overview that loaded, metrics that failed and
// alerts still waiting. It then checks how a reload fills the gaps and how a failing overview
// replaces the tab.
TEST(PostgresAdminFake, MonitoringCardsNestedFailuresAndTestConnection) {
  Fixture f;
  f.routes["GET " + kBase + "metrics"] = {500, R"({"error":"internal server error"})"};
  f.routes["POST " + kBase + "connection-test"] = {
      200, R"({"connected":true,"serverVersion":"16.4","database":"app","latencyMs":4})"};
  // Each load fills its own place as it answers, in any order: with the
  // alerts held, their place waits and claims nothing.
  f.routes["GET " + kBase + "alerts"].hold = true;
  auto* p = f.open(true);
  EXPECT_EQ(p->title()->text(), QString("orders ") + QChar(0xB7) + " PostgreSQL");
  // Also waits for the held request to reach the server; releasing before it arrived would let
  // nothing go, and the alerts would stay held.
  ASSERT_TRUE(spinUntil([&] {
    return shows(p, "Server 16.4") && showsText(p, "Could not load: internal server error") &&
           f.server.heldCount() == 1;
  }));
  // From kOverview: a limit of -1 reads "unlimited", 0.98765 is 98.765 % and rounds to 98.8%, and
  // 7741731 / 1048576 is 7.38, shown as 7.4 MB.
  for (const char* text :
       {"12 / unlimited", "9007199254740993", "98.8%", "12.5 ms", "7.4 MB", "1.5 s"})
    EXPECT_TRUE(showsText(p, text)) << text;
  // Only the metrics' own place shows their failure.
  EXPECT_FALSE(showsText(p, "Transaction rate"));
  EXPECT_FALSE(showsText(p, "Active alerts"));
  EXPECT_TRUE(find<QWidget>(p, "loading"));
  // The hold is lifted before the release so that the alerts' next load, in the reload after the
  // connection test, is answered straight away.
  f.routes["GET " + kBase + "alerts"].hold = false;
  f.server.releaseHeld();
  ASSERT_TRUE(spinUntil([&] { return shows(p, "12 of 20 connections in use"); }));
  EXPECT_TRUE(showsText(p, "connections"));
  EXPECT_FALSE(find<QWidget>(p, "loading"));

  // The metrics load again with the test's reload; the message names the answer.
  f.routes["GET " + kBase + "metrics"] = {200, kMetrics};
  click(control(p, "testConnection"));
  EXPECT_TRUE(f.snacked("Connected to app (4 ms)"));
  ASSERT_TRUE(spinUntil([&] { return shows(p, "3.00 / s"); }));
  EXPECT_TRUE(showsText(p, "0 B"));  // a shrinking database
  // Two rounds so far: the opening and the reload after the connection test. All of the second
  // must be in before the overview's route changes below.
  ASSERT_TRUE(f.asked(2));
#ifdef VL_SCREENSHOT_DIR
  static_cast<QScrollArea*>(p->tabs()->currentWidget())->verticalScrollBar()->setValue(0);
  shot(&f.nav, "postgres-admin-monitoring");
#endif

  // A failed overview takes the whole tab, the connection test with it;
  // the previous outcome stays until the new one arrives.
  f.routes["GET " + kBase + "overview"] = {500, R"({"error":"internal server error"})",
                                           "application/json", true};
  refreshPage(p);
  ASSERT_TRUE(spinUntil([&] { return f.server.heldCount() == 1; }));
  // A held request only shows that the refresh was sent. Running the pending events gives the page
  // the chance to clear its old numbers, so finding them still there means something.
  drain();
  EXPECT_TRUE(showsText(p, "12 / unlimited"));
  f.routes["GET " + kBase + "overview"].hold = false;
  f.server.releaseHeld();
  ASSERT_TRUE(spinUntil([&] { return shows(p, "Could not load: internal server error"); }));
  EXPECT_FALSE(showsText(p, "Server 16.4"));
  EXPECT_FALSE(control(p, "testConnection"));
}

// The viewer's page must leave out the restricted parts and also never ask the server for them, so
// the test ends by counting requests over two rounds of loads.
TEST(PostgresAdminFake, ViewerSeesNoSessionsAndCannotRunSql) {
  Fixture f;
  auto* p = f.open(false);
  ASSERT_TRUE(spinUntil([&] { return shows(p, "Server 16.4"); }));
  EXPECT_TRUE(control(p, "testConnection")->isEnabled());  // every user may test
  pickTab(p, 1);
  EXPECT_TRUE(showsText(
      p, "Session and query details are available to the database owner and administrators."));
  pickTab(p, 2);
  ASSERT_TRUE(spinUntil([&] { return shows(p, "public.orders"); }));
  EXPECT_TRUE(showsText(p, "Template_copy"));
  EXPECT_FALSE(control(p, "deleteDatabase"));
  EXPECT_FALSE(control(p, "createDatabase"));
  pickTab(p, 3);
  EXPECT_TRUE(showsText(p, "SQL console"));
  EXPECT_TRUE(p->databaseField()->isVisible());
  EXPECT_TRUE(p->sqlEditor()->isVisible());
  EXPECT_TRUE(showsText(
      p, "Queries run as the database administrator. Results are limited to 8 MB and 30 seconds."));
  EXPECT_FALSE(p->runButton()->isEnabled());
  // The click on the disabled button is checked at the end too, where no query may have been
  // posted.
  click(p->runButton());
  EXPECT_FALSE(showsText(p, "CSV result"));
  EXPECT_FALSE(showsText(p, "Administration"));
  EXPECT_FALSE(control(p, "createUser"));
  refreshPage(p);
  drain();
  // asked() would never hold here, as it wants all six loads. Once these four have arrived twice,
  // the zero counts below cover both the opening and the refresh.
  EXPECT_TRUE(spinUntil([&] {
    return f.count("GET", "overview") == 2 && f.count("GET", "metrics") == 2 &&
           f.count("GET", "alerts") == 2 && f.count("GET", "sizes") == 2;
  }));
  EXPECT_EQ(f.count("GET", "sessions"), 0u);
  EXPECT_EQ(f.count("GET", "slow-queries"), 0u);
  EXPECT_EQ(f.count("POST", "query"), 0u);
}

// Walks through the sessions tab on one page, changing routes between steps: dismissed and refused
// terminations, a pid the page itself rejects, and query insights going from not enabled to
// refused, listed and failed.
TEST(PostgresAdminFake, SessionsConflictTerminationAndInsights) {
  Fixture f;
  auto* p = f.open(true);
  pickTab(p, 1);
  ASSERT_TRUE(spinUntil([&] { return shows(p, "1 sessions"); }));
  // 0xB7 is the middle dot that separates the parts of a line. The session's null waitEvent is
  // what the next check expects to read as "no wait".
  EXPECT_TRUE(showsText(p, QString("PID 4242 ") + QChar(0xB7) + " app " + QChar(0xB7) + " active"));
  EXPECT_TRUE(showsText(p, QString("12.3 s ") + QChar(0xB7) + " no wait"));
  auto* query = find<QPlainTextEdit>(p);
  ASSERT_TRUE(query);
  EXPECT_EQ(query->toPlainText(), "SELECT pg_sleep(600)");
  EXPECT_TRUE(query->isReadOnly());
  // Not set up: the server's 409 text with the information icon, and the way to set it up.
  // The history is a load of its own, answering before or after the sessions.
  QWidget* notice = nullptr;
  // The single = is meant: it keeps the widget for the checks below, and the wait ends when it is
  // no longer null.
  ASSERT_TRUE(spinUntil([&] { return (notice = find<QWidget>(p, "insightsNotice")); }));
  EXPECT_TRUE(find<QLabel>(notice, "infoIcon"));
  EXPECT_TRUE(showsText(notice,
                        "Query insights are not enabled for this database yet. Use Enable query "
                        "insights to start recording."));
#ifdef VL_SCREENSHOT_DIR
  shot(&f.nav, "postgres-admin-sessions");
#endif

  // Either dismissal of the confirmation sends nothing.
  click(control(p, "terminateSession"));
  AppDialog* d = dialog();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->windowTitle(), "Terminate session?");
  EXPECT_TRUE(showsText(d, "PID 4242 will be disconnected."));
  ASSERT_TRUE(press(d, "Cancel"));
  click(control(p, "terminateSession"));
  QTest::keyClick(dialog(), Qt::Key_Escape);
  drain();
  EXPECT_EQ(f.count("POST", "sessions/4242/terminate"), 0u);
  // The server's refusal in a snack bar, the list as it was.
  f.routes["POST " + kBase + "sessions/4242/terminate"] =
      plain(404, "session not found or not terminated");
  click(control(p, "terminateSession"));
  ASSERT_TRUE(press(dialog(), "Confirm"));
  EXPECT_TRUE(f.snacked("session not found or not terminated"));
  // Still the one load from opening: a refused termination doesn't reload the list.
  EXPECT_EQ(f.count("GET", "sessions"), 1u);
  // An action started while another runs is dropped, so later clicks have to wait until the page
  // is idle.
  EXPECT_TRUE(spinUntil([&] { return !p->busy(); }));

  // A pid that is not an integer is refused here, without a request.
  f.routes["GET " + kBase + "sessions"] = {200, R"([{"pid":"12","user":"x","state":"idle"}])"};
  refreshPage(p);
  ASSERT_TRUE(spinUntil(
      [&] { return shows(p, QString("PID 12 ") + QChar(0xB7) + " x " + QChar(0xB7) + " idle"); }));
  // Every load of the refresh has to be in before the request total is noted; one arriving late
  // would raise it and look like a terminate request.
  ASSERT_TRUE(f.asked(2));
  // Counts requests of every kind, so an unchanged total rules out a terminate call under any
  // path.
  size_t posts = f.server.requests.size();
  click(control(p, "terminateSession"));
  ASSERT_TRUE(press(dialog(), "Confirm"));
  EXPECT_TRUE(f.snacked("invalid pid"));
  EXPECT_EQ(f.server.requests.size(), posts);

  // Enabling insights: a refusal first, then the list after the reload.
  f.routes["POST " + kBase + "query-insights/enable"] = {
      409, R"({"error":"pg_stat_statements is not preloaded; apply the current PostgreSQL )"
           R"(template in Version & resources, then retry"})"};
  click(control(p, "enableInsights"));
  EXPECT_TRUE(f.snacked(
      "pg_stat_statements is not preloaded; apply the current PostgreSQL template in Version & "
      "resources, then retry"));
  f.routes["POST " + kBase + "query-insights/enable"] = {204, ""};
  // Set before the click, because a successful enable reloads the page and that reload has to find
  // the list in place of the 409.
  f.routes["GET " + kBase + "slow-queries"] = {
      200, R"j([{"query":"SELECT pg_sleep($1)","calls":3,"meanMs":1250.5,"maxMs":4000.0,)j"
           R"("totalMs":3751.5,"rows":3}])"};
  click(control(p, "enableInsights"));
  EXPECT_TRUE(f.snacked("Query insights enabled"));
  ASSERT_TRUE(spinUntil(
      [&] { return shows(p, QString("1250.5 ms average ") + QChar(0xB7) + " 3 calls"); }));
  EXPECT_TRUE(showsText(p, "4000.0 ms max"));
  EXPECT_FALSE(find<QWidget>(p, "insightsNotice"));
  // Any other failure of the history is a "Could not load" line in its place.
  f.routes["GET " + kBase + "slow-queries"] = {
      502, R"({"error":"database command could not run: agent not connected"})"};
  refreshPage(p);
  EXPECT_TRUE(spinUntil([&] {
    return shows(p, "Could not load: database command could not run: agent not connected");
  }));
  EXPECT_TRUE(showsText(p, "1 sessions"));
}

// Checks which databases offer deletion, then creates and deletes one. Both actions are followed
// by a wait for the page to go idle before the next click.
TEST(PostgresAdminFake, StorageDeleteButtonsAndDatabasePrompts) {
  Fixture f;
  f.routes["POST " + kBase + "databases"] = {201, R"({"name":"reports"})"};
  f.routes["DELETE " + kBase + "databases/Template_copy"] = {204, ""};
  auto* p = f.open(true);
  pickTab(p, 2);
  ASSERT_TRUE(spinUntil([&] { return shows(p, "public.orders"); }));
  EXPECT_TRUE(showsText(p, QString("Table 1 MB ") + QChar(0xB7) + " indexes 16 KB"));
  EXPECT_TRUE(showsText(p, "1.0 MB"));
  QStringList deletable;
  // Each button carries its database in a property. isVisibleTo leaves out buttons hidden within
  // the page, so the list holds only those a user could click.
  for (auto* b : p->findChildren<QToolButton*>("deleteDatabase"))
    if (b->isVisibleTo(p)) deletable << b->property("database").toString();
  EXPECT_EQ(deletable, (QStringList{"Template_copy", "app_template"}));
#ifdef VL_SCREENSHOT_DIR
  shot(&f.nav, "postgres-admin-storage");
#endif

  // Blank and cancelled names send nothing; the name goes trimmed.
  click(control(p, "createDatabase"));
  ASSERT_TRUE(answer("Create database", "   "));
  click(control(p, "createDatabase"));
  ASSERT_TRUE(answer("Create database", std::nullopt));
  EXPECT_EQ(f.count("POST", "databases"), 0u);
  click(control(p, "createDatabase"));
  ASSERT_TRUE(answer("Create database", "  reports ", QString()));
  ASSERT_TRUE(spinUntil([&] { return f.count("POST", "databases") == 1; }));
  EXPECT_EQ(f.body("POST", "databases"), Json::parse(R"({"name":"reports"})"));
  // Waits for the reload as well as for idle: the reload may rebuild the rows, and a button looked
  // up before it could be gone by the time it is clicked.
  ASSERT_TRUE(spinUntil([&] { return f.count("GET", "sizes") == 2 && !p->busy(); }));

  QToolButton* del = nullptr;
  for (auto* b : p->findChildren<QToolButton*>("deleteDatabase"))
    if (b->isVisibleTo(p) && b->property("database") == "Template_copy") del = b;
  click(del);
  AppDialog* d = dialog();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->windowTitle(), "Delete Template_copy?");
  EXPECT_TRUE(
      showsText(d, "This permanently deletes the logical database and disconnects its sessions."));
  ASSERT_TRUE(press(d, "Cancel"));
  EXPECT_EQ(f.count("DELETE", "databases/Template_copy"), 0u);
  // Looked up again rather than kept from before the dialog, so that the click doesn't depend on
  // the earlier row still existing.
  for (auto* b : p->findChildren<QToolButton*>("deleteDatabase"))
    if (b->isVisibleTo(p) && b->property("database") == "Template_copy") del = b;
  click(del);
  ASSERT_TRUE(press(dialog(), "Confirm"));
  EXPECT_TRUE(spinUntil([&] { return f.count("DELETE", "databases/Template_copy") == 1; }));
  // A refused name comes back as the server wrote it.
  f.routes["POST " + kBase + "databases"] = {400,
                                             R"({"error":"invalid PostgreSQL identifier \"1x\""})"};
  // The deletion has to be over first, or the page would drop the next action.
  ASSERT_TRUE(spinUntil([&] { return !p->busy(); }));
  click(control(p, "createDatabase"));
  ASSERT_TRUE(answer("Create database", "1x"));
  EXPECT_TRUE(f.snacked("invalid PostgreSQL identifier \"1x\""));
}

QByteArray readAll(const QString& path) {
  return fileBytes(path);
}

// Follows one CSV answer through the view, the clipboard and the file and compares it with the
// server's bytes at each stop. A refused statement comes in between and must leave it untouched.
TEST(PostgresAdminFake, SqlConsoleResultCopyAndDownload) {
  Fixture f;
  TempHome home;
  // Cells a spreadsheet would run, and negative numbers: saved as they came.
  const std::string csv = "current_database,now\napp,2026-12-16 10:00:00.1+00\n=1+2,-5\n\n";
  f.routes["POST " + kBase + "query"] = {200, csv, "text/csv; charset=utf-8"};
  auto* p = f.open(true);
  pickTab(p, 3);
  EXPECT_EQ(p->sqlEditor()->toPlainText(), "SELECT current_database(), now();");
  EXPECT_EQ(p->databaseField()->placeholderText(), "app");
  EXPECT_TRUE(p->runButton()->isEnabled());
  EXPECT_TRUE(showsText(p, "Administration"));
  click(p->runButton());
  ASSERT_TRUE(spinUntil([&] { return shows(p, "CSV result"); }));
  // The database goes as an empty string because "app" is only the field's placeholder, not its
  // text.
  EXPECT_EQ(f.body("POST", "query"),
            Json::parse(R"({"sql":"SELECT current_database(), now();","database":""})"));
  EXPECT_EQ(p->resultView()->text().toStdString(), csv);
  ASSERT_TRUE(spinUntil([&] { return !p->busy(); }));
  // A success reloads everything.
  EXPECT_TRUE(spinUntil([&] { return f.count("GET", "overview") == 2; }));
#ifdef VL_SCREENSHOT_DIR
  shot(&f.nav, "postgres-admin-sql");
#endif

  // The statement as typed, the database trimmed; a refusal keeps the last result.
  f.routes["POST " + kBase + "query"] = {
      400,
      R"({"error":"PostgreSQL rejected the command: ERROR:  relation \"nope\" does not exist"})"};
  p->sqlEditor()->clear();
  QTest::keyClicks(p->sqlEditor(), "  SELECT * FROM nope ");
  QTest::keyClicks(p->databaseField(), "  reports\t");
  click(p->runButton());
  EXPECT_TRUE(
      f.snacked("PostgreSQL rejected the command: ERROR:  relation \"nope\" does not exist"));
  EXPECT_EQ(f.body("POST", "query"),
            Json::parse(R"({"sql":"  SELECT * FROM nope ","database":"reports"})"));
  EXPECT_EQ(p->resultView()->text().toStdString(), csv);
  EXPECT_EQ(p->csvResult(), csv);

  // The view itself selects and copies the whole answer too.
  QTest::mouseClick(p->resultView()->viewport(), Qt::LeftButton);
  QTest::keyClick(p->resultView(), Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(p->resultView(), Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), csv);
  // Cleared so that the check of the Copy button can't pass on the text the view has just put
  // there.
  QGuiApplication::clipboard()->clear();

  // Copy and download take the whole text; no folder for downloads: the documents folder.
  click(control(p, "copyCsv"));
  EXPECT_TRUE(f.snacked("CSV copied"));
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), csv);
  // The number is the time in milliseconds from the fixture's clock. Nothing in the test moves
  // that clock, so every download gets this same name.
  const QString name = "query-results-1790000000000.csv";
  click(control(p, "downloadCsv"));
  EXPECT_TRUE(
      f.snacked("CSV downloaded to " + QDir::toNativeSeparators(home.path("Documents/" + name))));
  EXPECT_EQ(readAll(home.path("Documents/" + name)).toStdString(), csv);
  // With a Downloads folder, a second download in the same millisecond replaces the file.
  ASSERT_TRUE(QDir().mkpath(home.path("Downloads")));
  ASSERT_TRUE(QFile::copy(home.path("Documents/" + name), home.path("Downloads/" + name)));
  // A copied file takes over the permissions of its source; setting them here makes sure the copy
  // can be appended to and replaced.
  QFile::setPermissions(home.path("Downloads/" + name), QFile::ReadOwner | QFile::WriteOwner);
  {
    // Makes the old file longer than the four bytes saved next, so a write that didn't truncate
    // would leave a tail behind. The block closes the file, and so flushes it, before the page
    // writes to it.
    QFile grow(home.path("Downloads/" + name));
    ASSERT_TRUE(grow.open(QIODevice::Append));
    grow.write("left over from before\n");
  }
  const std::string second = "n\n1\n";
  f.routes["POST " + kBase + "query"] = {200, second, "text/csv; charset=utf-8"};
  ASSERT_TRUE(spinUntil([&] { return !p->busy(); }));
  click(p->runButton());
  ASSERT_TRUE(spinUntil([&] { return p->csvResult() == second; }));
  // The successful download below adds one message and the failed one adds another, which is why
  // the last check asks for more than before + 1.
  size_t before = f.snackCount();
  click(control(p, "downloadCsv"));
  EXPECT_TRUE(f.snacked("CSV downloaded to " + home.path("Downloads/" + name)));
  EXPECT_EQ(readAll(home.path("Downloads/" + name)).toStdString(), second);
  // One file means the download took the old one's place and left no second name or temporary file
  // beside it.
  EXPECT_EQ(QDir(home.path("Downloads")).entryList(QDir::Files).size(), 1);
  // A failed write names the failure.
  QFile::remove(home.path("Downloads/" + name));
  // A folder under the file's name makes the write fail whatever rights the user running the test
  // has; read-only permissions wouldn't stop an administrator.
  ASSERT_TRUE(QDir().mkpath(home.path("Downloads/" + name)));
  click(control(p, "downloadCsv"));
  EXPECT_TRUE(spinUntil([&] {
    const auto& h = snackBarHost(&f.nav)->history();
    return h.size() > before + 1 && h.back().startsWith("Could not download CSV: cannot write ");
  }));
}

// Drives each chain of prompts to its end and compares the request with the answers given, then
// checks that an abandoned chain or a bad number sends nothing.
TEST(PostgresAdminFake, AdministrationPromptsAndLimits) {
  Fixture f;
  f.routes["POST " + kBase + "users"] = {201, R"({"username":"bob","secretId":"sec-1"})"};
  f.routes["PUT " + kBase + "users/bob/permissions"] = {204, ""};
  f.routes["PUT " + kBase + "connection-limit"] = {204, ""};
  auto* p = f.open(true);
  pickTab(p, 3);
  // Used between actions, since the page drops one that starts while another is still running.
  auto idle = [&] { return spinUntil([&] { return !p->busy(); }); };

  // Create user: username, database (the instance's by default), permission.
  click(control(p, "createUser"));
  ASSERT_TRUE(answer("Create user", "bob"));
  ASSERT_TRUE(answer("User database", "app", QString("app")));
  AppDialog* choice = dialog();
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->windowTitle(), "Permission");
  ASSERT_TRUE(press(choice, "write"));
  EXPECT_TRUE(f.snacked("User created. Reveal its password in the database Credentials section."));
  EXPECT_EQ(f.body("POST", "users"),
            Json::parse(R"({"username":"bob","database":"app","permission":"write"})"));
  ASSERT_TRUE(idle());
  // Dismissing the permission choice after both prompts sends nothing.
  click(control(p, "createUser"));
  ASSERT_TRUE(answer("Create user", "carol"));
  ASSERT_TRUE(answer("User database", "app"));
  QTest::keyClick(dialog(), Qt::Key_Escape);
  drain();
  EXPECT_EQ(f.count("POST", "users"), 1u);

  click(control(p, "assignPermissions"));
  ASSERT_TRUE(answer("Assign permissions", "bob"));
  ASSERT_TRUE(answer("Target database", " reports ", QString("app")));
  // "none" is a permission like the others and is sent to the server; it doesn't cancel the
  // prompt.
  ASSERT_TRUE(press(dialog(), "none"));
  ASSERT_TRUE(spinUntil([&] { return f.count("PUT", "users/bob/permissions") == 1; }));
  EXPECT_EQ(f.body("PUT", "users/bob/permissions"),
            Json::parse(R"({"database":"reports","permission":"none"})"));
  ASSERT_TRUE(idle());

  // Connection limits: a word sends nothing; -1 and 0 go as they are; the
  // server's bound comes back in its words.
  click(control(p, "setConnectionLimit"));
  ASSERT_TRUE(answer("Connection limit", "app", QString("app")));
  ASSERT_TRUE(answer("Connection limit", "abc"));
  EXPECT_TRUE(f.snacked("Enter a valid number"));
  EXPECT_EQ(f.count("PUT", "connection-limit"), 0u);
  for (const char* limit : {"-1", "0"}) {
    click(control(p, "setConnectionLimit"));
    ASSERT_TRUE(answer("Connection limit", "app"));
    ASSERT_TRUE(answer("Connection limit", limit));
    // On the second pass a request from the first already exists, so waiting for any request would
    // end too early; the wait is for this pass's value. Comparing with an integer also requires
    // the limit to be sent as a JSON number, not as text.
    ASSERT_TRUE(spinUntil([&] {
      return f.last("PUT", "connection-limit") &&
             f.body("PUT", "connection-limit")["limit"] == std::stoi(limit);
    }));
    EXPECT_EQ(f.body("PUT", "connection-limit")["database"], "app");
    ASSERT_TRUE(idle());
  }
  f.routes["PUT " + kBase + "connection-limit"] =
      plain(400, "limit must be -1 (unlimited) or 0-100000");
  click(control(p, "setConnectionLimit"));
  ASSERT_TRUE(answer("Connection limit", "app"));
  ASSERT_TRUE(answer("Connection limit", "100001"));
  EXPECT_TRUE(f.snacked("limit must be -1 (unlimited) or 0-100000"));
  // The three are -1, 0 and 100001: the page passes an oversized number on for the server to
  // judge, while "abc" never left it.
  EXPECT_EQ(f.count("PUT", "connection-limit"), 3u);
}

// Holds a connection test open to look at the page while it is busy, then holds a second one and
// closes the page before its answer arrives.
TEST(PostgresAdminFake, OneActionAtATimeAndNothingAfterClosing) {
  Fixture f;
  f.routes["POST " + kBase + "connection-test"] = {
      200, R"({"connected":true,"database":"app","latencyMs":9})", "application/json", true};
  auto* p = f.open(true);
  ASSERT_TRUE(spinUntil([&] { return shows(p, "Server 16.4"); }));
  click(control(p, "testConnection"));
  ASSERT_TRUE(spinUntil([&] { return f.server.heldCount() == 1; }));
  EXPECT_TRUE(p->busy());
  EXPECT_FALSE(control(p, "testConnection")->isEnabled());
  // Every control that starts an action waits; Refresh, Copy and Download don't.
  pickTab(p, 3);
  EXPECT_FALSE(p->runButton()->isEnabled());
  for (const char* name : {"createUser", "assignPermissions", "setConnectionLimit"})
    EXPECT_FALSE(control(p, name)->isEnabled()) << name;
  // Called directly, past the disabled buttons, to check that the methods themselves turn a second
  // action away.
  p->runSql();  // dropped, not queued
  p->testConnection();
  drain();
  EXPECT_EQ(f.count("POST", "query"), 0u);
  EXPECT_EQ(f.count("POST", "connection-test"), 1u);
  refreshPage(p);
  EXPECT_TRUE(spinUntil([&] { return f.count("GET", "overview") == 2; }));
  f.routes["POST " + kBase + "connection-test"].hold = false;
  f.server.releaseHeld();
  EXPECT_TRUE(f.snacked("Connected to app (9 ms)"));
  EXPECT_TRUE(spinUntil([&] { return !p->busy() && p->runButton()->isEnabled(); }));

  // Answers that arrive after the page closed show nothing.
  ASSERT_TRUE(f.asked(3));
  f.routes["GET " + kBase + "overview"].hold = true;
  f.routes["POST " + kBase + "connection-test"].hold = true;
  pickTab(p, 0);
  click(control(p, "testConnection"));
  ASSERT_TRUE(spinUntil([&] { return f.server.heldCount() == 1; }));
  // Taken while the answer is still held, so any message added after the page closes would change
  // the count.
  size_t snacks = f.snackCount();
  f.nav.pop();
  drain();
  f.server.releaseHeld();
  // There is no condition to wait for when nothing should happen, so the events are run a fixed
  // number of times to give a late answer ample chance to show itself.
  for (int k = 0; k < 20; ++k) drain();
  EXPECT_EQ(f.snackCount(), snacks);
  EXPECT_EQ(f.nav.depth(), 1);
}

// Reaches the page the way a user does, from the database's detail page, and checks what decides
// its form: canManage false in the answer gives the reader's page, and another engine removes the
// button.
TEST(PostgresAdminFake, DetailOpensAdministrationForPostgresOnly) {
  Fixture f;
  f.routes["GET /api/databases/db1"] = {
      200, R"({"id":"db1","name":"orders","engine":"postgresql","engineName":"PostgreSQL",)"
           R"("category":"relational","version":"16","deploymentId":"dep1","serverId":"s1",)"
           R"("serverName":"alpha","databaseName":"app","port":5432,"access":"local",)"
           R"("profile":"development","storageGb":10,"memoryMb":1024,"cpus":1,)"
           R"("createdAt":"2026-01-01T00:00:00Z","phase":"running","canManage":false})"};
  f.routes["GET /api/databases/db1/credentials"] = {200, "[]"};
  f.nav.setFirstPage(new Page("home"));
  f.nav.show();
  auto* d = new DatabaseDetailScreen(&f.api, "db1", true, manualEnv(f.tickers, f.clock));
  f.nav.push(d);
  ASSERT_TRUE(spinUntil([&] { return d->detail().has_value(); }));
  // detail() has two layers: it has a value once the load has ended, and that value is either the
  // detail or an error. The wait above covers the first, this the second.
  ASSERT_TRUE(*d->detail()) << d->detail()->error().toString();
  auto* open = find<QAbstractButton>(d, "openPostgresAdmin");
  ASSERT_TRUE(open);
  // A single & in a button's text marks a shortcut letter and isn't painted, so the label is
  // compared as it is drawn.
  EXPECT_EQ(drawnText(open->text()), "Admin & monitoring");
  click(open);
  PostgresAdminScreen* p = nullptr;
  // The assignment is meant: the cast gives null until the administration page is on top, and the
  // wait then leaves the page in p.
  ASSERT_TRUE(spinUntil([&] { return (p = dynamic_cast<PostgresAdminScreen*>(f.nav.top())); }));
  // An admin who may not manage this database gets the reader's page.
  pickTab(p, 1);
  EXPECT_TRUE(shows(
      p, "Session and query details are available to the database owner and administrators."));
  f.nav.pop();
  drain();
  // Replaces the ten letters of the first "postgresql", the engine's value. The search is
  // case-sensitive and engineName keeps "PostgreSQL", so the button must depend on the engine and
  // not on the displayed name.
  f.routes["GET /api/databases/db1"].body.replace(
      f.routes["GET /api/databases/db1"].body.find("postgresql"), 10, "mysql");
  QTest::keyClick(d, Qt::Key_F5);
  // The earlier detail may still be in place after F5, so the wait is for the new engine and not
  // just for a loaded value.
  ASSERT_TRUE(spinUntil(
      [&] { return d->detail() && *d->detail() && (*d->detail())->database.engine == "mysql"; }));
  drain();
  EXPECT_FALSE(find<QAbstractButton>(d, "openPostgresAdmin"));
}

// Compares a description too long for its card with a one-word one, at a fixed narrow width, by
// asking the label for the lines it would draw.
TEST(DatabaseMarketplaceFake, LongDescriptionEndsInAnEllipsisOnItsThirdLine) {
  Fixture f;
  // Pasted into the JSON below as it is, so it must not contain quotes, backslashes or line
  // breaks.
  const std::string longText =
      "A distributed SQL database with strong consistency, automatic sharding, online schema "
      "changes, follower reads, change data capture and geo-partitioned replicas across regions "
      "for applications that must survive the loss of a whole data centre.";
  f.routes["GET /api/database-engines"] = {
      200,
      R"([{"id":"cockroach","name":"CockroachDB","category":"relational","description":")" +
          longText +
          R"(","versions":[{"tag":"24","label":"24"}],"port":{"container":26257,"name":"SQL"},)"
          R"("auth":"password","persistent":true,"architectures":["amd64"]},)"
          R"({"id":"redis","name":"Redis","category":"cache","description":"Short.",)"
          R"("versions":[{"tag":"7","label":"7"}],"port":{"container":6379,"name":"Redis"},)"
          R"("auth":"none","persistent":false,"architectures":["amd64"]}])"};
  f.routes["GET /api/databases"] = {200, "[]"};
  // Narrower than the fixture's 1100, so that the long text needs more than three lines.
  f.nav.resize(500, 900);
  auto* s = new DatabaseMarketplaceScreen(&f.api, false, manualEnv(f.tickers, f.clock));
  f.nav.setFirstPage(s);
  f.nav.show();
  ASSERT_TRUE(spinUntil([&] { return s->engineCard("cockroach") && s->engineCard("redis"); }));
  drain();
  auto* desc = s->engineCard("cockroach")->findChild<ClampedLabel*>("engineDescription");
  ASSERT_TRUE(desc);
  // text() still gives the whole description; the shortening applies only to the lines shown.
  EXPECT_EQ(desc->text().toStdString(), longText);
  QStringList lines = desc->shownLines(desc->contentsRect().width());
  ASSERT_EQ(lines.size(), 3) << lines.join("|").toStdString();
  // 0x2026 is the single ellipsis character; three full stops would not match.
  EXPECT_TRUE(lines[2].endsWith(QChar(0x2026))) << lines[2].toStdString();
  // Three whole lines fit: the third is not cut through.
  EXPECT_GE(desc->contentsRect().height(), 3 * desc->fontMetrics().lineSpacing());
  auto* brief = s->engineCard("redis")->findChild<ClampedLabel*>("engineDescription");
  // A text that fits stays on one line and gets no ellipsis.
  EXPECT_EQ(brief->shownLines(brief->contentsRect().width()), QStringList{"Short."});
#ifdef VL_SCREENSHOT_DIR
  shot(&f.nav, "databases-marketplace-clamped-500");
#endif
}

}  // namespace
}  // namespace vl::app
