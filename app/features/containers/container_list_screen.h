#pragma once
// The "Container Management" module: every container of every server in one
// list, searched and filtered by the server, grouped here, as cards on narrow
// bodies and a table on wide ones, with row actions and, for admins, one
// action on many containers at once.

#include <QAbstractTableModel>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPointer>
#include <QStackedWidget>
#include <QStyledItemDelegate>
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
#include "app/widgets/data_table.h"
#include "app/widgets/scaffold.h"

namespace vl::app {

// Group and container rows over one loaded list; the table and the cards
// both show it. A reload with the same rows updates them in place.
class ContainerListModel : public QAbstractTableModel {
 public:
  enum Column { Select, Name, Status, Image, Server, Ports, Id, Actions, ColumnCount };
  enum Role { KeyRole = Qt::UserRole + 1, DetailRole, GroupRole, CountRole };
  explicit ContainerListModel(QObject* parent = nullptr) : QAbstractTableModel(parent) {}

  // A new list with its views and groups; `grouped` shows group rows.
  void setList(std::vector<FleetContainer> list, std::vector<ContainerDisplayView> views,
               std::vector<ContainerGroup> groups, bool grouped);
  // Ticks and the read-only flag, read when painting.
  void setSelection(const std::set<std::string>* selected, bool selectionMode, bool readOnly);
  void toggleCollapsed(const std::string& group);
  bool collapsed(const std::string& group) const { return collapsed_.contains(group); }

  bool isGroup(int row) const;
  const FleetContainer* containerAt(int row) const;
  const ContainerDisplayView* viewAt(int row) const;
  const ContainerGroup* groupAt(int row) const;
  bool indented(int row) const;
  // The keys of a group row's containers, or of the whole table (a container
  // in two groups is listed twice).
  std::vector<std::string> groupKeys(int row) const;
  std::vector<std::string> allKeys() const;
  std::vector<const FleetContainer*> groupContainersAt(int row) const;
  StatusLabel groupStatus(int row) const;
  TickState tick(int row) const;
  TickState allTick() const;
  bool selected(int row) const;
  bool selectionMode() const { return selectionMode_; }
  bool readOnly() const { return readOnly_; }
  // Containers in all groups, collapsed ones included.
  int shownCount() const { return shown_; }
  const std::vector<FleetContainer>& list() const { return list_; }
  // The row of a container key (its first), or -1.
  int rowOf(const std::string& key) const;

  int rowCount(const QModelIndex& = {}) const override { return static_cast<int>(entries_.size()); }
  int columnCount(const QModelIndex& = {}) const override { return ColumnCount; }
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation o, int role) const override;

 private:
  struct Entry {
    int group = -1;      // a group row
    int container = -1;  // a container row
    bool indented = false;
  };
  void rebuildEntries(bool keepRows);
  std::vector<FleetContainer> list_;
  std::vector<ContainerDisplayView> views_;
  std::vector<ContainerGroup> groups_;
  std::vector<std::string> keys_;  // per container
  bool grouped_ = false;
  std::vector<Entry> entries_;
  std::set<std::string> collapsed_;
  const std::set<std::string>* selected_ = nullptr;
  bool selectionMode_ = false;
  bool readOnly_ = true;
  int shown_ = 0;
};

// Paints a table row: tick boxes, the name with its detail, pills, the
// truncated cells, the ports cell and the action buttons.
class ContainerTableDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* p, const QStyleOptionViewItem& o, const QModelIndex& i) const override;
  bool helpEvent(QHelpEvent* e, QAbstractItemView* view, const QStyleOptionViewItem& o,
                 const QModelIndex& i) override;
  // The action slot under `pos` in an actions cell: 0..2 the first buttons,
  // 3 "More actions", 4 "Remove"; -1 none.
  static QRect slotRect(const QRect& cell, int slot);
  static int slotAt(const QRect& cell, QPoint pos, bool readOnly);
};

// Paints a card, or a group's section header.
class ContainerCardDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* p, const QStyleOptionViewItem& o, const QModelIndex& i) const override;
  QSize sizeHint(const QStyleOptionViewItem& o, const QModelIndex& i) const override;
  bool helpEvent(QHelpEvent* e, QAbstractItemView* view, const QStyleOptionViewItem& o,
                 const QModelIndex& i) override;
  static QRect cardRect(const QRect& item);
  static QRect quickRect(const QRect& item);
  static QRect menuRect(const QRect& item);
};

// The table's header: the column titles and the select-all tick box.
class ContainerTableHeader : public QHeaderView {
 public:
  explicit ContainerTableHeader(QWidget* parent);
  TickState state = TickState::off;
  bool showTick = false;
  std::function<void()> onTick;
  QRect tickRect() const;

 protected:
  void paintSection(QPainter* p, const QRect& rect, int logicalIndex) const override;
  void mousePressEvent(QMouseEvent* e) override;
};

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
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  void loadOptions();
  void render();
  void renderHeader();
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
  int answered_ = 0;

  ContainerListFilters filters_;
  ContainerGroupBy groupBy_ = ContainerGroupBy::none;
  bool selectionMode_ = false;
  std::set<std::string> selectedSet_;
  std::vector<std::string> selectedOrder_;  // the order keys were added
  std::map<std::string, FleetContainer> visible_;
  bool bulkBusy_ = false;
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
