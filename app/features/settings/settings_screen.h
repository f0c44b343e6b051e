#pragma once
// The administrators' "Settings" module: whether people on the control
// plane's own computer must sign in. Changing it hands the app to the session
// gate, which moves to the session kind that now applies.

#include <QLabel>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/core/api_client.h"
#include "app/widgets/navigator.h"
#include "app/widgets/painted.h"
#include "app/widgets/scaffold.h"

namespace vl::app {

class SettingsScreen : public Page {
 public:
  SettingsScreen(ApiClient* api, std::function<void(bool)> accessModeChanged,
                 QWidget* parent = nullptr);

  void load();
  void setRequireLogin(bool require);
  Switch* requireSwitch() const { return switch_; }
  QString stateText() const;
  QString subtitleText() const;
  bool saving() const { return saving_; }

 private:
  void render();
  void save(bool require, std::optional<std::string> password);
  ApiClient* api_;
  std::function<void(bool)> accessModeChanged_;
  std::optional<ApiResult<Json>> settings_;
  bool saving_ = false;
  QWidget* content_ = nullptr;
  Switch* switch_ = nullptr;
  QLabel* subtitle_ = nullptr;
  QLabel* state_ = nullptr;
};

// The confirmation before login becomes required: answers true with the typed
// password in password().
class RequireLoginDialog : public AppDialog {
 public:
  explicit RequireLoginDialog(QWidget* parent);
  QString password() const;
  FormField* field() const { return field_; }
  QPushButton* confirmButton() const { return confirm_; }

 private:
  FormField* field_;
  QPushButton* confirm_;
};

}  // namespace vl::app
