#include "app/core/qstring_text.h"
#include "app/features/containers/container_list_screen.h"

#include <QMouseEvent>
#include <QScrollBar>
#include <QStackedLayout>
#include <QStandardItemModel>
#include <QTimer>
#include <QWidgetAction>
#include <algorithm>
#include <utility>

#include "app/core/background.h"
#include "app/features/containers/container_openers.h"
#include "app/widgets/flow_layout.h"
#include "app/widgets/navigator.h"
#include "app/widgets/painted.h"
#include "app/widgets/theme.h"

namespace vl::app {

namespace {

constexpr int kGroupHeight = 48, kRowHeight = 56;
// Lists up to this long are prepared and grouped on the UI thread (well
// within a frame); longer ones on the thread pool.
constexpr size_t kInlineRows = 5000;

// Past this many choices a dropdown is filled when it opens: a fleet's
// thousands of servers or images take the UI thread a frame or far more to
// fill, and only an open popup shows them.
constexpr size_t kEagerChoices = 500;

class ChoiceBox final : public QComboBox {
 public:
  using QComboBox::QComboBox;
  // Runs (once) before the popup next opens.
  std::function<void()> beforePopup;
  void showPopup() override {
    if (auto fill = std::move(beforePopup)) {
      beforePopup = nullptr;
      fill();
    }
    QComboBox::showPopup();
  }
};

// Fills `box` with its choices ("All" first when `withAll`), `cur` chosen; a
// choice no longer offered stays visible as itself. The items are made whole
// and handed over at once: added one by one, each would tell the box's view.
void fillChoices(QComboBox* box, const OptionList& options, const std::optional<std::string>& cur,
                 bool withAll, bool all) {
  QList<QStandardItem*> items;
  auto add = [&items](const QString& text, const QVariant& data) {
    auto* item = new QStandardItem(text);
    item->setData(data, Qt::UserRole);
    items.push_back(item);
  };
  if (withAll) add("All", QVariant());
  bool found = false;
  int at = 0;
  QFontMetrics fm(box->font());
  for (const auto& [key, label] : options) {
    bool chosen = cur && *cur == key;
    if (!all && !chosen) continue;
    if (chosen) {
      found = true;
      at = static_cast<int>(items.size());
    }
    add(fm.elidedText(qs(label), Qt::ElideRight, 220), qs(key));
  }
  if (cur && !found) {
    at = static_cast<int>(items.size());
    add(qs(*cur), qs(*cur));
  }
  auto* model = new QStandardItemModel(box);
  model->appendColumn(items);
  QSignalBlocker block(box);
  box->setModel(model);  // the box deletes the model it owned before
  box->setCurrentIndex(at);
}

template <class T>
void prepareThen(QObject* context, size_t rows, std::function<T()> work,
                 std::function<void(T)> done) {
  if (rows <= kInlineRows) return done(work());
  offThread<T>(context, std::move(work), std::move(done));
}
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
    auto* box = new ChoiceBox(pair);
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
  // Cards differ in height: a fleet's hundreds of thousands are measured a
  // batch at a time between events, not all before the next paint.
  cards_->setLayoutMode(QListView::Batched);
  cards_->setBatchSize(256);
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
    // Only while this list is the page shown, never under a running bulk
    // action, and never while the last refresh is still loading: at fleet
    // size one load can take longer than the period.
    if (!isVisible() || bulkBusy_) return;
    if (loading()) {
      ++skippedTicks_;
      return;
    }
    refresh(true);
  });
  render();
  refresh(true);
}

ContainerListScreen::~ContainerListScreen() {
  if (menu_) menu_->deleteLater();
}

void ContainerListScreen::refresh(bool reloadOptions) {
  // A load whose answer is superseded is dropped, not read on.
  if (load_) load_->cancel();
  int gen = ++generation_;
  ++loads_;
  const std::string search = search_->text().toStdString();
  // Without a filter the list is the whole fleet: one load serves the list,
  // its options and its summary.
  const bool whole = !filters_.hasActive(search);
  QPointer<ContainerListScreen> self(this);
  load_ = api_->listContainers(filters_.request(search), [self,
                                                          gen](std::vector<FleetContainer> first) {
    // The first rows show at once when nothing is shown yet; a list
    // already shown stays until the whole new one has come.
    if (!self || gen != self->generation_ || !self->waiting()) return;
    auto list = std::make_shared<const std::vector<FleetContainer>>(std::move(first));
    self->partial_ = true;
    self->result_ = list;
    // Nothing was shown before, so no fleet was counted yet either.
    self->showList(prepareContainerList(list, *self->servers_, self->groupBy_, self->env_.now()),
                   std::nullopt);
    self->renderBody();
  });
  load_->then(this, [this, gen, whole](ApiResult<std::vector<FleetContainer>> r) {
    if (gen != generation_) return;
    load_.reset();
    if (!r) {
      partial_ = false;
      result_ = std::unexpected(std::move(r.error()));
      answered_ = gen;
      renderBody();
      return;
    }
    prepare(std::make_shared<const std::vector<FleetContainer>>(std::move(*r)), whole, gen);
  });
  if (reloadOptions) loadOptions(!whole);
}

