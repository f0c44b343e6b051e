#pragma once
// The Git report's by-deployment view: a list that paints every row and lays
// an expandable tile over each open one. GUI thread only; the list owns its
// model, delegate and open tiles.

#include <QAbstractListModel>
#include <QFrame>
#include <QListView>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <functional>
#include <string>
#include <vector>

#include "app/core/git_report_view.h"

namespace vl::app {

class GitReportTile : public QFrame {
 public:
  GitReportTile(const GitReportRow& row, bool expanded, Instant now,
                std::function<void(bool)> onExpanded, std::function<void()> onOpen,
                QWidget* parent = nullptr);
  const GitReportRow& row() const { return row_; }
  bool expanded() const { return expanded_; }
  void setExpanded(bool on);
  QPushButton* openButton() const { return open_; }

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  GitReportRow row_;
  bool expanded_;
  std::function<void(bool)> onExpanded_;
  QWidget* header_;
  QWidget* details_;
  QPushButton* open_;
};

// The by-deployment list: every filtered row painted from this model; an open
// row is a GitReportTile laid over its place, so only open rows are widgets.
class GitReportListModel : public QAbstractListModel {
 public:
  GitReportListModel(std::vector<GitReportRow> rows, Instant now, QObject* parent)
      : QAbstractListModel(parent), rows_(std::move(rows)), now_(now) {}
  const std::vector<GitReportRow>& rows() const { return rows_; }
  const GitReportRow* rowAt(int row) const;
  Instant now() const { return now_; }
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;

 private:
  std::vector<GitReportRow> rows_;
  Instant now_;
};

// Paints a closed row as the tile's header reads; an open row takes its tile's height.
class GitReportListDelegate : public QStyledItemDelegate {
 public:
  explicit GitReportListDelegate(QListView* view) : QStyledItemDelegate(view), view_(view) {}
  void paint(QPainter* p, const QStyleOptionViewItem& o, const QModelIndex& i) const override;
  QSize sizeHint(const QStyleOptionViewItem& o, const QModelIndex& i) const override;
  static int closedHeight(const GitReportRow& row);

 private:
  QListView* view_;
};

class GitReportList : public QListView {
 public:
  // `onOpenDeployment` runs for a tile's "Open deployment"; `onExpanded` when
  // a row opens or closes.
  GitReportList(std::vector<GitReportRow> rows, Instant now,
                std::function<void(const GitReportRow&)> onOpenDeployment,
                std::function<void(const std::string&, bool)> onExpanded,
                QWidget* parent = nullptr);
  GitReportListModel* reportModel() const { return model_; }
  void setExpanded(int row, bool on);
  // The open tile of `row`, or none.
  GitReportTile* tileAt(int row) const;
  std::vector<GitReportTile*> openTiles() const;

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  GitReportListModel* model_;
  std::function<void(const GitReportRow&)> onOpenDeployment_;
  std::function<void(const std::string&, bool)> onExpanded_;
};

}  // namespace vl::app
