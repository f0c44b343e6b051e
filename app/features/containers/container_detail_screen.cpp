/*
 * Shows one container on a page with a tab widget and, for an admin, an action menu in the app
 * bar. Each load stores its answer in a field and calls renderOverview, which throws the Overview
 * tab away and builds it again from those fields; the other tabs are created when first selected.
 * The inspection result also feeds the Resources tab through Pending values. Flows that succeed in
 * altering the container call markChanged and then refresh, close or stay, and once that flag is
 * set the page leaves with a true result. A shared busy flag blocks a second action while one is
 * running.
 */
#include "app/core/qstring_text.h"
#include "app/features/containers/container_detail_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QScrollBar>
#include <QTabBar>
#include <QVBoxLayout>

#include "app/core/container_config_logic.h"
#include "app/core/status_format.h"
#include "app/core/text_format.h"
#include "app/features/containers/container_change_dialogs.h"
#include "app/features/containers/container_events_screen.h"
#include "app/features/containers/container_logs_screen.h"
#include "app/features/containers/container_resources_screen.h"
#include "app/features/containers/container_schedules_screen.h"
#include "app/features/containers/container_sheets.h"
#include "app/features/containers/container_terminal_screen.h"
#include "app/widgets/navigator.h"
#include "app/widgets/painted.h"
#include "app/widgets/theme.h"

