#include "internal/quorlane/app/active_lock.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "internal/shared/pg/pg.h"
#include "internal/shared/text/ids.h"

namespace vl::app {
namespace {

// The lock's key, the same for every version of the server: "vl-quorl".
constexpr int64_t kLockKey = 0x766c2d71756f726c;
// How pg_locks shows a bigint key: its high and its low 32 bits.
constexpr int64_t kLockHigh = (kLockKey >> 32) & 0xffffffff;
constexpr int64_t kLockLow = kLockKey & 0xffffffff;

using Steady = std::chrono::steady_clock;

std::string intervalText(std::chrono::milliseconds d) {
  return fmt::format("{} milliseconds", d.count());
}

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// The lock holder's lease ran out: its backend is ended, in one statement
// with the check, and only when the lease was renewed by the lock's own
// connection (a server that predates leases holds the lock without one).
constexpr const char* kEndLapsedHolder =
    "SELECT c.host, c.pid, pg_terminate_backend(l.pid, 2000) "
    "FROM pg_locks l CROSS JOIN control_plane_lease c "
    "WHERE l.locktype = 'advisory' AND l.granted AND l.classid = $1::oid "
    "AND l.objid = $2::oid AND l.objsubid = 1 "
    "AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
    "AND c.backend_pid = l.pid AND c.expires_at IS NOT NULL AND c.expires_at < clock_timestamp()";

constexpr const char* kRenew =
    "UPDATE control_plane_lease SET renewed_at = clock_timestamp(), "
    "expires_at = clock_timestamp() + $3::interval "
    "WHERE holder = $1 AND backend_pid = pg_backend_pid() "
    "AND (SELECT epoch FROM control_plane_epoch) = $2";

// The lock still held by this process's own earlier session in this term: a
// renewal given up at its deadline leaves its backend running until the
// server gets round to it (a loaded database flushing, a backend stalled), and
// only then does the lock go. That session is ended, so the lock comes back.
constexpr const char* kEndOwnEarlierSession =
    "SELECT l.pid, pg_terminate_backend(l.pid) "
    "FROM pg_locks l CROSS JOIN control_plane_lease c "
    "WHERE l.locktype = 'advisory' AND l.granted AND l.classid = $1::oid "
    "AND l.objid = $2::oid AND l.objsubid = 1 "
    "AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
    "AND l.pid <> pg_backend_pid() AND c.backend_pid = l.pid AND c.holder = $3 "
    "AND (SELECT epoch FROM control_plane_epoch) = $4";

// After the lock was taken again on a new connection: the lease follows it,
// but only while the term is still this process's.
constexpr const char* kRetake =
    "UPDATE control_plane_lease SET backend_pid = pg_backend_pid(), "
    "renewed_at = clock_timestamp(), expires_at = clock_timestamp() + $3::interval "
    "WHERE holder = $1 AND (SELECT epoch FROM control_plane_epoch) = $2";

}  // namespace

struct ActiveLock::Impl {
  log::Logger log;
  std::string url;
  Options opts;
  std::string holder = NewUUID();
  std::string host = hostName();
  int pid = static_cast<int>(::getpid());
  pg::Conn conn;
  int64_t epoch = 0;
  bool waited = false;
  std::atomic<int64_t> act_until{0};  // steady clock, nanoseconds
  mutable std::mutex mu;
  mutable std::condition_variable cv;

  // One statement on the lock's connection, bounded.
  template <class... A>
  Result<pg::Rows> run(const Context& ctx, std::string_view sql, const A&... args) {
    auto [c, cancel] = Context::WithTimeout(ctx, opts.statement_timeout);
    auto r = conn.Exec(c, sql, args...);
    cancel();
    return r;
  }

  Status dial(const Context& ctx) {
    auto [c, cancel] = Context::WithTimeout(ctx, opts.statement_timeout);
    auto made = pg::Conn::Connect(c, url);
    if (made) {
      // Over TCP the server also ends this session within seconds of its peer
      // going silent; the settings do nothing on a Unix socket.
      (void)made->SimpleQuery(c,
                              "SET tcp_keepalives_idle = 5; SET tcp_keepalives_interval = 2; "
                              "SET tcp_keepalives_count = 3");
    }
    cancel();
    if (!made) return Fail(made.error());
    conn = std::move(*made);
    return Ok();
  }

