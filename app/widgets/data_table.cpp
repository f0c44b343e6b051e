/*
 * Sets up a read-only table view that shades the row under the pointer, and supplies the helpers
 * that paint icons and status pills into cells. Mouse moves set the hovered row, a change repaints
 * the viewport, and the paint handler lays the shade down before the cells are drawn. The icon
 * helpers share one rectangle function, so what is painted and what a press hits stay in step.
 */
#include "app/widgets/data_table.h"

#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>

#include "app/widgets/painted.h"
#include "app/widgets/theme.h"

namespace vl::app {

DataTable::DataTable(QWidget* parent) : QTableView(parent) {
  setObjectName("dataTable");
  setShowGrid(false);
  setWordWrap(false);
  // Without tracking, move events arrive only while a button is held, and the shade would not
  // follow the pointer.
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

void DataTable::mousePressEvent(QMouseEvent* e) {
  // Stored before the base class runs, because that emits the press signals whose handlers may ask
  // for lastPress().
  lastPress_ = e->position().toPoint();
  QTableView::mousePressEvent(e);
}

void DataTable::mouseMoveEvent(QMouseEvent* e) {
  setHoveredRow(rowAt(e->position().toPoint().y()));
  QTableView::mouseMoveEvent(e);
}

void DataTable::leaveEvent(QEvent* e) {
  setHoveredRow(-1);
  QTableView::leaveEvent(e);
}

void DataTable::setHoveredRow(int row) {
  // Moves within one row cause no repaint. A real change repaints the whole viewport, which covers
  // both the old row and the new one.
  if (row == hoveredRow_) return;
  hoveredRow_ = row;
  viewport()->update();
}

void DataTable::paintEvent(QPaintEvent* e) {
  // The whole row under the pointer, under its cells (which draw no hover of their own).
  if (hoveredRow_ >= 0 && hoveredRow_ < model()->rowCount()) {
    // The row is checked against the model first, since it may have shrunk since the last mouse
    // move. This painter must end with the block, because the base class opens its own on the same
    // viewport.
    QPainter p(viewport());
    const QRect row(0, rowViewportPosition(hoveredRow_), viewport()->width(),
                    rowHeight(hoveredRow_));
    p.fillRect(row, withAlpha(AppTheme::scheme().onSurface, 0.05));
  }
  QTableView::paintEvent(e);
}

// Slots are 32 px apart and 28 wide: in a cell starting at x = 100, icon 1 starts at 100 + 8 + 32
// = 140.
QRect cellIconRect(const QRect& cell, int i) {
  return QRect(cell.left() + 8 + i * 32, cell.center().y() - 14, 28, 28);
}

void paintCellIcons(QPainter* p, const QRect& cell, const std::vector<CellIcon>& icons) {
  for (size_t i = 0; i < icons.size(); ++i)
    p->drawPixmap(cellIconRect(cell, static_cast<int>(i)).adjusted(5, 5, -5, -5),
                  iconPixmap(icons[i].icon, icons[i].color, 18));
}

// The gaps belong to no icon: icon 0 covers 8 to 35 px from the cell's left edge and icon 1 starts
// at 40, so a press at 37 gives -1. `count` should match the number of icons painted.
int cellIconAt(const QRect& cell, QPoint pos, int count) {
  for (int i = 0; i < count; ++i)
    if (cellIconRect(cell, i).contains(pos)) return i;
  return -1;
}

void paintCellPill(QPainter* p, const QRect& cell, const StatusLabel& status) {
  QColor tone = toneQColor(status.tone);
  QFont f = AppText::base(12, 600);
  QFontMetrics fm(f);
  QString label = QString::fromStdString(status.label);
  // Padding 8, dot 6, gap 6, the text, then 10 and 4 at the right: a 60 px label makes a 94 px
  // pill. In a narrow cell the pill is capped and the label elided.
  int w = 8 + 6 + 6 + fm.horizontalAdvance(label) + 10 + 4, h = fm.height() + 4;
  QRect r(cell.left() + 8, cell.center().y() - h / 2, std::min(w, cell.width() - 8), h);
  p->save();
  p->setRenderHint(QPainter::Antialiasing);
  p->setPen(QPen(withAlpha(tone, 0.35), 1));
  p->setBrush(withAlpha(tone, 0.12));
  p->drawRoundedRect(QRectF(r).adjusted(0.5, 0.5, -0.5, -0.5), h / 2.0, h / 2.0);
  p->setPen(Qt::NoPen);
  p->setBrush(tone);
  p->drawEllipse(QRectF(r.left() + 8, r.center().y() - 2.5, 6, 6));
  QColor text = tone;
  // Moves each channel a quarter of the way to white, so 0.2 becomes 0.4, which sets the label off
  // from the dot.
  text = QColor::fromRgbF(text.redF() + (1 - text.redF()) * 0.25,
                          text.greenF() + (1 - text.greenF()) * 0.25,
                          text.blueF() + (1 - text.blueF()) * 0.25);
  p->setPen(text);
  p->setFont(f);
  p->drawText(r.adjusted(20, 0, -10, 0), Qt::AlignVCenter | Qt::AlignLeft,
              fm.elidedText(label, Qt::ElideRight, r.width() - 26));
  p->restore();
}

}  // namespace vl::app
