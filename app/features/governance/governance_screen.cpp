/*
 * Builds the governance screen, whose segmented control swaps between a queue of deployment
 * requests, the environment policies and, for admins, the audit trail. Each view loads its own
 * data through the shared `ApiClient` and replaces or extends what it shows when the reply
 * arrives. Requests and policies number their loads so that a late reply can't overwrite a newer
 * one; the audit trail leaves paging to `AuditPager` and copies its state into a list model.
 * Actions run from dialogs, and the views reload afterwards instead of editing their lists in
 * place.
 */
#include "app/features/governance/governance_screen.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>

#include "app/core/deployment_view.h"
#include "app/core/text_format.h"
#include "app/widgets/flow_layout.h"
#include "app/widgets/navigation.h"
#include "app/widgets/scaffold.h"
#include "app/widgets/screen_parts.h"
#include "app/widgets/theme.h"

namespace vl::app {

namespace {

constexpr uint32_t kDialogRed = 0xFFF0625A;

QLabel* heading(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setFont(AppText::titleSmall());
  l->setContentsMargins(16, 16, 16, 4);
  return l;
}

QLabel* mutedLine(const QString& text, QWidget* parent) {
  auto* l = deploymentText(text, parent, AppText::base(13), "muted");
  l->setContentsMargins(16, 4, 16, 8);
  return l;
}

// Fills a whole page with one message, used when a load fails. The parent may be null, since
// `setPage` hands the label to the scroll area.
QLabel* centred(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setAlignment(Qt::AlignCenter);
  l->setWordWrap(true);
  l->setProperty("role", "muted");
  l->setObjectName("stateText");
  return l;
}

// Being resizable, the area gives its page the viewport's width, so wrapped text follows the
// window.
QScrollArea* scrollArea(QWidget* parent) {
  auto* s = new QScrollArea(parent);
  s->setWidgetResizable(true);
  s->setFrameShape(QFrame::NoFrame);
  return s;
}

// Replaces the scroll area's page with `w`.
void setPage(QScrollArea* s, QWidget* w) {
  // `setWidget` would delete the old page on the spot. Taking it out first leaves its disposal to
  // `retireWidget`.
  if (QWidget* old = s->takeWidget()) retireWidget(old);
  s->setWidget(w);
  // A widget put into a scroll area that is already visible stays hidden until it is shown
  // explicitly.
  w->show();
}

// Maps an event's entity type to its icon. A type that isn't listed gets the history icon, so
// events of a new kind still draw.
Icon auditIcon(const std::string& type) {
  if (type == "deployment") return Icon::rocket;
  if (type == "compose_file") return Icon::layers;
  if (type == "env_var_group") return Icon::tune;
  if (type == "environment") return Icon::shield;
  if (type == "git_repository") return Icon::sourceCode;
  if (type == "user") return Icon::person;
  if (type == "settings") return Icon::gear;
  return Icon::history;
}

}  // namespace

// ---- Request tiles

RequestTile::RequestTile(const DeploymentRequest& request, std::function<void()> onTap,
                         const std::vector<QPushButton*>& buttons, QWidget* parent)
    : QFrame(parent), request_(request), onTap_(std::move(onTap)) {
  setObjectName("requestTile");
  setCursor(Qt::PointingHandCursor);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 10, 16, 10);
  row->setSpacing(16);
  row->addWidget(new StatusDot(QColor::fromRgba(phaseColor(request.status)), 12, this), 0,
                 Qt::AlignVCenter);
  auto* col = new QVBoxLayout;
  col->setSpacing(2);
  auto* title = new QLabel(qs(requestTileTitle(request)), this);
  title->setFont(AppText::base(15, 500));
  title->setWordWrap(true);
  col->addWidget(title);
  // All details go into one label, joined by newlines, so a tile holds a single text block however
  // many lines a request has.
  QStringList lines;
  for (const auto& l : requestTileLines(request)) lines << qs(l);
  col->addWidget(deploymentText(lines.join('\n'), this, AppText::base(13), "muted"));
  row->addLayout(col, 1);
  // The buttons arrive without a parent. From here on the tile owns them, and they go when the
  // tile does.
  for (auto* b : buttons) {
    b->setParent(this);
    row->addWidget(b, 0, Qt::AlignVCenter);
  }
}

// Acts on the release and only if it is still inside the tile, so a press that is dragged away
// opens nothing. A click on one of the buttons is taken by the button and doesn't open the
// deployment as well.
void RequestTile::mouseReleaseEvent(QMouseEvent* e) {
  QFrame::mouseReleaseEvent(e);
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && onTap_) onTap_();
}

// ---- Approvals

