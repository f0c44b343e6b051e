/*
 * Fetches and draws three views of one deployment: its revisions, its image builds and its drift
 * from the current definition. Each view asks the API client, then clears its layout in the
 * callback and builds new widgets for an error, an empty answer or the data, so no row is updated
 * in place. Revisions load once at construction, builds at construction and on each refresh(), and
 * drift waits for check(). Builds and drift send their requests through a LatestLoad, because both
 * can be asked again while a request is still running.
 */
#include "app/features/deployments/deployment_status_tabs.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <algorithm>

#include "app/features/deployments/build_logs_screen.h"
#include "app/features/deployments/deployment_dialogs.h"
#include "app/widgets/deployment_widgets.h"
#include "app/widgets/layout_helpers.h"
#include "app/widgets/theme.h"

namespace vl::app {

// ---- Revisions tab

RevisionsTab::RevisionsTab(ApiClient* api, std::string deploymentId, int64_t currentRevision,
                           bool isAdmin, bool canRollBack, std::function<void(int64_t)> rollback,
                           QWidget* parent)
    : QWidget(parent),
      api_(api),
      deploymentId_(std::move(deploymentId)),
      current_(currentRevision),
      isAdmin_(isAdmin),
      canRollBack_(canRollBack),
      rollback_(std::move(rollback)) {
  setObjectName("revisionsTab");
  col_ = new QVBoxLayout(this);
  col_->setContentsMargins(0, 0, 0, 0);
  col_->addWidget(tabSpinner(this));
  api_->listDeploymentRevisions(deploymentId_)
      .then(this, [this](ApiResult<std::vector<DeploymentRevision>> r) { present(std::move(r)); });
}

// Clearing first takes the spinner away on every path. After a failure revisions_ stays without a
// value, while an empty answer is stored as an empty list, so revisions() can tell "none deployed"
// from "not loaded".
void RevisionsTab::present(ApiResult<std::vector<DeploymentRevision>> r) {
  clearLayout(col_);
  if (!r) {
    col_->addWidget(
        tabStateText("Failed to load revisions: " + deploymentFailureText(r.error()), this));
    return;
  }
  revisions_ = *r;
  if (r->empty()) {
    col_->addWidget(tabStateText("Nothing has been deployed yet.", this));
    return;
  }
  auto* content = new QWidget;
  auto* list = new QVBoxLayout(content);
  list->setContentsMargins(0, 4, 0, 4);
  list->setSpacing(0);
  for (const auto& rev : *r) {
    auto* row = new QWidget(content);
    row->setObjectName("revisionRow");
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(16, 8, 16, 8);
    h->setSpacing(14);
    QColor tone = QColor::fromRgba(phaseColor(rev.status));
    auto* circle = new QLabel(QString::number(rev.revision), row);
    circle->setFixedSize(32, 32);
    circle->setAlignment(Qt::AlignCenter);
    // The radius of 16 is half of the 32 px side, which turns the square label into a disc. The
    // phase colour fills it at 0.15 opacity and draws the number at full strength.
    circle->setStyleSheet(
        QString("background: %1; color: %2; border-radius: 16px; font-weight: 600;")
            .arg(cssColor(withAlpha(tone, 0.15)), cssColor(tone)));
    h->addWidget(circle, 0, Qt::AlignTop);
    auto* text = new QVBoxLayout;
    text->setSpacing(2);
    text->addWidget(
        deploymentText(qs(revisionRowTitle(rev, current_)), row, AppText::base(14, 500)));
    text->addWidget(
        deploymentText(qs(revisionRowSubtitle(rev)), row, AppText::bodySmall(), "muted"));
    if (!rev.statusMessage.empty())
      text->addWidget(deploymentText(qs(rev.statusMessage), row, AppText::bodySmall(), "muted"));
    h->addLayout(text, 1);
    // Viewers get neither button, so rollbackButtons_ stays empty for them and setCanRollBack()
    // has nothing to switch.
    if (isAdmin_) {
      auto* view = new QPushButton("View", row);
      view->setProperty("variant", "text");
      // Copied because rev refers into the answer, which is gone by the time anyone clicks.
      int64_t n = rev.revision;
      // The local button named view hides the method of the same name, hence the explicit this->.
      connect(view, &QPushButton::clicked, this, [this, n] { this->view(n); });
      h->addWidget(view);
      auto* back = new QPushButton("Roll back", row);
      // This half of the condition belongs to the row and does not change during the tab's life.
      // With current_ at 3, row 3 stays disabled whatever canRollBack_ says, and row 2 follows
      // canRollBack_ if it is a candidate.
      const bool eligible = rev.revision != current_ && rev.isRollbackCandidate();
      back->setEnabled(canRollBack_ && eligible);
      // Remembering eligibility beside the button lets setCanRollBack() work without going back to
      // the revision. The list needs no clearing, since present() runs once per instance.
      rollbackButtons_.emplace_back(back, eligible);
      connect(back, &QPushButton::clicked, this, [this, n] { rollback_(n); });
      h->addWidget(back);
    }
    list->addWidget(row);
    list->addWidget(makeDivider(content));
  }
  list->addStretch(1);
  col_->addWidget(scrolling(content, this));
}

// May be called before the revisions have arrived. The loop then finds no buttons, and present()
// reads the stored flag when it makes them.
void RevisionsTab::setCanRollBack(bool can) {
  canRollBack_ = can;
  for (auto& [b, eligible] : rollbackButtons_) b->setEnabled(can && eligible);
}

// Fetches the revision again by number to show its Compose content. A failure goes to the snack
// bar, so the list stays as it is.
void RevisionsTab::view(int64_t n) {
  api_->getDeploymentRevision(deploymentId_, n)
      .then(this, [this, n](ApiResult<DeploymentRevision> r) {
        if (!r)
          return showSnackBar(this, "Failed to load revision: " + deploymentFailureText(r.error()));
        showYamlDialog(this, QString("Revision %1").arg(n), qs(r->composeContent));
      });
}

namespace {

// A button drawn by its children: as tall as their layout needs (two lines of
// text, either of which may wrap), never cut to a push button's own height.
class LaidOutButton : public QPushButton {
 public:
  using QPushButton::QPushButton;
  // The layout's total hint includes its margins. A build row whose layout asks for 44 px still
  // gets its minimum height of 56, and one that asks for 70 gets 70.
  QSize sizeHint() const override {
    return layout() ? layout()->totalSizeHint().expandedTo(minimumSize()) : QPushButton::sizeHint();
  }
  // Reporting the layout's own minimum keeps the surrounding list from squeezing a row below what
  // its labels need.
  QSize minimumSizeHint() const override {
    return layout() ? layout()->totalMinimumSize() : QPushButton::minimumSizeHint();
  }
  // True when something in the layout wraps, which makes the list ask for the height at the actual
  // width.
  bool hasHeightForWidth() const override { return layout() && layout()->hasHeightForWidth(); }
  // Needs a layout, which hasHeightForWidth() reports. If the text wraps to 80 px at this width
  // the row is 80 high; if it needs 44, the minimum of 56 wins.
  int heightForWidth(int width) const override {
    return std::max(minimumHeight(), layout()->totalHeightForWidth(width));
  }
};

}  // namespace

// ---- Builds tab

BuildsTab::BuildsTab(ApiClient* api, std::string deploymentId, bool isAdmin, AppEnv env,
                     QWidget* parent)
    : QWidget(parent),
      api_(api),
      deploymentId_(std::move(deploymentId)),
      isAdmin_(isAdmin),
      env_(std::move(env)) {
  setObjectName("buildsTab");
  col_ = new QVBoxLayout(this);
  col_->setContentsMargins(0, 0, 0, 0);
  // Comes last because refresh() already clears and fills col_.
  refresh();
}

// The spinner appears when no list is held, which is at the first load and after a failed one.
// Otherwise the old rows stay visible until the answer replaces them.
void BuildsTab::refresh() {
  if (!builds_) {
    clearLayout(col_);
    col_->addWidget(tabSpinner(this));
  }
  loads_.start(this, api_->listDeploymentBuilds(deploymentId_),
               [this](ApiResult<std::vector<ImageBuild>> r) { present(std::move(r)); });
}

void BuildsTab::present(ApiResult<std::vector<ImageBuild>> r) {
  clearLayout(col_);
  if (!r) {
    // Dropping the old list makes the next refresh() show the spinner in place of this error text.
    builds_.reset();
    col_->addWidget(
        tabStateText("Could not load builds: " + deploymentFailureText(r.error()), this));
    return;
  }
  builds_ = *r;
  if (r->empty()) {
    col_->addWidget(tabStateText("No image builds for this deployment.", this));
    return;
  }
  auto* content = new QWidget;
  auto* list = new QVBoxLayout(content);
  list->setContentsMargins(0, 0, 0, 4);
  list->setSpacing(0);
  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(16, 4, 8, 0);
  bar->addStretch(1);
  auto* again = iconButton(Icon::refresh, "Refresh", content);
  connect(again, &QToolButton::clicked, this, [this] { refresh(); });
  bar->addWidget(again);
  list->addLayout(bar);
  for (const auto& b : *r) {
    auto* row = new LaidOutButton(content);
    row->setObjectName("buildRow");
    row->setProperty("variant", "text");
    row->setFlat(true);
    row->setMinimumHeight(56);
    row->setCursor(Qt::PointingHandCursor);
    // The text lives in child labels and the button itself has none, so a screen reader would
    // otherwise find no name.
    row->setAccessibleName(qs(buildRowTitle(b)));
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(16, 6, 16, 6);
    h->setSpacing(14);
    auto* icon = new QLabel(row);
    icon->setPixmap(iconPixmap(Icon::layers, QColor::fromRgba(phaseColor(b.status)), 22, false,
                               devicePixelRatioF()));
    h->addWidget(icon);
    auto* text = new QVBoxLayout;
    text->setSpacing(2);
    text->addWidget(deploymentText(qs(buildRowTitle(b)), row, AppText::base(14, 500)));
    text->addWidget(deploymentText(qs(buildRowSubtitle(b)), row, AppText::bodySmall(), "muted"));
    h->addLayout(text, 1);
    auto* chevron = new QLabel(row);
    chevron->setPixmap(iconPixmap(Icon::chevronRight, AppTheme::scheme().onSurfaceVariant, 20,
                                  false, devicePixelRatioF()));
    h->addWidget(chevron);
    // Lets clicks and hovering over the labels pass through to the row, so the whole row acts as
    // one button.
    for (auto* l : row->findChildren<QLabel*>()) l->setAttribute(Qt::WA_TransparentForMouseEvents);
    // A copy for the click handler, since b refers into an answer that does not outlive this call.
    ImageBuild build = b;
    connect(row, &QPushButton::clicked, this, [this, build] { open(build); });
    list->addWidget(row);
  }
  list->addStretch(1);
  col_->addWidget(scrolling(content, this));
}

// Does nothing when the tab is not inside a Navigator.
void BuildsTab::open(const ImageBuild& build) {
  Navigator* nav = Navigator::of(this);
  if (!nav) return;
  // The tab may be destroyed while the log screen covers it; the QPointer then turns null and the
  // callback does nothing.
  QPointer<BuildsTab> self(this);
  // A build can be cancelled from the log screen or finish while it is open, so the rows are
  // loaded again on the way back.
  nav->push(new BuildLogsScreen(api_, build, isAdmin_, env_), [self](std::optional<QVariant>) {
    if (self) self->refresh();
  });
}

// ---- Drift tab

DriftTab::DriftTab(ApiClient* api, std::string deploymentId, AppEnv env, QWidget* parent)
    : QWidget(parent), api_(api), deploymentId_(std::move(deploymentId)), env_(std::move(env)) {
  setObjectName("driftTab");
  auto* content = new QWidget;
  auto* col = new QVBoxLayout(content);
  col->setContentsMargins(16, 12, 16, 16);
  col->setSpacing(12);
  auto* row = new QHBoxLayout;
  row->addWidget(deploymentText("Compares what's running against the current revision, the "
                                "Compose file, and (for Git-linked files) the tracked branch.",
                                content, AppText::bodySmall(), "muted"),
                 1);
  button_ = new QPushButton("Check for drift", content);
  button_->setObjectName("checkDrift");
  button_->setProperty("variant", "filled");
  connect(button_, &QPushButton::clicked, this, [this] { check(); });
  row->addWidget(button_);
  col->addLayout(row);
  // The results get a layout of their own, so clearing them leaves the explanation and the button
  // alone.
  result_ = new QVBoxLayout;
  col->addLayout(result_);
  col->addStretch(1);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(scrolling(content, this));
}

// The button stays enabled, so a second check can start while one runs. Until an answer arrives
// report() still returns the previous report, although the spinner has replaced it on screen;
// checking() tells the two states apart.
void DriftTab::check() {
  checking_ = true;
  button_->setText("Check again");
  clearLayout(result_);
  resultWidget_ = new Spinner(24, 3);
  result_->addWidget(resultWidget_, 0, Qt::AlignLeft);
  // Qt does not show a child at once when it is added to a parent that is already visible.
  resultWidget_->show();
  // A newer check replaces this one.
  checks_.start(this, api_->getDeploymentDrift(deploymentId_), [this](ApiResult<DriftReport> r) {
    checking_ = false;
    clearLayout(result_);
    if (!r) {
      // Without this, report() would go on offering the earlier result beside the failure message.
      report_.reset();
      resultWidget_ = deploymentText("Drift check failed: " + deploymentFailureText(r.error()),
                                     nullptr, AppText::base(14), "error");
      result_->addWidget(resultWidget_);
      resultWidget_->show();
      return;
    }
    report_ = *r;
    showReport();
  });
}

// Needs report_ to hold a value; check() stores it just before the call.
void DriftTab::showReport() {
  const DriftReport& rep = *report_;
  auto* view = new QWidget;
  view->setObjectName("driftReport");
  auto* col = new QVBoxLayout(view);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(10);
  // The headline uses the report's own overall flag and does not work it out from the three
  // sections below.
  auto* head = deploymentText(rep.drifted ? "Drift detected" : "No drift \u2014 everything matches",
                              view, AppText::titleMedium());
  head->setStyleSheet(
      QString("color: %1;")
          .arg(cssColor(QColor::fromRgba(rep.drifted ? kWarningColor : kHealthyColor))));
  col->addWidget(head);
  col->addWidget(deploymentText("Checked " + qs(formatTimestamp(rep.checkedAt)), view,
                                AppText::bodySmall(), "muted"));
  // Adds a card with icon and title to the report and returns the card's inner layout for the
  // caller to fill. It captures locals by reference, so it must not outlive this function.
  auto section = [&](const QString& title, bool drifted) {
    auto* card = makeCard(view);
    auto* c = new QVBoxLayout(card);
    c->setContentsMargins(14, 12, 14, 12);
    c->setSpacing(6);
    auto* h = new QHBoxLayout;
    auto* icon = new QLabel(card);
    icon->setPixmap(iconPixmap(drifted ? Icon::warning : Icon::checkCircle,
                               QColor::fromRgba(drifted ? kWarningColor : kHealthyColor), 18, false,
                               view->devicePixelRatioF()));
    h->addWidget(icon);
    h->addWidget(deploymentText(title, card, AppText::titleSmall()), 1);
    c->addLayout(h);
    col->addWidget(card);
    return c;
  };
  auto* cfg = section("Configuration", rep.config.drifted);
  cfg->addWidget(deploymentText(
      rep.config.drifted
          ? qs(rep.config.reason)
          : QString("Revision %1 matches the current definition.").arg(rep.config.deployedRevision),
      view, AppText::base(14)));
  // Without stored content of the deployed revision there is nothing to compare, so the button is
  // left out.
  if (!rep.config.deployedContent.empty()) {
    auto* cmp = new QPushButton("Compare deployed vs current", view);
    cmp->setProperty("variant", "text");
    // The click handler gets its own copies, because a later check replaces or resets report_.
    QString dep = qs(rep.config.deployedContent), cur = qs(rep.config.currentContent);
    connect(cmp, &QPushButton::clicked, this, [this, dep, cur] { showSideBySide(this, dep, cur); });
    cfg->addWidget(cmp, 0, Qt::AlignLeft);
  }
  // The section is left out altogether when the report has no Git part, as for a Compose file that
  // is not linked to Git.
  if (rep.git) {
    const GitDrift& g = *rep.git;
    auto* git = section("Git (" + qs(g.ref) + ")", g.drifted);
    // An error here means the branch could not be checked, so it stands in for the headline and
    // all commit lines.
    if (!g.error.empty()) {
      git->addWidget(deploymentText("Couldn't check: " + qs(g.error), view, AppText::base(14)));
    } else {
      // The clock is read once so that all commit lines are measured against the same moment. It
      // comes from env_, which lets a test supply the time.
      Instant now = env_.now();
      git->addWidget(deploymentText(qs(gitDriftHeadline(g)), view, AppText::base(14)));
      git->addWidget(commitSummaryLine("Deployed", g.deployedCommit, g.deployedCommitInfo,
                                       g.deployedAt, now, view));
      // Without drift the deployed commit is enough. The latest commit carries no deployment time,
      // hence the nullopt.
      if (g.drifted)
        git->addWidget(commitSummaryLine("Latest", g.latestCommit, g.latestCommitInfo, std::nullopt,
                                         now, view));
      if (!g.commitsBehind.empty())
        git->addWidget(
            commitsBehindList(g.commitsBehind, g.moreCommitsBehind, "Not deployed yet", now, view));
      // Weaker than g.error: the comparison stands and its lines are shown, with a note that
      // commit details are missing.
      if (!g.detailError.empty())
        git->addWidget(deploymentText("Commit details unavailable: " + qs(g.detailError), view,
                                      AppText::bodySmall(), "muted"));
    }
  }
  auto* rt = section("Running containers", rep.runtime.drifted);
  if (!rep.runtime.drifted)
    rt->addWidget(deploymentText("Every expected container is running with the expected image.",
                                 view, AppText::base(14)));
  // Runs whether or not the section drifted, so any lines the report yields appear below the
  // all-is-well sentence too.
  for (const auto& line : runtimeDriftLines(rep.runtime))
    rt->addWidget(deploymentText(qs(line), view, AppText::base(14)));
  // The container state comes from an inventory with its own time, which can be older than the
  // check: a check at 10:05:00 may rest on an inventory from 10:04:40.
  if (rep.runtime.inventoryAt)
    rt->addWidget(deploymentText("Container inventory as of " +
                                     qs(formatTimestamp(*rep.runtime.inventoryAt)) +
                                     " (reported by the server's agent).",
                                 view, AppText::bodySmall(), "muted"));
  resultWidget_ = view;
  result_->addWidget(view);
  view->show();
}

}  // namespace vl::app
