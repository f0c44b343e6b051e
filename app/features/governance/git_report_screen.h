#pragma once
// The "Git report" tab: what each Git-linked deployment runs against its
// branch, per deployment (expandable tiles) or per environment (the matrix),
// with summary counts, filters, search and the CSV export.

#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <map>
#include <optional>

#include "app/core/api_client.h"
#include "app/core/git_report_view.h"
#include "app/features/app_env.h"
#include "app/features/deployments/deployment_widgets.h"
#include "app/widgets/chips.h"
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
