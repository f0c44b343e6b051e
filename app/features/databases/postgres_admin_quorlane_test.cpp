// The PostgreSQL administration page against the real vl-quorlane and
// vl-agent with a PostgreSQL 15 on the test Docker Engine: the real overview,
// the connection test and its reload, a connection of the test's own (over
// the database's published loopback port) listed and ended, query insights
// before and after they are enabled, sizes and the largest tables, a logical
// database created and deleted, a user, its permission and connection
// limits, and the console's CSV answer and a refused statement.

#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/features/databases/postgres_admin_screen.h"
#include "app/tests/fleet_fixture.h"
#include "app/tests/screen_test_helpers.h"
#include "app/widgets/gui_test_util.h"
#include "app/widgets/navigator.h"
#include "internal/shared/context/context.h"
#include "internal/shared/pg/pg.h"
#include "tests/support/system_fixture.h"

namespace vl::app {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// The value shown beside `label` on one of the page's cards, or nothing.
std::optional<QString> cardValue(QWidget* p, const QString& label) {
  for (auto* card : p->findChildren<QWidget*>("card")) {
    if (!card->isVisibleTo(p)) continue;
    auto labels = card->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
    if (labels.size() == 2 && labels[0]->text() == label) return labels[1]->text();
  }
  return std::nullopt;
}

bool matches(const std::optional<QString>& text, const char* pattern) {
  return text && QRegularExpression(QString("^") + pattern + "$").match(*text).hasMatch();
}

// The session card of `pid`, if shown.
QWidget* sessionCard(QWidget* p, int pid) {
  for (auto* c : p->findChildren<QWidget*>("sessionCard"))
    if (c->isVisibleTo(p) && c->property("pid").toString() == QString::number(pid)) return c;
  return nullptr;
}

// The databases the Storage tab offers to delete.
QStringList deletable(QWidget* p) {
  QStringList out;
  for (auto* b : p->findChildren<QToolButton*>("deleteDatabase"))
    if (b->isVisibleTo(p)) out << b->property("database").toString();
  return out;
}

// Every snack bar text so far, for failure messages.
std::string snacks(Navigator& nav) {
  std::string out;
  for (const auto& s : snackBarHost(&nav)->history()) out += s.toStdString() + "|";
  return out;
}

bool snacked(Navigator& nav, const QString& text) {
  const auto& h = snackBarHost(&nav)->history();
  return std::find(h.begin(), h.end(), text) != h.end();
}

void shotTab(Navigator& nav, PostgresAdminScreen* p, const QString& name) {
  static_cast<QScrollArea*>(p->tabs()->currentWidget())->verticalScrollBar()->setValue(0);
  shot(&nav, name);
}

TEST(PostgresAdminAgainstQuorlane, MonitorSessionsStorageSqlAndAdministration) {
  VL_START_APP_FLEET(f);
  VL_REQUIRE_POSTGRES_IMAGE(f);
  const int port = freePort();
  const std::string name = "app57-" + std::to_string(port);
  auto created = nlohmann::json::parse(f.q.Call("POST", "/api/databases", 202,
                                                nlohmann::json{{"engine", "postgresql"},
                                                               {"version", "15"},
                                                               {"name", name},
                                                               {"serverId", f.serverId},
                                                               {"port", port},
                                                               {"memoryMb", 256}}
                                                    .dump()),
                                       nullptr, false);
  ASSERT_TRUE(created.contains("database")) << created.dump();
  OwnDatabase own{f.api.get(), created["database"].value("id", "")};
  const std::string id = own.id;
  std::optional<ApiResult<DatabaseDetail>> detail;
  ASSERT_TRUE(spinUntil(
      [&] {
        detail = await(f.api->getDatabase(id));
        return *detail && (**detail).database.healthStatus == "healthy";
      },
      240000))
      << f.q.Logs();
  ASSERT_TRUE((**detail).canManage);
  const DatabaseInstance instance = (**detail).database;
  ASSERT_EQ(instance.databaseName, "app");

  // A connection of the test's own, as an application would hold it.
  auto creds = await(f.api->listDatabaseCredentials(id));
  ASSERT_TRUE(creds) << creds.error().toString();
  std::string password;
  for (const auto& c : *creds)
    if (c.kind == "admin")
      if (auto v = await(f.api->revealSecret(c.id))) password = v->value;
  ASSERT_FALSE(password.empty());
  const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(port) +
                               " dbname=app user=dbadmin password=" + password +
                               " connect_timeout=10 sslmode=disable application_name=app57-held";
  const Context ctx = Context::Background();
  std::optional<pg::Conn> held;
  ASSERT_TRUE(spinUntil(
      [&] {
        auto c = pg::Conn::Connect(ctx, conninfo);
        if (c) held = std::move(*c);
        return held.has_value();
      },
      120000));
  ASSERT_TRUE(held->SimpleQuery(ctx,
                                "CREATE TABLE orders (id serial PRIMARY KEY, note text); "
                                "INSERT INTO orders (note) SELECT repeat('x', 200) FROM "
                                "generate_series(1, 2000)"));
  const int pid = held->BackendPid();
  ASSERT_GT(pid, 0);

  Navigator nav;
  nav.resize(1100, 1000);
  nav.setFirstPage(new Page("home"));
  nav.show();
  auto* p = new PostgresAdminScreen(f.api.get(), instance, true);
  nav.push(p);

  // Monitoring: the real overview.
  auto overview = await(f.api->postgresOverview(id));
  ASSERT_TRUE(overview) << overview.error().toString();
  const QString version = QString::fromStdString((*overview)["serverVersion"].get<std::string>());
  ASSERT_TRUE(version.startsWith("15")) << version.toStdString();
  ASSERT_TRUE(spinUntil([&] { return shows(p, "Server " + version); }, 60000)) << f.q.Logs();
  ASSERT_TRUE(spinUntil([&] { return cardValue(p, "Transaction rate").has_value(); }, 60000));
  EXPECT_TRUE(matches(cardValue(p, "Connections"), "[0-9]+ / unlimited"));
  EXPECT_TRUE(matches(cardValue(p, "Cache hit ratio"), "[0-9]+\\.[0-9]%"));
  EXPECT_TRUE(matches(cardValue(p, "Transaction rate"), "[0-9]+\\.[0-9]{2} / s"));
  EXPECT_TRUE(matches(cardValue(p, "Database size"), "[0-9.]+ MB"));
  EXPECT_EQ(cardValue(p, "Replication replay lag"), "No replica reporting");
  EXPECT_TRUE(spinUntil([&] { return shows(p, "No active alerts"); }));
  shotTab(nav, p, "postgres-admin-quorlane-monitoring");

  // The connection test names the database and reloads the tabs: the Sessions
  // tab lists a connection opened after the page's first load.
  pickTab(p->tabs(), 1);
  ASSERT_TRUE(spinUntil([&] { return !find<QWidget>(p, "loading"); }, 60000));
  auto second = pg::Conn::Connect(ctx, conninfo);
  ASSERT_TRUE(second) << second.error().Message();
  const int secondPid = second->BackendPid();
  drain();
  EXPECT_FALSE(sessionCard(p, secondPid));
  pickTab(p->tabs(), 0);
  click(find<QWidget>(p, "testConnection"));
  ASSERT_TRUE(spinUntil(
      [&] {
        for (const auto& s : snackBarHost(&nav)->history())
          if (QRegularExpression("^Connected to app \\([0-9.]+ ms\\)$").match(s).hasMatch())
            return true;
        return false;
      },
      60000))
      << snacks(nav);
  pickTab(p->tabs(), 1);
  ASSERT_TRUE(spinUntil([&] { return !p->busy() && sessionCard(p, secondPid); }, 60000));
  second->Close();

  // Not set up yet: the server's 409 text beside the information icon. (The
  // reload's answers may still be arriving and rebuild the tab: widgets are
  // looked up again after every wait.)
  auto conflict = await(f.api->postgresSlowQueries(id));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().statusCode, 409);
  const QString noInsights = QString::fromStdString(conflict.error().error);
  ASSERT_TRUE(spinUntil([&] {
    QWidget* notice = find<QWidget>(p, "insightsNotice");
    return notice && find<QLabel>(notice, "infoIcon") && showsText(notice, noInsights);
  })) << noInsights.toStdString();
  const QString title =
      QString("PID %1 ").arg(pid) + QChar(0xB7) + " dbadmin " + QChar(0xB7) + " idle";
  ASSERT_TRUE(spinUntil([&] {
    QWidget* c = sessionCard(p, pid);
    return c && showsText(c, title);
  }));
  shotTab(nav, p, "postgres-admin-quorlane-sessions");

