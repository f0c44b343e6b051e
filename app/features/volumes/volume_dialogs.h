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

class CreateVolumeDialog : public CreateOnServerDialog {
 public:
  CreateVolumeDialog(ApiClient* api, std::optional<std::string> serverId,
                     std::optional<std::string> serverName, QWidget* parent);
  QLineEdit* driverField() const { return driver_->edit(); }

 protected:
  void send(const std::string& serverId, const std::string& name,
            std::function<void(ApiResult<Outcome>)> done) override;

 private:
  FormField* driver_;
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
