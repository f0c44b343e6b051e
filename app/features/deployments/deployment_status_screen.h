#pragma once
// The page that follows one deployment: its events live over the deployment
// stream (timeline), a header with phase, health, settings, policy rules and
// rollback target, the admins' actions (redeploy, roll back, promote, stack
// start/stop/restart/remove, settings), banners of open requests with their
// decisions, and the tabs Timeline, Services, Builds, Revisions and Drift.

#include <QAbstractListModel>
#include <QCheckBox>
#include <QComboBox>
#include <QListView>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <QToolButton>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/core/api_client.h"
#include "app/core/deployment_view.h"
#include "app/core/stream_socket.h"
#include "app/features/app_env.h"
#include "app/features/compose/compose_common.h"
#include "app/features/deployments/deployment_widgets.h"
#include "app/widgets/scaffold.h"

namespace vl::app {

// The timeline's rows, newest first, over the screen's event log.
class TimelineModel : public QAbstractListModel {
 public:
  explicit TimelineModel(const DeploymentEventLog* log, QObject* parent = nullptr)
      : QAbstractListModel(parent), log_(log) {}
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  // The log grew by one event at its end.
  void appended();
  const DeploymentEvent& event(int row) const;

 private:
  const DeploymentEventLog* log_;
  int rows_ = 0;
};

class TimelineDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* p, const QStyleOptionViewItem& o, const QModelIndex& i) const override;
  QSize sizeHint(const QStyleOptionViewItem& o, const QModelIndex& i) const override;
};

// The timeline tab: a spinner until the first event, then the list.
class TimelineView : public QStackedWidget {
 public:
  explicit TimelineView(const DeploymentEventLog* log, QWidget* parent = nullptr);
  void appended();
  QListView* list() const { return list_; }
  TimelineModel* model() const { return model_; }

 private:
  TimelineModel* model_;
  QListView* list_;
};

// "Scale <service>": minus, the count, plus (kept within 1 and 50).
class ScaleDialog : public AppDialog {
 public:
  ScaleDialog(QWidget* parent, const QString& service, int64_t initial);
  int64_t replicas() const { return replicas_; }
  QToolButton* minus() const { return minus_; }
  QToolButton* plus() const { return plus_; }

 private:
  void sync();
  int64_t replicas_;
  QLabel* count_;
  QToolButton* minus_;
  QToolButton* plus_;
};

struct PromoteRequest {
  std::string serverId, environment;
  DeploymentMetadata metadata;
};

// "Promote revision <n>": target environment and server, change request,
// rollback plan, notes, auto-rollback.
class PromoteDialog : public AppDialog {
 public:
  PromoteDialog(QWidget* parent, const std::vector<Server>& servers,
                const std::string& currentServerId, const std::optional<std::string>& environment,
                int64_t revision);
  std::optional<PromoteRequest> request() const;
  QComboBox* environmentBox() const { return env_; }
  QComboBox* serverBox() const { return server_; }
  QPushButton* promoteButton() const { return promote_; }
  QLineEdit* changeRequest() const { return changeRequest_; }

 private:
  void sync();
  QComboBox* env_;
  QComboBox* server_;
  QLineEdit* changeRequest_;
  QPlainTextEdit* rollbackPlan_;
  QPlainTextEdit* notes_;
  QCheckBox* autoRollback_;
  QPushButton* promote_;
};

// "Deployment settings": environment, change request, notes, rollback plan,
// strategy, auto-rollback and, for Compose files, the tracked ref and
// auto-deploy. Saves itself; can't be cancelled while the save runs.
class MetadataDialog : public BusyDialog {
 public:
  MetadataDialog(QWidget* parent, ApiClient* api, const Deployment& deployment,
                 bool hasComposeFile);
  // The deployment with the saved settings, once saved.
  const std::optional<Deployment>& saved() const { return saved_; }
  DeploymentMetadata metadata() const;
  void save();
  QComboBox* environmentBox() const { return env_; }
  QComboBox* strategyBox() const { return strategy_; }
  QLineEdit* changeRequest() const { return changeRequest_; }
  QLineEdit* gitRef() const { return gitRef_; }
  QCheckBox* autoDeploy() const { return autoDeploy_; }
  QCheckBox* autoRollback() const { return autoRollback_; }
  BusyButton* saveButton() const { return save_; }
  QString errorText() const { return error_->isHidden() ? QString() : error_->text(); }