ApprovalsView::ApprovalsView(ApiClient* api, bool isAdmin, AppEnv env, QWidget* parent)
    : QWidget(parent), api_(api), isAdmin_(isAdmin), appEnv_(std::move(env)) {
  setObjectName("approvalsView");
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  bar_ = new QProgressBar(this);
  // An equal minimum and maximum turns the bar into a moving one without a percentage. It shows
  // that an action is running; the first load has its own progress page.
  bar_->setRange(0, 0);
  bar_->setFixedHeight(3);
  bar_->setTextVisible(false);
  bar_->hide();
  col->addWidget(bar_);
  scroll_ = scrollArea(this);
  scroll_->setWidget(progressPage());
  col->addWidget(scroll_, 1);
  refresh();
}

// Collects the tiles in the order they were created, open requests before decided ones. Labels are
// frames too, so the cast picks out the tiles. The result is empty while the progress or error
// page is shown, and its pointers last only until the next page replaces this one.
std::vector<RequestTile*> ApprovalsView::tiles() const {
  std::vector<RequestTile*> out;
  if (QWidget* w = scroll_->widget())
    for (auto* c : w->findChildren<QFrame*>())
      if (auto* t = dynamic_cast<RequestTile*>(c)) out.push_back(t);
  return out;
}

// Every load takes a new ticket and only the latest may show its result. If load 5 is still under
// way when load 6 starts, the reply to 5 is dropped, whichever comes first, and `loading_` stays
// true until 6 is answered. The old page stays visible meanwhile.
void ApprovalsView::refresh() {
  const uint64_t ticket = ++ticket_;
  loading_ = true;
  api_->listDeploymentRequests().then(this,
                                      [this, ticket](ApiResult<std::vector<DeploymentRequest>> r) {
                                        if (ticket != ticket_) return;
                                        loading_ = false;
                                        show(std::move(r));
                                      });
}

void ApprovalsView::show(ApiResult<std::vector<DeploymentRequest>> r) {
  // These pointers belong to the page about to be replaced. They are dropped first, also when the
  // load failed, so that `setBusy` can't reach buttons that are gone.
  buttons_.clear();
  if (!r) {
    setPage(scroll_, centred("Failed to load requests: " + qs(r.error().toString()), nullptr));
    return;
  }
  // Built without a parent and filled completely before `setPage` gives it to the scroll area, so
  // no half-built list is seen.
  auto* page = new QWidget;
  page->setObjectName("approvalsList");
  auto* col = new QVBoxLayout(page);
  col->setContentsMargins(0, 0, 0, 16);
  col->setSpacing(0);
  const RequestQueue q = splitRequests(*r);
  col->addWidget(heading(QString("Waiting (%1)").arg(q.open.size()), page));
  if (q.open.empty())
    col->addWidget(mutedLine("Nothing is waiting for approval or a maintenance window.", page));
  QPointer<ApprovalsView> self(this);
  for (const auto& req : q.open) {
    std::vector<QPushButton*> buttons;
    // Makes one button and records it twice: in `buttons` for its tile and in `buttons_` for
    // `setBusy`. The click handler keeps a copy of the request, because the list it came from is
    // gone by the time someone clicks.
    auto add = [&](const QString& text, const char* variant,
                   void (ApprovalsView::*fn)(const DeploymentRequest&)) {
      auto* b = new QPushButton(text);
      b->setProperty("variant", variant);
      // A list can arrive while an action is still running, for instance after a refresh from
      // outside; its buttons then start disabled.
      b->setEnabled(!busy_);
      connect(b, &QPushButton::clicked, this, [this, fn, req] { (this->*fn)(req); });
      buttons.push_back(b);
      buttons_.push_back(b);
    };
    add("Cancel", "text", &ApprovalsView::cancel);
    // Approve and Reject make sense only while a decision is pending. An open request with another
    // status, such as one waiting for its window, offers just Cancel, and so does every request
    // for a viewer.
    if (req.status == "pending_approval" && isAdmin_) {
      add("Reject", "text", &ApprovalsView::reject);
      add("Approve", "filled", &ApprovalsView::approve);
    }
    col->addWidget(new RequestTile(
        req, [this, req] { open(req); }, buttons, page));
  }
  col->addWidget(heading("Recently decided", page));
  if (q.decided.empty()) col->addWidget(mutedLine("No approvals have been decided yet.", page));
  for (const auto& req : q.decided)
    col->addWidget(new RequestTile(
        req, [this, req] { open(req); }, {}, page));
  col->addStretch(1);
  setPage(scroll_, page);
}

// Opens the deployment behind a request and reloads the queue when that page is left, since its
// requests may have changed there. Without a navigator around the view, or with no opener
// registered, a tap does nothing.
void ApprovalsView::open(const DeploymentRequest& r) {
  Navigator* nav = Navigator::of(this);
  if (!nav) return;
  QPointer<ApprovalsView> self(this);
  const auto& opener = navigation().openDeployment;
  if (!opener) return;
  // The view may be gone by the time the page closes, so the callback holds a guarded pointer.
  opener(nav, api_, {r.deploymentId, {}, std::nullopt}, isAdmin_, appEnv_,
         [self](std::optional<QVariant>) {
           if (self) self->refresh();
         });
}

