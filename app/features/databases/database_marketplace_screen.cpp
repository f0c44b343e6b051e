/*
 * Shows two tabs: cards of the engines that can be deployed, and a list of the databases that
 * exist. Each tab has its own state, a load that fills it (reloadCatalog, refreshDatabases) and a
 * render method that rebuilds the tab's content from that state. A generation counter per load
 * drops replies that a newer request has overtaken. Search text and category act only in
 * renderCards, which filters the loaded engines without asking the server again. Tapping a card or
 * tile pushes a page on the Navigator, and the list is reloaded when that page reports back.
 */
#include "app/core/qstring_text.h"
#include "app/features/databases/database_marketplace_screen.h"

#include <QGridLayout>
#include <QMouseEvent>
#include <QPointer>
#include <QScrollArea>

#include "app/core/database_view.h"
#include "app/features/databases/database_detail_screen.h"
#include "app/features/databases/database_widgets.h"
#include "app/features/databases/database_wizard_screen.h"
#include "app/widgets/flow_layout.h"
#include "app/widgets/painted.h"
#include "app/widgets/theme.h"

namespace vl::app {

namespace {

// The widest a card may get. columnsFor adds columns until the cards fit under this limit, and
// engineCardFor sets it as the card's maximum width, so both have to use the same number.
constexpr int kCardMaxWidth = 420;
constexpr int kCardHeight = 212;
constexpr int kGap = 12;

}  // namespace

DatabaseMarketplaceScreen::DatabaseMarketplaceScreen(ApiClient* api, bool isAdmin, AppEnv env,
                                                     QWidget* parent)
    : Page("Databases", parent), api_(api), admin_(isAdmin), env_(std::move(env)) {
  setObjectName("databaseMarketplace");
  tabs_ = new QTabWidget(this);
  tabs_->setObjectName("databaseTabs");
  tabs_->setDocumentMode(true);
  catalogTab_ = new QWidget();
  instancesTab_ = new QWidget();
  for (QWidget* t : {catalogTab_, instancesTab_}) {
    auto* l = new QVBoxLayout(t);
    l->setContentsMargins(0, 8, 0, 0);
  }
  tabs_->addTab(catalogTab_, "Marketplace");
  tabs_->addTab(instancesTab_, "My databases");
  body()->addWidget(tabs_, 1);
  // Only the tab in view is reloaded; index 1 is "My databases", following the order of the addTab
  // calls above. The timer below and openWizard count on the same order.
  addRefreshAction([this] {
    if (tabs_->currentIndex() == 1)
      refreshDatabases();
    else
      reloadCatalog();
  });
  reloadCatalog();
  // quiet_ is still null here. This first load must therefore be a direct one, because
  // refreshDatabases(true) would draw through quiet_.
  refreshDatabases();
  quiet_ = new QuietRefresh(this, {instancesTab_});
  reload_ = env_.tickers();
  reload_->start(std::chrono::seconds(10), [this] {
    // The client sets no time limit: a reload waits for the one before it
    // rather than piling requests up against a server that doesn't answer.
    if (tabs_->currentIndex() == 1 && !databasesRunning_) refreshDatabases(true);
  });
}

// Clearing engines_ first makes renderCatalog show the progress page, even when a catalog was on
// screen before. The database list behaves differently: it stays visible while it reloads.
void DatabaseMarketplaceScreen::reloadCatalog() {
  engines_.reset();
  int gen = ++catalogGeneration_;
  renderCatalog();
  api_->listDatabaseEngines().then(this, [this, gen](ApiResult<std::vector<DatabaseEngine>> r) {
    // A newer reloadCatalog has raised the counter, so this reply is out of date. With two quick
    // reloads, the reply carrying 1 is dropped once the counter stands at 2, whichever arrives
    // first.
    if (gen != catalogGeneration_) return;
    engines_ = std::move(r);
    renderCatalog();
  });
}

// Draws twice: once at the start, so that a first load or a retry after an error shows progress,
// and once when the reply is in. databases_ is left alone until then, which keeps a loaded list on
// screen. The drawing reads the members when it runs, so a draw that was put off shows the newest
// state.
void DatabaseMarketplaceScreen::refreshDatabases(bool fromTimer) {
  int gen = ++databasesGeneration_;
  databasesRunning_ = true;
  // What a timer brings is drawn once the user holds nothing of the list.
  auto draw = [this, fromTimer] {
    if (fromTimer)
      quiet_->show([this] { renderInstances(); });
    else
      renderInstances();
  };
  draw();
  api_->listDatabases().then(this, [this, gen, draw](ApiResult<std::vector<DatabaseInstance>> r) {
    // An overtaken reply must not clear databasesRunning_ either: the newer request is still on
    // its way, and the timer relies on the flag to hold back.
    if (gen != databasesGeneration_) return;
    databasesRunning_ = false;
    databases_ = std::move(r);
    draw();
  });
}

// Rounds (width + kGap) / (kCardMaxWidth + kGap) up, so that a card never needs more than its
// maximum width to fill a column. A width of 420 gives (420 + 12 + 431) / 432 = 1 column, 421
// gives 864 / 432 = 2. The last column has no gap after it, hence the kGap added to the width. A
// width of 0 still gives 1, which keeps the divisions in renderCards valid.
int DatabaseMarketplaceScreen::columnsFor(int width) const {
  return std::max(1, (width + kGap + kCardMaxWidth + kGap - 1) / (kCardMaxWidth + kGap));
}

void DatabaseMarketplaceScreen::resizeEvent(QResizeEvent* e) {
  Page::resizeEvent(e);
  if (cardsHost_ && columnsFor(cardsHost_->width()) != columns_) renderCards();
}

// Rebuilds the whole catalog tab, for one of three states: engines_ empty means loading, an error
// means the request failed, otherwise there is a catalog. The search field is made anew and starts
// empty, while the chosen category lives in category_ and is put back on the new chips.
void DatabaseMarketplaceScreen::renderCatalog() {
  retireWidget(catalogContent_);
  // These three live inside the content just retired. Clearing them makes renderCards and
  // engineCard() stop at their null checks until new ones are built.
  cardsHost_ = nullptr;
  search_ = nullptr;
  chips_ = nullptr;
  auto* layout = static_cast<QVBoxLayout*>(catalogTab_->layout());
  if (!engines_) {
    catalogContent_ = progressPage(catalogTab_);
  } else if (!*engines_) {
    catalogContent_ = StateMessage::error(
        engines_->error(), [this] { reloadCatalog(); }, "the database catalog", catalogTab_);
  } else {
    const auto& engines = **engines_;
    auto* inner = new QWidget();
    auto* col = new QVBoxLayout(inner);
    col->setContentsMargins(16, 8, 16, 16);
    col->setSpacing(12);
    col->addWidget(pageIntro(
        "Curated, production-ready database templates: persistent storage, health checks, "
        "resource limits, loopback-only ports by default, and generated credentials kept in the "
        "encrypted vault.",
        {}, nullptr, inner));
    search_ = new QLineEdit(inner);
    search_->setObjectName("databaseSearch");
    search_->setPlaceholderText("Search databases");
    search_->addAction(makeIcon(Icon::search, AppTheme::scheme().onSurfaceVariant, 18),
                       QLineEdit::LeadingPosition);
    connect(search_, &QLineEdit::textChanged, this, [this] { renderCards(); });
    col->addWidget(search_);
    chips_ = new ChipRow(inner);
    chips_->setObjectName("categoryChips");
    std::vector<ChipOption> options;
    // The empty key stands for no category filter; onSelected below turns it back into an empty
    // category_.
    options.push_back({"", "All (" + QString::number(engines.size()) + ")", std::nullopt});
    for (const auto& c : databaseCategoryLabels()) {
      auto n = std::count_if(engines.begin(), engines.end(),
                             [&](const DatabaseEngine& e) { return e.category == c.key; });
      options.push_back({qs(c.key), qs(c.label) + " (" + QString::number(n) + ")", std::nullopt});
    }
    chips_->setOptions(options);
    // Done before onSelected is set, so restoring the choice can't run the handler while the cards
    // have no host yet.
    chips_->setSelected(qs(category_.value_or("")));
    chips_->onSelected = [this](const QString& key) {
      if (key.isEmpty())
        category_.reset();
      else
        category_ = key.toStdString();
      renderCards();
    };
    col->addWidget(chips_);
    auto* host = new WidthWatcher(inner);
    // The grid is first laid out before the host has its width: count the
    // columns again once it has it (and whenever it changes).
    host->onResize = [this, host] {
      // A host replaced by a later renderCatalog may still be resized, and its size no longer
      // matters. Comparing column counts leaves the grid alone for width changes that don't move a
      // card.
      if (host != cardsHost_ || columnsFor(host->width()) == columns_) return;
      QPointer<QWidget> guard(host);
      // The rebuild replaces the host's own children, so it is queued to run after the resize
      // event instead of inside it. By then the host may be deleted or replaced, which the guard
      // checks.
      QMetaObject::invokeMethod(
          this,
          [this, guard] {
            if (guard && guard == cardsHost_) renderCards();
          },
          Qt::QueuedConnection);
    };
    cardsHost_ = host;
    cardsHost_->setObjectName("engineCards");
    new QVBoxLayout(cardsHost_);
    cardsHost_->layout()->setContentsMargins(0, 0, 0, 0);
    col->addWidget(cardsHost_, 1);
    catalogContent_ = plainScroll(catalogTab_, inner);
  }
  addShown(layout, catalogContent_, 1);
  if (cardsHost_) renderCards();
}

// Rebuilds just the cards, leaving the search field and chips in place, so the person can go on
// typing while the results change under the field.
void DatabaseMarketplaceScreen::renderCards() {
  if (!cardsHost_ || !engines_ || !*engines_) return;
  auto* layout = static_cast<QVBoxLayout*>(cardsHost_->layout());
  // takeAt hands over the layout item, which has to be deleted here; the widget in it is retired
  // separately. The stretch at the end has an item but no widget.
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) retireWidget(w);
    delete item;
  }
  std::string search = search_ ? search_->text().toStdString() : "";
  std::vector<const DatabaseEngine*> shown;
  for (const auto& e : **engines_)
    if (databaseEngineMatches(e, search, category_)) shown.push_back(&e);
  if (shown.empty()) {
    // No grid stands now. columnsFor returns at least 1, so 0 differs from any count it can give.
    columns_ = 0;
    addShown(layout, new StateMessage({Icon::searchOff,
                                       "No matching databases",
                                       "Try a different search or category.",
                                       {},
                                       {},
                                       {},
                                       false},
                                      cardsHost_));
    return;
  }
  // Without a width for the host, the page's width less the 16 pixel margins on both sides has to
  // do. A page 1000 wide gives 968, which makes 3 columns.
  int width = cardsHost_->width() > 0 ? cardsHost_->width() : std::max(320, this->width() - 32);
  columns_ = columnsFor(width);
  auto* grid = new QWidget(cardsHost_);
  auto* g = new QGridLayout(grid);
  g->setContentsMargins(0, 0, 0, 0);
  g->setSpacing(kGap);
  // Fills the grid row by row: with 3 columns, the card at index 4 goes to row 1, column 1.
  for (size_t i = 0; i < shown.size(); ++i)
    g->addWidget(engineCardFor(*shown[i], grid), static_cast<int>(i) / columns_,
                 static_cast<int>(i) % columns_);
  // Columns without a card get their share too. A single match in a grid of 3 columns therefore
  // keeps the width of one column instead of spreading over the row.
  for (int c = 0; c < columns_; ++c) g->setColumnStretch(c, 1);
  layout->addWidget(grid);
  layout->addStretch(1);
  grid->show();
}

