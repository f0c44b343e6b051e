#pragma once
// Deploying a repository's Dockerfile in one step: a branch or tag, the build
// context, Dockerfile and port, the server and variables; the Dockerfile is
// checked at that ref, a one-service Compose file that builds it is
// generated, and a deployment of it starts. Answers the deployment's id.

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <optional>
#include <string>
#include <vector>

#include "app/core/api_client.h"
#include "app/widgets/scaffold.h"
#include "app/widgets/screen_parts.h"

namespace vl::app {

// While it deploys it can't be dismissed or cancelled: a file and a
// deployment would otherwise be made unseen.
class DeployFromRepositoryDialog : public BusyDialog {
 public:
  DeployFromRepositoryDialog(ApiClient* api, GitRepository repo, QWidget* parent);
  void deploy();
  // After a successful deploy (empty when the answer carried none).
  const std::optional<std::string>& deploymentId() const { return deploymentId_; }
  bool loaded() const { return form_ != nullptr; }
  QString loadError() const { return loadError_ ? loadError_->text() : QString(); }
  QLineEdit* name() const { return name_; }
  QComboBox* refs() const { return refs_; }
  QLineEdit* context() const { return context_; }
  QLineEdit* dockerfile() const { return dockerfile_; }
  QLineEdit* port() const { return port_; }
  QComboBox* servers() const { return servers_; }
  QPlainTextEdit* environment() const { return env_; }
  QCheckBox* autoDeploy() const { return autoDeploy_; }
  QPushButton* deployButton() const { return deploy_; }
  QPushButton* cancelButton() const { return cancel_; }
  QString errorText() const { return error_ && !error_->isHidden() ? error_->text() : QString(); }

 private:
  void showForm(const GitRefs& refs, const std::vector<Server>& servers);
  void setDeploying(bool on);
  void fail(const ApiError& e, const std::optional<std::string>& createdFile);
  ApiClient* api_;
  GitRepository repo_;
  std::optional<std::string> deploymentId_;
  QVBoxLayout* body_;
  QWidget* progress_ = nullptr;
  QLabel* loadError_ = nullptr;
  QWidget* form_ = nullptr;
  QLineEdit* name_ = nullptr;
  QComboBox* refs_ = nullptr;
  QLineEdit* context_ = nullptr;
  QLineEdit* dockerfile_ = nullptr;
  QLineEdit* port_ = nullptr;
  QComboBox* servers_ = nullptr;
  QPlainTextEdit* env_ = nullptr;
  QCheckBox* autoDeploy_ = nullptr;
  QLabel* error_ = nullptr;
  QPushButton* cancel_;
  QPushButton* deploy_;
};

}  // namespace vl::app
