#pragma once
// The migrator's bookkeeping table as the migrator and the start-up version
// check read it. Called on the caller's thread, on a connection the caller
// owns; reads only.

#include <cstdint>

#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"

namespace vl::pg {
class Conn;
}

namespace vl::schema {

struct SchemaMigrations {
  // Rows in the table: the migrator always leaves exactly one.
  int64_t rows = 0;
  // The greatest version recorded (0 when there is none).
  int64_t version = 0;
  // Some row says a migration was left half applied.
  bool dirty = false;
};

// Reads public.schema_migrations, which must exist.
Result<SchemaMigrations> ReadSchemaMigrations(const Context& ctx, pg::Conn& conn);

}  // namespace vl::schema
