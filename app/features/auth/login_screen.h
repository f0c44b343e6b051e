#pragma once
// The sign-in page: e-mail and password, and, when the control plane runs on
// this computer, a way in through a local-access session. Tokens go back to
// the session gate, which stores them.

#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "app/core/api_client.h"
#include "app/widgets/scaffold.h"

namespace vl::app {

class LoginScreen : public QWidget {
 public:
  using TokenCallback = std::function<void(const std::string&)>;
  LoginScreen(ApiClient* api, TokenCallback onLoggedIn, TokenCallback onLocalAccess,
              std::optional<QString> notice, QWidget* parent = nullptr);

  FormField* emailField() const { return email_; }
  FormField* passwordField() const { return password_; }
  BusyButton* loginButton() const { return login_; }
  QPushButton* localAccessButton() const { return local_; }
  QLabel* noticeLabel() const { return notice_; }
  QString errorText() const { return !error_->isHidden() ? error_->text() : QString(); }
  bool busy() const { return busy_; }

  void submit();
  void useLocalAccess();

 private:
  void setBusy(bool busy);
  ApiClient* api_;
  TokenCallback onLoggedIn_, onLocalAccess_;
  FormField* email_;
  FormField* password_;
  BusyButton* login_;
  QPushButton* local_ = nullptr;
  QLabel* notice_ = nullptr;
  QLabel* error_;
  bool busy_ = false;
};

}  // namespace vl::app
