#pragma once
// The two bottom sheets around the configuration form: create (a server
// choice unless one is given, an optional image) and recreate (a note on what
// happens and what the form cannot carry over).

#include <QComboBox>
#include <QLabel>
#include <functional>
#include <optional>
#include <string>

#include "app/core/api_client.h"
#include "app/features/containers/container_config_form.h"
#include "app/features/containers/container_openers.h"

namespace vl::app {

class CreateContainerSheet : public QWidget {
 public:
  CreateContainerSheet(ApiClient* api, CreateContainerRequest request,
                       std::function<void(std::optional<std::string>)> finish,
                       QWidget* parent = nullptr);
  ContainerConfigForm* form() const { return form_; }
  QComboBox* serverBox() const { return servers_; }
  QLabel* serverLine() const { return serverLine_; }
  const std::optional<std::string>& selectedServer() const { return selected_; }
  void submit(const ContainerConfig& config);

 private:
  ApiClient* api_;
  std::optional<std::string> selected_;
  std::function<void(std::optional<std::string>)> finish_;
  bool busy_ = false;
  QComboBox* servers_ = nullptr;
  QLabel* serverLine_ = nullptr;
  ContainerConfigForm* form_;
};

class RecreateContainerSheet : public QWidget {
 public:
  RecreateContainerSheet(ApiClient* api, std::string serverId, std::string containerId,
                         const ContainerConfig& config, std::vector<std::string> leftOut,
                         std::function<void(std::optional<std::string>)> finish,
                         QWidget* parent = nullptr);
  ContainerConfigForm* form() const { return form_; }
  void submit(const ContainerConfig& config);

 private:
  ApiClient* api_;
  std::string serverId_, containerId_;
  std::function<void(std::optional<std::string>)> finish_;
  bool busy_ = false;
  ContainerConfigForm* form_;
};

// Opens the recreate sheet over `context`'s window; `done` gets the new
// container's id, or none when the sheet closed without recreating.
void showRecreateContainerDialog(QWidget* context, ApiClient* api, const std::string& containerId,
                                 const ContainerConfig& config, const std::string& serverId,
                                 std::vector<std::string> leftOut,
                                 std::function<void(std::optional<std::string>)> done);

// Opens the create sheet over `context`'s window; `done` gets the new
// container's id, or none.
void openCreateContainerSheet(QWidget* context, ApiClient* api, CreateContainerRequest request,
                              std::function<void(std::optional<std::string>)> done);

// The sheet open over `w`'s window, if any.
CreateContainerSheet* openCreateSheet(QWidget* w);
RecreateContainerSheet* openRecreateSheet(QWidget* w);

}  // namespace vl::app
