#pragma once
// Who is acting: the signed-in user of a request, or the system itself (the
// governance worker, a push webhook).

#include <string>

namespace vl::engine {

struct Actor {
  std::string ID;     // empty without claims (and for system actions)
  std::string Email;  // " (local session)" appended for local sessions
  bool IsAdmin = false;
  bool Local = false;
};

}  // namespace vl::engine
