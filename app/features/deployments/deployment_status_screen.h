/*
 * Holds everything one deployment's page knows: the last detail, the last load error, an event log
 * and the state of the live stream. Stream text enters through onFrame(), which feeds the log and
 * the timeline, while scheduleRefresh() turns a burst of events into one delayed reload. Detail
 * loads go through loads_, so an older answer cannot overwrite a newer one. Whether a rollout is
 * running is judged from the events while the stream lives and from the detail once it is lost.
 */
#pragma once
// The page that follows one deployment: its events live over the deployment
// stream (timeline), a header with phase, health, settings, policy rules and
// rollback target, the admins' actions (redeploy, roll back, promote, stack
// start/stop/restart/remove, settings), banners of open requests with their
// decisions, and the tabs Timeline, Services, Builds, Revisions and Drift.

#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QToolButton>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/core/api_client.h"
#include "app/core/deployment_view.h"
#include "app/core/latest_load.h"
#include "app/core/stream_socket.h"
#include "app/features/app_env.h"
#include "app/features/deployments/deployment_dialogs.h"
#include "app/features/deployments/deployment_status_tabs.h"
#include "app/features/deployments/deployment_timeline.h"
#include "app/widgets/deployment_widgets.h"
#include "app/widgets/quiet_refresh.h"
#include "app/widgets/scaffold.h"
#include "app/widgets/screen_parts.h"

namespace vl::app {

class DeploymentStatusScreen : public Page {
 public:
  DeploymentStatusScreen(ApiClient* api, std::string deploymentId,
                         std::vector<std::string> initialServiceNames,
                         std::optional<std::string> composeFileId, bool isAdmin, AppEnv env = {},
                         QWidget* parent = nullptr);

  // State, for tests.
  const std::string& deploymentId() const { return deploymentId_; }
  const std::optional<DeploymentDetail>& detail() const { return detail_; }
  // A failed reload can set this while the last good detail stays on screen, so a value here does
  // not mean the page has nothing to show.
  const std::optional<ApiError>& loadError() const { return loadError_; }
  const DeploymentEventLog& events() const { return log_; }
  bool busy() const { return busy_; }
  // With a live stream the newest stack event decides: "pulling" or "verifying" gives true and
  // "healthy" gives false, even before the detail catches up. After the stream is lost the
  // detail's phase decides.
  bool rolloutInProgress() const;
  bool canAct() const;
  // Set when the stream is refused or drops. A later detail reload leaves it in place, since
  // reloading does not bring live updates back.
  const std::optional<QString>& streamError() const { return streamError_; }
  int detailGeneration() const { return generation_; }
  std::vector<std::string> serviceNames() const;
  std::optional<std::string> composeFileId() const;
  QTabWidget* tabs() const { return tabs_; }
  TimelineView* timeline() const { return timeline_; }
  DriftTab* driftTab() const { return drift_; }
  // Unlike the timeline and drift tabs, this tab and the builds tab have no field here. A new
  // revisions tab is made after every detail load, so ask again instead of keeping the pointer
  // across one.
  RevisionsTab* revisionsTab() const;
  BuildsTab* buildsTab() const;
  QToolButton* refreshButton() const { return refresh_; }
  QToolButton* editButton() const { return edit_; }
  QToolButton* backupsButton() const { return backups_; }
  // The action row's buttons (none for viewers or before a detail).
  QPushButton* actionButton(const QString& label) const;
  QMenu* stackMenu() const { return stackMenu_; }

  // What the controls run.
  void loadDetail();
  void redeploy();
  void rollbackMenu();
  void rollbackToRevision(int64_t revision);
  void pickRevisionAndRollback();
  void rollbackToVersion();
  void rollbackToCommit();
  void promote();
  // "remove" asks for confirmation first; declining sends nothing and leaves busy() false. An
  // answer of 200 that reports no success still counts as a failure.
  void runStackAction(const std::string& action);
  void editMetadata();
  void openBackups();
  void scaleService(const std::string& service);
  void redeployService(const std::string& service);
  void approve(const DeploymentRequest& request);
  void reject(const DeploymentRequest& request);
  void cancelRequest(const DeploymentRequest& request);

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  // `quietly`: a reload nobody asked for, drawn through quiet_.
  void load(std::function<void()> after, bool quietly = false);
  void pickVersion(const ApiResult<std::vector<ComposeFileVersionSummary>>& r);
  void pickCommit(const ApiResult<std::vector<GitCommit>>& r);
  void connectStream();
  // Text that is no event and ids already in the log change nothing: after ids 1 to 6, a second 3
  // is dropped and a 7 is added.
  void onFrame(const QString& text);
  // Meant for stack events, not those of a single service. Five in a row leave one 600 ms wait and
  // cause one load.
  void scheduleRefresh();
  void setBusy(bool busy);
  void rebuild();
  void rebuildNow();
  void rebuildServices();
  void replaceKeyedTabs();
  void snack(const QString& text);
  void confirm(const QString& title, const QString& message, const QString& label, bool destructive,
               std::function<void()> onYes);
  void gated(GatedAction action, const QString& failure);
  void decide(Pending<Nothing> call, const QString& success);
  QWidget* buildHeader();
  QWidget* buildActionRow();
  QWidget* buildBanner(const DeploymentRequest& r);

  ApiClient* api_;
  std::string deploymentId_;
  std::vector<std::string> initialServiceNames_;
  std::optional<std::string> composeFileIdParam_;
  bool isAdmin_;
  AppEnv env_;

  StreamSocket* stream_ = nullptr;
  bool started_ = false;
  bool streamLive_ = false;
  DeploymentEventLog log_;
  std::optional<QString> streamError_;
  bool busy_ = false;
  std::optional<DeploymentDetail> detail_;
  std::optional<ApiError> loadError_;
  int generation_ = 0;
  // Judges answers by the order in which loads started, not by when they arrive.
  LatestLoad<DeploymentDetail> loads_;
  std::unique_ptr<Ticker> refreshTimer_;
  QuietRefresh* quiet_ = nullptr;
  bool rebuildQueued_ = false;

  Spinner* busySpinner_;
  QToolButton* refresh_;
  // Stays null for viewers, so callers must test it.
  QToolButton* edit_ = nullptr;
  QToolButton* backups_;
  QVBoxLayout* top_;
  QWidget* topContent_ = nullptr;
  QMenu* stackMenu_ = nullptr;
  QTabWidget* tabs_;
  TimelineView* timeline_;
  QWidget* services_;
  QVBoxLayout* servicesCol_;
  DriftTab* drift_;
};

}  // namespace vl::app
