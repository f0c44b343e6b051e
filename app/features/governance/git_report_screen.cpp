/*
 * Fetches the Git report once and redraws the page from that stored answer. The first show starts
 * check(), which clears the report, draws the spinner and sends the request; the answer is stored
 * and drawn by rebuild(). The view switch, search and filters also end in rebuild(), so they cost
 * no new request. rebuild() replaces the intro and the body, while the filter bar stays, and
 * expanded_ carries the open rows from one body to the next.
 */
#include "app/features/governance/git_report_screen.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QResizeEvent>
#include <QScrollBar>

#include "app/core/csv_export.h"
#include "app/core/deployment_view.h"
#include "app/features/governance/git_report_parts.h"
#include "app/widgets/flow_layout.h"
#include "app/widgets/navigation.h"
#include "app/widgets/scaffold.h"
#include "app/widgets/screen_parts.h"
#include "app/widgets/theme.h"

namespace vl::app {

using gitreport::envLabel;
using gitreport::mono;
using gitreport::text;
using gitreport::toned;

// ---- The screen

GitReportScreen::GitReportScreen(ApiClient* api, bool isAdmin, AppEnv env, QWidget* parent)
    : QWidget(parent), api_(api), isAdmin_(isAdmin), appEnv_(std::move(env)) {
  setObjectName("gitReport");
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);
  // Made once and handed to each new intro, so it has to exist before the first rebuildIntro()
  // below.
  check_ = new QPushButton("Check now", this);
  check_->setObjectName("checkNow");
  check_->setProperty("variant", "filled");
  check_->setIcon(makeIcon(Icon::sync, AppTheme::scheme().onPrimary, 18));
  connect(check_, &QPushButton::clicked, this, [this] { check(); });
  // Only the intro can be built this early: rebuild() reads search_, env_ and checked_, which are
  // set further down. It goes in first, so the bar lands below it.
  rebuildIntro();

  auto* bar = new QWidget(this);
  auto* flow = new FlowLayout(bar, 8, 8);
  flow->setContentsMargins(16, 12, 16, 12);
  view_ = new SegmentedButton({"By deployment", "By environment"}, 0, bar);
  view_->setObjectName("gitReportView");
  view_->onChanged = [this](int i) {
    byEnvironment_ = i == 1;
    rebuild();
  };
  flow->addWidget(view_);
  search_ = new FilterSearchField(
      "Search API, server, repository, branch", [this] { rebuild(); }, 280, bar);
  flow->addWidget(search_);
  std::vector<std::pair<std::string, QString>> envs;
  for (const char* e : {"development", "test", "staging", "production"})
    envs.emplace_back(e, qs(envLabel(e)));
  env_ = new FilterDropdown(
      "All environments", envs, std::nullopt,
      [this](std::optional<std::string> v) {
        filters_.environment = std::move(v);
        rebuild();
      },
      190, bar);
  env_->setObjectName("gitReportEnvironment");
  flow->addWidget(env_);
  stale_ = new Chip("Only not up to date", true, bar);
  stale_->setObjectName("onlyNotUpToDate");
  // Checked before the signal is connected, so no rebuild() can start here while export_ and
  // checked_ are still unset.
  stale_->setChecked(true);
  connect(stale_, &Chip::toggled, this, [this](bool on) {
    filters_.onlyNotUpToDate = on;
    rebuild();
  });
  flow->addWidget(stale_);
  export_ = new QPushButton("Export CSV", bar);
  export_->setObjectName("exportCsv");
  export_->setProperty("variant", "outlined");
  export_->setIcon(makeIcon(Icon::download, AppTheme::scheme().primary, 18));
  connect(export_, &QPushButton::clicked, this, [this] { exportCsv(); });
  flow->addWidget(export_);
  checked_ = new QLabel(bar);
  checked_->setObjectName("checkedAt");
  checked_->setFont(AppText::bodySmall());
  checked_->setProperty("role", "muted");
  flow->addWidget(checked_);
  column_->addWidget(bar);
  column_->addWidget(makeDivider(this));
}

void GitReportScreen::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Show events also arrive when the user comes back to the page; only the first one starts a
  // check, so the report on screen is kept.
  if (started_) return;
  started_ = true;
  check();
}

