#pragma once
// The rows of the fleet container list over one loaded list: group rows and
// container rows, collapsed groups and tick states. QtCore only: the table
// and the cards paint it.

#include <QAbstractTableModel>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/core/container_list_logic.h"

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
  // The same from a list prepared off the UI thread: taken as it is, so that
  // even a list of hundreds of thousands costs this thread only the rows'
  // placement. Group rows show unless it is grouped by nothing.
  void setPrepared(PreparedContainerList prepared);
  // The same list in other groups (grouped again off the UI thread).
  void setGroups(std::vector<ContainerGroup> groups, ContainerGroupBy by);
  // The rows that are group rows, in order.
  std::vector<int> groupRows() const;
  // Ticks and the read-only flag, read when painting.
  void setSelection(const std::set<std::string>* selected, bool selectionMode, bool readOnly);
  // The keys whose row action is running, read when painting: their buttons
  // show disabled until the answer.
  void setBusy(const std::set<std::string>* busy);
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
  StatusLabel groupStatus(int row) const;
  TickState tick(int row) const;
  TickState allTick() const;
  bool selected(int row) const;
  bool busy(int row) const;
  bool selectionMode() const { return selectionMode_; }
  bool readOnly() const { return readOnly_; }
  // Containers in all groups, collapsed ones included.
  int shownCount() const { return shown_; }
  const std::vector<FleetContainer>& list() const { return *list_; }
  const std::shared_ptr<const std::vector<FleetContainer>>& shared() const { return list_; }
  // The container of a selection key (its first), or null.
  const FleetContainer* byKey(const std::string& key) const;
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
  std::shared_ptr<const std::vector<FleetContainer>> list_ =
      std::make_shared<const std::vector<FleetContainer>>();
  std::vector<ContainerDisplayView> views_;
  std::vector<ContainerGroup> groups_;
  std::vector<std::string> keys_;  // per container
  std::unordered_map<std::string, size_t> byKey_;
  bool grouped_ = false;
  std::vector<Entry> entries_;
  std::set<std::string> collapsed_;
  const std::set<std::string>* selected_ = nullptr;
  const std::set<std::string>* busy_ = nullptr;
  bool selectionMode_ = false;
  bool readOnly_ = true;
  int shown_ = 0;
};

}  // namespace vl::app
