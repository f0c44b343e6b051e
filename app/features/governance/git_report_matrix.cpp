/*
 * Draws a grid of apps against environments and opens a dialog with the details behind a cell. The
 * matrix keeps its apps and environments and builds one of two pages from them, a table when it is
 * wide or cards when it is narrow; rebuild() swaps the pages when a resize crosses the limit. A
 * click travels from EnvironmentCell through the callback given at build time to showCell(), which
 * looks up the previous environment for the comparison and opens CellDetailsDialog. From there the
 * chosen row goes out through the owner's onOpen callback.
 */
#include "app/features/governance/git_report_matrix.h"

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
#include "app/widgets/deployment_widgets.h"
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

namespace {

// The narrowest width in pixels that gets the table: 720 does, 719 gets the cards.
constexpr int kTableMinWidth = 720;

// A status not named here falls through to the warning icon, so an unfamiliar one still shows as
// something to look at.
Icon cellIcon(const std::string& status) {
  if (status == "up_to_date") return Icon::checkCircle;
  if (status == "pending") return Icon::hourglass;
  if (status == "error") return Icon::errorCircle;
  if (status == "not_deployed") return Icon::removeCircle;
  return Icon::warning;
}

}  // namespace

// ---- Matrix cells

EnvironmentCell::EnvironmentCell(const GitReportApp& app, const std::string& environment,
                                 std::function<void()> onTap, QWidget* parent)
    : QFrame(parent) {
  setObjectName("environmentCell");
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(10, 8, 10, 8);
  col->setSpacing(3);
  const GitReportRow* rep = app.representative(environment);
  // Without a row for this environment the cell ends here with onTap_ still empty.
  // mouseReleaseEvent() tests that, so the cell neither reacts to clicks nor shows a hand.
  if (!rep) {
    col->addWidget(text("\u2014 not deployed", this, AppText::base(13), "muted"));
    col->addStretch(1);
    return;
  }
  onTap_ = std::move(onTap);
  setCursor(Qt::PointingHandCursor);
  const StatusTone tone = gitCellTone(rep->status);
  if (tone != StatusTone::healthy) {
    QColor bg = toneQColor(tone);
    bg.setAlphaF(0.06);
    // HexArgb keeps the alpha; the default name() writes only red, green and blue and would give a
    // solid background.
    setStyleSheet("#environmentCell { background: " + bg.name(QColor::HexArgb) + "; }");
  }
  auto* top = new QHBoxLayout;
  top->setSpacing(6);
  auto* icon = new QLabel(this);
  icon->setPixmap(
      iconPixmap(cellIcon(rep->status), toneQColor(tone), 16, false, devicePixelRatioF()));
  top->addWidget(icon);
  top->addWidget(
      mono(rep->deployedCommit.empty() ? "nothing yet" : shortCommit(rep->deployedCommit), this));
  top->addStretch(1);
  col->addLayout(top);
  if (rep->deployedAt)
    col->addWidget(
        text("deployed " + formatTimestamp(*rep->deployedAt), this, AppText::bodySmall(), "muted"));
  col->addWidget(toned(cellStatusText(*rep), this, tone, AppText::base(13)));
  const size_t n = app.rowsByEnvironment.get(environment)->size();
  // The cell describes one representative row, so from two rows on the count tells that there are
  // more behind it. The warning wording is used only when serversDiffer() says so; a single row
  // gets no line.
  if (n >= 2) {
    if (app.serversDiffer(environment))
      col->addWidget(toned(std::to_string(n) + " servers \u00b7 on different commits", this,
                           StatusTone::warning, AppText::bodySmall()));
    else
      col->addWidget(text(std::to_string(n) + " servers", this, AppText::bodySmall(), "muted"));
  }
  col->addStretch(1);
}