// Changes the bar and the buttons of the current page together. Pages built later read `busy_`
// themselves.
void ApprovalsView::setBusy(bool on) {
  busy_ = on;
  bar_->setVisible(on);
  for (auto* b : buttons_) b->setEnabled(!on);
}

// The common path of the three actions: lock the buttons, wait for the reply, report, unlock and
// reload. The list is reloaded after a failure too, because a refusal can mean that the request
// has changed in the meantime. `onSuccess` may be empty; reject and cancel pass none, and the
// reloaded list is their only sign of success.
template <class T>
void ApprovalsView::run(Pending<T> work, std::function<void(const T&)> onSuccess) {
  setBusy(true);
  work.then(this, [this, onSuccess = std::move(onSuccess)](ApiResult<T> r) {
    if (!r)
      showSnackBar(this, "Failed: " + qs(governanceFailure(r.error())));
    else if (onSuccess)
      onSuccess(*r);
    setBusy(false);
    refresh();
  });
}

void ApprovalsView::approve(const DeploymentRequest& r) {
  QPointer<ApprovalsView> self(this);
  // Copied before the dialog opens. `r` lives in the click handler of a button, and a refresh can
  // replace that button while the dialog is still open.
  const std::string id = r.id;
  promptComment(
      this, "Approve", "Approve: " + qs(r.summary()), [self, id](std::optional<QString> comment) {
        // No value means that the dialog was dismissed, and then nothing is sent. An empty comment
        // is a value and goes through.
        if (!comment || !self) return;
        self->run<DeploymentActionOutcome>(
            self->api_->approveDeploymentRequest(id, comment->toStdString()),
            [self](const DeploymentActionOutcome& o) { showSnackBar(self, qs(o.describe())); });
      });
}

// Works as `approve` does, but the server's reply carries no outcome to describe, so nothing is
// announced on success.
void ApprovalsView::reject(const DeploymentRequest& r) {
  QPointer<ApprovalsView> self(this);
  const std::string id = r.id;
  promptComment(
      this, "Reject", "Reject: " + qs(r.summary()),
      [self, id](std::optional<QString> comment) {
        if (!comment || !self) return;
        self->run<Nothing>(self->api_->rejectDeploymentRequest(id, comment->toStdString()));
      },
      "Reason", true);
}

void ApprovalsView::cancel(const DeploymentRequest& r) {
  QPointer<ApprovalsView> self(this);
  const std::string id = r.id;
  // The confirming button says "Cancel request", so that it can't be taken for the "Cancel" that
  // merely closes a dialog.
  promptComment(
      this, "Cancel request", "Cancel: " + qs(r.summary()),
      [self, id](std::optional<QString> comment) {
        if (!comment || !self) return;
        self->run<Nothing>(self->api_->cancelDeploymentRequest(id, comment->toStdString()));
      },
      "Comment (optional)", true);
}

// ---- Window editor

TimePickerDialog::TimePickerDialog(QWidget* parent, int hour, int minute)
    : AppDialog(parent, "Select time") {
  setObjectName("timePicker");
  auto* help = new QLabel("Time in UTC", this);
  help->setProperty("role", "muted");
  content()->addWidget(help);
  edit_ = new QTimeEdit(QTime(hour, minute), this);
  edit_->setObjectName("timeEdit");
  // A 24-hour format, the same form as the text in the window's fields.
  edit_->setDisplayFormat("HH:mm");
  edit_->setFont(AppText::base(28));
  content()->addWidget(edit_);
  auto* cancel = addButton("Cancel", "text");
  auto* ok = addButton("OK", "filled");
  // The dialog only reports whether the time was accepted; the caller reads the time itself from
  // the editor.
  connect(cancel, &QPushButton::clicked, this, [this] { answer(false); });
  connect(ok, &QPushButton::clicked, this, [this] { answer(true); });
}

