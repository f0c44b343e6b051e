/*
 * Shows the Docker networks of the servers in a table whose rows unfold to the attached
 * containers, and lets administrators create, connect, disconnect and remove. FleetList loads the
 * records and calls render(), which hands them to the model; the model flattens networks and
 * unfolded containers into one list of rows. The delegate draws the expander and action icons as
 * pictures, not widgets, so clicks and tooltips are matched to icons by position. Changes that
 * succeed end in refresh(), which loads the list anew.
 */
#include "app/core/qstring_text.h"
#include "app/features/networks/network_list_screen.h"

#include <QHeaderView>
#include <QHelpEvent>
#include <QPainter>
#include <QPointer>
#include <QToolTip>

#include "app/core/status_format.h"
#include "app/features/networks/network_dialogs.h"
#include "app/widgets/navigator.h"
#include "app/widgets/theme.h"

namespace vl::app {

namespace {

constexpr int kExpanderWidth = 18;

}  // namespace

// ---- model

void NetworkTableModel::setNetworks(std::vector<NetworkSummary> networks) {
  // New data folds all rows again. The set of expanded ids has to be cleared before rebuild(),
  // which reads it, and the whole exchange stays inside one model reset so that views never see
  // rows pointing into the old list.
  beginResetModel();
  networks_ = std::move(networks);
  expanded_.clear();
  rebuild();
  endResetModel();
}

// Rows hold indexes into networks_, not copies, so this must run whenever the networks or the
// expanded set change. With network 0 unfolded and holding two containers, and network 1 folded,
// the rows are {0, none}, {0, 0}, {0, 1}, {1, none}.
void NetworkTableModel::rebuild() {
  rows_.clear();
  for (size_t n = 0; n < networks_.size(); ++n) {
    rows_.push_back({n, std::nullopt});
    if (!expanded(networks_[n].id)) continue;
    for (size_t c = 0; c < networks_[n].containerIds.size(); ++c) rows_.push_back({n, c});
  }
}

void NetworkTableModel::toggle(const std::string& networkId) {
  beginResetModel();
  // erase() returns how many ids it removed: 0 means the network was folded, so it is added
  // instead.
  if (!expanded_.erase(networkId)) expanded_.insert(networkId);
  rebuild();
  endResetModel();
}

// The range check also covers an invalid index, whose row is -1.
std::optional<NetworkTableModel::Row> NetworkTableModel::rowAt(int row) const {
  if (row < 0 || row >= rowCount()) return std::nullopt;
  return rows_[static_cast<size_t>(row)];
}

// For a container row this is the network it belongs to. The pointer leads into the model's own
// list and lasts until the next setNetworks().
const NetworkSummary* NetworkTableModel::networkAt(int row) const {
  auto r = rowAt(row);
  return r ? &networks_[r->network] : nullptr;
}

// Container rows are skipped because they carry the same network index as their parent. The result
// is -1 when no network has the id.
int NetworkTableModel::rowOf(const std::string& networkId) const {
  for (size_t i = 0; i < rows_.size(); ++i)
    if (!rows_[i].container && networks_[rows_[i].network].id == networkId)
      return static_cast<int>(i);
  return -1;
}

QVariant NetworkTableModel::data(const QModelIndex& index, int role) const {
  auto r = rowAt(index.row());
  if (!r) return {};
  const NetworkSummary& n = networks_[r->network];
  int c = index.column();
  if (r->container) {
    const std::string& id = n.containerIds[*r->container];
    // Answered before the column test so that the tint runs across the full width of a container
    // row, while its other content appears in the name column alone.
    if (role == Qt::BackgroundRole) return AppTheme::scheme().surfaceContainerHighest;
    if (c != Name) return {};
    if (role == Qt::DisplayRole) return qs(shortContainerId(id));
    if (role == Qt::ToolTipRole) return qs(id);
    if (role == Qt::FontRole) {
      QFont f = AppText::base(13);
      f.setFamily("monospace");
      return f;
    }
    if (role == Qt::DecorationRole)
      return iconPixmap(Icon::cube, AppTheme::scheme().onSurfaceVariant, 16);
    return {};
  }
  // Network rows supply nothing but text; their icons come from the delegate.
  if (role != Qt::DisplayRole) return {};
  switch (c) {
    case Name:
      return qs(n.name);
    case Server:
      return qs(n.serverName);
    case Driver:
      return qs(n.driver);
    case Scope:
      return qs(n.scope);
    case Internal:
      return n.internal ? QString("Yes") : QString("No");
    case Containers:
      return QString::number(n.containerIds.size());
    default:
      return {};
  }
}

QVariant NetworkTableModel::headerData(int section, Qt::Orientation o, int role) const {
  if (o != Qt::Horizontal || role != Qt::DisplayRole) return {};
  // The order must match the model's column enum, as the section number is the index. The expander
  // column has an empty heading.
  static const char* kHeads[] = {"",      "Name",     "Server",     "Driver",
                                 "Scope", "Internal", "Containers", "Actions"};
  return section >= 0 && section < ColumnCount ? QString(kHeads[section]) : QVariant();
}

// ---- delegate

std::vector<CellIcon> NetworkTableDelegate::actionIcons(const NetworkTableModel& m, int row) {
  // Painting, tooltips and clicks all take their icons from here, so they agree on what is where.
  // The order matters: onTableClicked() treats position 0 of a network row as connect and the
  // other as remove. A read-only model yields no icons and therefore nothing to click.
  auto r = m.rowAt(row);
  if (!r || m.readOnly()) return {};
  QColor c = AppTheme::scheme().onSurfaceVariant;
  if (r->container) return {{Icon::linkOff, c, "Disconnect"}};
  return {{Icon::link, c, "Connect container"},
          {Icon::trash, QColor::fromRgba(kFailedColor), "Remove network"}};
}

void NetworkTableDelegate::paint(QPainter* p, const QStyleOptionViewItem& o,
                                 const QModelIndex& i) const {
  // The cast requires the table to use NetworkTableModel directly; with a proxy model in between
  // it would be wrong.
  auto* m = static_cast<const NetworkTableModel*>(i.model());
  auto r = m->rowAt(i.row());
  if (!r) return;
  // Filled before the branches below, because the icon columns return without reaching the base
  // class's painting and would otherwise lack the container tint.
  QVariant bg = i.data(Qt::BackgroundRole);
  if (bg.isValid()) p->fillRect(o.rect, bg.value<QColor>());
  if (i.column() == NetworkTableModel::Expander) {
    const NetworkSummary* n = m->networkAt(i.row());
    // No chevron where there is nothing to unfold. The click handler applies the same test.
    if (r->container || n->containerIds.empty()) return;
    Icon icon = m->expanded(n->id) ? Icon::chevronDown : Icon::chevronRight;
    paintCellIcons(p, o.rect, {{icon, AppTheme::scheme().onSurfaceVariant, {}}});
    return;
  }
  if (i.column() == NetworkTableModel::Actions) {
    paintCellIcons(p, o.rect, actionIcons(*m, i.row()));
    return;
  }
  QStyleOptionViewItem opt = o;
  // Cleared on a copy of the options, so that no focus frame is drawn around a single cell.
  opt.state &= ~QStyle::State_HasFocus;
  QStyledItemDelegate::paint(p, opt, i);
}

QSize NetworkTableDelegate::sizeHint(const QStyleOptionViewItem& o, const QModelIndex& i) const {
  QSize s = QStyledItemDelegate::sizeHint(o, i);
  // With the padding added below, the expander column comes to 18 + 26 + 16 = 60 and the actions
  // column to 88 + 16 = 104.
  if (i.column() == NetworkTableModel::Expander) s.setWidth(kExpanderWidth + 26);
  if (i.column() == NetworkTableModel::Actions) s.setWidth(88);
  s.setWidth(s.width() + 16);
  return s;
}

bool NetworkTableDelegate::helpEvent(QHelpEvent* e, QAbstractItemView* view,
                                     const QStyleOptionViewItem& o, const QModelIndex& i) {
  if (e->type() == QEvent::ToolTip && i.column() == NetworkTableModel::Actions) {
    auto icons = actionIcons(*static_cast<const NetworkTableModel*>(i.model()), i.row());
    int at = cellIconAt(o.rect, e->pos(), static_cast<int>(icons.size()));
    if (at >= 0) {
      QToolTip::showText(e->globalPos(), icons[static_cast<size_t>(at)].tooltip, view);
    } else {
      QToolTip::hideText();
    }
    // Handled even when no icon is under the pointer, so the default tooltip lookup does not run
    // for this column.
    return true;
  }
  return QStyledItemDelegate::helpEvent(e, view, o, i);
}

// ---- screen

NetworkListScreen::NetworkListScreen(ApiClient* api, bool isAdmin, AppEnv env, QWidget* parent)
    : Page("Networks", parent), api_(api), admin_(isAdmin), env_(std::move(env)) {
  setObjectName("networkListScreen");
  // Administrators alone get the create action. The same flag makes the model read-only for
  // others, which removes the row icons.
  if (admin_) setPrimaryAction({"Create network", Icon::add, [this] { openCreate(); }});
  body()->addWidget(pageIntro(
      "Docker networks on each server. Containers on the same network can reach each other by "
      "name.",
      {}, nullptr, this));
  auto* progress = progressPage(this);
  body()->addWidget(progress, 1);
  auto* loaded = new QWidget(this);
  auto* col = new QVBoxLayout(loaded);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  auto* chipBox = new QWidget(loaded);
  auto* chipRow = new QHBoxLayout(chipBox);
  chipRow->setContentsMargins(16, 12, 16, 12);
  chips_ = new ChipRow(chipBox);
  chips_->setObjectName("serverChips");
  chips_->onSelected = [this](const QString& key) {
    // An empty chip key stands for no server filter.
    selectServer(key.isEmpty() ? std::nullopt : std::optional<std::string>(key.toStdString()));
  };
  chipRow->addWidget(chips_, 1);
  col->addWidget(chipBox);
  table_ = new DataTable(loaded);
  table_->setObjectName("networkTable");
  model_ = new NetworkTableModel(!admin_, table_);
  table_->setModel(model_);
  table_->setItemDelegate(new NetworkTableDelegate(table_));
  table_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  table_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  table_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  table_->horizontalHeader()->setStretchLastSection(true);
  connect(table_, &QAbstractItemView::clicked, this,
          [this](const QModelIndex& index) { onTableClicked(index); });
  col->addWidget(table_, 1);
  body()->addWidget(loaded, 1);
  // Created after the widgets it is given, and before refresh(), which goes through it.
  list_ = std::make_unique<FleetList<NetworkSummary>>(
      this, progress, loaded, chips_, "networks",
      [this](const std::optional<std::string>& serverId) { return api_->listNetworks(serverId); },
      [this] { render(); });
  refresh();
}

void NetworkListScreen::refresh() {
  list_->refresh();
}

void NetworkListScreen::render() {
  const std::vector<NetworkSummary>* list = list_->records();
  // No records is a different case from an empty list: the table is just cleared, without the
  // message that there are no networks.
  if (!list) {
    model_->setNetworks({});
    return;
  }
  model_->setNetworks(*list);
  // An empty table gives way to the message below, and comes back with the first render that has
  // networks.
  table_->setVisible(!list->empty());
  if (list->empty()) {
    StateMessageSpec spec;
    spec.icon = Icon::hub;
    spec.title = list_->serverFilter() ? "No networks on this server" : "No networks yet";
    spec.message =
        "Custom networks let containers reach each other by name. Docker's built-in networks "
        "appear once a server has reported in.";
    if (admin_) {
      spec.actionLabel = "Create network";
      spec.actionIcon = Icon::add;
      spec.onAction = [this] { openCreate(); };
    }
    list_->showMessage(std::move(spec));
  }
}

void NetworkListScreen::selectServer(const std::optional<std::string>& serverId) {
  // The filter is set first so that the load that follows asks for the right server.
  list_->setServerFilter(serverId);
  refresh();
}

void NetworkListScreen::onTableClicked(const QModelIndex& index) {
  auto r = model_->rowAt(index.row());
  if (!r) return;
  // Taken as a copy because the model's list can be replaced while the dialogs and requests
  // started from here are still running.
  NetworkSummary network = *model_->networkAt(index.row());
  QRect cell = table_->visualRect(index);
  if (index.column() == NetworkTableModel::Expander) {
    // The press must hit the chevron itself, not just its cell, and the first two tests match
    // those that decide whether one is painted.
    if (!r->container && !network.containerIds.empty() &&
        cellIconRect(cell, 0).contains(table_->lastPress()))
      model_->toggle(network.id);
    return;
  }
  if (index.column() != NetworkTableModel::Actions) return;
  // Computed anew for the clicked row so that positions match what was painted. A press between
  // the icons gives -1 and does nothing.
  auto icons = NetworkTableDelegate::actionIcons(*model_, index.row());
  int at = cellIconAt(cell, table_->lastPress(), static_cast<int>(icons.size()));
  if (at < 0) return;
  // A container row has a single icon, so any hit means disconnect. On a network row 0 connects
  // and 1 removes.
  if (r->container) {
    disconnect(network, network.containerIds[*r->container]);
  } else if (at == 0) {
    openConnect(network);
  } else {
    removeNetwork(network);
  }
}

void NetworkListScreen::openCreate() {
  QPointer<NetworkListScreen> self(this);
  // The current server filter is passed along, so a network created from a filtered list goes to
  // that server.
  showCreateNetworkDialog(this, api_, list_->serverFilter(), list_->serverFilterName(),
                          [self](std::optional<bool> created) {
                            // A cancelled or dismissed dialog changed nothing and needs no reload.
                            if (self && created == true) self->refresh();
                          });
}

void NetworkListScreen::openConnect(const NetworkSummary& network) {
  QPointer<NetworkListScreen> self(this);
  showNetworkConnectDialog(this, api_, network.id, network.name, network.serverId,
                           [self](std::optional<bool> connected) {
                             if (self && connected == true) self->refresh();
                           });
}

// Runs at once, without a confirmation. Inside this class the name hides QObject::disconnect(), so
// signal disconnection has to be written with its qualifier.
void NetworkListScreen::disconnect(const NetworkSummary& network, const std::string& containerId) {
  api_->disconnectContainerFromNetwork(network.serverId, network.id, containerId)
      .then(this, [this](ApiResult<NetworkOpResult> r) {
        // Three outcomes: the call failed, the server refused, possibly with a message, or it
        // succeeded. Just the last reloads the table.
        if (!r) {
          showSnackBar(this, "Disconnect failed: " + qs(r.error().toString()));
        } else if (!r->success) {
          showSnackBar(this, r->error ? qs(*r->error) : QString("Disconnect failed"));
        } else {
          refresh();
        }
      });
}

void NetworkListScreen::removeNetwork(const NetworkSummary& network) {
  auto* confirm =
      confirmDialog(window(), "Remove network?", qs(removeNetworkText(network)), "Remove", true);
  QPointer<NetworkListScreen> self(this);
  // The network is captured by value, since the user may take a while to answer and the caller's
  // copy is gone by then.
  openDialog(confirm, [self, network](std::optional<bool> yes) {
    if (!self || yes != true) return;
    self->api_->removeNetwork(network.serverId, network.id)
        .then(self, [s = self.data()](ApiResult<NetworkOpResult> r) {
          if (!r) {
            showSnackBar(s, "Failed to remove network: " + qs(r.error().toString()));
          } else if (!r->success) {
            showSnackBar(s, r->error ? qs(*r->error) : QString("Remove failed"));
          } else {
            s->refresh();
          }
        });
  });
}

}  // namespace vl::app
