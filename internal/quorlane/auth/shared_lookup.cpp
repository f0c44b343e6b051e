#include "internal/quorlane/auth/shared_lookup.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "internal/shared/context/shared_round.h"

namespace vl::auth {

namespace {

// One user's look-ups.
struct Group {
  SharedRound<Result<UserState>> round;
  size_t users = 0;  // callers holding the group; it goes when the last leaves
};

class Shared {
 public:
  explicit Shared(UserLookup inner) : inner_(std::move(inner)) {}

  Result<UserState> Lookup(const Context& ctx, std::string_view id) {
    std::shared_ptr<Group> g;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto it = groups_.find(id);
      if (it == groups_.end())
        it = groups_.emplace(std::string(id), std::make_shared<Group>()).first;
      g = it->second;
      ++g->users;
    }
    Result<UserState> out = g->round.Run(ctx, [&]() -> Result<UserState> {
      try {
        return inner_(ctx, id);
      } catch (const std::exception& e) {
        return Failf("user look-up: {}", e.what());
      }
    });
    std::lock_guard<std::mutex> l(mu_);
    // The last caller of a user takes the group with it; one who came since keeps it.
    if (--g->users == 0) groups_.erase(groups_.find(id));
    return out;
  }

 private:
  const UserLookup inner_;
  std::mutex mu_;
  // Found by the id's view, without making a string per request.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::shared_ptr<Group>, Hash, std::equal_to<>> groups_;
};

}  // namespace

UserLookup SharedLookup(UserLookup inner) {
  if (!inner) return inner;
  auto s = std::make_shared<Shared>(std::move(inner));
  return [s](const Context& ctx, std::string_view id) { return s->Lookup(ctx, id); };
}

}  // namespace vl::auth