void GitReportScreen::setByEnvironment(bool on) {
  // Moves the switch and leaves byEnvironment_ to its onChanged handler, the one place that writes
  // the flag.
  view_->setSelected(on ? 1 : 0);
}

void GitReportScreen::check() {
  // Marks this request as the newest. If check() runs twice, the answers carry tickets 1 and 2
  // while ticket_ is 2, so the first answer is dropped even when it arrives last.
  const uint64_t ticket = ++ticket_;
  loading_ = true;
  // The old report goes before the redraw, so the old counts and rows don't stand beside the
  // spinner.
  report_.reset();
  rebuild();
  api_->getDeploymentGitReport().then(this, [this, ticket](ApiResult<GitReport> r) {
    if (ticket != ticket_) return;
    loading_ = false;
    report_ = std::move(r);
    rebuild();
  });
}

void GitReportScreen::rebuildIntro() {
  std::vector<QWidget*> chips;
  // Two levels: an empty report_ means no answer yet, and an empty *report_ means the request
  // failed. Both give an intro without counts.
  if (report_ && *report_) {
    // Counted over all deployments in the report, so search and filters don't change the summary.
    const GitReportCounts c = gitReportCounts((*report_)->deployments);
    auto n = [](size_t v) { return QString::number(v); };
    chips.push_back(summaryStat(n(c.total), "linked to Git"));
    chips.push_back(summaryStat(n(c.behind), "behind", QColor::fromRgba(kWarningColor)));
    chips.push_back(summaryStat(n(c.pending), "update waiting", QColor::fromRgba(kNeutralColor)));
    chips.push_back(summaryStat(n(c.upToDate), "up to date", QColor::fromRgba(kHealthyColor)));
    if (c.errors > 0)
      chips.push_back(summaryStat(n(c.errors), "can't check", QColor::fromRgba(kFailedColor)));
  }
  // The button moves into each new intro before the old one goes.
  QWidget* intro = pageIntro("Deployments whose Git branch has commits that aren't deployed yet.",
                             chips, check_);
  // Qt hides a widget when it gets a new parent, so the moved button has to be shown again.
  check_->show();
  if (intro_) {
    // The position is read while the old intro is still in the layout, so the new one takes the
    // same place above the bar.
    const int at = column_->indexOf(intro_);
    retireWidget(intro_);
    insertShown(column_, at, intro);
  } else {
    column_->insertWidget(0, intro);
  }
  intro_ = intro;
}

void GitReportScreen::rebuild() {
  filters_.search = search_->text().toStdString();
  const bool loaded = report_ && *report_;
  check_->setEnabled(!loading_);
  // The matrix has a column per environment, so the dropdown is offered only in the list view.
  env_->setVisible(!byEnvironment_);
  checked_->setVisible(loaded);
  if (loaded) checked_->setText("Checked " + qs(formatWhen((*report_)->checkedAt, appEnv_.now())));
  rebuildIntro();
  QWidget* body = buildBody();
  if (body_) {
    // The stretch of 1 gives the body the height that the intro and the bar leave over, whichever
    // way it is added.
    retireWidget(body_);
    if (isVisible())
      addShown(column_, body, 1);
    else
      column_->addWidget(body, 1);
  } else {
    column_->addWidget(body, 1);
  }
  body_ = body;
}

