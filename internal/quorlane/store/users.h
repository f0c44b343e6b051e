#pragma once
// Users and the access settings.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/quorlane/auth/user_store.h"
#include "internal/quorlane/store/base.h"

namespace vl::store {

// A role change or deletion was refused because no admin would remain.
inline const Error ErrLastAdmin = Error::Fixed("cannot remove the last remaining admin");

// No JSON form: the REST layer builds its own answers and never shows the hash.
struct User {
  std::string ID;
  std::string Email;
  std::string PasswordHash;
  std::string Role;  // "admin" or "viewer"
  std::chrono::system_clock::time_point CreatedAt;
  int64_t SessionVersion = 0;  // 1 for a new user
};

class UserQueries : public auth::UserStore, protected virtual StoreBase {
 public:
  Result<int64_t> CountUsers(const Context& ctx) override;
  Result<int64_t> CountAdmins(const Context& ctx);
  // ErrEmailInUse when the address is taken.
  Result<std::string> CreateUser(const Context& ctx, std::string_view email,
                                 std::string_view password_hash, std::string_view role) override;
  // Exact, case-sensitive match.
  Result<User> GetUserByEmail(const Context& ctx, std::string_view email);
  Result<User> GetUserByID(const Context& ctx, std::string_view id);
  // The earliest-created admin.
  Result<User> GetAnyAdmin(const Context& ctx);
  // Oldest first.
  Result<std::vector<User>> ListUsers(const Context& ctx);
  Status UpdateUserRole(const Context& ctx, std::string_view id, std::string_view role);
  // Stores the hash and raises the session version in one statement, which
  // signs out every session issued before.
  Status UpdateUserPassword(const Context& ctx, std::string_view id,
                            std::string_view password_hash);
  Status DeleteUser(const Context& ctx, std::string_view id);
  // As UpdateUserRole and DeleteUser, but refuse with ErrLastAdmin when the
  // change would leave no admin. The check and the change run in one
  // transaction that locks the admin rows, so concurrent calls cannot all pass
  // the check. Each returns the user as it was before the change; ErrNotFound
  // when there is no such user.
  Result<User> UpdateUserRoleKeepingAdmin(const Context& ctx, std::string_view id,
                                          std::string_view role);
  Result<User> DeleteUserKeepingAdmin(const Context& ctx, std::string_view id);

  Result<bool> RequireLocalLogin(const Context& ctx);
  Status SetRequireLocalLogin(const Context& ctx, bool require);
};

}  // namespace vl::store
