/*
 * Collects the settings for a new database step by step, has the server check them and then
 * creates it. The step builders fill their widgets from the shared form f_, readFields copies the
 * widgets back into it, and request() turns it into what is sent. Continuing to the last step
 * starts a preview, whose reply renderReview draws and which syncDeploy needs before it enables
 * the deploy button. A deployment that was accepted closes the page with the new database's id as
 * its result. Widgets for settings the engine doesn't offer are not created, so their pointers are
 * checked before use.
 */
#include "app/core/qstring_text.h"
#include "app/features/databases/database_wizard_screen.h"

#include <QPointer>
#include <QScrollArea>
#include <QStandardItemModel>

#include "app/features/databases/database_widgets.h"
#include "app/features/databases/secret_dialogs.h"
#include "app/widgets/theme.h"

namespace vl::app {

namespace {

std::string ss(const QString& s) {
  return s.toStdString();
}
// Keeps "no message" apart from an empty one: the checks return nothing for a valid value, and
// FormField::check is given the same.
std::optional<QString> qopt(const std::optional<std::string>& m) {
  return m ? std::optional<QString>(qs(*m)) : std::nullopt;
}

QLabel* muted(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setWordWrap(true);
  l->setFont(AppText::bodySmall());
  l->setProperty("role", "muted");
  return l;
}

QLabel* fieldLabel(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setProperty("role", "fieldLabel");
  return l;
}

// A field with its hint line between the box and the message.
FormField* hintedField(const QString& label, const QString& hint, QWidget* parent) {
  auto* f = new FormField(label, false, parent);
  // Position 2 counts on FormField having a vertical layout with its label and box first; another
  // layout there would put the hint in the wrong place.
  if (!hint.isEmpty()) static_cast<QVBoxLayout*>(f->layout())->insertWidget(2, muted(hint, f));
  return f;
}

// Greys out one entry, so it stays visible but can't be picked by hand. Code can still select it
// with setCurrentIndex. A box whose model isn't a QStandardItemModel, the kind QComboBox has by
// default, is left unchanged.
void setItemEnabled(QComboBox* box, int index, bool enabled) {
  if (auto* model = qobject_cast<QStandardItemModel*>(box->model()))
    if (auto* item = model->item(index)) item->setEnabled(enabled);
}

const char* kLocalNote =
    "Bound to 127.0.0.1 on the server: reachable from the server itself or through an SSH "
    "tunnel.";
const char* kRemoteNote =
    "Bound to every interface: reachable from any network that can reach the server. Put a "
    "firewall in front of it.";

}  // namespace

// With a source instance the page makes a clone: the title names it and the defaults are taken
// with it in view. The title is put together before the engine and the source are moved into their
// members, because the base class is initialized first.
DatabaseWizardScreen::DatabaseWizardScreen(ApiClient* api, DatabaseEngine engine, AppEnv env,
                                           std::optional<DatabaseInstance> sourceInstance,
                                           std::optional<std::string> cloneBackupId,
                                           QWidget* parent)
    : Page(sourceInstance ? "Create clone of " + qs(sourceInstance->name)
                          : "Deploy " + qs(engine.name),
           parent),
      api_(api),
      engine_(std::move(engine)),
      env_(std::move(env)),
      source_(std::move(sourceInstance)) {
  setObjectName("databaseWizard");
  // Has to come before the steps are built, as their widgets take their first values from f_.
  f_ = databaseWizardDefaults(engine_, source_ ? &*source_ : nullptr);
  // A backup to clone from counts only together with a source instance; without one the argument
  // is ignored.
  if (source_) f_.cloneBackupId = cloneBackupId;
  addBackButton([this] {
    if (auto* nav = Navigator::of(this)) nav->maybePop();
  });
  std::vector<Stepper::Step> steps;
  steps.push_back({"Basics", "Version, name, server and administrator", buildBasics()});
  steps.push_back(
      {"Resources & access", "Port, memory, CPU, storage, availability", buildResources()});
  // An engine without persistent data has no Backups step. The review is then step 2 instead of 3,
  // so code that means the review asks lastStep() rather than using a number.
  if (engine_.persistent) steps.push_back({"Backups", "Schedule and retention", buildBackups()});
  steps.push_back({"Review & deploy", "", buildReviewFrame()});
  auto* inner = new QWidget();
  auto* outer = new QHBoxLayout(inner);
  outer->setContentsMargins(16, 16, 16, 16);
  stepper_ = new Stepper(std::move(steps), inner);
  stepper_->setMaximumWidth(860);
  stepper_->onHeaderTapped = [this](int i) { goTo(i); };
  // Stretches of 1, 100 and 1 give the stepper nearly the whole width until it reaches its maximum
  // of 860; beyond that the outer two share the rest and keep it centred.
  outer->addStretch(1);
  outer->addWidget(stepper_, 100);
  outer->addStretch(1);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(inner);
  body()->addWidget(scroll, 1);

  api_->listServers().then(this, [this](ApiResult<std::vector<Server>> r) {
    servers_ = std::move(r);
    if (!*servers_) {
      serverHint_->setText("Couldn't load servers");
      return;
    }
    for (const Server& s : **servers_) {
      if (s.status == "removed") continue;
      // A server that hasn't told its architecture counts as supported, since nothing speaks
      // against it. An unsupported one is still listed, greyed out, so the person can see why it
      // can't be chosen.
      bool supported =
          s.arch.empty() || std::find(engine_.architectures.begin(), engine_.architectures.end(),
                                      s.arch) != engine_.architectures.end();
      QString label = qs(s.name) + " (" + qs(s.arch) + ")";
      if (!supported) label += QString(" ") + QChar(0x2014) + " unsupported";
      server_->addItem(label, qs(s.id));
      setItemEnabled(server_, server_->count() - 1, supported);
      // Preselects the server already named in f_, but only if the engine runs on it.
      if (supported && s.id == f_.serverId) server_->setCurrentIndex(server_->count() - 1);
    }
    // The server in f_ isn't on offer, because it was removed, is unsupported or was never set.
    // Dropping the id makes validateStep ask for a choice.
    if (server_->currentIndex() < 0) f_.serverId.clear();
  });
}

// Gives null for the review, which has no Continue button, and for steps that don't exist.
QPushButton* DatabaseWizardScreen::continueButton(int step) const {
  return step >= 0 && step < static_cast<int>(continues_.size()) ? continues_[step] : nullptr;
}

QWidget* DatabaseWizardScreen::controls(int step, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 8, 0, 0);
  h->setSpacing(8);
  auto* next = new QPushButton("Continue", row);
  next->setProperty("variant", "filled");
  connect(next, &QPushButton::clicked, this, [this] { continueStep(); });
  h->addWidget(next);
  // The position in this list is the step's number, which continueButton relies on. The builders
  // must therefore run in the order of the steps, each calling controls once.
  continues_.push_back(next);
  if (step > 0) {
    auto* back = new QPushButton("Back", row);
    back->setProperty("variant", "text");
    connect(back, &QPushButton::clicked, this, [this] { this->back(); });
    h->addWidget(back);
  }
  h->addStretch(1);
  return row;
}

