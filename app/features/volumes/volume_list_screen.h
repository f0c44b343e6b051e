/*
 * Declares the volume table's model and delegate and the screen that joins them. The model holds
 * only the filtered rows, while the full set of records stays in the FleetList, so narrowing the
 * table never loses data. The model's read-only flag is the opposite of the screen's admin flag
 * and decides whether the delegate offers the delete icon.
 */
#pragma once
// The "Volumes" module: every server's named volumes (or one server's, by
// chip), narrowed in the app by a name search and "Orphaned only"; a row opens
// the volume's detail. Administrators create and delete volumes.

#include <QAbstractTableModel>
#include <QLineEdit>
#include <QStyledItemDelegate>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/api_client.h"
#include "app/core/volume_logic.h"
#include "app/features/app_env.h"
#include "app/widgets/chips.h"
#include "app/widgets/data_table.h"
#include "app/widgets/fleet_list.h"
#include "app/widgets/scaffold.h"

namespace vl::app {

class VolumeTableModel : public QAbstractTableModel {
 public:
  // The order is the column order on screen and also indexes the headings in headerData.
  // ColumnCount must stay last, because columnCount() returns it.
  enum Column { Status, Name, Server, Driver, Size, Containers, Created, Actions, ColumnCount };
  VolumeTableModel(bool readOnly, QObject* parent)
      : QAbstractTableModel(parent), readOnly_(readOnly) {}
  void setVolumes(std::vector<VolumeSummary> volumes);
  // Null for a row outside the table; otherwise valid until the next setVolumes().
  const VolumeSummary* volumeAt(int row) const;
  bool readOnly() const { return readOnly_; }
  int rowCount(const QModelIndex& = {}) const override { return static_cast<int>(volumes_.size()); }
  int columnCount(const QModelIndex& = {}) const override { return ColumnCount; }
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation o, int role) const override;

 private:
  bool readOnly_;
  std::vector<VolumeSummary> volumes_;
};

class VolumeTableDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* p, const QStyleOptionViewItem& o, const QModelIndex& i) const override;
  QSize sizeHint(const QStyleOptionViewItem& o, const QModelIndex& i) const override;
  bool helpEvent(QHelpEvent* e, QAbstractItemView* view, const QStyleOptionViewItem& o,
                 const QModelIndex& i) override;
};

class VolumeListScreen : public Page {
 public:
  VolumeListScreen(ApiClient* api, bool isAdmin, AppEnv env = {}, QWidget* parent = nullptr);

  void refresh();
  void selectServer(const std::optional<std::string>& serverId);
  void setOrphanedOnly(bool on);
  void clearFilters();
  void openCreate();
  void openDetail(const VolumeSummary& volume);
  void deleteVolume(const VolumeSummary& volume);

  // What the screen shows, for tests.
  bool loading() const { return list_->loading(); }
  // Null while there are no records, so callers test it before use. These are the unfiltered ones;
  // the shown rows are in model().
  const std::vector<VolumeSummary>* volumes() const { return list_->records(); }
  QLineEdit* searchField() const { return search_; }
  ChipRow* serverChips() const { return chips_; }
  Chip* orphanedChip() const { return orphaned_; }
  DataTable* table() const { return table_; }
  VolumeTableModel* model() const { return model_; }
  StateMessage* stateMessage() const { return list_->state(); }
  // The table row of the volume `name` on `serverId`, or -1.
  int rowOf(const std::string& serverId, const std::string& name) const;

 private:
  // Full update after the FleetList reports a change, with or without records.
  void render();
  // Filters and shows the records already held; requires volumes() to be non-null.
  void renderList();

  ApiClient* api_;
  bool admin_;
  AppEnv env_;
  // The source of truth for filtering; the chip is set to match it.
  bool orphanedOnly_ = false;

  QLineEdit* search_;
  ChipRow* chips_;
  Chip* orphaned_;
  DataTable* table_;
  VolumeTableModel* model_;
  // As a member it is destroyed before the base class deletes the child widgets, so the widgets it
  // was given are still there when it goes.
  std::unique_ptr<FleetList<VolumeSummary>> list_;
};

}  // namespace vl::app
