/*
 * Tests the user cache in three settings. Alone, it runs over a look-up, a version and a following
 * flag that the test controls, which shows when an answer is kept, given out or pushed out, also
 * with several threads. Over a real store, a manager using the cache must give the same outcomes
 * as one that reads the user's row for each request. Behind an HTTP server, the thread ids
 * recorded by look-up and handler show where each of them ran.
 */
#include "internal/quorlane/auth/user_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/quorlane/auth/guard.h"
#include "internal/quorlane/auth/shared_lookup.h"
#include "internal/quorlane/httpserver/server.h"
#include "internal/quorlane/httpserver/testclient.h"
#include "internal/quorlane/store/store_testing.h"
#include "internal/shared/testsupport/time_scale.h"

namespace vl::auth {
namespace {

const std::string kKeptUser = "5b0c6a55-1d0e-4b51-9a39-6d1f3c5f0a11";
const std::string kOtherUser = "0d8f2b9e-7a61-4c3e-8f0b-2a4c6e8d0f13";

// A look-up whose answers the test sets, counting its calls.
struct Source {
  std::atomic<uint64_t> version{0};
  std::atomic<bool> following{true};
  std::atomic<int> calls{0};
  // Not atomic, unlike the fields above: it is changed only between look-ups, on the test's own
  // thread.
  Result<UserState> answer = UserState{"admin", 1};

