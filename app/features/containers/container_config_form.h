#pragma once
// The one form behind "Create container" and "Recreate container": image,
// name, command, environment rows, port rows (each checking its host port on
// the server when the field is left), named volumes, restart policy and
// limits. It reads and checks what was typed and hands the configuration to
// its host, which sends it and passes busy state and errors back in.

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QToolButton>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/core/api_client.h"
#include "app/core/container_config_logic.h"
#include "app/widgets/scaffold.h"

class QVBoxLayout;

namespace vl::app {

// One published port: container port, host port, protocol, remove; the
// host port's conflict warning beneath.
class PortField : public QWidget {
 public:
  PortField(ApiClient* api, std::function<std::optional<std::string>()> serverId,
            std::optional<std::string> ownContainerId, const PortRowTexts& initial,
            std::function<void()> onRemove, QWidget* parent = nullptr);
  PortRowTexts texts() const;
  QLineEdit* containerPort() const { return container_; }
  QLineEdit* hostPort() const { return host_; }
  QComboBox* protocol() const { return protocol_; }
  QToolButton* removeButton() const { return remove_; }
  std::optional<QString> conflict() const { return conflict_; }
  // The form's refusal of this row ("" clears it).
  void setError(const QString& text);
  QString errorText() const;
  // Runs when the host-port field loses the focus.
  void checkConflict();

 protected:
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  void setConflict(std::optional<QString> text);
  ApiClient* api_;
  std::function<std::optional<std::string>()> serverId_;
  std::optional<std::string> own_;
  std::optional<QString> conflict_;
  QLineEdit* container_;
  QLineEdit* host_;
  QComboBox* protocol_;
  QToolButton* remove_;
  QWidget* conflictRow_;
  QLabel* conflictText_;
  QLabel* error_;
};

class ContainerConfigForm : public QScrollArea {
 public:
  struct Options {
    QString title;
    QString submitLabel;
    std::optional<ContainerConfig> initial;
    QWidget* header = nullptr;  // under the title
    ApiClient* api = nullptr;
    // The server port checks ask (none: no check).
    std::function<std::optional<std::string>()> serverId;
    // A conflict with this container is not one (the one being recreated).
    std::optional<std::string> ownContainerId;
  };
  explicit ContainerConfigForm(Options options, QWidget* parent = nullptr);

  std::function<void(const ContainerConfig&)> onSubmit;
  std::function<void()> onCancel;
  // Runs after rows were added or removed (the host refits).
  std::function<void()> onResized;

  void setBusy(bool busy);
  void setError(const std::optional<QString>& text);
  void submit();
  void addEnvRow(const std::string& key = {}, const std::string& value = {});
  void addPortRow(const PortRowTexts& row = {});
  void addVolumeRow(const VolumeRowTexts& row = {});

  ContainerFormTexts texts() const;
  QSize sizeHint() const override;

  // Fields, for tests.
  QLineEdit* image() const { return image_->edit(); }
  QLineEdit* name() const { return name_->edit(); }
  QLineEdit* command() const { return command_->edit(); }
  QComboBox* restartPolicy() const { return policy_; }
  QLineEdit* maxRetry() const { return retry_->edit(); }
  QLineEdit* cpu() const { return cpu_->edit(); }
  QLineEdit* memoryLimit() const { return memLimit_->edit(); }
  QLineEdit* memoryReservation() const { return memReservation_->edit(); }
  QLineEdit* pids() const { return pids_->edit(); }
  QToolButton* addEnvButton() const { return addEnv_; }
  QToolButton* addPortButton() const { return addPort_; }
  QToolButton* addVolumeButton() const { return addVolume_; }
  // Each row's key and value fields, remove button last.
  struct EnvRow {
    QWidget* row;
    QLineEdit* key;
    QLineEdit* value;
    QToolButton* remove;
  };
  struct VolumeRow {
    QWidget* row;
    QLineEdit* name;
    QLineEdit* target;
    QCheckBox* readOnly;
    QToolButton* remove;
  };
  const std::vector<EnvRow>& envRows() const { return env_; }
  const std::vector<PortField*>& portFields() const { return ports_; }
  const std::vector<VolumeRow>& volumeRows() const { return volumes_; }
  QPushButton* submitButton() const { return submit_; }
  QPushButton* cancelButton() const { return cancel_; }
  QString errorText() const;
  // The refusal under a field ("" when none).
  QString fieldError(ConfigField field) const;

 private:
  void showErrors(const std::vector<ConfigFieldError>& errors);
  void resized();
  Options options_;
  QWidget* column_;
  FormField* image_;
  FormField* name_;
  FormField* command_;
  QVBoxLayout* envList_;
  QVBoxLayout* portList_;
  QVBoxLayout* volumeList_;
  QToolButton* addEnv_;
  QToolButton* addPort_;
  QToolButton* addVolume_;
  std::vector<EnvRow> env_;
  std::vector<PortField*> ports_;
  std::vector<VolumeRow> volumes_;
  QComboBox* policy_;
  FormField* retry_;
  FormField* cpu_;
  FormField* memLimit_;
  FormField* memReservation_;
  FormField* pids_;
  QLabel* error_;
  QPushButton* cancel_;
  BusyButton* submit_;
};

// A section title with an "Add" button at its end.
QWidget* sectionHeader(const QString& title, QToolButton** addButton, QWidget* parent);

}  // namespace vl::app
