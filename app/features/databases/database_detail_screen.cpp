/*
 * Shows one database with its connection, credentials and backups, and runs the management actions
 * on it. load() stores the server's replies in detail_ and credentials_, and render() rebuilds the
 * app bar and the body from them, so handlers change state and then render instead of editing
 * widgets. A 10-second timer reloads the details only, while refresh() fetches the credentials
 * too. Longer actions go through withBusy(), which records them in busy_. Replies and dialogs can
 * arrive after the page is closed, so their callbacks check a QPointer or use the page as context.
 */
#include "app/features/databases/database_detail_screen.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QScrollBar>

#include "app/core/database_sources.h"
#include "app/core/database_view.h"
#include "app/core/deployment_records.h"
#include "app/features/databases/database_widgets.h"
#include "app/features/databases/database_wizard_screen.h"
#include "app/features/databases/postgres_admin_screen.h"
#include "app/features/databases/secret_dialogs.h"
#include "app/widgets/deployment_widgets.h"
#include "app/widgets/literal_text.h"
#include "app/widgets/navigation.h"
#include "app/widgets/painted.h"
#include "app/widgets/screen_parts.h"
#include "app/widgets/stepper.h"
#include "app/widgets/theme.h"

namespace vl::app {

namespace {

const QString kDot = QString(" ") + QChar(0x00B7) + " ";

}  // namespace

DatabaseDetailScreen::DatabaseDetailScreen(ApiClient* api, std::string databaseId, bool isAdmin,
                                           AppEnv env, QWidget* parent)
    : Page("Database", parent),
      api_(api),
      id_(std::move(databaseId)),
      admin_(isAdmin),
      env_(std::move(env)) {
  setObjectName("databaseDetail");
  addBackButton([this] {
    if (auto* nav = Navigator::of(this)) nav->maybePop();
  });
  // Only this box is emptied by renderAppBar(), so the back and refresh buttons beside it survive
  // every redraw.
  appBarBox_ = new QWidget(this);
  auto* h = new QHBoxLayout(appBarBox_);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(4);
  addAppBarWidget(appBarBox_);
  addRefreshAction([this] { refresh(); });
  scroll_ = new QScrollArea(this);
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  body()->addWidget(scroll_, 1);
  // Must come after appBarBox_ and scroll_ exist, because the first load renders the progress page
  // at once. quiet_ is not set yet, which is fine here: only the timer's load(false) uses it.
  load(true);
  // The 10-second reload redraws the actions menu and the body: never while
  // a menu or dialog of this page is open or the pointer is on a control.
  quiet_ = new QuietRefresh(this, {appBarBox_, scroll_});
  reload_ = env_.tickers();
  reload_->start(std::chrono::seconds(10), [this] {
    // The client has no time limit: wait for the reload before instead of piling up.
    if (!detailRunning_) load(false);
  });
}

// Drops the hide timers, then overwrites the values still revealed, since destroying the map would
// not clear their characters.
DatabaseDetailScreen::~DatabaseDetailScreen() {
  hideTimers_.clear();
  for (auto& [id, value] : revealed_) wipeSecret(value);
}

// Redraws the app bar only when the width crosses the compact limit, not on every resize step.
// renderAppBar() stores the new mode in compactBar_, which ends the condition.
void DatabaseDetailScreen::resizeEvent(QResizeEvent* e) {
  Page::resizeEvent(e);
  if (isCompactWidth(this) != compactBar_) renderAppBar();
}

void DatabaseDetailScreen::refresh() {
  load(true);
}

// Starts one or two independent requests, and whichever reply comes first is drawn first. Each
// kind has a generation counter so that only the newest request counts: if timer request 5 is
// still out when refresh() starts 6, reply 5 is ignored whenever it arrives, and detailRunning_
// stays true until 6 answers. The flag holds back the timer only; refresh() always sends.
void DatabaseDetailScreen::load(bool withCredentials) {
  int gen = ++detailGeneration_;
  detailRunning_ = true;
  api_->getDatabase(id_).then(this, [this, gen, withCredentials](ApiResult<DatabaseDetail> r) {
    if (gen != detailGeneration_) return;
    detailRunning_ = false;
    // A failed reload replaces the page only when nothing was shown yet or it failed before.
    detail_ = std::move(r);
    // The timer's reload (the only one without the credentials) is drawn quietly.
    if (withCredentials)
      render();
    else
      quiet_->show([this] { render(); });
  });
  // The timer's reload ends here and leaves credentials_ and its generation untouched, so it can't
  // discard a credentials reply on its way.
  if (!withCredentials) return;
  int cgen = ++credentialsGeneration_;
  api_->listDatabaseCredentials(id_).then(
      this, [this, cgen](ApiResult<std::vector<DatabaseCredential>> r) {
        if (cgen != credentialsGeneration_) return;
        credentials_ = std::move(r);
        render();
      });
  // Draws the progress page during the first load. Later reloads keep the present content until
  // the reply arrives.
  if (!detail_) render();
}

// Null while loading and after a failed load. The pointer leads into detail_, which the next
// accepted reply replaces, so copy what a dialog or callback needs later.
const DatabaseInstance* DatabaseDetailScreen::instance() const {
  return detail_ && *detail_ ? &(*detail_)->database : nullptr;
}

// Returns the first credential with exactly this name, or null if the list is not loaded, failed
// or has no match. The pointer is good until the next credentials reply.
const DatabaseCredential* DatabaseDetailScreen::credential(const std::string& name) const {
  if (!credentials_ || !*credentials_) return nullptr;
  for (const auto& c : **credentials_)
    if (c.name == name) return &c;
  return nullptr;
}

void DatabaseDetailScreen::snack(const QString& text) {
  showSnackBar(this, text);
}

// Keys have the form action-id, and a row is busy when some key ends with its id. With id c7, both
// "reveal-c7" and "rotate-c7" disable the row, so a second action can't be started from it while
// one runs.
bool DatabaseDetailScreen::rowBusy(const std::string& id) const {
  for (const auto& k : busy_)
    if (k.size() >= id.size() && k.compare(k.size() - id.size(), id.size(), id) == 0) return true;
  return false;
}

// Marks key as busy, redraws so the controls are disabled before the request starts, then runs
// work at once. work must call finish on each of its paths, or the key stays in busy_ and the
// controls stay disabled. An error given to finish is shown as a snack; nullopt ends quietly.
// After the page is gone finish does nothing. The key itself blocks nothing: a repeated call with
// the same key would run too.
void DatabaseDetailScreen::withBusy(const std::string& key, std::function<void(Finish)> work) {
  busy_.insert(key);
  render();
  QPointer<DatabaseDetailScreen> self(this);
  work([self, key](std::optional<ApiError> failure) {
    if (!self) return;
    if (failure) self->snack(databaseFailureText(*failure));
    self->busy_.erase(key);
    self->render();
  });
}

// ---- Frame

QStringList DatabaseDetailScreen::actionValues() const {
  QStringList out;
  const DatabaseInstance* i = instance();
  // A non-null instance also proves that detail_ holds a result, which the canManage test relies
  // on. The user must be an admin and the server must allow managing this database.
  if (!i || !admin_ || !(*detail_)->canManage) return out;
  out << "configure";
  // PostgreSQL gets all six actions; other engines get only "configure" and "remove".
  if (i->engine == "postgresql")
    out << "clone"
        << "refresh"
        << "logical-backup"
        << "migrate";
  out << "remove";
  return out;
}

void DatabaseDetailScreen::chooseAction(const QString& v) {
  // The menu may have been drawn from older details, so the choice is checked against the present
  // ones and dropped if no longer offered.
  if (!actionValues().contains(v)) return;
  if (v == "configure") configure();
  if (v == "clone") createClone();
  if (v == "refresh") refreshFromBackup();
  if (v == "logical-backup") exportForMigration();
  if (v == "migrate") migrateFromBackup();
  if (v == "remove") removeDatabase();
}

// Rebuilds the buttons right of the title for the present width and details. Called by render()
// and by resizeEvent().
void DatabaseDetailScreen::renderAppBar() {
  auto* h = appBarBox_->layout();
  // takeAt() passes ownership of the layout item but not of its widget, so the two are disposed of
  // separately.
  while (QLayoutItem* item = h->takeAt(0)) {
    if (QWidget* w = item->widget()) retireWidget(w);
    delete item;
  }
  // The old menu button has just been retired; the pointer stays null when no action is offered.
  actionsMenu_ = nullptr;
  const DatabaseInstance* i = instance();
  title()->setText(i ? qs(i->name) : "Database");
  const bool compact = isCompactWidth(this);
  // Stored before the early return, so that resizing a page without details does not redraw the
  // bar again and again.
  compactBar_ = compact;
  if (!i) return;
  const auto& s = AppTheme::scheme();
  QWidget* deployment;
  if (compact) {
    deployment = databaseToolIcon(Icon::rocket, "Deployment", appBarBox_);
    connect(static_cast<QToolButton*>(deployment), &QToolButton::clicked, this,
            [this] { openDeployment(); });
  } else {
    auto* b = new QPushButton(makeIcon(Icon::rocket, s.primary, 18), "Deployment", appBarBox_);
    b->setProperty("variant", "text");
    connect(b, &QPushButton::clicked, this, [this] { openDeployment(); });
    deployment = b;
  }
  deployment->setObjectName("openDeployment");
  h->addWidget(deployment);
  if (i->engine == "postgresql") {
    QAbstractButton* admin;
    if (compact) {
      admin = databaseToolIcon(Icon::tune, "Admin & monitoring", appBarBox_);
    } else {
      // Qt reads an ampersand in button text as the mark for a shortcut key, so this label goes
      // through literal().
      auto* b = new QPushButton(makeIcon(Icon::tune, s.primary, 18), literal("Admin & monitoring"),
                                appBarBox_);
      b->setProperty("variant", "text");
      admin = b;
    }
    admin->setObjectName("openPostgresAdmin");
    connect(admin, &QAbstractButton::clicked, this, [this] { openPostgresAdmin(); });
    h->addWidget(admin);
  }
  QStringList values = actionValues();
  if (!values.isEmpty()) {
    // at() throws for an action without a label. A new action therefore needs an entry here, a
    // value in actionValues() and a branch in chooseAction().
    static const std::map<QString, QString> labels = {
        {"configure", "Version & resources"},      {"clone", "Create clone instance"},
        {"refresh", "Refresh from backup"},        {"logical-backup", "Export for major migration"},
        {"migrate", "Migrate from older version"}, {"remove", "Remove database"}};
    actionsMenu_ = databaseToolIcon(Icon::moreVert, "Database actions", appBarBox_);
    actionsMenu_->setObjectName("databaseActions");
    actionsMenu_->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(actionsMenu_);
    for (const QString& v : values) {
      QAction* a = addLiteralAction(menu, labels.at(v));
      a->setData(v);
      connect(a, &QAction::triggered, this, [this, v] { chooseAction(v); });
    }
    actionsMenu_->setMenu(menu);
    h->addWidget(actionsMenu_);
  }
  // Widgets created under a parent that is already visible start hidden in Qt, so they are shown
  // explicitly.
  for (int k = 0; k < h->count(); ++k)
    if (QWidget* w = h->itemAt(k)->widget()) w->show();
}

void DatabaseDetailScreen::openPostgresAdmin() {
  const DatabaseInstance* i = instance();
  auto* nav = Navigator::of(this);
  if (!i || i->engine != "postgresql" || !nav) return;
  // The admin page gets management rights only if the user is an admin and the server allows
  // managing this database, the same rule as in actionValues().
  nav->push(new PostgresAdminScreen(api_, *i, admin_ && (*detail_)->canManage, env_));
}

// Replaces the whole body and keeps the scroll position, which is read before the old content
// leaves the scroll area and set again once the new content is in. If the new content is shorter,
// the scroll bar limits the value to its range.
void DatabaseDetailScreen::render() {
  renderAppBar();
  int keep = scroll_->verticalScrollBar()->value();
  if (content_) {
    // setWidget() would delete the old content at once, and render() can run inside the click
    // handler of a button in it, through withBusy(). So the content is taken out first and handed
    // to retireWidget().
    QWidget* old = scroll_->takeWidget();
    retireWidget(old);
  }
  if (!detail_) {
    content_ = progressPage();
  } else if (!*detail_) {
    content_ = StateMessage::error(
        detail_->error(), [this] { refresh(); }, "this database");
  } else {
    content_ = new QWidget();
    auto* outer = new QHBoxLayout(content_);
    outer->setContentsMargins(16, 16, 16, 16);
    QWidget* col = buildBody(**detail_, content_);
    // The column takes nearly all the width until it reaches 900 pixels, then the side stretches
    // share the rest. In a 1232 pixel viewport 1200 remain inside the margins, so about 150 stay
    // free on each side.
    col->setMaximumWidth(900);
    outer->addStretch(1);
    outer->addWidget(col, 100);
    outer->addStretch(1);
  }
  scroll_->setWidget(content_);
  content_->show();
  scroll_->verticalScrollBar()->setValue(keep);
}

// Stacks the header, any banners and the section cards. It reads d only while building; handlers
// that outlive the call must copy what they need, as a reload replaces d.
QWidget* DatabaseDetailScreen::buildBody(const DatabaseDetail& d, QWidget* parent) {
  const DatabaseInstance& i = d.database;
  auto* w = new QWidget(parent);
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(16);
  auto* header = new QHBoxLayout();
  header->setSpacing(12);
  header->addWidget(new EngineAvatar(i.category, w));
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  auto* t = new QLabel(qs((i.engineName.empty() ? i.engine : i.engineName) + " " + i.version), w);
  t->setObjectName("detailTitle");
  t->setFont(AppText::titleLarge());
  QString sub = qs(i.serverName) + kDot + qs(i.profile);
  // Gives a line such as "server · profile · high availability".
  if (i.highAvailability) sub += kDot + "high availability";
  texts->addWidget(t);
  texts->addWidget(databaseNote(sub, w));
  header->addLayout(texts, 1);
  auto status = databaseStatus(i);
  auto* pill = new StatusPill(qs(status.label), status.tone, w);
  pill->setObjectName("databaseStatus");
  header->addWidget(pill);
  col->addLayout(header);
  if (status.tone == StatusTone::failed)
    col->addWidget(new NoticeBanner(
        StatusTone::failed, Icon::warning, "Deployment needs attention",
        qs(databaseAttentionText(i)), "Open deployment", [this] { openDeployment(); }, w));
  // A clone banner stays until the status is "completed". Only "failed" gets the failed tone, any
  // other status a warning, and a missing or empty message falls back to the standard sentence.
  if (d.cloneStatus && *d.cloneStatus != "completed") {
    QString msg = d.cloneMessage && !d.cloneMessage->empty()
                      ? qs(*d.cloneMessage)
                      : "The selected source backup will be restored after deployment.";
    col->addWidget(
        new NoticeBanner(*d.cloneStatus == "failed" ? StatusTone::failed : StatusTone::warning,
                         Icon::info, "Clone " + qs(*d.cloneStatus), msg, {}, {}, w));
  }
  col->addWidget(buildConnection(i, w));
  col->addWidget(buildCredentials(i, w));
  // A database that is not persistent gets no backups section.
  if (i.persistent) col->addWidget(buildBackups(d, w));
  col->addStretch(1);
  return w;
}

// ---- Connection

QWidget* DatabaseDetailScreen::buildConnection(const DatabaseInstance& i, QWidget* parent) {
  // Host, port and resources always get a row; database name, username and URI only when they are
  // not empty.
  auto* card = new SectionCard("Connection", Icon::link, {}, parent);
  card->setObjectName("connectionSection");
  auto row = [&](const QString& label, const QString& value, bool mono,
                 QWidget* trailing = nullptr) {
    card->body()->addWidget(new KeyValueRow(label, value, mono, trailing, card));
  };
  row("Host", qs(i.host), true);
  row("Port", QString::number(i.port), true);
  for (const auto& p : i.extraPorts) row(qs(p.name), QString::number(p.host), true);
  if (!i.databaseName.empty()) row("Database", qs(i.databaseName), true);
  if (!i.adminUsername.empty()) row("Username", qs(i.adminUsername), true);
  if (!i.connectionString.empty()) {
    auto* copyUri = databaseToolIcon(Icon::copy, "Copy URI (without password)", card);
    copyUri->setObjectName("copyUri");
    // Copied for the click handler, because i belongs to details that a reload may replace.
    QString uri = qs(i.connectionString);
    connect(copyUri, &QToolButton::clicked, this, [this, uri] {
      copySecretToClipboard(uri);
      snack("Copied.");
    });
    row("URI", uri, true, copyUri);
  }
  if (i.engine == "postgresql") {
    auto* heading = new QLabel("Client connection details", card);
    heading->setFont(AppText::titleSmall());
    card->body()->addSpacing(8);
    card->body()->addWidget(heading);
    for (const auto& [label, value] : databaseClientSnippets(i)) row(qs(label), qs(value), true);
  }
  row("Resources", qs(databaseResourcesText(i)), false);
  card->body()->addWidget(databaseNote(qs(databaseAccessNote(i)), card));
  return card;
}

// ---- Lifecycle

void DatabaseDetailScreen::openDeployment() {
  const DatabaseInstance* i = instance();
  Navigator* nav = Navigator::of(this);
  if (!i || !nav) return;
  // The deployment page is reached through a registered function. If none is set, the click does
  // nothing.
  if (const auto& opener = navigation().openDeployment)
    opener(nav, api_, {i->deploymentId, {}, std::nullopt}, admin_, env_, {});
}

// Collects new resource values in a dialog, checks that they are numbers and sends them as a gated
// action. Only PostgreSQL can change its image version here; other engines send their present
// version back unchanged.
void DatabaseDetailScreen::configure() {
  const DatabaseInstance* i = instance();
  if (!i) return;
  // A full copy, since the 10-second reload may replace the details while the dialog is open.
  DatabaseInstance inst = *i;
  QString engineName = qs(inst.engineName.empty() ? inst.engine : inst.engineName);
  auto* d = new AppDialog(window(), "Change " + engineName + " configuration");
  d->setObjectName("configureDialog");
  d->setFixedWidth(400);
  bool pg = inst.engine == "postgresql";
  auto field = [d](const QString& label, const QString& value) {
    auto* f = new FormField(label, false, d);
    f->edit()->setText(value);
    d->content()->addWidget(f);
    d->content()->addSpacing(8);
    return f;
  };
  FormField* version = pg ? field("Image version (same major version)", qs(inst.version)) : nullptr;
  FormField* memory = field("Memory (MB)", QString::number(inst.memoryMb));
  FormField* cpus = field("CPUs", qs(databaseDecimal(inst.cpus)));
  FormField* storage = field("Storage planning amount (GB)", QString::number(inst.storageGb));
  auto* note = databaseNote(
      "PostgreSQL image changes require a recent consistent backup. Docker local "
      "volumes use server disk and have no enforced size limit.",
      d);
  d->content()->addWidget(note);
  auto* cancel = d->addButton("Cancel", "text");
  auto* apply = d->addButton("Apply", "filled");
  connect(cancel, &QPushButton::clicked, d, [d] { d->answer(false); });
  connect(apply, &QPushButton::clicked, d, [d] { d->answer(true); });
  QPointer<DatabaseDetailScreen> self(this);
  auto values = std::make_shared<std::array<QString, 4>>();
  // Reads the fields while the dialog and its inputs still exist; the shared array carries the
  // texts to the callback below. Qt calls slots in the order they were connected, so this runs
  // ahead of anything openDialog() adds to the same signal. The order is version, memory, CPUs,
  // storage.
  connect(d, &QDialog::finished, d, [=] {
    (*values)[0] = version ? version->text() : qs(inst.version);
    (*values)[1] = memory->text();
    (*values)[2] = cpus->text();
    (*values)[3] = storage->text();
  });
  openDialog(d, [self, values, inst](std::optional<bool> yes) {
    // Stops for Cancel, which answers false, and for a dialog closed without an answer.
    if (!self || yes != true) return;
    auto mem = databaseReadInt((*values)[1].toStdString());
    auto cpu = databaseReadDouble((*values)[2].toStdString());
    auto disk = databaseReadInt((*values)[3].toStdString());
    // One unreadable number rejects the whole form, so nothing is sent in part. The dialog is
    // already closed and has to be opened again.
    if (!mem || !cpu || !disk) {
      self->snack("Enter valid numeric resource values.");
      return;
    }
    ApiClient* api = self->api_;
    std::string id = inst.id, ver = (*values)[0].trimmed().toStdString();
    int64_t m = *mem, g = *disk;
    double c = *cpu;
    QPointer<DatabaseDetailScreen> alive = self;
    runGatedAction(
        self,
        [api, id, ver, m, g, c](const GateOptions& gate) {
          // Memory comes before storage. Both are 64-bit integers, so the compiler would not
          // notice them swapped.
          return api->reconfigureDatabase(id, gate, m, g, ver, c);
        },
        "Could not change database configuration",
        [alive](std::optional<DeploymentActionOutcome>) {
          // The outcome is ignored and the page reloads either way, so it shows what the server
          // now holds.
          if (alive) alive->refresh();
        });
  });
}

void DatabaseDetailScreen::removeDatabase() {
  const DatabaseInstance* i = instance();
  if (!i) return;
  QPointer<DatabaseDetailScreen> self(this);
  databaseConfirm(window(), "Remove " + qs(i->name) + "?",
                  "This removes the database containers and releases its marketplace name and "
                  "port. Its vaulted credentials are deleted; named volumes and backup history "
                  "are retained.",
                  "Remove", true, [self](bool yes) {
                    if (!self || !yes) return;
                    self->withBusy("remove", [s = self.data()](Finish finish) {
                      s->api_->removeDatabase(s->id_).then(s, [s, finish](ApiResult<Nothing> r) {
                        if (!r) {
                          finish(r.error());
                          return;
                        }
                        // finish comes before the pop because it renders this page, which may not
                        // exist afterwards.
                        finish(std::nullopt);
                        // Another page may have been opened on top while the request ran; pop()
                        // would then close that one, so this page leaves only if it is on top.
                        if (auto* nav = Navigator::of(s); nav && nav->top() == s) nav->pop();
                      });
                    });
                  });
}

// Opens the wizard with this database as the template and a backup to restore from. Missing engine
// details or a missing suitable backup end it with a message, before any page is opened.
void DatabaseDetailScreen::createClone() {
  if (!detail_ || !*detail_) return;
  const DatabaseDetail& d = **detail_;
  if (!d.engineInfo) {
    snack("Engine details unavailable.");
    return;
  }
  const Backup* pick = databaseCloneSource(d.backups);
  if (!pick) {
    snack(QString("Take a consistent backup first (More backup options ") + QChar(0x25B8) +
          " Consistent backup), wait for it to complete, then create a clone.");
    return;
  }
  Navigator* nav = Navigator::of(this);
  if (!nav) return;
  QPointer<DatabaseDetailScreen> self(this);
  nav->push(new DatabaseWizardScreen(api_, *d.engineInfo, env_, d.database, pick->id),
            [self](std::optional<QVariant> created) {
              // The wizard returns the new database's id. No value or an empty one means that no
              // clone was created.
              if (!self || !created || created->toString().isEmpty()) return;
              self->snack("Clone scheduled. It will restore after the new instance is running.");
              // The navigator is looked up again because this runs long after the push. The
              // clone's own detail page opens with the same admin flag and environment.
              if (auto* n = Navigator::of(self))
                n->push(new DatabaseDetailScreen(self->api_, created->toString().toStdString(),
                                                 self->admin_, self->env_));
            });
}

}  // namespace vl::app
