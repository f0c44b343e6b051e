#pragma once
// The administrators' "Users" module: every user with role and join date;
// add, promote, demote, reset a password, delete.

#include <QListWidget>
#include <optional>
#include <string>
#include <vector>

#include "app/core/api_client.h"
#include "app/core/latest_load.h"
#include "app/widgets/navigator.h"
#include "app/widgets/scaffold.h"

namespace vl::app {

class UserListScreen : public Page {
 public:
  UserListScreen(ApiClient* api, std::string currentUserId, QWidget* parent = nullptr);

  // Reloads; `done` gets the load's error, if any.
  void refresh(std::function<void(std::optional<ApiError>)> done = {});
  void changeRole(const AppUser& user, const std::string& role);
  void resetPassword(const AppUser& user);
  void deleteUser(const AppUser& user);
  void openAddUser();

  // What the screen shows, for tests.
  bool loading() const { return !users_.has_value(); }
  const std::vector<AppUser>* users() const { return users_ && *users_ ? &**users_ : nullptr; }
  QWidget* rowFor(const std::string& email) const;
  static QString subtitleFor(const AppUser& user, const std::string& currentUserId);
  // The menu entries of a user's row: (text, value, enabled).
  struct MenuEntry {
    QString text, value;
    bool enabled = true;
  };
  static std::vector<MenuEntry> menuFor(const AppUser& user, const std::string& currentUserId);
  void choose(const AppUser& user, const QString& value);
  StateMessage* errorState() const { return errorState_; }

 private:
  void render();
  ApiClient* api_;
  std::string currentUserId_;
  std::optional<ApiResult<std::vector<AppUser>>> users_;
  LatestLoad<std::vector<AppUser>> loads_;
  QWidget* content_ = nullptr;
  StateMessage* errorState_ = nullptr;
};

}  // namespace vl::app
