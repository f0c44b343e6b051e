#include "internal/quorlane/auth/shared_lookup.h"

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
  SharedRound<Result<UserState>> round{UserState{}};
  size_t users = 0;  // callers holding the group; it goes when the last leaves
};

class Shared {
 public:
  explicit Shared(UserLookup inner) : inner_(std::move(inner)) {}

  Result<UserState> Lookup(const Context& ctx, std::string_view id) {
    std::unique_lock<std::mutex> l(mu_);
    auto [it, added] = groups_.try_emplace(std::string(id));
    if (added) it->second = std::make_shared<Group>();
    std::shared_ptr<Group> g = it->second;
    ++g->users;
    Result<UserState> out = g->round.Run(ctx, l, [&]() -> Result<UserState> {
      try {
        return inner_(ctx, id);
      } catch (const std::exception& e) {
        return Failf("user look-up: {}", e.what());
      }
    });
    if (--g->users == 0 && !g->round.Running()) groups_.erase(std::string(id));
    return out;
  }

 private:
  const UserLookup inner_;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Group>> groups_;
};

}  // namespace

UserLookup SharedLookup(UserLookup inner) {
  if (!inner) return inner;
  auto s = std::make_shared<Shared>(std::move(inner));
  return [s](const Context& ctx, std::string_view id) { return s->Lookup(ctx, id); };
}

}  // namespace vl::auth
