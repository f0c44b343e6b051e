// The alerts module against the real vl-quorlane: rules created, edited,
// switched and deleted through the dialog and the list; alerts put into the
// server's database shown with their titles, figures and durations, and
// acknowledged; viewers read only.

#include <QApplication>
#include <QDir>
#include <QTest>

#include <gtest/gtest.h>

#include "app/features/alerts/alert_rule_dialog.h"
#include "app/features/alerts/alerts_screen.h"
#include "app/tests/quorlane_fixture.h"
#include "app/tests/screen_test_helpers.h"
#include "app/widgets/gui_test_util.h"

namespace vl::app {
namespace {

using namespace std::chrono_literals;

using testing::await;
using testing::drain;
using testing::openDialogOf;
using testing::Quorlane;
using testing::shot;
using testing::shows;
using testing::spinUntil;

// One statement on the server's database; its output, trimmed.
std::string sql(const Quorlane& q, const std::string& statement) {
  ProcessOptions o;
  // The flags leave bare values, without command tag, header, padding or the user's startup file,
  // so "RETURNING id" yields just the id.
  o.argv = {"/usr/bin/psql", q.DatabaseURL(), "-qtAX", "-v", "ON_ERROR_STOP=1", "-c", statement};
  // Bounds the wait, so a psql that gets no answer cannot hang the test.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30s);
  auto r = RunProcess(ctx, o);
  // A failure is recorded and the function goes on, since gtest's ASSERT macros work only in
  // functions that return void. Without a result the output is "".
  EXPECT_TRUE(r && r->exit_code == 0) << statement << "\n"
                                      << (r ? r->stderr_data : r.error().Message());
  std::string out = r ? r->stdout_data : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Null both while no rules are loaded and when none has the name, so a wait condition can call it
// at any moment. The pointer reaches into the screen's list, so copy the rule before anything can
// reload it.
const ContainerAlertRule* ruleNamed(const AlertsScreen& s, const std::string& name) {
  if (!s.rules()) return nullptr;
  for (const auto& r : *s.rules())
    if (r.name == name) return &r;
  return nullptr;
}

// Accepts a null root, so the result of a row or card lookup can be passed straight in.
QLabel* labelNamed(QWidget* root, const char* name) {
  return root ? root->findChild<QLabel*>(name) : nullptr;
}

// One scenario on one server and database, in a fixed order: rules first, then alerts, then the
// viewer. Later steps lean on earlier ones; the firing alert, for example, takes its title from
// the "High CPU" rule made through the dialog.
TEST(AlertsAgainstQuorlane, RulesAlertsAndViewers) {
  VL_REQUIRE_TEST_DATABASE(admin);
  testing::ensureApp();
  Quorlane q;
  auto started = q.Start(admin);
  ASSERT_TRUE(started) << started.error().Message();
  ApiClient api(q.BaseURL());
  auto token = await(api.login(q.Email(), q.Password()));
  ASSERT_TRUE(token);
  api.token = *token;
  // Written straight into the table, so no agent has to register. The id and the name "alpha"
  // return in the server box, the rule's scope and the alerts.
  std::string server = sql(q,
                           "INSERT INTO servers (name, agent_token_hash, status) VALUES "
                           "('alpha', 'x', 'offline') RETURNING id");
  ASSERT_FALSE(server.empty());

  // The second argument gives the screen its editing controls; the viewer's screen at the end
  // passes false and must have none of them.
  AlertsScreen screen(&api, true);
  screen.resize(1000, 800);
  screen.show();
  ASSERT_TRUE(screen.newRuleButton());
  EXPECT_FALSE(screen.newRuleButton()->isEnabled());  // until the rules load
  ASSERT_TRUE(spinUntil([&] { return screen.rules().has_value(); }));
  EXPECT_TRUE(screen.newRuleButton()->isEnabled());
  // On failure the output lists the screen's labels, marked [v] when visible within it and [h]
  // when not.
  EXPECT_TRUE(shows(&screen, "No alerts firing")) << [&] {
    std::string all;
    for (QLabel* l : screen.findChildren<QLabel*>())
      all += l->text().toStdString() + (l->isVisibleTo(&screen) ? " [v]\n" : " [h]\n");
    return all;
  }();

  // A new rule with the defaults: CPU 0.9 cores (90), 5 minutes, everywhere.
  QTest::mouseClick(screen.newRuleButton(), Qt::LeftButton);
  AlertRuleDialog* d = nullptr;
  // The dialog may take some turns of the event loop to appear. Assigning inside the condition
  // leaves d at the dialog that ended the wait; later dialogs reuse it the same way.
  ASSERT_TRUE(spinUntil([&] { return (d = openDialogOf<AlertRuleDialog>(&screen)) != nullptr; }));
  EXPECT_EQ(d->thresholdField()->text(), "0.9");
  EXPECT_EQ(d->thresholdSuffix(), "cores");
  // Without a name the save stops at the message and the dialog stays open, so the same dialog can
  // go on to save below.
  QTest::mouseClick(d->saveButton(), Qt::LeftButton);
  EXPECT_EQ(d->errorText(), "Give the rule a name.");
  QTest::keyClicks(d->nameField(), "High CPU");
  QTest::mouseClick(d->saveButton(), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return ruleNamed(screen, "High CPU") != nullptr; }));
  {
    // A copy, because a reload may replace the list that the pointer reaches into.
    const ContainerAlertRule r = *ruleNamed(screen, "High CPU");
    EXPECT_EQ(r.metric, "cpu");
    // The field counts cores and the rule hundredths of one: 0.9 × 100 = 90. Likewise 5 minutes ×
    // 60 = 300 seconds.
    EXPECT_EQ(r.threshold, 90);
    EXPECT_EQ(r.durationSeconds, 300);
    EXPECT_EQ(r.severity, "warning");
    EXPECT_TRUE(r.enabled);
    EXPECT_FALSE(r.serverId || r.containerName);
  }

