#pragma once
// The app's tables: a QTableView over a model, themed once (no grid, rows of
// 48 px, a quiet header, the row under the pointer shaded), so large lists stay one view with
// painted rows instead of a widget per cell.

#include <QTableView>
#include <vector>

#include "app/core/status_format.h"
#include "app/widgets/icons.h"

namespace vl::app {

class DataTable : public QTableView {
 public:
  explicit DataTable(QWidget* parent = nullptr);
  // Sets the row height of every row (the default is 48).
  void setRowHeight(int px);
  // Where in the viewport the last press was (for cells with several icons).
  QPoint lastPress() const { return lastPress_; }
  // The row under the pointer, shaded across all its cells; -1 when none.
  int hoveredRow() const { return hoveredRow_; }

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;

 private:
  void setHoveredRow(int row);
  QPoint lastPress_;
  int hoveredRow_ = -1;
};

// Icon buttons painted in a cell (an actions column): 28 px squares from the
// cell's left edge, 4 px apart, each holding an 18 px icon.
struct CellIcon {
  Icon icon;
  QColor color;
  QString tooltip;
};
QRect cellIconRect(const QRect& cell, int i);
void paintCellIcons(QPainter* p, const QRect& cell, const std::vector<CellIcon>& icons);
// The icon of `count` under `pos`, or -1.
int cellIconAt(const QRect& cell, QPoint pos, int count);

// A status pill painted at the left of a cell (8 px in), vertically centred.
void paintCellPill(QPainter* p, const QRect& cell, const StatusLabel& status);

}  // namespace vl::app
