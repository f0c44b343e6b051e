// The credentials section and its actions: reveal for 30 seconds, copy,
// download once, rotate, revoke, share and temporary logins.

#include "app/features/databases/database_detail_screen.h"

#include <QHBoxLayout>
#include <QMenu>
#include <QPointer>

#include "app/core/database_view.h"
#include "app/features/databases/database_widgets.h"
#include "app/features/databases/secret_dialogs.h"
#include "app/widgets/painted.h"
#include "app/widgets/screen_parts.h"
#include "app/widgets/stepper.h"
#include "app/widgets/theme.h"

namespace vl::app {

// ---- Credentials

QWidget* DatabaseDetailScreen::buildCredentials(const DatabaseInstance& i, QWidget* parent) {
  std::vector<QWidget*> actions;
  if (admin_ && i.temporaryUsers) {
    // The button is built before the card because SectionCard takes its header actions in the
    // constructor. It needs both an admin and an engine that supports temporary users.
    auto* temp =
        new QPushButton(makeIcon(Icon::timer, AppTheme::scheme().primary, 18), "Temporary login");
    temp->setObjectName("temporaryLogin");
    temp->setProperty("variant", "text");
    // "temporary" is the exact key issueTemporary() passes to withBusy(), so the button stays
    // disabled from the request until finish.
    temp->setEnabled(!busy_.count("temporary"));
    connect(temp, &QPushButton::clicked, this, [this] { issueTemporary(); });
    actions.push_back(temp);
  }
  auto* card = new SectionCard("Credentials", Icon::key, actions, parent);
  card->setObjectName("credentialsSection");
  QString engineName = qs(i.engineName.empty() ? i.engine : i.engineName);
  // credentials_ has three levels: unset while the first listing runs, an error if the listing
  // failed, otherwise the list. An empty list is a valid answer and means the engine runs without
  // a login, so it gets its own note instead of an error.
  if (!credentials_) {
    card->body()->addWidget(new Spinner(20, 2, card), 0, Qt::AlignLeft);
  } else if (!*credentials_) {
    card->body()->addWidget(databaseNote(
        "Couldn't load credentials: " + databaseFailureText(credentials_->error()), card));
  } else if ((*credentials_)->empty()) {
    card->body()->addWidget(databaseNote(
        engineName +
            " runs without authentication in this template, so there are no credentials. Keep "
            "its access local.",
        card));
  } else {
    for (const auto& c : **credentials_) card->body()->addWidget(credentialRowFor(i, c, card));
    card->body()->addWidget(databaseNote(
        "Values are encrypted in the vault, masked here, masked in container logs, and every "
        "reveal, download, share and rotation is recorded in the audit log.",
        card));
  }
  return card;
}

// Builds one row from the credential and two pieces of page state: revealed_ decides whether the
// value is shown in clear, and busy_ whether the row's controls are enabled. The row does not
// update itself, so a change to either needs a render() to become visible.
QWidget* DatabaseDetailScreen::credentialRowFor(const DatabaseInstance& i,
                                                const DatabaseCredential& c, QWidget* parent) {
  const auto& s = AppTheme::scheme();
  auto* row = new QFrame(parent);
  row->setObjectName("credentialRow");
  // credentialRow() finds the row again through this property, as all rows share one object name.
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
  if (auto pill = databaseCredentialPill(c))
    first->addWidget(new StatusPill(qs(pill->label), pill->tone, row));
  first->addStretch(1);
  col->addLayout(first);
  auto* sub = databaseNote(qs(databaseCredentialSubtitle(c)), row);
  sub->setObjectName("credentialSubtitle");
  col->addWidget(sub);
  auto* valueLine = new QHBoxLayout();
  auto it = revealed_.find(c.id);
  // A revealed value wins over the server's masked text. The blank filler used for an empty mask
  // is replaced by the next statement.
  auto* value =
      new QLabel(it != revealed_.end() ? it->second
                                       : qs(c.masked.empty() ? std::string(8 * 3, ' ') : c.masked),
                 row);
  // With no mask from the server the label shows eight bullets, a fixed number that says nothing
  // about the real length.
  if (c.masked.empty() && it == revealed_.end()) value->setText(QString(8, QChar(0x2022)));
  value->setObjectName("credentialValue");
  // QLabel guesses the format by default, so a password containing something like <b> could be
  // drawn as rich text and lose characters.
  value->setTextFormat(Qt::PlainText);
  value->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QFont mono = AppText::mono(13);
  // The wider spacing is for the mask only; a revealed value keeps normal spacing.
  if (it == revealed_.end()) mono.setLetterSpacing(QFont::AbsoluteSpacing, 2);
  value->setFont(mono);
  valueLine->addWidget(value);
  if (busy) valueLine->addWidget(new Spinner(14, 2, row));
  valueLine->addStretch(1);
  col->addLayout(valueLine);
  h->addLayout(col, 1);
  // The handlers below keep their own copy, because c refers into credentials_, which a reload
  // replaces while the buttons still exist.
  DatabaseCredential cred = c;
  if (c.canReveal) {
    bool shown = it != revealed_.end();
    auto* eye = databaseToolIcon(shown ? Icon::eyeOff : Icon::eye,
                                 shown ? "Hide" : "Reveal for 30 seconds", row);
    eye->setObjectName("revealButton");
    eye->setEnabled(!busy);
    // shown is fixed when the row is built. It stays right because reveal(), hide() and the timer
    // each render after changing revealed_. Hiding needs no request, so it skips withBusy().
    connect(eye, &QToolButton::clicked, this, [this, cred, shown] {
      if (shown) {
        hide(cred);
        return;
      }
      withBusy("reveal-" + cred.id, [this, cred](Finish finish) {
        // finish gets no error even when the reveal failed, since reveal() has already shown the
        // message and a second snack would repeat it.
        reveal(cred, [finish](std::optional<QString>) { finish(std::nullopt); });
      });
    });
    h->addWidget(eye);
    auto* copyButton = databaseToolIcon(Icon::copy, "Copy", row);
    copyButton->setObjectName("copyButton");
    copyButton->setEnabled(!busy);
    connect(copyButton, &QToolButton::clicked, this, [this, cred] { copy(cred); });
    h->addWidget(copyButton);
  }
  // An admin who may not reveal this credential still gets the menu, with the download entry
  // disabled.
  if (admin_ || c.canReveal) {
    auto* more = databaseToolIcon(Icon::moreVert, "More", row);
    more->setObjectName("credentialMenu");
    more->setEnabled(!busy);
    more->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(more);
    QString downloadLabel = "Download once";
    if (c.downloadedAt) downloadLabel += "\nDownloaded " + qs(formatTimestamp(*c.downloadedAt));
    QAction* dl = menu->addAction(downloadLabel);
    dl->setData("download");
    // A recorded download time disables the entry but keeps it visible, so the second label line
    // can tell when the download took place.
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
    // Only temporary logins that are not yet revoked can be revoked here; for permanent ones the
    // entry is left out.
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

// Looks up the drawn row for a credential. Returns null before the first render and while no such
// row is drawn, for example when the listing is loading or failed. Don't keep the pointer: the
// next render() replaces all rows.
QWidget* DatabaseDetailScreen::credentialRow(const std::string& credentialId) const {
  if (!content_) return nullptr;
  for (QWidget* w : content_->findChildren<QWidget*>("credentialRow"))
    if (w->property("credentialId").toString() == qs(credentialId)) return w;
  return nullptr;
}

// Overwrites the text before erasing the entry, as erasing alone would leave the characters in
// freed memory. An unknown id is ignored. It does not redraw, so the caller must render()
// afterwards.
void DatabaseDetailScreen::dropRevealed(const std::string& id) {
  auto it = revealed_.find(id);
  if (it == revealed_.end()) return;
  wipeSecret(it->second);
  revealed_.erase(it);
}

// Hands the clear value to done, or nullopt on failure, after showing the error itself. A value
// that is already revealed is returned at once without a new request, and its 30 seconds are not
// extended: a copy at second 25 still sees the value hidden at second 30.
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
      snack(databaseFailureText(r.error()));
      if (done) done(std::nullopt);
      return;
    }
    QString value = qs(r->value);
    // The reply's own buffer is overwritten once the text has been converted.
    std::fill(r->value.begin(), r->value.end(), '\0');
    revealed_[id] = value;
    auto& timer = hideTimers_[id];
    // An earlier timer may still be running, because rotate() drops the value but not its timer.
    // Reveal at 0 s, rotate at 10 s, reveal again at 20 s: left running, the first timer would
    // hide the new value at 30 s, after only 10 seconds.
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

// Stops the timer as well as dropping the value, so the old countdown can't cut a later reveal
// short.
void DatabaseDetailScreen::hide(const DatabaseCredential& c) {
  if (auto it = hideTimers_.find(c.id); it != hideTimers_.end()) {
    it->second->stop();
    hideTimers_.erase(it);
  }
  dropRevealed(c.id);
  render();
}

// Goes through reveal(), so copying a masked value also shows it in the row and starts its 30
// seconds. The row stays busy until the value has arrived or failed.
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

// Asks first, then fetches the file and shows it in a dialog. finish is called only when that
// dialog reports back, so the row's controls stay disabled while the file is on screen. The
// refresh afterwards picks up the new download time, which disables the menu entry.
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
        // The page may have been closed while the question was open, so it is checked before use.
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
  // The instance is needed only to word the question. The pointer is not carried into the
  // callbacks, as a reload may replace what it points to.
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
              // reveal() answers from revealed_ first, so an entry left here would keep showing
              // and copying the old password. It goes before finish, whose render then draws the
              // row masked.
              s->dropRevealed(id);
              s->snack(qs(r->message));
              finish(std::nullopt);
              s->refresh();
              return;
            }
            // This one error carries the newly generated password. It is shown in a dialog of its
            // own, since an ordinary failure message would lose it; other errors go to finish and
            // appear as a snack.
            if (r.error().kind != ApiError::Kind::UnsavedCredential) {
              finish(r.error());
              return;
            }
            QString password = qs(r.error().newPassword);
            std::fill(r.error().newPassword.begin(), r.error().newPassword.end(), '\0');
            QPointer<DatabaseDetailScreen> alive(s);
            // As with a download, the row stays busy until the dialog is closed, and only then is
            // the page reloaded.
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
  // The name is copied because both the question and the later message use it, after c may be
  // gone.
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
  // No follow-up is passed, so the page is not reloaded when the dialog closes.
  openDialog(new ShareDialog(api_, c, env_.now, window()), {});
}

// Asks for a lifetime and creates the login on the server; nullopt from the dialog means nothing
// is created. The new login appears in the list through the refresh at the end.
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
            // Without an expiry time the sentence still reads well: "read-only, until it expires."
            QString until = r->expiresAt ? qs(formatTimestamp(*r->expiresAt)) : "it expires";
            s->snack("Issued " + qs(r->username) + ", read-only, until " + until + ".");
            finish(std::nullopt);
            s->refresh();
          });
    });
  });
}

}  // namespace vl::app
