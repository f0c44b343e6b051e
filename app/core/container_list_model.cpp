/*
 * Turns the container list into the flat rows a Qt view shows: group headers, each followed by its
 * containers unless collapsed. New data or a new grouping replaces the stored vectors and then
 * goes through rebuildEntries, which writes one entry per row holding either a group index or a
 * container index. Row queries and data() go through that entry into the list, views and keys,
 * which run in parallel and must be replaced together. The selection and busy sets belong to the
 * caller; the model keeps pointers to them and repaints when they are set again.
 */
#include "app/core/container_list_model.h"

#include <QStringList>
#include <utility>

#include "app/core/background.h"
#include "app/core/qstring_text.h"

namespace vl::app {

namespace {

const QString kDash = QString(QChar(0x2014));

}  // namespace

// Computes the keys and their index on the calling thread, where setPrepared takes them
// ready-made. The views must match the list one for one, and group members must be valid indices
// into it.
void ContainerListModel::setList(std::vector<FleetContainer> list,
                                 std::vector<ContainerDisplayView> views,
                                 std::vector<ContainerGroup> groups, bool grouped) {
  list_ = std::make_shared<const std::vector<FleetContainer>>(std::move(list));
  views_ = std::move(views);
  groups_ = std::move(groups);
  grouped_ = grouped;
  keys_.clear();
  keys_.reserve(list_->size());
  byKey_.clear();
  for (const FleetContainer& c : *list_) {
    keys_.push_back(containerSelectionKey(c));
    // The first container with a key keeps it, as in a prepared list; the index is that of the key
    // just pushed.
    byKey_.try_emplace(keys_.back(), keys_.size() - 1);
  }
  rebuildEntries(true);
}

void ContainerListModel::setPrepared(PreparedContainerList p) {
  // The list shown before goes on the thread pool, not here.
  PreparedContainerList old;
  // A null list is replaced by an empty one, because the lookups dereference list_ without
  // checking it.
  old.list = std::exchange(
      list_, p.list ? std::move(p.list) : std::make_shared<const std::vector<FleetContainer>>());
  old.views = std::exchange(views_, std::move(p.views));
  old.groups = std::exchange(groups_, std::move(p.groups));
  old.keys = std::exchange(keys_, std::move(p.keys));
  old.byKey = std::exchange(byKey_, std::move(p.byKey));
  grouped_ = p.groupBy != ContainerGroupBy::none;
  rebuildEntries(true);
  // Handed over last, once the rows no longer refer to the old data.
  dropOffThread(std::move(old));
}

// Regroups the list already held: list, views and keys stay, so the new groups' indices must refer
// to that same list.
void ContainerListModel::setGroups(std::vector<ContainerGroup> groups, ContainerGroupBy by) {
  auto old = std::exchange(groups_, std::move(groups));
  grouped_ = by != ContainerGroupBy::none;
  rebuildEntries(true);
  dropOffThread(std::move(old));
}

std::vector<int> ContainerListModel::groupRows() const {
  std::vector<int> out;
  if (!grouped_) return out;
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].group >= 0) out.push_back(static_cast<int>(i));
  return out;
}

const FleetContainer* ContainerListModel::byKey(const std::string& key) const {
  auto it = byKey_.find(key);
  // Points into the current list, so the result must not be kept past the next setList or
  // setPrepared.
  return it == byKey_.end() ? nullptr : &(*list_)[it->second];
}

void ContainerListModel::setSelection(const std::set<std::string>* selected, bool selectionMode,
                                      bool readOnly) {
  // Only the pointer is stored: the set must outlive its use here, and null means nothing is
  // selected. After changing the set, call this again so the rows repaint.
  selected_ = selected;
  selectionMode_ = selectionMode;
  readOnly_ = readOnly;
  // Without rows there is no last index to name, so no signal is sent.
  if (!entries_.empty()) emit dataChanged(index(0, 0), index(rowCount() - 1, ColumnCount - 1));
}

void ContainerListModel::setBusy(const std::set<std::string>* busy) {
  busy_ = busy;
  if (!entries_.empty()) emit dataChanged(index(0, 0), index(rowCount() - 1, ColumnCount - 1));
}

void ContainerListModel::toggleCollapsed(const std::string& group) {
  // erase returns 0 when the group was not collapsed, and then it becomes so. The state is kept by
  // name, so it survives reloads that renumber the groups.
  if (!collapsed_.erase(group)) collapsed_.insert(group);
  rebuildEntries(false);
}