WindowEditor::WindowEditor(std::vector<int64_t> days, const QString& start, const QString& end,
                           std::function<void()> onChange, std::function<void()> onRemove,
                           QWidget* parent)
    : QFrame(parent), onChange_(std::move(onChange)) {
  setObjectName("windowEditor");
  // The selector names this one object, so the border isn't inherited by the labels and fields
  // inside it.
  setStyleSheet("#windowEditor { border: 1px solid " + AppTheme::scheme().outlineVariant.name() +
                "; border-radius: 8px; }");
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(12, 10, 12, 10);
  col->setSpacing(8);
  auto* dayRow = new QHBoxLayout;
  dayRow->setSpacing(6);
  // The position in this array is the day number used in a policy, with 0 for Sunday, and `days`
  // counts the same way. The order can't be changed without changing what is stored.
  static const char* names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  for (int d = 0; d < 7; ++d) {
    auto* c = new Chip(names[d], true, this);
    c->setCompact(true);
    // The order of `days` doesn't matter here: {6, 0} checks Sat and Sun, just as {0, 6} would.
    c->setChecked(std::find(days.begin(), days.end(), d) != days.end());
    connect(c, &Chip::toggled, this, [this] {
      if (onChange_) onChange_();
    });
    chips_.push_back(c);
    dayRow->addWidget(c);
  }
  dayRow->addStretch(1);
  auto* remove = iconButton(Icon::deleteOutline, "Remove window", this);
  remove->setObjectName("removeWindow");
  connect(remove, &QToolButton::clicked, this, [onRemove = std::move(onRemove)] { onRemove(); });
  dayRow->addWidget(remove);
  col->addLayout(dayRow);
  auto* timeRow = new QHBoxLayout;
  timeRow->setSpacing(8);
  // Builds one captioned time field. It shows plain text and can't be typed into; a click opens
  // the picker instead, so a new value always comes from there.
  auto field = [&](const QString& label, const QString& text) {
    auto* box = new QVBoxLayout;
    box->setSpacing(2);
    auto* l = new QLabel(label, this);
    l->setProperty("role", "fieldLabel");
    box->addWidget(l);
    auto* e = new QLineEdit(text, this);
    e->setReadOnly(true);
    e->setFixedWidth(110);
    e->setCursor(Qt::PointingHandCursor);
    e->addAction(makeIcon(Icon::schedule, AppTheme::scheme().onSurfaceVariant, 18),
                 QLineEdit::TrailingPosition);
    // A line edit has no signal for a click, so its mouse events are watched from here.
    e->installEventFilter(this);
    box->addWidget(e);
    timeRow->addLayout(box);
    return e;
  };
  start_ = field("From", start);
  start_->setObjectName("windowFrom");
  auto* arrow = new QLabel("\u2192", this);
  timeRow->addWidget(arrow, 0, Qt::AlignBottom);
  end_ = field("To", end);
  end_->setObjectName("windowTo");
  note_ = new QLabel(this);
  note_->setObjectName("windowNote");
  note_->setProperty("role", "muted");
  timeRow->addWidget(note_, 0, Qt::AlignBottom);
  timeRow->addStretch(1);
  col->addLayout(timeRow);
  // The note is computed from both fields, so it can be filled only once both exist.
  updateNote();
}

// Always ascending, whatever order the window was created with: a window added as {6, 0} is read
// back as {0, 6}.
std::vector<int64_t> WindowEditor::days() const {
  std::vector<int64_t> out;
  for (int d = 0; d < 7; ++d)
    if (chips_[static_cast<size_t>(d)]->isChecked()) out.push_back(d);
  return out;
}

// Must run after each change of a time, as the note depends on both: 22:00 to 02:00 gives "UTC,
// ends the next day", while 02:00 to 04:00 gives "UTC".
void WindowEditor::updateNote() {
  note_->setText(qs(windowNote(start_->text().toStdString(), end_->text().toStdString())));
}

// Turns a click on either time field into the picker. Returning true ends the handling of that
// release; every other event goes on to the field as usual.
bool WindowEditor::eventFilter(QObject* o, QEvent* e) {
  if (e->type() == QEvent::MouseButtonRelease && (o == start_ || o == end_)) {
    pick(static_cast<QLineEdit*>(o));
    return true;
  }
  return QFrame::eventFilter(o, e);
}

// Opens the picker at the field's current time and writes the chosen time back as text. The text
// in the field is the only place the time is kept, and `save` reads it from there.
void WindowEditor::pick(QLineEdit* field) {
  auto [h, m] = windowTimeFromText(field->text().toStdString());
  auto* d = new TimePickerDialog(this, h, m);
  // The editor can be removed while the picker is open, so both it and the field are checked again
  // before they are written.
  QPointer<WindowEditor> self(this);
  QPointer<QLineEdit> target(field);
  QTimeEdit* edit = d->editor();
  openDialog(d, [self, target, edit](std::optional<bool> a) {
    // A dismissed dialog gives no value, which counts as a "Cancel".
    if (!a.value_or(false) || !self || !target) return;
    const QTime t = edit->time();
    target->setText(qs(windowTimeText(t.hour(), t.minute())));
    self->updateNote();
    if (self->onChange_) self->onChange_();
  });
}

// ---- Policy dialog

