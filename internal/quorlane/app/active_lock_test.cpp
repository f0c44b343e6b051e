// The active lock and its lease on a real PostgreSQL, with times short enough
// for a test: who takes over from whom, in which term, and when a holder
// stops acting.
#include "internal/quorlane/app/active_lock.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "internal/schema/testdb.h"
#include "internal/shared/pg/pg.h"
#include "internal/shared/scope/scope_exit.h"
#include "internal/shared/testsupport/skip.h"

namespace vl::app {
namespace {

using namespace std::chrono_literals;

// Hold of a lock on a thread of its own, ended when the object goes (also
// when a failed assertion leaves the test early).
class Holding {
 public:
  explicit Holding(ActiveLock& lock) {
    auto [c, stop] = Context::WithCancel(Context::Background());
    stop_ = stop;
    held_ = std::async(std::launch::async, [&lock, c = c] { return lock.Hold(c); });
  }
  ~Holding() {
    stop_();
    if (held_.valid()) held_.wait();
  }
  // How Hold ended, once it has (nullopt: it was stopped), or a timeout.
  std::optional<Error> Ended(std::chrono::seconds within = 30s) {
    if (held_.wait_for(within) != std::future_status::ready) return Error("Hold did not end");
    return held_.get();
  }
  std::optional<Error> Stop() {
    stop_();
    return Ended();
  }

 private:
  CancelFunc stop_;
  std::future<std::optional<Error>> held_;
};

class ActiveLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VL_REQUIRE_TEST_DATABASE(admin);
    admin_ = admin;
    auto db = schema::TestDatabase::CreateMigrated(admin);
    ASSERT_TRUE(db) << db.error().Message();
    db_.emplace(std::move(*db));
  }

  log::Logger logger() {
    return log::Logger([this](std::string_view l) {
      std::lock_guard<std::mutex> g(mu_);
      lines_ += l;
      cv_.notify_all();
    });
  }
  bool logged(const std::string& text, std::chrono::seconds within = 30s) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, within, [&] { return lines_.find(text) != std::string::npos; });
  }
  std::string lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }

  // Renewals ten times a second holding for 1.5 s; a holder acts 0.8 s on one.
  static ActiveLock::Options fast() {
    ActiveLock::Options o;
    o.poll = 50ms;
    o.renew_every = 100ms;
    o.lease = 1500ms;
    o.act_for = 800ms;
    o.statement_timeout = 5s;
    return o;
  }
  std::unique_ptr<ActiveLock> acquire(ActiveLock::Options o = fast()) {
    auto a = ActiveLock::Acquire(ctx_, logger(), db_->URL(), std::move(o));
    EXPECT_TRUE(a) << a.error().Message();
    return a ? std::move(*a) : nullptr;
  }

  pg::Conn raw() {
    auto c = pg::Conn::Connect(ctx_, db_->URL());
    EXPECT_TRUE(c) << c.error().Message();
    return std::move(*c);
  }
  int64_t query(const std::string& q) {
    auto c = raw();
    auto r = c.SimpleQuery(ctx_, q);
    EXPECT_TRUE(r && !r->empty()) << q << ": " << (r ? "no row" : r.error().Message());
    return r && !r->empty() ? (*r)[0].Int(0) : -1;
  }
  int64_t term() { return query("SELECT epoch FROM control_plane_epoch"); }
  // The lock's holder in this test's database (other tests hold the same
  // key in theirs): its backend, 0 when none holds it.
  std::string holderQuery() const {
    return "SELECT COALESCE((SELECT pid FROM pg_locks WHERE locktype = 'advisory' AND granted "
           "AND objid = x'756f726c'::bigint::oid AND classid = x'766c2d71'::bigint::oid "
           "AND database = (SELECT oid FROM pg_database WHERE datname = '" +
           db_->Name() + "')), 0)";
  }
  int64_t lockHolder() { return query(holderQuery()); }
  // Ends the lock's connection, through `via` (by default a connection to the
  // test's database).
  void endLockBackend(pg::Conn* via = nullptr) {
    pg::Conn own;
    if (!via) {
      own = raw();
      via = &own;
    }
    auto pid = via->SimpleQuery(ctx_, holderQuery());
    ASSERT_TRUE(pid && !pid->empty());
    ASSERT_GT((*pid)[0].Int(0), 0);
    auto ended = via->SimpleQuery(
        ctx_, "SELECT pg_terminate_backend(" + std::to_string((*pid)[0].Int(0)) + ", 5000)");
    ASSERT_TRUE(ended && !ended->empty() && (*ended)[0].Bool(0));
  }

  Context ctx_ = Context::Background();
  std::string admin_;
  std::optional<schema::TestDatabase> db_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string lines_;
};

