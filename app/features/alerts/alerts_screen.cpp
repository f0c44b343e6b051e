/*
 * Shows a page with two tabs, alerts and alert rules, built from data fetched through the API
 * client. load() requests alerts, rules and servers together, waits until the three replies are
 * in, stores them and calls render(), which drops the old content and builds new widgets from the
 * stored lists. Acknowledging an alert or switching or deleting a rule sends a request and, on
 * success, runs load() again, so the stored lists are never edited in place. When such a request
 * fails, a snack bar appears and the lists stay as they were.
 */
#include "app/core/qstring_text.h"
#include "app/features/alerts/alerts_screen.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QScrollArea>
#include <QShortcut>
#include <QToolButton>
#include <memory>

#include "app/features/alerts/alert_rule_dialog.h"
#include "app/widgets/flow_layout.h"
#include "app/widgets/painted.h"
#include "app/widgets/theme.h"

namespace vl::app {


AlertsScreen::AlertsScreen(ApiClient* api, bool isAdmin, AppEnv env, QWidget* parent)
    : Page("Alerts", parent), api_(api), admin_(isAdmin), env_(std::move(env)) {
  auto* reload = new QToolButton(this);
  reload->setObjectName("alertsRefresh");
  reload->setIcon(makeIcon(Icon::refresh, AppTheme::scheme().onSurfaceVariant, 20));
  reload->setToolTip("Refresh");
  connect(reload, &QToolButton::clicked, this, [this] { load(); });
  addAppBarWidget(reload);
  // Pull-to-refresh on a desktop: F5.
  auto* f5 = new QShortcut(QKeySequence(Qt::Key_F5), this);
  // F5 reacts while the focus is in this page or one of its children, so pressing it elsewhere in
  // the window does not reload the alerts.
  f5->setContext(Qt::WidgetWithChildrenShortcut);
  connect(f5, &QShortcut::activated, this, [this] { load(); });
  if (admin_) {
    fab_ = extendedFab(this, Icon::addAlert, "New rule");
    // Stays disabled until render() finds rules_ filled. The dialog is handed names_, which the
    // same successful load fills.
    fab_->setEnabled(false);
    connect(fab_, &QPushButton::clicked, this, [this] { openRuleDialog(std::nullopt); });
  }
  // Comes after the button is set up, because load() calls render() straight away while alerts_ is
  // empty, and render() enables and places fab_.
  load();
}

// fab_ is positioned by hand, so it has to be placed again after the base class has handled the
// new size. It is null for users who are not administrators.
void AlertsScreen::resizeEvent(QResizeEvent* e) {
  Page::resizeEvent(e);
  if (fab_) placeExtendedFab(this, fab_);
}

// Starts three requests at once and returns without waiting. Lists already on screen stay there
// until the replies are in; the progress page appears only while nothing has been loaded yet.
void AlertsScreen::load() {
  // Without this, a retry after a failed first load would make render() show the old error again
  // instead of the progress page.
  error_.reset();
  ++running_;
  // Collects the replies of one load. The outer optional says whether a reply has arrived, the
  // ApiResult inside whether it succeeded. Each call of load() has its own Join, so replies of
  // overlapping loads do not mix.
  struct Join {
    std::optional<ApiResult<std::vector<ContainerAlert>>> alerts;
    std::optional<ApiResult<std::vector<ContainerAlertRule>>> rules;
    std::optional<ApiResult<std::vector<Server>>> servers;
  };
  auto join = std::make_shared<Join>();
  auto done = [this, join] {
    // Runs after each reply, in whatever order they come. The first two calls stop here and the
    // third goes on, so running_ drops once per load.
    if (!join->alerts || !join->rules || !join->servers) return;
    --running_;
    std::optional<ApiError> err;
    // A null pointer stands for a reply that succeeded. The first error in the order alerts,
    // rules, servers wins: if rules and servers both fail, the rules error is kept.
    for (const ApiError* e : {join->alerts->has_value() ? nullptr : &join->alerts->error(),
                              join->rules->has_value() ? nullptr : &join->rules->error(),
                              join->servers->has_value() ? nullptr : &join->servers->error()})
      if (e && !err) err = *e;
    if (err) {
      error_ = err;  // the lists shown stay
    } else {
      // Reached only when all three succeeded, so alerts, rules and names are replaced together.
      // The first star opens the optional, the second the ApiResult.
      alerts_ = std::move(**join->alerts);
      rules_ = std::move(**join->rules);
      // Emptied first, or a reload would append every server a second time and keep those that are
      // gone.
      names_.clear();
      for (const Server& s : **join->servers) names_.emplace_back(s.id, s.name);
    }
    render();
  };
  api_->listContainerAlerts(resolved_).then(this, [join, done](auto r) {
    join->alerts = std::move(r);
    done();
  });
  api_->listContainerAlertRules().then(this, [join, done](auto r) {
    join->rules = std::move(r);
    done();
  });
  api_->listServers().then(this, [join, done](auto r) {
    join->servers = std::move(r);
    done();
  });
  if (!alerts_) render();
}

// Rebuilds the content from the current fields: an error page or a progress page while alerts_ is
// empty, the tabs otherwise. Once alerts have been loaded, a later failed load still shows the
// tabs with the earlier lists.
void AlertsScreen::render() {
  // Read before the old tabs go, so a reload keeps the reader's place: someone who switches a rule
  // on tab 1 is back on tab 1 after the rebuild.
  int tab = tabs_ ? tabs_->currentIndex() : 0;
  retireWidget(content_);
  // These three point at or into the content just retired. They are cleared so that the accessors
  // and setShowResolved() see null unless the new content sets them again.
  tabs_ = nullptr;
  errorState_ = nullptr;
  showResolved_ = nullptr;
  if (!alerts_ && error_) {
    errorState_ = StateMessage::error(
        *error_, [this] { load(); }, "alerts", this);
    content_ = errorState_;
  } else if (!alerts_) {
    content_ = progressPage(this);
  } else {
    tabs_ = new QTabWidget(this);
    tabs_->setObjectName("alertTabs");
    tabs_->setDocumentMode(true);
    tabs_->addTab(buildAlertsTab(tabs_), "Alerts");
    tabs_->addTab(buildRulesTab(tabs_), "Rules");
    tabs_->setCurrentIndex(tab);
    content_ = tabs_;
  }
  addShown(body(), content_, 1);
  if (fab_) {
    fab_->setEnabled(rules_.has_value());
    placeExtendedFab(this, fab_);
  }
}

// Builds the counters, the "Show resolved" chip and the cards. It dereferences alerts_ without a
// check, so render() calls it only once alerts are loaded.
QWidget* AlertsScreen::buildAlertsTab(QWidget* parent) {
  auto* inner = new QWidget();
  auto* col = new QVBoxLayout(inner);
  col->setContentsMargins(0, 0, 0, 88);
  col->setSpacing(0);
  // Acknowledged alerts still count as firing; only resolvedAt takes an alert out. With one open
  // critical, one open warning and one resolved critical alert, firing is 2 and critical is 1.
  int64_t firing = 0, critical = 0;
  for (const auto& a : *alerts_)
    if (!a.resolvedAt) {
      ++firing;
      if (a.severity == "critical") ++critical;
    }
  std::vector<QWidget*> chips;
  auto* firingStat = summaryStat(
      QString::number(firing), "firing",
      firing > 0 ? std::optional<QColor>(QColor::fromRgba(kWarningColor)) : std::nullopt);
  firingStat->setObjectName("firingStat");
  chips.push_back(firingStat);
  if (critical > 0) {
    auto* c = summaryStat(QString::number(critical), "critical", QColor::fromRgba(kFailedColor));
    c->setObjectName("criticalStat");
    chips.push_back(c);
  }
  // The chip is new after each render, so its state is taken from resolved_. A click goes through
  // setShowResolved(), which asks the server for the other list instead of filtering here.
  showResolved_ = new Chip("Show resolved", true);
  showResolved_->setObjectName("showResolved");
  showResolved_->setChecked(resolved_);
  connect(showResolved_, &Chip::clicked, this, [this](bool on) { setShowResolved(on); });
  chips.push_back(showResolved_);
  col->addWidget(
      pageIntro("Raised when a container breaches one of your rules, or when its usage "
                "departs sharply from its own recent baseline (spikes, memory leaks). "
                "Checked every minute.",
                chips, nullptr, inner));
  col->addSpacing(12);
  if (alerts_->empty()) {
    StateMessageSpec spec;
    spec.icon = Icon::bell;
    spec.title = resolved_ ? "No alerts yet" : "No alerts firing";
    spec.message = "Every running container is within its rules and usual usage.";
    col->addWidget(new StateMessage(std::move(spec), inner), 1);
  } else {
    for (const auto& a : *alerts_) col->addWidget(alertCardFor(a, inner));
    col->addStretch(1);
  }
  return plainScroll(parent, inner);
}

// Builds one card inside a wrapper. The wrapper supplies the outer margin and carries the object
// name and alertId by which alertCard() finds it.
QWidget* AlertsScreen::alertCardFor(const ContainerAlert& a, QWidget* parent) {
  QFrame* card = makeCard(parent);
  auto* outer = new QVBoxLayout();
  outer->setContentsMargins(16, 4, 16, 4);
  auto* col = new QVBoxLayout(card);
  col->setContentsMargins(16, 12, 16, 12);
  col->setSpacing(4);
  auto* first = new QWidget(card);
  auto* flow = new QHBoxLayout(first);
  flow->setContentsMargins(0, 0, 0, 0);
  flow->setSpacing(8);
  // Resolved is tested first, so a resolved critical alert reads "Resolved". An open alert with
  // any severity other than "critical" reads "Warning".
  StatusLabel pill = a.resolvedAt               ? StatusLabel{"Resolved", StatusTone::healthy}
                     : a.severity == "critical" ? StatusLabel{"Critical", StatusTone::failed}
                                                : StatusLabel{"Warning", StatusTone::warning};
  flow->addWidget(new StatusPill(qs(pill.label), pill.tone, first));
  QString title = qs(alertTitle(a));
  if (a.acknowledgedAt && !a.resolvedAt) title += " · acknowledged";
  auto* t = new QLabel(title, first);
  t->setObjectName("alertTitle");
  t->setFont(AppText::titleSmall());
  t->setWordWrap(true);
  flow->addWidget(t, 1);
  col->addWidget(first);
  auto* where = new QLabel(qs(a.containerName + " on " + alertServerLabel(a, names_)), card);
  where->setObjectName("alertWhere");
  where->setFont(AppText::mono(12));
  col->addWidget(where);
  auto* message = new QLabel(qs(a.message), card);
  message->setObjectName("alertMessage");
  message->setWordWrap(true);
  col->addWidget(message);
  auto* last = new QHBoxLayout();
  auto* when = new QLabel(qs(alertTimeLine(a, env_.now())), card);
  when->setObjectName("alertWhen");
  when->setProperty("role", "muted");
  last->addWidget(when, 1);
  if (admin_ && !a.resolvedAt && !a.acknowledgedAt) {
    auto* ack = new QPushButton("Acknowledge", card);
    ack->setObjectName("acknowledge");
    ack->setProperty("variant", "text");
    // Captures a copy of the alert, because a reload replaces alerts_ and a reference into it
    // would dangle.
    connect(ack, &QPushButton::clicked, this, [this, a] { acknowledge(a); });
    last->addWidget(ack);
  }
  col->addLayout(last);
  auto* wrap = new QWidget(parent);
  wrap->setObjectName("alertCard");
  wrap->setProperty("alertId", qs(a.id));
  wrap->setLayout(outer);
  outer->addWidget(card);
  return wrap;
}

QWidget* AlertsScreen::buildRulesTab(QWidget* parent) {
  const ColorScheme& s = AppTheme::scheme();
  if (!rules_ || rules_->empty()) {
    StateMessageSpec spec;
    spec.icon = Icon::rule;
    spec.title = "No alert rules yet";
    spec.message =
        "Add a rule like \"CPU above 90% for 5 minutes\" to be alerted when a container runs hot. "
        "Abnormal-usage detection works without any rules.";
    if (admin_) {
      spec.actionLabel = "New rule";
      spec.actionIcon = Icon::add;
      spec.onAction = [this] { openRuleDialog(std::nullopt); };
    }
    return new StateMessage(std::move(spec), parent);
  }
  auto* inner = new QWidget();
  auto* col = new QVBoxLayout(inner);
  col->setContentsMargins(0, 0, 0, 88);
  col->setSpacing(0);
  for (const auto& r : *rules_) {
    // Administrators open the dialog by tapping the row; other users get an empty function. The
    // rule is captured by value, as the loop reference points into rules_, which a reload
    // replaces.
    auto* row = new TapFrame(inner, admin_ ? std::function<void()>([this, r] { openRuleDialog(r); })
                                           : std::function<void()>());
    row->setObjectName("ruleRow");
    row->setProperty("ruleId", qs(r.id));
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(16, 10, 8, 10);
    h->setSpacing(16);
    bool crit = r.severity == "critical";
    auto* icon = new QLabel(row);
    icon->setPixmap(iconPixmap(crit ? Icon::error : Icon::warning,
                               QColor::fromRgba(crit ? kFailedColor : kWarningColor), 24));
    h->addWidget(icon);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    auto* name = new QLabel(qs(r.name), row);
    name->setFont(AppText::titleSmall());
    auto* cond = new QLabel(qs(r.conditionLabel()), row);
    cond->setObjectName("ruleCondition");
    cond->setProperty("role", "muted");
    auto* scope = new QLabel(qs(ruleScopeText(r, names_)), row);
    scope->setObjectName("ruleScope");
    scope->setProperty("role", "muted");
    texts->addWidget(name);
    texts->addWidget(cond);
    texts->addWidget(scope);
    h->addLayout(texts, 1);
    if (admin_) {
      auto* sw = new Switch(row);
      sw->setObjectName("ruleEnabled");
      sw->setCheckable(true);
      sw->setChecked(r.enabled);
      // The click has already moved the switch, so it is put back before the request goes out. For
      // an enabled rule, on is false, the switch returns to true and false is sent; a successful
      // reload then draws it off, and after a failure it already shows the right state.
      connect(sw, &Switch::clicked, this, [this, r, sw](bool on) {
        sw->setChecked(r.enabled);  // the loaded value until the reload
        setRuleEnabled(r, on);
      });
      h->addWidget(sw);
      auto* del = new QToolButton(row);
      del->setObjectName("deleteRule");
      del->setIcon(makeIcon(Icon::trash, s.onSurfaceVariant, 20));
      del->setToolTip("Delete rule");
      connect(del, &QToolButton::clicked, this, [this, r] { deleteRule(r); });
      h->addWidget(del);
    }
    col->addWidget(row);
    col->addWidget(makeDivider(inner));
  }
  col->addStretch(1);
  return plainScroll(parent, inner);
}

// Searches the widgets now on screen, so the result is null before the tabs exist or for an
// unknown id. The next render() retires the card, so the pointer must not be kept.
QWidget* AlertsScreen::alertCard(const std::string& id) const {
  if (!tabs_) return nullptr;
  for (QWidget* w : tabs_->findChildren<QWidget*>("alertCard"))
    if (w->property("alertId").toString() == qs(id)) return w;
  return nullptr;
}

QWidget* AlertsScreen::ruleRow(const std::string& id) const {
  if (!tabs_) return nullptr;
  for (QWidget* w : tabs_->findChildren<QWidget*>("ruleRow"))
    if (w->property("ruleId").toString() == qs(id)) return w;
  return nullptr;
}

void AlertsScreen::setShowResolved(bool on) {
  // Must be set before load(), which passes it to the alerts request. The chip is updated as well,
  // because this can be called without a click on it.
  resolved_ = on;
  if (showResolved_) showResolved_->setChecked(on);
  load();
}

void AlertsScreen::acknowledge(const ContainerAlert& alert) {
  api_->acknowledgeContainerAlert(alert.id).then(this, [this](ApiResult<Nothing> r) {
    if (!r)
      showSnackBar(this, "Couldn't acknowledge: " + qs(r.error().toString()));
    else
      load();
  });
}

void AlertsScreen::setRuleEnabled(const ContainerAlertRule& rule, bool enabled) {
  api_->updateContainerAlertRule(rule.copyWith(enabled)).then(this, [this](ApiResult<Nothing> r) {
    if (!r)
      showSnackBar(this, "Couldn't update rule: " + qs(r.error().toString()));
    else
      load();
  });
}

// Asks for confirmation, then deletes and reloads. The answer comes later, when both the rule
// reference and this screen may be gone.
void AlertsScreen::deleteRule(const ContainerAlertRule& rule) {
  auto* confirm = confirmDialog(window(), "Delete \"" + qs(rule.name) + "\"?",
                                "Its open alerts are resolved; past alerts stay in the history.",
                                "Delete", true);
  // The dialog is opened on the window and can outlive this page, hence the guarded pointer and
  // the copied id.
  QPointer<AlertsScreen> self(this);
  std::string id = rule.id;
  openDialog(confirm, [self, id](std::optional<bool> yes) {
    // Both "no" and a dialog closed without an answer end here, since an empty optional also
    // differs from true.
    if (!self || yes != true) return;
    self->api_->deleteContainerAlertRule(id).then(self, [s = self.data()](ApiResult<Nothing> r) {
      if (!r)
        showSnackBar(s, "Couldn't delete rule: " + qs(r.error().toString()));
      else
        s->load();
    });
  });
}

// An empty rule opens the dialog for a new one, a filled one for editing. The administrator check
// is repeated here because the method is public; the lists are reloaded only if the dialog reports
// a save.
void AlertsScreen::openRuleDialog(const std::optional<ContainerAlertRule>& rule) {
  if (!admin_) return;
  QPointer<AlertsScreen> self(this);
  showAlertRuleDialog(this, api_, rule, names_, [self](std::optional<bool> saved) {
    if (self && saved == true) self->load();
  });
}

}  // namespace vl::app
