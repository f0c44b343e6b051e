/*
 * Brings a PostgreSQL database up to the newest migration it is given. On one connection, migrate
 * takes an advisory lock, reads the bookkeeping, refuses states it cannot continue from, and then
 * applies each later file in a transaction of its own. Two tables carry the state:
 * vtlw_setup_migrations gains a row for each version applied here, while schema_migrations is
 * rewritten to hold just the current one. The lock comes before the first read of that state and
 * is held until the function returns.
 */
#include "internal/schema/migrate.h"

#include <algorithm>
#include <optional>

#include "internal/schema/bookkeeping.h"
#include "internal/shared/pg/pg.h"

namespace vl::schema {

namespace {

// Clean-up statements run after the caller's context may have ended.
constexpr auto kCleanupTimeout = std::chrono::seconds(10);

struct Sorted {
  MigrationFile file;
  int version;
};

Result<std::vector<Sorted>> sortedMigrations(const std::vector<MigrationFile>& files) {
  std::vector<Sorted> out;
  out.reserve(files.size());
  for (const auto& f : files) {
    auto v = MigrationVersion(f.name);
    // One name whose version cannot be read rejects the whole set. migrate calls this before its
    // first write, so the database is then unchanged.
    if (!v) return Fail(v.error());
    out.push_back({f, *v});
  }
  // Byte order of the names, which the zero-padded versions make numeric order.
  std::sort(out.begin(), out.end(),
            [](const Sorted& a, const Sorted& b) { return a.file.name < b.file.name; });
  return out;
}

// Releases the lock and closes the connection on every way out, even when the
// caller's context has ended.
class LockGuard {
 public:
  explicit LockGuard(pg::Conn& conn) : conn_(conn) {}
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  ~LockGuard() {
    // A closed or broken connection cannot run the unlock and does not need it: PostgreSQL drops
    // session-level advisory locks when the session ends.
    if (conn_.IsOpen() && !conn_.Broken()) {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kCleanupTimeout);
      (void)conn_.Exec(ctx, "SELECT pg_advisory_unlock($1)", kMigrationLockKey);
      cancel();
    }
    conn_.Close();
  }

 private:
  // Must outlive the guard. In migrate the connection is declared first, so it is destroyed after
  // the guard.
  pg::Conn& conn_;
};

// The script and both bookkeeping changes commit together, so an interrupted run leaves the
// previous version or the new one, never a mix. This holds only while scripts contain no COMMIT or
// ROLLBACK of their own, and statements PostgreSQL bars from transaction blocks, such as CREATE
// INDEX CONCURRENTLY, cannot be used.
Status applyOne(const Context& ctx, pg::Conn& conn, const Sorted& m) {
  auto tx = conn.Begin(ctx);
  if (!tx) return Fail(tx.error());
  auto fail = [&](const Error& err) -> Status {
    auto [rctx, cancel] = Context::WithTimeout(Context::Background(), kCleanupTimeout);
    (void)tx->Rollback(rctx);
    cancel();
    // Padded to four digits: version 7 reads "migration 0007 failed".
    return Fail(Wrap(err, fmt::format("migration {:04d} failed", m.version)));
  };
  // The whole script as one request: the simple query protocol takes several
  // statements at once and keeps them inside the open transaction.
  if (auto r = conn.SimpleQuery(ctx, m.file.text); !r) return fail(r.error());
  if (auto r = conn.Exec(ctx, "INSERT INTO public.vtlw_setup_migrations (version) VALUES ($1)",
                         m.version);
      !r) {
    return fail(r.error());
  }
  // Delete and insert, not update, so that exactly one row remains even if the table was empty
  // before.
  if (auto r = conn.Exec(ctx, "DELETE FROM public.schema_migrations"); !r) return fail(r.error());
  if (auto r =
          conn.Exec(ctx, "INSERT INTO public.schema_migrations (version, dirty) VALUES ($1, false)",
                    m.version);
      !r) {
    return fail(r.error());
  }
  return tx->Commit(ctx);
}

}  // namespace

// Aggregates return one row even for an empty table, so reading row 0 is valid. COALESCE then
// turns the NULLs of that case into 0 and false.
Result<SchemaMigrations> ReadSchemaMigrations(const Context& ctx, pg::Conn& conn) {
  auto r = conn.Exec(ctx,
                     "SELECT count(*), COALESCE(MAX(version), 0), COALESCE(BOOL_OR(dirty), false)"
                     " FROM public.schema_migrations");
  if (!r) return Fail(r.error());
  return SchemaMigrations{
      .rows = (*r)[0].Int(0), .version = (*r)[0].Int(1), .dirty = (*r)[0].Bool(2)};
}

Status migrate(const Context& ctx, std::string_view databaseURL) {
  return migrate(ctx, databaseURL, {});
}

