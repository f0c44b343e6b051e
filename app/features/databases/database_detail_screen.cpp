#include "app/features/databases/database_detail_screen.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QScrollBar>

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

QString failureText(const ApiError& e) {
  return qs(e.isApi() ? e.error : e.toString());
}

QLabel* small(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setWordWrap(true);
  l->setTextFormat(Qt::PlainText);
  l->setFont(AppText::bodySmall());
  l->setProperty("role", "muted");
  return l;
}

QToolButton* toolIcon(Icon icon, const QString& tip, QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setIcon(makeIcon(icon, AppTheme::scheme().onSurfaceVariant, 18));
  b->setToolTip(tip);
  b->setAccessibleName(tip);
  return b;
}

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
  load(true);
  reload_ = env_.tickers();
  reload_->start(std::chrono::seconds(10), [this] {
    // The client has no time limit: wait for the reload before instead of piling up.
    if (!detailRunning_) load(false);
  });
}

DatabaseDetailScreen::~DatabaseDetailScreen() {
  hideTimers_.clear();
  for (auto& [id, value] : revealed_) wipeSecret(value);
}

void DatabaseDetailScreen::refresh() {
  load(true);
}

void DatabaseDetailScreen::load(bool withCredentials) {
  int gen = ++detailGeneration_;
  detailRunning_ = true;
  api_->getDatabase(id_).then(this, [this, gen](ApiResult<DatabaseDetail> r) {
    if (gen != detailGeneration_) return;
    detailRunning_ = false;
    // A failed reload replaces the page only when nothing was shown yet or it failed before.
    detail_ = std::move(r);
    render();
  });
  if (!withCredentials) return;
  int cgen = ++credentialsGeneration_;
  api_->listDatabaseCredentials(id_).then(
      this, [this, cgen](ApiResult<std::vector<DatabaseCredential>> r) {
        if (cgen != credentialsGeneration_) return;
        credentials_ = std::move(r);
        render();
      });
  if (!detail_) render();
}

const DatabaseInstance* DatabaseDetailScreen::instance() const {
  return detail_ && *detail_ ? &(*detail_)->database : nullptr;
}

const DatabaseCredential* DatabaseDetailScreen::credential(const std::string& name) const {
  if (!credentials_ || !*credentials_) return nullptr;
  for (const auto& c : **credentials_)
    if (c.name == name) return &c;
  return nullptr;
}

void DatabaseDetailScreen::snack(const QString& text) {
  showSnackBar(this, text);
}

bool DatabaseDetailScreen::rowBusy(const std::string& id) const {
  for (const auto& k : busy_)
    if (k.size() >= id.size() && k.compare(k.size() - id.size(), id.size(), id) == 0) return true;
  return false;
}

void DatabaseDetailScreen::withBusy(const std::string& key, std::function<void(Finish)> work) {
  busy_.insert(key);
  render();
  QPointer<DatabaseDetailScreen> self(this);
  work([self, key](std::optional<ApiError> failure) {
    if (!self) return;
    if (failure) self->snack(failureText(*failure));
    self->busy_.erase(key);
    self->render();
  });
}

// ---- Frame

QStringList DatabaseDetailScreen::actionValues() const {
  QStringList out;
  const DatabaseInstance* i = instance();
  if (!i || !admin_ || !(*detail_)->canManage) return out;
  out << "configure";
  if (i->engine == "postgresql")
    out << "clone"
        << "refresh"
        << "logical-backup"
        << "migrate";
  out << "remove";
  return out;
}

void DatabaseDetailScreen::chooseAction(const QString& v) {
  if (!actionValues().contains(v)) return;
  if (v == "configure") configure();
  if (v == "clone") createClone();
  if (v == "refresh") refreshFromBackup();
  if (v == "logical-backup") exportForMigration();
  if (v == "migrate") migrateFromBackup();
  if (v == "remove") removeDatabase();
}

