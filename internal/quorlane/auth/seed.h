#pragma once
// Creation of the first administrator when the user table is empty at start-up.

#include <string>
#include <string_view>

#include "internal/quorlane/auth/user_store.h"
#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"
#include "internal/shared/log/log.h"

namespace vl::auth {

// Used when no administrator e-mail is configured.
inline constexpr std::string_view kDefaultAdminEmail = "admin@localhost";
// Name of the file that receives a generated first-admin password; it sits in
// the folder of the vault key file.
inline constexpr std::string_view kAdminPasswordFileName = "initial-admin-password";

// The password file's path for a vault key file path.
std::string AdminPasswordFilePath(std::string_view vault_key_file);

// With no user yet: creates the admin `email` (kDefaultAdminEmail when empty)
// with `password`, or with a generated one that is written to
// `password_file` (a new 0600 file, never overwritten) before the user exists.
// With any user present it does nothing. Never logs the password.
Status SeedAdmin(const Context& ctx, const log::Logger& logger, UserStore& users,
                 std::string_view email, std::string_view password,
                 const std::string& password_file);

}  // namespace vl::auth
