#include "internal/quorlane/app/active_lock.h"

#include "internal/shared/pg/pg.h"

namespace vl::app {
namespace {

// The lock's key, the same for every version of the server: "vl-quorl".
constexpr int64_t kLockKey = 0x766c2d71756f726c;

enum class Outcome { kHeld, kTaken, kFailed };

struct Attempt {
  Outcome outcome = Outcome::kFailed;
  pg::Conn conn;
  std::optional<Error> error;
};

// One try on a fresh connection: kHeld with the connection that holds the lock,
// kTaken when another session holds it, kFailed when the database cannot be asked.
Attempt tryLock(const Context& ctx, const std::string& url, std::chrono::milliseconds timeout) {
  Attempt a;
  auto [c, cancel] = Context::WithTimeout(ctx, timeout);
  auto conn = pg::Conn::Connect(c, url);
  if (!conn) {
    cancel();
    a.error = conn.error();
    return a;
  }
  // The server ends this session, and so frees the lock, within seconds of its
  // peer going silent; the settings do nothing on a Unix socket.
  (void)conn->SimpleQuery(c,
                          "SET tcp_keepalives_idle = 5; SET tcp_keepalives_interval = 2; "
                          "SET tcp_keepalives_count = 3");
  auto rows = conn->Exec(c, "SELECT pg_try_advisory_lock($1)", kLockKey);
  cancel();
  if (!rows || rows->empty()) {
    a.error = rows ? Error("no answer to the lock request") : rows.error();
    return a;
  }
  if (!(*rows)[0].Bool(0)) {
    a.outcome = Outcome::kTaken;
    return a;
  }
  a.outcome = Outcome::kHeld;
  a.conn = std::move(*conn);
  return a;
}

}  // namespace

struct ActiveLock::Impl {
  log::Logger log;
  std::string url;
  Options opts;
  pg::Conn conn;
};

ActiveLock::ActiveLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ActiveLock::~ActiveLock() = default;

Result<std::unique_ptr<ActiveLock>> ActiveLock::Acquire(const Context& ctx, const log::Logger& log,
                                                        std::string database_url, Options opts) {
  bool standby = false;
  bool reported = false;
  while (!ctx.Done()) {
    Attempt a = tryLock(ctx, database_url, opts.statement_timeout);
    if (a.outcome == Outcome::kHeld) {
      if (standby) log.Info("took over as the active control plane");
      auto impl =
          std::make_unique<Impl>(Impl{log, std::move(database_url), opts, std::move(a.conn)});
      return std::unique_ptr<ActiveLock>(new ActiveLock(std::move(impl)));
    }
    if (a.outcome == Outcome::kTaken && !standby) {
      standby = true;
      log.Info(
          "another control plane is active on this database; waiting as a standby until it "
          "stops");
    }
    if (a.outcome == Outcome::kFailed && !reported) {
      reported = true;
      log.Warn("failed to ask the database for the active lock; trying again",
               {{"error", *a.error}});
    }
    ctx.Wait(opts.poll);
  }
  return Fail(ctx.ErrOrCanceled());
}

std::optional<Error> ActiveLock::Hold(const Context& ctx) {
  Impl& s = *impl_;
  bool lost = false;
  while (!ctx.Wait(s.opts.poll)) {
    if (!lost) {
      auto [c, cancel] = Context::WithTimeout(ctx, s.opts.statement_timeout);
      auto ok = s.conn.SimpleQuery(c, "SELECT 1");
      cancel();
      if (ok || ctx.Done()) continue;
      // The lock went with the connection; no other process may have it meanwhile.
      lost = true;
      s.conn.Close();
      s.log.Warn("lost the database connection that holds the active lock; taking it again",
                 {{"error", ok.error()}});
    }
    Attempt a = tryLock(ctx, s.url, s.opts.statement_timeout);
    if (a.outcome == Outcome::kHeld) {
      s.conn = std::move(a.conn);
      lost = false;
      s.log.Info("holding the active lock again");
    } else if (a.outcome == Outcome::kTaken) {
      return Error(
          "another control plane became active on this database while this one's lock "
          "connection was lost");
    }
  }
  return std::nullopt;
}

}  // namespace vl::app
