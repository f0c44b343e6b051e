#pragma once
// The Kubernetes screens' lists: one view over a model of painted rows (a
// leading icon, a title, a subtitle of one or two lines and a trailing icon or
// text), so an overview of hundreds of objects per kind stays a few widgets.

#include <QAbstractListModel>
#include <QListView>
#include <QStyledItemDelegate>
#include <functional>
#include <optional>
#include <vector>

#include "app/widgets/icons.h"

namespace vl::app {

struct KubeRow {
  QString title, subtitle;
  std::optional<Icon> leading;
  QColor leadingColor;
  // A trailing icon button (its tooltip) or a trailing text; neither when empty.
  std::optional<Icon> trailing;
  QString trailingTip;
  QString trailingText;
  // Whether a tap on the row reacts.
  bool tappable = true;
};

class KubeListModel : public QAbstractListModel {
 public:
  using QAbstractListModel::QAbstractListModel;
  void setRows(std::vector<KubeRow> rows);
  const KubeRow* rowAt(int row) const;
  int rowCount(const QModelIndex& = {}) const override { return static_cast<int>(rows_.size()); }
  QVariant data(const QModelIndex& index, int role) const override;

 private:
  std::vector<KubeRow> rows_;
};

class KubeListView : public QListView {
 public:
  explicit KubeListView(QWidget* parent = nullptr);
  KubeListModel* rows() const { return model_; }
  // A tap on a row: its index and whether it hit the trailing icon.
  std::function<void(int row, bool trailing)> onTap;
  // Grows to show every row (for lists inside a scrolling page).
  void setFitsContent(bool on);
  // The trailing icon's square in the viewport, for `row`.
  QRect trailingRect(int row) const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override;
  bool viewportEvent(QEvent* e) override;

 private:
  int contentHeight() const;
  KubeListModel* model_;
  bool fits_ = false;
};

}  // namespace vl::app
