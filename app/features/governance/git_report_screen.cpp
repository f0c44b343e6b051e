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
#include "app/widgets/flow_layout.h"
#include "app/widgets/navigation.h"
#include "app/widgets/scaffold.h"
#include "app/widgets/screen_parts.h"
#include "app/widgets/theme.h"

namespace vl::app {

namespace {

constexpr int kTableMinWidth = 720;

std::string envLabel(std::string_view e) {
  return environmentLabel(e);
}

QLabel* text(const std::string& t, QWidget* parent, const QFont& font, const char* role = nullptr) {
  return deploymentText(qs(t), parent, font, role);
}

QLabel* toned(const std::string& t, QWidget* parent, StatusTone tone, const QFont& font) {
  auto* l = deploymentText(qs(t), parent, font);
  l->setStyleSheet("color: " + toneQColor(tone).name() + ";");
  return l;
}

QLabel* mono(const std::string& t, QWidget* parent) {
  auto* l = new QLabel(qs(t), parent);
  l->setFont(AppText::mono(12));
  return l;
}

Icon cellIcon(const std::string& status) {
  if (status == "up_to_date") return Icon::checkCircle;
  if (status == "pending") return Icon::hourglass;
  if (status == "error") return Icon::errorCircle;
  if (status == "not_deployed") return Icon::removeCircle;
  return Icon::warning;
}

}  // namespace

// ---- Tiles

GitReportTile::GitReportTile(const GitReportRow& row, bool expanded, Instant now,
                             std::function<void(bool)> onExpanded, std::function<void()> onOpen,
                             QWidget* parent)
    : QFrame(parent), row_(row), expanded_(expanded), onExpanded_(std::move(onExpanded)) {
  setObjectName("gitReportTile");
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(16, 10, 16, 10);
  col->setSpacing(4);
  header_ = new QWidget(this);
  header_->setCursor(Qt::PointingHandCursor);
  auto* hcol = new QVBoxLayout(header_);
  hcol->setContentsMargins(0, 0, 0, 0);
  hcol->setSpacing(4);
  auto* titleRow = new QWidget(header_);
  auto* flow = new FlowLayout(titleRow, 8, 4);
  flow->setContentsMargins(0, 0, 0, 0);
  auto* name = new QLabel(qs(row.sourceName.empty() ? row.deploymentId : row.sourceName), titleRow);
  name->setFont(AppText::base(15, 500));
  flow->addWidget(name);
  flow->addWidget(
      new StatusPill(qs(gitStatusWord(row.status)), gitStatusTone(row.status), titleRow));
  if (!row.environment.empty())
    flow->addWidget(new StatusPill(qs(envLabel(row.environment)), StatusTone::neutral, titleRow));
  const std::string gap = gitTileGap(row, now);
  if (!gap.empty()) flow->addWidget(text(gap, titleRow, AppText::bodySmall(), "muted"));
  hcol->addWidget(titleRow);
  hcol->addWidget(text(gitTileSubtitle(row), header_, AppText::bodySmall(), "muted"));
  if (row.error.empty()) {
    hcol->addWidget(text(gitDeployedLine(row, now), header_, AppText::base(13)));
    if (row.isBehind()) hcol->addWidget(text(gitLatestLine(row, now), header_, AppText::base(13)));
  } else {
    hcol->addWidget(
        toned("Couldn't check: " + row.error, header_, StatusTone::failed, AppText::base(13)));
  }
  col->addWidget(header_);

  details_ = new QWidget(this);
  details_->setObjectName("tileDetails");
  auto* dcol = new QVBoxLayout(details_);
  dcol->setContentsMargins(0, 8, 0, 0);
  dcol->setSpacing(6);
  if (row.pendingRequests > 0)
    dcol->addWidget(text(gitPendingSentence(row.pendingRequests), details_, AppText::base(13)));
  if (row.error.empty()) {
    dcol->addWidget(commitSummaryLine("Deployed", row.deployedCommit, row.deployedCommitInfo,
                                      row.deployedAt, now, details_));
    if (row.isBehind())
      dcol->addWidget(commitSummaryLine("Latest", row.latestCommit, row.latestCommitInfo,
                                        std::nullopt, now, details_));
  }
  if (row.deployedCommitMissing())
    dcol->addWidget(text(gitMissingCommitSentence(row.ref), details_, AppText::base(13)));
  if (!row.commitsBehind.empty())
    dcol->addWidget(commitsBehindList(row.commitsBehind, row.moreCommitsBehind, "Not deployed yet",
                                      now, details_));
  if (!row.detailError.empty())
    dcol->addWidget(text("Commit details unavailable: " + row.detailError, details_,
                         AppText::bodySmall(), "muted"));
  open_ = new QPushButton("Open deployment", details_);
  open_->setProperty("variant", "text");
  connect(open_, &QPushButton::clicked, this, [onOpen = std::move(onOpen)] { onOpen(); });
  dcol->addWidget(open_, 0, Qt::AlignLeft);
  col->addWidget(details_);
  details_->setVisible(expanded_);
}

void GitReportTile::setExpanded(bool on) {
  expanded_ = on;
  details_->setVisible(on);
  if (onExpanded_) onExpanded_(on);
}

void GitReportTile::mouseReleaseEvent(QMouseEvent* e) {
  QFrame::mouseReleaseEvent(e);
  // Kept from the list below, which would open the row again.
  e->accept();
  if (e->button() == Qt::LeftButton && header_->geometry().contains(e->position().toPoint()))
    setExpanded(!expanded_);
}

// ---- The by-deployment list

namespace {

// The closed row's geometry, matching the tile's header: margins, the title
// row with its pills, the subtitle and one or two commit lines.
constexpr int kPadX = 16, kPadY = 10, kGap = 4, kTitleH = 24, kSmallH = 16, kLineH = 18;

int commitLines(const GitReportRow& row) {
  return row.error.empty() ? (row.isBehind() ? 2 : 1) : 1;
}

}  // namespace

const GitReportRow* GitReportListModel::rowAt(int row) const {
  if (row < 0 || row >= rowCount()) return nullptr;
  return &rows_[static_cast<size_t>(row)];
}

int GitReportListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant GitReportListModel::data(const QModelIndex& index, int role) const {
  const GitReportRow* r = rowAt(index.row());
  if (!r || role != Qt::DisplayRole) return {};
  return qs(r->sourceName.empty() ? r->deploymentId : r->sourceName);
}

int GitReportListDelegate::closedHeight(const GitReportRow& row) {
  const int lines = commitLines(row);
  return kPadY + kTitleH + kGap + kSmallH + lines * (kGap + kLineH) + kPadY + 1;
}

QSize GitReportListDelegate::sizeHint(const QStyleOptionViewItem& o, const QModelIndex& i) const {
  const int width = view_->viewport()->width();
  if (QWidget* tile = view_->indexWidget(i)) {
    const int h = tile->hasHeightForWidth() ? tile->heightForWidth(width) : -1;
    return {width, h > 0 ? h : tile->sizeHint().height()};
  }
  auto* m = static_cast<const GitReportListModel*>(i.model());
  const GitReportRow* row = m->rowAt(i.row());
  return {o.rect.width() > 0 ? o.rect.width() : width, row ? closedHeight(*row) : 0};
}

void GitReportListDelegate::paint(QPainter* p, const QStyleOptionViewItem& o,
                                  const QModelIndex& i) const {
  // An open row's tile draws itself.
  if (view_->indexWidget(i)) return;
  auto* m = static_cast<const GitReportListModel*>(i.model());
  const GitReportRow* row = m->rowAt(i.row());
  if (!row) return;
  const auto& s = AppTheme::scheme();
  const Instant now = m->now();
  p->save();
  p->setRenderHint(QPainter::Antialiasing);
  if (o.state & QStyle::State_MouseOver) p->fillRect(o.rect, withAlpha(s.onSurface, 0.04));
  const QRect r = o.rect.adjusted(kPadX, kPadY, -kPadX, -kPadY - 1);
  int y = r.top();

  // Every text is elided and laid out once and kept (keptTextLine): shaping
  // them again on every scroll step was a fifth of a frame.
  QFont tf = AppText::base(15, 500);
  const int cy = y + kTitleH / 2;
  const TextLine name = keptTextLine(tf, i.data(Qt::DisplayRole).toString(), r.width() / 2);
  p->setPen(s.onSurface);
  drawTextLine(p, tf, QRect(r.left(), y, name.advance + 1, kTitleH), Qt::AlignVCenter, name);
  int x = r.left() + name.advance + 8;
  x = paintPill(p, x, cy, qs(gitStatusWord(row->status)), toneQColor(gitStatusTone(row->status)));
  if (!row->environment.empty())
    x = paintPill(p, x, cy, qs(envLabel(row->environment)), toneQColor(StatusTone::neutral));
  const std::string gap = gitTileGap(*row, now);
  QFont small = AppText::bodySmall();
  if (!gap.empty() && x < r.right()) {
    p->setPen(s.onSurfaceVariant);
    drawTextLine(p, small, QRect(x, y, r.right() - x, kTitleH), Qt::AlignVCenter,
                 keptTextLine(small, qs(gap), r.right() - x));
  }
  y += kTitleH + kGap;

  p->setPen(s.onSurfaceVariant);
  drawTextLine(p, small, QRect(r.left(), y, r.width(), kSmallH), Qt::AlignVCenter,
               keptTextLine(small, qs(gitTileSubtitle(*row)), r.width()));
  y += kSmallH + kGap;

  QFont lf = AppText::base(13);
  auto line = [&](const std::string& t, QColor c) {
    p->setPen(c);
    drawTextLine(p, lf, QRect(r.left(), y, r.width(), kLineH), Qt::AlignVCenter,
                 keptTextLine(lf, qs(t), r.width()));
    y += kLineH + kGap;
  };
  if (row->error.empty()) {
    line(gitDeployedLine(*row, now), s.onSurface);
    if (row->isBehind()) line(gitLatestLine(*row, now), s.onSurface);
  } else {
    line("Couldn't check: " + row->error, toneQColor(StatusTone::failed));
  }
  // The divider: the smoothed 1 px line's own footprint (half a pixel either
  // side of the bottom row's top edge, its square cap past the right end)
  // filled as a rectangle; the line stroker colours it pixel by pixel and cost
  // a tenth of a scroll frame.
  const QRect& b = o.rect;
  p->fillRect(QRectF(b.left() - 0.5, b.bottom() - 0.5, b.right() - b.left() + 1, 1.0),
              s.outlineVariant);
  p->restore();
}

GitReportList::GitReportList(std::vector<GitReportRow> rows, Instant now,
                             std::function<void(const GitReportRow&)> onOpenDeployment,
                             std::function<void(const std::string&, bool)> onExpanded,
                             QWidget* parent)
    : QListView(parent),
      onOpenDeployment_(std::move(onOpenDeployment)),
      onExpanded_(std::move(onExpanded)) {
  setObjectName("gitReportList");
  setFrameShape(QFrame::NoFrame);
  setMouseTracking(true);
  setSelectionMode(QAbstractItemView::NoSelection);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setResizeMode(QListView::Adjust);
  setCursor(Qt::PointingHandCursor);
  setStyleSheet("QListView#gitReportList { background: transparent; }");
  viewport()->setAutoFillBackground(false);
  model_ = new GitReportListModel(std::move(rows), now, this);
  setModel(model_);
  setItemDelegate(new GitReportListDelegate(this));
}

GitReportTile* GitReportList::tileAt(int row) const {
  return dynamic_cast<GitReportTile*>(indexWidget(model_->index(row)));
}

std::vector<GitReportTile*> GitReportList::openTiles() const {
  std::vector<GitReportTile*> out;
  for (int k = 0; k < model_->rowCount(); ++k)
    if (GitReportTile* t = tileAt(k)) out.push_back(t);
  return out;
}

void GitReportList::setExpanded(int row, bool on) {
  const GitReportRow* r = model_->rowAt(row);
  if (!r || (tileAt(row) != nullptr) == on) return;
  const QModelIndex index = model_->index(row);
  if (on) {
    const std::string id = r->deploymentId;
    QPointer<GitReportList> self(this);
    GitReportRow copy = *r;
    auto* tile = new GitReportTile(
        copy, true, model_->now(),
        [self, id](bool open) {
          if (!self || open) return;
          // The tile's own header closed it: it goes, the painted row returns.
          for (int k = 0; k < self->model_->rowCount(); ++k)
            if (self->model_->rowAt(k)->deploymentId == id) self->setExpanded(k, false);
        },
        [self, copy] {
          if (self && self->onOpenDeployment_) self->onOpenDeployment_(copy);
        });
    tile->setStyleSheet("#gitReportTile { border-bottom: 1px solid " +
                        AppTheme::scheme().outlineVariant.name() + "; }");
    tile->setCursor(Qt::ArrowCursor);
    setIndexWidget(index, tile);
  } else {
    // Deleted later by the view: its own handler may be running.
    setIndexWidget(index, nullptr);
  }
  doItemsLayout();
  if (onExpanded_) onExpanded_(r->deploymentId, on);
}

void GitReportList::mouseReleaseEvent(QMouseEvent* e) {
  QListView::mouseReleaseEvent(e);
  if (e->button() != Qt::LeftButton) return;
  const QModelIndex i = indexAt(e->position().toPoint());
  if (i.isValid() && !indexWidget(i)) setExpanded(i.row(), true);
}

void GitReportList::resizeEvent(QResizeEvent* e) {
  QListView::resizeEvent(e);
  // Open tiles wrap to the new width, so their rows change height.
  if (!openTiles().empty()) doItemsLayout();
}

// ---- Matrix cells

EnvironmentCell::EnvironmentCell(const GitReportApp& app, const std::string& environment,
                                 std::function<void()> onTap, QWidget* parent)
    : QFrame(parent) {
  setObjectName("environmentCell");
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(10, 8, 10, 8);
  col->setSpacing(3);
  const GitReportRow* rep = app.representative(environment);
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
    connect(open, &QPushButton::clicked, this, [this, row, onOpen] {
      answer(true);
      if (onOpen) onOpen(row);
    });
    col->addWidget(open, 0, Qt::AlignLeft);
    col->addWidget(makeDivider(body));
  }
  const GitReportRow* first = app.representative(environment);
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
  if (table_ == table) return;
  table_ = table;
  if (QWidget* old = scroll_->takeWidget()) retireWidget(old);
  scroll_->setHorizontalScrollBarPolicy(table ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
  QWidget* w = table ? buildTable() : buildCards();
  scroll_->setWidget(w);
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
  grid->setStyleSheet("#matrixGrid { background: " + s.outline.name() + "; }");
  auto* g = new QGridLayout(grid);
  g->setContentsMargins(1, 1, 1, 1);
  g->setSpacing(1);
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
  QPointer<GitEnvironmentMatrix> self(this);
  auto open = onOpen_;
  openDialog(new CellDetailsDialog(this, app, environment, prev, now_,
                                   [self, open](const GitReportRow& row) {
                                     if (self && open) open(row);
                                   }),
             {});
}

// ---- The screen

GitReportScreen::GitReportScreen(ApiClient* api, bool isAdmin, AppEnv env, QWidget* parent)
    : QWidget(parent), api_(api), isAdmin_(isAdmin), appEnv_(std::move(env)) {
  setObjectName("gitReport");
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);
  check_ = new QPushButton("Check now", this);
  check_->setObjectName("checkNow");
  check_->setProperty("variant", "filled");
  check_->setIcon(makeIcon(Icon::sync, AppTheme::scheme().onPrimary, 18));
  connect(check_, &QPushButton::clicked, this, [this] { check(); });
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
  if (started_) return;
  started_ = true;
  check();
}

