// The database screens against the real vl-quorlane and vl-agent on the test
// Docker Engine: the real catalog in the marketplace, a PostgreSQL 15 created
// through the wizard until it is healthy, its connection and credentials
// (reveal, re-mask, copy, rotate, a temporary login and its revocation),
// a backup and the backup policy, and its removal from the detail page.

#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <fstream>

#include "app/core/database_view.h"
#include "app/features/databases/database_detail_screen.h"
#include "app/features/databases/database_marketplace_screen.h"
#include "app/features/databases/database_wizard_screen.h"
#include "app/features/databases/secret_dialogs.h"
#include "app/tests/fleet_fixture.h"
#include "app/tests/screen_test_helpers.h"
#include "app/widgets/gui_test_util.h"
#include "app/widgets/navigator.h"
#include "tests/support/system_fixture.h"

namespace vl::app {
namespace {

using namespace std::chrono_literals;
using testing::AppFleet;
using testing::await;
using testing::drain;
using testing::openDialogOf;
using testing::OwnDatabase;
using testing::shot;
using testing::shows;
using testing::showsText;
using testing::spinUntil;

bool clickInDialog(QWidget* w, const QString& text) {
  AppDialog* d = nullptr;
  if (!spinUntil([&] { return (d = openDialogOf<AppDialog>(w)) != nullptr; })) return false;
  return testing::press(d, text);
}

bool snacked(QWidget* w, const QString& prefix) {
  return spinUntil(
      [&] {
        for (const auto& s : snackBarHost(w)->history())
          if (s.startsWith(prefix)) return true;
        return false;
      },
      60000);
}

QAction* menuEntry(QToolButton* button, const QString& value) {
  if (!button || !button->menu()) return nullptr;
  for (QAction* a : button->menu()->actions())
    if (a->data().toString() == value) return a;
  return nullptr;
}

TEST(DatabasesAgainstQuorlane, CreateOperateAndRemovePostgres) {
  VL_START_APP_FLEET(f);
  VL_REQUIRE_POSTGRES_IMAGE(f);
  auto catalog = await(f.api->listDatabaseEngines());
  ASSERT_TRUE(catalog && !catalog->empty());
  testing::ManualTickers tickers;
  testing::TestClock clock;
  AppEnv env = testing::manualEnv(tickers, clock);
  env.now = [] { return Instant::now(); };
  Navigator nav;
  nav.resize(1280, 900);
  auto* market = new DatabaseMarketplaceScreen(f.api.get(), true, env);
  nav.setFirstPage(market);
  nav.show();

  // The real catalog: "All" counts every engine, categories count their own.
  ASSERT_TRUE(spinUntil([&] {
    return shows(market, "All (" + QString::number(catalog->size()) + ")");
  })) << f.q.Logs();
  for (const auto& c : databaseCategoryLabels()) {
    auto n = std::count_if(catalog->begin(), catalog->end(),
                           [&](const DatabaseEngine& e) { return e.category == c.key; });
    EXPECT_TRUE(
        showsText(market, QString::fromStdString(c.label) + " (" + QString::number(n) + ")"));
  }
  ASSERT_TRUE(market->engineCard("postgresql"));
  shot(&nav, "databases-marketplace-1280");
  nav.resize(500, 900);
  drain();
  shot(&nav, "databases-marketplace-500");
  nav.resize(1280, 900);
  QTest::keyClicks(market->searchField(), "  POSTGRESQL ");
  drain();
  EXPECT_TRUE(market->engineCard("postgresql"));
  market->searchField()->clear();

  // The wizard on the real preview and creation.
  QTest::mouseClick(market->engineCard("postgresql"), Qt::LeftButton);
  DatabaseWizardScreen* w = nullptr;
  ASSERT_TRUE(spinUntil([&] { return (w = dynamic_cast<DatabaseWizardScreen*>(nav.top())); }));
  ASSERT_TRUE(spinUntil([&] { return w->serverPicker()->count() == 1; }));
  std::string name = "app56-" + std::to_string(systemtest::FreeLoopbackPort());
  w->versionPicker()->setCurrentIndex(w->versionPicker()->findData("15"));
  ASSERT_GE(w->versionPicker()->currentIndex(), 0);
  QTest::keyClicks(w->nameField()->edit(), QString::fromStdString(name));
  w->serverPicker()->setCurrentIndex(0);
  shot(&nav, "databases-wizard-basics");
  QTest::mouseClick(w->continueButton(0), Qt::LeftButton);
  ASSERT_EQ(w->stepper()->current(), 1);
  int port = systemtest::FreeLoopbackPort();
  w->portField()->edit()->setText(QString::number(port));
  w->memoryField()->edit()->setText("256");
  // What the test needs, not the default: the server refuses more than its disk has free.
  w->storageField()->edit()->setText("1");
  QTest::mouseClick(w->continueButton(1), Qt::LeftButton);
  ASSERT_EQ(w->stepper()->current(), 2);
  QTest::mouseClick(w->continueButton(2), Qt::LeftButton);
  ASSERT_EQ(w->stepper()->current(), 3);
  ASSERT_TRUE(spinUntil([&] { return w->deployButton()->isEnabled(); }, 60000))
      << (w->preview() && !*w->preview() ? w->preview()->error().toString() : "");
  EXPECT_TRUE(showsText(w, "Local only (127.0.0.1:" + QString::number(port) + ")"));
  EXPECT_TRUE(showsText(w, "Credentials are generated for you"));
  shot(&nav, "databases-wizard-review");
  QTest::mouseClick(w->deployButton(), Qt::LeftButton);
  ASSERT_TRUE(snacked(&nav, "Deploying " + QString::fromStdString(name) + QChar(0x2026)));

  // Landing on the new database's detail, on the "My databases" tab.
  DatabaseDetailScreen* d = nullptr;
  ASSERT_TRUE(spinUntil([&] { return (d = dynamic_cast<DatabaseDetailScreen*>(nav.top())); }));
  EXPECT_EQ(market->tabs()->currentIndex(), 1);
  ASSERT_TRUE(spinUntil([&] { return d->detail() && *d->detail(); }));
  OwnDatabase own{f.api.get(), (*d->detail())->database.id};
  const std::string id = own.id;
  ASSERT_TRUE(spinUntil(
      [&] {
        if (!d->detailLoading()) tickers.fire(10s);
        auto* pill = d->findChild<StatusPill*>("databaseStatus");
        return pill && pill->label() == "Healthy";
      },
      240000))
      << f.q.Logs();
  ASSERT_TRUE(spinUntil([&] { return d->credentials() != nullptr; }));
  auto find = [&](auto pred) -> const DatabaseCredential* {
    if (d->credentials())
      for (const auto& c : *d->credentials())
        if (pred(c)) return &c;
    return nullptr;
  };
  auto isAdmin = [](const DatabaseCredential& c) { return c.kind == "admin"; };

  // Connection: the snippets carry a literal placeholder, never a password.
  EXPECT_TRUE(shows(d, "jdbc:postgresql://127.0.0.1:" + QString::number(port) + "/app"));
  EXPECT_TRUE(showsText(d, "psycopg.connect(host='127.0.0.1', port=" + QString::number(port) +
                               ", dbname='app', user='dbadmin', password='<password>')"));
  ASSERT_TRUE(find(isAdmin)) << "no admin credential";
  const DatabaseCredential admin = *find(isAdmin);
  shot(&nav, "databases-detail");
  testing::shotAtWidths(d, &nav, "databases-detail");

  // The 10-second reload comes while the "Database actions" menu is open: the
  // menu stays open over the same button, and the page is drawn anew once it
  // closed.
  QPointer<QToolButton> actions = d->findChild<QToolButton*>("databaseActions");
  ASSERT_TRUE(actions);
  bool stayedOpen = false;
  QTimer::singleShot(0, d, [&] {
    QMenu* menu = actions->menu();
    if (!spinUntil([&] { return menu->isVisible(); })) return;
    ASSERT_FALSE(d->detailLoading());
    EXPECT_EQ(tickers.fire(10s), 2);  // this page's reload and the list's beneath it
    EXPECT_TRUE(d->detailLoading());
    EXPECT_TRUE(spinUntil([&] { return !d->detailLoading(); }));
    drain();
    stayedOpen = actions && menu->isVisible();
    shot(&nav, "databases-detail-menu-across-reload");
    menu->close();
  });
  QTest::mouseClick(actions, Qt::LeftButton);  // the menu runs until the lambda closes it
  EXPECT_TRUE(stayedOpen);
  EXPECT_TRUE(spinUntil([&] { return !actions; }));  // redrawn once the menu closed
  EXPECT_TRUE(d->findChild<QToolButton*>("databaseActions"));

  // Reveal, then the 30-second timer masks it again.
  QTest::mouseClick(d->credentialRow(admin.id)->findChild<QToolButton*>("revealButton"),
                    Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return d->revealed(admin.id); }));
  QString value = d->credentialRow(admin.id)->findChild<QLabel*>("credentialValue")->text();
  EXPECT_EQ(value.size(), 32);
  EXPECT_EQ(tickers.fireOnce(30s), 1);
  drain();
  EXPECT_FALSE(d->revealed(admin.id));
  EXPECT_FALSE(showsText(d, value));
  // Copy reveals again and puts the value on the clipboard.
  QTest::mouseClick(d->credentialRow(admin.id)->findChild<QToolButton*>("copyButton"),
                    Qt::LeftButton);
  ASSERT_TRUE(snacked(&nav, "Copied."));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), value);

  // Rotation in place: the server's message, and the shown value is dropped.
  d->rotate(admin);
  ASSERT_TRUE(clickInDialog(d, "Rotate"));
  ASSERT_TRUE(spinUntil([&] { return !d->revealed(admin.id) && d->busyKeys().empty(); }, 60000));
  ASSERT_TRUE(spinUntil(
      [&] {
        const auto* c = find(isAdmin);
        return c && c->version == admin.version + 1;
      },
      60000))
      << f.q.Logs();

  // A temporary login for one hour, then revoked.
  QTest::mouseClick(testing::visibleButton(d, "Temporary login"), Qt::LeftButton);
  TemporaryCredentialDialog* temp = nullptr;
  ASSERT_TRUE(spinUntil([&] { return (temp = openDialogOf<TemporaryCredentialDialog>(d)); }));
  QTest::mouseClick(temp->chips()->chip("1 hour"), Qt::LeftButton);
  for (auto* b : temp->findChildren<QPushButton*>())
    if (b->text() == "Issue") QTest::mouseClick(b, Qt::LeftButton);
  ASSERT_TRUE(snacked(&nav, "Issued ")) << f.q.Logs();
  const DatabaseCredential* tmp = nullptr;
  ASSERT_TRUE(spinUntil([&] {
    return (tmp = find([](const DatabaseCredential& c) {
              return c.isTemporary() && c.active && !c.revokedAt;
            })) != nullptr;
  }));
  EXPECT_TRUE(tmp->isTemporary());
  ASSERT_TRUE(
      menuEntry(d->credentialRow(tmp->id)->findChild<QToolButton*>("credentialMenu"), "revoke"));
  DatabaseCredential temporary = *tmp;
  d->revoke(temporary);
  ASSERT_TRUE(clickInDialog(d, "Revoke"));
  ASSERT_TRUE(snacked(&nav, QString::fromStdString(temporary.username) + " revoked."));
  // Its card says it was revoked (its expiry, an hour away, is not "expired").
  ASSERT_TRUE(spinUntil([&] {
    QWidget* row = d->credentialRow(temporary.id);
    // (No meta-object of its own: found by its C++ type.)
    for (QWidget* w : row ? row->findChildren<QWidget*>() : QList<QWidget*>())
      if (auto* pill = dynamic_cast<StatusPill*>(w); pill && pill->label() == "Revoked")
        return true;
    return false;
  }));
  const QString subtitle =
      d->credentialRow(temporary.id)->findChild<QLabel*>("credentialSubtitle")->text();
  EXPECT_TRUE(subtitle.contains("revoked ")) << subtitle.toStdString();
  EXPECT_FALSE(subtitle.contains("expired")) << subtitle.toStdString();

  // A manual backup in the policy's mode, then the policy dialog.
  QTest::mouseClick(testing::visibleButton(d, "Back up now"), Qt::LeftButton);
  ASSERT_TRUE(snacked(&nav, "Backup started")) << f.q.Logs();
  d->editPolicy();
  BackupPolicyDialog* policy = nullptr;
  ASSERT_TRUE(spinUntil([&] { return (policy = openDialogOf<BackupPolicyDialog>(d)); }));
  EXPECT_EQ(policy->schedule()->currentText(), "No scheduled backups");
  policy->schedule()->setCurrentIndex(3);
  policy->schedule()->activated(3);
  policy->days()->setText("7");
  QTest::mouseClick(policy->saveButton(), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return openDialogOf<BackupPolicyDialog>(d) == nullptr; }, 60000));
  ASSERT_TRUE(spinUntil([&] { return shows(d, "Daily at 02:00 UTC"); }, 60000));
  EXPECT_TRUE(showsText(d, "Keep 7 days"));

  // That backup, restored from an archive the agent refuses (damaged on the
  // server's disk, its digest kept in step): the row keeps "Completed" and
  // says that the restore failed.
  std::string backupId;
  ASSERT_TRUE(spinUntil(
      [&] {
        if (!d->detailLoading()) tickers.fire(10s);
        const auto& b = (*d->detail())->backups;
        if (b.empty() || b[0].status != "completed") return false;
        backupId = b[0].id;
        return true;
      },
      180000))
      << f.q.Logs();
  const auto archive = f.q.Dir() / "backups" / (backupId + ".tar");
  const std::string garbage(4096, 'x');
  std::ofstream(archive, std::ios::trunc) << garbage;
  std::ofstream(archive.string() + ".sha256", std::ios::trunc) << Sha256Hex(garbage);
  f.q.Call("POST", "/api/backups/" + backupId + "/restore", 202);
  StatusPill* restorePill = nullptr;
  ASSERT_TRUE(spinUntil(
      [&] {
        if (!d->detailLoading()) tickers.fire(10s);
        QWidget* section = d->backupsSection();
        restorePill = section ? section->findChild<StatusPill*>("restorePill") : nullptr;
        return restorePill && restorePill->label() == "Restore failed";
      },
      120000))
      << f.q.Logs();
  const Backup& refused = (*d->detail())->backups[0];
  EXPECT_EQ(refused.status, "completed");
  EXPECT_TRUE(refused.restoreMessage.starts_with("failed to download backup: "))
      << refused.restoreMessage;
  EXPECT_TRUE(showsText(d, QString::fromStdString(databaseBackupSubtitle(refused))));
  EXPECT_NE(databaseBackupSubtitle(refused).find("restore failed: failed to download backup: "),
            std::string::npos);
  shot(&nav, "databases-detail-restore-refused");

  // Removal closes the page after the server's answer; the list reloads.
  d->chooseAction("remove");
  ASSERT_TRUE(clickInDialog(d, "Remove"));
  ASSERT_TRUE(spinUntil([&] { return nav.top() == market; }, 120000)) << f.q.Logs();
  own.id.clear();
  ASSERT_TRUE(spinUntil([&] {
    return !market->databasesLoading() && market->databases() && *market->databases() &&
           market->instanceTile(id) == nullptr;
  }));
}

}  // namespace
}  // namespace vl::app