QWidget* DatabaseMarketplaceScreen::engineCardFor(const DatabaseEngine& e, QWidget* parent) {
  std::function<void()> tap;
  // The handler holds its own copy of the engine, because engines_ is emptied on a reload. Without
  // administrator rights tap stays empty, and the card only informs.
  if (admin_) tap = [this, e] { openWizard(e); };
  auto* card = new TapFrame(parent, tap);
  card->setObjectName("engineCard");
  card->setProperty("engineId", qs(e.id));
  card->setProperty("tappable", static_cast<bool>(tap));
  const auto& s = AppTheme::scheme();
  card->setStyleSheet(QString("QFrame#engineCard { background: %1; border: 1px solid %2; "
                              "border-radius: 10px; }")
                          .arg(cssColor(s.surfaceContainer), cssColor(s.outlineVariant)));
  card->setFixedHeight(kCardHeight);
  // The grid decides the width: a card's texts wrap or elide instead of widening it.
  card->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  card->setMaximumWidth(kCardMaxWidth);
  auto* col = new QVBoxLayout(card);
  col->setContentsMargins(16, 14, 16, 14);
  col->setSpacing(8);
  auto* head = new QHBoxLayout();
  head->setSpacing(12);
  head->addWidget(new EngineAvatar(e.category, card));
  auto* titles = new QVBoxLayout();
  titles->setSpacing(2);
  auto* name = new ElidedLabel(qs(e.name), card);
  name->setFont(AppText::titleMedium());
  auto* sub = new QLabel(qs(databaseEngineSubtitle(e)), card);
  sub->setFont(AppText::bodySmall());
  sub->setProperty("role", "muted");
  titles->addWidget(name);
  titles->addWidget(sub);
  head->addLayout(titles, 1);
  col->addLayout(head);
  // At most three lines, the last one elided, measured with the font it is drawn in.
  auto* desc = new ClampedLabel(qs(e.description), 3, card);
  desc->setObjectName("engineDescription");
  desc->setProperty("role", "muted");
  col->addWidget(desc, 1, Qt::AlignTop);
  auto* badges = new QWidget(card);
  auto* flow = new FlowLayout(badges, 6, 6);
  flow->setContentsMargins(0, 0, 0, 0);
  for (const auto& b : databaseEngineBadges(e)) flow->addWidget(engineBadge(b, badges));
  col->addWidget(badges);
  return card;
}

