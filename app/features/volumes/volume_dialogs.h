#pragma once
// The volumes screen's dialogs: create a named volume, and delete one after
// its name was typed (or, once the server refused an in-use volume, forced).
// Each answers true after the change, false from "Cancel", nothing when
// dismissed; failures show in red inside the open dialog.

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <functional>
#include <optional>
#include <string>

#include "app/core/api_client.h"
#include "app/core/volume_logic.h"
#include "app/widgets/navigator.h"
#include "app/widgets/scaffold.h"
#include "app/widgets/server_picker.h"

namespace vl::app {

class CreateVolumeDialog : public AppDialog {
 public:
  CreateVolumeDialog(ApiClient* api, std::optional<std::string> serverId,
                     std::optional<std::string> serverName, QWidget* parent);
  void submit();
  QComboBox* serverBox() const { return server_->box(); }
  QLineEdit* nameField() const { return name_->edit(); }
  QLineEdit* driverField() const { return driver_->edit(); }
  BusyButton* createButton() const { return create_; }
  QString errorText() const;

 private:
  void setBusy(bool busy);
  ApiClient* api_;
  ServerPicker* server_;
  FormField* name_;
  FormField* driver_;
  QLabel* error_;
  QPushButton* cancel_;
  BusyButton* create_;
  bool busy_ = false;
};

class VolumeDeleteDialog : public AppDialog {
 public:
  VolumeDeleteDialog(ApiClient* api, VolumeSummary volume, QWidget* parent);
  QLineEdit* confirmField() const { return field_; }
  BusyButton* deleteButton() const { return delete_; }
  QString errorText() const;
  bool forceOffered() const { return state_.forceOffered(); }

 private:
  void submit();
  void sync();
  ApiClient* api_;
  VolumeSummary volume_;
  VolumeDeleteState state_;
  QLineEdit* field_;
  QLabel* error_;
  QLabel* inUse_;
  QPushButton* cancel_;
  BusyButton* delete_;
  bool busy_ = false;
};

void showCreateVolumeDialog(QWidget* from, ApiClient* api, std::optional<std::string> serverId,
                            std::optional<std::string> serverName,
                            std::function<void(std::optional<bool>)> done);
void showVolumeDeleteDialog(QWidget* from, ApiClient* api, const VolumeSummary& volume,
                            std::function<void(std::optional<bool>)> done);

}  // namespace vl::app
