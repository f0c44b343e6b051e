#pragma once
// The schema migrator: brings the server's database to the newest schema from
// the migration scripts compiled into the program, under an advisory lock, one
// transaction per migration. Refuses any database whose history it cannot trust,
// before writing anything. The installer, vl-schema-apply and the tests'
// database helper call it on their own thread; a call holds one connection of
// its own until it returns.

#include <functional>
#include <string>
#include <string_view>

#include "internal/schema/migrations.h"
#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"

namespace vl::schema {

// Session-level advisory lock that keeps migrator runs on one database apart.
inline constexpr int64_t kMigrationLockKey = 724910832;

inline const Error ErrMigrationDirty =
    Error::Fixed("database has an incomplete migration; repair it before continuing");
inline const Error ErrMigrationConflict =
    Error::Fixed("database migration histories conflict; repair them before continuing");
inline const Error ErrUnverifiedDatabase = Error::Fixed(
    "existing application database has no verified migration history; setup will not modify it");
inline const Error ErrSchemaTooNew =
    Error::Fixed("database schema is newer than this installer; use a newer installer");

struct MigrateOptions {
  // The set to apply instead of the embedded one (tests inject failing sets).
  const std::vector<MigrationFile>* files = nullptr;
  // Called after each migration has committed.
  std::function<void(const MigrationFile&, int version)> onApplied;
};

// Applies the missing migrations to the database at databaseURL. No error
// means the schema is current.
Status migrate(const Context& ctx, std::string_view databaseURL);
Status migrate(const Context& ctx, std::string_view databaseURL, const MigrateOptions& options);

}  // namespace vl::schema