Status migrate(const Context& ctx, std::string_view databaseURL, const MigrateOptions& options) {
  auto connected = pg::Conn::Connect(ctx, databaseURL);
  if (!connected) return Fail(connected.error());
  pg::Conn conn = std::move(*connected);
  LockGuard guard(conn);

  // Unqualified names in the scripts now resolve to public, whatever default the role or database
  // has set.
  if (auto r = conn.Exec(ctx, "SET search_path TO public"); !r) return Fail(r.error());
  // A second migrator waits here and then reads the state the first one left. Reading the flags
  // before taking the lock could act on outdated state.
  if (auto r = conn.Exec(ctx, "SELECT pg_advisory_lock($1)", kMigrationLockKey); !r)
    return Fail(r.error());

  // to_regclass gives NULL for a missing table where a direct query would fail.
  auto flags = conn.Exec(ctx,
                         "SELECT to_regclass('public.vtlw_setup_migrations') IS NOT NULL,"
                         " to_regclass('public.schema_migrations') IS NOT NULL,"
                         " to_regclass('public.users') IS NOT NULL");
  if (!flags) return Fail(flags.error());
  const bool setupExists = (*flags)[0].Bool(0);
  const bool schemaExists = (*flags)[0].Bool(1);
  const bool usersExist = (*flags)[0].Bool(2);

  int64_t setupVersion = 0;
  int64_t current = 0;
  if (setupExists) {
    auto r = conn.Exec(ctx, "SELECT COALESCE(MAX(version), 0) FROM public.vtlw_setup_migrations");
    if (!r) return Fail(r.error());
    setupVersion = (*r)[0].Int(0);
    // Stands only when schema_migrations is missing; otherwise that table's version replaces it
    // below.
    current = setupVersion;
  }
  if (schemaExists) {
    auto r = ReadSchemaMigrations(ctx, conn);
    if (!r) return Fail(r.error());
    // With the setup table at 5, a schema_migrations version of 3 is a conflict, while 3 against 5
    // goes on from 5. An empty table passes only if there is no users table and the setup version
    // is 0.
    const int64_t count = r->rows;
    current = r->version;
    if (r->dirty) return Fail(ErrMigrationDirty);
    // A schema_migrations version above the setup one is no conflict: another
    // tool went further, and the greater value wins.
    if (count > 1 || (count == 0 && usersExist) || current < setupVersion)
      return Fail(ErrMigrationConflict);
  } else if (usersExist && !setupExists) {
    // There are tables but no record of how they came about, so no starting version can be
    // derived.
    return Fail(ErrUnverifiedDatabase);
  }

  auto sorted = sortedMigrations(options.files ? *options.files : EmbeddedMigrations());
  if (!sorted) return Fail(sorted.error());
  // This compares a version with a number of files, so it relies on versions running from 1
  // without gaps. With 12 files, version 12 passes and 13 is refused.
  if (current > static_cast<int64_t>(sorted->size())) return Fail(ErrSchemaTooNew);
  // Nothing has been written up to here, so every refusal leaves no trace.

  if (auto r = conn.Exec(ctx,
                         "CREATE TABLE IF NOT EXISTS public.vtlw_setup_migrations ("
                         " version integer PRIMARY KEY,"
                         " applied_at timestamptz NOT NULL DEFAULT now())");
      !r) {
    return Fail(r.error());
  }
  if (!schemaExists) {
    if (auto r = conn.Exec(ctx,
                           "CREATE TABLE public.schema_migrations ("
                           " version bigint PRIMARY KEY,"
                           " dirty boolean NOT NULL)");
        !r) {
      return Fail(r.error());
    }
    // Starts from the setup version, or 0 on a fresh database; applyOne replaces the row with each
    // migration.
    if (auto r = conn.Exec(
            ctx, "INSERT INTO public.schema_migrations (version, dirty) VALUES ($1, false)",
            current);
        !r) {
      return Fail(r.error());
    }
  }
  // Brings the setup table level when schema_migrations was ahead: at 3 against 5 it gains a row
  // for 5, though none for 4. If the version is already there, nothing changes.
  if (current > 0) {
    if (auto r = conn.Exec(ctx,
                           "INSERT INTO public.vtlw_setup_migrations (version) VALUES ($1)"
                           " ON CONFLICT (version) DO NOTHING",
                           current);
        !r) {
      return Fail(r.error());
    }
  }

  // Ascending order alone makes each migration run after those below it.
  for (const auto& m : *sorted) {
    if (m.version <= current) continue;
    // Migrations committed before a failure stay, and the next run resumes after the last of them.
    if (auto st = applyOne(ctx, conn, m); !st) return st;
    // Called after the commit and with the lock still held, so a slow callback keeps other
    // migrators waiting.
    if (options.onApplied) options.onApplied(m.file, m.version);
  }
  return Ok();
}

}  // namespace vl::schema
