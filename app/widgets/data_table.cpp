#include "app/widgets/data_table.h"

#include <QHeaderView>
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

}  // namespace vl::app
