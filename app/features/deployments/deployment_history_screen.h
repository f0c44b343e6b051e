#pragma once
// The "History" tab: the deployments the server knows, newest first, filtered
// by environment, status, search text and whether removed ones are included;
// a row opens the deployment's status screen, and coming back reloads.

#include <QAbstractListModel>
#include <QListView>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <optional>
#include <vector>

#include "app/core/api_client.h"
#include "app/core/deployment_view.h"
#include "app/features/app_env.h"
#include "app/widgets/deployment_widgets.h"

namespace vl::app {

class HistoryModel : public QAbstractListModel {
 public:
  using QAbstractListModel::QAbstractListModel;
  void setRows(std::vector<DeploymentSummary> rows);
  const std::vector<DeploymentSummary>& rows() const { return rows_; }
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;

 private:
  std::vector<DeploymentSummary> rows_;
};

// Paints a history row: title with the phase pill and tags, the server line,
// the detail line, and the health badge (or the phase before a revision).
class HistoryDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* p, const QStyleOptionViewItem& o, const QModelIndex& i) const override;
  QSize sizeHint(const QStyleOptionViewItem& o, const QModelIndex& i) const override;
};

class DeploymentHistoryScreen : public QWidget {
 public:
  DeploymentHistoryScreen(ApiClient* api, bool isAdmin, AppEnv env = {}, QWidget* parent = nullptr);

  void refresh();
  void open(const DeploymentSummary& summary);
  const HistoryFilters& filters() const { return filters_; }
  bool loading() const { return loading_; }
  const HistoryModel* model() const { return model_; }
  QListView* list() const { return list_; }
  FilterSearchField* searchField() const { return search_; }
  FilterDropdown* environmentFilter() const { return env_; }
  FilterDropdown* statusFilter() const { return status_; }
  Chip* includeRemovedChip() const { return removed_; }
  QToolButton* refreshButton() const { return refresh_; }
  // The text of the state shown instead of the list ("" when the list shows).
  QString stateText() const;
  QString limitNote() const { return note_->isHidden() ? QString() : note_->text(); }

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  ApiClient* api_;
  bool isAdmin_;
  AppEnv appEnv_;
  HistoryFilters filters_;
  uint64_t ticket_ = 0;
  bool started_ = false, loading_ = false;
  FilterSearchField* search_;
  FilterDropdown* env_;
  FilterDropdown* status_;
  Chip* removed_;
  QToolButton* refresh_;
  QStackedWidget* stack_;
  QLabel* state_;
  HistoryModel* model_;
  QListView* list_;
  QLabel* note_;
};

}  // namespace vl::app
