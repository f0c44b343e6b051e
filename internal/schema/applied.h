#pragma once
// The schema version a database holds, read from the migrator's bookkeeping
// without changing anything. The server calls it at start-up, on its main
// thread, to refuse a database this build was not made for; a call holds one
// connection of its own until it returns.

#include <cstdint>
#include <string_view>

#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"

namespace vl::schema {

// The database has no migrator bookkeeping: no schema was ever applied.
inline const Error ErrNoSchema = Error::Fixed("the database has no schema");

struct AppliedSchema {
  // The version of the last migration applied.
  int64_t version = 0;
  // A migration was left half applied by another tool.
  bool dirty = false;
};

// Reads the applied version. Fails with ErrNoSchema when the bookkeeping is
// missing, and with ErrMigrationConflict when it does not hold exactly one
// current version.
Result<AppliedSchema> ReadAppliedSchema(const Context& ctx, std::string_view databaseURL);

}  // namespace vl::schema