QWidget* DatabaseWizardScreen::buildBasics() {
  auto* w = new QWidget();
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(12);
  col->addWidget(fieldLabel("Version", w));
  version_ = new QComboBox(w);
  version_->setObjectName("versionPicker");
  for (const auto& v : engine_.versions) version_->addItem(qs(v.label), qs(v.tag));
  // A version that isn't on offer gives -1 and leaves the box without a selection; readFields then
  // keeps the version that f_ holds.
  version_->setCurrentIndex(version_->findData(qs(f_.version)));
  col->addWidget(version_);

  name_ = hintedField("Instance name", "Lowercase letters, digits and hyphens, e.g. orders-db", w);
  name_->edit()->setText(qs(f_.name));
  connect(name_->edit(), &QLineEdit::textChanged, this, [this](const QString& t) {
    // Typed and pasted text alike keep only what a name may hold.
    QString kept = qs(databaseNameFilter(ss(t)));
    if (kept != t) {
      // The cursor moves back by the number of characters dropped: at position 5 in a text cut
      // from 9 to 8 characters, it goes to 4. It has to be read before setText, which puts the
      // cursor at the end. Dropping more than stood before the cursor would go below zero, hence
      // the max below.
      int pos = name_->edit()->cursorPosition() - (t.size() - kept.size());
      // Setting the text runs this handler again. That second pass stops at the comparison above,
      // as long as the filter leaves its own result unchanged.
      name_->edit()->setText(kept);
      name_->edit()->setCursorPosition(std::max(0, pos));
    }
  });
  col->addWidget(name_);

  auto* serverBox = new QWidget(w);
  auto* sc = new QVBoxLayout(serverBox);
  sc->setContentsMargins(0, 0, 0, 0);
  sc->setSpacing(4);
  sc->addWidget(fieldLabel("Server", serverBox));
  server_ = new QComboBox(serverBox);
  server_->setObjectName("serverPicker");
  server_->setPlaceholderText("Server");
  sc->addWidget(server_);
  QStringList arches;
  for (const auto& a : engine_.architectures) arches << qs(a);
  serverHint_ = muted("Images are published for " + arches.join(", "), serverBox);
  sc->addWidget(serverHint_);
  serverError_ = new QLabel(serverBox);
  serverError_->setProperty("role", "fieldError");
  serverError_->hide();
  sc->addWidget(serverError_);
  col->addWidget(serverBox);

  if (engine_.databaseNameAllowed) {
    databaseName_ =
        new FormField(qs(engine_.databaseNameLabel.value_or("Database name")), false, w);
    databaseName_->edit()->setText(qs(f_.databaseName));
    col->addWidget(databaseName_);
  }
  if (engine_.usernameAllowed) {
    // A name fixed by the engine is shown for information in a disabled field. It is neither read
    // back into f_ nor validated.
    if (engine_.fixedUsername) {
      username_ =
          hintedField("Administrator username",
                      qs(engine_.name) + " always uses \"" + qs(*engine_.fixedUsername) + "\"", w);
      username_->edit()->setText(qs(*engine_.fixedUsername));
      username_->edit()->setEnabled(false);
    } else {
      username_ = new FormField("Administrator username", false, w);
      username_->edit()->setText(qs(f_.username));
    }
    col->addWidget(username_);
  }

  col->addWidget(fieldLabel("Profile", w));
  profile_ =
      new SegmentedButton({"Development", "Production"}, f_.profile == "production" ? 1 : 0, w);
  profile_->setObjectName("profilePicker");
  profile_->onChanged = [this](int i) { setProfile(i == 1 ? "production" : "development"); };
  col->addWidget(profile_, 0, Qt::AlignLeft);
  profileNote_ = muted("", w);
  col->addWidget(profileNote_);

  if (!engine_.editions.empty()) {
    col->addWidget(fieldLabel("Edition", w));
    edition_ = new QComboBox(w);
    edition_->setObjectName("editionPicker");
    for (const auto& e : engine_.editions) edition_->addItem(qs(e), qs(e));
    // activated fires when the person picks an entry, not when code sets the index.
    // syncProfileWidgets can therefore show f_.edition without the box writing back to f_.
    connect(edition_, &QComboBox::activated, this,
            [this](int i) { f_.edition = ss(edition_->itemData(i).toString()); });
    col->addWidget(edition_);
  }
  col->addWidget(muted("License: " + qs(engine_.license), w));
  if (engine_.requiresLicenseAcceptance) {
    license_ = new QCheckBox("I accept the " + qs(engine_.name) + " license terms", w);
    license_->setObjectName("licenseBox");
    col->addWidget(license_);
  }
  for (const auto& n : engine_.notes) {
    auto* row = new QHBoxLayout();
    auto* pic = new QLabel(w);
    pic->setPixmap(iconPixmap(Icon::info, AppTheme::scheme().onSurfaceVariant, 18));
    row->addWidget(pic, 0, Qt::AlignTop);
    row->addWidget(muted(qs(n), w), 1);
    col->addLayout(row);
  }
  // The Backups widgets don't exist yet, so this fills only the profile note and the edition.
  // buildBackups runs it again for its own fields.
  syncProfileWidgets();
  col->addWidget(controls(0, w));
  return w;
}

