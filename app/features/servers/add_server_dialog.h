#pragma once
// Enrolling a machine: one single-use token per opening, and the command that
// installs the agent with it for the platform and runtime chosen.

#include <QLabel>
#include <QTextEdit>
#include <QToolButton>
#include <optional>

#include "app/core/api_client.h"
#include "app/widgets/navigator.h"
#include "app/widgets/painted.h"

namespace vl::app {

class AddServerDialog : public AppDialog {
 public:
  AddServerDialog(ApiClient* api, QWidget* parent);

  bool loading() const { return !token_ && !error_; }
  const std::optional<EnrollmentToken>& token() const { return token_; }
  const std::optional<QString>& error() const { return error_; }
  // The command for the current choices (empty without a token).
  QString command() const;
  void setPlatform(const QString& platform);  // "Linux", "macOS", "Windows"
  void setRuntime(const QString& runtime);    // "docker", "podman"
  void copyCommand();

  SegmentedButton* platformSelector() const { return platformSel_; }
  SegmentedButton* runtimeSelector() const { return runtimeSel_; }
  QLabel* hintLabel() const { return hint_; }
  // The command as shown (it wraps anywhere, so the token never runs off).
  QString commandText() const { return command_->toPlainText(); }
  QTextEdit* commandView() const { return command_; }
  QLabel* errorLabel() const { return errorText_; }
  QLabel* expiryLabel() const { return expiry_; }
  QToolButton* copyButton() const { return copy_; }
  QPushButton* closeButton() const { return close_; }

 private:
  void generate();
  void render();
  ApiClient* api_;
  std::optional<EnrollmentToken> token_;
  std::optional<QString> error_;
  QString platform_ = "Linux";
  QString runtime_ = "docker";
  QWidget* spinner_;
  QWidget* ready_;
  QLabel* errorText_;
  SegmentedButton* platformSel_;
  SegmentedButton* runtimeSel_;
  QLabel* hint_;
  QTextEdit* command_;
  QToolButton* copy_;
  QLabel* expiry_;
  QPushButton* close_;
};

}  // namespace vl::app
