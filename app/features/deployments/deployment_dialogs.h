#pragma once
// The deployment status screen's dialogs: scale a service, promote a
// revision, the deployment's settings, and the deployed and current Compose
// texts side by side.

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>
#include <optional>
#include <string>
#include <vector>

#include "app/core/api_client.h"
#include "app/core/deployment_view.h"
#include "app/widgets/navigator.h"
#include "app/widgets/screen_parts.h"

namespace vl::app {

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

// "Deployed vs current": the two Compose texts side by side.
void showSideBySide(QWidget* parent, const QString& deployed, const QString& current);

}  // namespace vl::app