 private:
  ApiClient* api_;
  Deployment deployment_;
  std::optional<std::string> environment_;
  std::string strategyValue_;
  QComboBox* env_;
  QLineEdit* changeRequest_;
  QPlainTextEdit* notes_;
  QPlainTextEdit* rollbackPlan_;
  QComboBox* strategy_;
  QCheckBox* autoRollback_;
  QLineEdit* gitRef_ = nullptr;
  QCheckBox* autoDeploy_ = nullptr;
  QLabel* error_;
  BusyButton* save_;
  std::optional<Deployment> saved_;
};

// The revisions tab: one fetch per instance (the screen makes a new one after
// every detail load).
class RevisionsTab : public QWidget {
 public:
  RevisionsTab(ApiClient* api, std::string deploymentId, int64_t currentRevision, bool isAdmin,
               bool canRollBack, std::function<void(int64_t)> rollback, QWidget* parent = nullptr);
  const std::optional<std::vector<DeploymentRevision>>& revisions() const { return revisions_; }
  // Follows the screen: its actions run, or a rollout started since.
  void setCanRollBack(bool can);

 private:
  void present(ApiResult<std::vector<DeploymentRevision>> r);
  void view(int64_t revision);
  ApiClient* api_;
  std::string deploymentId_;
  int64_t current_;
  bool isAdmin_, canRollBack_;
  std::function<void(int64_t)> rollback_;
  std::optional<std::vector<DeploymentRevision>> revisions_;
  std::vector<std::pair<QPushButton*, bool>> rollbackButtons_;  // with whether it's eligible
  QVBoxLayout* col_;
};

// The builds tab: the deployment's image builds; a row opens its log screen.
class BuildsTab : public QWidget {
 public:
  BuildsTab(ApiClient* api, std::string deploymentId, bool isAdmin, AppEnv env,
            QWidget* parent = nullptr);
  void refresh();
  const std::optional<std::vector<ImageBuild>>& builds() const { return builds_; }
  void open(const ImageBuild& build);

 private:
  void present(ApiResult<std::vector<ImageBuild>> r);
  ApiClient* api_;
  std::string deploymentId_;
  bool isAdmin_;
  AppEnv env_;
  uint64_t generation_ = 0;
  std::optional<std::vector<ImageBuild>> builds_;
  QVBoxLayout* col_;
};

// The drift tab: checks on request and keeps its last report.
class DriftTab : public QWidget {
 public:
  DriftTab(ApiClient* api, std::string deploymentId, AppEnv env, QWidget* parent = nullptr);
  void check();
  QPushButton* checkButton() const { return button_; }
  const std::optional<DriftReport>& report() const { return report_; }
  bool checking() const { return checking_; }

 private:
  void showReport();
  ApiClient* api_;
  std::string deploymentId_;
  AppEnv env_;
  uint64_t ticket_ = 0;
  bool checking_ = false;
  std::optional<DriftReport> report_;
  QPushButton* button_;
  QVBoxLayout* result_;
  QWidget* resultWidget_ = nullptr;
};

// "Deployed vs current": the two Compose texts side by side.
void showSideBySide(QWidget* parent, const QString& deployed, const QString& current);

class DeploymentStatusScreen : public Page {
 public:
  DeploymentStatusScreen(ApiClient* api, std::string deploymentId,
                         std::vector<std::string> initialServiceNames,
                         std::optional<std::string> composeFileId, bool isAdmin, AppEnv env = {},
                         QWidget* parent = nullptr);

  // State, for tests.
  const std::string& deploymentId() const { return deploymentId_; }
  const std::optional<DeploymentDetail>& detail() const { return detail_; }
  const std::optional<ApiError>& loadError() const { return loadError_; }
  const DeploymentEventLog& events() const { return log_; }
  bool busy() const { return busy_; }
  bool rolloutInProgress() const;
  bool canAct() const;
  const std::optional<QString>& streamError() const { return streamError_; }
  int detailGeneration() const { return generation_; }
  std::vector<std::string> serviceNames() const;
  std::optional<std::string> composeFileId() const;
  QTabWidget* tabs() const { return tabs_; }
  TimelineView* timeline() const { return timeline_; }
  DriftTab* driftTab() const { return drift_; }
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
  void load(std::function<void()> after);
  void pickVersion(const ApiResult<std::vector<ComposeFileVersionSummary>>& r);
  void pickCommit(const ApiResult<std::vector<GitCommit>>& r);
  void connectStream();
  void onFrame(const QString& text);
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
  LatestLoad loads_;
  std::unique_ptr<Ticker> refreshTimer_;
  bool rebuildQueued_ = false;

  Spinner* busySpinner_;
  QToolButton* refresh_;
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
