#include "app/widgets/flow_layout.h"

#include <QWidget>
#include <algorithm>

namespace vl::app {

namespace {

// An item that wraps (a word-wrapped label) at the narrowest width that keeps
// it to the fewest lines it can have within `maxWidth`. Its size hint alone is
// a guess that may be much narrower and taller: a narrow box of two or three
// lines beside its neighbours where one line below them would do.
QSize wrappedSize(const QLayoutItem* item, int maxWidth) {
  const QSize hint = item->sizeHint();
  if (maxWidth <= hint.width()) return {maxWidth, item->heightForWidth(maxWidth)};
  const int fewest = item->heightForWidth(maxWidth);
  int lo = hint.width(), hi = maxWidth;  // fewest lines at hi
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (item->heightForWidth(mid) <= fewest)
      hi = mid;
    else
      lo = mid + 1;
  }
  return {hi, fewest};
}

}  // namespace

FlowLayout::FlowLayout(QWidget* parent, int hSpacing, int vSpacing)
    : QLayout(parent), hSpacing_(hSpacing), vSpacing_(vSpacing) {
  setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) {
  items_.append(item);
}

QLayoutItem* FlowLayout::itemAt(int index) const {
  return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index) {
  return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

void FlowLayout::clear() {
  while (QLayoutItem* item = takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
}

int FlowLayout::heightForWidth(int width) const {
  return place(QRect(0, 0, width, 0), false);
}

QSize FlowLayout::minimumSize() const {
  QSize size;
  for (const QLayoutItem* item : items_) size = size.expandedTo(item->minimumSize());
  const QMargins m = contentsMargins();
  return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize FlowLayout::sizeHint() const {
  // One line of everything; heightForWidth gives the wrapped height.
  int w = 0, h = 0, n = 0;
  for (const QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;
    QSize s = item->sizeHint();
    w += s.width() + (n++ ? hSpacing_ : 0);
    h = std::max(h, s.height());
  }
  const QMargins m = contentsMargins();
  return QSize(w + m.left() + m.right(), h + m.top() + m.bottom());
}

void FlowLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  place(rect, true);
}

int FlowLayout::place(const QRect& rect, bool apply) const {
  const QMargins m = contentsMargins();
  QRect area = rect.adjusted(m.left(), m.top(), -m.right(), -m.bottom());
  int x = area.x(), y = area.y(), lineHeight = 0;
  for (QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;
    QSize s = item->hasHeightForWidth() ? wrappedSize(item, area.width()) : item->sizeHint();
    if (x > area.x() && x + s.width() > area.right() + 1) {
      x = area.x();
      y += lineHeight + vSpacing_;
      lineHeight = 0;
    }
    if (apply)
      item->setGeometry(QRect(QPoint(x, y), QSize(std::min(s.width(), area.width()), s.height())));
    x += s.width() + hSpacing_;
    lineHeight = std::max(lineHeight, s.height());
  }
  return y + lineHeight - rect.y() + m.bottom();
}

}  // namespace vl::app