QWidget* DatabaseWizardScreen::buildResources() {
  auto* w = new QWidget();
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(12);
  QString hint = qs(engine_.port.name) + " listens on " + QString::number(engine_.port.container) +
                 " in the container";
  if (!engine_.extraPorts.empty()) {
    QStringList names;
    for (const auto& p : engine_.extraPorts) names << qs(p.name);
    hint += "; other ports (" + names.join(", ") + ") shift by the same offset";
  }
  port_ = hintedField("Host port", hint, w);
  port_->edit()->setText(qs(f_.port));
  digitsOnly(port_->edit());
  col->addWidget(port_);
  col->addWidget(fieldLabel("Access", w));
  access_ = new SegmentedButton({"Local only", "Remote"}, f_.access == "remote" ? 1 : 0, w);
  access_->setObjectName("accessPicker");
  access_->onChanged = [this](int i) {
    f_.access = i == 1 ? "remote" : "local";
    syncAccess();
  };
  col->addWidget(access_, 0, Qt::AlignLeft);
  accessNote_ = muted("", w);
  col->addWidget(accessNote_);
  // Built for every engine, even those with a login, because syncAccess sets its visibility
  // without a null check. Whether it shows is decided there.
  noAuth_ = new NoticeBanner(StatusTone::failed, Icon::warning, "No authentication",
                             qs(engine_.name) +
                                 " runs without authentication here. Remote access lets anyone "
                                 "who can reach the port read and change its data.",
                             {}, {}, w);
  noAuth_->setObjectName("noAuthNotice");
  col->addWidget(noAuth_);
  auto* pair = new QHBoxLayout();
  pair->setSpacing(12);
  memory_ = hintedField("Memory limit (MB)",
                        "Minimum " + QString::number(engine_.minMemoryMb) + " MB", w);
  memory_->edit()->setText(qs(f_.memory));
  digitsOnly(memory_->edit());
  cpus_ = new FormField("CPU limit", false, w);
  cpus_->edit()->setText(qs(f_.cpus));
  cpus_->edit()->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
  pair->addWidget(memory_, 1, Qt::AlignTop);
  pair->addWidget(cpus_, 1, Qt::AlignTop);
  col->addLayout(pair);
  if (engine_.persistent) {
    storage_ = hintedField("Storage allocation (GB)",
                           "Checked against the server's free disk. Docker's local volume driver "
                           "doesn't enforce a hard limit.",
                           w);
    storage_->edit()->setText(qs(f_.storage));
    digitsOnly(storage_->edit());
    col->addWidget(storage_);
  }
  if (engine_.highAvailability) {
    auto* row = new QHBoxLayout();
    auto* texts = new QVBoxLayout();
    texts->addWidget(new QLabel("High availability", w));
    texts->addWidget(muted(qs(*engine_.highAvailability), w));
    row->addLayout(texts, 1);
    ha_ = new Switch(w);
    ha_->setObjectName("haSwitch");
    ha_->setChecked(f_.highAvailability);
    row->addWidget(ha_);
    col->addLayout(row);
  }
  // Needs the access note and the banner, so it can't move above them. It gives the note its first
  // text and hides the banner unless it applies.
  syncAccess();
  col->addWidget(controls(1, w));
  return w;
}

