#pragma once
// The networks screen's two dialogs: create a network on a server, and
// connect one of the server's containers to a network. Each answers true once
// the server did it, false from "Cancel", nothing when dismissed; a refusal or
// failure shows in red inside the dialog, which stays open.

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <functional>
#include <optional>
#include <string>

#include "app/core/api_client.h"
#include "app/widgets/navigator.h"
#include "app/widgets/scaffold.h"
#include "app/widgets/server_picker.h"

namespace vl::app {

class CreateNetworkDialog : public CreateOnServerDialog {
 public:
  // With a server id the dialog creates there (its name shown); without one
  // it offers every server.
  CreateNetworkDialog(ApiClient* api, std::optional<std::string> serverId,
                      std::optional<std::string> serverName, QWidget* parent);
  QComboBox* driverBox() const { return driver_; }
  QCheckBox* internalBox() const { return internal_; }

 protected:
  void send(const std::string& serverId, const std::string& name,
            std::function<void(ApiResult<Outcome>)> done) override;

 private:
  QComboBox* driver_;
  QCheckBox* internal_;
};

class NetworkConnectDialog : public AppDialog {
 public:
  NetworkConnectDialog(ApiClient* api, std::string networkId, const std::string& networkName,
                       std::string serverId, QWidget* parent);
  void submit();
  // Present once the containers arrived and there are any.
  QComboBox* containerBox() const { return container_; }
  BusyButton* connectButton() const { return connect_; }
  bool loading() const { return loading_; }
  QString errorText() const;

 private:
  void setBusy(bool busy);
  ApiClient* api_;
  std::string networkId_, serverId_;
  QWidget* progress_;
  QComboBox* container_ = nullptr;
  QLabel* error_;
  QPushButton* cancel_;
  BusyButton* connect_;
  bool loading_ = true;
  bool busy_ = false;
};

void showCreateNetworkDialog(QWidget* from, ApiClient* api, std::optional<std::string> serverId,
                             std::optional<std::string> serverName,
                             std::function<void(std::optional<bool>)> done);
void showNetworkConnectDialog(QWidget* from, ApiClient* api, const std::string& networkId,
                              const std::string& networkName, const std::string& serverId,
                              std::function<void(std::optional<bool>)> done);

}  // namespace vl::app
