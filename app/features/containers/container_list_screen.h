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

  // Loads the list again (and its options and servers with `reloadOptions`);
  // a load still running is dropped, unread. The refresh timer skips its
  // tick while one runs instead.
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
  // Requests of the filtered list so far, and whether the newest has answered
  // (and its rows are shown).
  int loads() const { return loads_; }
  // The last load's answer is shown, the whole fleet's choices with it.
  bool settled() const { return answered_ == generation_ && fleetApplies_ == 0; }
  // A list or options load is on its way.
  bool loading() const { return load_.has_value() || fleetLoad_.has_value(); }
  // Loads the refresh timer skipped because one was running.
  int skippedTicks() const { return skippedTicks_; }

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void hideEvent(QHideEvent* e) override;
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  // The options: the whole fleet (`fetchFleet`: its own load, when the list
  // shown is filtered), then the servers.
  void loadOptions(bool fetchFleet);
  void loadServers();
  // Makes what the screen shows of `list` off the UI thread (and, when it is
  // the whole fleet, its options and summary), then shows it unless a newer
  // load or grouping came meanwhile.
  void prepare(std::shared_ptr<const std::vector<FleetContainer>> list, bool whole, int gen);
  void applyFleet(PreparedFleet fleet);
  // Shows the rows; `summary`, when given, is the fleet's at the rows' moment.
  void showList(PreparedContainerList prepared, std::optional<ContainerSummary> summary);
  void placeRows();
  void render();
  void renderHeader();
  void renderSummary(bool remake);
  void renderFilters();
  void renderBody();
  void renderSelection();
  void placeBody();
  void layoutColumns();
  void placeActions();
  void onTablePress(QPoint pos);
  void onCardRelease(QPoint pos);
  void popupMenu(const std::string& key, QPoint global, bool card);
  void setFilter(std::optional<std::string> ContainerListFilters::*field,
                 std::optional<std::string> value);
  const FleetContainer* visible(const std::string& key) const;

  ApiClient* api_;
  bool admin_;
  AppEnv env_;
  std::unique_ptr<Ticker> refreshTicker_;
  std::unique_ptr<Ticker> debounce_;
  std::unique_ptr<Ticker> longPress_;
  using List = std::shared_ptr<const std::vector<FleetContainer>>;
  std::optional<ApiResult<List>> result_;
  int generation_ = 0;
  int loads_ = 0;
  int answered_ = 0;
  int skippedTicks_ = 0;
  // The loads on their way; cancelled when superseded.
  std::optional<Pending<std::vector<FleetContainer>>> load_, fleetLoad_;
  int fleetGeneration_ = 0;
  int fleetApplies_ = 0;  // prepared fleets still to be applied
  // Bumped by each change of what the rows show (a list, a grouping, the
  // servers): a preparation made for an older one is not shown.
  int shapeGeneration_ = 0;
  std::vector<int> groupRows_;  // rows whose height is the group rows'
  bool partial_ = false;        // the rows shown are the first of a load still coming

  ContainerListFilters filters_;
  ContainerGroupBy groupBy_ = ContainerGroupBy::none;
  bool selectionMode_ = false;
  std::set<std::string> selectedSet_;
  std::vector<std::string> selectedOrder_;  // the order keys were added
  bool bulkBusy_ = false;
  std::set<std::string> rowBusy_;
  bool hiddenSinceShown_ = false;
  ContainerFilterOptions options_ = ContainerFilterOptions::defaults();
  int optionsVersion_ = 0;
  std::string filledFor_;  // what the dropdowns were last filled for
  List fleet_ = std::make_shared<const std::vector<FleetContainer>>();
  ContainerSummary fleetSummary_;
  std::shared_ptr<const ServersById> servers_ = std::make_shared<const ServersById>();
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