  Result<bool> tryLock(const Context& ctx) {
    auto rows = run(ctx, "SELECT pg_try_advisory_lock($1)", kLockKey);
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return Failf("no answer to the lock request");
    return (*rows)[0].Bool(0);
  }

  // A new term with this process's lease, on the connection that holds the lock.
  Result<int64_t> beginTerm(const Context& ctx) {
    // Claims of the ended term still in progress hold its row (only the
    // process that lost the lock makes claims; this one has made none yet):
    // their sessions go, so that the raise does not wait on a hung process.
    // (Relation ids repeat across databases made from one template: the
    // database is part of the match.)
    auto ended = run(ctx,
                     "SELECT pg_terminate_backend(pid) FROM pg_locks WHERE locktype = 'relation' "
                     "AND relation = 'control_plane_epoch'::regclass "
                     "AND database = (SELECT oid FROM pg_database WHERE datname = "
                     "current_database()) AND pid <> pg_backend_pid()");
    if (!ended) return Fail(ended.error());
    auto [c, cancel] = Context::WithTimeout(ctx, 2 * opts.statement_timeout);
    int64_t term = 0;
    auto st = [&]() -> Status {
      auto tx = conn.Begin(c);
      if (!tx) return Fail(tx.error());
      if (auto r = conn.SimpleQuery(c, "SET LOCAL lock_timeout = '2s'"); !r) return Fail(r.error());
      auto raised =
          conn.Exec(c, "UPDATE control_plane_epoch SET epoch = epoch + 1 RETURNING epoch");
      if (!raised) return Fail(raised.error());
      if (raised->empty()) return Failf("control_plane_epoch has no row");
      term = (*raised)[0].Int(0);
      auto leased = conn.Exec(c,
                              "UPDATE control_plane_lease SET holder = $1, host = $2, pid = $3, "
                              "backend_pid = pg_backend_pid(), renewed_at = clock_timestamp(), "
                              "expires_at = clock_timestamp() + $4::interval",
                              holder, host, pid, intervalText(opts.lease));
      if (!leased) return Fail(leased.error());
      return tx->Commit(c);
    }();
    cancel();
    if (!st) return Fail(st.error());
    return term;
  }