QWidget* DatabaseWizardScreen::buildBackups() {
  auto* w = new QWidget();
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(12);
  col->addWidget(fieldLabel("Backup schedule", w));
  schedule_ = new QComboBox(w);
  schedule_->setObjectName("schedulePicker");
  for (const auto& p : backupSchedulePresets()) schedule_->addItem(qs(p.label), qs(p.cron));
  // Writes the schedule to f_ at once, as readFields doesn't read this box. Like the edition box,
  // it reacts only to the person's own choice.
  connect(schedule_, &QComboBox::activated, this,
          [this](int i) { f_.cron = ss(schedule_->itemData(i).toString()); });
  col->addWidget(schedule_);
  auto* row = new QHBoxLayout();
  auto* texts = new QVBoxLayout();
  texts->addWidget(new QLabel("Consistent backups", w));
  texts->addWidget(
      muted("Stop the database for the few seconds a snapshot takes, so files are "
            "copied at rest. Off: snapshot while running (no downtime, but may need "
            "crash recovery on restore).",
            w));
  row->addLayout(texts, 1);
  consistent_ = new Switch(w);
  consistent_->setObjectName("consistentSwitch");
  consistent_->setChecked(f_.consistent);
  row->addWidget(consistent_);
  col->addLayout(row);
  col->addWidget(fieldLabel("Retention", w));
  auto* pair = new QHBoxLayout();
  pair->setSpacing(12);
  days_ = hintedField("Delete after (days)", "0 = never by age", w);
  count_ = hintedField("Keep newest", "0 = no count limit", w);
  digitsOnly(days_->edit());
  digitsOnly(count_->edit());
  pair->addWidget(days_, 1, Qt::AlignTop);
  pair->addWidget(count_, 1, Qt::AlignTop);
  col->addLayout(pair);
  col->addWidget(controls(2, w));
  // Fills the schedule and both retention fields from f_. All three must exist by now:
  // syncProfileWidgets tests schedule_ alone and then uses the other two unchecked.
  syncProfileWidgets();
  return w;
}

