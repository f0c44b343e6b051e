#pragma once
// The "Networks" module: every server's container networks (or one server's,
// chosen by chip) in a table whose rows expand to the attached containers.
// Administrators create and remove networks and connect and disconnect
// containers. The list loads on demand: first show, a chip, "Retry" and after
// each change; nothing polls.

#include <QAbstractTableModel>
#include <QStyledItemDelegate>
#include <memory>
#include <optional>
#include <set>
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

// The networks as rows, each expanded network followed by one row per
// attached container.
class NetworkTableModel : public QAbstractTableModel {
 public:
  enum Column { Expander, Name, Server, Driver, Scope, Internal, Containers, Actions, ColumnCount };
  NetworkTableModel(bool readOnly, QObject* parent)
      : QAbstractTableModel(parent), readOnly_(readOnly) {}
  void setNetworks(std::vector<NetworkSummary> networks);
  void toggle(const std::string& networkId);
  bool expanded(const std::string& networkId) const { return expanded_.count(networkId) > 0; }
  bool readOnly() const { return readOnly_; }
  struct Row {
    size_t network;
    std::optional<size_t> container;  // an attached container's row
  };
  const NetworkSummary* networkAt(int row) const;
  std::optional<Row> rowAt(int row) const;
  // The row of a network (by id), or -1.
  int rowOf(const std::string& networkId) const;
  int rowCount(const QModelIndex& = {}) const override { return static_cast<int>(rows_.size()); }
  int columnCount(const QModelIndex& = {}) const override { return ColumnCount; }
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation o, int role) const override;

 private:
  void rebuild();
  bool readOnly_;
  std::vector<NetworkSummary> networks_;
  std::set<std::string> expanded_;
  std::vector<Row> rows_;
};

// Paints the expander and the action icons; their tooltips.
class NetworkTableDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* p, const QStyleOptionViewItem& o, const QModelIndex& i) const override;
  QSize sizeHint(const QStyleOptionViewItem& o, const QModelIndex& i) const override;
  bool helpEvent(QHelpEvent* e, QAbstractItemView* view, const QStyleOptionViewItem& o,
                 const QModelIndex& i) override;
  // The icons of the actions cell of `row`.
  static std::vector<CellIcon> actionIcons(const NetworkTableModel& m, int row);
};

class NetworkListScreen : public Page {
 public:
  NetworkListScreen(ApiClient* api, bool isAdmin, AppEnv env = {}, QWidget* parent = nullptr);

  void refresh();
  void selectServer(const std::optional<std::string>& serverId);
  void openCreate();
  void openConnect(const NetworkSummary& network);
  void disconnect(const NetworkSummary& network, const std::string& containerId);
  void removeNetwork(const NetworkSummary& network);

  // What the screen shows, for tests.
  bool loading() const { return list_->loading(); }
  const std::vector<NetworkSummary>* networks() const { return list_->records(); }
  const ServerNames& serverNames() const { return list_->serverNames(); }
  ChipRow* serverChips() const { return chips_; }
  DataTable* table() const { return table_; }
  NetworkTableModel* model() const { return model_; }
  StateMessage* stateMessage() const { return list_->state(); }

 private:
  void render();
  void onTableClicked(const QModelIndex& index);

  ApiClient* api_;
  bool admin_;
  AppEnv env_;

  ChipRow* chips_;
  DataTable* table_ = nullptr;
  NetworkTableModel* model_ = nullptr;
  std::unique_ptr<FleetList<NetworkSummary>> list_;
};

}  // namespace vl::app
