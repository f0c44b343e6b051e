#pragma once
// Deploying a stored Compose file: the server choice, the deployment setup
// (variables and governance settings), the preview with its pre-deployment
// checks, the start through the maintenance-window gate, then the new
// deployment's status page. Nothing is created before the preview is
// confirmed.

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <functional>
#include <optional>
#include <vector>

#include "app/core/api_client.h"
#include "app/core/deploy_flow_logic.h"
#include "app/features/app_env.h"
#include "app/widgets/env_variable_editor.h"
#include "app/widgets/navigator.h"

namespace vl::app {

// What the setup dialog answers.
struct DeploySetup {
  TextMap env;
  DeploymentMetadata metadata;
};

// "Deployment setup": environment, change request, notes, rollback plan,
// update strategy, automatic rollback, the Git-only ref and push redeploy,
// a saved group to load, and the variable rows. "Continue" and "Skip" answer
// a setup; a dismissal answers none.
class EnvVarSetupDialog : public AppDialog {
 public:
  EnvVarSetupDialog(ApiClient* api, const ComposeFile& file, QWidget* parent);
  const std::optional<DeploySetup>& setup() const { return setup_; }
  DeploySetup currentSetup() const;
  // Replaces the rows by the group's variables.
  void loadGroup(const EnvVarGroup& group);

  QComboBox* environmentBox() const { return environment_; }
  QLineEdit* changeRequest() const { return changeRequest_; }
  QPlainTextEdit* notes() const { return notes_; }
  QPlainTextEdit* rollbackPlan() const { return rollbackPlan_; }
  QComboBox* strategyBox() const { return strategy_; }
  QCheckBox* autoRollback() const { return autoRollback_; }
  // Only for a Git-linked file.
  QLineEdit* gitRef() const { return gitRef_; }
  QCheckBox* autoDeploy() const { return autoDeploy_; }
  // Only once a non-empty group list arrived.
  QComboBox* groupBox() const { return groupBox_; }
  EnvVariableEditor* editor() const { return editor_; }
  QPushButton* continueButton() const { return continue_; }
  QPushButton* skipButton() const { return skip_; }

 private:
  ApiClient* api_;
  bool git_;
  std::vector<EnvVarGroup> groups_;
  std::optional<DeploySetup> setup_;
  QVBoxLayout* col_;
  QComboBox* environment_;
  QLineEdit* changeRequest_;
  QPlainTextEdit* notes_;
  QPlainTextEdit* rollbackPlan_;
  QComboBox* strategy_;
  QCheckBox* autoRollback_;
  QLineEdit* gitRef_ = nullptr;
  QCheckBox* autoDeploy_ = nullptr;
  QComboBox* groupBox_ = nullptr;
  EnvVariableEditor* editor_;
  QPushButton* continue_;
  QPushButton* skip_;
};

// The preview of one file on one server: the six checks with their verdict,
// the resource, port-conflict and finding summaries, each service's
// settings; "Cancel" and "Deploy" (or "Deploy anyway").
class DeployPreviewDialog : public AppDialog {
 public:
  DeployPreviewDialog(const DeploymentPreview& preview, const QString& serverName, QWidget* parent);
  QPushButton* confirmButton() const { return confirm_; }
  QPushButton* cancelButton() const { return cancel_; }

 private:
  QPushButton* confirm_;
  QPushButton* cancel_;
};

// The whole flow from `tab` (which must stay shown: the flow ends silently
// once it is hidden or gone). `finished` runs on every way out while `tab`
// lives, so the caller can let the next Deploy press through.
void deployComposeFile(QWidget* tab, ApiClient* api, const ComposeFile& file, bool isAdmin,
                       AppEnv env, std::function<void()> finished);

}  // namespace vl::app
