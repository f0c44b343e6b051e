#pragma once
// The "Container Management" module: every container of every server in one
// list, searched and filtered by the server, grouped here, as cards on narrow
// bodies and a table on wide ones, with row actions and, for admins, one
// action on many containers at once.

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPointer>
#include <QStackedWidget>
#include <QToolButton>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/core/api_client.h"
#include "app/core/container_list_logic.h"
#include "app/core/latest_load.h"
#include "app/features/app_env.h"
#include "app/features/containers/container_list_delegates.h"
#include "app/widgets/data_table.h"
#include "app/widgets/scaffold.h"

namespace vl::app {

class ContainerListScreen : public Page {
 public:
  ContainerListScreen(ApiClient* api, bool isAdmin, AppEnv env = {}, QWidget* parent = nullptr);
  ~ContainerListScreen() override;
  static constexpr std::chrono::milliseconds kRefreshPeriod{10000};
  static constexpr std::chrono::milliseconds kSearchDebounce{300};
  static constexpr std::chrono::milliseconds kLongPress{500};

  void refresh(bool reloadOptions = false);
  void clearFilters();
  void clearSearch();
  void setGroupBy(ContainerGroupBy g);
  void toggleSelectionMode();
  void toggleSelected(const std::string& key, bool fromTable);
  void selectAll(const std::vector<std::string>& keys, bool on);
  void runBulkAction(const std::string& action);
  void runRowAction(const FleetContainer& c, const std::string& action);
  void openDetail(const FleetContainer& c, int initialTab = 0);
  void openCreateContainer();

  // What the screen shows, for tests and benches.
  bool waiting() const { return !result_.has_value(); }
  ContainerListModel* model() const { return model_; }
  DataTable* table() const { return table_; }
  ContainerTableHeader* tableHeader() const { return header_; }
  QListView* cards() const { return cards_; }
  bool showingTable() const;
  bool showingCards() const;
  QLineEdit* searchField() const { return search_; }
  // The dropdown labelled `label` ("Server", "Status", …, "Group by").
  QComboBox* dropdown(const QString& label) const;
  QPushButton* clearFiltersButton() const { return clearFilters_; }
  QPushButton* filtersToggle() const { return filtersToggle_; }
  QToolButton* selectToggle() const { return selectToggle_; }
  QToolButton* refreshButton() const { return refreshButton_; }
  QLabel* footer() const { return footer_; }
  QWidget* bulkBar() const { return bulkBar_; }
  QPushButton* bulkButton(const QString& label) const;
  StateMessage* stateMessage() const { return state_; }
  QStringList summaryTexts() const { return summary_; }
  QString bannerTitle() const { return bannerTitle_; }
  const std::set<std::string>& selected() const { return selectedSet_; }
  const std::vector<std::string>& selectionOrder() const { return selectedOrder_; }
  bool selectionMode() const { return selectionMode_; }
  bool bulkBusy() const { return bulkBusy_; }
  // Containers whose row action has not answered yet, by selection key.
  const std::set<std::string>& rowsBusy() const { return rowBusy_; }
  const ContainerFilterOptions& options() const { return options_; }
  const ContainerListFilters& filters() const { return filters_; }
  // The row menu open now, if any ("More actions").
  QMenu* openMenu() const { return menu_; }
  // Requests of the filtered list so far, and whether the newest has answered.
  int loads() const { return loads_; }
  bool settled() const { return answered_ == generation_; }

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void hideEvent(QHideEvent* e) override;
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  void loadOptions();
  void render();
  void renderHeader();
  void renderSummary(bool remake);
  void renderFilters();
  void renderBody();
  void renderSelection();
  void placeBody();
  void layoutColumns();
  void placeActions();
  void applyView();
  void onTablePress(QPoint pos);
  void onCardRelease(QPoint pos);
  void popupMenu(const std::string& key, QPoint global, bool card);
  void setFilter(std::optional<std::string> ContainerListFilters::*field,
                 std::optional<std::string> value);
  std::vector<ContainerDisplayView> viewsOf(const std::vector<FleetContainer>& list) const;
  const FleetContainer* visible(const std::string& key) const;

  ApiClient* api_;
  bool admin_;
  AppEnv env_;
  std::unique_ptr<Ticker> refreshTicker_;
  std::unique_ptr<Ticker> debounce_;
  std::unique_ptr<Ticker> longPress_;
  std::optional<ApiResult<std::vector<FleetContainer>>> result_;
  int generation_ = 0;
  int loads_ = 0;
  LatestLoad<std::vector<FleetContainer>> latest_;
  int answered_ = 0;

  ContainerListFilters filters_;
  ContainerGroupBy groupBy_ = ContainerGroupBy::none;
  bool selectionMode_ = false;
  std::set<std::string> selectedSet_;
  std::vector<std::string> selectedOrder_;  // the order keys were added
  std::map<std::string, FleetContainer> visible_;
  bool bulkBusy_ = false;
  std::set<std::string> rowBusy_;
  bool hiddenSinceShown_ = false;
  ContainerFilterOptions options_ = ContainerFilterOptions::defaults();
  std::vector<FleetContainer> fleet_;
  ServersById servers_;
  bool filtersExpanded_ = false;
  QStringList summary_;
  QString bannerTitle_;

  QToolButton* refreshButton_ = nullptr;
  QToolButton* selectToggle_ = nullptr;
  QWidget* introHolder_ = nullptr;
  QWidget* intro_ = nullptr;
  QWidget* bannerHolder_ = nullptr;
  QWidget* banner_ = nullptr;
  QLineEdit* search_ = nullptr;
  QAction* clearSearch_ = nullptr;
  QWidget* filterHolder_ = nullptr;
  QWidget* filterBar_ = nullptr;
  QPushButton* clearFilters_ = nullptr;
  QPushButton* filtersToggle_ = nullptr;
  std::map<QString, QComboBox*> dropdowns_;
  QStackedWidget* stack_ = nullptr;
  QWidget* progress_ = nullptr;
  QWidget* stateHolder_ = nullptr;
  StateMessage* state_ = nullptr;
  QWidget* tableBox_ = nullptr;
  DataTable* table_ = nullptr;
  ContainerTableHeader* header_ = nullptr;
  QLabel* footer_ = nullptr;
  QListView* cards_ = nullptr;
  ContainerListModel* model_ = nullptr;
  QWidget* bulkHolder_ = nullptr;
  QWidget* bulkBar_ = nullptr;
  QPointer<QMenu> menu_;
  std::optional<QPoint> cardPress_;
  bool longPressed_ = false;
  ContainerColumns columns_;
};

}  // namespace vl::app
