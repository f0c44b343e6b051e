#pragma once
// What first-admin seeding needs of the user table; the store implements it.
// Header only, so the store can implement it without linking the auth package.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"

namespace vl::auth {

class UserStore {
 public:
  virtual ~UserStore() = default;
  virtual Result<int64_t> CountUsers(const Context& ctx) = 0;
  // Returns the new user's id.
  virtual Result<std::string> CreateUser(const Context& ctx, std::string_view email,
                                         std::string_view password_hash, std::string_view role) = 0;
};

}  // namespace vl::auth
