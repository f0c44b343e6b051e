#pragma once
// The server a form acts on: a preset one shown as "Server: <name>", or a
// "Server" drop-down of every enrolled server (in the list's order, none
// chosen at first; left empty when the list cannot be loaded, so the form's
// own check reports the missing server).

#include <QComboBox>
#include <QWidget>
#include <optional>
#include <string>

#include "app/core/api_client.h"

namespace vl::app {

class ServerPicker : public QWidget {
 public:
  ServerPicker(ApiClient* api, std::optional<std::string> presetId,
               std::optional<std::string> presetName, QWidget* parent);
  // The preset server, else the chosen one; none before a choice.
  std::optional<std::string> serverId() const;
  // The drop-down (none with a preset server).
  QComboBox* box() const { return box_; }

 private:
  std::optional<std::string> preset_;
  QComboBox* box_ = nullptr;
};

}  // namespace vl::app