// Flattens the groups into rows. With groups A {0, 2} and B {1} and A collapsed, the rows are
// header A, header B, container 1.
void ContainerListModel::rebuildEntries(bool keepRows) {
  std::vector<Entry> next;
  shown_ = 0;
  for (size_t g = 0; g < groups_.size(); ++g) {
    const ContainerGroup& group = groups_[g];
    // Counts collapsed members too, and a container once for each group it is in: 3 in the example
    // above.
    shown_ += static_cast<int>(group.members.size());
    if (grouped_) next.push_back({static_cast<int>(g), -1, false});
    if (grouped_ && collapsed_.contains(group.name)) continue;
    for (size_t m : group.members) next.push_back({-1, static_cast<int>(m), grouped_});
  }
  // Same rows as before (a refresh): repaint them, keeping scroll, hover and menus.
  auto same = [&] {
    // Compares only the layout of the rows. Container indices may differ, since a repaint is
    // enough to show another container in the same place.
    if (!keepRows || next.size() != entries_.size()) return false;
    for (size_t i = 0; i < next.size(); ++i) {
      if (next[i].group != entries_[i].group || next[i].indented != entries_[i].indented)
        return false;
      if ((next[i].container < 0) != (entries_[i].container < 0)) return false;
    }
    return true;
  };
  if (same()) {
    // The new entries are stored even when the layout matches, because their indices refer to the
    // new list.
    entries_ = std::move(next);
    if (!entries_.empty()) emit dataChanged(index(0, 0), index(rowCount() - 1, ColumnCount - 1));
    return;
  }
  beginResetModel();
  // The swap has to sit between the begin and end calls, so that views drop their old indexes
  // around it. Afterwards next holds the old rows, which are released off this thread.
  std::swap(entries_, next);
  endResetModel();
  dropOffThread(std::move(next));
}

bool ContainerListModel::isGroup(int row) const {
  return row >= 0 && row < rowCount() && entries_[static_cast<size_t>(row)].group >= 0;
}

const FleetContainer* ContainerListModel::containerAt(int row) const {
  if (row < 0 || row >= rowCount()) return nullptr;
  int c = entries_[static_cast<size_t>(row)].container;
  // A header row has container -1 and gives null, like a row out of range.
  return c >= 0 ? &(*list_)[static_cast<size_t>(c)] : nullptr;
}

const ContainerDisplayView* ContainerListModel::viewAt(int row) const {
  if (row < 0 || row >= rowCount()) return nullptr;
  int c = entries_[static_cast<size_t>(row)].container;
  return c >= 0 ? &views_[static_cast<size_t>(c)] : nullptr;
}

const ContainerGroup* ContainerListModel::groupAt(int row) const {
  if (!isGroup(row)) return nullptr;
  return &groups_[static_cast<size_t>(entries_[static_cast<size_t>(row)].group)];
}

bool ContainerListModel::indented(int row) const {
  return row >= 0 && row < rowCount() && entries_[static_cast<size_t>(row)].indented;
}

// Includes the members of a collapsed group; a container row gives an empty list.
std::vector<std::string> ContainerListModel::groupKeys(int row) const {
  std::vector<std::string> out;
  if (const ContainerGroup* g = groupAt(row))
    for (size_t m : g->members) out.push_back(keys_[m]);
  return out;
}

// A container in several groups appears once for each of them, so keys can repeat.
std::vector<std::string> ContainerListModel::allKeys() const {
  std::vector<std::string> out;
  for (const ContainerGroup& g : groups_)
    for (size_t m : g.members) out.push_back(keys_[m]);
  return out;
}

StatusLabel ContainerListModel::groupStatus(int row) const {
  std::vector<const ContainerDisplayView*> views;
  if (const ContainerGroup* g = groupAt(row))
    for (size_t m : g->members) views.push_back(&views_[m]);
  return containerGroupStatus(views);
}

TickState ContainerListModel::tick(int row) const {
  // Stands in for a missing selection, so the reference below has something to bind to.
  static const std::set<std::string> kNone;
  const std::set<std::string>& sel = selected_ ? *selected_ : kNone;
  if (isGroup(row)) return tickState(groupKeys(row), sel);
  return selected(row) ? TickState::on : TickState::off;
}

