#pragma once
// The small editors that change one container: clone, rename, resource
// limits and restart policy. Each sends one request per confirmation, keeps
// its errors inside and closes only on success.

#include <QComboBox>
#include <QLineEdit>
#include <functional>
#include <optional>
#include <string>

#include "app/core/api_client.h"
#include "app/widgets/navigator.h"
#include "app/widgets/scaffold.h"

namespace vl::app {

// The frame the four share: fields, a red error line, "Cancel" and a
// confirm button that gives way to a spinner while the request runs.
class ContainerChangeDialog : public AppDialog {
 public:
  ContainerChangeDialog(QWidget* parent, const QString& title, const QString& confirmLabel,
                        QString fallback);
  void submit();
  QString errorText() const;
  BusyButton* confirmButton() const { return confirm_; }
  QPushButton* cancelButton() const { return cancel_; }

 protected:
  // The request, or none when the input is refused (nothing is sent).
  virtual std::optional<Pending<ContainerOpResult>> send() = 0;
  virtual void succeeded(const ContainerOpResult&) { answer(true); }
  void addError();

 private:
  QString fallback_;
  bool busy_ = false;
  QLabel* error_ = nullptr;
  QPushButton* cancel_;
  BusyButton* confirm_;
};

class CloneContainerDialog : public ContainerChangeDialog {
 public:
  CloneContainerDialog(ApiClient* api, std::string serverId, std::string containerId,
                       const std::string& currentName, QWidget* parent);
  QLineEdit* nameField() const { return name_->edit(); }
  const std::optional<std::string>& createdId() const { return created_; }

 protected:
  std::optional<Pending<ContainerOpResult>> send() override;
  void succeeded(const ContainerOpResult& r) override;

 private:
  ApiClient* api_;
  std::string serverId_, containerId_;
  FormField* name_;
  std::optional<std::string> created_;
};

class RenameContainerDialog : public ContainerChangeDialog {
 public:
  RenameContainerDialog(ApiClient* api, std::string serverId, std::string containerId,
                        const std::string& currentName, QWidget* parent);
  QLineEdit* nameField() const { return name_->edit(); }

 protected:
  std::optional<Pending<ContainerOpResult>> send() override;

 private:
  ApiClient* api_;
  std::string serverId_, containerId_;
  FormField* name_;
};

class ResourceLimitsDialog : public ContainerChangeDialog {
 public:
  ResourceLimitsDialog(ApiClient* api, std::string serverId, std::string containerId,
                       const ResourceLimits& start, QWidget* parent);
  QLineEdit* cpu() const { return cpu_->edit(); }
  QLineEdit* memoryLimit() const { return memLimit_->edit(); }
  QLineEdit* memoryReservation() const { return memReservation_->edit(); }
  QLineEdit* pids() const { return pids_->edit(); }
  // The refusal under each field, in the order above ("" when none).
  std::vector<QString> fieldErrors() const;

 protected:
  std::optional<Pending<ContainerOpResult>> send() override;

 private:
  ApiClient* api_;
  std::string serverId_, containerId_;
  FormField* cpu_;
  FormField* memLimit_;
  FormField* memReservation_;
  FormField* pids_;
};

class RestartPolicyDialog : public ContainerChangeDialog {
 public:
  RestartPolicyDialog(ApiClient* api, std::string serverId, std::string containerId,
                      int64_t maxRetry, const std::string& policy, QWidget* parent);
  QComboBox* policy() const { return policy_; }
  FormField* retry() const { return retry_; }

 protected:
  std::optional<Pending<ContainerOpResult>> send() override;

 private:
  ApiClient* api_;
  std::string serverId_, containerId_;
  QComboBox* policy_;
  FormField* retry_;
};

// Openers: `done` gets the new container's id (clone) or true after a
// change, false after "Cancel", none when dismissed.
void showCloneContainerDialog(QWidget* parent, ApiClient* api, const std::string& serverId,
                              const std::string& containerId, const std::string& currentName,
                              std::function<void(std::optional<std::string>)> done);
void showRenameContainerDialog(QWidget* parent, ApiClient* api, const std::string& serverId,
                               const std::string& containerId, const std::string& currentName,
                               std::function<void(std::optional<bool>)> done);
void showResourceLimitsDialog(QWidget* parent, ApiClient* api, const std::string& serverId,
                              const std::string& containerId, const ResourceLimits& start,
                              std::function<void(std::optional<bool>)> done);
void showRestartPolicyDialog(QWidget* parent, ApiClient* api, const std::string& serverId,
                             const std::string& containerId, int64_t maxRetry,
                             const std::string& policy,
                             std::function<void(std::optional<bool>)> done);

}  // namespace vl::app
