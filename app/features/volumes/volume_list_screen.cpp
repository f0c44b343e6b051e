/*
 * Lists volumes in a table, narrows them, and opens the create, delete and detail views. FleetList
 * fetches the records and calls render(), which passes the filtered ones to the table model; the
 * delegate then draws the cells. The server chip is part of the request and so needs a refetch,
 * while the search text and "Orphaned only" work on records already held and only need
 * renderList(). Create, delete and detail report back whether something changed, and a change
 * triggers refresh().
 */
#include "app/core/qstring_text.h"
#include "app/features/volumes/volume_list_screen.h"

#include <QAction>
#include <QHeaderView>
#include <QHelpEvent>
#include <QPainter>
#include <QPointer>
#include <QToolTip>

#include "app/core/status_format.h"
#include "app/features/volumes/volume_detail_screen.h"
#include "app/features/volumes/volume_dialogs.h"
#include "app/widgets/flow_layout.h"
#include "app/widgets/navigator.h"
#include "app/widgets/theme.h"

namespace vl::app {

namespace {

// Shown in the "Created" column when createdAt() yields no value.
const QString kDash = QString(QChar(0x2014));

}  // namespace

// ---- model

void VolumeTableModel::setVolumes(std::vector<VolumeSummary> volumes) {
  // The reset tells views to drop their indexes; pointers handed out earlier by volumeAt() are
  // invalid afterwards.
  beginResetModel();
  volumes_ = std::move(volumes);
  endResetModel();
}

// Returns null outside the table, which also covers the row -1 of an invalid index.
const VolumeSummary* VolumeTableModel::volumeAt(int row) const {
  if (row < 0 || row >= rowCount()) return nullptr;
  return &volumes_[static_cast<size_t>(row)];
}

QVariant VolumeTableModel::data(const QModelIndex& index, int role) const {
  const VolumeSummary* v = volumeAt(index.row());
  if (!v) return {};
  int c = index.column();
  if (role == Qt::DisplayRole) {
    switch (c) {
      case Name:
        return qs(v->name);
      case Server:
        return qs(v->serverName);
      case Driver:
        return qs(v->driver);
      case Size:
        return qs(formatBytes(v->sizeBytes));
      case Containers:
        return QString::number(v->inUseBy.size());
      case Created:
        return v->createdAt() ? qs(formatLocalSeconds(*v->createdAt())) : kDash;
      // Status and Actions have no text; the delegate draws them as icons.
      default:
        return {};
    }
  }
  // The status cell shows just an icon, so the tooltip is where its meaning appears in words.
  if (role == Qt::ToolTipRole && c == Status)
    return v->orphaned ? QString("Orphaned") : QString("In use");
  if (role == Qt::ToolTipRole && c == Name) return qs(v->name);
  return {};
}

QVariant VolumeTableModel::headerData(int section, Qt::Orientation o, int role) const {
  if (o != Qt::Horizontal || role != Qt::DisplayRole) return {};
  // The order must match the Column enum, since the section number indexes this array; a column
  // added there needs a heading here. Status has an empty one.
  static const char* kHeads[] = {"",     "Name",       "Server",  "Driver",
                                 "Size", "Containers", "Created", "Actions"};
  return section >= 0 && section < ColumnCount ? QString(kHeads[section]) : QVariant();
}

// ---- delegate

void VolumeTableDelegate::paint(QPainter* p, const QStyleOptionViewItem& o,
                                const QModelIndex& i) const {
  // Requires the table to use VolumeTableModel directly, without a proxy model; helpEvent depends
  // on the same thing.
  auto* m = static_cast<const VolumeTableModel*>(i.model());
  const VolumeSummary* v = m->volumeAt(i.row());
  if (!v) return;
  if (i.column() == VolumeTableModel::Status) {
    QColor c = v->orphaned ? QColor::fromRgba(kWarningColor) : AppTheme::scheme().onSurfaceVariant;
    // A 20 pixel icon set 12 pixels from the left, which leaves 12 on the right in the 44 pixel
    // column that sizeHint asks for.
    QRect r(o.rect.left() + 12, o.rect.center().y() - 10, 20, 20);
    p->drawPixmap(r, iconPixmap(v->orphaned ? Icon::help : Icon::storage, c, 20));
    return;
  }
  if (i.column() == VolumeTableModel::Actions) {
    // For a read-only model the cell stays blank, and helpEvent shows no tip there either.
    if (!m->readOnly())
      paintCellIcons(p, o.rect, {{Icon::trash, QColor::fromRgba(kFailedColor), "Delete"}});
    return;
  }
  QStyleOptionViewItem opt = o;
  // Without the focus flag the base class draws no focus frame around a single cell.
  opt.state &= ~QStyle::State_HasFocus;
  QStyledItemDelegate::paint(p, opt, i);
}

QSize VolumeTableDelegate::sizeHint(const QStyleOptionViewItem& o, const QModelIndex& i) const {
  QSize s = QStyledItemDelegate::sizeHint(o, i);
  // Returns before the padding below, so the column hint is exactly 44. Actions goes on and ends
  // at 72 + 16 = 88, and text columns get 16 more than their content.
  if (i.column() == VolumeTableModel::Status) return {44, s.height()};
  if (i.column() == VolumeTableModel::Actions) s.setWidth(72);
  s.setWidth(s.width() + 16);
  return s;
}

bool VolumeTableDelegate::helpEvent(QHelpEvent* e, QAbstractItemView* view,
                                    const QStyleOptionViewItem& o, const QModelIndex& i) {
  auto* m = static_cast<const VolumeTableModel*>(i.model());
  if (e->type() == QEvent::ToolTip && i.column() == VolumeTableModel::Actions) {
    // One icon is drawn in this cell, so the count is 1 and a hit is index 0. The click handler in
    // the screen uses the same numbers; adding an icon means changing all three places.
    if (!m->readOnly() && cellIconAt(o.rect, e->pos(), 1) == 0)
      QToolTip::showText(e->globalPos(), "Delete", view);
    else
      QToolTip::hideText();
    // Handled even when the pointer misses the icon, so the base class does not look for a tooltip
    // of its own.
    return true;
  }
  return QStyledItemDelegate::helpEvent(e, view, o, i);
}

// ---- screen

VolumeListScreen::VolumeListScreen(ApiClient* api, bool isAdmin, AppEnv env, QWidget* parent)
    : Page("Volumes", parent), api_(api), admin_(isAdmin), env_(std::move(env)) {
  setObjectName("volumeListScreen");
  const ColorScheme& s = AppTheme::scheme();
  if (admin_) setPrimaryAction({"Create volume", Icon::add, [this] { openCreate(); }});
  body()->addWidget(pageIntro(
      "Named volumes keep container data across restarts and re-creates. Orphaned ones are "
      "attached to nothing.",
      {}, nullptr, this));
  body()->addSpacing(12);
  search_ = new QLineEdit(this);
  search_->setObjectName("volumeSearch");
  search_->setPlaceholderText("Search by name");
  search_->addAction(makeIcon(Icon::search, s.onSurfaceVariant, 18), QLineEdit::LeadingPosition);
  connect(search_, &QLineEdit::textChanged, this, [this] {
    // Before the records arrive there is nothing to filter; the text is not lost, because
    // renderList() reads the field when they do.
    if (volumes()) renderList();
  });
  auto* searchRow = new QHBoxLayout();
  searchRow->setContentsMargins(16, 0, 16, 0);
  searchRow->addWidget(search_);
  body()->addLayout(searchRow);

  auto* progress = progressPage(this);
  body()->addWidget(progress, 1);
  auto* loaded = new QWidget(this);
  auto* col = new QVBoxLayout(loaded);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  auto* filterRow = new QWidget(loaded);
  auto* flow = new FlowLayout(filterRow, 8, 8);
  flow->setContentsMargins(16, 12, 16, 12);
  chips_ = new ChipRow(filterRow);
  chips_->setObjectName("serverChips");
  chips_->onSelected = [this](const QString& key) {
    // The chip with the empty key stands for no server filter.
    selectServer(key.isEmpty() ? std::nullopt : std::optional<std::string>(key.toStdString()));
  };
  flow->addWidget(chips_);
  flow->addWidget(makeDivider(filterRow, true));
  orphaned_ = new Chip("Orphaned only", true, filterRow);
  orphaned_->setObjectName("orphanedOnly");
  connect(orphaned_, &Chip::clicked, this, [this] { setOrphanedOnly(orphaned_->isChecked()); });
  flow->addWidget(orphaned_);
  col->addWidget(filterRow);

  table_ = new DataTable(loaded);
  table_->setObjectName("volumeTable");
  model_ = new VolumeTableModel(!admin_, table_);
  table_->setModel(model_);
  table_->setItemDelegate(new VolumeTableDelegate(table_));
  table_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  table_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  table_->setCursor(Qt::PointingHandCursor);
  table_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  table_->horizontalHeader()->setStretchLastSection(true);
  // Zero makes the header measure only the visible rows, so sizing cost does not grow with the
  // list, though widths may change while scrolling.
  table_->horizontalHeader()->setResizeContentsPrecision(0);
  connect(table_, &QAbstractItemView::clicked, this, [this](const QModelIndex& index) {
    const VolumeSummary* v = model_->volumeAt(index.row());
    if (!v) return;
    // A copy, because a refresh can replace the model's rows while the dialog or detail screen is
    // open, leaving the pointer dangling.
    VolumeSummary copy = *v;
    // The delete icon takes its own tap; anywhere else the row opens.
    if (admin_ && index.column() == VolumeTableModel::Actions &&
        cellIconAt(table_->visualRect(index), table_->lastPress(), 1) == 0) {
      deleteVolume(copy);
      return;
    }
    openDetail(copy);
  });
  col->addWidget(table_, 1);
  body()->addWidget(loaded, 1);
  // Created after the widgets it is given and that render() touches. volumes() goes through list_,
  // so nothing above may call it during construction; refresh() then starts the first load.
  list_ = std::make_unique<FleetList<VolumeSummary>>(
      this, progress, loaded, chips_, "volumes",
      [this](const std::optional<std::string>& serverId) { return api_->listVolumes(serverId); },
      [this] { render(); });
  refresh();
}

void VolumeListScreen::refresh() {
  list_->refresh();
}

void VolumeListScreen::render() {
  // Without records the table is emptied, so rows from an earlier load do not linger in the model.
  if (!volumes()) {
    model_->setVolumes({});
    return;
  }
  orphaned_->setChecked(orphanedOnly_);
  renderList();
}

void VolumeListScreen::renderList() {
  // Removes the message of an earlier pass first; one is shown again below only if no row is left.
  // Callers must have checked that volumes() is not null.
  list_->clearState();
  const auto& all = *volumes();
  std::vector<VolumeSummary> shown;
  for (size_t i : filterVolumes(all, search_->text().toStdString(), orphanedOnly_))
    shown.push_back(all[i]);
  // Read before the move below, after which the vector's contents can no longer be relied on.
  bool any = !shown.empty();
  model_->setVolumes(std::move(shown));
  table_->setVisible(any);
  if (any) return;
  StateMessageSpec spec;
  // "No volumes yet" needs an empty answer for all servers. With a server chip chosen, an empty
  // answer might only mean that server has none, so it falls to the "match" message, as do three
  // volumes that the search all hides.
  if (all.empty() && !list_->serverFilter()) {
    spec.icon = Icon::storage;
    spec.title = "No volumes yet";
    spec.message = "Named volumes keep container data across restarts and re-creates.";
    if (admin_) {
      spec.actionLabel = "Create volume";
      spec.actionIcon = Icon::add;
      spec.onAction = [this] { openCreate(); };
    }
  } else {
    spec.icon = Icon::filterOff;
    spec.title = "No volumes match";
    spec.message = "Nothing matches the current search and filters.";
    spec.actionLabel = "Clear filters";
    spec.onAction = [this] { clearFilters(); };
  }
  list_->showMessage(std::move(spec));
}

// Looks only at rows currently shown, so a volume hidden by a filter gives -1. The server is
// compared too because two servers can each have a volume of the same name.
int VolumeListScreen::rowOf(const std::string& serverId, const std::string& name) const {
  for (int r = 0; r < model_->rowCount(); ++r) {
    const VolumeSummary* v = model_->volumeAt(r);
    if (v->serverId == serverId && v->name == name) return r;
  }
  return -1;
}

void VolumeListScreen::selectServer(const std::optional<std::string>& serverId) {
  // The filter must be set first, as the load started by refresh() asks for that server's volumes.
  list_->setServerFilter(serverId);
  refresh();
}

void VolumeListScreen::setOrphanedOnly(bool on) {
  orphanedOnly_ = on;
  orphaned_->setChecked(on);
  if (volumes()) renderList();
}

void VolumeListScreen::clearFilters() {
  // Remembered before the reset, since it decides whether new records are needed or the held ones
  // will do.
  bool hadServer = list_->serverFilter().has_value();
  list_->setServerFilter(std::nullopt);
  orphanedOnly_ = false;
  orphaned_->setChecked(false);
  // Clearing the field would otherwise fire textChanged and draw the list once more before the
  // final update below.
  search_->blockSignals(true);
  search_->clear();
  search_->blockSignals(false);
  if (hadServer) {
    refresh();
  } else if (volumes()) {
    renderList();
  }
}

void VolumeListScreen::openCreate() {
  QPointer<VolumeListScreen> self(this);
  // The current server filter is handed to the dialog, along with its name.
  showCreateVolumeDialog(this, api_, list_->serverFilter(), list_->serverFilterName(),
                         [self](std::optional<bool> created) {
                           // Cancelled (false) and dismissed (no value) both leave the list as it
                           // is.
                           if (self && created == true) self->refresh();
                         });
}

void VolumeListScreen::openDetail(const VolumeSummary& volume) {
  Navigator* nav = Navigator::of(this);
  if (!nav) return;
  // The detail screen may outlast this one, so its result callback checks a guarded pointer.
  QPointer<VolumeListScreen> self(this);
  nav->push(new VolumeDetailScreen(api_, volume, admin_, env_),
            [self](std::optional<QVariant> changed) {
              // The result is a QVariant that may be absent; only one that converts to true causes
              // a refetch.
              if (self && changed && changed->toBool()) self->refresh();
            });
}

void VolumeListScreen::deleteVolume(const VolumeSummary& volume) {
  QPointer<VolumeListScreen> self(this);
  showVolumeDeleteDialog(this, api_, volume, [self](std::optional<bool> deleted) {
    if (self && deleted == true) self->refresh();
  });
}

}  // namespace vl::app