void GitReportScreen::setByEnvironment(bool on) {
  view_->setSelected(on ? 1 : 0);
}

void GitReportScreen::check() {
  const uint64_t ticket = ++ticket_;
  loading_ = true;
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
  if (report_ && *report_) {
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
  check_->show();
  if (intro_) {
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
  env_->setVisible(!byEnvironment_);
  checked_->setVisible(loaded);
  if (loaded) checked_->setText("Checked " + qs(formatWhen((*report_)->checkedAt, appEnv_.now())));
  rebuildIntro();
  QWidget* body = buildBody();
  if (body_) {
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
  export_->setEnabled(false);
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
  QPointer<GitReportScreen> self(this);
  if (byEnvironment_) {
    auto apps = gitFilteredApps(rows, filters_);
    if (apps.empty()) return emptyView();
    export_->setEnabled(true);
    return new GitEnvironmentMatrix(std::move(apps), gitReportEnvironments(rows), now,
                                    [self](const GitReportRow& r) {
                                      if (self) self->open(r);
                                    });
  }
  auto filtered = gitFilteredRows(rows, filters_);
  if (filtered.empty()) return emptyView();
  export_->setEnabled(true);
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
  filters_.search = search_->text().toStdString();
  const std::string text = byEnvironment_
                               ? gitMatrixCsv(gitFilteredApps(report.deployments, filters_),
                                              gitReportEnvironments(report.deployments))
                               : gitReportCsv(gitFilteredRows(report.deployments, filters_));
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