  // Memory on one server and container, critical; the default follows the metric.
  QTest::mouseClick(screen.newRuleButton(), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return (d = openDialogOf<AlertRuleDialog>(&screen)) != nullptr; }));
  QTest::keyClicks(d->nameField(), "Memory");
  // Called directly, since moving the box from code would not send the activated signal that leads
  // here.
  d->setMetric("memory");
  EXPECT_EQ(d->thresholdField()->text(), "90");
  EXPECT_EQ(d->thresholdSuffix(), "%");
  // Just above the upper limit of 100, so the message must appear and the dialog stay open for the
  // corrected value.
  d->thresholdField()->setText("100.5");
  QTest::mouseClick(d->saveButton(), Qt::LeftButton);
  EXPECT_EQ(d->errorText(), "Memory is a percentage of the limit (0–100).");
  d->thresholdField()->setText("80");
  d->durationField()->setText("2");
  // The box's items carry the server's id as data, so the choice does not depend on the names or
  // their order.
  d->serverBox()->setCurrentIndex(d->serverBox()->findData(QString::fromStdString(server)));
  // The surrounding spaces must be gone from the saved rule, whose container name is matched
  // exactly.
  QTest::keyClicks(d->containerField(), " web ");
  d->severity()->setSelected(1);
  shot(d, "alert-rule-dialog");
  QTest::mouseClick(d->saveButton(), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return ruleNamed(screen, "Memory") != nullptr; }));
  {
    const ContainerAlertRule r = *ruleNamed(screen, "Memory");
    EXPECT_EQ(r.threshold, 80);
    EXPECT_EQ(r.durationSeconds, 120);
    EXPECT_EQ(r.serverId, server);
    EXPECT_EQ(r.containerName, "web");
    EXPECT_EQ(r.severity, "critical");
  }

  // Editing a rule the dialog cannot show exactly: only the name changes.
  ContainerAlertRule odd;
  // Made through the API, because the minutes field has no whole number for 90 seconds.
  odd.name = "Odd";
  odd.metric = "cpu";
  odd.threshold = 99.9;
  odd.durationSeconds = 90;
  odd.severity = "warning";
  auto oddId = await(api.createContainerAlertRule(odd));
  ASSERT_TRUE(oddId) << oddId.error().toString();
  // The rule was made behind the screen's back, so the screen has to be told to load it.
  screen.load();
  ASSERT_TRUE(spinUntil([&] { return ruleNamed(screen, "Odd") != nullptr; }));
  screen.tabs()->setCurrentIndex(1);
  QWidget* row = screen.ruleRow(*oddId);
  ASSERT_TRUE(row);
  // The point aims at the row itself, not at its switch or delete button, which have actions of
  // their own.
  QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(40, 10));
  ASSERT_TRUE(spinUntil([&] { return (d = openDialogOf<AlertRuleDialog>(&screen)) != nullptr; }));
  EXPECT_EQ(d->windowTitle(), "Edit alert rule");
  EXPECT_EQ(d->thresholdField()->text(), "0.999");
  // 90 / 60 is cut to 1, which read back would be 60 seconds; the 90 expected after the save shows
  // that an untouched field leaves the stored value alone.
  EXPECT_EQ(d->durationField()->text(), "1");
  d->nameField()->setText("Odd renamed");
  QTest::mouseClick(d->saveButton(), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return ruleNamed(screen, "Odd renamed") != nullptr; }));
  {
    const ContainerAlertRule r = *ruleNamed(screen, "Odd renamed");
    // Compared exactly on purpose: 0.999 × 100 in floating point need not give 99.9 back, so the
    // stored threshold itself has to survive.
    EXPECT_EQ(r.threshold, 99.9);
    EXPECT_EQ(r.durationSeconds, 90);
  }

  // The switch and the deletion.
  row = screen.ruleRow(*oddId);
  // The row was looked up again because the reload after the renaming may have replaced the
  // earlier widget.
  QTest::mouseClick(row->findChild<Switch*>("ruleEnabled"), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] {
    // The rule is looked for before its flag is read, as the list may be empty for a moment during
    // a reload.
    return ruleNamed(screen, "Odd renamed") && !ruleNamed(screen, "Odd renamed")->enabled;
  }));
  std::string memoryId = ruleNamed(screen, "Memory")->id;
  EXPECT_EQ(labelNamed(screen.ruleRow(memoryId), "ruleScope")->text(), "alpha · web");
  shot(&screen, "alert-rules");
  QTest::mouseClick(screen.ruleRow(memoryId)->findChild<QToolButton*>("deleteRule"),
                    Qt::LeftButton);
  AppDialog* confirm = nullptr;
  ASSERT_TRUE(spinUntil([&] { return (confirm = openDialogOf<AppDialog>(&screen)) != nullptr; }));
  EXPECT_EQ(confirm->windowTitle(), "Delete \"Memory\"?");
  // The button is picked by its text, so a new wording in the confirmation has to be followed
  // here.
  for (auto* b : confirm->findChildren<QPushButton*>())
    if (b->text() == "Delete") QTest::mouseClick(b, Qt::LeftButton);
  // rules() is tested too: ruleNamed also gives null while nothing is loaded, which would pass for
  // a deletion.
  ASSERT_TRUE(spinUntil([&] { return screen.rules() && !ruleNamed(screen, "Memory"); }));

  // Alerts as the server keeps them.
  std::string cpuRule = ruleNamed(screen, "High CPU")->id;
  // Inserts one alert and returns its id. An empty rule or anomaly becomes NULL. The two times go
  // in unquoted, so they must be SQL expressions such as "now() - interval '1 hour'", with "NULL"
  // as the end of an alert that still fires.
  auto alert = [&](const std::string& kind, const std::string& rule, const std::string& anomaly,
                   const std::string& severity, const std::string& started,
                   const std::string& resolved, bool acked) {
    return sql(q,
               "INSERT INTO container_alerts (kind, rule_id, anomaly_kind, server_id, "
               "container_id, container_name, metric, severity, value, message, started_at, "
               "resolved_at, acknowledged_at) VALUES ('" +
                   kind + "', " + (rule.empty() ? "NULL" : "'" + rule + "'") + ", " +
                   (anomaly.empty() ? "NULL" : "'" + anomaly + "'") + ", '" + server +
                   "', 'c1', 'web', 'memory', '" + severity + "', 1, 'usage high', " + started +
                   ", " + resolved + ", " + (acked ? "now()" : "NULL") + ") RETURNING id");
  };
  std::string firing =
      alert("threshold", cpuRule, "", "critical", "now() - interval '5 minutes'", "NULL", false);
  std::string leak =
      alert("anomaly", "", "leak", "warning", "now() - interval '1 hour'", "NULL", true);
  std::string lasted[4];
  // One span for each form of the text: 45 stays in seconds, 600 is 10 min, 3600 is 1h 0m, and
  // 3725 is 1h 2m with the last 5 seconds dropped.
  int spans[] = {45, 600, 3600, 3725};
  // Both times count from now(), which stands still within a statement, so the spans come out
  // exact. Starting 3 hours back puts even the longest one's end in the past. With no rule id, the
  // title must fall back to "Deleted rule".
  for (int i = 0; i < 4; ++i)
    lasted[i] = alert(
        "threshold", "", "", "warning", "now() - interval '3 hours'",
        "now() - interval '3 hours' + interval '" + std::to_string(spans[i]) + " seconds'", false);
  screen.tabs()->setCurrentIndex(0);
  screen.load();
  // Two of the six: the resolved four stay out until their chip is clicked.
  ASSERT_TRUE(spinUntil([&] { return screen.alerts() && screen.alerts()->size() == 2; }));
  EXPECT_EQ(labelNamed(screen.alertCard(firing), "alertTitle")->text(), "High CPU");
  EXPECT_EQ(labelNamed(screen.alertCard(firing), "alertWhere")->text(), "web on alpha");
  EXPECT_EQ(labelNamed(screen.alertCard(firing), "alertWhen")->text(), "Firing since 5 min ago");
  EXPECT_EQ(labelNamed(screen.alertCard(leak), "alertTitle")->text(),
            "Possible memory leak · acknowledged");
  EXPECT_FALSE(screen.alertCard(leak)->findChild<QPushButton*>("acknowledge"));
  auto* firingStat = screen.findChild<QWidget*>("firingStat");
  ASSERT_TRUE(firingStat && screen.findChild<QWidget*>("criticalStat"));
  // The firing figure includes the acknowledged leak; only one of the two is critical.
  EXPECT_TRUE(shows(firingStat, "2"));
  EXPECT_TRUE(shows(screen.findChild<QWidget*>("criticalStat"), "1"));
  shot(&screen, "alerts");

  // Acknowledged for real.
  QTest::mouseClick(screen.alertCard(firing)->findChild<QPushButton*>("acknowledge"),
                    Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] {
    // The card is tested before its label is read, since a reload can leave it missing for a
    // moment.
    return screen.alerts() && screen.alertCard(firing) &&
           labelNamed(screen.alertCard(firing), "alertTitle")->text() == "High CPU · acknowledged";
  }));
  // Asks the database, so a title changed only on screen would not pass. psql prints NULL as an
  // empty text.
  EXPECT_FALSE(
      sql(q, "SELECT acknowledged_at FROM container_alerts WHERE id = '" + firing + "'").empty());

  // Resolved ones with their durations; a deleted rule's title.
  QTest::mouseClick(screen.showResolvedChip(), Qt::LeftButton);
  // The 2 firing and the 4 resolved.
  ASSERT_TRUE(spinUntil([&] { return screen.alerts() && screen.alerts()->size() == 6; }));
  const char* want[] = {"45s", "10 min", "1h 0m", "1h 2m"};
  for (int i = 0; i < 4; ++i) {
    QWidget* card = screen.alertCard(lasted[i]);
    ASSERT_TRUE(card);
    EXPECT_EQ(labelNamed(card, "alertTitle")->text(), "Deleted rule");
    EXPECT_TRUE(labelNamed(card, "alertWhen")->text().endsWith(QString(" · lasted ") + want[i]))
        << labelNamed(card, "alertWhen")->text().toStdString();
    // These were never acknowledged, so it is their being resolved that removes the button.
    EXPECT_FALSE(card->findChild<QPushButton*>("acknowledge"));
  }

  // Viewers read only.
  ASSERT_TRUE(await(api.createUser("viewer@example.com", "viewer-pass-1", "viewer")));
  // A client of its own, since the token is kept per client and api stays signed in as the first
  // user.
  ApiClient viewerApi(q.BaseURL());
  auto vt = await(viewerApi.login("viewer@example.com", "viewer-pass-1"));
  ASSERT_TRUE(vt);
  viewerApi.token = *vt;
  // Clears the acknowledgements, so that the missing buttons below are due to the viewer's screen
  // and not to alerts already acknowledged.
  sql(q, "UPDATE container_alerts SET acknowledged_at = NULL");
  AlertsScreen viewer(&viewerApi, false);
  viewer.resize(1000, 800);
  viewer.show();
  // Waits for the cards first; on a screen still empty, the checks for missing buttons would prove
  // nothing.
  ASSERT_TRUE(spinUntil([&] { return viewer.alerts() && viewer.alerts()->size() == 2; }));
  EXPECT_FALSE(viewer.newRuleButton());
  EXPECT_TRUE(viewer.findChildren<QPushButton*>("acknowledge").empty());
  EXPECT_TRUE(viewer.findChildren<Switch*>("ruleEnabled").empty());
  EXPECT_TRUE(viewer.findChildren<QToolButton*>("deleteRule").empty());
}

}  // namespace
}  // namespace vl::app