TickState ContainerListModel::allTick() const {
  // Without copying every key: a table of hundreds of thousands asks this on every change.
  size_t on = 0, all = 0;
  // Counts places in groups, not distinct containers. A selected container under two tags adds 2
  // here and 2 to the total, so the comparison still holds.
  if (selected_ && !selected_->empty())
    for (const ContainerGroup& g : groups_)
      for (size_t m : g.members) on += selected_->contains(keys_[m]);
  for (const ContainerGroup& g : groups_) all += g.members.size();
  // Must come before the comparison: with no containers both counts are 0 and the box would
  // otherwise read as on.
  if (on == 0) return TickState::off;
  return on == all ? TickState::on : TickState::mixed;
}

bool ContainerListModel::selected(int row) const {
  if (!selected_ || row < 0 || row >= rowCount()) return false;
  int c = entries_[static_cast<size_t>(row)].container;
  return c >= 0 && selected_->contains(keys_[static_cast<size_t>(c)]);
}

bool ContainerListModel::busy(int row) const {
  if (!busy_ || row < 0 || row >= rowCount()) return false;
  int c = entries_[static_cast<size_t>(row)].container;
  return c >= 0 && busy_->contains(keys_[static_cast<size_t>(c)]);
}

// Finds the first row of the container, which may also be listed under later groups. Gives -1 for
// an unknown key and for a container whose groups are all collapsed.
int ContainerListModel::rowOf(const std::string& key) const {
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return -1;
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].container == static_cast<int>(it->second)) return static_cast<int>(i);
  return -1;
}

QVariant ContainerListModel::data(const QModelIndex& index, int role) const {
  int row = index.row(), col = index.column();
  // Headers are answered first and return from this block. An index out of range is neither header
  // nor container and ends with an empty value below.
  if (const ContainerGroup* g = groupAt(row)) {
    if (role == GroupRole) return qs(g->name);
    if (role == CountRole) return static_cast<int>(g->members.size());
    // In read-only mode no check state is returned, so no tick box is offered.
    if (role == Qt::CheckStateRole && col == Select && !readOnly_) {
      TickState t = tick(row);
      return t == TickState::on      ? Qt::Checked
             : t == TickState::mixed ? Qt::PartiallyChecked
                                     : Qt::Unchecked;
    }
    if (role != Qt::DisplayRole) return {};
    if (col == Name) return qs(g->name);
    if (col == Status) return qs(groupStatus(row).label);
    return {};
  }
  const FleetContainer* c = containerAt(row);
  if (!c) return {};
  // Not null here: viewAt applies the same row checks that containerAt just passed.
  const ContainerDisplayView* v = viewAt(row);
  if (role == KeyRole) return qs(containerSelectionKey(*c));
  if (role == DetailRole) return v->detail ? qs(*v->detail) : QVariant();
  if (role == Qt::CheckStateRole && col == Select && !readOnly_)
    return selected(row) ? Qt::Checked : Qt::Unchecked;
  if (role == Qt::DisplayRole) {
    switch (col) {
      case Name:
        return qs(c->info.name);
      case Status:
        return qs(v->status.label);
      case Image:
        return c->info.image ? qs(*c->info.image) : kDash;
      case Server:
        return qs(c->serverName);
      case Ports:
        // The cell has room for the first port only; the tooltip lists the rest.
        return c->info.ports.empty() ? kDash : qs(containerPortCellText(c->info.ports[0]));
      case Id:
        return qs(containerTableId(c->info.containerId));
      default:
        return {};
    }
  }
  if (role == Qt::ToolTipRole) {
    switch (col) {
      case Name:
        return qs(c->info.name);
      case Image:
        return c->info.image ? qs(*c->info.image) : QVariant();
      case Server:
        return qs(c->serverName);
      case Ports: {
        std::string tip = containerPortsTooltip(c->info.ports);
        // An empty QVariant, unlike an empty string value, tells the view there is no tooltip.
        return tip.empty() ? QVariant() : QVariant(qs(tip));
      }
      case Id:
        return qs(c->info.containerId);
      default:
        return {};
    }
  }
  return {};
}

QVariant ContainerListModel::headerData(int section, Qt::Orientation o, int role) const {
  if (o != Qt::Horizontal || role != Qt::DisplayRole) return {};
  // Indexed by column number, so the order must follow the column enum and there must be a heading
  // for each column.
  static const char* kHeads[] = {"",       "NAME",    "STATUS",       "IMAGE",
                                 "SERVER", "PORT(S)", "CONTAINER ID", "ACTIONS"};
  return section >= 0 && section < ColumnCount ? QString(kHeads[section]) : QVariant();
}

}  // namespace vl::app
