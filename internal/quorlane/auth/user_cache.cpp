#include "internal/quorlane/auth/user_cache.h"

#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <string>

namespace vl::auth {

namespace {

// An id (user ids are 36-character UUIDs) and a role fit in fixed words; longer
// ones are never kept and always looked up.
constexpr size_t kIDWords = 5;
constexpr size_t kRoleWords = 2;
constexpr size_t kWords = kIDWords + kRoleWords;
constexpr size_t kMaxID = kIDWords * 8;
constexpr size_t kMaxRole = kRoleWords * 8;
// Answers sit in sets of a few ways: users whose ids land in one set are all
// kept until the set is full, and then the one kept longest ago makes room.
constexpr size_t kSets = 512;
constexpr size_t kWays = UserCache::kWays;

struct Packed {
  std::array<uint64_t, kWords> words{};
  uint64_t lengths = 0;  // id length, role length << 8
};

void packInto(std::string_view text, uint64_t* words) {
  char buf[kMaxID] = {};
  if (!text.empty()) std::memcpy(buf, text.data(), text.size());
  std::memcpy(words, buf, (text.size() + 7) / 8 * 8);
}

bool pack(std::string_view id, std::string_view role, Packed& out) {
  if (id.size() > kMaxID || role.size() > kMaxRole) return false;
  packInto(id, out.words.data());
  packInto(role, out.words.data() + kIDWords);
  out.lengths = id.size() | (uint64_t{role.size()} << 8);
  return true;
}

}  // namespace

// One kept answer under a sequence count: odd while a writer fills it, so a
// reader that saw the same even count before and after read a whole entry.
struct UserCache::Slot {
  std::atomic<uint64_t> seq{0};
  std::atomic<uint64_t> version{0};  // the user version + 1; 0: empty
  std::atomic<int64_t> session_version{0};
  std::atomic<uint64_t> lengths{0};
  std::array<std::atomic<uint64_t>, kWords> words{};
  uint64_t kept_at = 0;  // when it was kept, in the writers' count; writers only

  // Whether it holds `id` (packed); writers only, under their lock.
  bool holds(const Packed& id) const {
    if ((lengths.load(std::memory_order_relaxed) & 0xff) != (id.lengths & 0xff)) return false;
    for (size_t i = 0; i < kIDWords; ++i)
      if (words[i].load(std::memory_order_relaxed) != id.words[i]) return false;
    return version.load(std::memory_order_relaxed) != 0;
  }
};

namespace {

// The answer in `s` when it is `want`'s and kept under the version `now`.
std::optional<UserState> readSlot(const UserCache::Slot& s, const Packed& want, uint64_t now) {
  const uint64_t before = s.seq.load(std::memory_order_acquire);
  if (before & 1) return std::nullopt;
  const uint64_t version = s.version.load(std::memory_order_relaxed);
  const int64_t sv = s.session_version.load(std::memory_order_relaxed);
  Packed got;
  got.lengths = s.lengths.load(std::memory_order_relaxed);
  for (size_t i = 0; i < kWords; ++i) got.words[i] = s.words[i].load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
  if (s.seq.load(std::memory_order_relaxed) != before) return std::nullopt;
  if (version != now + 1) return std::nullopt;
  const size_t role_len = (got.lengths >> 8) & 0xff;
  if ((got.lengths & 0xff) != (want.lengths & 0xff) || role_len > kMaxRole) return std::nullopt;
  for (size_t i = 0; i < kIDWords; ++i)
    if (want.words[i] != got.words[i]) return std::nullopt;
  char role[kMaxRole];
  std::memcpy(role, got.words.data() + kIDWords, kMaxRole);
  return UserState{std::string(role, role_len), sv};
}

}  // namespace

size_t UserCache::SetOf(std::string_view id) {
  return std::hash<std::string_view>{}(id) % kSets;
}

UserCache::UserCache(UserLookup live, Version version, Following following)
    : live_(std::move(live)),
      version_(std::move(version)),
      following_(std::move(following)),
      slots_(std::make_unique<Slot[]>(kSets * kWays)) {}

UserCache::~UserCache() = default;

std::optional<UserState> UserCache::Peek(std::string_view id) const {
  if (id.size() > kMaxID || !following_()) return std::nullopt;
  const uint64_t now = version_();
  Packed want;
  pack(id, {}, want);
  const Slot* set = &slots_[SetOf(id) * kWays];
  for (size_t w = 0; w < kWays; ++w)
    if (auto got = readSlot(set[w], want, now)) return got;
  return std::nullopt;
}

Result<UserState> UserCache::Lookup(const Context& ctx, std::string_view id) {
  if (auto kept = Peek(id)) return *kept;
  // Read before the look-up begins: a write that ends during it moves the
  // version past this, so what it brings is never kept as newer than it is.
  const bool following = following_();
  const uint64_t version = version_();
  live_count_.fetch_add(1, std::memory_order_relaxed);
  Result<UserState> r = [&]() -> Result<UserState> {
    try {
      return live_(ctx, id);
    } catch (const std::exception& e) {
      return Failf("user look-up: {}", e.what());
    }
  }();
  if (r && following) keep(id, version, *r);
  return r;
}

void UserCache::keep(std::string_view id, uint64_t version, const UserState& state) {
  Packed p;
  if (!pack(id, state.Role, p)) return;
  std::lock_guard<std::mutex> g(write_mu_);
  // The way that holds this id already, else the one kept longest ago (an
  // empty way was never kept; an answer kept under an older version is older
  // than any still standing).
  Slot* set = &slots_[SetOf(id) * kWays];
  Slot* way = &set[0];
  for (size_t w = 0; w < kWays; ++w) {
    if (set[w].holds(p)) {
      way = &set[w];
      break;
    }
    if (set[w].kept_at < way->kept_at) way = &set[w];
  }
  Slot& s = *way;
  s.kept_at = ++kept_;
  const uint64_t seq = s.seq.load(std::memory_order_relaxed);
  s.seq.store(seq + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  s.version.store(version + 1, std::memory_order_relaxed);
  s.session_version.store(state.SessionVersion, std::memory_order_relaxed);
  s.lengths.store(p.lengths, std::memory_order_relaxed);
  for (size_t i = 0; i < kWords; ++i) s.words[i].store(p.words[i], std::memory_order_relaxed);
  s.seq.store(seq + 2, std::memory_order_release);
}

}  // namespace vl::auth
