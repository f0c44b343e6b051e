#pragma once
// The root view's home: owns the app's one ApiClient and the session token's
// whole life (in memory, in the secure store, on screen), and shows the
// progress page, the login screen or the shell. Sessions are local-access
// (loopback base URL, never stored, renewed every 12 hours) or password
// sessions (stored as "auth_token"). A 401 starts one recovery at a time.

#include <QPointer>
#include <QStackedLayout>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>

#include "app/core/api_client.h"
#include "app/core/auth_storage.h"
#include "app/features/app_env.h"

namespace vl::app {

class LoginScreen;
class AppShell;

class SessionGate : public QWidget {
 public:
  SessionGate(std::string baseUrl, std::shared_ptr<AuthStorage> storage, AppEnv env = {},
              QWidget* parent = nullptr);
  ~SessionGate() override;

  static constexpr std::chrono::seconds kRenewalPeriod{43200};
  static inline const QString kSessionEnded = "Your session ended. Sign in to continue.";
  static inline const QString kLoginRequired = "Login is now required on this computer.";
  // Said once when the secure store refuses the sign-in, with its reason.
  static QString notRememberedText(const std::string& why);

  ApiClient* api() { return api_; }
  bool localAccessPossible() const;
  bool starting() const { return starting_; }
  const std::optional<std::string>& sessionToken() const { return token_; }
  bool localAccess() const { return local_; }
  bool recovering() const { return recovering_; }
  const std::optional<QString>& notice() const { return notice_; }
  // What was said about a sign-in the secure store could not keep, if anything.
  const std::optional<QString>& storageNotice() const { return storageNotice_; }
  // What is shown now (none of them while starting).
  LoginScreen* loginScreen() const;
  AppShell* shell() const;
  // How many recoveries have started, for tests.
  int recoveriesStarted() const { return recoveries_; }

  // The shell's and the settings screen's callbacks.
  void onLogout();
  void onAccessModeChanged(bool requireLogin);

 private:
  void requestLocalSession(std::function<void(std::optional<std::string>)> done);
  void start();
  void present(std::optional<std::string> token, bool local, std::optional<QString> notice = {});
  void onLoggedIn(const std::string& token);
  void onTokenRenewed(const std::string& token);
  void onUnauthorized();
  void recover();
  void render();
  void setContent(QWidget* w);

  std::shared_ptr<AuthStorage> storage_;
  AppEnv env_;
  ApiClient* api_;
  QStackedLayout* stack_;
  QPointer<QWidget> content_;
  bool starting_ = true;
  std::optional<std::string> token_;
  bool local_ = false;
  std::optional<QString> notice_;
  std::optional<QString> storageNotice_;
  std::unique_ptr<Ticker> renewal_;
  bool recovering_ = false;
  int recoveries_ = 0;
};

}  // namespace vl::app
