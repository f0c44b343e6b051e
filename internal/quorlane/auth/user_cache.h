#pragma once
// Users' roles and session versions kept between requests. An answer of the
// live look-up is kept under the store's user version as it stood before the
// look-up began, and is given out only while that version still stands and
// writes by other processes are being followed: any write that may change a
// user (a role, a password, a deletion; this process's or, by notification,
// another's) moves the version, and the next request looks the user up again.
// Reading a kept answer never waits on another thread: an entry being written
// reads as absent. Users whose ids share a set (of 512) are all kept, up to
// kWays of them; past that the one kept longest ago gives way.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "internal/quorlane/auth/token.h"

namespace vl::auth {

class UserCache {
 public:
  using Version = std::function<uint64_t()>;
  using Following = std::function<bool()>;
  // `live` is the look-up behind the cache; `version` the count of writes that
  // may change users; `following` whether writes by others move it now.
  UserCache(UserLookup live, Version version, Following following);
  ~UserCache();
  UserCache(const UserCache&) = delete;
  UserCache& operator=(const UserCache&) = delete;

  // The kept answer for `id` while it is current; never waits.
  std::optional<UserState> Peek(std::string_view id) const;
  // Peek, else the live look-up (its answer kept; failures never are).
  Result<UserState> Lookup(const Context& ctx, std::string_view id);

  // Live look-ups made so far (for tests and figures).
  uint64_t LiveLookups() const { return live_count_.load(std::memory_order_relaxed); }

  // The set an id's answer is kept in, and how many answers a set keeps.
  static size_t SetOf(std::string_view id);
  static constexpr size_t kWays = 4;

  struct Slot;

 private:
  void keep(std::string_view id, uint64_t version, const UserState& state);

  const UserLookup live_;
  const Version version_;
  const Following following_;
  std::unique_ptr<Slot[]> slots_;
  std::mutex write_mu_;  // writers only; readers never take it
  uint64_t kept_ = 0;    // answers kept so far, under write_mu_
  std::atomic<uint64_t> live_count_{0};
};

}  // namespace vl::auth