QWidget* DatabaseWizardScreen::buildReviewFrame() {
  auto* w = new QWidget();
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(12);
  // An empty place that stays put, while renderReview swaps the widget in it. The buttons below
  // are made once and survive each redraw.
  review_ = new QVBoxLayout();
  col->addLayout(review_);
  auto* row = new QHBoxLayout();
  deploy_ = new BusyButton("Deploy database", 16, w);
  deploy_->setObjectName("deployDatabase");
  deploy_->setIcon(makeIcon(Icon::launch, AppTheme::scheme().onPrimary, 18));
  connect(deploy_, &QPushButton::clicked, this, [this] { deploy(); });
  reviewBack_ = new QPushButton("Back", w);
  reviewBack_->setProperty("variant", "text");
  connect(reviewBack_, &QPushButton::clicked, this, [this] { back(); });
  row->addWidget(deploy_);
  row->addWidget(reviewBack_);
  row->addStretch(1);
  col->addLayout(row);
  // No preview has been made yet, so this starts the deploy button disabled.
  syncDeploy();
  return w;
}

// Brings the widgets that depend on the profile in line with f_. It runs while the steps are being
// built and after each change of profile, so it skips what doesn't exist yet or isn't offered.
void DatabaseWizardScreen::syncProfileWidgets() {
  bool production = f_.profile == "production";
  if (profileNote_)
    profileNote_->setText(
        production ? "Always restarts, reserves memory, stricter health checks, scheduled backups "
                     "on by default. Your production deployment policy (approvals, maintenance "
                     "windows) applies."
                   : "Restarts unless stopped; no backups unless you schedule them.");
  if (edition_) {
    for (int i = 0; i < edition_->count(); ++i)
      setItemEnabled(edition_, i, !(production && edition_->itemData(i).toString() == "Developer"));
    edition_->setCurrentIndex(edition_->findData(qs(f_.edition.value_or(""))));
  }
  if (schedule_) {
    // A schedule that matches no preset leaves the box without a selection, while f_.cron keeps
    // its value and is what gets sent.
    schedule_->setCurrentIndex(schedule_->findData(qs(f_.cron)));
    days_->edit()->setText(qs(f_.retentionDays));
    count_->edit()->setText(qs(f_.retentionCount));
  }
}

