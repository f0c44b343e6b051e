/*
 * Shows one deployment live and starts changes to it. Detail fetched from the API lands in detail_
 * and stream frames land in log_; both lead to rebuild(), which queues one rebuildNow() that
 * redraws the top part and the Services tab from that state and busy_. Loading and streaming begin
 * with the first show, and a stack event or the end of the stream asks for the detail again.
 * Rollbacks go through pickers and a confirmation to gated(), which keeps the screen busy until a
 * successful action's new detail has been loaded.
 */
#include "app/features/deployments/deployment_status_screen.h"

#include <nlohmann/json.hpp>

#include <QHBoxLayout>
#include <QProgressBar>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/widgets/flow_layout.h"
#include "app/widgets/layout_helpers.h"
#include "app/widgets/navigation.h"
#include "app/widgets/theme.h"

namespace vl::app {

using namespace std::chrono_literals;

namespace {

// The arrow cursor keeps a chip that has no click handler from looking clickable.
Chip* plainChip(const QString& text, QWidget* parent) {
  auto* c = new Chip(text, false, parent);
  c->setCompact(true);
  c->setCursor(Qt::ArrowCursor);
  return c;
}

}  // namespace

// ---- The screen

DeploymentStatusScreen::DeploymentStatusScreen(ApiClient* api, std::string deploymentId,
                                               std::vector<std::string> initialServiceNames,
                                               std::optional<std::string> composeFileId,
                                               bool isAdmin, AppEnv env, QWidget* parent)
    : Page("Deployment status", parent),
      api_(api),
      deploymentId_(std::move(deploymentId)),
      initialServiceNames_(std::move(initialServiceNames)),
      composeFileIdParam_(std::move(composeFileId)),
      isAdmin_(isAdmin),
      env_(std::move(env)) {
  setObjectName("deploymentStatus");
  // The timer comes from env_, so whoever builds the screen decides what drives the delayed reload
  // in scheduleRefresh().
  refreshTimer_ = env_.tickers();
  quiet_ = new QuietRefresh(this);
  addBackButton([this] {
    if (auto* nav = Navigator::of(this)) nav->maybePop();
  });
  busySpinner_ = new Spinner(18, 2);
  addAppBarWidget(busySpinner_);
  // From here on rebuildNow() alone shows or hides the spinner, following busy_.
  busySpinner_->hide();
  refresh_ = iconButton(Icon::refresh, "Refresh", this);
  refresh_->setObjectName("refresh");
  connect(refresh_, &QToolButton::clicked, this, [this] { loadDetail(); });
  addAppBarWidget(refresh_);
  // The settings button is made for admins only, so rebuildNow() tests edit_ before using it. It
  // starts disabled because editMetadata() needs a loaded detail.
  if (isAdmin_) {
    edit_ = iconButton(Icon::gear, "Environment, change request, rollout settings", this);
    edit_->setObjectName("editSettings");
    edit_->setEnabled(false);
    connect(edit_, &QToolButton::clicked, this, [this] { editMetadata(); });
    addAppBarWidget(edit_);
  }
  backups_ = iconButton(Icon::restore, "Backups", this);
  backups_->setObjectName("backups");
  connect(backups_, &QToolButton::clicked, this, [this] { openBackups(); });
  addAppBarWidget(backups_);

  // top_ is a lasting slot above the tabs: rebuildNow() swaps the widget inside it, so the tabs
  // keep their state while the header changes.
  top_ = new QVBoxLayout;
  top_->setContentsMargins(0, 0, 0, 0);
  body()->addLayout(top_);
  body()->addWidget(makeDivider(this));
  tabs_ = new QTabWidget(this);
  tabs_->setObjectName("statusTabs");
  tabs_->setDocumentMode(true);
  tabs_->tabBar()->setExpanding(false);
  tabs_->tabBar()->setUsesScrollButtons(true);
  // The timeline is given the address of log_ rather than its own events, so onFrame() has to add
  // a frame to the log before it calls appended().
  timeline_ = new TimelineView(&log_, tabs_);
  tabs_->addTab(timeline_, "Timeline");
  services_ = new QWidget;
  servicesCol_ = new QVBoxLayout(services_);
  servicesCol_->setContentsMargins(0, 0, 0, 0);
  tabs_->addTab(services_, "Services");
  // Tab positions matter: buildsTab(), revisionsTab() and replaceKeyedTabs() find Builds at index
  // 2 and Revisions at index 3. A tab inserted before them means changing those numbers too.
  tabs_->addTab(new BuildsTab(api_, deploymentId_, isAdmin_, env_), "Builds");
  // No detail is loaded yet, so the tab starts with current revision 0 and rollback off;
  // replaceKeyedTabs() builds it again with the real values.
  tabs_->addTab(new RevisionsTab(api_, deploymentId_, 0, isAdmin_, false,
                                 [this](int64_t n) { rollbackToRevision(n); }),
                "Revisions");
  drift_ = new DriftTab(api_, deploymentId_, env_);
  tabs_->addTab(drift_, "Drift");
  body()->addWidget(tabs_, 1);
  // Called directly instead of through the queued rebuild(), so the page already has its progress
  // bar and service list when the constructor returns.
  rebuildNow();
}

// Qt sends a show event each time the page becomes visible again, for instance after a page above
// it is closed. started_ limits the first load and the stream to one run; without it every return
// would open another socket.
void DeploymentStatusScreen::showEvent(QShowEvent* e) {
  Page::showEvent(e);
  if (started_) return;
  started_ = true;
  loadDetail();
  connectStream();
}

// Gives null when index 3 holds no RevisionsTab, which is why rebuildNow() checks the result.
RevisionsTab* DeploymentStatusScreen::revisionsTab() const {
  return dynamic_cast<RevisionsTab*>(tabs_->widget(3));
}
BuildsTab* DeploymentStatusScreen::buildsTab() const {
  return dynamic_cast<BuildsTab*>(tabs_->widget(2));
}

// Before the first detail the phase is passed as absent, leaving the log and the stream state to
// decide. The vl::app:: prefix is needed: a plain call would find this member, which hides the
// free function of the same name.
bool DeploymentStatusScreen::rolloutInProgress() const {
  std::optional<std::string> phase;
  if (detail_) phase = detail_->deployment.phase;
  return vl::app::rolloutInProgress(log_, streamLive_, phase);
}

// An action may start only when none is pending here, no rollout runs and the detail is loaded.
// The role is not part of the answer, so callers add isAdmin_ themselves or, like the action row,
// are built for admins only.
bool DeploymentStatusScreen::canAct() const {
  return !busy_ && !rolloutInProgress() && detail_.has_value();
}

// The names given by the opener fill the Services tab until the detail brings its own. A loaded
// detail with an empty list falls back to them as well.
std::vector<std::string> DeploymentStatusScreen::serviceNames() const {
  if (detail_ && !detail_->serviceNames.empty()) return detail_->serviceNames;
  return initialServiceNames_;
}

// The loaded detail wins over the constructor's value. With neither, the result is empty and
// rollbackToVersion() and rollbackToCommit() do nothing.
std::optional<std::string> DeploymentStatusScreen::composeFileId() const {
  if (detail_ && detail_->deployment.composeFileId) return detail_->deployment.composeFileId;
  return composeFileIdParam_;
}

// Matches the whole label, so "Redeploy" does not find "Redeploy (rolling)". The next rebuildNow()
// replaces the buttons, so don't keep the returned pointer.
QPushButton* DeploymentStatusScreen::actionButton(const QString& label) const {
  if (!topContent_) return nullptr;
  for (auto* b : topContent_->findChildren<QPushButton*>("actionButton"))
    if (b->text() == label) return b;
  return nullptr;
}

void DeploymentStatusScreen::connectStream() {
  stream_ = new StreamSocket(this);
  // Set before the socket opens, and the callbacks are in place before open() too, so that even
  // the first frame is judged and handled as live.
  streamLive_ = true;
  stream_->onText = [this](const QString& t) { onFrame(t); };
  // An error only records its text for the page. streamLive_ stays as it is until onDone, which
  // also fetches the detail.
  stream_->onError = [this](const QString& message) {
    streamError_ = "Live updates lost: " + message;
    rebuild();
  };
  stream_->onDone = [this] {
    // No more events: the detail tells from now on whether a rollout runs.
    streamLive_ = false;
    loadDetail();
  };
  stream_->open(api_->deploymentStreamUri(deploymentId_));
}

// Frames that are invalid or already logged stop here and cost no redraw. The others are announced
// to the timeline and redraw the rest from the log; a stack event alone also asks the server for a
// new detail.
void DeploymentStatusScreen::onFrame(const QString& text) {
  auto added = log_.addFrame(text.toStdString());
  using A = DeploymentEventLog::Added;
  if (added == A::invalid || added == A::duplicate) return;
  timeline_->appended();
  rebuild();
  if (added == A::stack) scheduleRefresh();
}

void DeploymentStatusScreen::scheduleRefresh() {
  // The stream's reload is nobody's click: it is drawn once the user holds
  // nothing of the page (a menu, a dialog, a control under the pointer).
  refreshTimer_->startOnce(600ms, [this] { load({}, true); });
}

// Draws the result as soon as it arrives, unlike the stream's quiet reload, because a click, the
// first show or the end of the stream asked for it.
void DeploymentStatusScreen::loadDetail() {
  load({});
}

// Fetches the detail and redraws from it. On failure the previous detail_ is kept and only
// loadError_ is set, so a page that already shows a deployment goes on showing it. The after
// callback lets an action keep the screen busy until the reload is finished; it may be empty.
void DeploymentStatusScreen::load(std::function<void()> after, bool quietly) {
  loads_.start(
      this, api_->getDeploymentDetail(deploymentId_),
      [this, quietly](ApiResult<DeploymentDetail> r) {
        // The lambda owns the result because quiet_ may run it after this callback has returned.
        // It is mutable so that the detail can be moved out of it.
        auto apply = [this, r = std::move(r)]() mutable {
          if (!r) {
            loadError_ = r.error();
            rebuild();
            return;
          }
          // detail_ has to be stored before the tabs are replaced: they read the current revision
          // from it, and canAct() reads its phase.
          detail_ = std::move(*r);
          loadError_.reset();
          ++generation_;
          replaceKeyedTabs();
          rebuild();
        };
        if (quietly)
          quiet_->show(std::move(apply));
        else
          apply();
      },
      [after = std::move(after)](const ApiResult<DeploymentDetail>&) {
        if (after) after();
      });
}

// Puts new Builds and Revisions tabs, made from the detail just loaded, at the same indexes as the
// old ones. removeTab() does not delete the page, so the old one is hidden and deleted later, once
// control is back in the event loop.
void DeploymentStatusScreen::replaceKeyedTabs() {
  // Removing the selected tab moves the selection to a neighbour, so the index is saved and
  // restored. With Revisions (3) open, its removal selects Drift, which slides to 3 and is pushed
  // back to 4 by the insert; setCurrentIndex(3) then returns to the new Revisions tab.
  const int current = tabs_->currentIndex();
  auto replace = [&](int index, QWidget* fresh, const QString& label) {
    QWidget* old = tabs_->widget(index);
    tabs_->removeTab(index);
    tabs_->insertTab(index, fresh, label);
    old->hide();
    old->deleteLater();
  };
  replace(2, new BuildsTab(api_, deploymentId_, isAdmin_, env_), "Builds");
  const bool canRollBack = isAdmin_ && canAct();
  replace(3,
          new RevisionsTab(api_, deploymentId_, detail_ ? detail_->deployment.currentRevision : 0,
                           isAdmin_, canRollBack, [this](int64_t n) { rollbackToRevision(n); }),
          "Revisions");
  tabs_->setCurrentIndex(current);
}

// busy_ is a flag, not a count: one false ends the busy state however many trues came before.
// Buttons and spinner follow at the queued rebuild, not before this returns.
void DeploymentStatusScreen::setBusy(bool busy) {
  busy_ = busy;
  rebuild();
}

void DeploymentStatusScreen::rebuild() {
  // Events arrive in bursts (the stream replays its stored ones): one rebuild per burst.
  if (rebuildQueued_) return;
  // If 40 frames arrive before the event loop reaches the queued call, the first sets the flag and
  // queues it and the other 39 return above. Using this as the context drops the call if the
  // screen is destroyed first.
  rebuildQueued_ = true;
  QMetaObject::invokeMethod(
      this, [this] { rebuildNow(); }, Qt::QueuedConnection);
}

// Redraws all that depends on detail_, log_, busy_ and the two error texts. The top part is built
// anew each time, while the tab pages stay, apart from the contents of Services.
void DeploymentStatusScreen::rebuildNow() {
  // Cleared first, so a rebuild() requested while this runs queues another pass instead of being
  // lost.
  rebuildQueued_ = false;
  const auto& s = AppTheme::scheme();
  title()->setText(detail_ && !detail_->sourceName.empty() ? qs(detail_->sourceName)
                                                           : QString("Deployment status"));
  busySpinner_->setVisible(busy_);
  if (edit_) edit_->setEnabled(detail_.has_value());
  // The old content disappears at once but is deleted from the event loop, so nothing in it is
  // destroyed under a handler that is still running.
  if (topContent_) {
    topContent_->hide();
    topContent_->deleteLater();
  }
  // The menu belongs to the old action row and dies with it, so the pointer is dropped here.
  // buildActionRow() sets it again, which happens only for admins with a loaded detail.
  stackMenu_ = nullptr;
  topContent_ = new QWidget(this);
  topContent_->setObjectName("statusTop");
  auto* col = new QVBoxLayout(topContent_);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  // Without a detail the page shows either a load in progress or the load error. Once there is a
  // detail, a later load error is not drawn here.
  if (!detail_) {
    if (!loadError_) {
      auto* bar = new QProgressBar(topContent_);
      // An equal minimum and maximum of 0 makes Qt draw a moving busy bar instead of a percentage.
      bar->setRange(0, 0);
      bar->setTextVisible(false);
      bar->setFixedHeight(3);
      col->addWidget(bar);
    } else {
      auto* l = deploymentText("Failed to load deployment: " + deploymentFailureText(*loadError_),
                               topContent_, AppText::base(14), "error");
      l->setContentsMargins(16, 12, 16, 12);
      col->addWidget(l);
    }
  } else {
    col->addWidget(buildHeader());
    if (isAdmin_) col->addWidget(buildActionRow());
    for (const auto& r : detail_->openRequests) col->addWidget(buildBanner(r));
  }
  if (streamError_) {
    auto* l = deploymentText(*streamError_, topContent_, AppText::bodySmall(), "error");
    l->setObjectName("streamError");
    l->setContentsMargins(16, 4, 16, 8);
    col->addWidget(l);
  }
  (void)s;
  top_->addWidget(topContent_);
  topContent_->show();
  rebuildServices();
  // Whether a rollback may start changes with busy_ and with stream events, not just with a new
  // detail, so the existing tab is updated at each redraw.
  if (auto* revisions = revisionsTab()) revisions->setCanRollBack(isAdmin_ && canAct());
}

// Dereferences detail_, so it may be called only when a detail is loaded, as rebuildNow() ensures.
// buildActionRow() has the same precondition.
QWidget* DeploymentStatusScreen::buildHeader() {
  const Deployment& d = detail_->deployment;
  auto* w = new QWidget(topContent_);
  w->setObjectName("statusHeader");
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(16, 12, 16, 8);
  col->setSpacing(8);
  auto* first = new QHBoxLayout;
  first->setSpacing(10);
  first->addWidget(new StatusDot(QColor::fromRgba(phaseColor(d.phase)), 12, w));
  auto* phase = new QLabel(qs(humanizePhase(d.phase)).toUpper(), w);
  phase->setObjectName("phase");
  phase->setFont(AppText::titleLarge());
  first->addWidget(phase);
  if (rolloutInProgress()) {
    auto* sp = new Spinner(16, 2, w);
    sp->setObjectName("rolloutSpinner");
    first->addWidget(sp);
  }
  first->addStretch(1);
  col->addLayout(first);
  auto* chipsHolder = new QWidget(w);
  auto* chips = new FlowLayout(chipsHolder, 6, 6);
  chips->setContentsMargins(0, 0, 0, 0);
  chips->addWidget(new HealthBadge(d.healthStatus, d.healthMessage, chipsHolder));
  for (const auto& c : deploymentHeaderChips(*detail_))
    chips->addWidget(plainChip(qs(c), chipsHolder));
  col->addWidget(chipsHolder);
  // The message gets its own line only when the status is "unhealthy"; for other statuses it is
  // passed to the badge alone.
  if (d.healthStatus == "unhealthy" && !d.healthMessage.empty())
    col->addWidget(deploymentText(qs(d.healthMessage), w, AppText::bodySmall(), "error"));
  for (const auto& line : deploymentInfoLines(*detail_)) {
    // Icons are chosen by comparing label text, so these strings must stay equal to the labels
    // deploymentInfoLines() produces. An unmatched label gets the restore icon.
    Icon icon = line.label == "Notes"           ? Icon::info
                : line.label == "Rollback plan" ? Icon::shield
                                                : Icon::restore;
    col->addWidget(infoLine(icon, qs(line.label), qs(line.value), w));
  }
  return w;
}

QWidget* DeploymentStatusScreen::buildActionRow() {
  const Deployment& d = detail_->deployment;
  auto* w = new QWidget(topContent_);
  w->setObjectName("actionRow");
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(16, 0, 16, 10);
  row->setSpacing(8);
  // Revision 0 means nothing has been deployed yet, so the whole row, the Stack button included,
  // stays disabled even when canAct() is true.
  const bool enabled = canAct() && d.currentRevision > 0;
  auto add = [&](const QString& label, const char* variant, std::function<void()> run) {
    auto* b = new QPushButton(label, w);
    b->setObjectName("actionButton");
    if (variant) b->setProperty("variant", variant);
    b->setEnabled(enabled);
    connect(b, &QPushButton::clicked, this, std::move(run));
    row->addWidget(b);
    return b;
  };
  add(d.updateStrategy == "rolling" ? "Redeploy (rolling)" : "Redeploy", "filled",
      [this] { redeploy(); });
  add("Roll back", nullptr, [this] { rollbackMenu(); });
  add("Promote", nullptr, [this] { promote(); });
  // Parented to the row, so each rebuild disposes of the menu together with its buttons.
  stackMenu_ = new QMenu(w);
  stackMenu_->setObjectName("stackMenu");
  for (const auto& [label, action] :
       std::vector<std::pair<QString, std::string>>{{"Start stack", "start"},
                                                    {"Stop stack", "stop"},
                                                    {"Restart stack", "restart"},
                                                    {"Remove stack", "remove"}}) {
    // label and action refer into a temporary list that is gone after the loop, so the handler
    // needs its own copy of the action.
    std::string a = action;
    stackMenu_->addAction(label, this, [this, a] { runStackAction(a); });
  }
  auto* stack = new QPushButton("Stack", w);
  stack->setObjectName("actionButton");
  stack->setEnabled(enabled);
  // The handler goes through a QPointer because the menu is a separate object that may be gone
  // before the button; a null pointer makes the click do nothing.
  QPointer<QMenu> menu = stackMenu_;
  connect(stack, &QPushButton::clicked, this, [menu, stack] {
    if (!menu) return;
    // A click while the menu is open closes it. Otherwise popup() opens it at the button's lower
    // left corner and returns at once, without a nested event loop.
    if (menu->isVisible()) return menu->hide();
    menu->popup(stack->mapToGlobal(QPoint(0, stack->height())));
  });
  row->addWidget(stack);
  row->addStretch(1);
  return w;
}

// Draws one open request as a card in the colour of its status, with a 10% fill and a 45% border.
// Admins also get the buttons that decide it.
QWidget* DeploymentStatusScreen::buildBanner(const DeploymentRequest& r) {
  const auto& s = AppTheme::scheme();
  auto* card = new QFrame(topContent_);
  card->setObjectName("requestBanner");
  card->setAttribute(Qt::WA_StyledBackground);
  QColor tone = QColor::fromRgba(phaseColor(r.status));
  card->setStyleSheet(QString("QFrame#requestBanner { background: %1; border: 1px solid %2; "
                              "border-radius: 10px; }")
                          .arg(cssColor(withAlpha(tone, 0.10)), cssColor(withAlpha(tone, 0.45))));
  auto* outer = new QVBoxLayout;
  outer->setContentsMargins(16, 0, 16, 10);
  auto* row = new QHBoxLayout(card);
  row->setContentsMargins(12, 10, 12, 10);
  row->setSpacing(12);
  auto* icon = new QLabel(card);
  icon->setPixmap(iconPixmap(r.status == "pending_approval" ? Icon::verified : Icon::calendar, tone,
                             20, false, card->devicePixelRatioF()));
  row->addWidget(icon, 0, Qt::AlignTop);
  auto* text = new QVBoxLayout;
  text->setSpacing(2);
  auto* title = deploymentText(qs(requestBannerTitle(r)), card, AppText::base(14, 500));
  title->setObjectName("bannerTitle");
  text->addWidget(title);
  text->addWidget(deploymentText(qs(requestBannerDetail(r)), card, AppText::bodySmall(), "muted"));
  row->addLayout(text, 1);
  if (isAdmin_) {
    auto add = [&](const QString& label, const char* variant, std::function<void()> run) {
      auto* b = new QPushButton(label, card);
      b->setObjectName("bannerButton");
      if (variant) b->setProperty("variant", variant);
      // Depends on busy_ alone, not on canAct(), so a request can still be decided while a rollout
      // runs.
      b->setEnabled(!busy_);
      connect(b, &QPushButton::clicked, this, std::move(run));
      row->addWidget(b);
    };
    // The handlers keep a copy because r refers into detail_, which the next load replaces.
    // Cancelling is offered for each open request, approving and rejecting only while it is
    // pending approval.
    DeploymentRequest req = r;
    add("Cancel request", "text", [this, req] { cancelRequest(req); });
    if (r.status == "pending_approval") {
      add("Reject", "text", [this, req] { reject(req); });
      add("Approve", "filled", [this, req] { approve(req); });
    }
  }
  (void)s;
  auto* holder = new QWidget(topContent_);
  holder->setLayout(outer);
  outer->addWidget(card);
  return holder;
}

// Empties the column and fills it from three sources: the known names, the latest progress per
// service in the log, and the replica counts, which are an empty map until a detail is loaded.
void DeploymentStatusScreen::rebuildServices() {
  clearLayout(servicesCol_);
  auto rows = serviceRows(serviceNames(), latestServiceProgress(log_.events()),
                          detail_ ? detail_->deployment.scales : IntegerMap{});
  if (rows.empty()) {
    auto* w = tabStateText("No services known yet.", services_);
    servicesCol_->addWidget(w);
    w->show();
    return;
  }
  auto* content = new QWidget;
  content->setObjectName("servicesList");
  auto* list = new QVBoxLayout(content);
  list->setContentsMargins(0, 4, 0, 4);
  list->setSpacing(0);
  // Other users see the same Scale and Redeploy buttons, but disabled.
  const bool act = isAdmin_ && canAct();
  for (const auto& r : rows) {
    auto* row = new QWidget(content);
    row->setObjectName("serviceRow");
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(16, 8, 16, 8);
    h->setSpacing(14);
    h->addWidget(new StatusDot(QColor::fromRgba(phaseColor(r.dotPhase)), 10, row), 0,
                 Qt::AlignVCenter);
    auto* text = new QVBoxLayout;
    text->setSpacing(2);
    text->addWidget(deploymentText(qs(r.name), row, AppText::base(14, 500)));
    QStringList lines;
    for (const auto& l : r.lines) lines << qs(l);
    text->addWidget(deploymentText(lines.join("\n"), row, AppText::bodySmall(), "muted"));
    h->addLayout(text, 1);
    // Copied for the two click handlers, which outlive the local rows.
    std::string name = r.name;
    auto* scale = new QPushButton("Scale", row);
    scale->setEnabled(act);
    connect(scale, &QPushButton::clicked, this, [this, name] { scaleService(name); });
    auto* again = new QPushButton("Redeploy", row);
    again->setEnabled(act);
    connect(again, &QPushButton::clicked, this, [this, name] { redeployService(name); });
    h->addWidget(scale);
    h->addWidget(again);
    list->addWidget(row);
    list->addWidget(makeDivider(content));
  }
  list->addStretch(1);
  auto* area = scrolling(content, services_);
  servicesCol_->addWidget(area);
  area->show();
}

// ---- Shared members

void DeploymentStatusScreen::snack(const QString& text) {
  showSnackBar(this, text);
}

// Runs onYes only on a clear yes; a dialog closed without an answer counts as no. The check on
// self comes first because callers pass closures that capture a bare this, as rollbackToRevision()
// does.
void DeploymentStatusScreen::confirm(const QString& title, const QString& message,
                                     const QString& label, bool destructive,
                                     std::function<void()> onYes) {
  QPointer<DeploymentStatusScreen> self(this);
  openDialog(confirmDialog(this, title, message, label, destructive),
             [self, onYes = std::move(onYes)](std::optional<bool> a) {
               if (self && a.value_or(false)) onYes();
             });
}

// Common path for redeploy, scale and rollback: busy on, run the action, reload, busy off. No
// outcome means nothing to reload, so busy ends at once. The QPointer is tested again after the
// reload, since the screen may have been closed in between.
void DeploymentStatusScreen::gated(GatedAction action, const QString& failure) {
  setBusy(true);
  QPointer<DeploymentStatusScreen> self(this);
  runGatedAction(this, std::move(action), failure,
                 [self](std::optional<DeploymentActionOutcome> outcome) {
                   if (!self) return;
                   if (!outcome) return self->setBusy(false);
                   // Busy until the reloaded detail is in.
                   self->load([self] {
                     if (self) self->setBusy(false);
                   });
                 });
}

void DeploymentStatusScreen::redeploy() {
  // The action captures a copy of the id and the API pointer instead of the screen, so calling it
  // does not depend on the screen still being there. The other gated actions do the same.
  std::string id = deploymentId_;
  ApiClient* api = api_;
  gated([api, id](const GateOptions& o) { return api->redeployDeployment(id, o); },
        "Failed to redeploy");
}

// Only "remove" asks first; start, stop and restart run at once. On success the early return
// leaves busy on until the reload is done, while a failure shows the error and ends busy without
// reloading.
void DeploymentStatusScreen::runStackAction(const std::string& action) {
  auto run = [this, action] {
    setBusy(true);
    api_->deploymentAction(deploymentId_, action).then(this, [this, action](ApiResult<Json> r) {
      if (!r) {
        snack(qs("Failed to " + action + " stack: ") + deploymentFailureMessage(r.error()));
      } else {
        snack(qs(stackActionOutcomeText(action, *r)));
        return load([this] { setBusy(false); });
      }
      setBusy(false);
    });
  };
  if (action != "remove") return run();
  confirm("Remove this stack?",
          "This stops and removes every container in this deployment and its networks. Named "
          "volumes are kept.",
          "Remove", true, run);
}

// Does nothing without a Navigator or a registered opener. The detail is reloaded only when the
// backups page returns true.
void DeploymentStatusScreen::openBackups() {
  Navigator* nav = Navigator::of(this);
  if (!nav) return;
  QPointer<DeploymentStatusScreen> self(this);
  const auto& opener = navigation().openBackups;
  if (!opener) return;
  opener(nav, api_, deploymentId_, env_, [self](std::optional<QVariant> r) {
    if (self && r && r->toBool()) self->loadDetail();
  });
}

// ---- Services

void DeploymentStatusScreen::scaleService(const std::string& service) {
  // A service with no recorded replica count opens the dialog at 1.
  int64_t initial = 1;
  if (detail_)
    if (const int64_t* n = detail_->deployment.scales.get(service)) initial = *n;
  auto* d = new ScaleDialog(this, qs(service), initial);
  QPointer<DeploymentStatusScreen> self(this);
  openDialog(d, [self, d, service](std::optional<bool> a) {
    if (!self || !a.value_or(false)) return;
    // The count is read from the dialog inside its callback, so the dialog must still exist when
    // the callback runs.
    int64_t n = d->replicas();
    std::string id = self->deploymentId_;
    ApiClient* api = self->api_;
    self->gated([api, id, service,
                 n](const GateOptions& o) { return api->scaleService(id, service, n, o); },
                "Failed to scale \"" + qs(service) + "\"");
  });
}

void DeploymentStatusScreen::redeployService(const std::string& service) {
  std::string id = deploymentId_;
  ApiClient* api = api_;
  gated([api, id, service](const GateOptions& o) { return api->redeployService(id, service, o); },
        "Failed to redeploy \"" + qs(service) + "\"");
}

// ---- Rollback

void DeploymentStatusScreen::rollbackMenu() {
  std::optional<DeploymentRevision> target = detail_ ? detail_->rollbackTarget : std::nullopt;
  auto options = rollbackMenuOptions(target, composeFileId().has_value());
  std::vector<ChoiceDialog::Option> shown;
  // shown is filled in the order of options, so the chosen index can be used on options directly.
  for (const auto& o : options) shown.push_back({qs(o.title), qs(o.subtitle)});
  QPointer<DeploymentStatusScreen> self(this);
  openChoice(this, "Roll back to...", shown, [self, options, target](std::optional<int> i) {
    if (!self || !i) return;
    const std::string& a = options[static_cast<size_t>(*i)].answer;
    // target is dereferenced without a check, so rollbackMenuOptions() may offer "target" only
    // when it was given one.
    if (a == "target")
      self->rollbackToRevision(target->revision);
    else if (a == "revision")
      self->pickRevisionAndRollback();
    else if (a == "version")
      self->rollbackToVersion();
    else if (a == "commit")
      self->rollbackToCommit();
  });
}

// Reached from the menu, the revision picker and the Revisions tab, so all three get the same
// confirmation before anything is sent.
void DeploymentStatusScreen::rollbackToRevision(int64_t n) {
  confirm(QString("Roll back to revision %1?").arg(n),
          QString("This redeploys the whole stack exactly as revision %1 ran it \u2014 same "
                  "Compose content, variables, and replica counts.")
              .arg(n),
          "Roll back", false, [this, n] {
            std::string id = deploymentId_;
            ApiClient* api = api_;
            gated([api, id, n](const GateOptions& o) { return api->rollbackDeployment(id, o, n); },
                  "Failed to roll back");
          });
}

// Loads the revisions when asked and lets rollbackCandidates() drop those that don't qualify.
// Without a detail the current revision is passed as unknown. The picker keeps its own copy of the
// candidates, as the choice comes after this callback has ended.
void DeploymentStatusScreen::pickRevisionAndRollback() {
  api_->listDeploymentRevisions(deploymentId_)
      .then(this, [this](ApiResult<std::vector<DeploymentRevision>> r) {
        if (!r) return snack("Failed to load revisions: " + deploymentFailureText(r.error()));
        std::optional<int64_t> current;
        if (detail_) current = detail_->deployment.currentRevision;
        auto candidates = rollbackCandidates(*r, current);
        if (candidates.empty()) return snack("No earlier revision that ran successfully.");
        std::vector<ChoiceDialog::Option> shown;
        for (const auto& c : candidates) shown.push_back({qs(revisionPickerLabel(c)), {}});
        QPointer<DeploymentStatusScreen> self(this);
        openChoice(this, "Roll back to which revision?", shown,
                   [self, candidates](std::optional<int> i) {
                     if (self && i)
                       self->rollbackToRevision(candidates[static_cast<size_t>(*i)].revision);
                   });
      });
}

void DeploymentStatusScreen::rollbackToVersion() {
  auto fileId = composeFileId();
  if (!fileId) return;
  api_->listComposeFileVersions(*fileId).then(
      this, [this](ApiResult<std::vector<ComposeFileVersionSummary>> r) { pickVersion(r); });
}

void DeploymentStatusScreen::pickVersion(
    const ApiResult<std::vector<ComposeFileVersionSummary>>& r) {
  if (!r) return snack("Failed to load version history: " + deploymentFailureText(r.error()));
  {
    const std::vector<ComposeFileVersionSummary>& versions = *r;
    if (versions.empty()) return snack("No past versions to roll back to yet.");
    std::vector<ChoiceDialog::Option> shown;
    for (const auto& v : versions) shown.push_back({qs(versionPickerLabel(v)), {}});
    QPointer<DeploymentStatusScreen> self(this);
    openChoice(this, "Roll back to which version?", shown, [self, versions](std::optional<int> i) {
      if (!self || !i) return;
      // Copied so that the version is still there when the confirmation is answered, after this
      // callback and its list are gone.
      const auto v = versions[static_cast<size_t>(*i)];
      self->confirm(QString("Roll back to v%1?").arg(v.versionNumber),
                    "This redeploys the whole stack using that version's Compose content. The "
                    "Compose file itself is unchanged.",
                    "Roll back", false, [self, v] {
                      std::string id = self->deploymentId_;
                      ApiClient* api = self->api_;
                      std::string vid = v.id;
                      self->gated(
                          [api, id, vid](const GateOptions& o) {
                            // rollbackDeployment() takes revision, version and commit in that
                            // order, and each caller fills just one. Here the revision is
                            // explicitly empty; pickCommit() leaves both revision and version
                            // empty.
                            return api->rollbackDeployment(id, o, std::nullopt, vid);
                          },
                          "Failed to roll back");
                    });
    });
  }
}

void DeploymentStatusScreen::rollbackToCommit() {
  auto fileId = composeFileId();
  if (!fileId) return;
  // The screen is busy while the commits load, and pickCommit() ends that as its first step,
  // whether the list arrived or not.
  setBusy(true);
  std::string ref = detail_ ? detail_->deployment.gitRef : "";
  api_->listComposeFileCommits(*fileId, ref)
      .then(this, [this](ApiResult<std::vector<GitCommit>> r) { pickCommit(r); });
}

void DeploymentStatusScreen::pickCommit(const ApiResult<std::vector<GitCommit>>& r) {
  setBusy(false);
  if (!r) return snack("Couldn't load commits: " + deploymentFailureMessage(r.error()));
  {
    const std::vector<GitCommit>& commits = *r;
    if (commits.empty()) return snack("No commits found for this file.");
    std::vector<ChoiceDialog::Option> shown;
    // A commit message may span several lines, and section() keeps the first: "Fix port\n\nLonger
    // text" is listed as "Fix port".
    for (const auto& c : commits)
      shown.push_back({qs(first7(c.hash)) + "  " + qs(c.message).section('\n', 0, 0),
                       qs(c.author + " \u2022 " + formatTimestamp(c.date)), true});
    QPointer<DeploymentStatusScreen> self(this);
    openChoice(this, "Roll back to which commit?", shown, [self, commits](std::optional<int> i) {
      if (!self || !i) return;
      std::string hash = commits[static_cast<size_t>(*i)].hash;
      self->confirm(qs("Roll back to commit " + shortCommit(hash) + "?"),
                    "This redeploys the whole stack using the Compose file as it was at that "
                    "commit. The linked Compose file itself is unchanged.",
                    "Roll back", false, [self, hash] {
                      std::string id = self->deploymentId_;
                      ApiClient* api = self->api_;
                      self->gated(
                          [api, id, hash](const GateOptions& o) {
                            return api->rollbackDeployment(id, o, std::nullopt, std::nullopt, hash);
                          },
                          "Failed to roll back");
                    });
    });
  }
}

// ---- Approvals and promotion

void DeploymentStatusScreen::decide(Pending<Nothing> call, const QString& success) {
  setBusy(true);
  call.then(this, [this, success](ApiResult<Nothing> r) {
    if (!r) {
      snack("Failed: " + deploymentFailureMessage(r.error()));
    } else {
      snack(success);
      return load([this] { setBusy(false); });
    }
    setBusy(false);
  });
}

// Does not use decide() because approving returns an outcome whose own description is shown
// instead of a fixed text. A missing comment means the prompt was dismissed, and nothing is sent.
void DeploymentStatusScreen::approve(const DeploymentRequest& req) {
  QPointer<DeploymentStatusScreen> self(this);
  std::string id = req.id;
  promptComment(this, "Approve", "Approve: " + qs(req.summary()),
                [self, id](std::optional<QString> comment) {
                  if (!self || !comment) return;
                  self->setBusy(true);
                  self->api_->approveDeploymentRequest(id, comment->toStdString())
                      .then(self, [self](ApiResult<DeploymentActionOutcome> r) {
                        if (!r) {
                          self->snack("Failed to approve: " + deploymentFailureMessage(r.error()));
                        } else {
                          self->snack(qs(r->describe()));
                          return self->load([self] {
                            if (self) self->setBusy(false);
                          });
                        }
                        self->setBusy(false);
                      });
                });
}

void DeploymentStatusScreen::reject(const DeploymentRequest& req) {
  QPointer<DeploymentStatusScreen> self(this);
  // Only the id is kept, since req may be gone by the time the prompt is answered. cancelRequest()
  // does the same.
  std::string id = req.id;
  promptComment(
      this, "Reject", "Reject: " + qs(req.summary()),
      [self, id](std::optional<QString> comment) {
        if (!self || !comment) return;
        self->decide(self->api_->rejectDeploymentRequest(id, comment->toStdString()),
                     "Request rejected.");
      },
      "Reason", true);
}

void DeploymentStatusScreen::cancelRequest(const DeploymentRequest& req) {
  QPointer<DeploymentStatusScreen> self(this);
  std::string id = req.id;
  promptComment(
      this, "Cancel request", "Cancel: " + qs(req.summary()),
      [self, id](std::optional<QString> comment) {
        if (!self || !comment) return;
        self->decide(self->api_->cancelDeploymentRequest(id, comment->toStdString()),
                     "Request cancelled.");
      },
      "Comment (optional)", true);
}

// Copies the current revision to another server or environment chosen in a dialog. The server list
// is loaded first because the dialog is built from it, and revision 0 is turned away before any
// request is made.
void DeploymentStatusScreen::promote() {
  if (!detail_) return;
  if (detail_->deployment.currentRevision == 0)
    return snack("Deploy this first \u2014 there is no revision to promote yet.");
  api_->listServers().then(this, [this](ApiResult<std::vector<Server>> servers) {
    if (!servers) return snack("Failed to load servers: " + deploymentFailureText(servers.error()));
    if (!detail_) return;
    const Deployment& d = detail_->deployment;
    auto* dialog =
        new PromoteDialog(this, *servers, d.serverId, d.deployEnvironment, d.currentRevision);
    QPointer<DeploymentStatusScreen> self(this);
    openDialog(dialog, [self, dialog](std::optional<bool> a) {
      if (!self || !a.value_or(false)) return;
      auto req = dialog->request();
      // The dialog can be accepted and still yield no request; then nothing is sent.
      if (!req) return;
      self->setBusy(true);
      std::string id = self->deploymentId_;
      ApiClient* api = self->api_;
      PromoteRequest p = *req;
      // Calls runGatedAction() itself rather than gated(), because success should open the new
      // deployment's screen instead of reloading this one.
      runGatedAction(
          self,
          [api, id, p](const GateOptions& o) {
            return api->promoteDeployment(id, p.environment, o, p.metadata, p.serverId);
          },
          "Failed to promote",
          [self](std::optional<DeploymentActionOutcome> outcome) {
            if (!self) return;
            Navigator* nav = Navigator::of(self);
            // If the user has moved on from this screen, or it has no Navigator, the new screen is
            // not pushed over what they are looking at; busy just ends.
            if (!outcome || !nav || !self->isVisible()) return self->setBusy(false);
            // Busy while the new deployment's screen is open.
            nav->push(new DeploymentStatusScreen(self->api_, outcome->deploymentId, {},
                                                 std::nullopt, self->isAdmin_, self->env_),
                      [self](std::optional<QVariant>) {
                        if (self) self->setBusy(false);
                      });
          });
    });
  });
}

void DeploymentStatusScreen::editMetadata() {
  if (!detail_) return;
  auto* d = new MetadataDialog(this, api_, detail_->deployment, composeFileId().has_value());
  QPointer<DeploymentStatusScreen> self(this);
  openDialog(d, [self, d](std::optional<bool>) {
    // Asks the dialog whether it saved instead of trusting its answer, so a save followed by any
    // kind of closing still reloads the detail.
    if (self && d->saved()) self->loadDetail();
  });
}

}  // namespace vl::app
