/*
 * Builds the dialog that creates one start or stop schedule for a container, and the page that
 * lists such schedules. The page opens the dialog, and an answer of true makes it reload its list;
 * switching or deleting a row also ends in a reload once the server agrees, while a failure is
 * reported and leaves the list as it was. In both classes the fields hold the state and render()
 * derives the widgets from them, so code that changes a field calls render() afterwards. The
 * page's render() throws away the old rows and builds new ones, so row widgets must not be kept
 * across a reload.
 */
#include "app/core/qstring_text.h"
#include "app/features/containers/container_schedules_screen.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLocale>
#include <QPointer>
#include <QVBoxLayout>

#include "app/core/container_config_logic.h"
#include "app/features/containers/stream_view_parts.h"
#include "app/widgets/theme.h"

namespace vl::app {

namespace {

// The clock comes from the environment and counts microseconds, while Qt wants milliseconds:
// 1700000000123456 becomes 1700000000123. The dialog takes both its current date and its current
// time from here.
QDateTime localNow(const AppEnv& env) {
  return QDateTime::fromMSecsSinceEpoch(env.now().micros() / 1000, Qt::LocalTime);
}

QString timeText(QTime t) {
  return QLocale::system().toString(t, QLocale::ShortFormat);
}

// The position is the day's number, 0 for Monday to 6 for Sunday. The chips use it as their key
// and selectedDays() turns it back into a number, so the order here must stay in step with what
// scheduleCron() is given.
const QStringList kDayLabels{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

// Adds a labelled button to `into` and returns it without a text; the dialog's render() writes the
// value on it. The accessible name stays the label, so the button is still announced as the field
// when its text is a bare time or date.
QPushButton* pickerRow(const QString& label, QVBoxLayout* into, QWidget* parent) {
  auto* row = new QHBoxLayout;
  auto* l = new QLabel(label, parent);
  l->setMinimumWidth(56);
  auto* b = new QPushButton(parent);
  b->setProperty("variant", "text");
  b->setAccessibleName(label);
  row->addWidget(l);
  row->addWidget(b, 1, Qt::AlignLeft);
  into->addLayout(row);
  return b;
}

}  // namespace

// ---- dialog

ScheduleDialog::ScheduleDialog(ApiClient* api, std::string serverId, std::string containerId,
                               std::string containerName, AppEnv env, QWidget* parent)
    : AppDialog(parent, "Add schedule"),
      api_(api),
      serverId_(std::move(serverId)),
      containerId_(std::move(containerId)),
      containerName_(std::move(containerName)),
      env_(std::move(env)) {
  setObjectName("scheduleDialog");
  setPreferredWidth(420 + 48);
  // The index carries the meaning: submit() reads 1 as "start" and anything else as "stop", and
  // render() reads 1 of the type selector as one-time. Reordering the labels means changing those
  // tests too.
  action_ = new SegmentedButton({"Stop", "Start"}, 0, this);
  type_ = new SegmentedButton({"Recurring", "One-time"}, 0, this);
  content()->addWidget(action_);
  content()->addSpacing(12);
  content()->addWidget(type_);
  content()->addSpacing(12);

  // Both sections are built once and render() only shows or hides them, so what was entered in one
  // survives a switch to the other and back.
  recurring_ = new QWidget(this);
  auto* rec = new QVBoxLayout(recurring_);
  rec->setContentsMargins(0, 0, 0, 0);
  rec->setSpacing(8);
  days_ = new ChipRow(recurring_, true);
  days_->setCompact(true);
  std::vector<ChipOption> opts;
  for (int i = 0; i < 7; ++i) opts.push_back({QString::number(i), kDayLabels[i], std::nullopt});
  days_->setOptions(opts);
  // Monday to Friday are chosen at first.
  days_->setSelectedKeys({"0", "1", "2", "3", "4"});
  rec->addWidget(days_);
  time_ = pickerRow("Time", rec, recurring_);
  content()->addWidget(recurring_);

  once_ = new QWidget(this);
  auto* one = new QVBoxLayout(once_);
  one->setContentsMargins(0, 0, 0, 0);
  one->setSpacing(8);
  onceDate_ = pickerRow("Date", one, once_);
  onceTime_ = pickerRow("Time", one, once_);
  content()->addWidget(once_);

  content()->addSpacing(8);
  error_ = errorLabel(this);
  error_->setObjectName("dialogError");
  content()->addWidget(error_);
  cancel_ = addButton("Cancel", "text");
  create_ = new BusyButton("Create", 16, this);
  addButton(create_);

  type_->onChanged = [this](int) { render(); };
  connect(cancel_, &QPushButton::clicked, this, [this] { answer(false); });
  connect(create_, &QPushButton::clicked, this, [this] { submit(); });
  // A picker may answer after this dialog has gone, so its callback reaches the dialog through a
  // guarded pointer. A picker that was dismissed gives none and leaves the old value.
  QPointer<ScheduleDialog> self(this);
  connect(time_, &QPushButton::clicked, this, [this, self] {
    askTime(this, at_, [self](std::optional<QTime> t) {
      if (self && t) self->setTime(*t);
    });
  });
  connect(onceDate_, &QPushButton::clicked, this, [this, self] {
    // Read at each click, so the range starts at the current day even if the dialog was opened
    // before midnight. Dates up to 365 days ahead can be picked.
    const QDate today = localNow(env_).date();
    askDate(this, "Pick a date", today, today.addDays(365), onceDate_v_.value_or(today),
            [self](std::optional<QDate> d) {
              if (self && d) self->setOneTimeDate(*d);
            });
  });
  connect(onceTime_, &QPushButton::clicked, this, [this, self] {
    askTime(this, onceTime_v_.value_or(localNow(env_).time()), [self](std::optional<QTime> t) {
      if (self && t) self->setOneTimeTime(*t);
    });
  });
  render();
}

// Seconds are dropped, so 20:15:42 is kept as 20:15:00, the precision a cron line can express.
void ScheduleDialog::setTime(QTime t) {
  at_ = QTime(t.hour(), t.minute());
  render();
}
void ScheduleDialog::setOneTimeDate(QDate d) {
  onceDate_v_ = d;
  render();
}
void ScheduleDialog::setOneTimeTime(QTime t) {
  onceTime_v_ = QTime(t.hour(), t.minute());
  render();
}

// Shows the section of the chosen type and writes the stored values on the buttons. It leaves the
// error label alone, so a refusal stays readable until the next submit() clears it.
void ScheduleDialog::render() {
  const bool once = type_->selected() == 1;
  recurring_->setVisible(!once);
  once_->setVisible(once);
  time_->setText(timeText(at_));
  onceDate_->setText(onceDate_v_ ? onceDate_v_->toString("yyyy-MM-dd") : "Pick a date");
  onceTime_->setText(onceTime_v_ ? timeText(*onceTime_v_) : "Pick a time");
}

// The set sorts the days whatever order the chips come in: the keys "4" and "0" give {0, 4}.
std::set<int> ScheduleDialog::selectedDays() const {
  std::set<int> out;
  for (const QString& k : days_->selectedKeys()) out.insert(k.toInt());
  return out;
}

// isHidden() looks at the label's own state, not its parents', so an error is still reported while
// the dialog itself is not on screen.
QString ScheduleDialog::errorText() const {
  return error_->isHidden() ? QString() : error_->text();
}

// Checks the input of the chosen type only, then sends one request. A refused input returns before
// busy_ is set, which leaves the buttons usable for another try.
void ScheduleDialog::submit() {
  if (busy_) return;
  setErrorText(error_, std::nullopt);
  const std::string action = action_->selected() == 1 ? "start" : "stop";
  Pending<std::string> request;
  if (type_->selected() == 0) {
    const std::set<int> days = selectedDays();
    if (days.empty()) {
      setErrorText(error_, QString("Select at least one day"));
      return;
    }
    // The date goes along with the local days and time because a zone's offset from UTC can change
    // over the year with daylight saving.
    const std::string cron = scheduleCron(days, at_, localNow(env_).date());
    request =
        api_->createSchedule(action, containerId_, containerName_, "recurring", serverId_, cron);
  } else {
    if (!onceDate_v_ || !onceTime_v_) {
      setErrorText(error_, QString("Pick a date and time"));
      return;
    }
    // The picked date and time are read in the computer's zone. The epoch value is the same moment
    // in UTC, and the factor 1000 turns Qt's milliseconds into the microseconds Instant takes.
    const QDateTime at(*onceDate_v_, *onceTime_v_, Qt::LocalTime);
    request =
        api_->createSchedule(action, containerId_, containerName_, "once", serverId_, std::nullopt,
                             Instant::fromMicros(at.toMSecsSinceEpoch() * 1000));
  }
  // From here until the reply a second submit() returns at once and "Cancel" is disabled. The
  // reply undoes all three settings first, so after a failure the dialog stays open with its input
  // intact.
  busy_ = true;
  create_->setBusy(true);
  cancel_->setEnabled(false);
  request.then(this, [this](ApiResult<std::string> r) {
    busy_ = false;
    create_->setBusy(false);
    cancel_->setEnabled(true);
    if (r) {
      answer(true);
      return;
    }
    setErrorText(error_, "Failed to create schedule: " + qs(r.error().toString()));
  });
}

void showScheduleDialog(QWidget* parent, ApiClient* api, const std::string& containerId,
                        const std::string& containerName, const std::string& serverId,
                        const AppEnv& env, std::function<void(std::optional<bool>)> done) {
  openDialog(new ScheduleDialog(api, serverId, containerId, containerName, env, parent),
             std::move(done));
}

// ---- screen

ContainerSchedulesScreen::ContainerSchedulesScreen(ApiClient* api, std::string serverId,
                                                   std::string containerId, QString displayName,
                                                   AppEnv env, QWidget* parent)
    : Page("Schedules \u2014 " + displayName, parent),
      api_(api),
      serverId_(std::move(serverId)),
      containerId_(std::move(containerId)),
      displayName_(std::move(displayName)),
      env_(std::move(env)) {
  setObjectName("containerSchedules");
  // A long container name gives way instead of widening the window.
  title()->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  // The navigator is looked up at the click, since the page need not be inside one while it is
  // being constructed. Without one the button does nothing.
  addBackButton([this] {
    if (auto* nav = Navigator::of(this)) nav->maybePop();
  });
  scroll_ = new QScrollArea(this);
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  body()->addWidget(scroll_, 1);
  setPrimaryAction({"Add schedule", Icon::add, [this] { addSchedule(); }});
  // This comes last because refresh() renders at once, and render() needs scroll_.
  refresh();
}

QAbstractButton* ContainerSchedulesScreen::addButton() const {
  if (appBarAction() && !appBarAction()->isHidden()) return appBarAction();
  return fab();
}

// Clearing result_ puts the page in its loading state, with the progress page in place of the
// rows. Until the reply schedules() still returns the previous list, but there are no switches or
// delete buttons, so enabledSwitch() and deleteButton() throw for every index.
void ContainerSchedulesScreen::refresh() {
  result_.reset();
  render();
  loads_.start(this, api_->listSchedules(containerId_), [this](ApiResult<std::vector<Schedule>> r) {
    result_ = std::move(r);
    render();
  });
}

void ContainerSchedulesScreen::addSchedule() {
  QPointer<ContainerSchedulesScreen> self(this);
  showScheduleDialog(this, api_, containerId_, displayName_.toStdString(), serverId_, env_,
                     [self](std::optional<bool> created) {
                       // Cancelling gives false and dismissing gives none; neither changed
                       // anything, so neither reloads.
                       if (self && created.value_or(false)) self->refresh();
                     });
}

// The list is not edited locally: on success it is fetched again, so the new row shows what the
// server stored.
void ContainerSchedulesScreen::toggle(const Schedule& s, bool enabled) {
  QPointer<ContainerSchedulesScreen> self(this);
  api_->updateScheduleEnabled(s.id, enabled).then(this, [self](ApiResult<Nothing> r) {
    if (!self) return;
    if (r) {
      self->refresh();
      return;
    }
    showSnackBar(self, "Failed to update schedule: " + qs(r.error().toString()));
  });
}

void ContainerSchedulesScreen::remove(const Schedule& s) {
  QPointer<ContainerSchedulesScreen> self(this);
  auto* d = confirmDialog(this, "Delete schedule?",
                          "Remove the " + qs(s.action) + " schedule for " + qs(s.containerName) + "?",
                          "Delete", true);
  d->setObjectName("deleteScheduleDialog");
  // `s` can belong to a row's click handler, which a reload deletes while the question is still
  // open. The callback therefore keeps its own copy of the id.
  const std::string id = s.id;
  openDialog(d, [self, id](std::optional<bool> yes) {
    if (!self || !yes.value_or(false)) return;
    self->api_->deleteSchedule(id).then(self, [self](ApiResult<Nothing> r) {
      if (!self) return;
      if (r) {
        self->refresh();
        return;
      }
      showSnackBar(self, "Failed to delete schedule: " + qs(r.error().toString()));
    });
  });
}

// Rebuilds the content from result_. This deletes the row widgets, so it must not be called
// directly from a row's click handler, whose sender would be destroyed during its own signal;
// toggle() and remove() get here only through a reply.
void ContainerSchedulesScreen::render() {
  switches_.clear();
  deletes_.clear();
  message_.reset();
  // takeWidget() hands ownership back, so the old content has to be deleted here. On the first
  // call it returns null, which delete ignores.
  delete scroll_->takeWidget();
  auto* list = new QWidget;
  auto* col = new QVBoxLayout(list);
  col->setContentsMargins(16, 8, 16, 88);
  col->setSpacing(0);
  const ColorScheme& scheme = AppTheme::scheme();
  // Two levels are tested in order: an empty result_ means no answer yet, and a filled one can
  // still hold an error. Only after both tests may value() be read.
  if (!result_) {
    col->addWidget(progressPage(list), 1);
  } else if (!*result_) {
    message_ = "Failed to load schedules: " + qs(result_->error().toString());
  } else if (result_->value().empty()) {
    message_ = "No schedules for this container.";
  }
  if (message_) {
    auto* l = new QLabel(*message_, list);
    l->setObjectName("schedulesMessage");
    l->setWordWrap(true);
    l->setAlignment(Qt::AlignCenter);
    col->addWidget(l, 1);
    schedules_.clear();
  } else if (result_ && *result_) {
    schedules_ = result_->value();
    for (size_t i = 0; i < schedules_.size(); ++i) {
      const Schedule& s = schedules_[i];
      // Dividers go between rows only: three rows get two.
      if (i) col->addWidget(makeDivider(list));
      auto* row = new QWidget(list);
      row->setObjectName("scheduleRow");
      auto* h = new QHBoxLayout(row);
      h->setContentsMargins(0, 10, 0, 10);
      h->setSpacing(12);
      auto* icon = new QLabel(row);
      const QColor tint = s.enabled ? scheme.onSurface : QColor::fromRgba(kNeutralColor);
      icon->setPixmap(iconPixmap(s.action == "start" ? Icon::play : Icon::stop, tint, 22));
      h->addWidget(icon);
      auto* text = new QVBoxLayout;
      text->setSpacing(2);
      auto* title = new QLabel(
          QString(s.action == "start" ? "Start" : "Stop") + " \u2014 " + qs(scheduleDescription(s)),
          row);
      title->setWordWrap(true);
      auto* sub = new QLabel(qs(scheduleRunLine(s)), row);
      sub->setWordWrap(true);
      sub->setFont(AppText::bodySmall());
      sub->setProperty("role", "muted");
      text->addWidget(title);
      text->addWidget(sub);
      h->addLayout(text, 1);
      auto* sw = new Switch(row);
      sw->setChecked(s.enabled);
      sw->setToolTip(s.enabled ? "Enabled" : "Disabled");
      // `s` refers into schedules_, which the next successful load replaces, so the handlers below
      // capture a copy.
      const Schedule copy = s;
      // clicked() fires for the user's action and not for setChecked(), so setting the switch back
      // does not call this again. For an enabled schedule the click passes false, the switch
      // returns to on, and toggle() asks the server to disable it.
      connect(sw, &Switch::clicked, this, [this, sw, copy](bool checked) {
        // The switch shows the list's value until the reloaded list changes it.
        sw->setChecked(copy.enabled);
        toggle(copy, checked);
      });
      h->addWidget(sw);
      auto* del = new QToolButton(row);
      del->setIcon(makeIcon(Icon::deleteOutline, scheme.onSurfaceVariant, 20));
      del->setToolTip("Delete");
      del->setAccessibleName("Delete");
      del->setAutoRaise(true);
      connect(del, &QToolButton::clicked, this, [this, copy] { remove(copy); });
      h->addWidget(del);
      col->addWidget(row);
      // Pushed once per schedule in list order, so index i means the same row in switches_,
      // deletes_ and schedules_.
      switches_.push_back(sw);
      deletes_.push_back(del);
    }
    col->addStretch(1);
  }
  // The scroll area takes ownership of the list. When the area is already visible, a newly set
  // widget stays hidden until it is shown explicitly.
  scroll_->setWidget(list);
  list->show();
}

}  // namespace vl::app
