#pragma once
// The server a form acts on: a preset one shown as "Server: <name>", or a
// "Server" drop-down of every enrolled server (in the list's order, none
// chosen at first; left empty when the list cannot be loaded, so the form's
// own check reports the missing server). And the dialog that creates one
// named thing on a server with it.

#include <QComboBox>
#include <QWidget>
#include <optional>
#include <string>

#include "app/core/api_client.h"
#include "app/widgets/navigator.h"
#include "app/widgets/scaffold.h"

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

// Creates one named thing (a network, a volume) on a server: the picker, a
// "Name" field, the fields a subclass adds, the failure in red, "Cancel"
// (answers false) and "Create" (a spinner while the call runs; answers true
// on success). A missing server or a blank name sends nothing.
class CreateOnServerDialog : public AppDialog {
 public:
  struct Outcome {
    bool success = false;
    std::optional<std::string> error;
  };
  CreateOnServerDialog(ApiClient* api, const QString& title, std::optional<std::string> serverId,
                       std::optional<std::string> serverName, QWidget* parent);
  void submit();
  QComboBox* serverBox() const { return server_->box(); }
  QLineEdit* nameField() const { return name_->edit(); }
  BusyButton* createButton() const { return create_; }
  QString errorText() const;

 protected:
  // After the subclass added its fields below the name.
  void addErrorLine();
  // One call with the trimmed name; `done` gets its outcome (dropped when the
  // dialog is gone by then).
  virtual void send(const std::string& serverId, const std::string& name,
                    std::function<void(ApiResult<Outcome>)> done) = 0;
  ApiClient* api_;

 private:
  void setBusy(bool busy);
  ServerPicker* server_;
  FormField* name_;
  QLabel* error_ = nullptr;
  QPushButton* cancel_;
  BusyButton* create_;
  bool busy_ = false;
};

}  // namespace vl::app