void DatabaseDetailScreen::renderAppBar() {
  auto* h = appBarBox_->layout();
  while (QLayoutItem* item = h->takeAt(0)) {
    if (QWidget* w = item->widget()) retireWidget(w);
    delete item;
  }
  actionsMenu_ = nullptr;
  const DatabaseInstance* i = instance();
  title()->setText(i ? qs(i->name) : "Database");
  if (!i) return;
  bool compact = isCompactWidth(this);
  const auto& s = AppTheme::scheme();
  QWidget* deployment;
  if (compact) {
    deployment = toolIcon(Icon::rocket, "Deployment", appBarBox_);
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
      admin = toolIcon(Icon::tune, "Admin & monitoring", appBarBox_);
    } else {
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
    static const std::map<QString, QString> labels = {
        {"configure", "Version & resources"},      {"clone", "Create clone instance"},
        {"refresh", "Refresh from backup"},        {"logical-backup", "Export for major migration"},
        {"migrate", "Migrate from older version"}, {"remove", "Remove database"}};
    actionsMenu_ = toolIcon(Icon::moreVert, "Database actions", appBarBox_);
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
  for (int k = 0; k < h->count(); ++k)
    if (QWidget* w = h->itemAt(k)->widget()) w->show();
}

void DatabaseDetailScreen::openPostgresAdmin() {
  const DatabaseInstance* i = instance();
  auto* nav = Navigator::of(this);
  if (!i || i->engine != "postgresql" || !nav) return;
  nav->push(new PostgresAdminScreen(api_, *i, admin_ && (*detail_)->canManage, env_));
}

void DatabaseDetailScreen::render() {
  renderAppBar();
  int keep = scroll_->verticalScrollBar()->value();
  if (content_) {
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
    col->setMaximumWidth(900);
    outer->addStretch(1);
    outer->addWidget(col, 100);
    outer->addStretch(1);
  }
  scroll_->setWidget(content_);
  content_->show();
  scroll_->verticalScrollBar()->setValue(keep);
}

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
  if (i.highAvailability) sub += kDot + "high availability";
  texts->addWidget(t);
  texts->addWidget(small(sub, w));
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
  if (i.persistent) col->addWidget(buildBackups(d, w));
  col->addStretch(1);
  return w;
}

// ---- Connection

QWidget* DatabaseDetailScreen::buildConnection(const DatabaseInstance& i, QWidget* parent) {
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
    auto* copyUri = toolIcon(Icon::copy, "Copy URI (without password)", card);
    copyUri->setObjectName("copyUri");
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
  card->body()->addWidget(small(qs(databaseAccessNote(i)), card));
  return card;
}

// ---- Credentials

QWidget* DatabaseDetailScreen::buildCredentials(const DatabaseInstance& i, QWidget* parent) {
  std::vector<QWidget*> actions;
  if (admin_ && i.temporaryUsers) {
    auto* temp =
        new QPushButton(makeIcon(Icon::timer, AppTheme::scheme().primary, 18), "Temporary login");
    temp->setObjectName("temporaryLogin");
    temp->setProperty("variant", "text");
    temp->setEnabled(!busy_.count("temporary"));
    connect(temp, &QPushButton::clicked, this, [this] { issueTemporary(); });
    actions.push_back(temp);
  }
  auto* card = new SectionCard("Credentials", Icon::key, actions, parent);
  card->setObjectName("credentialsSection");
  QString engineName = qs(i.engineName.empty() ? i.engine : i.engineName);
  if (!credentials_) {
    card->body()->addWidget(new Spinner(20, 2, card), 0, Qt::AlignLeft);
  } else if (!*credentials_) {
    card->body()->addWidget(
        small("Couldn't load credentials: " + failureText(credentials_->error()), card));
  } else if ((*credentials_)->empty()) {
    card->body()->addWidget(small(
        engineName +
            " runs without authentication in this template, so there are no credentials. Keep "
            "its access local.",
        card));
  } else {
    for (const auto& c : **credentials_) card->body()->addWidget(credentialRowFor(i, c, card));
    card->body()->addWidget(
        small("Values are encrypted in the vault, masked here, masked in container logs, and every "
              "reveal, download, share and rotation is recorded in the audit log.",
              card));
  }
  return card;
}