// The holder hangs (nothing renews its lease): a standby ends its session once
// the lease has run out and takes the lock in a new term; by then the old
// holder no longer acts, and once it runs again it never takes the lock back.
TEST_F(ActiveLockTest, AStandbyTakesOverFromAHolderWhoseLeaseRanOut) {
  auto a = acquire();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Epoch(), 1);
  EXPECT_EQ(term(), 1);
  EXPECT_FALSE(a->WaitedAsStandby());
  EXPECT_TRUE(a->Acting());

  auto b = acquire();
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->WaitedAsStandby());
  EXPECT_EQ(b->Epoch(), 2);
  EXPECT_EQ(term(), 2);
  EXPECT_FALSE(a->Acting()) << "the old holder still acted when the standby took over";
  EXPECT_TRUE(b->Acting());
  EXPECT_TRUE(
      logged("msg=\"the active control plane's lease ran out; ended its database "
             "session\""))
      << lines();
  EXPECT_TRUE(logged("msg=\"took over as the active control plane\" term=2")) << lines();

  // The old holder runs again: its lock is gone and another holds the term.
  Holding b_holds(*b);
  Holding a_holds(*a);
  auto lost = a_holds.Ended();
  ASSERT_TRUE(lost);
  EXPECT_NE(lost->Message().find("another control plane"), std::string::npos) << lost->Message();
  EXPECT_FALSE(a->Acting());
  EXPECT_EQ(term(), 2);
  EXPECT_FALSE(b_holds.Stop()) << "the new holder lost its lease";
}

// The lock's connection is ended (the database restarted it, or an operator
// ended it) while its holder lives: the holder takes the lock back at once
// when it is free and the term is still its own; when a standby took it
// meanwhile, the holder has lost it for good.
TEST_F(ActiveLockTest, AnEndedLockConnectionIsTakenBackOnlyInTheSameTerm) {
  for (bool standby : {false, true}) {
    SCOPED_TRACE(standby ? "a standby waits" : "no standby");
    auto a = acquire();
    ASSERT_TRUE(a);
    const int64_t mine = a->Epoch();
    std::future<std::unique_ptr<ActiveLock>> b;
    if (standby) {
      auto polls = std::make_shared<std::promise<void>>();
      auto o = fast();
      o.while_standby = [polls, told = std::make_shared<bool>(false)] {
        if (!std::exchange(*told, true)) polls->set_value();
      };
      b = std::async(std::launch::async, [this, o] { return acquire(o); });
      ASSERT_EQ(polls->get_future().wait_for(30s), std::future_status::ready);
    }
    ASSERT_NO_FATAL_FAILURE(endLockBackend());
    std::unique_ptr<ActiveLock> taker;
    if (standby) {
      ASSERT_EQ(b.wait_for(30s), std::future_status::ready);
      taker = b.get();
      ASSERT_TRUE(taker);
      EXPECT_EQ(taker->Epoch(), mine + 1);
    }
    // Only now does the old holder renew: it finds its connection gone.
    Holding held(*a);
    if (standby) {
      auto lost = held.Ended();
      ASSERT_TRUE(lost);
      EXPECT_NE(lost->Message().find("another control plane became active"), std::string::npos)
          << lost->Message();
      EXPECT_EQ(term(), mine + 1);
    } else {
      EXPECT_TRUE(logged("msg=\"holding the active lock again\"")) << lines();
      EXPECT_EQ(term(), mine);
      EXPECT_GT(lockHolder(), 0);
      EXPECT_TRUE(a->Acting());
      EXPECT_FALSE(held.Stop());
    }
    std::lock_guard<std::mutex> g(mu_);
    lines_.clear();
  }
}

