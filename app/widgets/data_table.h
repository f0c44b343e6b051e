#pragma once
// The app's tables: a QTableView over a model, themed once (no grid, rows of
// 48 px, a quiet header, hover highlight), so large lists stay one view with
// painted rows instead of a widget per cell.

#include <QTableView>

namespace vl::app {

class DataTable : public QTableView {
 public:
  explicit DataTable(QWidget* parent = nullptr);
  // Sets the row height of every row (the default is 48).
  void setRowHeight(int px);
  // The height that shows every row without a scroll bar (for tables inside a
  // scrolling page).
  int fullHeight() const;
};

}  // namespace vl::app