void EnvironmentCell::mouseReleaseEvent(QMouseEvent* e) {
  QFrame::mouseReleaseEvent(e);
  // The widget that was pressed also gets the release, even when the pointer has left it, so the
  // rect() test lets a user cancel by dragging away.
  if (onTap_ && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) onTap_();
}

namespace {

QWidget* latestCell(const GitReportApp& app, QWidget* parent) {
  auto* w = new QWidget(parent);
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(10, 8, 10, 8);
  col->setSpacing(2);
  const auto latest = app.latestByRef();
  if (latest.empty()) col->addWidget(new QLabel("\u2014", w));
  // One line for each ref, because an app can be deployed from more than one and each has its own
  // latest commit.
  for (const auto& [ref, row] : latest) {
    auto* line = new QHBoxLayout;
    line->setSpacing(0);
    line->addWidget(new QLabel(qs(ref) + "  ", w));
    line->addWidget(mono(first7(row.latestCommit), w));
    line->addStretch(1);
    col->addLayout(line);
    if (row.latestCommitInfo)
      col->addWidget(text("committed " + formatTimestamp(row.latestCommitInfo->date), w,
                          AppText::bodySmall(), "muted"));
  }
  col->addStretch(1);
  return w;
}

}  // namespace

// ---- Cell details

CellDetailsDialog::CellDetailsDialog(QWidget* parent, const GitReportApp& app,
                                     const std::string& environment,
                                     std::optional<std::string> previous, Instant now,
                                     std::function<void(const GitReportRow&)> onOpen)
    : AppDialog(parent, qs(app.name + " \u00b7 " + envLabel(environment))) {
  setObjectName("cellDetails");
  auto* body = new QWidget;
  body->setFixedWidth(552);
  auto* col = new QVBoxLayout(body);
  col->setContentsMargins(0, 0, 8, 0);
  col->setSpacing(8);
  const std::vector<GitReportRow>* rows = app.rowsByEnvironment.get(environment);
  const std::vector<GitReportRow> empty;
  if (!rows) rows = &empty;
  QPointer<CellDetailsDialog> self(this);
  for (const auto& row : *rows) {
    auto* line = new QHBoxLayout;
    std::vector<std::string> parts;
    if (!row.serverName.empty()) parts.push_back("On " + row.serverName);
    parts.push_back(row.repository + " @ " + row.ref);
    std::string joined;
    for (auto& p : parts) joined += (joined.empty() ? "" : " \u00b7 ") + p;
    line->addWidget(text(joined, body, AppText::bodySmall(), "muted"), 1);
    line->addWidget(new StatusPill(qs(cellStatusText(row)), gitCellTone(row.status), body));
    col->addLayout(line);
    if (!row.error.empty()) {
      col->addWidget(text("Couldn't check: " + row.error, body, AppText::base(13)));
    } else {
      col->addWidget(commitSummaryLine("Deployed", row.deployedCommit, row.deployedCommitInfo,
                                       row.deployedAt, now, body));
      if (row.isBehind())
        col->addWidget(commitSummaryLine("Latest", row.latestCommit, row.latestCommitInfo,
                                         std::nullopt, now, body));
    }
    auto* open = new QPushButton("Open deployment", body);
    open->setProperty("variant", "text");
    // The dialog is answered before onOpen runs. The captures are copies, because the click comes
    // after the constructor has returned and its references may be gone.
    connect(open, &QPushButton::clicked, this, [this, row, onOpen] {
      answer(true);
      if (onOpen) onOpen(row);
    });
    col->addWidget(open, 0, Qt::AlignLeft);
    col->addWidget(makeDivider(body));
  }
  const GitReportRow* first = app.representative(environment);
  // The comparison needs a row on both sides: no previous environment, or one where the app has no
  // row, leaves it out. With commits it becomes a list under the diff's title; without them the
  // diff's own sentence is shown.
  if (first && previous) {
    if (const GitReportRow* p = app.representative(*previous)) {
      const PromotionDiff d =
          gitPromotionDiff(*p, envLabel(*previous), *first, envLabel(environment));
      if (!d.commits.empty())
        col->addWidget(commitsBehindList(d.commits, false, qs(d.title), now, body));
      else
        col->addWidget(text(d.sentence, body, AppText::base(13)));
      col->addSpacing(8);
    }
  }
  if (first && !first->commitsBehind.empty()) {
    col->addWidget(commitsBehindList(
        first->commitsBehind, first->moreCommitsBehind,
        qs("On " + first->ref + " but not in " + envLabel(environment)), now, body));
  } else if (first && first->deployedCommitMissing()) {
    col->addWidget(text(gitMissingCommitSentence(first->ref), body, AppText::base(13)));
  }
  col->addStretch(1);
  content()->addWidget(body);
  auto* close = addButton("Close", "filled");
  connect(close, &QPushButton::clicked, this, [this] { answer(false); });
}