// Picks what the tab shows from databases_ and databasesRunning_: progress, the error, an
// invitation to the marketplace, or the list with its figures. It changes neither of them, so it
// can be run again at any time.
void DatabaseMarketplaceScreen::renderInstances() {
  retireWidget(instancesContent_);
  auto* layout = static_cast<QVBoxLayout*>(instancesTab_->layout());
  bool held = databases_ && *databases_;
  // Progress is shown when there is no list to keep: on the first load, and on a retry after a
  // failure, where the old error would otherwise stay up.
  if (!databases_ || (databasesRunning_ && !held)) {
    instancesContent_ = progressPage(instancesTab_);
  } else if (!*databases_) {
    instancesContent_ = StateMessage::error(
        databases_->error(), [this] { refreshDatabases(); }, "databases", instancesTab_);
  } else if ((*databases_)->empty()) {
    instancesContent_ = new StateMessage(
        {Icon::storage, "No databases yet",
         "Pick an engine from the marketplace to deploy your first database.", "Browse marketplace",
         Icon::storefront, [this] { tabs_->setCurrentIndex(0); }, false},
        instancesTab_);
  } else {
    const auto& list = **databases_;
    auto* inner = new QWidget();
    auto* col = new QVBoxLayout(inner);
    col->setContentsMargins(16, 8, 16, 16);
    col->setSpacing(8);
    int healthy = 0, failed = 0;
    for (const auto& i : list) {
      auto tone = databaseStatus(i).tone;
      // Each comparison adds 1 or 0. Databases with another tone count in the total only, so
      // healthy and failed together may be fewer than the list's size.
      healthy += tone == StatusTone::healthy;
      failed += tone == StatusTone::failed;
    }
    std::vector<QWidget*> figures = {
        summaryStat(QString::number(list.size()), "databases", std::nullopt, inner),
        summaryStat(QString::number(healthy), "healthy", QColor::fromRgba(kHealthyColor), inner)};
    if (failed > 0)
      figures.push_back(summaryStat(QString::number(failed), "need attention",
                                    QColor::fromRgba(kFailedColor), inner));
    col->addWidget(
        pageIntro("Databases deployed from the marketplace. Open one for its connection "
                  "details, credentials and backups.",
                  figures, nullptr, inner));
    for (const auto& i : list) col->addWidget(instanceTileFor(i, inner));
    col->addStretch(1);
    instancesContent_ = plainScroll(instancesTab_, inner);
  }
  addShown(layout, instancesContent_, 1);
}

