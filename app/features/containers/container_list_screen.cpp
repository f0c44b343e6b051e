#include "app/features/containers/container_list_screen.h"

#include <QMouseEvent>
#include <QScrollBar>
#include <QStackedLayout>
#include <QWidgetAction>
#include <algorithm>

#include "app/features/containers/container_openers.h"
#include "app/widgets/flow_layout.h"
#include "app/widgets/navigator.h"
#include "app/widgets/painted.h"
#include "app/widgets/theme.h"

namespace vl::app {

namespace {

QString q(const std::string& s) {
  return QString::fromStdString(s);
}

constexpr int kGroupHeight = 48, kRowHeight = 56;
constexpr int kSelectWidth = 48, kStatusWidth = 140, kIdWidth = 124, kActionsWidth = 212;

}  // namespace

// ---- screen

ContainerListScreen::ContainerListScreen(ApiClient* api, bool isAdmin, AppEnv env, QWidget* parent)
    : Page("Containers", parent), api_(api), admin_(isAdmin), env_(std::move(env)) {
  setObjectName("containerList");
  const ColorScheme& s = AppTheme::scheme();
  refreshButton_ = addRefreshAction([this] {
    if (!selectionMode_) refresh(true);
  });
  if (admin_) {
    selectToggle_ = new QToolButton(this);
    selectToggle_->setObjectName("selectToggle");
    connect(selectToggle_, &QToolButton::clicked, this, [this] { toggleSelectionMode(); });
    addAppBarWidget(selectToggle_);
    setPrimaryAction({"Create container", Icon::add, [this] { openCreateContainer(); }});
  }

  introHolder_ = new QWidget(this);
  auto* ih = new QVBoxLayout(introHolder_);
  ih->setContentsMargins(0, 0, 0, 0);
  body()->addWidget(introHolder_);
  bannerHolder_ = new QWidget(this);
  auto* bh = new QVBoxLayout(bannerHolder_);
  bh->setContentsMargins(16, 8, 16, 0);
  bannerHolder_->hide();
  body()->addWidget(bannerHolder_);
  body()->addSpacing(12);

  search_ = new QLineEdit(this);
  search_->setObjectName("containerSearch");
  search_->setPlaceholderText("Search by container name");
  search_->addAction(makeIcon(Icon::search, s.onSurfaceVariant, 18), QLineEdit::LeadingPosition);
  clearSearch_ = search_->addAction(makeIcon(Icon::close, s.onSurfaceVariant, 18),
                                    QLineEdit::TrailingPosition);
  clearSearch_->setToolTip("Clear search");
  clearSearch_->setObjectName("clearSearch");
  clearSearch_->setVisible(false);
  connect(clearSearch_, &QAction::triggered, this, [this] { clearSearch(); });
  connect(search_, &QLineEdit::textEdited, this, [this](const QString& t) {
    clearSearch_->setVisible(!t.isEmpty());
    renderFilters();
    debounce_->startOnce(kSearchDebounce, [this] { refresh(); });
  });
  auto* searchRow = new QHBoxLayout();
  searchRow->setContentsMargins(16, 0, 16, 0);
  searchRow->addWidget(search_);
  body()->addLayout(searchRow);
  body()->addSpacing(8);

  // Filter bar: the dropdowns and "Group by:" flow in one wrapping row; on
  // compact windows they sit behind the "Filters" toggle.
  filterHolder_ = new QWidget(this);
  auto* fh = new QVBoxLayout(filterHolder_);
  fh->setContentsMargins(16, 0, 16, 0);
  fh->setSpacing(8);
  auto* toggleRow = new QWidget(filterHolder_);
  toggleRow->setObjectName("filterToggleRow");
  auto* tr = new QHBoxLayout(toggleRow);
  tr->setContentsMargins(0, 0, 0, 0);
  filtersToggle_ = new QPushButton(makeIcon(Icon::rule, s.primary, 18), "Filters", toggleRow);
  filtersToggle_->setProperty("variant", "tonal");
  connect(filtersToggle_, &QPushButton::clicked, this, [this] {
    filtersExpanded_ = !filtersExpanded_;
    renderFilters();
  });
  tr->addWidget(filtersToggle_);
  tr->addStretch(1);
  fh->addWidget(toggleRow);
  filterBar_ = new QWidget(filterHolder_);
  auto* flow = new FlowLayout(filterBar_, 12, 8);
  flow->setContentsMargins(0, 0, 0, 0);
  auto addDropdown = [&](const QString& label,
                         std::function<void(std::optional<std::string>)> set) {
    auto* pair = new QWidget(filterBar_);
    auto* pl = new QHBoxLayout(pair);
    pl->setContentsMargins(0, 0, 0, 0);
    pl->setSpacing(6);
    pl->addWidget(new QLabel(label + ":", pair));
    auto* box = new QComboBox(pair);
    box->setObjectName("filter" + label);
    box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    box->setMaximumWidth(260);
    pl->addWidget(box);
    flow->addWidget(pair);
    dropdowns_[label] = box;
    connect(box, &QComboBox::activated, this, [box, set](int index) {
      QVariant v = box->itemData(index);
      set(v.isValid() ? std::optional(v.toString().toStdString()) : std::nullopt);
    });
  };
  using F = ContainerListFilters;
  addDropdown("Server", [this](auto v) { setFilter(&F::serverId, v); });
  addDropdown("Status", [this](auto v) { setFilter(&F::status, v); });
  addDropdown("Image", [this](auto v) { setFilter(&F::image, v); });
  addDropdown("Owner", [this](auto v) { setFilter(&F::ownerId, v); });
  addDropdown("Environment", [this](auto v) { setFilter(&F::environment, v); });
  addDropdown("Tag", [this](auto v) { setFilter(&F::tag, v); });
  addDropdown("Group by", [this](auto v) {
    for (ContainerGroupBy g : containerGroupings())
      if (v && groupByWord(g) == *v) setGroupBy(g);
  });
  clearFilters_ =
      new QPushButton(makeIcon(Icon::filterOff, s.primary, 18), "Clear filters", filterBar_);
  clearFilters_->setObjectName("clearFilters");
  clearFilters_->setProperty("variant", "text");
  connect(clearFilters_, &QPushButton::clicked, this, [this] { clearFilters(); });
  flow->addWidget(clearFilters_);
  fh->addWidget(filterBar_);
  body()->addWidget(filterHolder_);
  body()->addSpacing(8);

  stack_ = new QStackedWidget(this);
  progress_ = progressPage(stack_);
  stack_->addWidget(progress_);
  stateHolder_ = new QWidget(stack_);
  auto* sh = new QVBoxLayout(stateHolder_);
  sh->setContentsMargins(0, 0, 0, 0);
  stack_->addWidget(stateHolder_);

  auto* area = new WidthWatcher(stack_);
  area->setObjectName("containerBody");
  auto* areaStack = new QStackedLayout(area);
  model_ = new ContainerListModel(this);
  model_->setSelection(&selectedSet_, false, !admin_);
  model_->setBusy(&rowBusy_);

  tableBox_ = new QFrame(area);
  tableBox_->setObjectName("containerTableBox");
  tableBox_->setStyleSheet(QString("QFrame#containerTableBox { border: 1px solid %1; "
                                   "border-radius: 10px; }")
                               .arg(cssColor(s.outlineVariant)));
  auto* tb = new QVBoxLayout(tableBox_);
  tb->setContentsMargins(1, 1, 1, 1);
  tb->setSpacing(0);
  table_ = new DataTable(tableBox_);
  header_ = new ContainerTableHeader(table_);
  table_->setHorizontalHeader(header_);
  table_->setModel(model_);
  table_->setItemDelegate(new ContainerTableDelegate(table_));
  table_->setRowHeight(kRowHeight);
  table_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  table_->setFrameShape(QFrame::NoFrame);
  header_->setSectionResizeMode(QHeaderView::Fixed);
  header_->onTick = [this] {
    std::vector<std::string> keys = model_->allKeys();
    selectAll(keys, tickRequest(model_->allTick()));
  };
  table_->viewport()->installEventFilter(this);
  tableBox_->installEventFilter(this);
  tb->addWidget(table_, 1);
  tb->addWidget(makeDivider(tableBox_));
  footer_ = new QLabel(tableBox_);
  footer_->setObjectName("containerFooter");
  footer_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  footer_->setContentsMargins(16, 8, 16, 8);
  footer_->setStyleSheet(QString("color: %1;").arg(cssColor(s.onSurfaceVariant)));
  tb->addWidget(footer_);
  auto* tableWrap = new QWidget(area);
  auto* tw = new QVBoxLayout(tableWrap);
  tw->setContentsMargins(16, 0, 16, 12);
  tw->addWidget(tableBox_);
  areaStack->addWidget(tableWrap);

  cards_ = new QListView(area);
  cards_->setObjectName("containerCards");
  cards_->setModel(model_);
  cards_->setModelColumn(ContainerListModel::Name);
  cards_->setItemDelegate(new ContainerCardDelegate(cards_));
  cards_->setFrameShape(QFrame::NoFrame);
  cards_->setSelectionMode(QAbstractItemView::NoSelection);
  cards_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  cards_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  cards_->setMouseTracking(true);
  cards_->setStyleSheet("QListView { background: transparent; }");
  cards_->viewport()->installEventFilter(this);
  areaStack->addWidget(cards_);
  area->onResize = [this] { placeBody(); };
  stack_->addWidget(area);
  body()->addWidget(stack_, 1);

  bulkHolder_ = new QWidget(this);
  bulkHolder_->setObjectName("bulkHolder");
  auto* bul = new QVBoxLayout(bulkHolder_);
  bul->setContentsMargins(0, 0, 0, 0);
  bulkHolder_->hide();
  body()->addWidget(bulkHolder_);

  refreshTicker_ = env_.tickers();
  debounce_ = env_.tickers();
  longPress_ = env_.tickers();
  refreshTicker_->start(kRefreshPeriod, [this] {
    // Only while this list is the page shown, and never under a running bulk action.
    if (isVisible() && !bulkBusy_) refresh(true);
  });
  render();
  refresh();
  loadOptions();
}

ContainerListScreen::~ContainerListScreen() {
  if (menu_) menu_->deleteLater();
}

void ContainerListScreen::refresh(bool reloadOptions) {
  int gen = ++generation_;
  ++loads_;
  latest_.start(this, api_->listContainers(filters_.request(search_->text().toStdString())),
                [this, gen](ApiResult<std::vector<FleetContainer>> r) {
                  result_ = std::move(r);
                  answered_ = gen;
                  renderBody();
                });
  if (reloadOptions) loadOptions();
}

void ContainerListScreen::loadOptions() {
  // The answer by reference: taken by value, GCC 12 warns (falsely) that the
  // moved list may be uninitialised.
  api_->listContainers().then(this, [this](ApiResult<std::vector<FleetContainer>>&& r) {
    if (r) {
      fleet_ = std::move(*r);
      options_ = ContainerFilterOptions::from(fleet_);
      renderHeader();
      renderFilters();
    }
    // The servers come after the fleet, whichever way it went.
    api_->listServers().then(this, [this](ApiResult<std::vector<Server>> servers) {
      if (!servers) return;
      servers_ = serversById(*servers);
      renderHeader();
      applyView();
    });
  });
}

std::vector<ContainerDisplayView> ContainerListScreen::viewsOf(
    const std::vector<FleetContainer>& list) const {
  Instant now = env_.now();
  std::vector<ContainerDisplayView> views;
  views.reserve(list.size());
  for (const FleetContainer& c : list) views.push_back(containerDisplayView(c, servers_, now));
  return views;
}

const FleetContainer* ContainerListScreen::visible(const std::string& key) const {
  auto it = visible_.find(key);
  return it == visible_.end() ? nullptr : &it->second;
}

void ContainerListScreen::render() {
  renderHeader();
  renderFilters();
  renderBody();
}

void ContainerListScreen::renderHeader() {
  const ColorScheme& s = AppTheme::scheme();
  title()->setText(selectionMode_ ? QString::number(selectedSet_.size()) + " selected"
                                  : QString("Containers"));
  refreshButton_->setVisible(!selectionMode_);
  if (selectToggle_) {
    selectToggle_->setToolTip(selectionMode_ ? "Cancel selection" : "Select");
    selectToggle_->setIcon(
        makeIcon(selectionMode_ ? Icon::close : Icon::checkCircle, s.onSurfaceVariant, 20));
  }
  placeActions();

  // Summary chips and the disconnected banner, over the whole fleet.
  std::vector<ContainerDisplayView> views = viewsOf(fleet_);
  ContainerSummary sum = containerSummary(views);
  std::vector<QWidget*> chips;
  summary_.clear();
  if (!fleet_.empty()) {
    auto chip = [&](int n, const char* label, std::optional<uint32_t> color, bool always) {
      if (!always && n < 1) return;
      summary_ << QString::number(n) + " " + label;
      chips.push_back(
          summaryStat(QString::number(n), label,
                      n >= 1 && color ? std::optional(QColor::fromRgba(*color)) : std::nullopt));
    };
    chip(sum.running, "running", kHealthyColor, true);
    chip(sum.attention, "need attention", kWarningColor, false);
    chip(sum.stopped, "stopped", std::nullopt, true);
    chip(sum.failed, "failed", kFailedColor, false);
    chip(sum.unknown, "unknown", std::nullopt, false);
    chip(sum.total, "total", std::nullopt, true);
  }
  if (intro_) retireWidget(intro_);
  intro_ = pageIntro(
      "Every container across your servers. Search and filter, or select several to act on them "
      "together.",
      chips, nullptr, introHolder_);
  addShown(static_cast<QBoxLayout*>(introHolder_->layout()), intro_);

  QString title = sum.unknown > 0 ? q(disconnectedBannerTitle(sum.unknown)) : QString();
  if (title != bannerTitle_) {
    bannerTitle_ = title;
    if (banner_) retireWidget(banner_);
    banner_ = nullptr;
    if (!title.isEmpty()) {
      banner_ = new NoticeBanner(StatusTone::warning, Icon::linkOff, title,
                                 "Their status is from the server's last report and may be out "
                                 "of date. Actions are unavailable until its agent reconnects.",
                                 {}, {}, bannerHolder_);
      addShown(static_cast<QBoxLayout*>(bannerHolder_->layout()), banner_);
    }
    bannerHolder_->setVisible(!title.isEmpty());
  }
}

void ContainerListScreen::renderFilters() {
  auto fill = [](QComboBox* box, const OptionList& options, const std::optional<std::string>& cur,
                 bool withAll) {
    if (box->view()->isVisible()) return;  // never under an open popup
    QSignalBlocker block(box);
    box->clear();
    if (withAll) box->addItem("All");
    bool found = false;
    QFontMetrics fm(box->font());
    for (const auto& [key, label] : options) {
      box->addItem(fm.elidedText(q(label), Qt::ElideRight, 220), q(key));
      if (cur && *cur == key) found = true;
    }
    // A choice no longer offered stays visible as itself.
    if (cur && !found) box->addItem(q(*cur), q(*cur));
    int at = cur ? box->findData(q(*cur)) : 0;
    box->setCurrentIndex(std::max(0, at));
  };
  auto same = [](const std::vector<std::string>& v) {
    OptionList out;
    for (const std::string& s : v) out.emplace_back(s, s);
    return out;
  };
  fill(dropdowns_["Server"], options_.servers, filters_.serverId, true);
  fill(dropdowns_["Status"], same(options_.statuses), filters_.status, true);
  fill(dropdowns_["Image"], same(options_.images), filters_.image, true);
  fill(dropdowns_["Owner"], options_.owners, filters_.ownerId, true);
  fill(dropdowns_["Environment"], same(options_.environments), filters_.environment, true);
  fill(dropdowns_["Tag"], same(options_.tags), filters_.tag, true);
  OptionList groupings;
  for (ContainerGroupBy g : containerGroupings())
    groupings.emplace_back(groupByWord(g), groupByLabel(g));
  fill(dropdowns_["Group by"], groupings, groupByWord(groupBy_), false);
  auto showPair = [this](const QString& label, bool on) {
    dropdowns_[label]->parentWidget()->setVisible(on);
  };
  showPair("Image", !options_.images.empty() || filters_.image);
  showPair("Owner", !options_.owners.empty() || filters_.ownerId);
  showPair("Environment", !options_.environments.empty() || filters_.environment);
  showPair("Tag", !options_.tags.empty() || filters_.tag);

  bool active = filters_.hasActive(search_->text().toStdString());
  clearFilters_->setVisible(active);
  bool compact = isCompactWidth(this);
  int count = filters_.activeCount();
  filtersToggle_->setText(count == 0 ? QString("Filters")
                                     : "Filters (" + QString::number(count) + ")");
  filtersToggle_->parentWidget()->setVisible(compact);
  filterBar_->setVisible(!compact || filtersExpanded_);
  // On compact windows "Clear filters" sits beside the toggle.
  auto* toggleRow = static_cast<QHBoxLayout*>(filtersToggle_->parentWidget()->layout());
  auto* flow = static_cast<FlowLayout*>(filterBar_->layout());
  QWidget* wanted = compact ? filtersToggle_->parentWidget() : filterBar_;
  if (clearFilters_->parentWidget() != wanted) {
    clearFilters_->setParent(wanted);
    if (compact)
      toggleRow->insertWidget(1, clearFilters_);
    else
      flow->addWidget(clearFilters_);
    clearFilters_->setVisible(active);
  }
}

QComboBox* ContainerListScreen::dropdown(const QString& label) const {
  auto it = dropdowns_.find(label);
  return it == dropdowns_.end() ? nullptr : it->second;
}

void ContainerListScreen::setFilter(std::optional<std::string> ContainerListFilters::*field,
                                    std::optional<std::string> value) {
  filters_.*field = std::move(value);
  renderFilters();
  refresh();
}

void ContainerListScreen::setGroupBy(ContainerGroupBy g) {
  groupBy_ = g;
  renderFilters();
  applyView();  // grouping is ours alone: no request
}

void ContainerListScreen::clearSearch() {
  debounce_->stop();
  search_->clear();
  clearSearch_->setVisible(false);
  renderFilters();
  refresh();
}

void ContainerListScreen::clearFilters() {
  debounce_->stop();
  search_->clear();
  clearSearch_->setVisible(false);
  filters_ = {};
  renderFilters();
  refresh();
}

void ContainerListScreen::renderBody() {
  if (state_) {
    retireWidget(state_);
    state_ = nullptr;
  }
  if (!result_) {
    stack_->setCurrentWidget(progress_);
    return;
  }
  if (!*result_) {
    state_ = StateMessage::error(
        result_->error(), [this] { refresh(true); }, "containers", stateHolder_);
  } else if ((*result_)->empty()) {
    visible_.clear();
    StateMessageSpec spec;
    spec.icon = Icon::cube;
    if (filters_.hasActive(search_->text().toStdString())) {
      spec.title = "No containers match";
      spec.message =
          "Nothing matches the current search and filters. Clear them to see every container.";
      spec.actionLabel = "Clear filters";
      spec.onAction = [this] { clearFilters(); };
    } else {
      spec.title = "No containers yet";
      spec.message =
          "Containers running on your enrolled servers show up here. Create one, or deploy an "
          "app from the Servers tab.";
      if (admin_) {
        spec.actionLabel = "Create container";
        spec.onAction = [this] { openCreateContainer(); };
      }
    }
    state_ = new StateMessage(std::move(spec), stateHolder_);
  }
  if (state_) {
    addShown(static_cast<QBoxLayout*>(stateHolder_->layout()), state_);
    stack_->setCurrentWidget(stateHolder_);
    return;
  }
  std::map<std::string, FleetContainer> index;
  for (const FleetContainer& c : **result_) index.emplace(containerSelectionKey(c), c);
  visible_ = std::move(index);
  applyView();
  stack_->setCurrentIndex(2);
}

void ContainerListScreen::applyView() {
  if (!result_ || !*result_ || (*result_)->empty()) return;
  const std::vector<FleetContainer>& list = **result_;
  // Keep the scroll position when the rows change shape under a refresh.
  int tableScroll = table_->verticalScrollBar()->value();
  int cardScroll = cards_->verticalScrollBar()->value();
  model_->setList(list, viewsOf(list), groupContainers(list, groupBy_),
                  groupBy_ != ContainerGroupBy::none);
  model_->setSelection(&selectedSet_, selectionMode_, !admin_);
  // Group rows are lower; a reset keeps old section sizes, so set each that differs.
  QHeaderView* rows = table_->verticalHeader();
  for (int r = 0; r < model_->rowCount(); ++r) {
    int want = model_->isGroup(r) ? kGroupHeight : kRowHeight;
    if (rows->sectionSize(r) != want) rows->resizeSection(r, want);
  }
  int n = model_->shownCount();
  footer_->setText("Showing " + QString::number(n) + " " + (n == 1 ? "item" : "items"));
  header_->state = model_->allTick();
  header_->showTick = admin_;
  header_->viewport()->update();
  table_->verticalScrollBar()->setValue(tableScroll);
  cards_->verticalScrollBar()->setValue(cardScroll);
  placeBody();
}

bool ContainerListScreen::showingTable() const {
  auto* area = cards_->parentWidget();
  auto* st = static_cast<QStackedLayout*>(area->layout());
  return stack_->currentIndex() == 2 && st->currentWidget() == tableBox_->parentWidget();
}

bool ContainerListScreen::showingCards() const {
  auto* st = static_cast<QStackedLayout*>(cards_->parentWidget()->layout());
  return stack_->currentIndex() == 2 && st->currentWidget() == cards_;
}

void ContainerListScreen::placeBody() {
  QWidget* area = cards_->parentWidget();
  auto* st = static_cast<QStackedLayout*>(area->layout());
  bool table = area->width() >= kContainerTableMinWidth;
  QWidget* want = table ? tableBox_->parentWidget() : static_cast<QWidget*>(cards_);
  if (st->currentWidget() != want) st->setCurrentWidget(want);
  if (table)
    layoutColumns();
  else
    cards_->doItemsLayout();
}

void ContainerListScreen::layoutColumns() {
  columns_ = ContainerColumns::forWidth(tableBox_->width());
  table_->setColumnHidden(ContainerListModel::Server, !columns_.server);
  table_->setColumnHidden(ContainerListModel::Ports, !columns_.ports);
  table_->setColumnHidden(ContainerListModel::Id, !columns_.id);
  int w = table_->viewport()->width();
  int fixed = kSelectWidth + kStatusWidth + kActionsWidth + (columns_.id ? kIdWidth : 0);
  int weights = 4 + 3 + (columns_.server ? 2 : 0) + (columns_.ports ? 2 : 0);
  double unit = std::max(0, w - fixed) / static_cast<double>(weights);
  table_->setColumnWidth(ContainerListModel::Select, kSelectWidth);
  table_->setColumnWidth(ContainerListModel::Name, static_cast<int>(unit * 4));
  table_->setColumnWidth(ContainerListModel::Status, kStatusWidth);
  table_->setColumnWidth(ContainerListModel::Image, static_cast<int>(unit * 3));
  if (columns_.server)
    table_->setColumnWidth(ContainerListModel::Server, static_cast<int>(unit * 2));
  if (columns_.ports) table_->setColumnWidth(ContainerListModel::Ports, static_cast<int>(unit * 2));
  if (columns_.id) table_->setColumnWidth(ContainerListModel::Id, kIdWidth);
  table_->setColumnWidth(ContainerListModel::Actions, kActionsWidth);
}

void ContainerListScreen::placeActions() {
  if (!appBarAction()) return;
  // Creating is hidden while selecting.
  bool compact = isCompactWidth(this);
  appBarAction()->setVisible(!selectionMode_ && !compact);
  fab()->setVisible(!selectionMode_ && compact);
}

void ContainerListScreen::resizeEvent(QResizeEvent* e) {
  Page::resizeEvent(e);
  placeActions();
  renderFilters();
}

void ContainerListScreen::showEvent(QShowEvent* e) {
  Page::showEvent(e);
  placeActions();
  // Back on this page (from a detail page or another module): what it shows
  // may have changed meanwhile, so it asks again instead of waiting a tick.
  if (hiddenSinceShown_ && !e->spontaneous()) {
    hiddenSinceShown_ = false;
    if (!bulkBusy_) refresh(true);
  }
}

void ContainerListScreen::hideEvent(QHideEvent* e) {
  Page::hideEvent(e);
  if (!e->spontaneous()) hiddenSinceShown_ = true;
}

void ContainerListScreen::toggleSelectionMode() {
  selectionMode_ = !selectionMode_;
  if (!selectionMode_) {
    selectedSet_.clear();
    selectedOrder_.clear();
  }
  renderSelection();
}

void ContainerListScreen::toggleSelected(const std::string& key, bool fromTable) {
  if (!key.empty()) {
    if (selectedSet_.erase(key)) {
      std::erase(selectedOrder_, key);
    } else {
      selectedSet_.insert(key);
      selectedOrder_.push_back(key);
    }
    // Ticking in the table enters selection mode; clearing the last tick leaves it.
    if (fromTable) selectionMode_ = !selectedSet_.empty();
  }
  renderSelection();
}

void ContainerListScreen::renderSelection() {
  renderHeader();
  model_->setSelection(&selectedSet_, selectionMode_, !admin_);
  header_->state = model_->allTick();
  header_->viewport()->update();
  cards_->doItemsLayout();

  // The bulk bar: a spinner while busy, else the six actions.
  if (bulkBar_) retireWidget(bulkBar_);
  bulkBar_ = nullptr;
  bool show = selectionMode_ && !selectedSet_.empty();
  bulkHolder_->setVisible(show);
  if (!show) return;
  const ColorScheme& s = AppTheme::scheme();
  bulkBar_ = new QWidget(bulkHolder_);
  bulkBar_->setObjectName("bulkBar");
  bulkBar_->setAutoFillBackground(true);
  bulkBar_->setStyleSheet(QString("QWidget#bulkBar { background: %1; border-top: 1px solid %2; }")
                              .arg(cssColor(s.surfaceContainerHigh), cssColor(s.outlineVariant)));
  if (bulkBusy_) {
    auto* l = new QHBoxLayout(bulkBar_);
    l->setContentsMargins(16, 12, 16, 12);
    l->addStretch(1);
    l->addWidget(new Spinner(20, 2, bulkBar_));
    l->addStretch(1);
  } else {
    auto* flow = new FlowLayout(bulkBar_, 8, 8);
    flow->setContentsMargins(16, 12, 16, 12);
    struct B {
      const char* label;
      Icon icon;
      const char* word;
    } buttons[] = {{"Start", Icon::play, "start"},         {"Stop", Icon::stop, "stop"},
                   {"Restart", Icon::refresh, "restart"},  {"Pause", Icon::pause, "pause"},
                   {"Resume", Icon::playCircle, "resume"}, {"Remove", Icon::trash, "remove"}};
    for (const B& b : buttons) {
      bool remove = std::string(b.word) == "remove";
      auto* btn =
          new QPushButton(makeIcon(b.icon, remove ? QColor(Qt::white) : s.onSecondaryContainer, 18),
                          b.label, bulkBar_);
      btn->setIconSize({18, 18});
      btn->setProperty("variant", remove ? "danger" : "tonal");
      if (remove)
        btn->setStyleSheet(QString("QPushButton { background: %1; color: white; border: 0; }")
                               .arg(cssColor(QColor::fromRgba(kFailedColor))));
      std::string word = b.word;
      connect(btn, &QPushButton::clicked, this, [this, word] { runBulkAction(word); });
      flow->addWidget(btn);
    }
  }
  addShown(static_cast<QBoxLayout*>(bulkHolder_->layout()), bulkBar_);
}

void ContainerListScreen::selectAll(const std::vector<std::string>& keys, bool on) {
  for (const std::string& k : keys) {
    if (on && selectedSet_.insert(k).second) selectedOrder_.push_back(k);
    if (!on && selectedSet_.erase(k)) std::erase(selectedOrder_, k);
  }
  selectionMode_ = !selectedSet_.empty();
  renderSelection();
}

QPushButton* ContainerListScreen::bulkButton(const QString& label) const {
  if (!bulkBar_) return nullptr;
  for (auto* b : bulkBar_->findChildren<QPushButton*>())
    if (b->text() == label) return b;
  return nullptr;
}

void ContainerListScreen::runBulkAction(const std::string& action) {
  std::vector<BulkActionTarget> targets;
  for (const std::string& key : selectedOrder_)
    if (const FleetContainer* c = visible(key))
      targets.push_back({c->serverId, c->info.containerId});
  if (targets.empty() || bulkBusy_) return;
  QPointer<ContainerListScreen> self(this);
  auto go = [self, targets, action] {
    if (!self) return;
    self->bulkBusy_ = true;
    self->renderSelection();
    self->api_->bulkContainerAction(targets, action, action == "remove")
        .then(self, [self, targets, action](ApiResult<std::vector<BulkActionResult>> r) {
          ContainerListScreen* s = self;
          s->bulkBusy_ = false;
          if (!r) {
            showSnackBar(s, "Bulk " + q(action) + " failed: " + q(r.error().toString()));
            s->renderSelection();
            return;
          }
          BulkOutcome o = bulkOutcome(targets, *r);
          showSnackBar(s, q(bulkSummary(action, o)));
          // Failed containers stay selected so the user sees them and can retry.
          s->selectedSet_ = std::set<std::string>(o.failedKeys.begin(), o.failedKeys.end());
          s->selectedOrder_ = o.failedKeys;
          s->selectionMode_ = !o.failedKeys.empty();
          s->renderSelection();
          s->refresh(true);
        });
  };
  if (action != "remove") {
    go();
    return;
  }
  auto* d = confirmDialog(this, "Remove " + QString::number(targets.size()) + " container(s)?",
                          "This permanently deletes them, stopping any that are still running. "
                          "Any data outside a named volume is lost.",
                          "Remove", true);
  openDialog(d, [go](std::optional<bool> yes) {
    if (yes && *yes) go();
  });
}

void ContainerListScreen::runRowAction(const FleetContainer& c, const std::string& action) {
  QPointer<ContainerListScreen> self(this);
  std::string server = c.serverId, id = c.info.containerId, key = containerSelectionKey(c);
  // One action per row at a time: a second press while it runs is ignored.
  if (rowBusy_.contains(key)) return;
  auto go = [self, server, id, key, action] {
    if (!self || self->rowBusy_.contains(key)) return;
    self->rowBusy_.insert(key);
    self->model_->setBusy(&self->rowBusy_);
    self->api_->containerAction(server, id, action, action == "remove")
        .then(self, [self, key, action](ApiResult<ContainerOpResult> r) {
          self->rowBusy_.erase(key);
          self->model_->setBusy(&self->rowBusy_);
          if (!r) {
            showSnackBar(self, "Failed to " + q(action) + " container: " + q(r.error().toString()));
            return;
          }
          if (!r->success) {
            showSnackBar(self,
                         r->error && !r->error->empty() ? q(*r->error) : q(action) + " failed");
            return;
          }
          self->refresh(true);
        });
  };
  if (action != "remove") {
    go();
    return;
  }
  auto* d = confirmDialog(this, "Remove container?",
                          "This permanently deletes the container, stopping it first if running. "
                          "Any data outside a named volume is lost.",
                          "Remove", true);
  openDialog(d, [go](std::optional<bool> yes) {
    if (yes && *yes) go();
  });
}

void ContainerListScreen::openDetail(const FleetContainer& c, int initialTab) {
  QPointer<ContainerListScreen> self(this);
  openContainerDetail(Navigator::of(this), api_, env_, c.serverId, c.serverName, c.info, admin_,
                      initialTab, [self](bool changed) {
                        if (self && changed) self->refresh(true);
                      });
}

void ContainerListScreen::openCreateContainer() {
  QPointer<ContainerListScreen> self(this);
  showCreateContainerDialog(this, api_, env_, {}, [self](std::optional<std::string> id) {
    if (self && id) self->refresh(true);
  });
}

void ContainerListScreen::popupMenu(const std::string& key, QPoint global, bool card) {
  if (menu_) menu_->deleteLater();
  const FleetContainer* c = visible(key);
  if (!c) return;
  auto* menu = new QMenu(this);
  menu->setObjectName("containerRowMenu");
  menu->setAttribute(Qt::WA_DeleteOnClose);
  const ColorScheme& s = AppTheme::scheme();
  // Entries find their container by key when chosen: a refresh may have
  // replaced the list meanwhile.
  auto add = [&](const QString& label, Icon icon, QColor color, std::function<void()> fn) {
    QAction* a = menu->addAction(makeIcon(icon, color, 18), label);
    connect(a, &QAction::triggered, this, std::move(fn));
  };
  // A menu entry's text takes no colour of its own: the danger entry is a
  // widget that triggers its action like any other entry.
  auto addDanger = [&](const QString& label, Icon icon, std::function<void()> fn) {
    const QColor red = QColor::fromRgba(kFailedColor);
    auto* a = new QWidgetAction(menu);
    a->setText(label);
    auto* b = new QToolButton(menu);
    b->setObjectName("dangerEntry");
    b->setText(label);
    b->setIcon(makeIcon(icon, red, 18));
    b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    b->setStyleSheet(
        QString("QToolButton#dangerEntry { color: %1; border: none; padding: 6px 12px; "
                "text-align: left; } QToolButton#dangerEntry:hover { background: %2; }")
            .arg(cssColor(red), cssColor(withAlpha(red, 0.14))));
    connect(b, &QToolButton::clicked, menu, [menu, a] {
      menu->close();
      a->trigger();
    });
    a->setDefaultWidget(b);
    menu->addAction(a);
    connect(a, &QAction::triggered, this, std::move(fn));
  };
  if (card) {
    for (auto& [word, label] : cardMenuActions(c->info.state)) {
      std::string w = word;
      auto run = [this, key, w] {
        if (const FleetContainer* f = visible(key)) runRowAction(FleetContainer(*f), w);
      };
      if (word == "remove") {
        menu->addSeparator();
        addDanger(q(label), containerActionWordIcon(word), run);
        continue;
      }
      add(q(label), containerActionWordIcon(word), s.onSurfaceVariant, run);
    }
  } else {
    struct E {
      const char* label;
      Icon icon;
      int tab;
    } entries[] = {
        {"Details", Icon::info, 0}, {"Logs", Icon::file, 2}, {"Terminal", Icon::terminal, 3}};
    for (const E& e : entries) {
      int tab = e.tab;
      add(e.label, e.icon, s.onSurfaceVariant, [this, key, tab] {
        if (const FleetContainer* f = visible(key)) openDetail(FleetContainer(*f), tab);
      });
    }
  }
  menu_ = menu;
  menu->popup(global);
}

void ContainerListScreen::onTablePress(QPoint pos) {
  QModelIndex idx = table_->indexAt(pos);
  if (!idx.isValid()) return;
  int row = idx.row();
  QRect cell = table_->visualRect(idx);
  if (model_->isGroup(row)) {
    if (idx.column() == ContainerListModel::Select && admin_) {
      selectAll(model_->groupKeys(row), tickRequest(model_->tick(row)));
      return;
    }
    model_->toggleCollapsed(model_->groupAt(row)->name);
    applyView();
    return;
  }
  const FleetContainer* c = model_->containerAt(row);
  if (!c) return;
  FleetContainer copy = *c;
  std::string key = containerSelectionKey(copy);
  if (idx.column() == ContainerListModel::Select) {
    if (admin_) toggleSelected(key, true);
    return;
  }
  if (idx.column() == ContainerListModel::Actions) {
    int slot = ContainerTableDelegate::slotAt(cell, pos, !admin_);
    if (slot < 0) return;
    auto buttons = rowButtons(copy.info.state, model_->viewAt(row)->live, !admin_);
    if (slot == 3) {
      popupMenu(
          key,
          table_->viewport()->mapToGlobal(ContainerTableDelegate::slotRect(cell, 3).bottomLeft()),
          false);
      return;
    }
    const RowButton& b = slot == 4 ? buttons[3] : buttons[static_cast<size_t>(slot)];
    if (!b.enabled || model_->busy(row)) return;
    switch (b.action) {
      case ContainerRowAction::details:
        openDetail(copy);
        break;
      case ContainerRowAction::logs:
        openDetail(copy, 2);
        break;
      case ContainerRowAction::terminal:
        openDetail(copy, 3);
        break;
      default:
        runRowAction(copy, rowActionWord(b.action));
    }
    return;
  }
  openDetail(copy);
}

void ContainerListScreen::onCardRelease(QPoint pos) {
  QModelIndex idx = cards_->indexAt(pos);
  if (!idx.isValid()) return;
  int row = idx.row();
  if (const ContainerGroup* g = model_->groupAt(row)) {
    model_->toggleCollapsed(g->name);
    applyView();
    return;
  }
  const FleetContainer* c = model_->containerAt(row);
  if (!c) return;
  FleetContainer copy = *c;
  std::string key = containerSelectionKey(copy);
  if (selectionMode_) {
    toggleSelected(key, false);
    return;
  }
  QRect item = cards_->visualRect(idx);
  if (admin_ && model_->viewAt(row)->live) {
    // A row whose action still runs takes no second one.
    if (model_->busy(row) && (ContainerCardDelegate::quickRect(item).contains(pos) ||
                              ContainerCardDelegate::menuRect(item).contains(pos)))
      return;
    if (ContainerCardDelegate::quickRect(item).contains(pos)) {
      runRowAction(copy, cardQuickAction(copy.info.state).first);
      return;
    }
    if (ContainerCardDelegate::menuRect(item).contains(pos)) {
      popupMenu(key,
                cards_->viewport()->mapToGlobal(ContainerCardDelegate::menuRect(item).bottomLeft()),
                true);
      return;
    }
  }
  if (ContainerCardDelegate::cardRect(item).contains(pos)) openDetail(copy);
}

bool ContainerListScreen::eventFilter(QObject* o, QEvent* e) {
  if (!cards_) return Page::eventFilter(o, e);  // still being built
  // The optional columns follow the table's own width.
  if (o == tableBox_ && e->type() == QEvent::Resize) layoutColumns();
  if (o == table_->viewport() && e->type() == QEvent::MouseButtonRelease) {
    auto* me = static_cast<QMouseEvent*>(e);
    if (me->button() == Qt::LeftButton) onTablePress(me->position().toPoint());
    return true;
  }
  if (o == cards_->viewport()) {
    if (e->type() == QEvent::MouseButtonPress) {
      auto* me = static_cast<QMouseEvent*>(e);
      if (me->button() != Qt::LeftButton) return true;
      cardPress_ = me->position().toPoint();
      longPressed_ = false;
      // Holding a card enters selection mode with it (admins).
      if (admin_)
        longPress_->startOnce(kLongPress, [this] {
          if (!cardPress_) return;
          QModelIndex idx = cards_->indexAt(*cardPress_);
          const FleetContainer* c = model_->containerAt(idx.row());
          if (!c) return;
          longPressed_ = true;
          std::string key = containerSelectionKey(*c);
          if (!selectionMode_) {
            selectionMode_ = true;
            placeActions();
          }
          toggleSelected(key, false);
        });
      return true;
    }
    if (e->type() == QEvent::MouseButtonRelease) {
      auto* me = static_cast<QMouseEvent*>(e);
      longPress_->stop();
      std::optional<QPoint> pressed = cardPress_;
      cardPress_.reset();
      if (me->button() == Qt::LeftButton && pressed && !longPressed_)
        onCardRelease(me->position().toPoint());
      longPressed_ = false;
      return true;
    }
  }
  return Page::eventFilter(o, e);
}

}  // namespace vl::app