  // "Terminate session" ends the test's connection.
  click(sessionCard(p, pid)->findChild<QToolButton*>("terminateSession"));
  AppDialog* d = openAppDialog();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->windowTitle(), "Terminate session?");
  EXPECT_TRUE(showsText(d, QString("PID %1 will be disconnected.").arg(pid)));
  ASSERT_TRUE(press(d, "Confirm"));
  ASSERT_TRUE(spinUntil([&] { return !p->busy() && !sessionCard(p, pid); }, 60000)) << snacks(nav);
  EXPECT_FALSE(held->SimpleQuery(ctx, "SELECT 1"));
  held.reset();

  // After "Enable query insights", the list, with a slow statement of ours.
  click(find<QWidget>(p, "enableInsights"));
  ASSERT_TRUE(spinUntil([&] { return snacked(nav, "Query insights enabled"); }, 60000))
      << snacks(nav);
  {
    auto c = pg::Conn::Connect(ctx, conninfo);
    ASSERT_TRUE(c) << c.error().Message();
    ASSERT_TRUE(c->SimpleQuery(ctx, "SELECT pg_sleep(0.5)"));
  }
  ASSERT_TRUE(spinUntil([&] { return !p->busy(); }, 60000));
  clickTool(p, "Refresh");
  ASSERT_TRUE(spinUntil(
      [&] {
        if (find<QWidget>(p, "insightsNotice")) return false;
        for (auto* card : p->findChildren<QWidget*>("slowQueryCard"))
          if (auto* text = card->findChild<QPlainTextEdit*>();
              text && text->toPlainText().contains("pg_sleep"))
            return true;
        return false;
      },
      60000));

  // Storage: sizes and the largest tables; only databases of our own can go.
  pickTab(p->tabs(), 2);
  ASSERT_TRUE(spinUntil([&] { return shows(p, "public.orders"); }, 60000));
  for (const char* db : {"app", "postgres", "template1"}) EXPECT_TRUE(showsText(p, db)) << db;
  EXPECT_TRUE(deletable(p).isEmpty()) << deletable(p).join(",").toStdString();
  click(find<QWidget>(p, "createDatabase"));
  ASSERT_TRUE(answer("Create database", "  reports_57 ", QString()));
  ASSERT_TRUE(
      spinUntil([&] { return !p->busy() && deletable(p) == QStringList{"reports_57"}; }, 60000))
      << snacks(nav);
  shotTab(nav, p, "postgres-admin-quorlane-storage");

  // The console: the default statement's CSV, header and one row.
  pickTab(p->tabs(), 3);
  click(p->runButton());
  ASSERT_TRUE(spinUntil([&] { return p->csvResult().has_value() && !p->busy(); }, 60000))
      << snacks(nav);
  const QStringList lines = QString::fromStdString(*p->csvResult()).split('\n');
  ASSERT_EQ(lines.size(), 3) << *p->csvResult();
  EXPECT_EQ(lines[0], "current_database,now");
  EXPECT_TRUE(lines[1].startsWith("app,")) << lines[1].toStdString();
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(p->resultView()->text().toStdString(), *p->csvResult());
  shotTab(nav, p, "postgres-admin-quorlane-sql");
  const std::string first = *p->csvResult();
  // A refused statement: the server's text in a snack bar, the result kept.
  p->sqlEditor()->clear();
  QTest::keyClicks(p->sqlEditor(), "SELEC 1");
  click(p->runButton());
  ASSERT_TRUE(spinUntil(
      [&] {
        const auto& h = snackBarHost(&nav)->history();
        return !h.empty() &&
               h.back().startsWith("PostgreSQL rejected the command: ERROR:  syntax error");
      },
      60000))
      << snacks(nav);
  ASSERT_TRUE(spinUntil([&] { return !p->busy(); }));
  EXPECT_EQ(p->csvResult(), first);
  EXPECT_EQ(p->resultView()->text().toStdString(), first);
  // One statement through the console: its CSV answer, or the snack bar's text.
  auto query = [&](const QString& sql, const QString& database) -> std::string {
    p->sqlEditor()->clear();
    QTest::keyClicks(p->sqlEditor(), sql);
    p->databaseField()->clear();
    QTest::keyClicks(p->databaseField(), database);
    const auto before = snackBarHost(&nav)->history().size();
    click(p->runButton());
    if (!spinUntil([&] { return !p->busy(); }, 60000)) return "(no answer)";
    if (snackBarHost(&nav)->history().size() > before)
      return "snack: " + snackBarHost(&nav)->history().back().toStdString();
    return p->csvResult().value_or("(none)");
  };
  // The database name goes trimmed.
  EXPECT_EQ(query("SELECT current_database()", " reports_57\t"), "current_database\nreports_57\n");

  // Administration: a user, its permission, connection limits.
  click(find<QWidget>(p, "createUser"));
  ASSERT_TRUE(answer("Create user", "reader57"));
  ASSERT_TRUE(answer("User database", "app", QString("app")));
  ASSERT_TRUE(press(openAppDialog(), "read"));
  ASSERT_TRUE(spinUntil(
      [&] {
        return snacked(nav,
                       "User created. Reveal its password in the database Credentials section.");
      },
      60000))
      << snacks(nav);
  ASSERT_TRUE(spinUntil([&] { return !p->busy(); }));
  const QString grants =
      "SELECT has_table_privilege('reader57', 'public.orders', 'SELECT'), "
      "has_table_privilege('reader57', 'public.orders', 'INSERT')";
  EXPECT_EQ(query(grants, ""), "has_table_privilege,has_table_privilege\nt,f\n");
  click(find<QWidget>(p, "assignPermissions"));
  ASSERT_TRUE(answer("Assign permissions", "reader57"));
  ASSERT_TRUE(answer("Target database", "app", QString("app")));
  ASSERT_TRUE(press(openAppDialog(), "write"));
  ASSERT_TRUE(spinUntil([&] { return !p->busy(); }, 60000));
  EXPECT_EQ(query(grants, ""), "has_table_privilege,has_table_privilege\nt,t\n");

  const QString limit = "SELECT datconnlimit FROM pg_database WHERE datname = 'reports_57'";
  struct Case {
    const char* answer;
    const char* stored;
  };
  for (const Case& c : {Case{"0", "0"}, Case{"-1", "-1"}, Case{"abc", "-1"}}) {
    SCOPED_TRACE(c.answer);
    click(find<QWidget>(p, "setConnectionLimit"));
    ASSERT_TRUE(answer("Connection limit", "reports_57", QString("app")));
    ASSERT_TRUE(answer("Connection limit", c.answer));
    ASSERT_TRUE(spinUntil([&] { return !p->busy(); }, 60000));
    EXPECT_EQ(query(limit, ""), std::string("datconnlimit\n") + c.stored + "\n");
  }
  EXPECT_TRUE(snacked(nav, "Enter a valid number"));

  // The logical database deleted through its confirmation.
  pickTab(p->tabs(), 2);
  QToolButton* del = nullptr;
  for (auto* b : p->findChildren<QToolButton*>("deleteDatabase"))
    if (b->isVisibleTo(p) && b->property("database") == "reports_57") del = b;
  click(del);
  d = openAppDialog();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->windowTitle(), "Delete reports_57?");
  ASSERT_TRUE(press(d, "Confirm"));
  ASSERT_TRUE(spinUntil([&] { return !p->busy() && !shows(p, "reports_57"); }, 60000))
      << snacks(nav);
  EXPECT_TRUE(showsText(p, "app"));
}

}  // namespace
}  // namespace vl::app