QWidget* DatabaseMarketplaceScreen::instanceTileFor(const DatabaseInstance& i, QWidget* parent) {
  // Copied for the tap handler, as the instance belongs to a list that the next reply replaces.
  std::string id = i.id;
  auto* tile = new TapFrame(parent, [this, id] { openDetail(id); });
  tile->setObjectName("instanceTile");
  tile->setProperty("databaseId", qs(i.id));
  auto* h = new QHBoxLayout(tile);
  h->setContentsMargins(8, 8, 8, 8);
  h->setSpacing(12);
  h->addWidget(new EngineAvatar(i.category, tile));
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  auto* titleRow = new QHBoxLayout();
  titleRow->setSpacing(8);
  auto* name = new ElidedLabel(qs(i.name), tile);
  name->setObjectName("instanceName");
  name->setFont(AppText::titleSmall());
  // The whole name when it fits, cut only when the row is too narrow for it.
  name->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  auto status = databaseStatus(i);
  titleRow->addWidget(name, 0);
  titleRow->addWidget(new StatusPill(qs(status.label), status.tone, tile));
  titleRow->addStretch(1);
  texts->addLayout(titleRow);
  auto* sub = new ElidedLabel(qs(databaseInstanceSubtitle(i)), tile);
  sub->setObjectName("instanceSubtitle");
  sub->setFont(AppText::bodySmall());
  sub->setProperty("role", "muted");
  texts->addWidget(sub);
  h->addLayout(texts, 1);
  auto* chevron = new QLabel(tile);
  chevron->setPixmap(iconPixmap(Icon::chevronRight, AppTheme::scheme().onSurfaceVariant, 20));
  h->addWidget(chevron);
  return tile;
}