PolicyDialog::PolicyDialog(QWidget* parent, ApiClient* api, const EnvironmentPolicy& policy)
    : AppDialog(parent, qs(upperFirst(policy.environment)) + " policy"),
      api_(api),
      policy_(policy) {
  setObjectName("policyDialog");
  auto* body = new QWidget;
  body->setFixedWidth(552);
  auto* col = new QVBoxLayout(body);
  col->setContentsMargins(0, 0, 8, 0);
  col->setSpacing(10);
  // Adds one labelled switch. The label is also the key under which `toggle` finds it and the name
  // read out by screen readers, so rewording a label means changing the lookup in `save` as well.
  auto addSwitch = [&](const QString& label, bool value, const QString& help, int indent) {
    auto* w = new QWidget(body);
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(indent, 0, 0, 0);
    auto* text = new QVBoxLayout;
    text->setSpacing(2);
    auto* l = new QLabel(label, w);
    l->setWordWrap(true);
    text->addWidget(l);
    if (!help.isEmpty()) text->addWidget(deploymentText(help, w, AppText::bodySmall(), "muted"));
    row->addLayout(text, 1);
    auto* s = new Switch(w);
    s->setChecked(value);
    s->setAccessibleName(label);
    row->addWidget(s, 0, Qt::AlignVCenter);
    col->addWidget(w);
    toggles_.emplace_back(label, s);
    return std::pair{w, s};
  };
  auto [approvalRow, approval] =
      addSwitch("Require approval", policy.requireApproval,
                "Deploys, redeploys, rollbacks, and scaling wait for an admin to approve.", 0);
  // The indent marks this switch as a detail of the approval rule above it.
  auto [selfRow, self] =
      addSwitch("Requesters may approve their own changes", policy.allowSelfApproval, {}, 24);
  selfRow_ = selfRow;
  // Hidden, it keeps its value: the policy saves it either way.
  selfRow_->setVisible(policy.requireApproval);
  // Only the visibility changes. Turning approval off and on again brings the switch back as it
  // was.
  connect(approval, &QAbstractButton::toggled, this, [this](bool on) { selfRow_->setVisible(on); });
  (void)approvalRow;
  (void)self;
  addSwitch("Require a change request reference", policy.requireChangeRequest, {}, 0);
  addSwitch("Require a rollback plan", policy.requireRollbackPlan, {}, 0);
  addSwitch("Only allow changes in maintenance windows", policy.enforceMaintenanceWindow,
            "Outside a window, changes can be scheduled for the next one (or run anyway by an "
            "admin override).",
            0);
  auto* h = new QLabel("Maintenance windows (UTC)", body);
  h->setFont(AppText::titleSmall());
  col->addWidget(h);
  windowColumn_ = new QVBoxLayout;
  windowColumn_->setSpacing(8);
  col->addLayout(windowColumn_);
  // Existing windows go through the same path as new ones, in the order in which they are stored.
  for (const auto& w : policy.maintenanceWindows) addWindow(w.days, qs(w.start), qs(w.end));
  auto* add = new QPushButton("Add window", body);
  add->setProperty("variant", "text");
  add->setIcon(makeIcon(Icon::add, AppTheme::scheme().primary, 18));
  connect(add, &QPushButton::clicked, this, [this] { addWindow({6, 0}, "02:00", "04:00"); });
  col->addWidget(add, 0, Qt::AlignLeft);
  error_ = toneLabel(kDialogRed, body);
  error_->setObjectName("policyError");
  col->addWidget(error_);
  col->addStretch(1);
  content()->addWidget(body);
  auto* cancel = addButton("Cancel", "text");
  save_ = addButton("Save", "filled");
  connect(cancel, &QPushButton::clicked, this, [this] { answer(false); });
  // Save doesn't close the dialog by itself; that waits for the server's consent.
  connect(save_, &QPushButton::clicked, this, [this] { save(); });
}

// Finds a switch by its exact label and gives null for any other text. `save` uses the result
// directly, so its labels must match those in the constructor letter for letter.
Switch* PolicyDialog::toggle(const QString& label) const {
  for (auto& [l, s] : toggles_)
    if (l == label) return s;
  return nullptr;
}

void PolicyDialog::addWindow(std::vector<int64_t> days, const QString& start, const QString& end) {
  // The remove callback needs the editor, which doesn't exist until the constructor it is passed
  // to has returned. It therefore gets this holder, which is filled right afterwards.
  auto* holder = new QPointer<WindowEditor>;
  auto* editor = new WindowEditor(
      std::move(days), start, end, [] {},
      [this, holder] {
        WindowEditor* e = holder->data();
        // Taken off the list before the widget is retired, so a later save no longer includes this
        // window or touches its editor.
        std::erase(windows_, e);
        retireWidget(e);
      },
      nullptr);
  *holder = editor;
  // The holder lives as long as the editor that uses it, whether the window is removed or the
  // whole dialog closes.
  connect(editor, &QObject::destroyed, [holder] { delete holder; });
  // The position in this list is the order in which the windows are saved.
  windows_.push_back(editor);
  windowColumn_->addWidget(editor);
  editor->show();
}

// Sends the whole policy, built from the switches and editors, and closes only when the server
// accepts it. Save is off while the request runs, so a second click can't send it twice. On
// failure the dialog keeps every edit, shows the reason and lets the user try again.
void PolicyDialog::save() {
  save_->setEnabled(false);
  setErrorText(error_, std::nullopt);
  EnvironmentPolicy p;
  p.environment = policy_.environment;
  p.requireApproval = toggle("Require approval")->isChecked();
  // Read even while its row is hidden, so an earlier choice survives a policy without approval.
  p.allowSelfApproval = toggle("Requesters may approve their own changes")->isChecked();
  p.requireChangeRequest = toggle("Require a change request reference")->isChecked();
  p.requireRollbackPlan = toggle("Require a rollback plan")->isChecked();
  p.enforceMaintenanceWindow = toggle("Only allow changes in maintenance windows")->isChecked();
  // The windows aren't checked here. One without days goes to the server like any other, and a
  // refusal comes back as the error text.
  for (auto* w : windows_)
    p.maintenanceWindows.push_back(
        windowFromDraft(w->days(), w->start().toStdString(), w->end().toStdString()));
  api_->updateEnvironmentPolicy(p).then(this, [this](ApiResult<Nothing> r) {
    // Answering true is what makes the policies view reload its cards.
    if (r) return answer(true);
    setErrorText(error_, qs(governanceFailure(r.error())));
    save_->setEnabled(true);
  });
}

