#include "app/widgets/data_table.h"

#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>

namespace vl::app {

DataTable::DataTable(QWidget* parent) : QTableView(parent) {
  setObjectName("dataTable");
  setShowGrid(false);
  setWordWrap(false);
  setMouseTracking(true);
  setAlternatingRowColors(false);
  setSelectionMode(QAbstractItemView::NoSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setFocusPolicy(Qt::NoFocus);
  verticalHeader()->hide();
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  verticalHeader()->setDefaultSectionSize(48);
  horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  horizontalHeader()->setHighlightSections(false);
  horizontalHeader()->setMinimumSectionSize(40);
  horizontalHeader()->setFixedHeight(40);
  setTextElideMode(Qt::ElideRight);
}

void DataTable::setRowHeight(int px) {
  verticalHeader()->setDefaultSectionSize(px);
}

int DataTable::fullHeight() const {
  int h = horizontalHeader()->isVisible() ? horizontalHeader()->height() : 0;
  if (model()) h += verticalHeader()->defaultSectionSize() * model()->rowCount(rootIndex());
  if (horizontalScrollBar()->isVisible()) h += horizontalScrollBar()->height();
  return h + 2 * frameWidth();
}

void DataTable::mousePressEvent(QMouseEvent* e) {
  lastPress_ = e->position().toPoint();
  QTableView::mousePressEvent(e);
}

QRect cellIconRect(const QRect& cell, int i) {
  return QRect(cell.left() + 8 + i * 32, cell.center().y() - 14, 28, 28);
}

void paintCellIcons(QPainter* p, const QRect& cell, const std::vector<CellIcon>& icons) {
  for (size_t i = 0; i < icons.size(); ++i)
    p->drawPixmap(cellIconRect(cell, static_cast<int>(i)).adjusted(5, 5, -5, -5),
                  iconPixmap(icons[i].icon, icons[i].color, 18));
}

int cellIconAt(const QRect& cell, QPoint pos, int count) {
  for (int i = 0; i < count; ++i)
    if (cellIconRect(cell, i).contains(pos)) return i;
  return -1;
}

}  // namespace vl::app
