#pragma once
// The "Git report" tab: what each Git-linked deployment runs against its
// branch, per deployment (expandable tiles) or per environment (the matrix),
// with summary counts, filters, search and the CSV export.

#include <QAbstractListModel>
#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QScrollArea>
#include <QStyledItemDelegate>
#include <QVBoxLayout>
#include <map>
#include <optional>

#include "app/core/api_client.h"
#include "app/core/git_report_view.h"
#include "app/features/app_env.h"
#include "app/widgets/chips.h"
#include "app/widgets/deployment_widgets.h"
#include "app/widgets/navigator.h"
#include "app/widgets/painted.h"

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

// One cell of the matrix: the environment's state for one app; taps show details.
class EnvironmentCell : public QFrame {
 public:
  EnvironmentCell(const GitReportApp& app, const std::string& environment,
                  std::function<void()> onTap, QWidget* parent = nullptr);

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  std::function<void()> onTap_;
};

class CellDetailsDialog : public AppDialog {
 public:
  CellDetailsDialog(QWidget* parent, const GitReportApp& app, const std::string& environment,
                    std::optional<std::string> previous, Instant now,
                    std::function<void(const GitReportRow&)> onOpen);
};

class GitEnvironmentMatrix : public QWidget {
 public:
  GitEnvironmentMatrix(std::vector<GitReportApp> apps, std::vector<std::string> environments,
                       Instant now, std::function<void(const GitReportRow&)> onOpen,
                       QWidget* parent = nullptr);
  bool showsTable() const { return table_.value_or(true); }
  void showCell(const GitReportApp& app, const std::string& environment);

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void rebuild(bool table);
  QWidget* buildTable();
  QWidget* buildCards();
  std::vector<GitReportApp> apps_;
  std::vector<std::string> environments_;
  Instant now_;
  std::function<void(const GitReportRow&)> onOpen_;
  std::optional<bool> table_;
  QScrollArea* scroll_;
};

class GitReportScreen : public QWidget {
 public:
  GitReportScreen(ApiClient* api, bool isAdmin, AppEnv env = {}, QWidget* parent = nullptr);
  void check();
  void exportCsv();
  void open(const GitReportRow& row);
  bool loading() const { return loading_; }
  const GitReportFilters& filters() const { return filters_; }
  bool byEnvironment() const { return byEnvironment_; }
  void setByEnvironment(bool on);
  SegmentedButton* viewSwitch() const { return view_; }
  FilterSearchField* searchField() const { return search_; }
  FilterDropdown* environmentFilter() const { return env_; }
  Chip* onlyStaleChip() const { return stale_; }
  QPushButton* checkButton() const { return check_; }
  QPushButton* exportButton() const { return export_; }
  GitEnvironmentMatrix* matrix() const;
  // The by-deployment list (none in the other view or before a report).
  GitReportList* list() const;
  // The rows the list shows, in order.
  std::vector<GitReportRow> listedRows() const;
  // Opens or closes the row of `deploymentId` as a tap on its header would.
  void setRowExpanded(const std::string& deploymentId, bool on);
  // The open tiles, in list order.
  std::vector<GitReportTile*> tiles() const;

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  void rebuild();
  void rebuildIntro();
  QWidget* buildBody();
  ApiClient* api_;
  bool isAdmin_;
  AppEnv appEnv_;
  bool started_ = false, loading_ = false, byEnvironment_ = false;
  uint64_t ticket_ = 0;
  std::optional<ApiResult<GitReport>> report_;
  GitReportFilters filters_;
  std::map<std::string, bool> expanded_;
  QVBoxLayout* column_;
  QWidget* intro_ = nullptr;
  QPushButton* check_;
  SegmentedButton* view_;
  FilterSearchField* search_;
  FilterDropdown* env_;
  Chip* stale_;
  QPushButton* export_;
  QLabel* checked_;
  QWidget* body_ = nullptr;
};

}  // namespace vl::app