  // This process acts until `act_for` after `sent` (never sooner than before).
  void extend(Steady::time_point sent) {
    int64_t until = (sent + opts.act_for).time_since_epoch().count();
    int64_t was = act_until.load();
    while (was < until && !act_until.compare_exchange_weak(was, until)) {
    }
    std::lock_guard<std::mutex> g(mu);
    cv.notify_all();
  }
};

ActiveLock::ActiveLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ActiveLock::~ActiveLock() = default;

int64_t ActiveLock::Epoch() const {
  return impl_->epoch;
}

bool ActiveLock::WaitedAsStandby() const {
  return impl_->waited;
}

bool ActiveLock::Acting() const {
  return Steady::now().time_since_epoch().count() < impl_->act_until.load();
}

Result<std::unique_ptr<ActiveLock>> ActiveLock::Acquire(const Context& ctx, const log::Logger& log,
                                                        std::string database_url, Options opts) {
  auto s = std::make_unique<Impl>();
  s->log = log;
  s->url = std::move(database_url);
  s->opts = std::move(opts);
  bool reported = false;  // a failure to ask the database, once per wait
  bool refused = false;   // a lapsed holder this process may not end, once
  auto report = [&](std::string_view what, const Error& e) {
    if (reported) return;
    reported = true;
    log.Warn(what, {{"error", e}});
  };
  while (!ctx.Done()) {
    if (!s->conn.IsOpen()) {
      if (auto d = s->dial(ctx); !d) {
        report("failed to ask the database for the active lock; trying again", d.error());
        ctx.Wait(s->opts.poll);
        continue;
      }
    }
    const auto sent = Steady::now();
    auto locked = s->tryLock(ctx);
    if (!locked) {
      s->conn.Close();
      if (!ctx.Done())
        report("failed to ask the database for the active lock; trying again", locked.error());
      ctx.Wait(s->opts.poll);
      continue;
    }
    if (*locked) {
      auto term = s->beginTerm(ctx);
      if (term) {
        s->epoch = *term;
        s->extend(sent);
        if (s->waited) log.Info("took over as the active control plane", {{"term", *term}});
        return std::unique_ptr<ActiveLock>(new ActiveLock(std::move(s)));
      }
      s->conn.Close();  // the lock goes with it, for the next try
      if (!ctx.Done()) report("failed to begin the active term; trying again", term.error());
      ctx.Wait(s->opts.poll);
      continue;
    }
    if (!s->waited) {
      s->waited = true;
      log.Info(
          "another control plane is active on this database; waiting as a standby until it "
          "stops");
    }
    auto lapsed = s->run(ctx, kEndLapsedHolder, kLockHigh, kLockLow);
    if (lapsed && !lapsed->empty()) {
      log.Warn("the active control plane's lease ran out; ended its database session",
               {{"holder_host", std::string((*lapsed)[0].Text(0))},
                {"holder_pid", (*lapsed)[0].Int(1)}});
      continue;  // its lock is free now, or about to be
    }
    if (!lapsed && pg::SqlState(lapsed.error()) == "42501") {
      if (!refused)
        log.Warn("cannot end the session of an active control plane whose lease ran out",
                 {{"error", lapsed.error()}});
      refused = true;
    } else if (!lapsed) {
      s->conn.Close();
    }
    if (s->opts.while_standby) s->opts.while_standby();
    ctx.Wait(s->opts.poll);
  }
  return Fail(ctx.ErrOrCanceled());
}

std::optional<Error> ActiveLock::Hold(const Context& ctx) {
  Impl& s = *impl_;
  bool lost = false;
  bool ending = false;  // its own earlier session is being ended: said once
  auto fail = [&](Error e) {
    s.conn.Close();
    return std::optional<Error>(std::move(e));
  };
  while (!ctx.Wait(lost ? s.opts.poll : s.opts.renew_every)) {
    const auto sent = Steady::now();
    if (!lost) {
      auto r = s.run(ctx, kRenew, s.holder, s.epoch, intervalText(s.opts.lease));
      if (ctx.Done()) break;
      if (r && r->Affected() > 0) {
        s.extend(sent);
        continue;
      }
      if (r) return fail(Error("another control plane holds the active lease"));
      // The lock went with the connection; no other process may have it meanwhile.
      lost = true;
      s.conn.Close();
      s.log.Warn("lost the database connection that holds the active lock; taking it again",
                 {{"error", r.error()}});
    }
    if (!s.dial(ctx)) continue;  // the database is away: the next round tries again
    auto locked = s.tryLock(ctx);
    if (!locked) {
      s.conn.Close();
      continue;
    }
    if (!*locked) {
      auto own = s.run(ctx, kEndOwnEarlierSession, kLockHigh, kLockLow, s.holder, s.epoch);
      if (own && own->empty())
        return fail(
            Error("another control plane became active on this database while this one's lock "
                  "connection was lost"));
      if (own && !std::exchange(ending, true))
        s.log.Warn("this process's earlier database session still holds the active lock; ending it",
                   {{"backend_pid", (*own)[0].Int(0)}});
      s.conn.Close();
      continue;  // the lock is free once that session has gone
    }
    auto again = s.run(ctx, kRetake, s.holder, s.epoch, intervalText(s.opts.lease));
    if (!again) {
      s.conn.Close();
      continue;
    }
    if (again->Affected() == 0)
      return fail(Error(
          "another control plane was active on this database while this one's lock connection "
          "was lost"));
    s.extend(sent);
    lost = false;
    ending = false;
    s.log.Info("holding the active lock again");
  }
  return std::nullopt;
}

bool ActiveLock::WaitLapse(const Context& ctx) const {
  const Impl& s = *impl_;
  std::unique_lock<std::mutex> l(s.mu);
  while (!ctx.Done()) {
    auto now = Steady::now();
    auto until = Steady::time_point(Steady::duration(s.act_until.load()));
    if (now >= until) return true;
    // Short waits: the context's end is seen without a hook of its own.
    s.cv.wait_until(l, std::min(until, now + std::chrono::milliseconds(200)));
  }
  return false;
}

}  // namespace vl::app