QWidget* DatabaseDetailScreen::credentialRowFor(const DatabaseInstance& i,
                                                const DatabaseCredential& c, QWidget* parent) {
  const auto& s = AppTheme::scheme();
  auto* row = new QFrame(parent);
  row->setObjectName("credentialRow");
  row->setProperty("credentialId", qs(c.id));
  row->setStyleSheet(QString("QFrame#credentialRow { border: 1px solid %1; border-radius: 8px; }")
                         .arg(cssColor(s.outlineVariant)));
  bool busy = rowBusy(c.id);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(12, 8, 8, 8);
  auto* col = new QVBoxLayout();
  col->setSpacing(2);
  auto* first = new QHBoxLayout();
  auto* name = new QLabel(qs(c.name), row);
  name->setFont(AppText::titleSmall());
  if (!c.active) name->setStyleSheet(QString("color: %1;").arg(cssColor(s.onSurfaceVariant)));
  first->addWidget(name);
  if (c.isTemporary())
    first->addWidget(c.active ? new StatusPill("Temporary", StatusTone::warning, row)
                              : new StatusPill("Expired", StatusTone::neutral, row));
  first->addStretch(1);
  col->addLayout(first);
  auto* sub = small(qs(databaseCredentialSubtitle(c)), row);
  sub->setObjectName("credentialSubtitle");
  col->addWidget(sub);
  auto* valueLine = new QHBoxLayout();
  auto it = revealed_.find(c.id);
  auto* value =
      new QLabel(it != revealed_.end() ? it->second
                                       : qs(c.masked.empty() ? std::string(8 * 3, ' ') : c.masked),
                 row);
  if (c.masked.empty() && it == revealed_.end()) value->setText(QString(8, QChar(0x2022)));
  value->setObjectName("credentialValue");
  value->setTextFormat(Qt::PlainText);
  value->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QFont mono = AppText::mono(13);
  if (it == revealed_.end()) mono.setLetterSpacing(QFont::AbsoluteSpacing, 2);
  value->setFont(mono);
  valueLine->addWidget(value);
  if (busy) valueLine->addWidget(new Spinner(14, 2, row));
  valueLine->addStretch(1);
  col->addLayout(valueLine);
  h->addLayout(col, 1);
  DatabaseCredential cred = c;
  if (c.canReveal) {
    bool shown = it != revealed_.end();
    auto* eye =
        toolIcon(shown ? Icon::eyeOff : Icon::eye, shown ? "Hide" : "Reveal for 30 seconds", row);
    eye->setObjectName("revealButton");
    eye->setEnabled(!busy);
    connect(eye, &QToolButton::clicked, this, [this, cred, shown] {
      if (shown) {
        hide(cred);
        return;
      }
      withBusy("reveal-" + cred.id, [this, cred](Finish finish) {
        reveal(cred, [finish](std::optional<QString>) { finish(std::nullopt); });
      });
    });
    h->addWidget(eye);
    auto* copyButton = toolIcon(Icon::copy, "Copy", row);
    copyButton->setObjectName("copyButton");
    copyButton->setEnabled(!busy);
    connect(copyButton, &QToolButton::clicked, this, [this, cred] { copy(cred); });
    h->addWidget(copyButton);
  }
  if (admin_ || c.canReveal) {
    auto* more = toolIcon(Icon::moreVert, "More", row);
    more->setObjectName("credentialMenu");
    more->setEnabled(!busy);
    more->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(more);
    QString downloadLabel = "Download once";
    if (c.downloadedAt) downloadLabel += "\nDownloaded " + qs(formatTimestamp(*c.downloadedAt));
    QAction* dl = menu->addAction(downloadLabel);
    dl->setData("download");
    dl->setEnabled(c.canReveal && !c.downloadedAt);
    connect(dl, &QAction::triggered, this, [this, cred] { download(cred); });
    if (databaseCanRotate(admin_, c, i)) {
      QAction* a = menu->addAction("Rotate");
      a->setData("rotate");
      connect(a, &QAction::triggered, this, [this, cred] { rotate(cred); });
    }
    if (admin_ && c.canManage && c.active) {
      QAction* a = menu->addAction(QString("Share") + QChar(0x2026));
      a->setData("share");
      connect(a, &QAction::triggered, this, [this, cred] { share(cred); });
    }
    if (admin_ && c.canManage && c.isTemporary() && !c.revokedAt) {
      QAction* a = menu->addAction("Revoke now");
      a->setData("revoke");
      connect(a, &QAction::triggered, this, [this, cred] { revoke(cred); });
    }
    more->setMenu(menu);
    h->addWidget(more, 0, Qt::AlignTop);
  }
  return row;
}