  // UserCache can be neither copied nor moved, so it is built directly in the caller's variable.
  // Its callbacks hold this, so the Source must outlive the cache and stay where it is.
  UserCache Cache() {
    return UserCache(
        [this](const Context&, std::string_view) {
          ++calls;
          return answer;
        },
        [this] { return version.load(); }, [this] { return following.load(); });
  }
};

TEST(UserCache, KeepsAnswersOnlyWhileNothingMayHaveChangedThem) {
  Source src;
  auto cache = src.Cache();
  const auto ctx = Context::Background();
  EXPECT_FALSE(cache.Peek(kKeptUser));
  EXPECT_EQ(*cache.Lookup(ctx, kKeptUser), (UserState{"admin", 1}));
  EXPECT_EQ(*cache.Lookup(ctx, kKeptUser), (UserState{"admin", 1}));
  EXPECT_EQ(cache.Peek(kKeptUser), (UserState{"admin", 1}));
  EXPECT_EQ(src.calls, 1);
  EXPECT_FALSE(cache.Peek(kOtherUser)) << "another user is not kept by this one's answer";

  // The steps share one cache and run in order, each making the answer left by the one before out
  // of date. A deleted user is an empty UserState, which is a successful answer and so is kept; a
  // failure is not. The step that stops following comes last because the flag stays off until it
  // is reset after the loop.
  const struct {
    const char* what;
    std::function<void()> change;
    Result<UserState> answer;
    bool kept_after;
  } steps[] = {
      {"a write moved the version", [&] { ++src.version; }, UserState{"viewer", 1}, true},
      {"a session revoked", [&] { ++src.version; }, UserState{"viewer", 2}, true},
      {"the user deleted", [&] { ++src.version; }, UserState{}, true},
      {"the look-up failed", [&] { ++src.version; }, Failf("database down"), false},
      {"others' writes not followed", [&] { src.following = false; }, UserState{"admin", 3}, false},
  };
  for (const auto& s : steps) {
    s.change();
    src.answer = s.answer;
    const int before = src.calls;
    auto got = cache.Lookup(ctx, kKeptUser);
    EXPECT_EQ(src.calls, before + 1) << s.what << ": looked up again";
    ASSERT_EQ(got.has_value(), s.answer.has_value()) << s.what;
    if (got) {
      EXPECT_EQ(*got, *s.answer) << s.what;
    }
    EXPECT_EQ(cache.Peek(kKeptUser).has_value(), s.kept_after) << s.what;
  }
  src.following = true;
  // The slot still holds the deleted user's answer, kept under version 3 and stored as 4. The
  // version is now 4, so Peek wants 5 there, and the two later look-ups stored nothing.
  EXPECT_FALSE(cache.Peek(kKeptUser)) << "kept while nothing was followed: never given out";

  // Ids and roles past the kept size are looked up every time.
  src.answer = UserState{std::string(17, 'r'), 1};
  (void)cache.Lookup(ctx, kKeptUser);
  // A role of 17 characters is one more than the two 8-byte words take, so the answer is returned
  // but not stored. The id of 41 below is likewise one past its five words.
  EXPECT_FALSE(cache.Peek(kKeptUser));
  const std::string long_id(41, 'a');
  src.answer = UserState{"admin", 1};
  (void)cache.Lookup(ctx, long_id);
  EXPECT_FALSE(cache.Peek(long_id));
}

// Users whose ids land in one set (as two of a dozen users' ids often do) are
// all kept; only one more than the set holds makes the longest kept give way.
TEST(UserCache, UsersSharingASetAreKeptSideBySide) {
  std::vector<std::string> ids;
  const size_t set = UserCache::SetOf(kKeptUser);
  ids.push_back(kKeptUser);
  // The hash is the standard library's own, so ids that share a set have to be searched for. The
  // twelve hex digits bring each id to 36 characters, short enough to be kept.
  for (uint64_t n = 0; ids.size() < UserCache::kWays + 1; ++n) {
    std::string id = fmt::format("9a1c3e5f-0000-4000-8000-{:012x}", n);
    if (UserCache::SetOf(id) == set) ids.push_back(id);
  }
  Source src;
  auto cache = src.Cache();
  const auto ctx = Context::Background();
  const std::vector<std::string> fit(ids.begin(), ids.begin() + UserCache::kWays);
  // Twelve look-ups, but only the first round goes to the source. Hits do not renew an entry's
  // age, so the order of the first round decides who gives way.
  for (int round = 0; round < 3; ++round)
    for (const auto& id : fit) EXPECT_TRUE(cache.Lookup(ctx, id)) << id;
  EXPECT_EQ(src.calls, static_cast<int>(fit.size())) << "each looked up once";

  // Each one more makes the one kept longest ago give way, and only that one.
  std::vector<std::string> order = fit;
  // With the ids numbered 0 to 4, the set holds 0, 1, 2, 3. Looking up 4 pushes out 0; looking up
  // 0 again then pushes out 1 and leaves 2, 3, 4, 0. That makes two more live look-ups, six in
  // all.
  for (const std::string& next : {ids.back(), fit[0]}) {
    (void)cache.Lookup(ctx, next);
    EXPECT_FALSE(cache.Peek(order.front())) << "gave way for " << next;
    order.erase(order.begin());
    order.push_back(next);
    for (const auto& id : order) EXPECT_TRUE(cache.Peek(id)) << id << " after " << next;
  }
  EXPECT_EQ(src.calls, static_cast<int>(fit.size()) + 2);
}

TEST(UserCache, AWriteDuringTheLookUpLeavesItsAnswerUnkept) {
  Source src;
  UserCache cache(
      [&](const Context&, std::string_view) -> Result<UserState> {
        ++src.version;  // the role changed while the look-up ran
        return UserState{"admin", 1};
      },
      [&] { return src.version.load(); }, [] { return true; });
  EXPECT_TRUE(cache.Lookup(Context::Background(), kKeptUser));
  // Lookup read version 0 before it called the source, so the answer was stored as 1; the version
  // is 1 by now and Peek wants 2.
  EXPECT_FALSE(cache.Peek(kKeptUser));
}

TEST(UserCache, ReadersNeverSeeHalfAnAnswer) {
  // One writer keeps answers whose role follows from their session version
  // while readers peek at the same slot: any answer read must be one written.
  std::atomic<uint64_t> version{0};
  UserCache cache(
      [&](const Context&, std::string_view) -> Result<UserState> {
        int64_t v = static_cast<int64_t>(version.load());
        // The roles differ in length and text, and the longer one fills both role words, so parts
        // of two answers mixed together would break the match with the session version.
        return UserState{v % 2 ? "admin" : "a-longer-role-16", v};
      },
      [&] { return version.load(); }, [] { return true; });
  std::atomic<bool> stop{false};
  std::atomic<int> seen{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        // An empty result is no error here: the slot may be in the middle of a write, or the
        // version may have just moved.
        if (auto s = cache.Peek(kKeptUser)) {
          EXPECT_EQ(s->Role, s->SessionVersion % 2 ? "admin" : "a-longer-role-16");
          ++seen;
        }
      }
    });
  for (int i = 0; i < 200000; ++i) {
    (void)cache.Lookup(Context::Background(), kKeptUser);
    // The version moves after every fourth pass, so about 50,000 of the look-ups write the slot
    // and the rest find it kept.
    if (i % 4 == 0) ++version;
  }
  stop = true;
  for (auto& t : readers) t.join();
  // Without this the test could pass with readers that never got an answer to check.
  EXPECT_GT(seen.load(), 0);
}

// The shared, kept look-up against the literal one (the user's row read for
// every request), on a recorded sequence of requests and user changes, some
// of them by another connection.
class KeptAgainstLiteral : public store::testing::StoreTest {};