// Finds a card only while it is drawn: an engine filtered out by the search or category gives
// null, just like an unknown id.
QWidget* DatabaseMarketplaceScreen::engineCard(const std::string& id) const {
  if (!cardsHost_) return nullptr;
  for (QWidget* w : cardsHost_->findChildren<QWidget*>("engineCard"))
    if (w->property("engineId").toString() == qs(id)) return w;
  return nullptr;
}

QWidget* DatabaseMarketplaceScreen::instanceTile(const std::string& id) const {
  if (!instancesContent_) return nullptr;
  for (QWidget* w : instancesContent_->findChildren<QWidget*>("instanceTile"))
    if (w->property("databaseId").toString() == qs(id)) return w;
  return nullptr;
}

void DatabaseMarketplaceScreen::openWizard(const DatabaseEngine& engine) {
  Navigator* nav = Navigator::of(this);
  if (!nav) return;
  QPointer<DatabaseMarketplaceScreen> self(this);
  nav->push(new DatabaseWizardScreen(api_, engine, env_), [self](std::optional<QVariant> created) {
    // The wizard hands back the new database's id. Leaving it without deploying gives no id, and
    // then the list stays as it is.
    if (!self || !created || created->toString().isEmpty()) return;
    self->refreshDatabases();
    // The tab changes before the detail page covers this one, so closing that page leads to the
    // list with the new database rather than back to the catalog.
    self->tabs_->setCurrentIndex(1);
    self->openDetail(created->toString().toStdString());
  });
}

void DatabaseMarketplaceScreen::openDetail(const std::string& id) {
  Navigator* nav = Navigator::of(this);
  if (!nav) return;
  QPointer<DatabaseMarketplaceScreen> self(this);
  nav->push(new DatabaseDetailScreen(api_, id, admin_, env_), [self](std::optional<QVariant>) {
    // The detail page can change or remove the database, so the list is loaded again on return
    // instead of waiting for the timer. The page may be gone by then, hence the guarded pointer.
    if (self) self->refreshDatabases();
  });
}

}  // namespace vl::app