// ---- Policies

EnvironmentPoliciesView::EnvironmentPoliciesView(ApiClient* api, bool isAdmin, QWidget* parent)
    : QWidget(parent), api_(api), isAdmin_(isAdmin) {
  setObjectName("policiesView");
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  scroll_ = scrollArea(this);
  scroll_->setWidget(progressPage());
  col->addWidget(scroll_);
  refresh();
}

// Loads all policies and rebuilds every card, under the same ticket rule as the approvals: a reply
// that isn't the latest is ignored, even if it is an error.
void EnvironmentPoliciesView::refresh() {
  const uint64_t ticket = ++ticket_;
  loading_ = true;
  api_->listEnvironmentPolicies().then(
      this, [this, ticket](ApiResult<std::vector<EnvironmentPolicy>> r) {
        if (ticket != ticket_) return;
        loading_ = false;
        if (!r)
          return setPage(scroll_,
                         centred("Failed to load policies: " + qs(r.error().toString()), nullptr));
        auto* page = new QWidget;
        auto* col = new QVBoxLayout(page);
        col->setContentsMargins(16, 16, 16, 16);
        col->setSpacing(12);
        // The card's texts are worked out by `policyCard`; this loop only lays them out.
        for (const auto& p : *r) {
          const PolicyCardText t = policyCard(p);
          QFrame* card = makeCard(page);
          card->setObjectName("policyCard");
          auto* row = new QHBoxLayout(card);
          row->setContentsMargins(16, 14, 12, 14);
          auto* text = new QVBoxLayout;
          text->setSpacing(6);
          auto* title = new QLabel(qs(t.title), card);
          title->setFont(AppText::titleMedium());
          text->addWidget(title);
          auto* chips = new QWidget(card);
          auto* flow = new FlowLayout(chips, 6, 6);
          flow->setContentsMargins(0, 0, 0, 0);
          for (const auto& c : t.chips) {
            auto* chip = new Chip(qs(c), false, chips);
            chip->setCompact(true);
            flow->addWidget(chip);
          }
          text->addWidget(chips);
          for (const auto& w : t.windows)
            text->addWidget(deploymentText(qs(w), card, AppText::base(13)));
          // A policy without a window state gets no line at all. Inside a window the line takes
          // the colour used for healthy deployments, otherwise it is muted.
          if (!t.windowState.empty()) {
            auto* s = deploymentText(qs(t.windowState), card, AppText::base(13),
                                     t.insideWindow ? nullptr : "muted");
            if (t.insideWindow)
              s->setStyleSheet("color: " + QColor::fromRgba(kHealthyColor).name() + ";");
            text->addWidget(s);
          }
          row->addLayout(text, 1);
          if (isAdmin_) {
            auto* edit = iconButton(Icon::edit, "Edit policy", card);
            edit->setObjectName("editPolicy");
            // The handler keeps its own copy of the policy, because the reply holding `p` ends
            // with this callback. The dialog starts from that copy.
            connect(edit, &QToolButton::clicked, this, [this, p] { this->edit(p); });
            row->addWidget(edit, 0, Qt::AlignTop);
          }
          col->addWidget(card);
        }
        if (!isAdmin_)
          col->addWidget(mutedLine("Only admins can change environment policies.", page));
        col->addStretch(1);
        setPage(scroll_, page);
      });
}

// Reloads only after a successful save; a cancelled or dismissed dialog leaves the cards as they
// are.
void EnvironmentPoliciesView::edit(const EnvironmentPolicy& p) {
  QPointer<EnvironmentPoliciesView> self(this);
  openDialog(new PolicyDialog(this, api_, p), [self](std::optional<bool> a) {
    if (self && a.value_or(false)) self->refresh();
  });
}

// ---- Audit trail