QWidget* DatabaseDetailScreen::credentialRow(const std::string& credentialId) const {
  if (!content_) return nullptr;
  for (QWidget* w : content_->findChildren<QWidget*>("credentialRow"))
    if (w->property("credentialId").toString() == qs(credentialId)) return w;
  return nullptr;
}

void DatabaseDetailScreen::dropRevealed(const std::string& id) {
  auto it = revealed_.find(id);
  if (it == revealed_.end()) return;
  wipeSecret(it->second);
  revealed_.erase(it);
}

void DatabaseDetailScreen::reveal(const DatabaseCredential& c,
                                  std::function<void(std::optional<QString>)> done) {
  if (auto it = revealed_.find(c.id); it != revealed_.end()) {
    if (done) done(it->second);
    return;
  }
  std::string id = c.id;
  QPointer<DatabaseDetailScreen> self(this);
  api_->revealSecret(id).then(this, [this, id, done](ApiResult<RevealedSecret> r) {
    if (!r) {
      snack(failureText(r.error()));
      if (done) done(std::nullopt);
      return;
    }
    QString value = qs(r->value);
    std::fill(r->value.begin(), r->value.end(), '\0');
    revealed_[id] = value;
    auto& timer = hideTimers_[id];
    if (timer) timer->stop();
    timer = env_.tickers();
    timer->startOnce(std::chrono::seconds(30), [this, id] {
      dropRevealed(id);
      render();
    });
    render();
    if (done) done(value);
  });
}

void DatabaseDetailScreen::hide(const DatabaseCredential& c) {
  if (auto it = hideTimers_.find(c.id); it != hideTimers_.end()) {
    it->second->stop();
    hideTimers_.erase(it);
  }
  dropRevealed(c.id);
  render();
}

void DatabaseDetailScreen::copy(const DatabaseCredential& c) {
  withBusy("copy-" + c.id, [this, c](Finish finish) {
    QPointer<DatabaseDetailScreen> self(this);
    reveal(c, [self, finish](std::optional<QString> value) {
      if (self && value) {
        copySecretToClipboard(*value);
        self->snack("Copied. Clear your clipboard when you're done.");
      }
      finish(std::nullopt);
    });
  });
}

void DatabaseDetailScreen::download(const DatabaseCredential& c) {
  QPointer<DatabaseDetailScreen> self(this);
  std::string id = c.id;
  databaseConfirm(
      window(), "Download credentials?",
      QString("The credentials file can be downloaded once per credential version. Save it "
              "somewhere safe, such as a password manager ") +
          QChar(0x2014) +
          " you won't be able to download it again until the credential is rotated.",
      "Download", false, [self, id](bool yes) {
        if (!self || !yes) return;
        self->withBusy("download-" + id, [s = self.data(), id](Finish finish) {
          s->api_->downloadSecret(id).then(s, [s, finish](ApiResult<std::string> r) {
            if (!r) {
              finish(r.error());
              return;
            }
            QString text = qs(*r);
            std::fill(r->begin(), r->end(), '\0');
            QPointer<DatabaseDetailScreen> alive(s);
            showCredentialsFileDialog(s->window(), std::move(text), [alive, finish] {
              finish(std::nullopt);
              if (alive) alive->refresh();
            });
          });
        });
      });
}

