/*
 * Shows the images on one or all servers as a table on wide screens and as cards on narrow ones,
 * with actions to pull, run, remove and prune. refresh() drops the list and fetches it again for
 * the chosen server; render() then picks between progress, error and list, renderList() turns
 * search text and the dangling filter into row indexes, and placeList() puts those rows into the
 * table or the cards. The table model and the rows all refer to the one list in images_, so they
 * must be let go before it is replaced. Actions that change images end by calling refresh()
 * instead of editing the list in place.
 */
#include "app/core/qstring_text.h"
#include "app/features/images/image_list_screen.h"

#include <QAction>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QStackedLayout>
#include <QToolButton>

#include "app/features/images/image_detail_screen.h"
#include "app/features/images/image_policy_screen.h"
#include "app/features/images/pull_image_sheet.h"
#include "app/features/images/registries_screen.h"
#include "app/widgets/flow_layout.h"
#include "app/widgets/navigation.h"
#include "app/widgets/theme.h"

namespace vl::app {

namespace {

// Compared with the width of the list area, not of the window: at 720 the table shows, at 719 the
// cards do.
constexpr int kTableMinWidth = 720;
constexpr int kTitleMaxWidth = 280;
const QString kDot = QString("  ") + QChar(0x00B7) + "  ";

}  // namespace

// ---- table model

void ImageTableModel::setImages(const std::vector<ImageSummary>* images, std::vector<size_t> rows) {
  // The model keeps a pointer to the caller's list and its own copy of the row indexes. The list
  // must stay in place until the next call here; passing null with no rows empties the table. Both
  // members change inside one reset, so views drop their old indexes before asking for data again.
  beginResetModel();
  images_ = images;
  rows_ = std::move(rows);
  endResetModel();
}

// Maps a table row to an image through the filtered indexes: with rows {4, 7}, row 1 is element 7
// of the list. Only the row itself is range-checked, so the indexes must fit the list they were
// passed with. Null means no list or no such row, and callers test for it.
const ImageSummary* ImageTableModel::imageAt(int row) const {
  if (!images_ || row < 0 || row >= rowCount()) return nullptr;
  return &(*images_)[rows_[static_cast<size_t>(row)]];
}

QVariant ImageTableModel::data(const QModelIndex& index, int role) const {
  const ImageSummary* i = imageAt(index.row());
  if (!i) return {};
  int c = index.column();
  if (role == Qt::DisplayRole) {
    switch (c) {
      case Title:
        return qs(imageTitle(*i));
      case Server:
        return qs(i->serverName);
      case Size:
        return qs(formatBytes(i->sizeBytes));
      case Containers:
        return QString::number(i->containersCount);
      case Created:
        return qs(formatLocalSeconds(i->createdAt()));
      case Id:
        return qs(i->shortId());
      default:
        // Status and Actions have no text here; the delegate paints both of them.
        return {};
    }
  }
  // The title column is capped in width and elided, so the tooltip is where a long title can be
  // read in full.
  if (role == Qt::ToolTipRole && c == Title) return qs(imageTitle(*i));
  if (role == Qt::FontRole && (c == Created || c == Id)) return AppText::mono();
  if (role == Qt::ForegroundRole && (c == Created || c == Id)) return AppText::monoColor();
  if (role == Qt::TextAlignmentRole && (c == Size || c == Containers))
    return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
  return {};
}

QVariant ImageTableModel::headerData(int section, Qt::Orientation o, int role) const {
  if (o != Qt::Horizontal || role != Qt::DisplayRole) return {};
  // Indexed by column number, so the order must follow the model's column enum, and a new column
  // needs an entry here. The Actions heading is blank.
  static const char* kHeads[] = {"REPOSITORY:TAG", "STATUS",  "SERVER", "SIZE",
                                 "CONTAINERS",     "CREATED", "ID",     ""};
  return section >= 0 && section < ColumnCount ? QString(kHeads[section]) : QVariant();
}

// ---- delegate

QRect ImageTableDelegate::runRect(const QRect& cell) {
  // Hit area of the run button, in the coordinates of the cell's view. Painting and click handling
  // both take it from here, which keeps the icon and its target together. It covers 8 to 36 px
  // from the cell's left edge; the remove button covers 40 to 68, leaving a 4 px gap where a click
  // does nothing, and both fit the 80 px column hint.
  return QRect(cell.left() + 8, cell.center().y() - 14, 28, 28);
}
QRect ImageTableDelegate::removeRect(const QRect& cell) {
  return QRect(cell.left() + 40, cell.center().y() - 14, 28, 28);
}

void ImageTableDelegate::paint(QPainter* p, const QStyleOptionViewItem& o,
                               const QModelIndex& i) const {
  // The cast is unchecked: the view must use ImageTableModel directly, because a proxy model in
  // between would make this pointer invalid.
  auto* model = static_cast<const ImageTableModel*>(i.model());
  const ImageSummary* image = model->imageAt(i.row());
  if (i.column() == ImageTableModel::Status && image) {
    paintCellPill(p, o.rect, imageStatus(*image));
    return;
  }
  if (i.column() == ImageTableModel::Actions) {
    QColor c = AppTheme::scheme().onSurfaceVariant;
    // Taking 5 px off each side of the 28 px hit area leaves the 18 px the icon is drawn at, so
    // the target is larger than the picture.
    p->drawPixmap(runRect(o.rect).adjusted(5, 5, -5, -5), iconPixmap(Icon::play, c, 18));
    p->drawPixmap(removeRect(o.rect).adjusted(5, 5, -5, -5), iconPixmap(Icon::trash, c, 18));
    return;
  }
  QStyleOptionViewItem opt = o;
  // Cells open a page or run an action as a whole, so the focus frame around a single cell is left
  // out. The option is copied because the one passed in is const.
  opt.state &= ~QStyle::State_HasFocus;
  QStyledItemDelegate::paint(p, opt, i);
}

QSize ImageTableDelegate::sizeHint(const QStyleOptionViewItem& o, const QModelIndex& i) const {
  QSize s = QStyledItemDelegate::sizeHint(o, i);
  // Adds 16 px of room to the title, up to the cap: a hint of 250 becomes 266, while 300 becomes
  // 280. Status and Actions get fixed widths since the model gives them no text to measure.
  if (i.column() == ImageTableModel::Title) s.setWidth(std::min(s.width() + 16, kTitleMaxWidth));
  if (i.column() == ImageTableModel::Status) s.setWidth(120);
  if (i.column() == ImageTableModel::Actions) s.setWidth(80);
  return s;
}

// ---- screen

ImageListScreen::ImageListScreen(ApiClient* api, bool isAdmin, AppEnv env, QWidget* parent)
    : Page("Images", parent), api_(api), admin_(isAdmin), env_(std::move(env)) {
  // Default way to open the create-container form, kept in a member so that it can be swapped.
  // When navigation has no createContainer hook set, nothing opens and `done` is not called.
  createOpener_ = [this](QWidget* from, CreateContainerRequest r,
                         std::function<void(std::optional<std::string>)> done) {
    if (const auto& opener = navigation().createContainer)
      opener(from, api_, env_, std::move(r), std::move(done));
  };
  // An admin gets three tabs, and the pull buttons are built inside the images tab so that they
  // don't show over the other two. Everyone else gets the image page alone, with pulling as the
  // page's primary action.
  if (admin_) {
    tabs_ = new QTabWidget(this);
    tabs_->setObjectName("imageTabs");
    tabs_->setDocumentMode(true);
    tabs_->tabBar()->setExpanding(true);
    imagesPage_ = buildImagesTab(tabs_);
    tabs_->addTab(imagesPage_, "Images");
    tabs_->addTab(new RegistriesScreen(api_), "Registries");
    tabs_->addTab(new ImagePolicyScreen(api_), "Policy");
    body()->addWidget(tabs_, 1);
  } else {
    setPrimaryAction({"Pull image", Icon::download, [this] { openPull(); }});
    imagesPage_ = buildImagesTab(this);
    body()->addWidget(imagesPage_, 1);
  }
  // Must come after buildImagesTab(), since refresh() touches the model, the progress page and the
  // filter row at once. The two loads are independent and may finish in either order.
  refresh();
  loadServerNames();
}

QWidget* ImageListScreen::buildImagesTab(QWidget* parent) {
  const ColorScheme& s = AppTheme::scheme();
  auto* page = new QWidget(parent);
  page->setObjectName("imagesPage");
  auto* col = new QVBoxLayout(page);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  if (admin_) {
    pullInline_ = new QPushButton(makeIcon(Icon::download, s.onPrimary, 18), "Pull image", page);
    pullInline_->setProperty("variant", "filled");
    pullInline_->setIconSize({18, 18});
    connect(pullInline_, &QPushButton::clicked, this, [this] { openPull(); });
    // Not added to the layout: it floats over the list, and resizeEvent() places it.
    pullFab_ = new QToolButton(page);
    pullFab_->setIcon(makeIcon(Icon::download, s.onPrimary, 24));
    pullFab_->setIconSize({24, 24});
    pullFab_->setToolTip("Pull image");
    pullFab_->setFixedSize(56, 56);
    pullFab_->setStyleSheet(
        QString("QToolButton { background: %1; border-radius: 16px; }").arg(cssColor(s.primary)));
    connect(pullFab_, &QToolButton::clicked, this, [this] { openPull(); });
  }
  // For a non-admin no inline button was made above, so the intro has no action of its own.
  col->addWidget(pageIntro(
      "Images stored on your servers. Run a container from one, or prune what nothing uses.", {},
      pullInline_, page));
  col->addSpacing(12);

  search_ = new QLineEdit(page);
  search_->setObjectName("imageSearch");
  search_->setPlaceholderText("Search by tag or id");
  search_->addAction(makeIcon(Icon::search, s.onSurfaceVariant, 18), QLineEdit::LeadingPosition);
  QAction* clear = search_->addAction(makeIcon(Icon::close, s.onSurfaceVariant, 18),
                                      QLineEdit::TrailingPosition);
  clear->setToolTip("Clear search");
  // clearFilters() looks the action up by this name to hide it while the field's signals are
  // blocked.
  clear->setObjectName("clearSearch");
  clear->setVisible(false);
  connect(clear, &QAction::triggered, search_, [this] { search_->clear(); });
  connect(search_, &QLineEdit::textChanged, this, [this, clear](const QString& t) {
    clear->setVisible(!t.isEmpty());
    // Without a loaded list there is nothing to filter yet; renderList() reads the search text
    // itself once the list arrives. The chips are rebuilt either way, because the text decides
    // whether \"Clear filters\" shows.
    if (images_ && *images_) renderList();
    rebuildChips();
  });
  auto* searchRow = new QHBoxLayout();
  searchRow->setContentsMargins(16, 0, 16, 0);
  searchRow->addWidget(search_);
  col->addLayout(searchRow);
  col->addSpacing(12);

  filterRow_ = new QWidget(page);
  auto* flow = new FlowLayout(filterRow_, 8, 8);
  flow->setContentsMargins(16, 0, 16, 0);
  serverChips_ = new ChipRow(filterRow_);
  serverChips_->setObjectName("serverChips");
  serverChips_->onSelected = [this](const QString& key) {
    // The \"All servers\" chip has an empty key, which becomes no filter at all.
    selectServer(key.isEmpty() ? std::nullopt : std::optional<std::string>(key.toStdString()));
  };
  flow->addWidget(serverChips_);
  flow->addWidget(makeDivider(filterRow_, true));
  dangling_ = new Chip("Dangling only", true, filterRow_);
  dangling_->setObjectName("danglingOnly");
  connect(dangling_, &Chip::clicked, this, [this] { setDanglingOnly(dangling_->isChecked()); });
  flow->addWidget(dangling_);
  clearFilters_ =
      new QPushButton(makeIcon(Icon::filterOff, s.primary, 18), "Clear filters", filterRow_);
  clearFilters_->setProperty("variant", "text");
  connect(clearFilters_, &QPushButton::clicked, this, [this] { clearFilters(); });
  flow->addWidget(clearFilters_);
  pruneBox_ = new QWidget(filterRow_);
  auto* pr = new QHBoxLayout(pruneBox_);
  pr->setContentsMargins(0, 0, 0, 0);
  pr->setSpacing(8);
  pr->addWidget(makeDivider(pruneBox_, true));
  pruneDangling_ =
      new QPushButton(makeIcon(Icon::cleaning, s.primary, 18), "Prune dangling", pruneBox_);
  pruneAll_ = new QPushButton(makeIcon(Icon::sweep, s.primary, 18), "Prune all unused", pruneBox_);
  connect(pruneDangling_, &QPushButton::clicked, this, [this] { prune(false); });
  connect(pruneAll_, &QPushButton::clicked, this, [this] { prune(true); });
  pr->addWidget(pruneDangling_);
  pr->addWidget(pruneAll_);
  flow->addWidget(pruneBox_);
  col->addWidget(filterRow_);
  col->addSpacing(8);

  progress_ = progressPage(page);
  // The progress page and the list area both stretch, and render() keeps them from showing
  // together, so whichever is visible fills the space under the filters.
  col->addWidget(progress_, 1);
  auto* watcher = new WidthWatcher(page);
  listArea_ = watcher;
  auto* stack = new QStackedLayout(listArea_);
  stack->setStackingMode(QStackedLayout::StackOne);
  table_ = new DataTable(listArea_);
  table_->setObjectName("imageTable");
  model_ = new ImageTableModel(table_);
  table_->setModel(model_);
  table_->setItemDelegate(new ImageTableDelegate(table_));
  table_->setSelectionMode(QAbstractItemView::NoSelection);
  table_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  table_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  table_->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  table_->setTextElideMode(Qt::ElideRight);
  table_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  table_->horizontalHeader()->setStretchLastSection(true);
  // Column widths from the rows on screen only, so a keystroke's re-filter
  // never measures the whole fleet.
  table_->horizontalHeader()->setResizeContentsPrecision(0);
  // The clicked signal carries only a cell, not a position. The filter records where the mouse
  // went down, so that the handler below can tell the two buttons in the Actions cell apart.
  table_->viewport()->installEventFilter(this);
  connect(table_, &QAbstractItemView::clicked, this, [this](const QModelIndex& index) {
    const ImageSummary* image = model_->imageAt(index.row());
    if (!image) return;
    // Copied because the pointer leads into images_, which a refresh() started by one of these
    // actions throws away.
    ImageSummary copy = *image;
    if (index.column() == ImageTableModel::Actions) {
      // visualRect() is in viewport coordinates, as is pressedAt_, so the two compare without
      // mapping.
      QRect cell = table_->visualRect(index);
      if (ImageTableDelegate::runRect(cell).contains(pressedAt_)) runFromImage(copy);
      if (ImageTableDelegate::removeRect(cell).contains(pressedAt_)) removeImage(copy);
      return;
    }
    openDetail(copy);
  });
  // The table must be added first and the scroll area second: placeList() fetches the scroll area
  // as widget 1 of this stack.
  stack->addWidget(table_);
  auto* scroll = new QScrollArea(listArea_);
  scroll->setObjectName("imageCards");
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  stack->addWidget(scroll);
  // Crossing the width limit swaps table and cards without loading or filtering again.
  watcher->onResize = [this] { placeList(); };
  col->addWidget(listArea_, 1);
  return page;
}

bool ImageListScreen::showingTable() const {
  auto* stack = static_cast<QStackedLayout*>(listArea_->layout());
  // Asks isHidden(), which is about the list area's own flag, so the answer holds even before the
  // window itself is on screen.
  return !listArea_->isHidden() && stack->currentWidget() == table_;
}

void ImageListScreen::resizeEvent(QResizeEvent* e) {
  Page::resizeEvent(e);
  // Only the admin layout has these buttons. Exactly one is shown: the inline one on wide screens,
  // the floating one on compact screens.
  if (pullInline_) {
    bool compact = isCompactWidth(this);
    pullInline_->setVisible(!compact);
    pullFab_->setVisible(compact);
    // Keeps 16 px between the 56 px button and the right and bottom edges: on a page of 400 by 700
    // it lands at 328, 628. It is raised because the widgets created after it would otherwise
    // cover it.
    pullFab_->move(imagesPage_->width() - 56 - 16, imagesPage_->height() - 56 - 16);
    pullFab_->raise();
  }
}

bool ImageListScreen::eventFilter(QObject* o, QEvent* e) {
  // The press is only noted and then passed on, so the table still handles it and emits clicked.
  if (e->type() == QEvent::MouseButtonPress && o == table_->viewport())
    pressedAt_ = static_cast<QMouseEvent*>(e)->position().toPoint();
  // A release on a card opens its details. The card carries just the ids, and the image is looked
  // up among the rows now shown, so a card whose image is gone opens nothing. Server and id are
  // both compared, so an equal id on another server is not mistaken for it.
  if (e->type() == QEvent::MouseButtonRelease && o->property("imageCard").toBool()) {
    std::string server = o->property("serverId").toString().toStdString();
    std::string id = o->property("imageId").toString().toStdString();
    for (const ImageSummary* i : shown())
      if (i->serverId == server && i->id == id) {
        ImageSummary copy = *i;
        openDetail(copy);
        break;
      }
    return true;
  }
  return Page::eventFilter(o, e);
}

void ImageListScreen::refresh() {
  // The model points into the list: let go of it before the list goes.
  model_->setImages(nullptr, {});
  // These are indexes into the list being dropped, and placeList() and shown() read them.
  rows_.clear();
  images_.reset();
  // Cards are stamped with this number, so those built from the earlier list no longer match and
  // are replaced.
  ++generation_;
  // With images_ empty this shows the progress page until the reply calls render() again.
  render();
  loads_.start(this, api_->listImages(serverFilter_),
               [this](ApiResult<std::vector<ImageSummary>> r) {
                 images_ = std::move(r);
                 render();
               });
}

void ImageListScreen::loadServerNames() {
  namesPending_ = true;
  api_->listServers().then(this, [this](ApiResult<std::vector<Server>> r) {
    namesPending_ = false;
    if (!r) return;  // the chips then come from the images alone
    // Merged instead of replaced, since names taken from the image list may already be there. This
    // load adds chips for servers that hold no images.
    serverNames_ = mergeServerList(serverNames_, *r);
    rebuildChips();
  });
}

std::optional<QString> ImageListScreen::serverName(const std::string& id) const {
  if (auto* n = serverNameOf(serverNames_, id)) return qs(*n);
  return std::nullopt;
}

// Brings the filter controls in line with serverFilter_, danglingOnly_, the search text and
// pruning_. Call it after changing any of these; it loads and filters nothing.
void ImageListScreen::rebuildChips() {
  std::vector<ChipOption> options = {{"", "All servers", std::nullopt}};
  for (const auto& [id, name] : serverNames_) options.push_back({qs(id), qs(name), std::nullopt});
  serverChips_->setOptions(options);
  serverChips_->setSelected(serverFilter_ ? qs(*serverFilter_) : QString());
  dangling_->setChecked(danglingOnly_);
  clearFilters_->setVisible(hasActiveImageFilters(serverFilter_.has_value(), danglingOnly_,
                                                  search_->text().toStdString()));
  // Pruning works on one server, so its buttons appear only for an admin who has picked one.
  pruneBox_->setVisible(admin_ && serverFilter_.has_value());
  pruneDangling_->setEnabled(!pruning_);
  pruneAll_->setEnabled(!pruning_);
}

void ImageListScreen::render() {
  if (state_) {
    state_->hide();
    // Deleted later, not at once: this can run from a click on the message's own button, such as
    // retry, which is still in use up the call stack.
    state_->deleteLater();
    state_ = nullptr;
  }
  bool waiting = !images_.has_value();
  progress_->setVisible(waiting);
  // The first test guards the second: while waiting, images_ has no value to look into. The
  // filters are also hidden on an error, when only the retry is of use.
  filterRow_->setVisible(!waiting && *images_);
  // Hidden on every path; renderList() shows it again once there are rows.
  listArea_->setVisible(false);
  if (waiting) return;
  if (!*images_) {
    state_ = StateMessage::error(
        images_->error(), [this] { refresh(); }, "images", imagesPage_);
    static_cast<QVBoxLayout*>(imagesPage_->layout())->addWidget(state_, 1);
    return;
  }
  // Must precede rebuildChips(), which makes one chip per entry in serverNames_.
  serverNames_ = mergeImageServers(serverNames_, **images_);
  rebuildChips();
  renderList();
}

// The pointers lead into the current list and hold only until the next refresh(), so use them at
// once and copy what must last.
std::vector<const ImageSummary*> ImageListScreen::shown() const {
  std::vector<const ImageSummary*> out;
  if (!images()) return out;
  for (size_t i : rows_) out.push_back(&(*images())[i]);
  return out;
}

// Requires a successfully loaded list: images_ is read without a check, so callers test it first.
// The server filter is not applied here, as the list was already fetched for that server.
void ImageListScreen::renderList() {
  if (state_) {
    state_->hide();
    state_->deleteLater();
    state_ = nullptr;
  }
  rows_ = ImageFilter(search_->text().toStdString(), danglingOnly_).apply(**images_);
  if (rows_.empty()) {
    StateMessageSpec spec;
    // Tells a filter that hides everything from a place with no images. A search that matches
    // nothing offers to clear the filters; an empty list with no filter set offers a pull.
    if (hasActiveImageFilters(serverFilter_.has_value(), danglingOnly_,
                              search_->text().toStdString())) {
      spec = {Icon::filterOff,
              "No images match",
              "Nothing matches the current search, server, or dangling filter. Clear them to see "
              "every image.",
              "Clear filters",
              Icon::filterOff,
              [this] { clearFilters(); },
              false};
    } else {
      spec = {Icon::box,
              "No images yet",
              "Images pulled or built on your servers show up here. Pull one from a registry to "
              "get started.",
              "Pull image",
              Icon::download,
              [this] { openPull(); },
              false};
    }
    state_ = new StateMessage(std::move(spec), imagesPage_);
    listArea_->setVisible(false);
    static_cast<QVBoxLayout*>(imagesPage_->layout())->addWidget(state_, 1);
    return;
  }
  listArea_->setVisible(true);
  // The model takes its own copy of the rows but only the address of the list.
  model_->setImages(&**images_, rows_);
  placeList();
}

// Chooses the layout by width and fills it. It runs on each resize as well as after filtering, so
// it returns early when there is nothing to place.
void ImageListScreen::placeList() {
  if (!images() || rows_.empty()) return;
  auto* stack = static_cast<QStackedLayout*>(listArea_->layout());
  auto* scroll = static_cast<QScrollArea*>(stack->widget(1));
  if (listArea_->width() >= kTableMinWidth) {
    if (cards_) {
      // takeWidget() hands ownership to the caller, so the cards must be deleted here. Clearing
      // cards_ makes the next narrow layout build them again and stops cardFor() from using a dead
      // pointer.
      delete scroll->takeWidget();
      cards_ = nullptr;
    }
    stack->setCurrentWidget(table_);
    return;
  }
  stack->setCurrentWidget(scroll);
  if (cards_ && cards_->property("rows").toInt() == generation_ &&
      cards_->property("count").toULongLong() == rows_.size() &&
      cards_->property("first").toULongLong() == rows_.front())
    return;
  delete scroll->takeWidget();
  cards_ = new QWidget();
  auto* col = new QVBoxLayout(cards_);
  // The floating button covers the lowest 72 px (56 plus its 16 px margin). A bottom margin of 88
  // lets the last card scroll clear of it with 16 px to spare.
  col->setContentsMargins(16, 4, 16, 88);
  col->setSpacing(8);
  for (size_t i : rows_) col->addWidget(makeCard((*images())[i], cards_));
  col->addStretch(1);
  scroll->setWidget(cards_);
  cards_->setProperty("rows", generation_);
  cards_->setProperty("count", static_cast<qulonglong>(rows_.size()));
  cards_->setProperty("first", static_cast<qulonglong>(rows_.front()));
}

QWidget* ImageListScreen::makeCard(const ImageSummary& image, QWidget* parent) {
  const ColorScheme& s = AppTheme::scheme();
  // Qualified because this method hides the free function of the same name.
  QFrame* card = vl::app::makeCard(parent);
  // eventFilter() recognises a card by this property and finds its image by the two ids below;
  // cardFor() reads the ids too.
  card->setProperty("imageCard", true);
  card->setProperty("serverId", qs(image.serverId));
  card->setProperty("imageId", qs(image.id));
  card->setCursor(Qt::PointingHandCursor);
  auto* row = new QHBoxLayout(card);
  row->setContentsMargins(16, 12, 8, 12);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(4);
  auto* first = new QHBoxLayout();
  auto* title = new QLabel(card);
  title->setFont(AppText::titleSmall());
  title->setText(qs(imageTitle(image)));
  title->setMinimumWidth(40);
  // Ignoring the text's own width lets a long title shrink, down to 40 px, instead of making the
  // card wider than the scroll area.
  title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  first->addWidget(title, 1);
  StatusLabel st = imageStatus(image);
  first->addWidget(new StatusPill(qs(st.label), st.tone, card));
  texts->addLayout(first);
  auto* second = new QLabel(qs(image.serverName) + kDot + qs(formatBytes(image.sizeBytes)) + kDot +
                                qs(containerCountText(image.containersCount)),
                            card);
  second->setProperty("role", "muted");
  second->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  texts->addWidget(second);
  auto* id = new QLabel(qs(image.shortId()), card);
  id->setFont(AppText::mono());
  texts->addWidget(id);
  row->addLayout(texts, 1);
  auto* run = new QToolButton(card);
  run->setObjectName("runImage");
  run->setIcon(makeIcon(Icon::play, s.onSurfaceVariant, 20));
  run->setToolTip("Run container from this image");
  auto* remove = new QToolButton(card);
  remove->setObjectName("removeImage");
  remove->setIcon(makeIcon(Icon::trash, s.onSurfaceVariant, 20));
  remove->setToolTip("Remove");
  row->addWidget(run);
  row->addWidget(remove);
  // The image is captured by value, since the card can outlive the list it was built from.
  connect(run, &QToolButton::clicked, this, [this, image] { runFromImage(image); });
  connect(remove, &QToolButton::clicked, this, [this, image] { removeImage(image); });
  card->installEventFilter(this);
  return card;
}

QWidget* ImageListScreen::cardFor(const std::string& serverId, const std::string& id) const {
  if (!cards_) return nullptr;
  // Searches by object name, so a card is found only if it is named \"card\".
  for (QWidget* w : cards_->findChildren<QWidget*>("card"))
    if (w->property("serverId").toString() == qs(serverId) &&
        w->property("imageId").toString() == qs(id))
      return w;
  return nullptr;
}

void ImageListScreen::setSearch(const QString& text) {
  // Filtering follows from the textChanged signal. Setting the text already in the field emits
  // nothing and so changes nothing.
  search_->setText(text);
}

void ImageListScreen::setDanglingOnly(bool on) {
  danglingOnly_ = on;
  rebuildChips();
  if (images()) renderList();
}

void ImageListScreen::selectServer(const std::optional<std::string>& serverId) {
  serverFilter_ = serverId;
  rebuildChips();
  // The server is part of the request, so a new choice needs a new load, unlike the search and
  // dangling filters, which work on the list in memory.
  refresh();
}

void ImageListScreen::clearFilters() {
  // Read before the reset below, because it decides at the end: dropping a server filter needs a
  // new load, while the other filters only need the rows worked out again.
  bool hadServer = serverFilter_.has_value();
  serverFilter_.reset();
  danglingOnly_ = false;
  // Blocked so that clearing the text doesn't filter and draw the list once more on its own. The
  // handler that hides the clear icon is silenced too, so the icon is hidden by hand.
  search_->blockSignals(true);
  search_->clear();
  search_->blockSignals(false);
  if (auto* a = search_->findChild<QAction*>("clearSearch")) a->setVisible(false);
  rebuildChips();
  if (hadServer)
    refresh();
  else if (images())
    renderList();
}

void ImageListScreen::openDetail(const ImageSummary& image) {
  Navigator* nav = Navigator::of(this);
  if (!nav) return;
  QPointer<ImageListScreen> self(this);
  // The list is loaded again whatever the detail page returns. The guarded pointer covers the case
  // where this screen is gone by then.
  nav->push(new ImageDetailScreen(api_, image, admin_), [self](std::optional<QVariant>) {
    if (self) self->refresh();
  });
}

void ImageListScreen::openPull() {
  std::optional<std::string> name;
  // The chosen server is passed on to the dialog; its name goes along only if it is known.
  if (serverFilter_)
    if (auto n = serverName(*serverFilter_)) name = n->toStdString();
  QPointer<ImageListScreen> self(this);
  showPullImageDialog(this, api_, env_, serverFilter_, name, [self](bool pulled) {
    if (self && pulled) self->refresh();
  });
}

void ImageListScreen::runFromImage(const ImageSummary& image) {
  CreateContainerRequest r;
  r.serverId = image.serverId;
  r.serverName = image.serverName;
  r.initialImage = runImageReference(image);
  QPointer<ImageListScreen> self(this);
  createOpener_(this, std::move(r), [self](std::optional<std::string> id) {
    // No id means no container was made, so the list stays as it is. A new container changes the
    // image's count and status, hence the reload.
    if (self && id) self->refresh();
  });
}

void ImageListScreen::removeImage(const ImageSummary& image) {
  // Taken from the count in the loaded list and kept for the request, so what is sent matches the
  // button the user pressed.
  bool inUse = image.containersCount > 0;
  // The force goes with an in-use image, so the button says so.
  auto* confirm = confirmDialog(window(), "Remove image?", qs(removeImageText(image)),
                                inUse ? "Force remove" : "Remove", true);
  QPointer<ImageListScreen> self(this);
  openDialog(confirm, [self, image, inUse](std::optional<bool> yes) {
    // Covers both a \"no\" and a dialog closed without an answer, which arrives as an empty
    // optional.
    if (!self || yes != true) return;
    self->api_->removeImage(image.serverId, image.id, inUse)
        .then(self, [s = self.data()](ApiResult<ImageOpResult> r) {
          // Failure comes in two kinds: the call itself failed, or it was answered with success
          // unset and perhaps an error text. The list is reloaded only after a real removal.
          if (!r) {
            showSnackBar(s, "Failed to remove image: " + qs(r.error().toString()));
          } else if (!r->success) {
            showSnackBar(s, r->error ? qs(*r->error) : QString("Remove failed"));
          } else {
            s->refresh();
          }
        });
  });
}

void ImageListScreen::prune(bool all) {
  if (!serverFilter_) {
    showSnackBar(this, "Select a single server to prune its images");
    return;
  }
  if (pruning_) return;
  // Copied so that the server named in the question is the one pruned, even if the filter changes
  // before the answer.
  std::string server = *serverFilter_;
  auto go = [this, server, all] {
    // Set when the request goes out, not when the question is asked, so cancelling leaves the
    // buttons enabled. Until the reply, both are disabled and a further prune() returns early.
    pruning_ = true;
    rebuildChips();
    api_->pruneImages(server, all).then(this, [this](ApiResult<ImageOpResult> r) {
      if (!r)
        showSnackBar(this, "Prune failed: " + qs(r.error().toString()));
      else if (!r->success)
        showSnackBar(this, r->error ? qs(*r->error) : QString("Prune failed"));
      else
        showSnackBar(this, "Reclaimed " + qs(formatBytes(r->reclaimedBytes)));
      // Cleared after success and failure alike; otherwise the prune buttons would stay disabled.
      pruning_ = false;
      rebuildChips();
      if (r && r->success) refresh();
    });
  };
  if (!all) {
    go();
    return;
  }
  // Removing every unused image is not undone by a pull of one, so it asks.
  QString name = serverName(server).value_or(qs(server));
  auto* confirm =
      confirmDialog(window(), "Prune all unused images?",
                    "Remove every image that no container uses on " + name + "?", "Prune", true);
  QPointer<ImageListScreen> self(this);
  openDialog(confirm, [self, go](std::optional<bool> yes) {
    if (self && yes == true) go();
  });
}

}  // namespace vl::app
