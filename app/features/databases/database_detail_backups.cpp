// The backups section and the actions that take or use backups: back up now,
// the policy, the logical export, migrate and refresh from another
// database's backup.

#include "app/features/databases/database_detail_screen.h"

#include <QHBoxLayout>
#include <QMenu>
#include <QPointer>

#include "app/core/database_sources.h"
#include "app/core/database_view.h"
#include "app/features/databases/database_widgets.h"
#include "app/features/databases/secret_dialogs.h"
#include "app/widgets/deployment_widgets.h"
#include "app/widgets/painted.h"
#include "app/widgets/screen_parts.h"
#include "app/widgets/stepper.h"
#include "app/widgets/theme.h"

namespace vl::app {

namespace {

// Separates the parts of the backup labels in the choice dialogs below.
const QString kDot = QString(" ") + QChar(0x00B7) + " ";

}  // namespace

// ---- Backups

QWidget* DatabaseDetailScreen::buildBackups(const DatabaseDetail& d, QWidget* parent) {
  // Builds the card from the detail it is given: action buttons for administrators, then the
  // policy rows, then the backups. Enabled states are taken from busy_ at this moment and are not
  // updated here later.
  const DatabaseInstance& i = d.database;
  std::vector<QWidget*> actions;
  if (admin_) {
    auto* policy =
        new QPushButton(makeIcon(Icon::calendar, AppTheme::scheme().primary, 18), "Policy");
    policy->setObjectName("backupPolicy");
    policy->setProperty("variant", "text");
    connect(policy, &QPushButton::clicked, this, [this] { editPolicy(); });
    actions.push_back(policy);
    auto* now = new QPushButton("Back up now");
    now->setObjectName("backupNow");
    now->setProperty("variant", "tonal");
    // This is the same key that backupNow() hands to withBusy(). backupNow() tests it again, so a
    // click on a button built earlier cannot start a second backup.
    now->setEnabled(!busy_.count("backup"));
    // With nullopt the request names no mode; the database's own backupConsistent setting then
    // decides which message backupNow() shows.
    connect(now, &QPushButton::clicked, this, [this] { backupNow(std::nullopt); });
    actions.push_back(now);
    // Other engines get no menu, since the consistent backup offered here is asked for on
    // PostgreSQL only.
    if (i.engine == "postgresql") {
      auto* more = databaseToolIcon(Icon::moreVert, "More backup options", nullptr);
      more->setObjectName("moreBackupOptions");
      more->setEnabled(!busy_.count("backup"));
      more->setPopupMode(QToolButton::InstantPopup);
      auto* menu = new QMenu(more);
      QAction* a = menu->addAction("Consistent backup for refresh or upgrade");
      a->setData("consistent");
      connect(a, &QAction::triggered, this, [this] { backupNow(true); });
      more->setMenu(menu);
      actions.push_back(more);
    }
  }
  auto* card = new SectionCard("Backups", Icon::restore, actions, parent);
  // backupsSection() finds the card by this name.
  card->setObjectName("backupsSection");
  auto row = [&](const QString& label, const QString& value) {
    card->body()->addWidget(new KeyValueRow(label, value, false, nullptr, card));
  };
  row("Schedule", qs(describeBackupCron(i.backupCron)));
  // A next run time without a schedule is left out, so the row cannot contradict the "Schedule"
  // row above.
  if (i.backupNextRunAt && i.backupCron) row("Next run", qs(formatTimestamp(*i.backupNextRunAt)));
  if (i.backupLastRunAt)
    row("Last scheduled", qs(formatTimestamp(*i.backupLastRunAt)) + " " + QChar(0x2014) + " " +
                              qs(i.backupLastStatus.value_or("")));
  row("Retention", qs(describeRetention(i.retentionDays, i.retentionCount)));
  row("Mode",
      i.backupConsistent ? "Consistent (brief pause during snapshot)" : "Live snapshot (no pause)");
  card->body()->addWidget(makeDivider(card));
  if (d.backups.empty()) {
    card->body()->addWidget(databaseNote("No backups yet.", card));
    return card;
  }
  // The first ten are taken in the order given, without sorting; the note about "older backups"
  // below therefore relies on the list being newest first. With 13 backups the card has ten rows
  // and a note about 3 more.
  size_t shown = std::min<size_t>(10, d.backups.size());
  for (size_t k = 0; k < shown; ++k) {
    const Backup& b = d.backups[k];
    auto* r = new QWidget(card);
    r->setObjectName("backupRow");
    // The rows share one object name, so this id is what tells them apart.
    r->setProperty("backupId", qs(b.id));
    auto* h = new QHBoxLayout(r);
    h->setContentsMargins(0, 4, 0, 4);
    auto* pic = new QLabel(r);
    // Any origin other than "scheduled" gets the touch icon.
    pic->setPixmap(iconPixmap(b.origin == "scheduled" ? Icon::schedule : Icon::touch,
                              AppTheme::scheme().onSurfaceVariant, 20));
    h->addWidget(pic);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(0);
    texts->addWidget(new QLabel(qs(formatTimestamp(b.createdAt)), r));
    texts->addWidget(databaseNote(qs(databaseBackupSubtitle(b)), r));
    h->addLayout(texts, 1);
    // The restore pill appears only when databaseRestoreStatus() gives a value; the pill for the
    // backup's own status follows in every row.
    if (auto restore = databaseRestoreStatus(b)) {
      auto* pill = new StatusPill(qs(restore->label), restore->tone, r);
      pill->setObjectName("restorePill");
      pill->setToolTip(qs(b.restoreMessage));
      h->addWidget(pill);
    }
    auto st = databaseBackupStatus(b.status);
    h->addWidget(new StatusPill(qs(st.label), st.tone, r));
    card->body()->addWidget(r);
  }
  if (d.backups.size() > 10)
    card->body()->addWidget(databaseNote(QString::number(d.backups.size() - 10) +
                                             " older backups " + QChar(0x2014) +
                                             " see the deployment's backups screen.",
                                         card));
  return card;
}

QWidget* DatabaseDetailScreen::backupsSection() const {
  // Gives null while there is no content, and also when the content holds no backups card.
  return content_ ? content_->findChild<QWidget*>("backupsSection") : nullptr;
}

void DatabaseDetailScreen::backupNow(std::optional<bool> consistent) {
  const DatabaseInstance* i = instance();
  if (!i || busy_.count("backup")) return;
  // An explicit choice beats the policy: `false` means no pause even if backupConsistent is set,
  // and nullopt falls back to that setting. The result only selects the message; the request
  // carries `consistent` as it was passed in.
  bool pauses = consistent.value_or(false) || (!consistent && i->backupConsistent);
  withBusy("backup", [this, consistent, pauses](Finish finish) {
    api_->backupDatabase(id_, consistent)
        .then(this, [this, pauses, finish](ApiResult<std::string> r) {
          // Both outcomes call finish() once, with the error or with nullopt. On success it runs
          // before refresh(), so the reload starts after the action has been reported as done.
          if (!r) {
            finish(r.error());
            return;
          }
          snack(pauses ? QString("Backup started ") + QChar(0x2014) +
                             " the database pauses briefly for a consistent snapshot."
                       : QString("Backup started."));
          finish(std::nullopt);
          refresh();
        });
  });
}

void DatabaseDetailScreen::editPolicy() {
  const DatabaseInstance* i = instance();
  if (!i) return;
  // The dialog belongs to the window and not to this screen, so the screen may be gone by the time
  // it answers.
  QPointer<DatabaseDetailScreen> self(this);
  openDialog(new BackupPolicyDialog(api_, *i, window()), [self](std::optional<bool> saved) {
    // Both false and a dismissal without an answer skip the reload.
    if (self && saved == true) self->refresh();
  });
}

void DatabaseDetailScreen::exportForMigration() {
  // The key differs from "backup", so the export and a normal backup are tracked apart. Success
  // here means that the export was started, not that it has completed.
  withBusy("logical-backup", [this](Finish finish) {
    api_->createPostgresLogicalBackup(id_).then(this, [this, finish](ApiResult<std::string> r) {
      if (!r) {
        finish(r.error());
        return;
      }
      snack("Logical export started. Wait for it to complete before migrating.");
      finish(std::nullopt);
      refresh();
    });
  });
}

// Shows one button per label and passes the index of the clicked one to `done`, or nullopt when
// the dialog closes without a choice. Clicking the third label gives 2. If the screen is destroyed
// first, `done` is not called.
void DatabaseDetailScreen::choose(const QString& title, const QStringList& labels,
                                  std::function<void(std::optional<int>)> done) {
  auto* d = new AppDialog(window(), title);
  d->setObjectName("choiceDialog");
  d->setMinimumWidth(440);
  // The dialog's answer is just a bool, so the index travels through this shared value, which the
  // buttons write and the closing callback reads.
  auto picked = std::make_shared<std::optional<int>>();
  for (int k = 0; k < labels.size(); ++k) {
    auto* b = new QPushButton(labels[k], d);
    b->setObjectName("choice");
    b->setProperty("variant", "text");
    b->setStyleSheet("text-align: left;");
    connect(b, &QPushButton::clicked, d, [d, picked, k] {
      *picked = k;
      d->answer(true);
    });
    d->content()->addWidget(b);
  }
  QPointer<DatabaseDetailScreen> self(this);
  openDialog(d, [self, picked, done](std::optional<bool>) {
    if (self) done(*picked);
  });
}

// Shared path of migrate and refresh: list the databases, let `candidates` narrow them to those
// that suit this one, collect their backups that pass `keep`, and offer the results in choose(). A
// failed request or an empty result ends with a message, and a cancelled choice ends silently.
// `picked` runs only after a choice.
void DatabaseDetailScreen::chooseBackupSource(
    std::vector<DatabaseInstance> (*candidates)(const std::vector<DatabaseInstance>&,
                                                const DatabaseInstance&),
    bool (*keep)(const Backup&), const QString& none, const QString& title,
    std::function<QString(const DatabaseSourceChoice&)> label,
    std::function<void(const DatabaseInstance&, const DatabaseSourceChoice&)> picked) {
  const DatabaseInstance* i = instance();
  if (!i) return;
  // A copy, so the callbacks that run after the requests do not depend on the pointer from
  // instance().
  DatabaseInstance me = *i;
  api_->listDatabases().then(this, [this, me, candidates, keep, none, title, label,
                                    picked](ApiResult<std::vector<DatabaseInstance>> r) {
    if (!r) {
      snack(databaseFailureText(r.error()));
      return;
    }
    collectDatabaseSourceChoices(this, api_, candidates(*r, me), keep,
                                 [this, me, none, title, label,
                                  picked](ApiResult<std::vector<DatabaseSourceChoice>> choices) {
                                   if (!choices) {
                                     snack(databaseFailureText(choices.error()));
                                     return;
                                   }
                                   if (choices->empty()) {
                                     snack(none);
                                     return;
                                   }
                                   QStringList labels;
                                   for (const auto& c : *choices) labels << label(c);
                                   // The labels are made from the same list in the same order, so
                                   // the index from choose() fits both: 1 is the second button and
                                   // list[1].
                                   auto list = *choices;
                                   choose(title, labels, [me, list, picked](std::optional<int> k) {
                                     if (k) picked(me, list[*k]);
                                   });
                                 });
  });
}

void DatabaseDetailScreen::migrateFromBackup() {
  // Migration takes logical backups, such as those exportForMigration() starts on the source
  // database. Choosing one changes nothing yet; the confirmation below comes first.
  chooseBackupSource(
      databaseMigrateCandidates, databaseMigrateSource,
      "No completed logical backup from an older PostgreSQL version is available.",
      "Migrate from logical backup",
      [](const DatabaseSourceChoice& c) {
        // The version is part of the label because the source runs an older one than the target.
        // The result reads like "orders v14", the dot and the backup's time.
        return qs(c.source.name) + " v" + qs(c.source.version) + kDot +
               qs(formatTimestamp(c.backup.createdAt));
      },
      [this](const DatabaseInstance& me, const DatabaseSourceChoice& c) {
        QPointer<DatabaseDetailScreen> alive(this);
        databaseConfirm(
            window(), "Migrate into " + qs(me.name) + "?",
            "The primary database in " + qs(me.name) + " will be replaced with data from " +
                qs(c.source.name) +
                ". Its database objects will be overwritten. The source remains available.",
            "Migrate", true, [alive, c](bool yes) {
              if (!alive || !yes) return;
              // The client and both ids are copied out, so the action itself never touches the
              // screen and can be called after it has closed.
              ApiClient* api = alive->api_;
              std::string id = alive->id_, backupId = c.backup.id;
              runGatedAction(
                  alive,
                  [api, id, backupId](const GateOptions& gate) {
                    // The gate options come from runGatedAction() and have to be passed on with
                    // the request.
                    return api->migratePostgresFromBackup(id, backupId, gate);
                  },
                  "Could not start migration",
                  [alive](std::optional<DeploymentActionOutcome>) {
                    // The outcome is not examined: the screen reloads whatever it was, provided it
                    // still exists.
                    if (alive) alive->refresh();
                  });
            });
      });
}

void DatabaseDetailScreen::refreshFromBackup() {
  // Unlike migration this runs under withBusy() with the key "refresh" and passes no gate options.
  // The text for an empty list names the tooltip and menu entry made in buildBackups(), so they
  // should be changed together.
  chooseBackupSource(
      databaseRefreshCandidates, databaseRefreshSource,
      QString("No compatible consistent backup is available. On the source database, "
              "use More backup options ") +
          QChar(0x25B8) + " Consistent backup, wait for it to complete, then try again.",
      "Refresh from backup",
      [](const DatabaseSourceChoice& c) {
        return qs(c.source.name) + kDot + qs(formatTimestamp(c.backup.createdAt));
      },
      [this](const DatabaseInstance& me, const DatabaseSourceChoice& c) {
        QPointer<DatabaseDetailScreen> alive(this);
        databaseConfirm(window(), "Replace " + qs(me.name) + " data?",
                        "The target database will be stopped and replaced with the backup from " +
                            qs(c.source.name) + ". Existing target data will be lost.",
                        "Refresh", true, [alive, c](bool yes) {
                          if (!alive || !yes) return;
                          std::string backupId = c.backup.id;
                          // The raw pointer is taken right after the null check above, and the
                          // reply is tied to the same object through then().
                          alive->withBusy("refresh", [s = alive.data(), backupId](Finish finish) {
                            s->api_->refreshDatabaseFromBackup(s->id_, backupId)
                                .then(s, [s, finish](ApiResult<Nothing> r) {
                                  // A failure is handed to finish() and nothing is reloaded.
                                  // Success means that the refresh has started, which is why the
                                  // message points to the timeline for progress.
                                  if (!r) {
                                    finish(r.error());
                                    return;
                                  }
                                  s->snack(
                                      "Refresh started. Follow progress in the deployment "
                                      "timeline.");
                                  finish(std::nullopt);
                                  s->refresh();
                                });
                          });
                        });
      });
}

}  // namespace vl::app