void DatabaseDetailScreen::rotate(const DatabaseCredential& c) {
  const DatabaseInstance* i = instance();
  if (!i) return;
  QString engineName = qs(i->engineName.empty() ? i->engine : i->engineName);
  QString message =
      i->rotation == "redeploy"
          ? engineName +
                " reads its password when it starts, so a new one is generated and the database "
                "is redeployed to apply it " +
                QChar(0x2014) + " a brief restart. Clients must switch to the new value."
          : "A new password is generated and set in the running database without a restart. "
            "Existing connections stay open; new ones need the new password.";
  QPointer<DatabaseDetailScreen> self(this);
  std::string id = c.id;
  databaseConfirm(
      window(), "Rotate " + qs(c.name).toLower() + "?", message, "Rotate", true,
      [self, id](bool yes) {
        if (!self || !yes) return;
        self->withBusy("rotate-" + id, [s = self.data(), id](Finish finish) {
          s->api_->rotateSecret(id).then(s, [s, id, finish](ApiResult<RotationResult> r) {
            if (r) {
              s->dropRevealed(id);
              s->snack(qs(r->message));
              finish(std::nullopt);
              s->refresh();
              return;
            }
            if (r.error().kind != ApiError::Kind::UnsavedCredential) {
              finish(r.error());
              return;
            }
            QString password = qs(r.error().newPassword);
            std::fill(r.error().newPassword.begin(), r.error().newPassword.end(), '\0');
            QPointer<DatabaseDetailScreen> alive(s);
            showUnsavedPasswordDialog(s->window(), std::move(password), [alive, finish] {
              finish(std::nullopt);
              if (alive) alive->refresh();
            });
          });
        });
      });
}

void DatabaseDetailScreen::revoke(const DatabaseCredential& c) {
  QPointer<DatabaseDetailScreen> self(this);
  std::string id = c.id;
  QString user = qs(c.username);
  databaseConfirm(window(), "Revoke " + user + "?",
                  "The login is dropped from the database now and its open sessions are ended.",
                  "Revoke", true, [self, id, user](bool yes) {
                    if (!self || !yes) return;
                    self->withBusy("revoke-" + id, [s = self.data(), id, user](Finish finish) {
                      s->api_->revokeSecret(id).then(s, [s, user, finish](ApiResult<Nothing> r) {
                        if (!r) {
                          finish(r.error());
                          return;
                        }
                        s->snack(user + " revoked.");
                        finish(std::nullopt);
                        s->refresh();
                      });
                    });
                  });
}

void DatabaseDetailScreen::share(const DatabaseCredential& c) {
  openDialog(new ShareDialog(api_, c, env_.now, window()), {});
}

void DatabaseDetailScreen::issueTemporary() {
  QPointer<DatabaseDetailScreen> self(this);
  showTemporaryCredentialDialog(window(), [self](std::optional<std::chrono::minutes> lifetime) {
    if (!self || !lifetime) return;
    self->withBusy("temporary", [s = self.data(), lifetime](Finish finish) {
      s->api_->createTemporaryCredential(s->id_, *lifetime)
          .then(s, [s, finish](ApiResult<DatabaseCredential> r) {
            if (!r) {
              finish(r.error());
              return;
            }
            QString until = r->expiresAt ? qs(formatTimestamp(*r->expiresAt)) : "it expires";
            s->snack("Issued " + qs(r->username) + ", read-only, until " + until + ".");
            finish(std::nullopt);
            s->refresh();
          });
    });
  });
}

// ---- Backups

