/*
 * Shows report rows in a list where a closed row is only painted and an open one is covered by a
 * real widget with the full details. The list's setExpanded() does the switching: it lays a
 * GitReportTile over the row or takes it away, redoes the layout and then tells the owner. The
 * delegate reads that state back through indexWidget(), so it leaves open rows unpainted and takes
 * their height from the tile. A click on a closed row enters at the list; one on an open row's
 * header enters at the tile and reaches the list through a callback.
 */
#include "app/features/governance/git_report_list.h"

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

// ---- Tiles

GitReportTile::GitReportTile(const GitReportRow& row, bool expanded, Instant now,
                             std::function<void(bool)> onExpanded, std::function<void()> onOpen,
                             QWidget* parent)
    : QFrame(parent), row_(row), expanded_(expanded), onExpanded_(std::move(onExpanded)) {
  setObjectName("gitReportTile");
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(16, 10, 16, 10);
  col->setSpacing(4);
  // The clickable part is a widget of its own, so that mouseReleaseEvent() can test a click
  // against its geometry and leave the details below it inert.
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

// Reports through onExpanded_ even when the state does not change. The callback comes last because
// the list answers a close by taking this tile out of its row.
void GitReportTile::setExpanded(bool on) {
  expanded_ = on;
  details_->setVisible(on);
  if (onExpanded_) onExpanded_(on);
}

void GitReportTile::mouseReleaseEvent(QMouseEvent* e) {
  QFrame::mouseReleaseEvent(e);
  // Kept from the list below, which would open the row again.
  e->accept();
  // The position is in tile coordinates, as is header_->geometry(), so the two compare directly. A
  // press dragged off the header before the release does nothing.
  if (e->button() == Qt::LeftButton && header_->geometry().contains(e->position().toPoint()))
    setExpanded(!expanded_);
}

// ---- The by-deployment list

namespace {

// The closed row's geometry, matching the tile's header: margins, the title
// row with its pills, the subtitle and one or two commit lines.
constexpr int kPadX = 16, kPadY = 10, kGap = 4, kTitleH = 24, kSmallH = 16, kLineH = 18;

// A row has two lines only when it was checked without an error and is behind. This must agree
// with the branches in paint(), which draw those lines.
int commitLines(const GitReportRow& row) {
  return row.error.empty() ? (row.isBehind() ? 2 : 1) : 1;
}

}  // namespace

const GitReportRow* GitReportListModel::rowAt(int row) const {
  // An out-of-range row, including the -1 of an invalid index, gives null, so callers test the
  // pointer instead of the range.
  if (row < 0 || row >= rowCount()) return nullptr;
  return &rows_[static_cast<size_t>(row)];
}

int GitReportListModel::rowCount(const QModelIndex& parent) const {
  // Rows have no children: a flat model has to answer 0 for a valid parent, or a view could
  // descend into them.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant GitReportListModel::data(const QModelIndex& index, int role) const {
  const GitReportRow* r = rowAt(index.row());
  if (!r || role != Qt::DisplayRole) return {};
  return qs(r->sourceName.empty() ? r->deploymentId : r->sourceName);
}

// One commit line gives 10 + 24 + 4 + 16 + (4 + 18) + 10 + 1 = 87, two give 109. The final 1 is
// the divider's pixel. paint() steps through the same constants, so a change to one needs the
// other.
int GitReportListDelegate::closedHeight(const GitReportRow& row) {
  const int lines = commitLines(row);
  return kPadY + kTitleH + kGap + kSmallH + lines * (kGap + kLineH) + kPadY + 1;
}

QSize GitReportListDelegate::sizeHint(const QStyleOptionViewItem& o, const QModelIndex& i) const {
  const int width = view_->viewport()->width();
  // An open row is as high as its tile at the viewport's width. A tile whose height depends on its
  // width is asked for that height; the plain size hint serves when there is none or it is not
  // positive.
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
  // One pixel more comes off the bottom for the divider. Of an 87-pixel row 66 are left, just what
  // the title, subtitle and one commit line use: 24 + 4 + 16 + 4 + 18.
  const QRect r = o.rect.adjusted(kPadX, kPadY, -kPadX, -kPadY - 1);
  int y = r.top();

  // Every text is elided and laid out once and kept (keptTextLine): shaping
  // them again on every scroll step was a fifth of a frame.
  QFont tf = AppText::base(15, 500);
  const int cy = y + kTitleH / 2;
  // The name gets at most half the width, so a long one is elided and leaves room for the pills
  // and the gap text.
  const TextLine name = keptTextLine(tf, i.data(Qt::DisplayRole).toString(), r.width() / 2);
  p->setPen(s.onSurface);
  drawTextLine(p, tf, QRect(r.left(), y, name.advance + 1, kTitleH), Qt::AlignVCenter, name);
  int x = r.left() + name.advance + 8;
  x = paintPill(p, x, cy, qs(gitStatusWord(row->status)), toneQColor(gitStatusTone(row->status)));
  if (!row->environment.empty())
    x = paintPill(p, x, cy, qs(envLabel(row->environment)), toneQColor(StatusTone::neutral));
  const std::string gap = gitTileGap(*row, now);
  QFont small = AppText::bodySmall();
  // The pills can run up to or past the right edge; the test keeps a zero or negative width from
  // reaching the text layout.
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
  // A closed row has no index widget, so the cast gives null; the tests for open or closed rely on
  // that.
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
  // Whether a tile exists is what tells an open row from a closed one. A repeated call ends here,
  // before it could build a second tile or notify the owner twice.
  if (!r || (tileAt(row) != nullptr) == on) return;
  const QModelIndex index = model_->index(row);
  if (on) {
    const std::string id = r->deploymentId;
    QPointer<GitReportList> self(this);
    // The callbacks outlive this call, so they hold copies of the row and its id rather than r,
    // which points into the model.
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
    // The tile stands where paint() would have drawn the divider, so it brings its own bottom
    // border.
    tile->setStyleSheet("#gitReportTile { border-bottom: 1px solid " +
                        AppTheme::scheme().outlineVariant.name() + "; }");
    // Without this the tile would inherit the list's pointing hand, although its details are not
    // clickable as a whole; the tile's header sets the hand for itself.
    tile->setCursor(Qt::ArrowCursor);
    setIndexWidget(index, tile);
  } else {
    // Deleted later by the view: its own handler may be running.
    setIndexWidget(index, nullptr);
  }
  // Laying a tile over a row or removing it changes the row's height, and the view asks sizeHint()
  // again only when it redoes the layout.
  doItemsLayout();
  if (onExpanded_) onExpanded_(r->deploymentId, on);
}

void GitReportList::mouseReleaseEvent(QMouseEvent* e) {
  QListView::mouseReleaseEvent(e);
  if (e->button() != Qt::LeftButton) return;
  const QModelIndex i = indexAt(e->position().toPoint());
  // This path only opens rows; an open one is closed from its tile's header.
  if (i.isValid() && !indexWidget(i)) setExpanded(i.row(), true);
}

void GitReportList::resizeEvent(QResizeEvent* e) {
  QListView::resizeEvent(e);
  // Open tiles wrap to the new width, so their rows change height.
  if (!openTiles().empty()) doItemsLayout();
}

}  // namespace vl::app
