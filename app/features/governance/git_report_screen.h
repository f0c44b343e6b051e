#pragma once
// The "Git report" tab: what each Git-linked deployment runs against its
// branch, per deployment (expandable tiles) or per environment (the matrix),
// with summary counts, filters, search and the CSV export.
// The tile list and the matrix are in git_report_list.h and git_report_matrix.h.

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <map>
#include <optional>

#include "app/core/api_client.h"
#include "app/core/git_report_view.h"
#include "app/features/app_env.h"
#include "app/features/governance/git_report_list.h"
#include "app/features/governance/git_report_matrix.h"
#include "app/widgets/chips.h"
#include "app/widgets/deployment_widgets.h"
#include "app/widgets/navigator.h"
#include "app/widgets/painted.h"

namespace vl::app {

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