void ContainerListScreen::prepare(List list, bool whole, int gen) {
  int shape = ++shapeGeneration_;
  struct Prepared {
    PreparedContainerList rows;
    std::optional<PreparedFleet> fleet;
    // The fleet's summary judged at the rows' moment: the whole fleet's is
    // the list's own, a filtered list's the fleet last loaded.
    ContainerSummary summary;
  };
  std::function<Prepared()> work = [list, whole, fleet = fleet_, servers = servers_, by = groupBy_,
                                    now = env_.now()] {
    Prepared p{prepareContainerList(list, *servers, by, now), std::nullopt, {}};
    if (whole) {
      p.fleet = prepareFleet(list, *servers, now);
      p.summary = p.fleet->summary;
    } else {
      p.summary = summarizeContainers(*fleet, *servers, now);
    }
    return p;
  };
  auto show = [this, gen, shape](Prepared p) {
    // The fleet's choices in a turn of the event loop of their own: the
    // list's rows and they would together take more than a frame.
    if (p.fleet) {
      auto fleet = std::make_shared<PreparedFleet>(std::move(*p.fleet));
      ++fleetApplies_;
      QTimer::singleShot(0, this, [this, fleet] {
        --fleetApplies_;
        applyFleet(std::move(*fleet));
      });
    }
    if (gen != generation_) return;
    // A grouping or servers' change made meanwhile: prepared again for it.
    if (shape != shapeGeneration_) return prepare(p.rows.list, false, gen);
    answered_ = gen;
    partial_ = false;
    result_ = p.rows.list;
    showList(std::move(p.rows), p.summary);
    renderBody();
  };
  prepareThen<Prepared>(this, list->size() + (whole ? 0 : fleet_->size()), std::move(work),
                        std::move(show));
}

void ContainerListScreen::applyFleet(PreparedFleet fleet) {
  dropOffThread(std::exchange(fleet_, std::move(fleet.list)));
  fleetSummary_ = fleet.summary;
  options_ = std::move(fleet.options);
  ++optionsVersion_;
  renderHeader();
  renderFilters();
}

void ContainerListScreen::loadOptions(bool fetchFleet) {
  if (!fetchFleet) return loadServers();
  if (fleetLoad_) fleetLoad_->cancel();
  int gen = ++fleetGeneration_;
  fleetLoad_ = api_->listContainers();
  fleetLoad_->then(this, [this, gen](ApiResult<std::vector<FleetContainer>> r) {
    if (gen != fleetGeneration_) return;
    fleetLoad_.reset();
    // The servers come after the fleet, whichever way it went.
    if (!r) return loadServers();
    auto list = std::make_shared<const std::vector<FleetContainer>>(std::move(*r));
    prepareThen<PreparedFleet>(
        this, list->size(),
        [list, servers = servers_, now = env_.now()] { return prepareFleet(list, *servers, now); },
        [this, gen](PreparedFleet f) {
          if (gen != fleetGeneration_) return;
          applyFleet(std::move(f));
          loadServers();
        });
  });
}

void ContainerListScreen::loadServers() {
  api_->listServers().then(this, [this](ApiResult<std::vector<Server>> servers) {
    if (!servers) return;
    auto next = std::make_shared<const ServersById>(serversById(*servers));
    const Instant now = env_.now();
    const bool changed = serversDown(*next, now) != serversDown(*servers_, now);
    servers_ = std::move(next);
    // The containers' views follow their servers' health: made again when
    // that has changed (each refresh prepares them for the time it is made).
    if (!changed) return;
    int gen = generation_;
    if (fleet_ && !fleet_->empty()) {
      prepareThen<PreparedFleet>(
          this, fleet_->size(),
          [list = fleet_, servers = servers_, now] {
            return prepareFleet(list, *servers, now);
          },
          [this](PreparedFleet f) {
            if (f.list == fleet_) applyFleet(std::move(f));
          });
    }
    renderHeader();
    if (result_ && *result_ && !(**result_)->empty() && !partial_ && answered_ == gen)
      prepare(**result_, false, gen);
  });
}

const FleetContainer* ContainerListScreen::visible(const std::string& key) const {
  return model_->byKey(key);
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
  renderSummary(true);
}