void DatabaseWizardScreen::syncAccess() {
  bool remote = f_.access == "remote";
  accessNote_->setText(remote ? kRemoteNote : kLocalNote);
  // The warning needs both conditions: an engine without a login is reachable only from the server
  // itself while access is local.
  noAuth_->setVisible(remote && engine_.auth == "none");
}

void DatabaseWizardScreen::setProfile(const std::string& profile) {
  // What was typed has to be saved before the profile changes f_. Otherwise syncProfileWidgets
  // would put older retention values back over the person's input.
  readFields();
  databaseSetProfile(f_, engine_, profile);
  syncProfileWidgets();
  // Showing the choice reports it again; the fields are already in step.
  auto report = std::move(profile_->onChanged);
  profile_->setSelected(profile == "production" ? 1 : 0);
  profile_->onChanged = std::move(report);
}

// Copies the widgets into f_, which validation, the review and the request work from. Profile,
// access, edition and schedule are missing here because their handlers write to f_ as soon as they
// change. It needs the first two steps to be built, since their fixed fields are used unchecked.
void DatabaseWizardScreen::readFields() {
  if (version_->currentIndex() >= 0) f_.version = ss(version_->currentData().toString());
  f_.name = ss(name_->text());
  // No selection clears the server, so that the step can't be passed without one. The version
  // above is treated the other way round and keeps its last value.
  f_.serverId = server_->currentIndex() >= 0 ? ss(server_->currentData().toString()) : "";
  if (databaseName_) f_.databaseName = ss(databaseName_->text());
  if (username_ && !engine_.fixedUsername) f_.username = ss(username_->text());
  if (license_) f_.acceptLicense = license_->isChecked();
  f_.port = ss(port_->text());
  f_.memory = ss(memory_->text());
  f_.cpus = ss(cpus_->text());
  if (storage_) f_.storage = ss(storage_->text());
  if (ha_) f_.highAvailability = ha_->isChecked();
  if (consistent_) f_.consistent = consistent_->isChecked();
  if (days_) f_.retentionDays = ss(days_->text());
  if (count_) f_.retentionCount = ss(count_->text());
  if (changeRequest_) f_.changeRequest = ss(changeRequest_->text());
}

// Reads the widgets each time, so a preview and a deployment both send what the page holds at that
// moment.
DatabaseRequest DatabaseWizardScreen::request() {
  readFields();
  return databaseRequestFrom(engine_, f_);
}

// Checks one step and shows the messages at its fields. The review has nothing to check and
// passes.
bool DatabaseWizardScreen::validateStep(int step) {
  readFields();
  bool ok = true;
  auto check = [&ok](FormField* f, const std::optional<std::string>& m) {
    // The field is checked first and the earlier result joined after it. Written as "ok && check",
    // a bad name would end the evaluation early and the fields after it would show no message.
    if (f) ok = f->check(qopt(m)) && ok;
  };
  if (step == 0) {
    check(name_, databaseInstanceNameCheck(f_.name));
    bool chosen = !f_.serverId.empty();
    serverError_->setText("Choose a server");
    serverError_->setVisible(!chosen);
    ok = chosen && ok;
    if (databaseName_) check(databaseName_, databaseIdentifierCheck(f_.databaseName));
    if (username_ && !engine_.fixedUsername) check(username_, databaseIdentifierCheck(f_.username));
  } else if (step == 1) {
    check(port_, databaseIntRange(f_.port, 1024, 65535, "Port"));
    check(memory_, databaseIntRange(f_.memory, engine_.minMemoryMb, 1048576, "Memory"));
    check(cpus_, databaseCpusCheck(f_.cpus));
    if (storage_) check(storage_, databaseIntRange(f_.storage, 1, 65536, "Storage"));
  } else if (step == 2 && engine_.persistent) {
    check(days_, databaseIntRange(f_.retentionDays, 0, 3650, "Days"));
    check(count_, databaseIntRange(f_.retentionCount, 0, 1000, "Count"));
  }
  return ok;
}