void AuditModel::sync(const std::vector<AuditEvent>& events, bool loading) {
  // A shorter list or a different first event means that the pager started over, and the model is
  // reset. Otherwise the new list is the old one with events added at the end, and only those rows
  // are announced, which keeps the scroll position.
  const bool restart = events.size() < events_.size() ||
                       (!events_.empty() && events.front().id != events_.front().id);
  if (restart) {
    beginResetModel();
    events_ = events;
    loading_ = loading;
    endResetModel();
    return;
  }
  const int n = static_cast<int>(events_.size());
  // The loading row comes after the last event, at index n. With 100 events it is row 100: it is
  // removed first, and a page of 50 then goes in as rows 100 to 149.
  if (loading_ && !loading) {
    beginRemoveRows({}, n, n);
    loading_ = false;
    endRemoveRows();
  }
  // If loading goes on while events arrive, this still holds: they go in at n and push the loading
  // row down.
  if (events.size() > events_.size()) {
    beginInsertRows({}, n, static_cast<int>(events.size()) - 1);
    events_.insert(events_.end(), events.begin() + n, events.end());
    endInsertRows();
  }
  // Added last, so that it ends up below the events just inserted.
  if (!loading_ && loading) {
    const int at = static_cast<int>(events_.size());
    beginInsertRows({}, at, at);
    loading_ = true;
    endInsertRows();
  }
}

// The loading row counts as one more row after the events. A flat list has no children, hence 0
// for a valid parent.
int AuditModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(events_.size()) + (loading_ ? 1 : 0);
}

QVariant AuditModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const auto row = static_cast<size_t>(index.row());
  // The one row past the events is the loading row. It answers only `Qt::UserRole`, with true; for
  // event rows that role is empty and reads as false, which is how the delegate tells them apart.
  if (row >= events_.size()) return role == Qt::UserRole ? QVariant(true) : QVariant();
  const AuditEvent& e = events_[row];
  switch (role) {
    case Qt::DisplayRole:
      return qs(auditRowTitle(e));
    case Qt::ToolTipRole:
    case Qt::UserRole + 1:
      return qs(auditRowSubtitle(e));
    case Qt::UserRole + 2:
      // The icon travels as a number and is cast back when the row is painted.
      return static_cast<int>(auditIcon(e.entityType));
    default:
      return {};
  }
}

void AuditDelegate::paint(QPainter* p, const QStyleOptionViewItem& o, const QModelIndex& i) const {
  const auto& s = AppTheme::scheme();
  p->save();
  p->setRenderHint(QPainter::Antialiasing);
  if (i.data(Qt::UserRole).toBool()) {
    // The loading row: a quiet arc in the middle.
    QRect c(o.rect.center().x() - 10, o.rect.center().y() - 10, 20, 20);
    p->setPen(QPen(s.primary, 2));
    // Qt counts these angles in sixteenths of a degree. The arc starts at the top, at 90 degrees,
    // and runs 270 degrees clockwise, leaving the upper left quarter open.
    p->drawArc(c, 90 * 16, -270 * 16);
    p->restore();
    return;
  }
  // Of a row 56 px high, 44 remain for the content, 22 for each line of text.
  const QRect r = o.rect.adjusted(16, 6, -16, -6);
  const auto icon = static_cast<Icon>(i.data(Qt::UserRole + 2).toInt());
  p->drawPixmap(r.left(), r.center().y() - 10,
                iconPixmap(icon, s.onSurfaceVariant, 20, false, p->device()->devicePixelRatioF()));
  // 36 px leave room for the 20 px icon and a gap of 16.
  const QRect text = r.adjusted(36, 0, 0, 0);
  // Both lines are laid out once and kept: shaping them again on every
  // scroll step was a third of a frame.
  QFont tf = AppText::base(14, 500);
  p->setPen(s.onSurface);
  const QRect top(text.left(), text.top(), text.width(), text.height() / 2);
  drawTextLine(p, tf, top, Qt::AlignBottom,
               keptTextLine(tf, i.data(Qt::DisplayRole).toString(), top.width()));
  QFont sf = AppText::bodySmall();
  p->setPen(s.onSurfaceVariant);
  // `bottom()` is the last pixel row inside the upper half, so adding 2 leaves one pixel free
  // between the halves. The upper line sits at the bottom of its half and the lower one at the
  // top, so they stay together in the middle.
  const QRect bottom(text.left(), top.bottom() + 2, text.width(), text.height() / 2);
  drawTextLine(p, sf, bottom, Qt::AlignTop,
               keptTextLine(sf, i.data(Qt::UserRole + 1).toString(), bottom.width()));
  p->restore();
}

// Every row, the loading row included, has the same height; the list relies on it through
// `setUniformItemSizes`.
QSize AuditDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
  return {400, 56};
}

