/*
 * Draws rows of title, subtitle and optional icons or text in a list view, and turns mouse
 * releases into onTap calls. The model holds the rows, the delegate paints them, and the view does
 * hit testing and sizing. Painting, hit testing and sizing share two helpers for row height and
 * icon position, so a change of layout must go through those.
 */
#include "app/features/kubernetes/kube_list.h"

#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>

#include "app/widgets/theme.h"

namespace vl::app {

namespace {

constexpr int kLine = 18;

// Room for 12 above, a 20 high title, the subtitle lines and 12 below, matching what paint()
// draws. No subtitle gives 44; "a\nb" has one line break, so two lines, and gives 24 + 20 + 36 =
// 80.
int rowHeight(const KubeRow& r) {
  int lines = r.subtitle.isEmpty() ? 0 : static_cast<int>(r.subtitle.count('\n')) + 1;
  return 24 + 20 + lines * kLine;
}

// The one place that fixes the icon's area, used for painting, taps, tooltips and menu position.
// In a row from x = 0 to 399 it spans 355 to 386.
QRect trailingIn(const QRect& row) {
  return QRect(row.right() - 44, row.center().y() - 16, 32, 32);
}

class KubeRowDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* p, const QStyleOptionViewItem& o, const QModelIndex& i) const override {
    // The cast relies on the view using KubeListModel directly; a proxy model in between would
    // break it.
    auto* m = static_cast<const KubeListModel*>(i.model());
    const KubeRow* r = m->rowAt(i.row());
    if (!r) return;
    const ColorScheme& s = AppTheme::scheme();
    p->save();
    if ((o.state & QStyle::State_MouseOver) && r->tappable)
      p->fillRect(o.rect, withAlpha(s.onSurface, 0.05));
    int left = o.rect.left() + 16;
    if (r->leading) {
      QColor c = r->leadingColor.isValid() ? r->leadingColor : s.onSurfaceVariant;
      p->drawPixmap(QRect(left, o.rect.center().y() - 12, 24, 24),
                    iconPixmap(*r->leading, c, 24, false, p->device()->devicePixelRatioF()));
      left += 40;
    }
    // The right edge of the text moves left past whatever is drawn there, so title and subtitle
    // are elided before they reach it. A trailing icon takes precedence over trailing text.
    int right = o.rect.right() - 16;
    if (r->trailing) {
      QRect t = trailingIn(o.rect);
      // Six off each side of the 32 square leaves the 20 of the icon; the full square still takes
      // the taps.
      p->drawPixmap(t.adjusted(6, 6, -6, -6), iconPixmap(*r->trailing, s.onSurfaceVariant, 20,
                                                         false, p->device()->devicePixelRatioF()));
      right = t.left() - 8;
    } else if (!r->trailingText.isEmpty()) {
      p->setFont(AppText::labelLarge());
      p->setPen(s.primary);
      int w = p->fontMetrics().horizontalAdvance(r->trailingText);
      p->drawText(QRect(right - w, o.rect.top(), w, o.rect.height()), Qt::AlignVCenter,
                  r->trailingText);
      right -= w + 12;
    }
    int top = o.rect.top() + 12;
    p->setFont(AppText::base(15, 500));
    p->setPen(s.onSurface);
    QRect title(left, top, right - left, 20);
    p->drawText(title, Qt::AlignLeft | Qt::AlignVCenter,
                p->fontMetrics().elidedText(r->title, Qt::ElideRight, title.width()));
    p->setFont(AppText::base(13));
    p->setPen(s.onSurfaceVariant);
    int y = top + 20;
    for (const QString& line : r->subtitle.split('\n')) {
      // Splitting an empty text still yields one empty line, while rowHeight() counts none.
      if (r->subtitle.isEmpty()) break;
      QRect lr(left, y, right - left, kLine);
      p->drawText(lr, Qt::AlignLeft | Qt::AlignVCenter,
                  p->fontMetrics().elidedText(line, Qt::ElideRight, lr.width()));
      y += kLine;
    }
    p->restore();
  }
  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& i) const override {
    auto* m = static_cast<const KubeListModel*>(i.model());
    const KubeRow* r = m->rowAt(i.row());
    return {200, r ? rowHeight(*r) : 48};
  }
};

}  // namespace