// Goes on only when the current step is valid and, on the first one, the license is accepted where
// the engine asks for it. The checkbox has no message line of its own, so that refusal appears in
// a snack bar.
void DatabaseWizardScreen::continueStep() {
  int step = stepper_->current();
  if (step < lastStep() && !validateStep(step)) return;
  if (step == 0 && engine_.requiresLicenseAcceptance && !f_.acceptLicense) {
    showSnackBar(this, "Accept the license terms to continue.");
    return;
  }
  if (step < lastStep()) goTo(step + 1);
  // goTo has changed the current step, so it is read again. With four steps, Continue on step 2
  // moves to 3, which is the last, and the preview starts; on step 0 it moves to 1 and nothing is
  // sent.
  if (stepper_->current() == lastStep()) startPreview();
}

// Locked while a deployment is being requested. On the first step goTo gets -1 and ignores it.
void DatabaseWizardScreen::back() {
  if (busy_) return;
  goTo(stepper_->current() - 1);
}

void DatabaseWizardScreen::goTo(int step) {
  if (step < 0 || step > lastStep()) return;
  // The fields are saved before the step changes, because the review shows its rows from f_ and
  // not from the widgets.
  readFields();
  stepper_->setCurrent(step);
  if (step == lastStep()) renderReview();
}

void DatabaseWizardScreen::recheck() {
  startPreview();
}

// Marks the preview as running before drawing, so the review shows the spinner and the deploy
// button is disabled while the server checks. A preview already held stays in preview_ but isn't
// shown until the new reply replaces it.
void DatabaseWizardScreen::startPreview() {
  int gen = ++previewGeneration_;
  previewRunning_ = true;
  renderReview();
  api_->previewDatabase(request()).then(this, [this, gen](ApiResult<DatabasePreview> r) {
    if (gen != previewGeneration_) return;  // only the newest preview is shown
    previewRunning_ = false;
    preview_ = std::move(r);
    renderReview();
  });
}

void DatabaseWizardScreen::syncDeploy() {
  if (!deploy_) return;
  // Deploying needs a preview that has finished and succeeded. The first test of preview_ asks
  // whether there is a reply, the second whether it is a result and not an error.
  deploy_->setEnabled(!busy_ && !previewRunning_ && preview_ && *preview_);
  reviewBack_->setEnabled(!busy_);
}