// ---- Matrix

GitEnvironmentMatrix::GitEnvironmentMatrix(std::vector<GitReportApp> apps,
                                           std::vector<std::string> environments, Instant now,
                                           std::function<void(const GitReportRow&)> onOpen,
                                           QWidget* parent)
    : QWidget(parent),
      apps_(std::move(apps)),
      environments_(std::move(environments)),
      now_(now),
      onOpen_(std::move(onOpen)) {
  setObjectName("gitMatrix");
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(this);
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  col->addWidget(scroll_);
  rebuild(true);
}

void GitEnvironmentMatrix::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  rebuild(e->size().width() >= kTableMinWidth);
}

void GitEnvironmentMatrix::rebuild(bool table) {
  // Resizing that stays on one side of the limit keeps the current page, along with its scroll
  // position.
  if (table_ == table) return;
  table_ = table;
  // setWidget() deletes the widget it replaces at once, so the old page is taken out first and
  // handed to retireWidget().
  if (QWidget* old = scroll_->takeWidget()) retireWidget(old);
  // The table has fixed header widths and may need to scroll sideways; the cards take the width
  // they are given.
  scroll_->setHorizontalScrollBarPolicy(table ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
  QWidget* w = table ? buildTable() : buildCards();
  scroll_->setWidget(w);
  // A widget set on a scroll area that is already visible stays hidden until it is shown
  // explicitly.
  w->show();
}

QWidget* GitEnvironmentMatrix::buildTable() {
  const auto& s = AppTheme::scheme();
  auto* page = new QWidget;
  page->setObjectName("matrixTable");
  auto* outer = new QVBoxLayout(page);
  outer->setContentsMargins(16, 16, 16, 16);
  auto* grid = new QWidget(page);
  grid->setObjectName("matrixGrid");
  // The grid lines are this background showing through: the layout leaves a 1-pixel margin and
  // 1-pixel gaps, and the cell boxes paint over the rest.
  grid->setStyleSheet("#matrixGrid { background: " + s.outline.name() + "; }");
  auto* g = new QGridLayout(grid);
  g->setContentsMargins(1, 1, 1, 1);
  g->setSpacing(1);
  // Wraps a cell's content in a box with its own background, which hides the grid's line colour.
  // The box also becomes the parent of the content, which the code below creates without one, and
  // so owns it.
  auto cellBox = [&](QWidget* inner, bool header) {
    auto* box = new QFrame(grid);
    box->setObjectName(header ? "matrixHeader" : "matrixCell");
    box->setStyleSheet(
        QString("#%1 { background: %2; }")
            .arg(box->objectName(), (header ? s.surfaceContainerHigh : s.surface).name()));
    auto* l = new QVBoxLayout(box);
    l->setContentsMargins(0, 0, 0, 0);
    inner->setParent(box);
    l->addWidget(inner);
    return box;
  };
  auto headerLabel = [&](const QString& t) {
    auto* l = new QLabel(t);
    l->setFont(AppText::labelLarge());
    l->setContentsMargins(10, 8, 10, 8);
    return l;
  };
  std::vector<QString> headers = {"API", "Latest in Git"};
  for (const auto& e : environments_) headers.push_back(qs(envLabel(e)));
  for (int c = 0; c < static_cast<int>(headers.size()); ++c) {
    auto* box = cellBox(headerLabel(headers[static_cast<size_t>(c)]), true);
    // The header boxes set the least width of their columns. With three environments they add up
    // to 180 + 4 * 190 = 940, more than the 720 that selects the table, so it can scroll sideways.
    box->setFixedWidth(c == 0 ? 180 : 190);
    g->addWidget(box, 0, c);
  }
  for (int r = 0; r < static_cast<int>(apps_.size()); ++r) {
    const GitReportApp& app = apps_[static_cast<size_t>(r)];
    auto* name = new QLabel(qs(app.name));
    name->setFont(AppText::base(14, 500));
    name->setWordWrap(true);
    name->setContentsMargins(10, 8, 10, 8);
    name->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    g->addWidget(cellBox(name, false), r + 1, 0);
    g->addWidget(cellBox(latestCell(app, nullptr), false), r + 1, 1);
    for (int c = 0; c < static_cast<int>(environments_.size()); ++c) {
      const std::string env = environments_[static_cast<size_t>(c)];
      // The callback holds the app's index and a copy of the environment name instead of
      // references to the loop's locals, since the click comes after this function has returned.
      auto* cell = new EnvironmentCell(
          app, env, [this, r, env] { showCell(apps_[static_cast<size_t>(r)], env); });
      g->addWidget(cellBox(cell, false), r + 1, c + 2);
    }
  }
  outer->addWidget(grid, 0, Qt::AlignLeft | Qt::AlignTop);
  outer->addStretch(1);
  return page;
}

QWidget* GitEnvironmentMatrix::buildCards() {
  auto* page = new QWidget;
  page->setObjectName("matrixCards");
  auto* col = new QVBoxLayout(page);
  col->setContentsMargins(16, 16, 16, 16);
  col->setSpacing(12);
  for (size_t i = 0; i < apps_.size(); ++i) {
    const GitReportApp& app = apps_[i];
    QFrame* card = makeCard(page);
    card->setObjectName("matrixCard");
    auto* c = new QVBoxLayout(card);
    c->setContentsMargins(14, 12, 14, 12);
    c->setSpacing(6);
    auto* name = new QLabel(qs(app.name), card);
    name->setFont(AppText::titleSmall());
    c->addWidget(name);
    c->addWidget(latestCell(app, card));
    for (const auto& env : environments_) {
      // A card leaves out the unnamed environment when the app has nothing there; the table cannot
      // do so, since its columns are shared by all the apps.
      if (env.empty() && !app.representative(env)) continue;
      auto* row = new QHBoxLayout;
      auto* label = new QLabel(qs(envLabel(env)), card);
      label->setFixedWidth(96);
      label->setProperty("role", "muted");
      label->setWordWrap(true);
      row->addWidget(label, 0, Qt::AlignTop);
      row->addWidget(new EnvironmentCell(
                         app, env, [this, i, env] { showCell(apps_[i], env); }, card),
                     1);
      c->addLayout(row);
    }
    col->addWidget(card);
  }
  col->addStretch(1);
  return page;
}

void GitEnvironmentMatrix::showCell(const GitReportApp& app, const std::string& environment) {
  auto prev = gitPreviousEnvironment(app, environments_, environment);
  // The dialog calls back through this guard, so no row is opened once the matrix is gone.
  QPointer<GitEnvironmentMatrix> self(this);
  auto open = onOpen_;
  openDialog(new CellDetailsDialog(this, app, environment, prev, now_,
                                   [self, open](const GitReportRow& row) {
                                     if (self && open) open(row);
                                   }),
             {});
}

}  // namespace vl::app