// Summary chips and the disconnected banner, over the whole fleet as judged
// when the rows were last prepared. Also called whenever the rows are laid
// out (the chips then made again only when they changed), so that a server
// that went quiet reads the same, at the same moment, in its rows, the chips
// and the banner.
void ContainerListScreen::renderSummary(bool remake) {
  const ContainerSummary& sum = fleetSummary_;
  struct Chip {
    int n;
    const char* label;
    std::optional<uint32_t> color;
  };
  std::vector<Chip> shown;
  QStringList texts;
  if (sum.total > 0) {
    auto chip = [&](int n, const char* label, std::optional<uint32_t> color, bool always) {
      if (!always && n < 1) return;
      texts << QString::number(n) + " " + label;
      shown.push_back({n, label, color});
    };
    chip(sum.running, "running", kHealthyColor, true);
    chip(sum.attention, "need attention", kWarningColor, false);
    chip(sum.stopped, "stopped", std::nullopt, true);
    chip(sum.failed, "failed", kFailedColor, false);
    chip(sum.unknown, "unknown", std::nullopt, false);
    chip(sum.total, "total", std::nullopt, true);
  }
  if (remake || !intro_ || texts != summary_) {
    summary_ = texts;
    std::vector<QWidget*> chips;
    for (const Chip& c : shown)
      chips.push_back(summaryStat(
          QString::number(c.n), c.label,
          c.n >= 1 && c.color ? std::optional(QColor::fromRgba(*c.color)) : std::nullopt));
    if (intro_) retireWidget(intro_);
    intro_ = pageIntro(
        "Every container across your servers. Search and filter, or select several to act on "
        "them together.",
        chips, nullptr, introHolder_);
    addShown(static_cast<QBoxLayout*>(introHolder_->layout()), intro_);
  }

  QString title = sum.unknown > 0 ? qs(disconnectedBannerTitle(sum.unknown)) : QString();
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
    auto* lazy = static_cast<ChoiceBox*>(box);
    if (options.size() <= kEagerChoices) {
      lazy->beforePopup = nullptr;
      return fillChoices(box, options, cur, withAll, true);
    }
    // Shown closed: "All" and the choice made; the rest once it opens.
    fillChoices(box, options, cur, withAll, false);
    lazy->beforePopup = [box, options, cur, withAll] {
      fillChoices(box, options, cur, withAll, true);
    };
  };
  auto same = [](const std::vector<std::string>& v) {
    OptionList out;
    for (const std::string& s : v) out.emplace_back(s, s);
    return out;
  };
  // Filled again only when the choices or the chosen ones changed: a fleet's
  // thousands of servers and images are not measured on every keystroke.
  std::string filled = std::to_string(optionsVersion_);
  for (const auto* f : {&filters_.serverId, &filters_.image, &filters_.status, &filters_.ownerId,
                        &filters_.environment, &filters_.tag})
    filled += f->has_value() ? "\x1f" + **f : std::string("\x1e");
  filled += groupByWord(groupBy_);
  bool popup = false;
  for (const auto& [label, box] : dropdowns_) popup = popup || box->view()->isVisible();
  if (filled != filledFor_) {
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
    // One left alone under its open popup is filled next time.
    if (!popup) filledFor_ = filled;
  }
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
  // Grouping is ours alone: no request, the list shown grouped again (a long
  // one off the UI thread).
  List list = model_->shared();
  if (list->empty()) return;
  int shape = ++shapeGeneration_;
  if (list->size() <= kInlineRows) {
    model_->setGroups(groupContainers(*list, g), g);
    return placeRows();
  }
  offThread<std::vector<ContainerGroup>>(
      this, [list, g] { return groupContainers(*list, g); },
      [this, list, g, shape](std::vector<ContainerGroup> groups) {
        if (shape != shapeGeneration_ || model_->shared() != list) return;
        model_->setGroups(std::move(groups), g);
        placeRows();
      });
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
  } else if ((**result_)->empty()) {
    PreparedContainerList none;
    none.list = **result_;
    model_->setPrepared(std::move(none));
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
  // Its rows were placed when the list was shown (showList).
  stack_->setCurrentIndex(2);
}

void ContainerListScreen::showList(PreparedContainerList prepared,
                                   std::optional<ContainerSummary> summary) {
  // Keep the scroll position when the rows change shape under a refresh.
  int tableScroll = table_->verticalScrollBar()->value();
  int cardScroll = cards_->verticalScrollBar()->value();
  model_->setPrepared(std::move(prepared));
  if (summary) fleetSummary_ = *summary;
  renderSummary(false);
  model_->setSelection(&selectedSet_, selectionMode_, !admin_);
  placeRows();
  table_->verticalScrollBar()->setValue(tableScroll);
  cards_->verticalScrollBar()->setValue(cardScroll);
}

void ContainerListScreen::placeRows() {
  // Group rows are lower. A reset keeps the rows' old heights by position, so
  // only the rows that were group rows and those that are now change: a
  // walk over every row would cost a list of hundreds of thousands a frame.
  QHeaderView* rows = table_->verticalHeader();
  const int count = model_->rowCount();
  std::vector<int> now = model_->groupRows();
  // A header that draws works out where each resized row now sits (a walk
  // over every row, for each); one that does not only notes the sizes.
  rows->setUpdatesEnabled(false);
  for (int r : groupRows_)
    if (r < count && !model_->isGroup(r) && rows->sectionSize(r) != kRowHeight)
      rows->resizeSection(r, kRowHeight);
  for (int r : now)
    if (rows->sectionSize(r) != kGroupHeight) rows->resizeSection(r, kGroupHeight);
  rows->setUpdatesEnabled(true);
  groupRows_ = std::move(now);
  int n = model_->shownCount();
  footer_->setText("Showing " + QString::number(n) + " " + (n == 1 ? "item" : "items") +
                   (partial_ ? QString(" \u00B7 loading the rest") : QString()));
  header_->state = model_->allTick();
  header_->showTick = admin_;
  header_->viewport()->update();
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

}  // namespace vl::app