QWidget* DatabaseDetailScreen::buildBackups(const DatabaseDetail& d, QWidget* parent) {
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
    now->setEnabled(!busy_.count("backup"));
    connect(now, &QPushButton::clicked, this, [this] { backupNow(std::nullopt); });
    actions.push_back(now);
    if (i.engine == "postgresql") {
      auto* more = toolIcon(Icon::moreVert, "More backup options", nullptr);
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
  card->setObjectName("backupsSection");
  auto row = [&](const QString& label, const QString& value) {
    card->body()->addWidget(new KeyValueRow(label, value, false, nullptr, card));
  };
  row("Schedule", qs(describeBackupCron(i.backupCron)));
  if (i.backupNextRunAt && i.backupCron) row("Next run", qs(formatTimestamp(*i.backupNextRunAt)));
  if (i.backupLastRunAt)
    row("Last scheduled", qs(formatTimestamp(*i.backupLastRunAt)) + " " + QChar(0x2014) + " " +
                              qs(i.backupLastStatus.value_or("")));
  row("Retention", qs(describeRetention(i.retentionDays, i.retentionCount)));
  row("Mode",
      i.backupConsistent ? "Consistent (brief pause during snapshot)" : "Live snapshot (no pause)");
  card->body()->addWidget(makeDivider(card));
  if (d.backups.empty()) {
    card->body()->addWidget(small("No backups yet.", card));
    return card;
  }
  size_t shown = std::min<size_t>(10, d.backups.size());
  for (size_t k = 0; k < shown; ++k) {
    const Backup& b = d.backups[k];
    auto* r = new QWidget(card);
    r->setObjectName("backupRow");
    r->setProperty("backupId", qs(b.id));
    auto* h = new QHBoxLayout(r);
    h->setContentsMargins(0, 4, 0, 4);
    auto* pic = new QLabel(r);
    pic->setPixmap(iconPixmap(b.origin == "scheduled" ? Icon::schedule : Icon::touch,
                              AppTheme::scheme().onSurfaceVariant, 20));
    h->addWidget(pic);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(0);
    texts->addWidget(new QLabel(qs(formatTimestamp(b.createdAt)), r));
    texts->addWidget(small(qs(databaseBackupSubtitle(b)), r));
    h->addLayout(texts, 1);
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
    card->body()->addWidget(small(QString::number(d.backups.size() - 10) + " older backups " +
                                      QChar(0x2014) + " see the deployment's backups screen.",
                                  card));
  return card;
}

QWidget* DatabaseDetailScreen::backupsSection() const {
  return content_ ? content_->findChild<QWidget*>("backupsSection") : nullptr;
}

void DatabaseDetailScreen::backupNow(std::optional<bool> consistent) {
  const DatabaseInstance* i = instance();
  if (!i || busy_.count("backup")) return;
  bool pauses = consistent.value_or(false) || (!consistent && i->backupConsistent);
  withBusy("backup", [this, consistent, pauses](Finish finish) {
    api_->backupDatabase(id_, consistent)
        .then(this, [this, pauses, finish](ApiResult<std::string> r) {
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
  QPointer<DatabaseDetailScreen> self(this);
  openDialog(new BackupPolicyDialog(api_, *i, window()), [self](std::optional<bool> saved) {
    if (self && saved == true) self->refresh();
  });
}

void DatabaseDetailScreen::exportForMigration() {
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

void DatabaseDetailScreen::choose(const QString& title, const QStringList& labels,
                                  std::function<void(std::optional<int>)> done) {
  auto* d = new AppDialog(window(), title);
  d->setObjectName("choiceDialog");
  d->setMinimumWidth(440);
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

namespace {

struct SourceChoice {
  Backup backup;
  DatabaseInstance source;
};

// Loads the details of `candidates` one after the other and keeps the backups
// `keep` accepts of those the user may manage; stops at the first failure.
void collectChoices(QObject* context, ApiClient* api, std::vector<DatabaseInstance> candidates,
                    std::function<bool(const Backup&)> keep,
                    std::function<void(ApiResult<std::vector<SourceChoice>>)> done,
                    std::shared_ptr<std::vector<SourceChoice>> acc = nullptr, size_t next = 0) {
  if (!acc) acc = std::make_shared<std::vector<SourceChoice>>();
  if (next >= candidates.size()) {
    done(std::move(*acc));
    return;
  }
  std::string id = candidates[next].id;
  api->getDatabase(id).then(context, [=](ApiResult<DatabaseDetail> r) {
    if (!r) {
      done(std::unexpected(r.error()));
      return;
    }
    if (r->canManage)
      for (const Backup& b : r->backups)
        if (keep(b)) acc->push_back({b, candidates[next]});
    collectChoices(context, api, candidates, keep, done, acc, next + 1);
  });
}

int majorNumber(const std::string& version) {
  return static_cast<int>(databaseReadInt(databaseMajorVersion(version)).value_or(0));
}

// PostgreSQL databases of an older major (never the instance itself).
[[gnu::noinline]] std::vector<DatabaseInstance> migrateCandidates(
    const std::vector<DatabaseInstance>& all, const DatabaseInstance& me) {
  std::vector<DatabaseInstance> out;
  int own = majorNumber(me.version);
  for (const auto& d : all)
    if (d.engine == "postgresql" && majorNumber(d.version) < own) out.push_back(d);
  return out;
}

// Other PostgreSQL databases of the same major, admin user and database name.
// Kept out of line: inlined into the answer's handler, GCC 12 misreads the
// expected<> it came from as uninitialised.
[[gnu::noinline]] std::vector<DatabaseInstance> refreshCandidates(
    const std::vector<DatabaseInstance>& all, const DatabaseInstance& me) {
  std::vector<DatabaseInstance> out;
  for (const auto& d : all)
    if (d.id != me.id && d.engine == "postgresql" &&
        databaseMajorVersion(d.version) == databaseMajorVersion(me.version) &&
        d.adminUsername == me.adminUsername && d.databaseName == me.databaseName)
      out.push_back(d);
  return out;
}

}  // namespace

void DatabaseDetailScreen::migrateFromBackup() {
  const DatabaseInstance* i = instance();
  if (!i) return;
  DatabaseInstance self_ = *i;
  QPointer<DatabaseDetailScreen> self(this);
  api_->listDatabases().then(this, [this, self_](ApiResult<std::vector<DatabaseInstance>> r) {
    if (!r) {
      snack(failureText(r.error()));
      return;
    }
    std::vector<DatabaseInstance> candidates = migrateCandidates(*r, self_);
    collectChoices(
        this, api_, candidates,
        [](const Backup& b) { return b.status == "completed" && b.format == "postgres_custom"; },
        [this, self_](ApiResult<std::vector<SourceChoice>> choices) {
          if (!choices) {
            snack(failureText(choices.error()));
            return;
          }
          if (choices->empty()) {
            snack("No completed logical backup from an older PostgreSQL version is available.");
            return;
          }
          QStringList labels;
          for (const auto& c : *choices)
            labels << qs(c.source.name) + " v" + qs(c.source.version) + kDot +
                          qs(formatTimestamp(c.backup.createdAt));
          auto list = *choices;
          choose("Migrate from logical backup", labels, [this, self_, list](std::optional<int> k) {
            if (!k) return;
            SourceChoice c = list[*k];
            QPointer<DatabaseDetailScreen> alive(this);
            databaseConfirm(
                window(), "Migrate into " + qs(self_.name) + "?",
                "The primary database in " + qs(self_.name) + " will be replaced with data from " +
                    qs(c.source.name) +
                    ". Its database objects will be overwritten. The source remains available.",
                "Migrate", true, [alive, c](bool yes) {
                  if (!alive || !yes) return;
                  ApiClient* api = alive->api_;
                  std::string id = alive->id_, backupId = c.backup.id;
                  runGatedAction(
                      alive,
                      [api, id, backupId](const GateOptions& gate) {
                        return api->migratePostgresFromBackup(id, backupId, gate);
                      },
                      "Could not start migration",
                      [alive](std::optional<DeploymentActionOutcome>) {
                        if (alive) alive->refresh();
                      });
                });
          });
        });
  });
}

void DatabaseDetailScreen::refreshFromBackup() {
  const DatabaseInstance* i = instance();
  if (!i) return;
  DatabaseInstance me = *i;
  api_->listDatabases().then(this, [this, me](ApiResult<std::vector<DatabaseInstance>> r) {
    if (!r) {
      snack(failureText(r.error()));
      return;
    }
    std::vector<DatabaseInstance> candidates = refreshCandidates(*r, me);
    collectChoices(
        this, api_, candidates,
        [](const Backup& b) { return b.status == "completed" && b.quiesced; },
        [this, me](ApiResult<std::vector<SourceChoice>> choices) {
          if (!choices) {
            snack(failureText(choices.error()));
            return;
          }
          if (choices->empty()) {
            snack(QString("No compatible consistent backup is available. On the source database, "
                          "use More backup options ") +
                  QChar(0x25B8) + " Consistent backup, wait for it to complete, then try again.");
            return;
          }
          QStringList labels;
          for (const auto& c : *choices)
            labels << qs(c.source.name) + kDot + qs(formatTimestamp(c.backup.createdAt));
          auto list = *choices;
          choose("Refresh from backup", labels, [this, me, list](std::optional<int> k) {
            if (!k) return;
            SourceChoice c = list[*k];
            QPointer<DatabaseDetailScreen> alive(this);
            databaseConfirm(window(), "Replace " + qs(me.name) + " data?",
                            "The target database will be stopped and replaced with the backup "
                            "from " +
                                qs(c.source.name) + ". Existing target data will be lost.",
                            "Refresh", true, [alive, c](bool yes) {
                              if (!alive || !yes) return;
                              std::string backupId = c.backup.id;
                              alive->withBusy("refresh",
                                              [s = alive.data(), backupId](Finish finish) {
                                                s->api_->refreshDatabaseFromBackup(s->id_, backupId)
                                                    .then(s, [s, finish](ApiResult<Nothing> r) {
                                                      if (!r) {
                                                        finish(r.error());
                                                        return;
                                                      }
                                                      s->snack(
                                                          "Refresh started. Follow progress in the "
                                                          "deployment timeline.");
                                                      finish(std::nullopt);
                                                      s->refresh();
                                                    });
                                              });
                            });
          });
        });
  });
}

// ---- Lifecycle

void DatabaseDetailScreen::openDeployment() {
  const DatabaseInstance* i = instance();
  Navigator* nav = Navigator::of(this);
  if (!i || !nav) return;
  if (const auto& opener = navigation().openDeployment)
    opener(nav, api_, {i->deploymentId, {}, std::nullopt}, admin_, env_, {});
}

void DatabaseDetailScreen::configure() {
  const DatabaseInstance* i = instance();
  if (!i) return;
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
  auto* note = small(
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
  connect(d, &QDialog::finished, d, [=] {
    (*values)[0] = version ? version->text() : qs(inst.version);
    (*values)[1] = memory->text();
    (*values)[2] = cpus->text();
    (*values)[3] = storage->text();
  });
  openDialog(d, [self, values, inst](std::optional<bool> yes) {
    if (!self || yes != true) return;
    auto mem = databaseReadInt((*values)[1].toStdString());
    auto cpu = databaseReadDouble((*values)[2].toStdString());
    auto disk = databaseReadInt((*values)[3].toStdString());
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
          return api->reconfigureDatabase(id, gate, m, g, ver, c);
        },
        "Could not change database configuration",
        [alive](std::optional<DeploymentActionOutcome>) {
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
                        finish(std::nullopt);
                        if (auto* nav = Navigator::of(s); nav && nav->top() == s) nav->pop();
                      });
                    });
                  });
}

void DatabaseDetailScreen::createClone() {
  if (!detail_ || !*detail_) return;
  const DatabaseDetail& d = **detail_;
  if (!d.engineInfo) {
    snack("Engine details unavailable.");
    return;
  }
  const Backup* pick = nullptr;
  for (const Backup& b : d.backups)
    if (b.status == "completed" && b.quiesced && b.format == "volumes") {
      pick = &b;
      break;
    }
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
              if (!self || !created || created->toString().isEmpty()) return;
              self->snack("Clone scheduled. It will restore after the new instance is running.");
              if (auto* n = Navigator::of(self))
                n->push(new DatabaseDetailScreen(self->api_, created->toString().toStdString(),
                                                 self->admin_, self->env_));
            });
}

}  // namespace vl::app