TEST_F(KeptAgainstLiteral, SameAnswersForTheSameRequestsAndChanges) {
  store::Store& s = st();
  UserLookup literal = [&s](const Context& c, std::string_view id) -> Result<UserState> {
    auto u = s.GetUserByID(c, id);
    if (!u) {
      // A missing user is an answer, the empty state, while other errors stay failures; outcome
      // below tells the two apart as invalid and unavailable.
      if (u.error().Is(store::ErrNotFound)) return UserState{};
      return Fail(u.error());
    }
    return UserState{u->Role, u->SessionVersion};
  };
  auto users = std::make_shared<UserCache>(
      SharedLookup(literal), [&s] { return s.UserRowsVersion(); },
      [&s] { return s.FollowsOutsideWrites(); });
  // Both managers share one secret, so tokens issued by plain verify in kept too, and a difference
  // can only come from how the user is looked up.
  Manager plain("secret", literal);
  Manager kept("secret", users);
  // If writes were not followed, nothing would be kept and the comparison would test no cache at
  // all.
  ASSERT_TRUE(s.FollowsOutsideWrites());

  struct Account {
    std::string id, email;
    std::vector<std::string> tokens;  // every one issued, old ones too
  };
  std::vector<Account> accounts;
  auto add = [&](const std::string& role) {
    Account a;
    a.email = fmt::format("u{}@example.com", accounts.size());
    a.id = NewUser(a.email, role);
    a.tokens.push_back(*plain.IssueToken(a.id, a.email, role, 1));
    accounts.push_back(std::move(a));
  };
  for (const char* role : {"admin", "viewer", "admin", "viewer"}) add(role);

  httpserver::Request req;
  req.remote_addr = "127.0.0.1:1";
  req.headers.Set("Host", "localhost");
  auto outcome = [&](const Manager& m, const std::string& token) {
    auto c = auth::AuthenticateRequest(m, req, token);
    if (!c) return std::string(c.error().Is(ErrInvalidToken) ? "invalid" : "unavailable");
    return c->UserID + " " + c->Role;
  };
  int requests = 0, differ = 0;
  auto compare = [&](std::mt19937& rng, const std::string& step) {
    std::vector<std::pair<std::string, std::string>> asked;
    for (int i = 0; i < 6; ++i) {
      const Account& a = accounts[rng() % accounts.size()];
      const std::string& token = a.tokens[rng() % a.tokens.size()];
      std::string want = outcome(plain, token);
      std::string got = outcome(kept, token);
      ++requests;
      if (got != want) ++differ;
      EXPECT_EQ(got, want) << "after " << step << ", " << a.email;
      asked.emplace_back(token, want);
    }
    // Asked again with nothing changed: the same answers, all from what was kept.
    const uint64_t live = users->LiveLookups();
    for (const auto& [token, want] : asked) EXPECT_EQ(outcome(kept, token), want) << step;
    EXPECT_EQ(users->LiveLookups(), live) << "after " << step;
  };
  // Another connection's write shows once its notification has come and
  // moved the version (the feed counts the notification a moment before).
  auto outside = [&](const std::string& sql) {
    // Both counts are read before the statement runs; read after it, they could already include
    // its notification, and the wait would run out.
    const uint64_t seen = s.OutsideChanges(), version = s.UserRowsVersion();
    Sql(sql);
    ASSERT_TRUE(testsupport::WaitFor(
        std::chrono::seconds(10),
        [&] { return s.OutsideChanges() > seen && s.UserRowsVersion() > version; }))
        << "no notification for: " << sql;
  };

  // A fixed seed gives the same run of choices each time, so a difference can be reproduced.
  std::mt19937 rng(20261218);
  for (int step = 0; step < 120; ++step) {
    Account& a = accounts[rng() % accounts.size()];
    std::string what;
    switch (rng() % 8) {
      case 0:
      case 1:
        what = "nothing";
        break;
      case 2: {
        std::string role = rng() % 2 ? "admin" : "viewer";
        what = "role of " + a.email + " to " + role;
        (void)s.UpdateUserRole(ctx_, a.id, role);
        break;
      }
      case 3: {
        what = "password of " + a.email;
        if (s.UpdateUserPassword(ctx_, a.id, "hash2")) {
          // The row is read again so that the new token carries the session version as it stands
          // after the change. The older tokens stay in the list and go on being asked.
          auto u = s.GetUserByID(ctx_, a.id);
          if (u) a.tokens.push_back(*plain.IssueToken(a.id, a.email, u->Role, u->SessionVersion));
        }
        break;
      }
      // The account and its tokens stay in the list, so deleted users are asked about as well.
      // Later steps may change them too, and an outside update that matches no row must still
      // bring a notification.
      case 4:
        what = "deletion of " + a.email;
        (void)s.DeleteUser(ctx_, a.id);
        break;
      case 5:
        what = "a new user";
        // Adding may move the vector's storage and leave the reference a dangling, so a is not
        // used after this.
        if (accounts.size() < 12) add(rng() % 2 ? "admin" : "viewer");
        break;
      case 6:
        what = "another connection's role change of " + a.email;
        outside(fmt::format("UPDATE users SET role = '{}' WHERE id = '{}'",
                            rng() % 2 ? "admin" : "viewer", a.id));
        break;
      case 7:
        what = "another connection's sign-out of " + a.email;
        outside(fmt::format(
            "UPDATE users SET session_version = session_version + 1 WHERE id = '{}'", a.id));
        break;
    }
    compare(rng, what);
  }
  EXPECT_EQ(differ, 0);
  EXPECT_GT(requests, 0);
}

}  // namespace
}  // namespace vl::auth