// A renewal given up at its deadline while the lock's session lives on (the
// database has not got round to ending it): the holder ends that session of
// its own and holds the lock again in the same term, instead of taking it for
// another control plane.
TEST_F(ActiveLockTest, ARenewalGivenUpWhileItsSessionLivesOnTakesTheLockBack) {
  auto a = acquire();
  ASSERT_TRUE(a);
  const int64_t mine = a->Epoch();
  const auto backend = static_cast<pid_t>(lockHolder());
  ASSERT_GT(backend, 0);
  Holding held(*a);
  // The session stalls: the renewal sent to it is given up, and it keeps the lock.
  ASSERT_EQ(::kill(backend, SIGSTOP), 0);
  ScopeExit resumed([backend] { ::kill(backend, SIGCONT); });
  EXPECT_TRUE(logged("earlier database session still holds the active lock")) << lines();
  ASSERT_EQ(::kill(backend, SIGCONT), 0);
  EXPECT_TRUE(logged("msg=\"holding the active lock again\"")) << lines();
  EXPECT_EQ(term(), mine);
  EXPECT_NE(lockHolder(), backend);
  EXPECT_FALSE(held.Stop());
}

// The database refuses the holder's connections: it cannot renew, and stops
// acting on its own.
TEST_F(ActiveLockTest, AHolderThatCannotRenewStopsActing) {
  auto a = acquire();
  ASSERT_TRUE(a);
  Holding held(*a);
  auto admin = pg::Conn::Connect(ctx_, admin_);
  ASSERT_TRUE(admin) << admin.error().Message();
  auto allow = [&](bool yes) {
    return admin->SimpleQuery(ctx_, "ALTER DATABASE \"" + db_->Name() + "\" ALLOW_CONNECTIONS " +
                                        (yes ? "true" : "false"));
  };
  ASSERT_TRUE(allow(false));
  ScopeExit allowed([&] { (void)allow(true); });
  ASSERT_NO_FATAL_FAILURE(endLockBackend(&*admin));
  auto [c, stop] = Context::WithTimeout(ctx_, 30s);
  EXPECT_TRUE(a->WaitLapse(c));
  stop();
  EXPECT_FALSE(a->Acting());
}

// A server that predates leases holds the lock without one: a standby waits
// for it as before and never ends its session, whatever the lease row says.
TEST_F(ActiveLockTest, AHolderWithoutALeaseIsNeverEnded) {
  auto old = raw();
  auto taken = old.SimpleQuery(ctx_, "SELECT pg_advisory_lock(x'766c2d71756f726c'::bigint)");
  ASSERT_TRUE(taken) << taken.error().Message();
  // A lease long run out, of a holder before it.
  query(
      "UPDATE control_plane_lease SET holder = 'gone', backend_pid = 1, "
      "expires_at = now() - interval '1 hour' RETURNING 1");
  auto polls = std::make_shared<std::promise<void>>();
  auto o = fast();
  o.while_standby = [polls, n = std::make_shared<int>(0)] {
    if (++*n == 20) polls->set_value();
  };
  auto [c, stop] = Context::WithCancel(ctx_);
  auto b = std::async(std::launch::async,
                      [&, c = c] { return ActiveLock::Acquire(c, logger(), db_->URL(), o); });
  ScopeExit stopped([stop = stop] { stop(); });
  ASSERT_EQ(polls->get_future().wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(old.SimpleQuery(ctx_, "SELECT 1")) << "the lease-less holder's session was ended";
  stop();
  EXPECT_FALSE(b.get());
  EXPECT_EQ(lines().find("lease ran out"), std::string::npos) << lines();
}

}  // namespace
}  // namespace vl::app
