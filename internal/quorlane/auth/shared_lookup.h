#pragma once
// The user look-up shared by requests of the same user that arrive together: a
// caller gets what a look-up that began after it called found, so a role or
// session change is still seen by the next request, but a busy client's
// requests share one database round trip instead of one each.

#include "internal/quorlane/auth/token.h"

namespace vl::auth {

UserLookup SharedLookup(UserLookup inner);

}  // namespace vl::auth
