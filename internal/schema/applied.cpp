#include "internal/schema/applied.h"

#include "internal/schema/bookkeeping.h"
#include "internal/schema/migrate.h"
#include "internal/shared/pg/pg.h"

namespace vl::schema {

Result<AppliedSchema> ReadAppliedSchema(const Context& ctx, std::string_view databaseURL) {
  auto connected = pg::Conn::Connect(ctx, databaseURL);
  if (!connected) return Fail(connected.error());
  pg::Conn conn = std::move(*connected);
  auto exists = conn.Exec(ctx, "SELECT to_regclass('public.schema_migrations') IS NOT NULL");
  if (!exists) return Fail(exists.error());
  if (!(*exists)[0].Bool(0)) return Fail(ErrNoSchema);
  auto r = ReadSchemaMigrations(ctx, conn);
  if (!r) return Fail(r.error());
  // The migrator always leaves exactly one row; none (or several) means
  // another hand wrote the history.
  if (r->rows != 1) return Fail(ErrMigrationConflict);
  return AppliedSchema{.version = r->version, .dirty = r->dirty};
}

}  // namespace vl::schema
