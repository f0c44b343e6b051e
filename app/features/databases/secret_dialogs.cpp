/*
 * Builds the dialogs that show a secret once, issue a temporary login, share a credential and edit
 * a backup policy. The show and confirm helpers open a dialog and turn its optional answer into a
 * plain callback. The two secret dialogs hand their text to a shared base, which keeps it for the
 * copy button and wipes it on destruction. The sharing and policy dialogs call the API themselves,
 * hold a busy flag while a submit runs and put failures in a red line. Sharing also numbers its
 * grant requests, so that a late answer can't replace a newer list.
 */
#include "app/core/qstring_text.h"
#include "app/features/databases/secret_dialogs.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QToolButton>

#include "app/core/database_view.h"
#include "app/core/deployment_records.h"
#include "app/widgets/stepper.h"
#include "app/widgets/theme.h"

namespace vl::app {

namespace {

// An API error shows just its `error` text; any other kind of failure falls back to the full
// toString().
QString failureText(const ApiError& e) {
  return qs(e.isApi() ? e.error : e.toString());
}

QLabel* wrapped(const QString& text, QWidget* parent, bool small = false) {
  auto* l = new QLabel(text, parent);
  l->setWordWrap(true);
  // Labels guess their format by default. Plain text keeps an e-mail address or other data
  // containing angle brackets from being rendered as markup.
  l->setTextFormat(Qt::PlainText);
  if (small) l->setFont(AppText::bodySmall());
  l->setProperty("role", "muted");
  return l;
}

QLabel* redLine(QWidget* parent) {
  auto* l = toneLabel(kFailedColor, parent);
  l->setObjectName("dialogError");
  l->setWordWrap(true);
  return l;
}

}  // namespace

// Overwriting has to come first: clear() alone would let go of the buffer with the characters
// still in it.
void wipeSecret(QString& value) {
  value.fill(QChar(' '));
  value.clear();
  value.squeeze();
}

// The input hint only steers on-screen keyboards, so typed and pasted text is filtered as well.
// textEdited fires for user edits but not for setText(), so writing the filtered text back doesn't
// call this handler again.
void digitsOnly(QLineEdit* edit) {
  edit->setInputMethodHints(Qt::ImhDigitsOnly);
  QObject::connect(edit, &QLineEdit::textEdited, edit, [edit](const QString& t) {
    QString kept = QString::fromStdString(databaseDigitsFilter(t.toStdString()));
    if (kept != t) edit->setText(kept);
  });
}

void databaseConfirm(QWidget* parent, const QString& title, const QString& message,
                     const QString& confirmLabel, bool destructive,
                     std::function<void(bool)> done) {
  openDialog(confirmDialog(parent, title, message, confirmLabel, destructive),
             [done = std::move(done)](std::optional<bool> yes) {
               // Closing without an answer gives nullopt, which compares unequal to true, so
               // `done` gets false both for a refusal and for a dismissal.
               if (done) done(yes == true);
             });
}

SecretShownDialog::SecretShownDialog(QWidget* parent, const QString& title)
    : AppDialog(parent, title) {
  setPreferredWidth(520);
  // What it shows exists nowhere else: only its button closes it.
  setDismissible(false);
}

// The label is cleared before the wipe because QString copies share one buffer: while another
// holder remains, fill() would detach and blank a fresh copy instead. The label still exists here,
// since child widgets are deleted later, in the QWidget destructor.
SecretShownDialog::~SecretShownDialog() {
  if (secret_) secret_->clear();
  wipeSecret(text_);
}

// Takes over the text and shows it in `label`, which must stay alive as long as the dialog because
// the destructor clears it. text_ remains the source for the copy button, so what is copied
// doesn't depend on how the label wraps or displays it.
void SecretShownDialog::setSecret(QString text, QLabel* label) {
  text_ = std::move(text);
  secret_ = label;
  secret_->setObjectName("secretText");
  secret_->setText(text_);
  // A generated password may contain characters such as < or &; as plain text they appear exactly
  // as they are.
  secret_->setTextFormat(Qt::PlainText);
  secret_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  secret_->setWordWrap(true);
}

void SecretShownDialog::addButtons(const QString& doneLabel) {
  copy_ = addButton("Copy", "text");
  copy_->setIcon(makeIcon(Icon::copy, AppTheme::scheme().primary, 18));
  done_ = addButton(doneLabel, "filled");
  connect(copy_, &QPushButton::clicked, this, [this] { copySecretToClipboard(text_); });
  // As the dialog can't be dismissed, this answer is what closes it; copying leaves it open.
  connect(done_, &QPushButton::clicked, this, [this] { answer(true); });
}

UnsavedPasswordDialog::UnsavedPasswordDialog(QWidget* parent, QString password)
    : SecretShownDialog(parent, "Save this password now") {
  content()->addWidget(wrapped(
      QString("The database now uses a new password, but storing it in the vault failed. This is "
              "the only copy ") +
          QChar(0x2014) +
          " save it, then contact an administrator to update the stored credential.",
      this));
  content()->addSpacing(12);
  auto* value = new QLabel(this);
  value->setFont(AppText::mono(14));
  content()->addWidget(value);
  setSecret(std::move(password), value);
  addButtons("Done");
}

CredentialsFileDialog::CredentialsFileDialog(QWidget* parent, QString text)
    : SecretShownDialog(parent, "Credentials file") {
  content()->addWidget(new NoticeBanner(
      StatusTone::warning, Icon::save, "Shown once",
      "Copy this into a password manager or a .env file now. It can't be downloaded again until "
      "the credential is rotated.",
      {}, {}, this));
  content()->addSpacing(12);
  auto* box = new QFrame(this);
  box->setObjectName("credentialsBox");
  // The selector names the box because QLabel is itself a QFrame: a bare QFrame rule would also
  // style the label inside.
  box->setStyleSheet(QString("QFrame#credentialsBox { background: %1; border-radius: 8px; }")
                         .arg(cssColor(AppTheme::scheme().surfaceContainerLowest)));
  auto* boxCol = new QVBoxLayout(box);
  boxCol->setContentsMargins(12, 10, 12, 10);
  auto* value = new QLabel(box);
  QFont mono = AppText::mono();
  mono.setPointSize(12);
  value->setFont(mono);
  boxCol->addWidget(value);
  content()->addWidget(box);
  setSecret(std::move(text), value);
  addButtons("I've saved it");
}

// `done` carries no answer: it runs once the dialog has closed, whatever the result, and may be
// empty.
void showUnsavedPasswordDialog(QWidget* parent, QString password, std::function<void()> done) {
  openDialog(new UnsavedPasswordDialog(parent, std::move(password)),
             [done = std::move(done)](std::optional<bool>) {
               if (done) done();
             });
}

void showCredentialsFileDialog(QWidget* parent, QString text, std::function<void()> done) {
  openDialog(new CredentialsFileDialog(parent, std::move(text)),
             [done = std::move(done)](std::optional<bool>) {
               if (done) done();
             });
}

TemporaryCredentialDialog::TemporaryCredentialDialog(QWidget* parent)
    : AppDialog(parent, "Issue a temporary login") {
  setPreferredWidth(480);
  content()->addWidget(wrapped(
      "Creates a new read-only database user with a generated password. It's dropped from the "
      "database automatically when it expires, or when you revoke it.",
      this));
  content()->addSpacing(12);
  chips_ = new ChipRow(this);
  chips_->setObjectName("lifetimeChips");
  std::vector<ChipOption> options;
  // The label serves as both key and caption, so lifetime() can find the chosen entry again by
  // comparing labels.
  for (const auto& l : temporaryLoginLifetimes())
    options.push_back({qs(l.label), qs(l.label), std::nullopt});
  chips_->setOptions(options);
  // Must match a label from temporaryLoginLifetimes() exactly, since selection goes by key.
  chips_->setSelected(QString("8 hours"));
  content()->addWidget(chips_);
  auto* cancel = addButton("Cancel", "text");
  auto* issue = addButton("Issue", "filled");
  connect(cancel, &QPushButton::clicked, this, [this] { reject(); });
  connect(issue, &QPushButton::clicked, this, [this] { answer(true); });
}

// Maps the selected chip back to its duration. With no chip selected it looks for "8 hours"; if no
// label matches, it returns 480 minutes, which is the same 8 hours.
std::chrono::minutes TemporaryCredentialDialog::lifetime() const {
  auto key = chips_->selected().value_or("8 hours");
  for (const auto& l : temporaryLoginLifetimes())
    if (qs(l.label) == key) return *l.lifetime;
  return std::chrono::minutes(480);
}

void showTemporaryCredentialDialog(QWidget* parent,
                                   std::function<void(std::optional<std::chrono::minutes>)> done) {
  auto* d = new TemporaryCredentialDialog(parent);
  // The callback reads the chosen chip from the dialog itself, so it relies on the dialog still
  // existing when the answer is delivered. Cancelling reaches `done` as nullopt, distinct from any
  // duration.
  openDialog(d, [d, done = std::move(done)](std::optional<bool> issued) {
    if (!done) return;
    if (issued == true)
      done(d->lifetime());
    else
      done(std::nullopt);
  });
}

// ---- Share

ShareDialog::ShareDialog(ApiClient* api, DatabaseCredential credential,
                         std::function<Instant()> now, QWidget* parent)
    : AppDialog(parent, "Share " + qs(credential.name).toLower()),
      api_(api),
      credential_(std::move(credential)),
      now_(std::move(now)) {
  setPreferredWidth(520);
  content()->addWidget(wrapped(
      "People you share with can reveal, copy and download this credential. Only you and admins "
      "can rotate it or change who it's shared with.",
      this, true));
  content()->addSpacing(12);
  grantBox_ = new QVBoxLayout();
  content()->addLayout(grantBox_);
  content()->addSpacing(8);
  content()->addWidget(makeDivider(this));
  content()->addSpacing(12);
  auto* label = new QLabel("Share with", this);
  label->setProperty("role", "fieldLabel");
  content()->addWidget(label);
  content()->addSpacing(4);
  users_ = new QComboBox(this);
  users_->setObjectName("shareWith");
  users_->setPlaceholderText("Share with");
  content()->addWidget(users_);
  content()->addSpacing(12);
  expiry_ = new ChipRow(this);
  expiry_->setObjectName("expiryChips");
  std::vector<ChipOption> options;
  for (const auto& l : shareLifetimes())
    options.push_back({qs(l.label), qs(l.label), std::nullopt});
  expiry_->setOptions(options);
  expiry_->setSelected(QString("7 days"));
  content()->addWidget(expiry_);
  content()->addSpacing(8);
  error_ = redLine(this);
  content()->addWidget(error_);
  auto* close = addButton("Close", "text");
  share_ = addButton("Share", "filled");
  connect(close, &QPushButton::clicked, this, [this] { reject(); });
  connect(share_, &QPushButton::clicked, this, [this] { share(); });
  connect(users_, &QComboBox::currentIndexChanged, this, [this](int) { sync(); });
  // grants_ is still unset here, so this first pass draws the loading bar; the answer to the
  // request below replaces it.
  renderGrants();
  sync();
  // Each grant request takes the next number and its answer counts only while that number is the
  // latest. If this load is 1 and a share started meanwhile is 2, the load's late answer is
  // dropped, so it can't hide the new grant.
  int gen = ++grantGeneration_;
  api_->listSecretGrants(credential_.id)
      .then(this, [this, gen](ApiResult<std::vector<SecretGrant>> r) {
        // A failed first load keeps the progress bar: there is nothing to show.
        if (!r || gen != grantGeneration_) return;
        grants_ = std::move(*r);
        renderGrants();
      });
  // The directory loads independently of the grants. Until it arrives the box has no users, so the
  // share button stays disabled.
  api_->listUserDirectory().then(this, [this](ApiResult<std::vector<DirectoryUser>> r) {
    if (!r) return;
    directory_ = std::move(*r);
    renderUsers();
  });
}

// Sharing needs a chosen user and no share in flight. Call this after changing busy_, as nothing
// else updates the button then.
void ShareDialog::sync() {
  share_->setEnabled(!busy_ && users_->currentIndex() >= 0);
}

void ShareDialog::renderUsers() {
  users_->clear();
  for (const auto& u : directory_) {
    // The owner already has the credential, so they aren't offered as someone to share it with.
    if (credential_.ownerId && u.id == *credential_.ownerId) continue;
    users_->addItem(qs(u.email), qs(u.id));
  }
  // Leaves no user preselected, so sharing takes a deliberate choice. The sync() after it is
  // needed because setting an index that is already -1 emits no signal.
  users_->setCurrentIndex(-1);
  sync();
}

// Finds the current list's row for an e-mail address, or nullptr if there is none. Rows are
// matched by the object name and property set in renderGrants(), so both places must change
// together.
QWidget* ShareDialog::grantRow(const std::string& email) const {
  if (!grantList_) return nullptr;
  for (QWidget* w : grantList_->findChildren<QWidget*>("grantRow"))
    if (w->property("email").toString() == qs(email)) return w;
  return nullptr;
}

// Rebuilds the whole list from grants_, which has three states: unset shows the loading bar, empty
// shows a sentence, and otherwise there is one row per grant.
void ShareDialog::renderGrants() {
  if (grantList_) retireWidget(grantList_);
  grantList_ = new QWidget(this);
  auto* col = new QVBoxLayout(grantList_);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(2);
  if (!grants_) {
    auto* bar = new QFrame(grantList_);
    bar->setObjectName("grantsLoading");
    bar->setFixedHeight(3);
    bar->setStyleSheet(QString("background: %1;").arg(cssColor(AppTheme::scheme().primary)));
    col->addWidget(bar);
  } else if (grants_->empty()) {
    col->addWidget(wrapped("Not shared with anyone.", grantList_));
  } else {
    for (const auto& g : *grants_) {
      auto* row = new QWidget(grantList_);
      row->setObjectName("grantRow");
      row->setProperty("email", qs(g.email));
      auto* h = new QHBoxLayout(row);
      h->setContentsMargins(0, 2, 0, 2);
      auto* pic = new QLabel(row);
      pic->setPixmap(iconPixmap(Icon::person, AppTheme::scheme().onSurfaceVariant, 20));
      h->addWidget(pic);
      auto* texts = new QVBoxLayout();
      texts->setSpacing(0);
      texts->addWidget(new QLabel(qs(g.email), row));
      texts->addWidget(wrapped(qs(databaseGrantExpiry(g.expiresAt, now_())), row, true));
      h->addLayout(texts, 1);
      auto* stop = new QToolButton(row);
      stop->setObjectName("stopSharing");
      stop->setToolTip("Stop sharing");
      stop->setIcon(makeIcon(Icon::close, AppTheme::scheme().onSurfaceVariant, 18));
      // Copied for the click handler because grants_ is replaced on reload, which would leave a
      // reference to `g` dangling.
      std::string userId = g.userId;
      connect(stop, &QToolButton::clicked, this, [this, userId] { unshare(userId); });
      h->addWidget(stop);
      col->addWidget(row);
    }
  }
  grantBox_->addWidget(grantList_);
  // A child created under an already visible parent starts hidden. Before the dialog is first
  // shown this isn't needed, as showing the dialog shows its children too.
  if (isVisible()) grantList_->show();
}

// Sends one share at a time. The answer is the full updated grant list, so no separate reload
// follows.
void ShareDialog::share() {
  if (users_->currentIndex() < 0 || busy_) return;
  busy_ = true;
  setErrorText(error_, std::nullopt);
  sync();
  // Stays empty when the chosen entry has no lifetime, which sends the share without an expiry.
  std::optional<Instant> expiresAt;
  auto key = expiry_->selected().value_or("7 days");
  for (const auto& l : shareLifetimes())
    if (qs(l.label) == key && l.lifetime)
      expiresAt = Instant::fromMicros(
          now_().micros() +
              std::chrono::duration_cast<std::chrono::microseconds>(*l.lifetime).count(),
          false);
  std::string userId = users_->currentData().toString().toStdString();
  int gen = ++grantGeneration_;
  api_->shareSecret(credential_.id, userId, expiresAt)
      .then(this, [this, gen](ApiResult<std::vector<SecretGrant>> r) {
        busy_ = false;
        if (r) {
          // If a later request has taken a newer number, this list is outdated and is skipped. The
          // share itself still succeeded, so the user box is reset either way.
          if (gen == grantGeneration_) {
            grants_ = std::move(*r);
            renderGrants();
          }
          users_->setCurrentIndex(-1);
        } else {
          // The chosen user is kept after a failure, so the same share can be tried again.
          setErrorText(error_, failureText(r.error()));
        }
        sync();
      });
}

// The answer to an unshare carries no list, so a success is followed by a fresh load of the
// grants. It neither checks nor sets busy_, so it can overlap with a share.
void ShareDialog::unshare(const std::string& userId) {
  api_->unshareSecret(credential_.id, userId).then(this, [this](ApiResult<Nothing> r) {
    if (!r) {
      setErrorText(error_, failureText(r.error()));
      return;
    }
    // The number is taken after the removal succeeded, so answers to grant requests started
    // earlier, which may still include the removed user, are ignored from here on.
    int gen = ++grantGeneration_;
    api_->listSecretGrants(credential_.id)
        .then(this, [this, gen](ApiResult<std::vector<SecretGrant>> g) {
          if (!g) {
            setErrorText(error_, failureText(g.error()));
            return;
          }
          if (gen != grantGeneration_) return;
          grants_ = std::move(*g);
          renderGrants();
        });
  });
}

// ---- Backup policy

BackupPolicyDialog::BackupPolicyDialog(ApiClient* api, const DatabaseInstance& instance,
                                       QWidget* parent)
    : AppDialog(parent, "Backup policy"),
      api_(api),
      id_(instance.id),
      cron_(instance.backupCron.value_or("")) {
  setPreferredWidth(480);
  auto* label = new QLabel("Schedule", this);
  label->setProperty("role", "fieldLabel");
  content()->addWidget(label);
  content()->addSpacing(4);
  schedule_ = new QComboBox(this);
  schedule_->setObjectName("policySchedule");
  content()->addWidget(schedule_);
  fillSchedule();
  // `activated` fires only for a choice made by the user, so the refill can't trigger it again.
  // The cron text is read before fillSchedule() clears the items, and the list is rebuilt because
  // its options depend on cron_.
  connect(schedule_, &QComboBox::activated, this, [this](int i) {
    cron_ = schedule_->itemData(i).toString().toStdString();
    fillSchedule();
  });
  content()->addSpacing(12);
  auto* switchRow = new QHBoxLayout();
  auto* texts = new QVBoxLayout();
  texts->addWidget(new QLabel("Consistent backups", this));
  texts->addWidget(wrapped("Pause the database during the snapshot", this, true));
  switchRow->addLayout(texts, 1);
  consistent_ = new Switch(this);
  consistent_->setObjectName("policyConsistent");
  consistent_->setChecked(instance.backupConsistent);
  switchRow->addWidget(consistent_);
  content()->addLayout(switchRow);
  content()->addSpacing(12);
  auto* fields = new QHBoxLayout();
  fields->setSpacing(12);
  // Adds one labelled number column with a hint below and returns its edit. It captures by
  // reference, so it must not outlive this constructor.
  auto field = [&](const QString& name, const QString& hint, int64_t value) {
    auto* col = new QVBoxLayout();
    auto* l = new QLabel(name, this);
    l->setProperty("role", "fieldLabel");
    auto* e = new QLineEdit(QString::number(value), this);
    digitsOnly(e);
    col->addWidget(l);
    col->addWidget(e);
    col->addWidget(wrapped(hint, this, true));
    fields->addLayout(col, 1);
    return e;
  };
  days_ = field("Delete after (days)", "0 = never", instance.retentionDays);
  days_->setObjectName("policyDays");
  count_ = field("Keep newest", "0 = no limit", instance.retentionCount);
  count_->setObjectName("policyCount");
  content()->addLayout(fields);
  content()->addSpacing(8);
  error_ = redLine(this);
  content()->addWidget(error_);
  auto* cancel = addButton("Cancel", "text");
  save_ = addButton("Save", "filled");
  connect(cancel, &QPushButton::clicked, this, [this] { reject(); });
  connect(save_, &QPushButton::clicked, this, [this] { save(); });
}

// Rebuilds the choices around cron_ and selects the entry with the same cron text. findData()
// gives -1 if none matches, which leaves the box blank but cron_ unchanged.
void BackupPolicyDialog::fillSchedule() {
  // Clearing and refilling moves the current index several times; blocking keeps those steps from
  // reaching listeners.
  QSignalBlocker block(schedule_);
  schedule_->clear();
  for (const auto& o : backupPolicyOptions(cron_)) schedule_->addItem(qs(o.label), qs(o.cron));
  schedule_->setCurrentIndex(schedule_->findData(qs(cron_)));
}

// Sends cron_ rather than the box's current item, so the schedule saved is the last one chosen or,
// if untouched, the one the instance came with.
void BackupPolicyDialog::save() {
  if (busy_) return;
  busy_ = true;
  save_->setEnabled(false);
  setErrorText(error_, std::nullopt);
  // Text that can't be read as a number counts as 0, which by the hints means never delete by age
  // here and no limit on the number kept below.
  int64_t days = databaseReadInt(days_->text().toStdString()).value_or(0);
  int64_t count = databaseReadInt(count_->text().toStdString()).value_or(0);
  // Count goes before days, the reverse of the fields on screen. Both are int64_t, so swapping
  // them would still compile.
  api_->updateDatabaseBackupPolicy(id_, consistent_->isChecked(), cron_, count, days)
      .then(this, [this](ApiResult<DatabaseInstance> r) {
        if (r) {
          answer(true);
          return;
        }
        // Only a failure unlocks the form. After a success busy_ stays set while the dialog
        // closes, so a second click can't save again.
        busy_ = false;
        save_->setEnabled(true);
        setErrorText(error_, failureText(r.error()));
      });
}

}  // namespace vl::app