void KubeListModel::setRows(std::vector<KubeRow> rows) {
  beginResetModel();
  rows_ = std::move(rows);
  endResetModel();
}

// Callers rely on null for a bad row: an invalid index has row -1, for example after a click below
// the last row. The pointer holds until the next setRows().
const KubeRow* KubeListModel::rowAt(int row) const {
  if (row < 0 || row >= rowCount()) return nullptr;
  return &rows_[static_cast<size_t>(row)];
}

QVariant KubeListModel::data(const QModelIndex& index, int role) const {
  const KubeRow* r = rowAt(index.row());
  if (!r) return {};
  if (role == Qt::DisplayRole) return r->title;
  if (role == Qt::ToolTipRole) return r->subtitle;
  return {};
}

KubeListView::KubeListView(QWidget* parent) : QListView(parent) {
  setObjectName("kubeList");
  model_ = new KubeListModel(this);
  setModel(model_);
  setItemDelegate(new KubeRowDelegate(this));
  setMouseTracking(true);
  setSelectionMode(QAbstractItemView::NoSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setFocusPolicy(Qt::NoFocus);
  setFrameShape(QFrame::NoFrame);
  viewport()->setAutoFillBackground(false);
  setStyleSheet("QListView#kubeList { background: transparent; border: none; }");
  // The size hint depends on the rows, so the layout has to ask again after each reset.
  connect(model_, &QAbstractItemModel::modelReset, this, [this] {
    if (fits_) updateGeometry();
  });
}

// When on, the view takes its full content height and does not scroll by itself, so it can sit in
// a surrounding layout.
void KubeListView::setFitsContent(bool on) {
  fits_ = on;
  setVerticalScrollBarPolicy(on ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);
  setSizePolicy(QSizePolicy::Expanding, on ? QSizePolicy::Fixed : QSizePolicy::Expanding);
  updateGeometry();
}

int KubeListView::contentHeight() const {
  int h = 0;
  for (int i = 0; i < model_->rowCount(); ++i) h += rowHeight(*model_->rowAt(i));
  return h + 2 * frameWidth();
}

QSize KubeListView::sizeHint() const {
  if (!fits_) return QListView::sizeHint();
  return {QListView::sizeHint().width(), contentHeight()};
}

// In viewport coordinates, so it follows scrolling and must be mapped from the viewport, not from
// the view.
QRect KubeListView::trailingRect(int row) const {
  return trailingIn(visualRect(model_->index(row)));
}

void KubeListView::mouseReleaseEvent(QMouseEvent* e) {
  QListView::mouseReleaseEvent(e);
  if (e->button() != Qt::LeftButton) return;
  QModelIndex i = indexAt(e->position().toPoint());
  const KubeRow* r = model_->rowAt(i.row());
  if (!r || !onTap) return;
  // A tap on the icon counts even in a row that is not tappable; elsewhere the row must be
  // tappable.
  bool trailing = r->trailing && trailingRect(i.row()).contains(e->position().toPoint());
  if (!trailing && !r->tappable) return;
  // Nothing touches the row after this call, so the callback may replace the rows.
  onTap(i.row(), trailing);
}

// Shows a tooltip only over a trailing icon. Returning true keeps the default handling from
// showing the subtitle that data() gives as tooltip text.
bool KubeListView::viewportEvent(QEvent* e) {
  if (e->type() == QEvent::ToolTip) {
    auto* h = static_cast<QHelpEvent*>(e);
    QModelIndex i = indexAt(h->pos());
    const KubeRow* r = model_->rowAt(i.row());
    if (r && r->trailing && trailingRect(i.row()).contains(h->pos()))
      QToolTip::showText(h->globalPos(), r->trailingTip, this);
    else
      QToolTip::hideText();
    return true;
  }
  return QListView::viewportEvent(e);
}

}  // namespace vl::app