namespace vl::app {

namespace {

// Four bullets whatever the real value is, so the mask doesn't give away its length.
constexpr const char* kMask = "\u2022\u2022\u2022\u2022";
constexpr int kLabelWidth = 170;

// Every label made here wraps and can be selected with the mouse, so long ids and paths can be
// read and copied. Without a role the property stays unset and the label keeps its default look.
QLabel* text(const QString& t, QFont font, QWidget* parent, const char* role = nullptr) {
  auto* l = new QLabel(t, parent);
  l->setFont(font);
  l->setWordWrap(true);
  l->setTextInteractionFlags(Qt::TextSelectableByMouse);
  if (role) l->setProperty("role", role);
  return l;
}

// A titled block of label and value rows; a row without a label shows only
// its value, smaller.
QWidget* detailSection(const QString& title, const std::vector<ContainerDetailRow>& rows,
                       QWidget* parent, QWidget* trailing = nullptr) {
  auto* w = new QWidget(parent);
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(4);
  // The heading row is also built for an untitled section if there is a trailing widget to hold.
  if (!title.isEmpty() || trailing) {
    auto* head = new QHBoxLayout;
    head->addWidget(text(title, AppText::titleSmall(), w), 1);
    if (trailing) {
      // Callers create the trailing widget under a parent of their own; from here the section owns
      // it and deletes it with itself.
      trailing->setParent(w);
      head->addWidget(trailing);
    }
    col->addLayout(head);
  }
  for (const auto& r : rows) {
    if (r.label.empty()) {
      col->addWidget(text(qs(r.value), AppText::bodySmall(), w, "muted"));
      continue;
    }
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    auto* l = text(qs(r.label), AppText::base(13), w, "muted");
    // Each row is a layout of its own, so only a fixed label width lines the values up from one
    // row to the next.
    l->setFixedWidth(kLabelWidth);
    l->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    row->addWidget(l, 0, Qt::AlignTop);
    auto* v = text(qs(r.value), AppText::base(13), w);
    v->setObjectName("detailValue");
    if (!r.tooltip.empty()) v->setToolTip(qs(r.tooltip));
    row->addWidget(v, 1);
    col->addLayout(row);
  }
  return w;
}

QPushButton* textButton(const QString& label, std::optional<Icon> icon, QWidget* parent) {
  auto* b = new QPushButton(label, parent);
  b->setProperty("variant", "text");
  if (icon) b->setIcon(makeIcon(*icon, AppTheme::scheme().primary, 18));
  return b;
}

}  // namespace

// Takes the container as it was known when the page was opened. Page reads container.name before
// container_ moves the record away, because base classes are initialised before members. The
// widgets have to exist before the first load: refreshDetail ends in renderOverview, which uses
// both overview_ and the busy spinner.
ContainerDetailScreen::ContainerDetailScreen(ApiClient* api, std::string serverId,
                                             std::string serverName, ContainerInfo container,
                                             bool isAdmin, int initialTab, AppEnv env,
                                             QWidget* parent)
    : Page(QString::fromStdString(container.name), parent),
      api_(api),
      serverId_(std::move(serverId)),
      serverName_(std::move(serverName)),
      container_(std::move(container)),
      admin_(isAdmin),
      env_(std::move(env)),
      currentName_(container_.name) {
  setObjectName("containerDetail");
  addBackButton([this] {
    if (auto* nav = Navigator::of(this)) nav->maybePop();
  });
  busySpinner_ = new Spinner(18, 2, this);
  busySpinner_->hide();
  addAppBarWidget(busySpinner_);
  // A viewer gets no menu at all, which is why setBusy tests actions_ before using it.
  if (admin_) {
    actions_ = new QToolButton(this);
    actions_->setObjectName("containerActions");
    actions_->setIcon(makeIcon(Icon::moreVert, AppTheme::scheme().onSurface, 22));
    actions_->setToolTip("Actions");
    actions_->setAccessibleName("Actions");
    actions_->setPopupMode(QToolButton::InstantPopup);
    actions_->setAutoRaise(true);
    menu_ = new QMenu(actions_);
    // Passing this as the context ends the connection together with the page.
    auto item = [this](const QString& label, std::function<void()> run) {
      QAction* a = menu_->addAction(label);
      connect(a, &QAction::triggered, this, std::move(run));
    };
    for (auto [word, label] :
         std::vector<std::pair<const char*, const char*>>{{"start", "Start"},
                                                          {"stop", "Stop"},
                                                          {"restart", "Restart"},
                                                          {"pause", "Pause"},
                                                          {"resume", "Resume"}})
      item(label, [this, w = std::string(word)] { runAction(w); });
    // Kill and remove ask for confirmation first, while the five actions above run at once. Remove
    // is sent with force set, and its dialog text mentions that.
    item("Force-kill", [this] { confirmAndRun("kill"); });
    item("Remove", [this] { confirmAndRun("remove", true); });
    menu_->addSeparator();
    item("Rename", [this] { rename(); });
    item("Clone", [this] { clone(); });
    item("Schedules", [this] { openSchedules(); });
    actions_->setMenu(menu_);
    addAppBarWidget(actions_);
  }

  tabs_ = new QTabWidget(this);
  tabs_->setObjectName("containerTabs");
  tabs_->setDocumentMode(true);
  tabs_->tabBar()->setExpanding(true);
  // Tab positions depend on the role: Events is index 4 for an admin, after Terminal at 3, but
  // index 3 for a viewer. Code that needs to know which tab it has must go by the title, as
  // buildTab does.
  QStringList names{"Overview", "Resources", "Logs"};
  if (admin_) names << "Terminal";
  names << "Events";
  overview_ = new QScrollArea;
  overview_->setWidgetResizable(true);
  overview_->setFrameShape(QFrame::NoFrame);
  // The first tab is the scroll area itself. The others start as bare hosts with an empty layout,
  // and that emptiness is how buildTab knows they are still to be built.
  for (int i = 0; i < names.size(); ++i) {
    QWidget* host = i == 0 ? overview_ : new QWidget;
    if (i) {
      auto* l = new QVBoxLayout(host);
      l->setContentsMargins(0, 0, 0, 0);
    }
    // Kept in tab order, so an index from the tab widget can be used directly in tabHosts_.
    tabHosts_.push_back(host);
    tabs_->addTab(host, names[i]);
  }
  body()->addWidget(tabs_, 1);

  refreshDetail();
  loadRollbackHistory();
  // A viewer has no Terminal: a request for Events (4) or beyond lands on 3.
  int first = std::clamp(initialTab, 0, static_cast<int>(names.size()) - 1);
  if (!admin_ && initialTab >= 4) first = 3;
  // Connected only after the tabs are added, since adding the first one already emits
  // currentChanged. If first isn't 0, setCurrentIndex emits the signal and builds the tab, and the
  // direct call below finds it filled; if first is 0, no signal comes and buildTab returns at
  // once.
  connect(tabs_, &QTabWidget::currentChanged, this, [this](int i) { buildTab(i); });
  tabs_->setCurrentIndex(first);
  buildTab(first);
}

// ---- loads

// The server's record is asked again with every inspection: a record kept from
// the opening would age past the heartbeat window while the agent reports on.
void ContainerDetailScreen::loadServer() {
  // Each call takes a new number and the answer compares it with the latest. With two calls under
  // way, answer 1 finds the counter at 2 and is dropped, however late it arrives.
  const int gen = ++serverGeneration_;
  api_->listServers().then(this, [this, gen](ApiResult<std::vector<Server>> r) {
    // A failed request leaves the previous record in place. A successful list without this server
    // clears it, and the disconnected notice goes with it.
    if (!r || gen != serverGeneration_) return;
    server_.reset();
    for (const Server& s : *r)
      if (s.id == serverId_) {
        server_ = s;
        break;
      }
    renderOverview();
  });
}

// Asked once, from the constructor. A failure is silent: history_ stays empty and the Overview
// shows no Rollback button.
void ContainerDetailScreen::loadRollbackHistory() {
  api_->listImageRollbackHistory(serverId_, container_.containerId)
      // Copied from the answer: g++ 12 takes a move out of it for a read of
      // uninitialised storage (-Wmaybe-uninitialized).
      .then(this, [this](const ApiResult<std::vector<ImageRollbackEntry>>& r) {
        if (!r.has_value()) return;
        history_ = r.value();
        renderOverview();
      });
}

// False as long as no server record has arrived, so the page doesn't claim a lost connection
// before it knows of one.
bool ContainerDetailScreen::serverDisconnected() const {
  return server_ && serverStatus(*server_, env_.now()).tone == StatusTone::failed;
}

// Starts a new inspection and puts the page back into its loading state. detail_ is cleared first,
// so that detailPending below hands the insights panel a value that waits for the new answer
// instead of the old result. The render at the end shows the spinner in the meantime.
void ContainerDetailScreen::refreshDetail() {
  const int gen = ++detailGeneration_;
  detail_.reset();
  loadServer();
  api_->inspectContainer(serverId_, container_.containerId)
      .then(this, [this, gen](ApiResult<ContainerDetail> r) {
        // Whoever waits gets the newest outcome; an older one is dropped.
        if (gen != detailGeneration_) return;
        // An error is stored as well, so detail_ has three states: unset while loading, a failed
        // result, or a result with a value. Code that needs the value has to test both levels, as
        // in !detail_ || !*detail_.
        detail_ = std::move(r);
        // waiting_ may hold entries from an earlier inspection whose answer was dropped; they are
        // resolved here too, with the newest outcome.
        for (const auto& p : waiting_) p.resolve(*detail_);
        waiting_.clear();
        renderOverview();
      });
  // The insights panel follows the new inspection.
  if (resources_) resources_->insightsPanel()->setDetail(detailPending());
  renderOverview();
}

// Gives a result that is resolved at once if the inspection has already answered, with a value or
// an error. Otherwise a copy joins waiting_ and is resolved by the callback in refreshDetail.
Pending<ContainerDetail> ContainerDetailScreen::detailPending() {
  Pending<ContainerDetail> p;
  if (detail_)
    p.resolve(*detail_);
  else
    waiting_.push_back(p);
  return p;
}

// Creates the content of a tab the first time it is selected. Index 0 must be turned away here:
// the Overview scroll area has no layout of its own, so the emptiness test below would go through
// a null pointer.
void ContainerDetailScreen::buildTab(int index) {
  if (index <= 0 || index >= static_cast<int>(tabHosts_.size())) return;
  QWidget* host = tabHosts_[index];
  if (!host->layout()->isEmpty()) return;
  // Chosen by title, as index 3 is Terminal for an admin and Events for a viewer. Renaming a tab
  // in the constructor means changing the matching string here, or the tab stays blank.
  const QString name = tabs_->tabText(index);
  QWidget* tab = nullptr;
  if (name == "Resources") {
    // Stays an empty function for a viewer, so the Resources tab is given no way to open the
    // limits dialog.
    ReviewLimits review;
    if (admin_)
      review = [this](const ResourceLimits& l, std::function<void(bool)> done) {
        reviewSuggestedLimits(l, std::move(done));
      };
    // resources_ is kept so that refreshDetail can pass later inspections on to the insights
    // panel.
    tab = resources_ =
        new ContainerResourcesScreen(api_, serverId_, container_.containerId, container_.state,
                                     detailPending(), std::move(review), env_);
  } else if (name == "Logs") {
    tab = logs_ = new ContainerLogsScreen(api_, serverId_, container_.containerId, qs(currentName_),
                                          container_.deploymentId, env_);
  } else if (name == "Terminal") {
    tab = terminal_ = new ContainerTerminalScreen(api_, serverId_, container_.containerId,
                                                  qs(currentName_), false, env_);
  } else if (name == "Events") {
    tab = events_ = new ContainerEventsScreen(api_, serverId_, container_.containerId);
  }
  if (!tab) return;
  host->layout()->addWidget(tab);
  // QLayout counts a hidden widget as empty. Without this call a second buildTab straight after
  // the first, as happens in the constructor, could take the host for unfilled and add another
  // copy.
  tab->show();
}

// ---- state

void ContainerDetailScreen::setBusy(bool busy) {
  busy_ = busy;
  busySpinner_->setVisible(busy);
  if (actions_) actions_->setEnabled(!busy);
  for (QPushButton* b : {change_, resize_, rollback_, recreate_})
    if (b) b->setEnabled(!busy);
}

void ContainerDetailScreen::markChanged() {
  changed_ = true;
}

// Pops the page with a result, at most once. closed_ is set only when a navigator was found, so a
// call made without one doesn't block a later attempt.
void ContainerDetailScreen::close(bool result) {
  if (closed_) return;
  if (auto* nav = Navigator::of(this)) {
    closed_ = true;
    nav->pop(QVariant(result));
  }
}

// A page that changed nothing lets the pop go ahead. Otherwise it pops itself with a true result
// and refuses the original pop, which would have carried no such result.
bool ContainerDetailScreen::willPop() {
  if (!changed_) return true;
  close(true);
  return false;
}

// ---- flows

void ContainerDetailScreen::runAction(const std::string& action, bool force) {
  if (busy_) return;
  setBusy(true);
  api_->containerAction(serverId_, container_.containerId, action, force)
      .then(this, [this, action](ApiResult<ContainerOpResult> r) {
        setBusy(false);
        if (!r) {
          showSnackBar(this, "Failed to " + qs(action) + " container: " + qs(r.error().toString()));
          return;
        }
        if (!r->success) {
          showSnackBar(this, qs(r->error.value_or("Action failed")));
          return;
        }
        markChanged();
        showSnackBar(this, qs(action) + " succeeded");
        // After a removal there is nothing left to inspect, so the page closes; any other action
        // is followed by a new inspection.
        if (action == "remove")
          close(true);
        else
          refreshDetail();
      });
}

// Any action other than "kill" gets the removal wording, so a further action needs a text of its
// own before it is routed through here.
void ContainerDetailScreen::confirmAndRun(const std::string& action, bool force) {
  const bool kill = action == "kill";
  const QString body =
      kill ? "Sends SIGKILL immediately, with no graceful shutdown. Use for an unresponsive "
             "container."
           : QString("This permanently deletes the container") +
                 (force ? " (forced \u2014 it will be stopped first if running)" : "") +
                 ". Any data outside a named volume is lost.";
  auto* d = confirmDialog(this, kill ? "Force-kill container?" : "Remove container?", body,
                          kill ? "Force-kill" : "Remove", true);
  d->setObjectName(kill ? "killDialog" : "removeDialog");
  // The dialog's callback may run after the page is gone, so it holds a QPointer and tests it. An
  // answer without a value counts as no.
  QPointer<ContainerDetailScreen> self(this);
  openDialog(d, [self, action, force](std::optional<bool> yes) {
    if (self && yes.value_or(false)) self->runAction(action, force);
  });
}

// Needs at least one history entry, because the dialog quotes the first one. That image is only
// shown: the request carries just the server and container ids, so the choice of image isn't made
// here.
void ContainerDetailScreen::rollback() {
  if (history_.empty() || busy_) return;
  auto* d = confirmDialog(this, "Rollback to previous image?",
                          "Recreates this container on its previous image:\n\n" +
                              qs(history_.front().previousImage) +
                              "\n\nEvery other setting (name, ports, volumes, restart policy) "
                              "stays the same.",
                          "Rollback", false);
  d->setObjectName("rollbackDialog");
  QPointer<ContainerDetailScreen> self(this);
  openDialog(d, [self](std::optional<bool> yes) {
    if (!self || !yes.value_or(false)) return;
    self->setBusy(true);
    self->api_->rollbackContainer(self->serverId_, self->container_.containerId)
        .then(self, [self](ApiResult<ContainerOpResult> r) {
          self->setBusy(false);
          if (!r) {
            showSnackBar(self, "Rollback failed: " + qs(r.error().toString()));
            return;
          }
          if (!r->success) {
            showSnackBar(self, qs(r->error.value_or("Rollback failed")));
            return;
          }
          // The container has been recreated, so the page closes instead of inspecting again under
          // the id it was opened with.
          self->markChanged();
          self->close(true);
        });
  });
}

void ContainerDetailScreen::restartPolicy() {
  // The dialog starts from the inspected values, so nothing opens while they are loading or have
  // failed.
  if (!detail_ || !*detail_) return;
  const ContainerDetail& d = **detail_;
  // d refers into detail_, which a refresh resets. It is used only to fill the arguments; the
  // callback must not capture it.
  QPointer<ContainerDetailScreen> self(this);
  showRestartPolicyDialog(
      this, api_, serverId_, container_.containerId, d.restartPolicyMaxRetryCount,
      d.restartPolicyName.empty() ? "no" : d.restartPolicyName, [self](std::optional<bool> saved) {
        if (!self || !saved.value_or(false)) return;
        self->markChanged();
        self->refreshDetail();
      });
}

// Opens the same dialog as a suggestion from the Resources tab, but filled with the limits now in
// force. Nobody waits for the outcome here, hence the empty callback.
void ContainerDetailScreen::resizeResources() {
  if (!detail_ || !*detail_) return;
  const ContainerDetail& d = **detail_;
  reviewSuggestedLimits({d.nanoCpus, d.memoryLimitBytes, d.memoryReservationBytes, d.pidsLimit},
                        {});
}

// Shows the limits dialog and reports through done whether they were saved. done is called even if
// the page has gone in the meantime, and gets false when the dialog is left without saving. When
// the page is still there, the refresh has been started before done runs.
void ContainerDetailScreen::reviewSuggestedLimits(const ResourceLimits& limits,
                                                  std::function<void(bool)> done) {
  QPointer<ContainerDetailScreen> self(this);
  showResourceLimitsDialog(this, api_, serverId_, container_.containerId, limits,
                           [self, done = std::move(done)](std::optional<bool> saved) {
                             const bool ok = saved.value_or(false);
                             if (self && ok) {
                               self->markChanged();
                               self->refreshDetail();
                             }
                             if (done) done(ok);
                           });
}

// Closes on success. The page title, currentName_ and any tabs already built were given the old
// name and aren't updated here.
void ContainerDetailScreen::rename() {
  QPointer<ContainerDetailScreen> self(this);
  showRenameContainerDialog(this, api_, serverId_, container_.containerId, currentName_,
                            [self](std::optional<bool> renamed) {
                              if (!self || !renamed.value_or(false)) return;
                              self->markChanged();
                              self->close(true);
                            });
}

// The page stays on the original container, which hasn't changed, so there is no refresh. It is
// still marked as changed, so that leaving it returns true. The new id is tested only for being
// there.
void ContainerDetailScreen::clone() {
  QPointer<ContainerDetailScreen> self(this);
  showCloneContainerDialog(this, api_, serverId_, container_.containerId, currentName_,
                           [self](std::optional<std::string> id) {
                             if (!self || !id) return;
                             self->markChanged();
                             showSnackBar(self, "Container cloned");
                           });
}

void ContainerDetailScreen::openSchedules() {
  if (auto* nav = Navigator::of(this))
    nav->push(new ContainerSchedulesScreen(api_, serverId_, container_.containerId, qs(currentName_),
                                           env_));
}

// Fills the dialog from both the opening record and the inspection, so it needs a successful one.
// Success closes the page, since container_ still describes the container as it was before.
void ContainerDetailScreen::recreate() {
  if (!detail_ || !*detail_) return;
  const ContainerDetail& d = **detail_;
  QPointer<ContainerDetailScreen> self(this);
  showRecreateContainerDialog(
      this, api_, container_.containerId, containerRecreatePrefill(container_, d, currentName_),
      serverId_, containerRecreateLeftOut(container_, d), [self](std::optional<std::string> id) {
        if (!self || !id) return;
        self->markChanged();
        self->close(true);
      });
}

// ---- Overview

void ContainerDetailScreen::renderOverview() {
  // Remembered because the widget being scrolled is about to be deleted and replaced.
  const int scrollTo = overview_->verticalScrollBar()->value();
  // Cleared before the delete, since these buttons live inside the old page. A pointer left over
  // would be used by setBusy at the end of this method if the new page doesn't create that button
  // again.
  change_ = resize_ = rollback_ = recreate_ = showValues_ = nullptr;
  // takeWidget hands ownership back to the caller, hence the delete. On the first render it
  // returns null, which delete accepts.
  delete overview_->takeWidget();
  auto* page = new QWidget;
  auto* col = new QVBoxLayout(page);
  col->setContentsMargins(16, 16, 16, 24);
  col->setSpacing(16);
  const ColorScheme& scheme = AppTheme::scheme();
  const ContainerInfo& c = container_;
  // Read once, so the heartbeat age and the uptime in one render are counted from the same
  // instant.
  const Instant now = env_.now();

  if (c.deploymentId) {
    auto* card = new QFrame(page);
    card->setObjectName("stackNote");
    card->setStyleSheet(QString("QFrame#stackNote { background: %1; border-radius: 10px; }")
                            .arg(cssColor(scheme.surfaceContainerHighest)));
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(12, 10, 12, 10);
    auto* icon = new QLabel(card);
    icon->setPixmap(iconPixmap(Icon::info, scheme.onSurfaceVariant, 18));
    row->addWidget(icon, 0, Qt::AlignTop);
    row->addWidget(text("This container belongs to a deployed stack. Lifecycle actions here act "
                        "on the container directly and won't update the stack's desired "
                        "configuration.",
                        AppText::base(12), card),
                   1);
    col->addWidget(card);
  }
  const bool disconnected = serverDisconnected();
  if (disconnected) {
    // disconnected can be true only with a server record present, so server_ has a value here; the
    // heartbeat inside it may still be missing.
    const QString message =
        server_->lastHeartbeatAt
            ? "Its agent last reported " + qs(formatAgo(*server_->lastHeartbeatAt, now)) +
                  ". Details below are from that report and may be out of date; actions will "
                  "fail until it reconnects."
            : "Its agent hasn't reported yet, so this container's current state is unknown.";
    col->addWidget(new NoticeBanner(StatusTone::warning, Icon::linkOff,
                                    qs(serverName_) + " is disconnected", message, {}, {}, page));
  }
  {
    // The engine's word from the inspection once it is in (it follows every
    // action of this screen); the server's last report until then.
    const std::string* state = &c.state;
    // State and status are switched together so that the pill never mixes the two sources. An
    // inspection with an empty state counts as not in yet.
    const std::optional<std::string>* status = &c.status;
    if (detail_ && *detail_ && !(**detail_).state.empty()) {
      state = &(**detail_).state;
      status = &(**detail_).status;
    }
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    StatusPill* pill;
    QString beside;
    // With the agent out of reach the last known state is no longer a fact: the pill turns neutral
    // and the old state moves beside it in the past tense.
    if (disconnected) {
      pill = new StatusPill("Unknown", StatusTone::neutral, page);
      beside = "Was " + qs(toLowerText(containerStatus(*state).label));
    } else {
      const StatusLabel s = containerStatusDetailed(*state, *status);
      pill = new StatusPill(qs(s.label), s.tone, page);
      beside = qs(status->value_or(""));
    }
    pill->setObjectName("containerPill");
    row->addWidget(pill);
    if (!beside.isEmpty()) {
      auto* l = new ElidedLabel(beside, page);
      l->setFont(AppText::bodySmall());
      l->setProperty("role", "muted");
      row->addWidget(l, 1);
    } else {
      // Takes up the free width in place of the missing text, so the pill keeps its own size at
      // the left.
      row->addStretch(1);
    }
    col->addLayout(row);
  }
  std::vector<ContainerDetailRow> overviewRows{{"Container ID", c.containerId},
                                               {"Server", serverName_},
                                               {"Image", c.image.value_or("\u2014")}};
  if (c.imageId && !c.imageId->empty()) overviewRows.push_back({"Image ID", *c.imageId});
  overviewRows.push_back(
      {"Created", c.createdAt ? containerDateTime(*c.createdAt) : std::string("\u2014")});
  overviewRows.push_back({"Uptime", containerUptime(c.createdAt, now)});
  col->addWidget(detailSection("Overview", overviewRows, page));

  // Generic in items and rowOf, because ports, networks and mounts have different types. An empty
  // list gives a single row without a label, which detailSection shows as a small muted note.
  auto listSection = [&](const QString& title, auto const& items, auto rowOf, const char* none) {
    std::vector<ContainerDetailRow> rows;
    for (const auto& i : items) rows.push_back(rowOf(i));
    if (rows.empty()) rows.push_back({"", none});
    col->addWidget(detailSection(title, rows, page));
  };
  listSection("Ports", c.ports, containerPortRow, "No published ports");
  listSection("Networks", c.networks, containerNetworkRow, "No networks");
  listSection("Volumes / Mounts", c.mounts, containerMountRow, "No mounts");

  auto* details = new QVBoxLayout;
  details->setSpacing(8);
  details->addWidget(text("Details", AppText::titleMedium(), page));
  if (!detail_) {
    details->addSpacing(16);
    details->addWidget(new Spinner(24, 2, page), 0, Qt::AlignHCenter);
    details->addSpacing(16);
  } else if (!*detail_) {
    auto* e = text("Failed to load container details: " + qs(detail_->error().toString()),
                   AppText::base(13), page);
    e->setObjectName("detailError");
    e->setStyleSheet(QString("color: %1;").arg(cssColor(QColor::fromRgba(kWarningColor))));
    details->addWidget(e);
  } else {
    details->addWidget(buildDetailColumn(**detail_, page));
  }
  col->addLayout(details);
  col->addStretch(1);
  overview_->setWidget(page);
  // A widget set on a scroll area that is already visible isn't shown by itself, so every render
  // after the first would leave the tab blank without this.
  page->show();
  // The new buttons start out enabled. Applying the current flag again keeps them disabled when a
  // render falls in the middle of an action.
  setBusy(busy_);
  // Has to follow setWidget, as the scroll bar takes its range from the new page. A position past
  // the end of a shorter page is clamped.
  overview_->verticalScrollBar()->setValue(scrollTo);
}

// Builds the part of the Overview that depends on the inspection. It counts on renderOverview
// having set the button pointers to null: for a viewer change_ and resize_ are passed on as they
// are, and null means a heading without a button.
QWidget* ContainerDetailScreen::buildDetailColumn(const ContainerDetail& d, QWidget* parent) {
  auto* w = new QWidget(parent);
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(16);
  if (admin_) {
    change_ = textButton("Change", std::nullopt, w);
    connect(change_, &QPushButton::clicked, this, [this] { restartPolicy(); });
    resize_ = textButton("Resize", std::nullopt, w);
    connect(resize_, &QPushButton::clicked, this, [this] { resizeResources(); });
  }
  col->addWidget(detailSection("Restart policy", containerRestartRows(d), w, change_));
  col->addWidget(detailSection("Resource limits", containerLimitRows(d), w, resize_));
  col->addWidget(detailSection("Health", containerHealthRows(d), w));
  if (!d.healthLog.empty())
    col->addWidget(detailSection("Health-check history", containerHealthLogRows(d), w));
  col->addWidget(detailSection("Configuration", containerConfigurationRows(d), w));

  // Holds up to three buttons, but detailSection takes only one trailing widget. For a viewer it
  // stays empty.
  auto* envHead = new QWidget(w);
  auto* buttons = new QHBoxLayout(envHead);
  buttons->setContentsMargins(0, 0, 0, 0);
  buttons->setSpacing(4);
  if (!d.env.empty() && admin_) {
    // Values (secrets among them) stay masked until asked for.
    showValues_ = textButton(showEnvValues_ ? "Hide values" : "Show values",
                             showEnvValues_ ? Icon::eyeOff : Icon::eye, envHead);
    showValues_->setObjectName("showEnvValues");
    // The choice is kept in a field because the render replaces this button and its rows; the new
    // button takes its label and icon from it. Nothing else here flips the flag, so a viewer has
    // no way to do so.
    connect(showValues_, &QPushButton::clicked, this, [this] {
      showEnvValues_ = !showEnvValues_;
      renderOverview();
    });
    buttons->addWidget(showValues_);
  }
  if (admin_) {
    // The history may arrive after the inspection; loadRollbackHistory renders again, and the
    // button appears then.
    if (!history_.empty()) {
      rollback_ = textButton("Rollback", Icon::restore, envHead);
      connect(rollback_, &QPushButton::clicked, this, [this] { rollback(); });
      buttons->addWidget(rollback_);
    }
    recreate_ = textButton("Recreate", Icon::refresh, envHead);
    connect(recreate_, &QPushButton::clicked, this, [this] { recreate(); });
    buttons->addWidget(recreate_);
  }
  std::vector<ContainerDetailRow> env;
  for (const auto& e : d.env) {
    auto [k, v] = containerEnvSplit(e);
    // An empty value is shown as empty even while masked, so an unset variable can be told from a
    // hidden one. A value of "abc" shows as four bullets until the flag is on.
    env.push_back({k, showEnvValues_ || v.empty() ? v : std::string(kMask)});
  }
  if (env.empty()) env.push_back({"", "No environment variables"});
  col->addWidget(detailSection("Environment variables", env, w, envHead));
  return w;
}

}  // namespace vl::app