QWidget* GitReportScreen::buildBody() {
  // Export starts disabled and is enabled again only on the two paths that return rows, so the
  // loading, error and empty bodies need no handling of their own.
  export_->setEnabled(false);
  // The missing report counts as loading too, because a filter can trigger rebuild() before the
  // first show has started a check.
  if (loading_ || !report_) {
    auto* w = new QWidget;
    w->setObjectName("gitReportLoading");
    auto* col = new QVBoxLayout(w);
    col->addStretch(1);
    col->addWidget(new Spinner(28, 3, w), 0, Qt::AlignHCenter);
    auto* l = new QLabel("Checking each repository for new commits\u2026", w);
    l->setProperty("role", "muted");
    col->addWidget(l, 0, Qt::AlignHCenter);
    col->addStretch(1);
    return w;
  }
  if (!*report_)
    return StateMessage::error(
        report_->error(), [this] { check(); }, "the Git report");
  const auto& rows = (*report_)->deployments;
  if (rows.empty())
    return new StateMessage({.icon = Icon::linkOff,
                             .title = "No deployments are linked to Git",
                             .message = "Link a Compose file to a repository in the Git tab, then "
                                        "deploy it to see it here."});
  auto emptyView = [this] {
    StateMessageSpec spec{.icon = Icon::checkCircle};
    if (filters_.onlyNotUpToDate) {
      spec.title = "Every deployment runs the latest code";
      spec.message = "Turn off \"Only not up to date\" to see them all.";
    } else {
      spec.title = "No deployments match";
    }
    return new StateMessage(spec);
  };
  const Instant now = appEnv_.now();
  // The row callbacks hold this guarded pointer, which turns null when the screen is destroyed, so
  // a late call does nothing.
  QPointer<GitReportScreen> self(this);
  if (byEnvironment_) {
    auto apps = gitFilteredApps(rows, filters_);
    if (apps.empty()) return emptyView();
    export_->setEnabled(true);
    // The columns come from the unfiltered rows, so narrowing the search removes apps but leaves
    // the columns in place.
    return new GitEnvironmentMatrix(std::move(apps), gitReportEnvironments(rows), now,
                                    [self](const GitReportRow& r) {
                                      if (self) self->open(r);
                                    });
  }
  auto filtered = gitFilteredRows(rows, filters_);
  if (filtered.empty()) return emptyView();
  export_->setEnabled(true);
  // Open rows are remembered by deployment id and turned into positions here, before filtered is
  // moved away. With rows a, b, c and c open this gives 2; once a filter hides a, it gives 1.
  std::vector<int> open;
  for (size_t k = 0; k < filtered.size(); ++k)
    if (expanded_[filtered[k].deploymentId]) open.push_back(static_cast<int>(k));
  auto* list = new GitReportList(
      std::move(filtered), now,
      [self](const GitReportRow& r) {
        if (self) self->open(r);
      },
      [self](const std::string& id, bool on) {
        if (self) self->expanded_[id] = on;
      });
  for (int k : open) list->setExpanded(k, true);
  return list;
}

GitEnvironmentMatrix* GitReportScreen::matrix() const {
  // Null while the body is the list, a message or the spinner, and also before the first body
  // exists.
  return dynamic_cast<GitEnvironmentMatrix*>(body_);
}

GitReportList* GitReportScreen::list() const {
  return dynamic_cast<GitReportList*>(body_);
}

std::vector<GitReportRow> GitReportScreen::listedRows() const {
  GitReportList* l = list();
  return l ? l->reportModel()->rows() : std::vector<GitReportRow>{};
}

void GitReportScreen::setRowExpanded(const std::string& deploymentId, bool on) {
  GitReportList* l = list();
  if (!l) return;
  // Only rows that pass the current filters are searched; an id that isn't listed changes nothing.
  const auto& rows = l->reportModel()->rows();
  for (size_t k = 0; k < rows.size(); ++k)
    if (rows[k].deploymentId == deploymentId) l->setExpanded(static_cast<int>(k), on);
}

std::vector<GitReportTile*> GitReportScreen::tiles() const {
  GitReportList* l = list();
  return l ? l->openTiles() : std::vector<GitReportTile*>{};
}

void GitReportScreen::exportCsv() {
  if (!report_ || !*report_) return;
  const auto& report = **report_;
  // The rows are filtered again from the report with the current search text, so the file follows
  // the same filters as the view.
  filters_.search = search_->text().toStdString();
  const std::string text = byEnvironment_
                               ? gitMatrixCsv(gitFilteredApps(report.deployments, filters_),
                                              gitReportEnvironments(report.deployments))
                               : gitReportCsv(gitFilteredRows(report.deployments, filters_));
  // The file name carries the time of the check, not of the export.
  auto path = downloadQueryCsv(text, gitReportFileName(report.checkedAt, byEnvironment_));
  if (path)
    showSnackBar(this, "CSV saved to " + qs(*path));
  else
    showSnackBar(this, "Could not export CSV: " + qs(path.error().Message()));
}

void GitReportScreen::open(const GitReportRow& row) {
  Navigator* nav = Navigator::of(this);
  if (!nav) return;
  // Coming back keeps the report as it was.
  if (const auto& opener = navigation().openDeployment)
    opener(nav, api_, {row.deploymentId, {}, std::nullopt}, isAdmin_, appEnv_, {});
}

}  // namespace vl::app