AuditTrailView::AuditTrailView(ApiClient* api, QWidget* parent) : QWidget(parent), api_(api) {
  setObjectName("auditTrail");
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  auto* bar = new QWidget(this);
  auto* flow = new FlowLayout(bar, 8, 8);
  flow->setContentsMargins(16, 12, 16, 12);
  search_ = new FilterSearchField(
      "Search audit trail", [this] { reload(); }, 280, bar);
  flow->addWidget(search_);
  std::vector<std::pair<std::string, QString>> types;
  for (const auto& t : auditEntityTypes()) types.emplace_back(t.type, qs(t.label));
  // The chosen type is stored before the reload, because `send` reads `entityType_` when it builds
  // the request.
  entity_ = new FilterDropdown(
      "Everything", types, std::nullopt,
      [this](std::optional<std::string> v) {
        entityType_ = std::move(v);
        reload();
      },
      210, bar);
  entity_->setObjectName("entityFilter");
  flow->addWidget(entity_);
  auto* refresh = iconButton(Icon::refresh, "Refresh", bar);
  refresh->setObjectName("auditRefresh");
  connect(refresh, &QToolButton::clicked, this, [this] { reload(); });
  flow->addWidget(refresh);
  col->addWidget(bar);
  error_ = toneLabel(kDialogRed, this);
  error_->setObjectName("auditError");
  error_->setContentsMargins(16, 0, 16, 8);
  col->addWidget(error_);
  model_ = new AuditModel(this);
  list_ = new QListView(this);
  list_->setObjectName("auditList");
  list_->setModel(model_);
  list_->setItemDelegate(new AuditDelegate(list_));
  // Lets the list measure one row and use its height for all, so a long trail needs no measuring
  // row by row.
  list_->setUniformItemSizes(true);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  // Makes the scroll bar count in pixels instead of rows, which the distance in `nearEnd` depends
  // on.
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  connect(list_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { nearEnd(); });
  col->addWidget(list_, 1);
}

// The first page is loaded when the view is first shown, not when it is built. Show events come
// again after the view was hidden, so the flag keeps them from starting the list over.
void AuditTrailView::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  if (started_) return;
  started_ = true;
  reload();
}

// Asks for more once less than 300 px are left below the viewport: with a maximum of 5000, the
// value 4600 leaves 400 and does nothing, while 4750 leaves 250 and loads. It runs on every scroll
// step, and the pager decides whether a request is due.
void AuditTrailView::nearEnd() {
  const QScrollBar* s = list_->verticalScrollBar();
  if (std::max(0, s->maximum() - s->value()) < 300) loadMore();
}

void AuditTrailView::reload() {
  auto r = pager_.reload();
  sync();
  send(r);
}

void AuditTrailView::loadMore() {
  send(pager_.loadMore());
}

// Every change of the pager ends up here. The model is synced even when there is no request to
// send, so a finished page or an error shows in any case. The reply goes back to the pager, which
// may ask for a further request at once.
void AuditTrailView::send(std::optional<AuditPager::Request> r) {
  sync();
  if (!r) return;
  // Counts requests that really go out; a call without a request isn't counted.
  ++sent_;
  // The search text is read at every page, submitted or not.
  api_->listAuditEvents(r->before, entityType_, trimmed(search_->text().toStdString()))
      .then(this, [this](ApiResult<std::vector<AuditEvent>> page) {
        auto next = pager_.finish(std::move(page));
        send(next);
      });
}

// Copies the pager's events, loading state and error to the screen. A pager without an error
// clears the text left by an earlier failure.
void AuditTrailView::sync() {
  model_->sync(pager_.events(), pager_.loading());
  setErrorText(error_, pager_.error() ? std::optional(qs(*pager_.error())) : std::nullopt);
}

// ---- The screen

GovernanceScreen::GovernanceScreen(ApiClient* api, bool isAdmin, AppEnv env, QWidget* parent)
    : QWidget(parent), api_(api), isAdmin_(isAdmin), appEnv_(std::move(env)) {
  setObjectName("governanceScreen");
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);
  // The audit trail comes last, so leaving it out for viewers doesn't shift the numbers of the
  // other sections.
  QStringList names = {"Approvals", "Environments"};
  if (isAdmin_) names << "Audit trail";
  sections_ = new SegmentedButton(names, 0, this);
  sections_->setObjectName("governanceSections");
  auto* top = new QHBoxLayout;
  top->setContentsMargins(16, 12, 16, 12);
  top->addWidget(sections_);
  top->addStretch(1);
  column_->addLayout(top);
  column_->addWidget(makeDivider(this));
  sections_->onChanged = [this](int i) { select(i); };
  // Section 0 is already selected in the control, so this goes straight on to building the first
  // view.
  select(0);
}

void GovernanceScreen::select(int section) {
  // For another section only the control is changed here. Its `onChanged` calls this method again,
  // now with the selected number, and that second call builds the view. Clicks and calls from code
  // thus take the same path, and the view is built once.
  if (section != sections_->selected()) return sections_->setSelected(section);
  // The old view isn't kept: each visit to a section starts with a new view and fresh data. There
  // is none to retire on the first call.
  if (view_) retireWidget(view_);
  switch (section) {
    case 1:
      view_ = new EnvironmentPoliciesView(api_, isAdmin_, this);
      break;
    case 2:
      view_ = new AuditTrailView(api_, this);
      break;
    default:
      view_ = new ApprovalsView(api_, isAdmin_, appEnv_, this);
  }
  // A view added to a window already on screen has to be shown as well; one added before that
  // appears together with its parent.
  if (isVisible())
    addShown(column_, view_, 1);
  else
    column_->addWidget(view_, 1);
}

}  // namespace vl::app
