#pragma once
// One container of one server on a page of its own: an Overview of what the
// server last reported and of the engine's inspection, and the Resources,
// Logs, Terminal (admins) and Events tabs, each built when first shown.
// Admins run its lifecycle actions, rename, clone, schedule, change its
// restart policy and limits, recreate it and roll its image back. The page
// closes with true once it changed something.

#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QToolButton>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/core/api_client.h"
#include "app/features/app_env.h"
#include "app/widgets/scaffold.h"

namespace vl::app {

class ContainerResourcesScreen;
class ContainerLogsScreen;
class ContainerTerminalScreen;
class ContainerEventsScreen;
class Spinner;

class ContainerDetailScreen : public Page {
 public:
  ContainerDetailScreen(ApiClient* api, std::string serverId, std::string serverName,
                        ContainerInfo container, bool isAdmin, int initialTab, AppEnv env,
                        QWidget* parent = nullptr);

  // The flows, as the menu and the Overview's buttons start them.
  void runAction(const std::string& action, bool force = false);
  void confirmAndRun(const std::string& action, bool force = false);
  void rollback();
  void restartPolicy();
  void resizeResources();
  void reviewSuggestedLimits(const ResourceLimits& limits, std::function<void(bool)> done);
  void rename();
  void clone();
  void openSchedules();
  void recreate();
  void refreshDetail();
  // A back request: with a change, the page closes itself with true.
  bool willPop();

  // What the page shows, for tests.
  QTabWidget* tabs() const { return tabs_; }
  QToolButton* actionsButton() const { return actions_; }
  QMenu* actionsMenu() const { return menu_; }
  bool busy() const { return busy_; }
  bool changed() const { return changed_; }
  int detailGeneration() const { return detailGeneration_; }
  const std::optional<ApiResult<ContainerDetail>>& detail() const { return detail_; }
  const std::vector<ImageRollbackEntry>& rollbackHistory() const { return history_; }
  QPushButton* changeButton() const { return change_; }
  QPushButton* resizeButton() const { return resize_; }
  QPushButton* rollbackButton() const { return rollback_; }
  QPushButton* recreateButton() const { return recreate_; }
  QPushButton* showValuesButton() const { return showValues_; }
  QScrollArea* overview() const { return overview_; }
  ContainerResourcesScreen* resourcesTab() const { return resources_; }
  ContainerEventsScreen* eventsTab() const { return events_; }
  ContainerTerminalScreen* terminalTab() const { return terminal_; }
  ContainerLogsScreen* logsTab() const { return logs_; }

 private:
  void loadServer();
  void loadRollbackHistory();
  bool serverDisconnected() const;
  Pending<ContainerDetail> detailPending();
  void buildTab(int index);
  void setBusy(bool busy);
  void markChanged();
  void close(bool result);
  void renderOverview();
  QWidget* buildDetailColumn(const ContainerDetail& d, QWidget* parent);

  ApiClient* api_;
  std::string serverId_, serverName_;
  ContainerInfo container_;
  bool admin_;
  AppEnv env_;
  std::string currentName_;
  std::optional<Server> server_;
  std::vector<ImageRollbackEntry> history_;
  bool busy_ = false;
  bool changed_ = false;
  bool closed_ = false;
  bool showEnvValues_ = false;
  int detailGeneration_ = 0;
  int serverGeneration_ = 0;
  std::optional<ApiResult<ContainerDetail>> detail_;
  // Handed out while the inspection runs; answered when it arrives.
  std::vector<Pending<ContainerDetail>> waiting_;

  QTabWidget* tabs_;
  std::vector<QWidget*> tabHosts_;
  QToolButton* actions_ = nullptr;
  QMenu* menu_ = nullptr;
  Spinner* busySpinner_;
  QScrollArea* overview_;
  QPushButton* change_ = nullptr;
  QPushButton* resize_ = nullptr;
  QPushButton* rollback_ = nullptr;
  QPushButton* recreate_ = nullptr;
  QPushButton* showValues_ = nullptr;
  ContainerResourcesScreen* resources_ = nullptr;
  ContainerLogsScreen* logs_ = nullptr;
  ContainerTerminalScreen* terminal_ = nullptr;
  ContainerEventsScreen* events_ = nullptr;
};

}  // namespace vl::app