namespace vl::auth {
namespace {

// On a request the server runs inline, the guard answers only from what is
// kept; a user to look up sends the request to the pool, where the look-up
// runs and the handler answers.
TEST(UserCacheGuard, InlineRequestsLookUsersUpOnlyOnThePool) {
  std::atomic<uint64_t> version{0};
  // Guards both lookups and seen, which the server's threads fill and the test's thread reads.
  std::mutex mu;
  std::vector<std::thread::id> lookups;
  UserLookup live = [&](const Context&, std::string_view) -> Result<UserState> {
    std::lock_guard<std::mutex> g(mu);
    lookups.push_back(std::this_thread::get_id());
    return UserState{"admin", 1};
  };
  auto users = std::make_shared<UserCache>(
      live, [&] { return version.load(); }, [] { return true; });
  Manager kept("secret", users);
  Manager literal("secret", live);
  auto token = kept.IssueToken(kKeptUser, "a@example.com", "admin", 1);
  ASSERT_TRUE(token);
  // The manager without a cache is the contrast: it has to look the user up each time, so none of
  // its requests may be answered inline.
  for (const Manager* m : {&kept, &literal}) {
    struct Seen {
      bool inline_run;
      std::thread::id thread;
    };
    std::vector<Seen> seen;
    httpserver::ServerOptions o;
    // Port 0 lets the system pick a free port, which srv.Addr() then reports.
    o.addr = "127.0.0.1:0";
    o.runs_inline = [](const httpserver::Request&) { return true; };
    httpserver::Server srv(
        o, auth::RequireAuth(*m, [&](httpserver::Request& r, httpserver::Response& w) {
          std::lock_guard<std::mutex> g(mu);
          seen.push_back({httpserver::RunsInline(r), std::this_thread::get_id()});
          w.body = "ok";
        }));
    ASSERT_TRUE(srv.Listen());
    std::thread serving([&] { (void)srv.Serve(); });
    for (int i = 0; i < 3; ++i) {
      if (i == 2) ++version;  // a write: the next request looks its user up again
      {
        // The lock has to be released before the request is sent, because the look-up and the
        // handler take it as well.
        std::lock_guard<std::mutex> g(mu);
        lookups.clear();
      }
      auto r = httpserver::testing::Fetch(srv.Addr(), "GET", "/x",
                                          {{"Authorization", "Bearer " + *token}});
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->status, 200);
      std::lock_guard<std::mutex> g(mu);
      ASSERT_EQ(seen.size(), static_cast<size_t>(i + 1));
      // For the cached manager, request 0 finds nothing kept, request 1 finds the answer, and
      // request 2 comes after the version moved. So only request 1 can stay inline.
      const bool from_memory = m == &kept && i == 1;
      EXPECT_EQ(seen.back().inline_run, from_memory) << i;
      if (from_memory) {
        EXPECT_TRUE(lookups.empty());
      } else {
        // Exactly one: the inline attempt must not look the user up before it hands the request to
        // the pool.
        ASSERT_EQ(lookups.size(), 1u) << i;
        EXPECT_EQ(lookups[0], seen.back().thread) << "looked up where the handler ran";
      }
    }
    // Serve has to be told to end before the join, which would otherwise wait for it forever.
    srv.Shutdown(std::chrono::milliseconds(0));
    serving.join();
  }
}

}  // namespace
}  // namespace vl::auth
