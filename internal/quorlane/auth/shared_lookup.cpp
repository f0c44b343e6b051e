#include "internal/quorlane/auth/shared_lookup.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace vl::auth {

namespace {

// One user's look-ups: numbered as they begin, the result of the last one kept
// for the callers waiting on it.
struct Group {
  std::condition_variable cv;
  uint64_t started = 0;
  uint64_t finished = 0;
  bool running = false;
  bool abandoned = false;  // the last one ended by its own caller's context
  Result<UserState> last = UserState{};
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
    Result<UserState> out = run(ctx, l, *g, id);
    if (--g->users == 0 && !g->running) groups_.erase(std::string(id));
    return out;
  }

 private:
  Result<UserState> run(const Context& ctx, std::unique_lock<std::mutex>& l, Group& g,
                        std::string_view id) {
    // The first look-up that begins from now on answers this call.
    uint64_t need = g.started + 1;
    for (;;) {
      if (g.finished >= need && !g.abandoned) return g.last;
      // Its caller gave up: the round another waiter began since will do, else a new one.
      if (g.finished >= need) need = g.running ? g.started : g.started + 1;
      if (!g.running) break;
      if (!ctx.WaitCondition(l, g.cv, [&] { return !g.running || g.finished >= need; }))
        return Fail(ctx.ErrOrCanceled());
    }
    g.running = true;
    const uint64_t mine = ++g.started;
    l.unlock();
    Result<UserState> r = [&]() -> Result<UserState> {
      try {
        return inner_(ctx, id);
      } catch (const std::exception& e) {
        return Failf("user look-up: {}", e.what());
      }
    }();
    l.lock();
    g.running = false;
    g.finished = mine;
    g.abandoned = !r && ctx.Err().has_value();
    g.last = r;
    g.cv.notify_all();
    return r;
  }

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