void DatabaseWizardScreen::renderReview() {
  // The field belongs to the content about to be retired, so its text is saved first. The pointer
  // is cleared next, which keeps readFields from using the old field when the new content has
  // none.
  if (changeRequest_) f_.changeRequest = ss(changeRequest_->text());
  changeRequest_ = nullptr;
  retireWidget(reviewContent_);
  reviewContent_ = new QWidget(stepper_->content(lastStep()));
  reviewContent_->setObjectName("reviewContent");
  auto* col = new QVBoxLayout(reviewContent_);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(8);
  if (previewRunning_ || !preview_) {
    auto* s = new Spinner(24, 2.5, reviewContent_);
    col->addWidget(s, 0, Qt::AlignLeft);
  } else if (!*preview_) {
    const ApiError& e = preview_->error();
    col->addWidget(new NoticeBanner(
        StatusTone::failed, Icon::errorCircle, "This configuration can't be deployed",
        qs(e.isApi() ? e.error : e.toString()), "Re-check", [this] { recheck(); }, reviewContent_));
  } else {
    const DatabasePreview& p = **preview_;
    for (const auto& [label, value] : databaseReviewRows(engine_, f_))
      col->addWidget(new KeyValueRow(qs(label), qs(value), false, nullptr, reviewContent_));
    for (const auto& port : p.extraPorts)
      col->addWidget(new KeyValueRow(qs(port.name),
                                     "port " + QString::number(port.host) + " (container " +
                                         QString::number(port.container) + ")",
                                     false, nullptr, reviewContent_));
    col->addWidget(
        new KeyValueRow("Connect with", qs(p.connectionString), true, nullptr, reviewContent_));
    if (!p.credentials.empty()) {
      QStringList names;
      for (const auto& c : p.credentials) names << qs(c);
      col->addWidget(new NoticeBanner(
          StatusTone::healthy, Icon::key, "Credentials are generated for you",
          names.join(" and ") + " " + QChar(0x2014) +
              " 32 random characters, stored encrypted in the vault and never written into the "
              "Compose file or logs. Reveal or download them once from the database page after "
              "deploying.",
          {}, {}, reviewContent_));
    } else {
      col->addWidget(
          new NoticeBanner(StatusTone::warning, Icon::lockOpen, "No credentials",
                           qs(engine_.name) + " runs without authentication in this template.", {},
                           {}, reviewContent_));
    }
    for (const auto& w : p.warnings)
      col->addWidget(
          new NoticeBanner(StatusTone::warning, Icon::info, "Note", qs(w), {}, {}, reviewContent_));
    if (f_.profile == "production") {
      col->addWidget(fieldLabel("Change request (if your policy requires one)", reviewContent_));
      // Starts with the saved text, so a change request survives the redraws that a new preview
      // causes.
      changeRequest_ = new QLineEdit(qs(f_.changeRequest), reviewContent_);
      changeRequest_->setObjectName("changeRequest");
      changeRequest_->setPlaceholderText("Change request (if your policy requires one)");
      col->addWidget(changeRequest_);
    }
    auto* yaml = new QLabel(qs(p.composeYaml));
    yaml->setObjectName("composeYaml");
    yaml->setFont(AppText::mono(12));
    yaml->setTextFormat(Qt::PlainText);
    yaml->setTextInteractionFlags(Qt::TextSelectableByMouse);
    col->addWidget(new ExpandableSection("Generated Compose file", yaml, reviewContent_));
  }
  review_->addWidget(reviewContent_);
  if (isVisible()) reviewContent_->show();
  syncDeploy();
}

// Sends the request once: busy_ turns away further clicks and locks the Back button. A failure
// unlocks both and leaves the form as it was for another try; after a success busy_ stays set, as
// the page is done.
void DatabaseWizardScreen::deploy() {
  if (busy_ || !preview_ || !*preview_) return;
  busy_ = true;
  deploy_->setBusy(true);
  syncDeploy();
  // The request is built anew and not taken from the preview, because the change request can be
  // typed only after the preview is shown.
  api_->createDatabase(request()).then(this, [this](ApiResult<DatabaseCreateResult> r) {
    if (!r) {
      busy_ = false;
      deploy_->setBusy(false);
      syncDeploy();
      const ApiError& e = r.error();
      auto* d = new AppDialog(window(), "Deployment not started");
      auto* text = new QLabel(qs(e.isApi() ? e.error : e.toString()), d);
      text->setWordWrap(true);
      d->content()->addWidget(text);
      auto* ok = d->addButton("OK", "filled");
      connect(ok, &QPushButton::clicked, d, [d] { d->answer(true); });
      openDialog(d, {});
      return;
    }
    const DatabaseInstance& db = r->database;
    QString name = qs(db.name);
    std::string status = r->deploymentStatus.value_or("");
    // Accepted doesn't mean running: the server may hold the deployment for approval or for a
    // maintenance window, and the message says which. A missing status counts as started.
    if (status == "pending_approval")
      showSnackBar(this, name + " is waiting for deployment approval.");
    else if (status == "scheduled")
      showSnackBar(this, name + " will deploy in the next maintenance window.");
    else
      showSnackBar(this, "Deploying " + name + QChar(0x2026));
    // Pops only while this page is on top; otherwise the pop would close whatever page lies over
    // it. The id is the result that the marketplace uses to open the new database.
    if (auto* nav = Navigator::of(this); nav && nav->top() == this) nav->pop(QVariant(qs(db.id)));
  });
}

}  // namespace vl::app
